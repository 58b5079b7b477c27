/*
 * Implements records whose values sit in one slot per property, attributes first and relationships
 * after them, looked up by key. A read fires the fault when the wanted slot is not readable yet.
 * An attribute write converts the value, fires the fault, stops if nothing differs, and then
 * changes the slot between willChange and noteUpdated. Relationship edits are checked here and
 * carried out by the context's private part. The factory registry is separate from the records,
 * shared by all threads and guarded by a read-write lock.
 */
#include "ManagedObject.h"

#include "Logging.h"
#include "ManagedObjectContextPrivate.h"

#include <QReadWriteLock>
#include <QTimeZone>

namespace {
using Private = ManagedObjectContextPrivate;

// Built on first use, so factories can be registered from static initialisers in other files
// whatever order those run in.
QReadWriteLock &factoryLock()
{
    static QReadWriteLock lock;
    return lock;
}

// Callers hold factoryLock while they use the reference, for writing when they insert.
QHash<QString, ManagedObjectFactory> &factories()
{
    static QHash<QString, ManagedObjectFactory> map;
    return map;
}

// Names the type explicitly because objectOf compares meta types exactly: a variant made from a
// subclass pointer would read back as nullptr.
QVariant objectVariant(ManagedObject *o)
{
    return QVariant::fromValue<ManagedObject *>(o);
}
} // namespace

namespace brevion::store {

ManagedObject *objectOf(const QVariant &v)
{
    return v.isValid() && v.metaType() == QMetaType::fromType<ManagedObject *>() ? v.value<ManagedObject *>() : nullptr;
}

bool sameValue(const QVariant &a, const QVariant &b)
{
    // An invalid variant, a null one and a null record pointer all count as the same empty value.
    const bool aNull = !a.isValid() || a.isNull();
    const bool bNull = !b.isValid() || b.isNull();
    if (aNull || bNull)
        return aNull && bNull;
    // Records are compared by identity, not by content.
    if (a.metaType() == QMetaType::fromType<ManagedObject *>()
        || b.metaType() == QMetaType::fromType<ManagedObject *>())
        return objectOf(a) == objectOf(b);
    // QVariant's own comparison converts between number types and would call int 1 and qlonglong 1
    // equal. Here they differ, which fits coerce giving each attribute type one stored type.
    if (a.metaType() != b.metaType())
        return false;
    return a == b;
}

// Converts a value to the attribute's stored type: strings, qlonglong integers, int 0/1 booleans, doubles, UTC
// dates with millisecond precision (the file keeps seconds with fractions) and byte arrays. A null or invalid
// input is the empty value; a value that cannot be converted answers false.
bool coerce(AttributeType type, const QVariant &in, QVariant &out)
{
    if (!in.isValid() || in.isNull()) {
        out = QVariant();
        return true;
    }
    bool ok = true;
    switch (type) {
    case AttributeType::String:
        if (in.metaType() == QMetaType::fromType<QString>() || in.canConvert<QString>())
            out = in.toString();
        else
            ok = false;
        break;
    case AttributeType::Integer:
        // Floating-point input is rounded, so 2.6 becomes 3, while the text "2.6" is no whole
        // number and fails through ok.
        if (in.typeId() == QMetaType::Bool)
            out = qlonglong(in.toBool() ? 1 : 0);
        else if (in.typeId() == QMetaType::Double || in.typeId() == QMetaType::Float)
            out = qlonglong(qRound64(in.toDouble()));
        else
            out = in.toLongLong(&ok);
        break;
    case AttributeType::Boolean:
        if (in.typeId() == QMetaType::Bool) {
            out = in.toBool() ? 1 : 0;
        } else if (in.typeId() == QMetaType::QString) {
            // Words are matched without regard to case or outer spaces. Other text must be a whole
            // number: "2" gives 1, "0" gives 0 and "maybe" is rejected.
            const QString s = in.toString().trimmed().toLower();
            if (s == QLatin1String("yes") || s == QLatin1String("true"))
                out = 1;
            else if (s == QLatin1String("no") || s == QLatin1String("false"))
                out = 0;
            else
                out = in.toLongLong(&ok) != 0 ? 1 : 0;
        } else {
            // Tested as a double so that a fraction counts as true: 0.4 gives 1, where rounding to
            // an integer first would give 0.
            out = in.toDouble(&ok) != 0 ? 1 : 0;
        }
        break;
    case AttributeType::Double:
        out = in.toDouble(&ok);
        break;
    case AttributeType::Date: {
        // A plain date means local midnight, so its UTC value can fall on the day before: 1 May at
        // UTC+2 is stored as 30 April 22:00.
        QDateTime date;
        if (in.typeId() == QMetaType::QDateTime)
            date = in.toDateTime();
        else if (in.typeId() == QMetaType::QDate)
            date = in.toDate().startOfDay();
        else if (in.typeId() == QMetaType::QString)
            date = QDateTime::fromString(in.toString(), Qt::ISODateWithMs);
        else
            ok = false;
        if (ok)
            out = date.isValid() ? QVariant(QDateTime::fromMSecsSinceEpoch(date.toMSecsSinceEpoch(), Qt::UTC))
                                 : QVariant();
        // An invalid QDateTime is accepted and clears the value; an invalid QDate or text that
        // does not parse is an error.
        ok = ok && (date.isValid() || in.typeId() == QMetaType::QDateTime);
        break;
    }
    case AttributeType::Binary:
        if (in.canConvert<QByteArray>())
            out = in.toByteArray();
        else
            ok = false;
        break;
    }
    // Drops what a failed conversion left behind, such as the 0 from toLongLong.
    if (!ok)
        out = QVariant();
    return ok;
}

} // namespace brevion::store

using namespace brevion::store;

// Registering an entity again replaces its earlier factory.
void registerManagedObjectFactory(const QString &entity, ManagedObjectFactory factory)
{
    QWriteLocker lock(&factoryLock());
    factories().insert(entity, factory);
}

ManagedObjectFactory managedObjectFactory(const QString &entity)
{
    QReadLocker lock(&factoryLock());
    // An entity that was never registered gets a default-constructed factory.
    return factories().value(entity);
}

ManagedObject::ManagedObject(const EntityDescription *entity, ManagedObjectContext *context)
    : m_entity(entity)
    , m_context(context)
    , d(std::make_unique<Data>())
{
    // Sized once for all properties, so any valid property index can address a slot without a
    // further check.
    d->values.resize(size_t(entity->propertyCount()));
}

// Defined here, where Data is a complete type, because the unique_ptr needs that to delete it.
ManagedObject::~ManagedObject() = default;

QUrl ManagedObject::uriRepresentation() const
{
    return Private::of(this)->coordinator->uriRepresentation(m_id);
}

// Answers a negative index for an unknown key, which callers must test before using it on the
// slots.
static int indexOf(const ManagedObject *o, const QString &key)
{
    return Private::of(o)->coordinator->propertyIndex(o->entity(), key);
}

QVariant ManagedObject::value(const QString &key) const
{
    const int index = indexOf(this, key);
    if (index < 0) {
        qCWarning(lcStore) << "Unknown key" << key << "of" << entityName();
        return QVariant();
    }
    if (m_entity->isAttributeIndex(index)) {
        // Readability is asked per slot: a fault whose list columns were already read can answer
        // for those and fires only when another key is needed. The cast is there because firing
        // fills in a record that is const to the caller.
        Private *p = Private::of(this);
        if (!p->isReadable(this, index))
            p->fire(const_cast<ManagedObject *>(this));
        return d->values[size_t(index)];
    }
    // Relationship indexes follow the attributes: with 10 attributes, index 12 is
    // relationships.at(2).
    const RelationshipDescription &rel = m_entity->relationships.at(index - m_entity->attributes.size());
    if (!rel.toMany)
        return objectVariant(toOne(key));
    return QVariant::fromValue(toMany(key));
}

void ManagedObject::setValue(const QString &key, const QVariant &value)
{
    const int index = indexOf(this, key);
    if (index < 0) {
        qCWarning(lcStore) << "Unknown key" << key << "of" << entityName() << "not set";
        return;
    }
    // Relationships leave through setToOne or the mutable set. An empty value is passed on as
    // nullptr for a to-one key and empties a to-many one.
    if (!m_entity->isAttributeIndex(index)) {
        const RelationshipDescription &rel = m_entity->relationships.at(index - m_entity->attributes.size());
        if (!rel.toMany) {
            setToOne(key, objectOf(value));
        } else if (value.canConvert<QList<ManagedObject *>>()) {
            mutableSet(key).setMembers(value.value<QList<ManagedObject *>>());
        } else if (!value.isValid() || value.isNull()) {
            mutableSet(key).setMembers({});
        } else {
            qCWarning(lcStore) << "Value for to-many key" << key << "is not a list of records";
        }
        return;
    }
    Private *p = Private::of(this);
    if (d->deleted) {
        qCWarning(lcStore) << "Change of" << key << "on a deleted record ignored";
        return;
    }
    QVariant converted;
    if (!coerce(m_entity->attributes.at(index).type, value, converted)) {
        qCWarning(lcStore) << "Value" << value << "does not fit" << entityName() << key << "; not set";
        return;
    }
    // Must come before the slot is read: in a fault the slot may not hold the stored value yet,
    // and both the comparison and the undo step depend on it.
    p->fire(this);
    QVariant &slot = d->values[size_t(index)];
    // Setting an equal value leaves no undo step and does not mark the record as updated.
    if (sameValue(slot, converted))
        return;
    p->willChange(this);
    const QVariant old = slot;
    slot = converted;
    // Undoing goes through setValue, so it records a step back to the value it replaces. The
    // closure keeps a bare pointer, so the record must outlive the step.
    p->recordUndo([this, key, old] { setValue(key, old); });
    p->noteUpdated(this);
}

QVariant ManagedObject::valueForKeyPath(const QString &keyPath) const
{
    const int dot = keyPath.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return value(keyPath);
    // Only the first step is split off and the rest is left to the next record: "parent.title"
    // becomes "parent" and "title". A null to-one on the way ends the walk with an empty value.
    const QString first = keyPath.left(dot);
    const QString rest = keyPath.mid(dot + 1);
    const RelationshipDescription *rel = m_entity->relationship(first);
    if (!rel) {
        qCWarning(lcStore) << "Key path" << keyPath << "does not follow a relationship of" << entityName();
        return QVariant();
    }
    if (!rel->toMany) {
        const ManagedObject *next = toOne(first);
        return next ? next->valueForKeyPath(rest) : QVariant();
    }
    // Through a to-many step the answer is the list of the members' values (for IN / ANY style tests).
    QVariantList values;
    // Each to-many step adds one level of nesting: "children.tasks.title" on a folder gives one
    // list of titles per child. No members give an empty list, not an empty value.
    for (const ManagedObject *member : toMany(first))
        values << member->valueForKeyPath(rest);
    return values;
}

ManagedObject *ManagedObject::toOne(const QString &key) const
{
    const RelationshipDescription *rel = m_entity->relationship(key);
    if (!rel || rel->toMany) {
        qCWarning(lcStore) << "No to-one relationship" << key << "on" << entityName();
        return nullptr;
    }
    Private *p = Private::of(this);
    if (!p->isReadable(this, rel->index))
        p->fire(const_cast<ManagedObject *>(this));
    return objectOf(d->values[size_t(rel->index)]);
}

void ManagedObject::setToOne(const QString &key, ManagedObject *destination)
{
    const RelationshipDescription *rel = m_entity->relationship(key);
    if (!rel || rel->toMany) {
        qCWarning(lcStore) << "No to-one relationship" << key << "on" << entityName();
        return;
    }
    // A null destination skips this test and is passed on to clear the relationship.
    if (destination && (destination->entityName() != rel->destinationEntity || destination->m_context != m_context)) {
        qCWarning(lcStore) << "Record for" << key << "is of another entity or context; not set";
        return;
    }
    Private::of(this)->setToOne(this, *rel, destination);
}

QList<ManagedObject *> ManagedObject::toMany(const QString &key) const
{
    const RelationshipDescription *rel = m_entity->relationship(key);
    if (!rel || !rel->toMany) {
        qCWarning(lcStore) << "No to-many relationship" << key << "on" << entityName();
        return {};
    }
    const auto &set = Private::of(this)->loadToMany(const_cast<ManagedObject *>(this), *rel);
    // The list is a copy, so a caller may change the relationship while walking it, as setMembers
    // does.
    return QList<ManagedObject *>(set.members.cbegin(), set.members.cend());
}

ManagedObject::MutableSet ManagedObject::mutableSet(const QString &key)
{
    // The result holds just the owner and the key and looks the set up on each call, so it shows
    // later changes and must not outlive the owner.
    return MutableSet(this, key);
}

void ManagedObject::MutableSet::add(ManagedObject *member)
{
    const RelationshipDescription *rel = m_owner->m_entity->relationship(m_key);
    if (!rel || !rel->toMany || !member || member->entityName() != rel->destinationEntity
        || member->m_context != m_owner->m_context) {
        qCWarning(lcStore) << "Cannot add to" << m_key << "of" << m_owner->entityName();
        return;
    }
    Private::of(m_owner)->addToSet(m_owner, *rel, member, true);
}

void ManagedObject::MutableSet::remove(ManagedObject *member)
{
    const RelationshipDescription *rel = m_owner->m_entity->relationship(m_key);
    // Bad arguments are passed over silently here, while add logs a warning.
    if (!rel || !rel->toMany || !member || member->m_context != m_owner->m_context)
        return;
    Private::of(m_owner)->removeFromSet(m_owner, *rel, member, true);
}

void ManagedObject::MutableSet::setMembers(const QList<ManagedObject *> &members)
{
    // Applies only the difference, leaving members in both lists untouched. With A and B in the
    // set and B, C, C wanted, A is removed and C is added once, since contains finds it the second
    // time. Nulls are skipped.
    const QSet<ManagedObject *> wanted(members.cbegin(), members.cend());
    const QList<ManagedObject *> current = this->members();
    for (ManagedObject *m : current)
        if (!wanted.contains(m))
            remove(m);
    for (ManagedObject *m : members)
        if (m && !contains(m))
            add(m);
}

bool ManagedObject::MutableSet::contains(ManagedObject *member) const
{
    const RelationshipDescription *rel = m_owner->m_entity->relationship(m_key);
    if (!rel || !rel->toMany)
        return false;
    return Private::of(m_owner)->loadToMany(m_owner, *rel).members.contains(member);
}

QList<ManagedObject *> ManagedObject::MutableSet::members() const
{
    return m_owner->toMany(m_key);
}

int ManagedObject::MutableSet::count() const
{
    const RelationshipDescription *rel = m_owner->m_entity->relationship(m_key);
    if (!rel || !rel->toMany)
        return 0;
    return int(Private::of(m_owner)->loadToMany(m_owner, *rel).members.size());
}

// Writes an attribute like setValue but records no undo step, so undo will not bring the old value
// back.
void ManagedObject::setPrimitiveValue(const QString &key, const QVariant &value)
{
    const AttributeDescription *attr = m_entity->attribute(key);
    if (!attr) {
        qCWarning(lcStore) << "setPrimitiveValue takes attributes only; unknown" << key;
        return;
    }
    QVariant converted;
    if (!coerce(attr->type, value, converted)) {
        qCWarning(lcStore) << "Value" << value << "does not fit" << entityName() << key << "; not set";
        return;
    }
    Private *p = Private::of(this);
    p->fire(this);
    QVariant &slot = d->values[size_t(attr->index)];
    if (d->deleted || sameValue(slot, converted))
        return;
    p->willChange(this);
    slot = converted;
    p->noteUpdated(this, false);
}

bool ManagedObject::isInserted() const
{
    return d->inserted;
}

bool ManagedObject::isUpdated() const
{
    return d->updated;
}

bool ManagedObject::isDeleted() const
{
    return d->deleted;
}

QVariantHash ManagedObject::changedValues() const
{
    QVariantHash out;
    const int count = int(m_entity->attributes.size());
    auto add = [&](int index) {
        const QVariant &v = d->values[size_t(index)];
        out.insert(m_entity->propertyName(index), v);
    };
    // An inserted record reports each slot that holds a value. Another record reports the slots
    // that differ from its committed copy, so a title changed from "A" to "B" and back drops out,
    // and without such a copy the result is empty. To-many keys are left out.
    for (int i = 0; i < m_entity->propertyCount(); ++i) {
        if (i >= count && m_entity->relationships.at(i - count).toMany)
            continue;
        if (d->inserted) {
            if (d->values[size_t(i)].isValid())
                add(i);
        } else if (d->committed && !sameValue(d->values[size_t(i)], (*d->committed)[size_t(i)])) {
            add(i);
        }
    }
    return out;
}

QVariant ManagedObject::committedValue(const QString &key) const
{
    const int index = indexOf(this, key);
    if (index < 0)
        return QVariant();
    if (!m_entity->isAttributeIndex(index) && m_entity->relationships.at(index - m_entity->attributes.size()).toMany)
        return QVariant();
    // A record that was never saved has no committed state to answer from.
    if (d->inserted)
        return QVariant();
    Private::of(this)->fire(const_cast<ManagedObject *>(this));
    // Without a committed copy the slots themselves hold the committed values, which is why the
    // fault is fired first.
    const QVariant v = d->committed ? (*d->committed)[size_t(index)] : d->values[size_t(index)];
    // Turns an empty to-one slot into a typed null pointer, the same form value() answers.
    if (!m_entity->isAttributeIndex(index))
        return objectVariant(objectOf(v));
    return v;
}
