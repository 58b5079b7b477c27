#include "ManagedObjectContext.h"

#include "Logging.h"
#include "ManagedObjectContextPrivate.h"
#include "FetchOrder.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <limits>
#include <optional>

using namespace brevion;
using namespace brevion::store;
using Data = ManagedObjectContextPrivate::Data;

namespace {
const QEvent::Type ProcessChangesEvent = QEvent::Type(QEvent::registerEventType());

QString tr(const char *text)
{
    return QCoreApplication::translate("ManagedObjectContext", text);
}

QVariant idVariant(const ManagedObject *o)
{
    return o ? QVariant::fromValue(o->objectID()) : QVariant();
}

void registerTypes()
{
    static const bool done = [] {
        qRegisterMetaType<ObjectID>();
        qRegisterMetaType<SaveNotification>();
        qRegisterMetaType<ObjectsDidChange>();
        return true;
    }();
    Q_UNUSED(done);
}
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Private: identity map and loading

ManagedObjectContextPrivate::ManagedObjectContextPrivate(ManagedObjectContext *q, PersistentStoreCoordinator *c)
    : q(q), coordinator(c)
{
    registerTypes();
    if (coordinator) {
        db = coordinator->openConnection(&openError);
        const auto &entities = coordinator->model().entities();
        byPk.resize(size_t(entities.size()));
        selectColumnCache.resize(byPk.size());
        for (const EntityDescription &e : entities) {
            std::vector<const EntityDescription *> destinations;
            for (const auto &r : e.relationships)
                if (r.hasColumn())
                    destinations.push_back(coordinator->model().entity(r.destinationEntity));
            toOneDestinations.push_back(std::move(destinations));
        }
    } else {
        openError = Error(Error::StoreDomain, Error::NoStore, tr("There is no store to read from or write to."));
    }
    statements.setDatabase(db);
}

ManagedObjectContextPrivate::~ManagedObjectContextPrivate()
{
    // The context owns its records: the identity maps and the graveyard hold each one exactly once.
    for (auto &map : byPk)
        qDeleteAll(map);
    qDeleteAll(byTemporary);
    qDeleteAll(graveyard);
    statements.clear();
    sqlite3_close_v2(db);
}

void ManagedObjectContextPrivate::fail(Error *error, int code, const QString &description) const
{
    qCWarning(lcStore) << "Store error" << code << description;
    if (error)
        *error = Error(Error::StoreDomain, code, description);
}

int ManagedObjectContextPrivate::entityOrdinal(const EntityDescription *entity) const
{
    const auto &entities = coordinator->model().entities();
    const qsizetype i = entity - entities.constData();
    Q_ASSERT(i >= 0 && i < entities.size());
    return int(i);
}

ManagedObject *ManagedObjectContextPrivate::registered(const ObjectID &id) const
{
    if (id.isNull() || !coordinator)
        return nullptr;
    if (id.pk == 0)
        return byTemporary.value(id.temporary);
    const EntityDescription *entity = coordinator->model().entity(id.entity);
    return entity ? byPk[size_t(entityOrdinal(entity))].value(id.pk) : nullptr;
}

ManagedObject *ManagedObjectContextPrivate::createObject(const EntityDescription *entity)
{
    return createObject(entity, managedObjectFactory(entity->name));
}

ManagedObject *ManagedObjectContextPrivate::createObject(const EntityDescription *entity, ManagedObjectFactory factory)
{
    if (factory) {
        if (ManagedObject *o = factory(entity, q))
            return o;
    }
    return new ManagedObject(entity, q);
}

ManagedObject *ManagedObjectContextPrivate::materialize(const EntityDescription *entity, qint64 pk)
{
    auto &map = byPk[size_t(entityOrdinal(entity))];
    if (ManagedObject *o = map.value(pk))
        return o;
    ManagedObject *o = createObject(entity);
    o->m_id = ObjectID{entity->name, pk, 0};
    map.insert(pk, o);
    return o;
}

void ManagedObjectContextPrivate::unregister(ManagedObject *o)
{
    const ObjectID id = o->m_id;
    if (id.pk)
        byPk[size_t(entityOrdinal(o->m_entity))].remove(id.pk);
    else
        byTemporary.remove(id.temporary);
    inserted.remove(o);
    updated.remove(o);
    deleted.remove(o);
}

void ManagedObjectContextPrivate::bury(ManagedObject *o)
{
    unregister(o);
    graveyard.insert(o);
}

const QString &ManagedObjectContextPrivate::selectColumns(const EntityDescription *entity)
{
    QString &columns = selectColumnCache[size_t(entityOrdinal(entity))];
    if (columns.isEmpty()) {
        QStringList list{QStringLiteral("t0.\"Z_PK\""), QStringLiteral("t0.\"Z_OPT\"")};
        for (const auto &a : entity->attributes)
            list << QStringLiteral("t0.") + sql::quoted(a.name);
        for (const auto &r : entity->relationships)
            if (r.hasColumn())
                list << QStringLiteral("t0.") + sql::quoted(r.name);
        columns = list.join(QStringLiteral(", "));
    }
    return columns;
}

void ManagedObjectContextPrivate::populate(ManagedObject *o, sqlite3_stmt *stmt, int column)
{
    Data *d = data(o);
    const EntityDescription *entity = o->m_entity;
    ++column; // Z_PK
    d->version = sqlite3_column_int64(stmt, column++);
    for (const auto &a : entity->attributes) {
        sqlite3_value *stored = sqlite3_column_value(stmt, column++);
        QVariant &value = d->values[size_t(a.index)];
        // Most columns of a row are empty, and a record made for this row holds only empty values yet.
        if (sqlite3_value_type(stored) == SQLITE_NULL) {
            if (value.isValid())
                value = QVariant();
        } else {
            value = sql::storedValue(stored, a.type);
        }
    }
    const auto &destinations = toOneDestinations[size_t(entityOrdinal(entity))];
    size_t toOne = 0;
    for (const auto &r : entity->relationships) {
        if (!r.hasColumn())
            continue;
        sqlite3_value *key = sqlite3_column_value(stmt, column);
        if (sqlite3_value_type(key) == SQLITE_NULL) {
            d->values[size_t(r.index)] = QVariant();
        } else {
            d->values[size_t(r.index)] =
                QVariant::fromValue<ManagedObject *>(materialize(destinations[toOne], sqlite3_value_int64(key)));
        }
        ++toOne;
        ++column;
    }
    d->state = Data::Loaded;
}

bool ManagedObjectContextPrivate::fire(ManagedObject *o)
{
    Data *d = data(o);
    if (d->state != Data::Fault)
        return d->state == Data::Loaded;
    d->state = Data::Missing;
    if (!db || !o->m_id.pk)
        return false;
    sqlite3_stmt *stmt = statements.get(QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.\"Z_PK\" = ?")
                                            .arg(selectColumns(o->m_entity), sql::quoted(o->m_entity->tableName())));
    if (!stmt)
        return false;
    sqlite3_bind_int64(stmt, 1, o->m_id.pk);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        qCDebug(lcStore) << "Record" << o->m_entity->name << o->m_id.pk << "is no longer in the store";
        sqlite3_reset(stmt);
        return false;
    }
    populate(o, stmt, 0);
    sqlite3_reset(stmt);
    o->awakeFromFetch();
    return true;
}

bool ManagedObjectContextPrivate::readStoredRow(const EntityDescription *entity, qint64 pk,
                                                std::vector<QVariant> &values, qint64 &version)
{
    if (!db)
        return false;
    sqlite3_stmt *stmt = statements.get(QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.\"Z_PK\" = ?")
                                            .arg(selectColumns(entity), sql::quoted(entity->tableName())));
    if (!stmt)
        return false;
    sqlite3_bind_int64(stmt, 1, pk);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        sqlite3_reset(stmt);
        return false;
    }
    // Read into a scratch record so the caller decides what to take.
    ManagedObject scratch(entity, q);
    scratch.m_id = ObjectID{entity->name, pk, 0};
    populate(&scratch, stmt, 0);
    sqlite3_reset(stmt);
    values = std::move(data(&scratch)->values);
    version = data(&scratch)->version;
    return true;
}

bool ManagedObjectContextPrivate::loadRows(const EntityDescription *entity, QHash<qint64, qsizetype> &missing,
                                          QList<ManagedObject *> &results, QList<ManagedObject *> &awakened)
{
    // One statement of a fixed width for every batch; unused places are NULL, which no key equals.
    constexpr int batch = 200;
    QString sql = QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.\"Z_PK\" IN (?")
                      .arg(selectColumns(entity), sql::quoted(entity->tableName()));
    for (int i = 1; i < batch; ++i)
        sql += QStringLiteral(",?");
    sql += QLatin1Char(')');
    sqlite3_stmt *stmt = statements.get(sql);
    if (!stmt)
        return false;
    auto &map = byPk[size_t(entityOrdinal(entity))];
    const QList<qint64> keys = missing.keys();
    for (qsizetype first = 0; first < keys.size(); first += batch) {
        sqlite3_clear_bindings(stmt);
        for (int i = 0; i < batch && first + i < keys.size(); ++i)
            sqlite3_bind_int64(stmt, i + 1, keys.at(first + i));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const qint64 pk = sqlite3_column_int64(stmt, 0);
            ManagedObject *o = map.value(pk);
            if (!o) {
                o = createObject(entity);
                o->m_id = ObjectID{entity->name, pk, 0};
                map.insert(pk, o);
            }
            if (data(o)->state == Data::Fault) {
                populate(o, stmt, 0);
                awakened << o;
            }
            results[missing.value(pk)] = o;
        }
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE)
            return false;
    }
    // Inside one snapshot every key has its row; drop any place left empty all the same.
    results.removeAll(nullptr);
    return true;
}

Data::ToManySet &ManagedObjectContextPrivate::loadToMany(ManagedObject *o, const RelationshipDescription &rel)
{
    Data *d = data(o);
    if (Data::ToManySet *set = d->loadedSet(rel.index))
        return *set;
    if (!d->toMany)
        d->toMany = std::make_unique<std::vector<Data::ToManySet>>();
    Data::ToManySet set{rel.index, {}, nullptr};
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);

    if (db && o->m_id.pk) {
        QString query;
        if (rel.isManyToMany()) {
            query = QStringLiteral("SELECT %1 FROM %2 t0 JOIN %3 j ON j.%4 = t0.\"Z_PK\" WHERE j.%5 = ?")
                        .arg(selectColumns(dest), sql::quoted(dest->tableName()), sql::quoted(rel.joinTable),
                             sql::quoted(rel.joinDestinationColumn), sql::quoted(rel.joinSourceColumn));
        } else {
            query = QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.%3 = ?")
                        .arg(selectColumns(dest), sql::quoted(dest->tableName()), sql::quoted(rel.inverseName));
        }
        if (sqlite3_stmt *stmt = statements.get(query)) {
            sqlite3_bind_int64(stmt, 1, o->m_id.pk);
            QList<ManagedObject *> awakened;
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                ManagedObject *member = materialize(dest, sqlite3_column_int64(stmt, 0));
                if (data(member)->state == Data::Fault) {
                    populate(member, stmt, 0);
                    awakened << member;
                }
                set.members.insert(member);
            }
            sqlite3_reset(stmt);
            for (ManagedObject *m : std::as_const(awakened))
                m->awakeFromFetch();
        } else {
            qCWarning(lcStore) << "Loading" << rel.name << "failed:" << sql::lastError(db);
        }
    }

    // Unsaved changes of the other side decide over what the store holds.
    const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
    auto adjust = [&](ManagedObject *other) {
        if (other->m_entity != dest || !inverse)
            return;
        const Data *od = data(other);
        if (od->deleted) {
            set.members.remove(other);
            return;
        }
        if (od->state != Data::Loaded)
            return;
        if (!inverse->toMany) {
            if (objectOf(od->values[size_t(inverse->index)]) == o)
                set.members.insert(other);
            else
                set.members.remove(other);
        } else if (const Data::ToManySet *otherSet = od->loadedSet(inverse->index)) {
            if (otherSet->members.contains(o))
                set.members.insert(other);
            else
                set.members.remove(other);
        }
    };
    for (ManagedObject *other : std::as_const(inserted))
        adjust(other);
    for (ManagedObject *other : std::as_const(updated))
        adjust(other);
    for (ManagedObject *other : std::as_const(deleted))
        adjust(other);

    d->toMany->push_back(std::move(set));
    return d->toMany->back();
}

// ---------------------------------------------------------------------------------------------------------------
// Private: changes

void ManagedObjectContextPrivate::willChange(ManagedObject *o)
{
    Data *d = data(o);
    if (!d->committed && !d->inserted)
        d->committed = std::make_unique<std::vector<QVariant>>(d->values);
}

void ManagedObjectContextPrivate::willChangeSet(ManagedObject *o, Data::ToManySet &set)
{
    if (!set.committed && !data(o)->inserted)
        set.committed = std::make_unique<QSet<ManagedObject *>>(set.members);
}

void ManagedObjectContextPrivate::noteUpdated(ManagedObject *o, bool announce)
{
    Data *d = data(o);
    if (d->deleted)
        return;
    if (!d->inserted && !d->updated) {
        d->updated = true;
        updated.insert(o);
    }
    // A record whose insertion was already announced reports later edits as updates, so views see changes to new
    // records before they are first saved; within the turn of its insertion the insertion says it all.
    if (announce && !pending.inserted.contains(o)) {
        pending.updated.insert(o);
        schedulePost();
    }
}

void ManagedObjectContextPrivate::schedulePost()
{
    if (eventPosted)
        return;
    eventPosted = true;
    QCoreApplication::postEvent(q, new QEvent(ProcessChangesEvent));
}

void ManagedObjectContextPrivate::recordUndo(std::function<void()> action)
{
    if (!undoManager || merging || !undoManager->isUndoRegistrationEnabled())
        return;
    if (!undoManager->isUndoing() && !undoManager->isRedoing() && undoManager->groupingLevel() == 0) {
        undoManager->beginUndoGrouping();
        undoGroupOpen = true;
        schedulePost();
    }
    undoManager->registerUndo(std::move(action));
}

void ManagedObjectContextPrivate::setToOne(ManagedObject *o, const RelationshipDescription &rel,
                                           ManagedObject *destination)
{
    Data *d = data(o);
    if (d->deleted && destination) {
        qCWarning(lcStore) << "Change of" << rel.name << "on a deleted record ignored";
        return;
    }
    fire(o);
    QVariant &slot = d->values[size_t(rel.index)];
    ManagedObject *old = objectOf(slot);
    if (old == destination)
        return;
    willChange(o);
    slot = destination ? QVariant::fromValue<ManagedObject *>(destination) : QVariant();
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
    const RelationshipDescription *inverse = dest ? dest->relationship(rel.inverseName) : nullptr;
    if (inverse && inverse->toMany) {
        if (old) {
            if (Data::ToManySet *set = data(old)->loadedSet(inverse->index)) {
                willChangeSet(old, *set);
                set->members.remove(o);
            }
            noteUpdated(old);
        }
        if (destination) {
            if (Data::ToManySet *set = data(destination)->loadedSet(inverse->index)) {
                willChangeSet(destination, *set);
                set->members.insert(o);
            }
            noteUpdated(destination);
        }
    }
    const QString key = rel.name;
    recordUndo([o, key, old] { o->setToOne(key, old); });
    noteUpdated(o);
}

void ManagedObjectContextPrivate::addToSet(ManagedObject *owner, const RelationshipDescription &rel,
                                           ManagedObject *member, bool record)
{
    if (data(owner)->deleted || data(member)->deleted) {
        qCWarning(lcStore) << "Relationship change with a deleted record ignored";
        return;
    }
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
    const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
    if (inverse && !inverse->toMany) {
        // One-to-many: the member's to-one side is the truth; setting it updates this set too.
        setToOne(member, *inverse, owner);
        return;
    }
    Data::ToManySet &set = loadToMany(owner, rel);
    if (set.members.contains(member))
        return;
    willChangeSet(owner, set);
    set.members.insert(member);
    if (inverse) {
        Data::ToManySet &other = loadToMany(member, *inverse);
        willChangeSet(member, other);
        other.members.insert(owner);
        noteUpdated(member);
    }
    if (record) {
        const RelationshipDescription *relp = &rel;
        recordUndo([this, owner, relp, member] { removeFromSet(owner, *relp, member, true); });
    }
    noteUpdated(owner);
}

void ManagedObjectContextPrivate::removeFromSet(ManagedObject *owner, const RelationshipDescription &rel,
                                                ManagedObject *member, bool record)
{
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
    const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
    if (inverse && !inverse->toMany) {
        fire(member);
        if (objectOf(data(member)->values[size_t(inverse->index)]) == owner)
            setToOne(member, *inverse, nullptr);
        return;
    }
    Data::ToManySet &set = loadToMany(owner, rel);
    if (!set.members.contains(member))
        return;
    willChangeSet(owner, set);
    set.members.remove(member);
    if (inverse) {
        Data::ToManySet &other = loadToMany(member, *inverse);
        willChangeSet(member, other);
        other.members.remove(owner);
        noteUpdated(member);
    }
    if (record) {
        const RelationshipDescription *relp = &rel;
        recordUndo([this, owner, relp, member] { addToSet(owner, *relp, member, true); });
    }
    noteUpdated(owner);
}

bool ManagedObjectContextPrivate::hasColumnChanges(const ManagedObject *o) const
{
    const Data *d = data(o);
    if (!d->committed)
        return false;
    const EntityDescription *e = o->m_entity;
    for (int i = 0; i < e->propertyCount(); ++i) {
        if (!e->isAttributeIndex(i) && e->relationships.at(i - e->attributes.size()).toMany)
            continue;
        if (!sameValue(d->values[size_t(i)], (*d->committed)[size_t(i)]))
            return true;
    }
    return false;
}

void ManagedObjectContextPrivate::undelete(ManagedObject *o)
{
    Data *d = data(o);
    if (!d->deleted)
        return;
    d->deleted = false;
    if (graveyard.contains(o)) {
        // An unsaved insert that was deleted, or a record whose deletion was saved since: it comes back as a new
        // insert (with a new identity in the second case).
        graveyard.remove(o);
        if (o->m_id.pk || !o->m_id.temporary)
            o->m_id = ObjectID{o->m_entity->name, 0, coordinator->nextTemporaryID()};
        byTemporary.insert(o->m_id.temporary, o);
        d->inserted = true;
        d->updated = false;
        d->committed.reset();
        if (d->toMany)
            for (auto &set : *d->toMany)
                set.committed.reset();
        inserted.insert(o);
        pending.deleted.remove(o);
        pending.inserted.insert(o);
    } else {
        deleted.remove(o);
        pending.deleted.remove(o);
        pending.inserted.insert(o);
    }
    recordUndo([this, o] { q->deleteObject(o); });
    schedulePost();
}

// ---------------------------------------------------------------------------------------------------------------
// ManagedObjectContext

ManagedObjectContext::ManagedObjectContext(PersistentStoreCoordinator *coordinator, QObject *parent)
    : QObject(parent), d(std::make_unique<ManagedObjectContextPrivate>(this, coordinator))
{
    if (!d->db)
        qCWarning(lcStore) << "Context without a store connection:" << d->openError.toString();
}

ManagedObjectContext::~ManagedObjectContext()
{
    if (d->undoManager)
        d->undoManager->removeAllActions();
}

PersistentStoreCoordinator *ManagedObjectContext::persistentStoreCoordinator() const
{
    return d->coordinator;
}

void ManagedObjectContext::setMergePolicy(MergePolicy policy)
{
    d->mergePolicy = policy;
}

ManagedObjectContext::MergePolicy ManagedObjectContext::mergePolicy() const
{
    return d->mergePolicy;
}

UndoManager *ManagedObjectContext::undoManager() const
{
    return d->undoManager;
}

void ManagedObjectContext::setUndoManager(UndoManager *manager)
{
    if (d->undoManager && d->undoManager != manager)
        d->undoManager->removeAllActions();
    d->undoManager = manager;
    d->undoGroupOpen = false;
}

ManagedObject *ManagedObjectContext::insertNewObject(const QString &entityName)
{
    const EntityDescription *entity = d->coordinator ? d->coordinator->model().entity(entityName) : nullptr;
    if (!entity) {
        qCWarning(lcStore) << "Cannot insert a record of unknown entity" << entityName;
        return nullptr;
    }
    ManagedObject *o = d->createObject(entity);
    Data *od = ManagedObjectContextPrivate::data(o);
    o->m_id = ObjectID{entity->name, 0, d->coordinator->nextTemporaryID()};
    for (const auto &a : entity->attributes) {
        QVariant value;
        coerce(a.type, a.defaultValue, value);
        od->values[size_t(a.index)] = value;
    }
    od->state = Data::Loaded;
    od->inserted = true;
    d->byTemporary.insert(o->m_id.temporary, o);
    d->inserted.insert(o);
    d->pending.inserted.insert(o);
    d->schedulePost();
    d->recordUndo([this, o] { deleteObject(o); });
    o->awakeFromInsert();
    return o;
}

void ManagedObjectContext::deleteObject(ManagedObject *object)
{
    if (!object || object->m_context != this)
        return;
    Data *od = ManagedObjectContextPrivate::data(object);
    if (od->deleted)
        return;
    d->fire(object);
    // Relationships to the record go first (each undoable), so undoing the deletion restores them.
    for (const auto &rel : object->m_entity->relationships) {
        if (!rel.toMany) {
            if (objectOf(od->values[size_t(rel.index)]))
                d->setToOne(object, rel, nullptr);
            continue;
        }
        const auto members = d->loadToMany(object, rel).members;
        for (ManagedObject *member : members)
            d->removeFromSet(object, rel, member, true);
    }
    od->deleted = true;
    if (od->inserted) {
        od->inserted = false;
        d->bury(object);
        if (!d->pending.inserted.remove(object))
            d->pending.deleted.insert(object);
    } else {
        od->updated = false;
        d->updated.remove(object);
        d->deleted.insert(object);
        d->pending.updated.remove(object);
        if (!d->pending.inserted.remove(object))
            d->pending.deleted.insert(object);
    }
    d->recordUndo([p = d.get(), object] { p->undelete(object); });
    d->schedulePost();
}

// ---------------------------------------------------------------------------------------------------------------
// Fetching



bool ManagedObjectContextPrivate::prepareFetch(const FetchRequest &request, const EntityDescription *&entity,
                                               SqlFragment &fragment, Error *error)
{
    entity = coordinator ? coordinator->model().entity(request.entityName) : nullptr;
    if (!entity) {
        fail(error, Error::QueryFailed, tr("There is no entity named \"%1\".").arg(request.entityName));
        return false;
    }
    if (!db) {
        if (error)
            *error = openError.isNull() ? Error(Error::StoreDomain, Error::NoStore) : openError;
        if (error && error->code() != Error::NoStore)
            *error = Error(Error::StoreDomain, Error::NoStore, tr("There is no store to read from or write to."));
        return false;
    }
    if (!request.predicate.isNull()) {
        Error compileError;
        if (!request.predicate.compileSql(*entity, fragment, &compileError)) {
            qCWarning(lcStore) << "Predicate does not compile:" << compileError.toString();
            if (error)
                *error = compileError.isNull() ? Error(Error::StoreDomain, Error::PredicateInvalid) : compileError;
            return false;
        }
    }
    return true;
}

QList<ManagedObject *> ManagedObjectContextPrivate::changedObjectsOf(const EntityDescription *entity) const
{
    QList<ManagedObject *> out;
    for (ManagedObject *o : inserted)
        if (o->m_entity == entity)
            out << o;
    for (ManagedObject *o : updated)
        if (o->m_entity == entity)
            out << o;
    std::sort(out.begin(), out.end(), [](ManagedObject *a, ManagedObject *b) {
        const ObjectID x = a->objectID(), y = b->objectID();
        if ((x.pk != 0) != (y.pk != 0))
            return x.pk != 0;
        return x.pk ? x.pk < y.pk : x.temporary < y.temporary;
    });
    return out;
}

bool ManagedObjectContextPrivate::reachesChangedTables(const FetchRequest &request, const EntityDescription *entity,
                                                       const SqlFragment &fragment) const
{
    if (request.predicate.isNull()
        || (fragment.joins.isEmpty() && !fragment.where.contains(QLatin1String("SELECT"), Qt::CaseInsensitive)))
        return false;
    for (const auto *set : {&inserted, &updated, &deleted})
        for (ManagedObject *o : *set)
            if (o->m_entity != entity)
                return true;
    return false;
}

bool ManagedObjectContextPrivate::hasPendingChanges(const EntityDescription *entity) const
{
    for (const auto *set : {&inserted, &updated, &deleted})
        for (ManagedObject *o : *set)
            if (o->m_entity == entity)
                return true;
    return false;
}

QList<ManagedObject *> ManagedObjectContext::executeFetchRequest(const FetchRequest &request, Error *error)
{
    const EntityDescription *entity = nullptr;
    SqlFragment fragment;
    if (!d->prepareFetch(request, entity, fragment, error))
        return {};

    // Stored rows come from SQL; records with unsaved changes are skipped there and judged in memory instead.
    // Localized order without a limit is faster in memory with collation keys than through an SQL collation.
    bool sqlSort = true;
    for (const auto &s : request.sortDescriptors) {
        const AttributeDescription *a = entity->attribute(s.keyPath);
        if (!a || (s.comparison == SortDescriptor::LocalizedCaseInsensitive && request.fetchLimit <= 0))
            sqlSort = false;
    }
    const QList<ManagedObject *> changed = d->changedObjectsOf(entity);
    qsizetype skipped = changed.size();
    for (ManagedObject *o : std::as_const(d->deleted))
        if (o->m_entity == entity)
            ++skipped;

    // A predicate that reaches into other tables reads their stored state in SQL; when records there have unsaved
    // changes, the stored rows are judged in memory as well.
    const bool judgeInMemory = d->reachesChangedTables(request, entity, fragment);
    if (judgeInMemory)
        fragment = SqlFragment();

    QString tail;
    for (const QString &join : std::as_const(fragment.joins))
        tail += QLatin1Char(' ') + join;
    if (!fragment.where.isEmpty())
        tail += QStringLiteral(" WHERE ") + fragment.where;
    if (sqlSort) {
        QStringList order;
        for (const auto &s : request.sortDescriptors) {
            QString term = QStringLiteral("t0.") + sql::quoted(s.keyPath);
            if (entity->attribute(s.keyPath)->type == AttributeType::String) {
                if (s.comparison == SortDescriptor::CaseInsensitive)
                    term += QStringLiteral(" COLLATE BVN_NOCASE");
                else if (s.comparison == SortDescriptor::LocalizedCaseInsensitive)
                    term += QStringLiteral(" COLLATE BVN_LOCALIZED");
            }
            order << term + (s.ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC"));
        }
        // Unsorted fetches still answer in key order. Without a limit that order is made here: asked of SQLite,
        // it walks the whole table in key order rather than the index that finds the few rows.
        if (!order.isEmpty() || request.fetchLimit > 0) {
            order << QStringLiteral("t0.\"Z_PK\" ASC");
            tail += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
        }
        if (request.fetchLimit > 0 && !judgeInMemory)
            tail += QStringLiteral(" LIMIT %1").arg(request.fetchLimit + skipped);
    }
    const QString table = QStringLiteral(" FROM %1 t0").arg(sql::quoted(entity->tableName()));
    const QString query = QStringLiteral("SELECT ") + d->selectColumns(entity) + table + tail;

    // A query whose rows were mostly loaded here already (a list shown again) reads only the keys, which SQLite
    // answers from far fewer pages and without decoding the wide rows, and loads just the missing records.
    auto history = d->fetchHitRatio.find(query);
    const bool keysOnly = history != d->fetchHitRatio.end() && *history >= 0.5;

    // Both statements read one snapshot, so that a save from another connection in between cannot make the keys
    // and the rows disagree.
    const bool ownTransaction = keysOnly && sqlite3_get_autocommit(d->db);
    if (ownTransaction && sql::exec(d->db, "BEGIN") != SQLITE_OK) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        return {};
    }
    auto endTransaction = [&] {
        if (ownTransaction)
            sql::exec(d->db, "COMMIT");
    };

    sqlite3_stmt *stmt = d->statements.get(keysOnly ? QStringLiteral("SELECT t0.\"Z_PK\"") + table + tail : query);
    if (!stmt) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        endTransaction();
        return {};
    }
    for (int i = 0; i < fragment.binds.size(); ++i)
        sql::bindValue(stmt, i + 1, fragment.binds.at(i));

    QList<ManagedObject *> results;
    QList<ManagedObject *> awakened;
    auto &map = d->byPk[size_t(d->entityOrdinal(entity))];
    // Looked up once: the registry is shared between threads and locked on every look-up.
    const ManagedObjectFactory factory = managedObjectFactory(entity->name);
    const bool mayRepeat = !fragment.joins.isEmpty();
    QSet<qint64> seen;
    // keysOnly: positions in results still waiting for their row, by key.
    QHash<qint64, qsizetype> missing;
    qsizetype rows = 0, hits = 0;
    const bool keyOrder = sqlSort && request.sortDescriptors.isEmpty() && request.fetchLimit <= 0;
    // Whether the keys came in ascending order, noted as they come so that the check costs no second walk over the
    // objects.
    bool ascending = true;
    qint64 lastPk = std::numeric_limits<qint64>::min();
    // Visits one stored row; in keysOnly mode only its key is read.
    // o is the object registered under pk, if any.
    auto visit = [&](qint64 pk, ManagedObject *o) {
        if (mayRepeat) {
            if (seen.contains(pk))
                return;
            seen.insert(pk);
        }
        ++rows;
        if (o) {
            const Data *od = ManagedObjectContextPrivate::data(o);
            if (od->deleted || od->updated)
                return;
            if (od->state == Data::Fault) {
                if (keysOnly) {
                    missing.insert(pk, results.size());
                    o = nullptr; // its place is filled once its row is read
                } else {
                    d->populate(o, stmt, 0);
                    awakened << o;
                }
            } else {
                ++hits;
            }
        } else if (keysOnly) {
            missing.insert(pk, results.size());
        } else {
            o = d->createObject(entity, factory);
            o->m_id = ObjectID{entity->name, pk, 0};
            map.insert(pk, o);
            d->populate(o, stmt, 0);
            awakened << o;
        }
        ascending = ascending && pk > lastPk;
        lastPk = pk;
        results << o;
    };
    int rc;
    if (keysOnly) {
        // Keys alone come from the smallest index, in its order: put them in key order before looking them up.
        std::vector<qint64> keys;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            keys.push_back(sqlite3_column_int64(stmt, 0));
        if (keyOrder && !std::is_sorted(keys.begin(), keys.end()))
            std::sort(keys.begin(), keys.end());
        results.reserve(qsizetype(keys.size()));
        // The registered objects and whether each is loaded and unchanged, with the objects and their data
        // prefetched a few places ahead: looked up one by one, each record would wait for the previous one's cache
        // misses. Nothing changes here until every lookup is done.
        std::vector<ManagedObject *> registered(keys.size());
        std::vector<quint8> unchanged(keys.size());
        for (size_t k = 0; k < keys.size(); ++k)
            registered[k] = map.value(keys[k]);
        constexpr size_t ahead = 16;
        for (size_t k = 0; k < keys.size(); ++k) {
            if (k + 2 * ahead < keys.size())
                if (const ManagedObject *p = registered[k + 2 * ahead])
                    __builtin_prefetch(&p->d);
            if (k + ahead < keys.size())
                if (const ManagedObject *p = registered[k + ahead])
                    __builtin_prefetch(ManagedObjectContextPrivate::data(p));
            if (const ManagedObject *o = registered[k]) {
                const Data *od = ManagedObjectContextPrivate::data(o);
                unchanged[k] = od->state == Data::Loaded && !od->deleted && !od->updated;
            }
        }
        for (size_t k = 0; k < keys.size(); ++k) {
            if (unchanged[k] && !mayRepeat) {
                ++rows;
                ++hits;
                ascending = ascending && keys[k] > lastPk;
                lastPk = keys[k];
                results << registered[k];
            } else {
                visit(keys[k], registered[k]);
            }
        }
    } else {
        // A first fetch of the entity finds none of its keys registered (each row comes once and its to-one
        // columns register other entities only), so the lookup before each insertion can be skipped.
        const auto &destinations = d->toOneDestinations[size_t(d->entityOrdinal(entity))];
        const bool noneRegistered = map.isEmpty() && !mayRepeat
            && std::find(destinations.begin(), destinations.end(), entity) == destinations.end();
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const qint64 pk = sqlite3_column_int64(stmt, 0);
            visit(pk, noneRegistered ? nullptr : map.value(pk));
        }
    }
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE && !missing.isEmpty() && !d->loadRows(entity, missing, results, awakened))
        rc = sqlite3_errcode(d->db);
    endTransaction();
    if (rc != SQLITE_DONE) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        return {};
    }
    if (keyOrder && !ascending) {
        auto byKey = [](const ManagedObject *a, const ManagedObject *b) { return a->m_id.pk < b->m_id.pk; };
        std::sort(results.begin(), results.end(), byKey);
    }
    if (d->fetchHitRatio.size() > 256)
        d->fetchHitRatio.clear();
    d->fetchHitRatio.insert(query, rows ? double(hits) / double(rows) : 1.0);
    for (ManagedObject *o : std::as_const(awakened))
        o->awakeFromFetch();
    if (judgeInMemory) {
        QList<ManagedObject *> kept;
        for (ManagedObject *o : std::as_const(results))
            if (request.predicate.evaluate(o))
                kept << o;
        results = kept;
    }

    QList<ManagedObject *> matching;
    for (ManagedObject *o : changed) {
        Error evalError;
        if (request.predicate.evaluate(o, &evalError))
            matching << o;
        else if (!evalError.isNull()) {
            if (error)
                *error = evalError;
            return {};
        }
    }

    if (!request.sortDescriptors.isEmpty() && (!sqlSort || !matching.isEmpty())) {
        const auto &sort = request.sortDescriptors;
        auto less = [&sort](const SortEntry &a, const SortEntry &b) { return entryLess(a, b, sort); };
        std::vector<SortEntry> changedEntries;
        changedEntries.reserve(size_t(matching.size()));
        for (ManagedObject *o : std::as_const(matching))
            changedEntries.push_back(makeEntry(o, sort));
        std::sort(changedEntries.begin(), changedEntries.end(), less);
        std::vector<SortEntry> storedEntries;
        storedEntries.reserve(size_t(results.size()));
        for (ManagedObject *o : std::as_const(results))
            storedEntries.push_back(makeEntry(o, sort));
        if (!sqlSort)
            std::sort(storedEntries.begin(), storedEntries.end(), less);
        std::vector<SortEntry> merged;
        merged.reserve(storedEntries.size() + changedEntries.size());
        std::merge(storedEntries.begin(), storedEntries.end(), changedEntries.begin(), changedEntries.end(),
                   std::back_inserter(merged), less);
        results.clear();
        results.reserve(qsizetype(merged.size()));
        for (const auto &e : merged)
            results << e.object;
    } else {
        results += matching;
    }
    if (request.fetchLimit > 0 && results.size() > request.fetchLimit)
        results.resize(request.fetchLimit);
    return results;
}

int ManagedObjectContext::countForFetchRequest(const FetchRequest &request, Error *error)
{
    const EntityDescription *entity = nullptr;
    SqlFragment fragment;
    if (!d->prepareFetch(request, entity, fragment, error))
        return -1;
    if (d->hasPendingChanges(entity) || d->reachesChangedTables(request, entity, fragment)) {
        Error fetchError;
        const int n = int(executeFetchRequest(request, &fetchError).size());
        if (!fetchError.isNull()) {
            if (error)
                *error = fetchError;
            return -1;
        }
        return n;
    }
    QString query = QStringLiteral("SELECT COUNT(%1) FROM %2 t0")
                        .arg(fragment.joins.isEmpty() ? QStringLiteral("*") : QStringLiteral("DISTINCT t0.\"Z_PK\""),
                             sql::quoted(entity->tableName()));
    for (const QString &join : std::as_const(fragment.joins))
        query += QLatin1Char(' ') + join;
    if (!fragment.where.isEmpty())
        query += QStringLiteral(" WHERE ") + fragment.where;
    sqlite3_stmt *stmt = d->statements.get(query);
    if (!stmt) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        return -1;
    }
    for (int i = 0; i < fragment.binds.size(); ++i)
        sql::bindValue(stmt, i + 1, fragment.binds.at(i));
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        sqlite3_reset(stmt);
        return -1;
    }
    qint64 n = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    if (request.fetchLimit > 0)
        n = std::min<qint64>(n, request.fetchLimit);
    return int(n);
}

ManagedObject *ManagedObjectContext::existingObjectWithID(const ObjectID &id, Error *error)
{
    if (id.isNull() || !d->coordinator || !d->coordinator->model().entity(id.entity)) {
        d->fail(error, Error::QueryFailed, tr("There is no such record."));
        return nullptr;
    }
    ManagedObject *o = d->registered(id);
    if (!o && id.pk) {
        o = d->materialize(d->coordinator->model().entity(id.entity), id.pk);
    }
    if (!o || ManagedObjectContextPrivate::data(o)->deleted) {
        d->fail(error, Error::QueryFailed, tr("There is no such record."));
        return nullptr;
    }
    if (!d->fire(o)) {
        // A dangling identity: forget it so a later insert with that row id is not confused with it.
        if (ManagedObjectContextPrivate::data(o)->state == Data::Missing && !ManagedObjectContextPrivate::data(o)->updated)
            d->bury(o);
        d->fail(error, Error::QueryFailed, tr("There is no such record."));
        return nullptr;
    }
    return o;
}

ManagedObject *ManagedObjectContext::objectWithURI(const QUrl &uri)
{
    if (!d->coordinator)
        return nullptr;
    const ObjectID id = d->coordinator->objectIDForURIRepresentation(uri);
    if (id.isNull())
        return nullptr;
    if (ManagedObject *o = d->registered(id)) {
        const Data *od = ManagedObjectContextPrivate::data(o);
        if (od->state == Data::Loaded && !od->deleted)
            return o;
    }
    if (!id.pk)
        return nullptr;
    return existingObjectWithID(id);
}

QList<ManagedObject *> ManagedObjectContext::registeredObjects() const
{
    QList<ManagedObject *> out;
    for (const auto &map : d->byPk)
        for (ManagedObject *o : map)
            out << o;
    for (ManagedObject *o : std::as_const(d->byTemporary))
        out << o;
    return out;
}

bool ManagedObjectContext::hasChanges() const
{
    return !d->inserted.isEmpty() || !d->updated.isEmpty() || !d->deleted.isEmpty();
}

QSet<ManagedObject *> ManagedObjectContext::insertedObjects() const
{
    return d->inserted;
}

QSet<ManagedObject *> ManagedObjectContext::updatedObjects() const
{
    return d->updated;
}

QSet<ManagedObject *> ManagedObjectContext::deletedObjects() const
{
    return d->deleted;
}

// ---------------------------------------------------------------------------------------------------------------
// Announcing

void ManagedObjectContext::processPendingChanges()
{
    d->eventPosted = false;
    if (d->undoGroupOpen) {
        d->undoGroupOpen = false;
        if (d->undoManager && d->undoManager->groupingLevel() > 0)
            d->undoManager->endUndoGrouping();
    }
    if (d->pending.inserted.isEmpty() && d->pending.updated.isEmpty() && d->pending.deleted.isEmpty())
        return;
    ObjectsDidChange changes = std::move(d->pending);
    d->pending = ObjectsDidChange();
    for (ManagedObject *o : std::as_const(changes.inserted))
        changes.updated.remove(o);
    for (ManagedObject *o : std::as_const(changes.deleted))
        changes.updated.remove(o);
    Q_EMIT objectsDidChange(changes);
}

bool ManagedObjectContext::event(QEvent *event)
{
    if (event->type() == ProcessChangesEvent) {
        processPendingChanges();
        return true;
    }
    return QObject::event(event);
}

// ---------------------------------------------------------------------------------------------------------------
// Store values arriving from outside (conflicts, merges)

void ManagedObjectContextPrivate::relinkInverse(ManagedObject *o, const RelationshipDescription &rel,
                                                ManagedObject *from, ManagedObject *to)
{
    if (from == to)
        return;
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
    const RelationshipDescription *inverse = dest ? dest->relationship(rel.inverseName) : nullptr;
    if (!inverse || !inverse->toMany)
        return;
    if (from)
        if (Data::ToManySet *set = data(from)->loadedSet(inverse->index)) {
            set->members.remove(o);
            if (set->committed)
                set->committed->remove(o);
        }
    if (to)
        if (Data::ToManySet *set = data(to)->loadedSet(inverse->index)) {
            set->members.insert(o);
            if (set->committed)
                set->committed->insert(o);
        }
}

void ManagedObjectContextPrivate::takeStoredValue(ManagedObject *o, int index, const QVariant &stored,
                                                  bool keepLocalChange)
{
    Data *d = data(o);
    const bool locallyChanged =
        d->committed && !sameValue(d->values[size_t(index)], (*d->committed)[size_t(index)]);
    if (d->committed)
        (*d->committed)[size_t(index)] = stored;
    if (locallyChanged && keepLocalChange)
        return;
    if (!o->m_entity->isAttributeIndex(index)) {
        const RelationshipDescription &rel = o->m_entity->relationships.at(index - o->m_entity->attributes.size());
        relinkInverse(o, rel, objectOf(d->values[size_t(index)]), objectOf(stored));
    }
    d->values[size_t(index)] = stored;
}

// ---------------------------------------------------------------------------------------------------------------
// Saving

namespace {
struct Deferred
{
    ManagedObject *object;
    const RelationshipDescription *relationship;
};
} // namespace

bool ManagedObjectContext::save(Error *error)
{
    processPendingChanges();
    if (!hasChanges())
        return true;
    if (!d->db) {
        d->fail(error, Error::SaveFailed, tr("The changes could not be saved: there is no store."));
        return false;
    }
    sqlite3 *db = d->db;
    QString failure;
    auto stepDone = [&](sqlite3_stmt *stmt) {
        if (!stmt) {
            failure = sql::lastError(db);
            return false;
        }
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            failure = sql::lastError(db);
            return false;
        }
        return true;
    };
    auto abort = [&]() {
        sql::exec(db, "ROLLBACK");
        d->fail(error, Error::SaveFailed, tr("The changes could not be saved: %1").arg(failure));
        return false;
    };

    if (sql::exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) {
        failure = sql::lastError(db);
        d->fail(error, Error::SaveFailed, tr("The changes could not be saved: %1").arg(failure));
        return false;
    }

    // Optimistic locking: a record changed in the file since this context read it is resolved by the merge policy
    // before anything is written.
    QList<ManagedObject *> vanished;
    const QList<ManagedObject *> updatedList(d->updated.cbegin(), d->updated.cend());
    for (ManagedObject *o : updatedList) {
        Data *od = ManagedObjectContextPrivate::data(o);
        if (!d->hasColumnChanges(o))
            continue;
        sqlite3_stmt *stmt = d->statements.get(
            QStringLiteral("SELECT \"Z_OPT\" FROM %1 WHERE \"Z_PK\" = ?").arg(sql::quoted(o->m_entity->tableName())));
        if (!stmt) {
            failure = sql::lastError(db);
            return abort();
        }
        sqlite3_bind_int64(stmt, 1, o->m_id.pk);
        const int rc = sqlite3_step(stmt);
        const qint64 storedVersion = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_reset(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            failure = sql::lastError(db);
            return abort();
        }
        if (rc == SQLITE_DONE) {
            // Deleted by another context: there is nothing left to write these changes to.
            vanished << o;
            continue;
        }
        if (storedVersion == od->version)
            continue;
        std::vector<QVariant> stored;
        qint64 version = 0;
        if (!d->readStoredRow(o->m_entity, o->m_id.pk, stored, version)) {
            failure = sql::lastError(db);
            return abort();
        }
        qCInfo(lcStore) << "Save conflict on" << o->entityName() << o->m_id.pk << "resolved by"
                        << (d->mergePolicy == MergePolicy::Rollback ? "rollback" : "store-trumps-property");
        const EntityDescription *e = o->m_entity;
        for (int i = 0; i < e->propertyCount(); ++i) {
            if (!e->isAttributeIndex(i) && e->relationships.at(i - e->attributes.size()).toMany)
                continue;
            const bool storeChanged = !sameValue(stored[size_t(i)], (*od->committed)[size_t(i)]);
            if (d->mergePolicy == MergePolicy::Rollback || storeChanged)
                d->takeStoredValue(o, i, stored[size_t(i)], false);
            else
                (*od->committed)[size_t(i)] = stored[size_t(i)];
        }
        od->version = version;
        d->pending.updated.insert(o);
        d->schedulePost();
    }

    QHash<ManagedObject *, qint64> newPks;
    auto pkOf = [&](ManagedObject *x) -> qint64 {
        if (!x || ManagedObjectContextPrivate::data(x)->deleted)
            return 0;
        return x->m_id.pk ? x->m_id.pk : newPks.value(x, 0);
    };
    auto bindToOne = [&](sqlite3_stmt *stmt, int index, ManagedObject *dest) {
        const qint64 pk = pkOf(dest);
        if (pk)
            sqlite3_bind_int64(stmt, index, pk);
        else
            sqlite3_bind_null(stmt, index);
    };

    // Inserts: records that point at fewer others first, so most links are known when written.
    QList<ManagedObject *> inserts(d->inserted.cbegin(), d->inserted.cend());
    auto toOneCount = [](const EntityDescription *e) {
        return std::count_if(e->relationships.cbegin(), e->relationships.cend(),
                             [](const RelationshipDescription &r) { return r.hasColumn(); });
    };
    std::sort(inserts.begin(), inserts.end(), [&](ManagedObject *a, ManagedObject *b) {
        const auto ca = toOneCount(a->m_entity), cb = toOneCount(b->m_entity);
        return ca != cb ? ca < cb : a->m_id.temporary < b->m_id.temporary;
    });
    QList<Deferred> deferred;
    for (ManagedObject *o : std::as_const(inserts)) {
        const EntityDescription *e = o->m_entity;
        QStringList columns{QStringLiteral("\"Z_OPT\"")};
        QStringList marks{QStringLiteral("1")};
        for (const auto &a : e->attributes) {
            columns << sql::quoted(a.name);
            marks << QStringLiteral("?");
        }
        for (const auto &r : e->relationships)
            if (r.hasColumn()) {
                columns << sql::quoted(r.name);
                marks << QStringLiteral("?");
            }
        sqlite3_stmt *stmt = d->statements.get(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                                   .arg(sql::quoted(e->tableName()), columns.join(QLatin1Char(',')),
                                                        marks.join(QLatin1Char(','))));
        if (!stmt) {
            failure = sql::lastError(db);
            return abort();
        }
        const Data *od = ManagedObjectContextPrivate::data(o);
        int bind = 1;
        for (const auto &a : e->attributes)
            sql::bindValue(stmt, bind++, od->values[size_t(a.index)]);
        for (const auto &r : e->relationships) {
            if (!r.hasColumn())
                continue;
            ManagedObject *dest = objectOf(od->values[size_t(r.index)]);
            if (dest && !pkOf(dest) && ManagedObjectContextPrivate::data(dest)->inserted)
                deferred << Deferred{o, &r};
            bindToOne(stmt, bind++, dest);
        }
        if (!stepDone(stmt))
            return abort();
        newPks.insert(o, sqlite3_last_insert_rowid(db));
    }
    for (const Deferred &link : std::as_const(deferred)) {
        sqlite3_stmt *stmt = d->statements.get(QStringLiteral("UPDATE %1 SET %2 = ? WHERE \"Z_PK\" = ?")
                                                   .arg(sql::quoted(link.object->m_entity->tableName()),
                                                        sql::quoted(link.relationship->name)));
        if (!stmt) {
            failure = sql::lastError(db);
            return abort();
        }
        bindToOne(stmt, 1, objectOf(ManagedObjectContextPrivate::data(link.object)->values[size_t(link.relationship->index)]));
        sqlite3_bind_int64(stmt, 2, pkOf(link.object));
        if (!stepDone(stmt))
            return abort();
    }

    // Updates write only the keys that changed, so another context's edits of other keys survive.
    QHash<ManagedObject *, QList<int>> writtenKeys;
    for (ManagedObject *o : updatedList) {
        Data *od = ManagedObjectContextPrivate::data(o);
        if (od->deleted || vanished.contains(o) || !d->hasColumnChanges(o))
            continue;
        const EntityDescription *e = o->m_entity;
        QList<int> changed;
        QStringList sets{QStringLiteral("\"Z_OPT\" = \"Z_OPT\" + 1")};
        for (int i = 0; i < e->propertyCount(); ++i) {
            if (!e->isAttributeIndex(i) && e->relationships.at(i - e->attributes.size()).toMany)
                continue;
            if (sameValue(od->values[size_t(i)], (*od->committed)[size_t(i)]))
                continue;
            changed << i;
            sets << sql::quoted(e->propertyName(i)) + QStringLiteral(" = ?");
        }
        sqlite3_stmt *stmt = d->statements.get(QStringLiteral("UPDATE %1 SET %2 WHERE \"Z_PK\" = ?")
                                                   .arg(sql::quoted(e->tableName()), sets.join(QStringLiteral(", "))));
        if (!stmt) {
            failure = sql::lastError(db);
            return abort();
        }
        int bind = 1;
        for (int i : std::as_const(changed)) {
            if (e->isAttributeIndex(i))
                sql::bindValue(stmt, bind++, od->values[size_t(i)]);
            else
                bindToOne(stmt, bind++, objectOf(od->values[size_t(i)]));
        }
        sqlite3_bind_int64(stmt, bind, o->m_id.pk);
        if (!stepDone(stmt))
            return abort();
        writtenKeys.insert(o, changed);
    }

    // Join rows of many-to-many sets: only the differences since the last save.
    QHash<ManagedObject *, QList<int>> writtenSets;
    auto writeJoins = [&](ManagedObject *o) {
        const Data *od = ManagedObjectContextPrivate::data(o);
        if (!od->toMany)
            return true;
        for (const auto &set : *od->toMany) {
            const RelationshipDescription &rel = o->m_entity->relationships.at(set.index - o->m_entity->attributes.size());
            if (!rel.isManyToMany() || (!od->inserted && !set.committed))
                continue;
            const QSet<ManagedObject *> before = set.committed ? *set.committed : QSet<ManagedObject *>();
            if (before == set.members)
                continue;
            writtenSets[o] << set.index;
            sqlite3_stmt *add = nullptr;
            for (ManagedObject *m : set.members) {
                if (before.contains(m) || !pkOf(m))
                    continue;
                add = d->statements.get(QStringLiteral("INSERT OR IGNORE INTO %1 (%2, %3) VALUES (?, ?)")
                                            .arg(sql::quoted(rel.joinTable), sql::quoted(rel.joinSourceColumn),
                                                 sql::quoted(rel.joinDestinationColumn)));
                if (!add) {
                    failure = sql::lastError(db);
                    return false;
                }
                sqlite3_bind_int64(add, 1, pkOf(o));
                sqlite3_bind_int64(add, 2, pkOf(m));
                if (!stepDone(add))
                    return false;
            }
            for (ManagedObject *m : before) {
                if (set.members.contains(m) || !m->m_id.pk)
                    continue;
                sqlite3_stmt *del = d->statements.get(QStringLiteral("DELETE FROM %1 WHERE %2 = ? AND %3 = ?")
                                                          .arg(sql::quoted(rel.joinTable), sql::quoted(rel.joinSourceColumn),
                                                               sql::quoted(rel.joinDestinationColumn)));
                if (!del) {
                    failure = sql::lastError(db);
                    return false;
                }
                sqlite3_bind_int64(del, 1, pkOf(o));
                sqlite3_bind_int64(del, 2, m->m_id.pk);
                if (!stepDone(del))
                    return false;
            }
        }
        return true;
    };
    for (ManagedObject *o : std::as_const(inserts))
        if (!writeJoins(o))
            return abort();
    for (ManagedObject *o : updatedList)
        if (!ManagedObjectContextPrivate::data(o)->deleted && !vanished.contains(o) && !writeJoins(o))
            return abort();

    const QList<ManagedObject *> deletes(d->deleted.cbegin(), d->deleted.cend());
    for (ManagedObject *o : deletes) {
        const EntityDescription *e = o->m_entity;
        for (const auto &r : e->relationships) {
            if (!r.isManyToMany())
                continue;
            sqlite3_stmt *stmt = d->statements.get(QStringLiteral("DELETE FROM %1 WHERE %2 = ?")
                                                       .arg(sql::quoted(r.joinTable), sql::quoted(r.joinSourceColumn)));
            if (!stmt) {
                failure = sql::lastError(db);
                return abort();
            }
            sqlite3_bind_int64(stmt, 1, o->m_id.pk);
            if (!stepDone(stmt))
                return abort();
        }
        sqlite3_stmt *stmt =
            d->statements.get(QStringLiteral("DELETE FROM %1 WHERE \"Z_PK\" = ?").arg(sql::quoted(e->tableName())));
        if (!stmt) {
            failure = sql::lastError(db);
            return abort();
        }
        sqlite3_bind_int64(stmt, 1, o->m_id.pk);
        if (!stepDone(stmt))
            return abort();
    }

    if (sql::exec(db, "COMMIT") != SQLITE_OK) {
        failure = sql::lastError(db);
        return abort();
    }

    // Committed: identities become permanent, snapshots are dropped, and the notification is built.
    SaveNotification note;
    note.sender = this;
    for (ManagedObject *o : std::as_const(inserts)) {
        Data *od = ManagedObjectContextPrivate::data(o);
        const ObjectID old = o->m_id;
        const ObjectID permanent{o->m_entity->name, newPks.value(o), 0};
        d->byTemporary.remove(old.temporary);
        d->byPk[size_t(d->entityOrdinal(o->m_entity))].insert(permanent.pk, o);
        o->m_id = permanent;
        note.permanentIDs.insert(old, permanent);
        od->inserted = false;
        od->version = 1;
    }
    auto setValuesOf = [&](ManagedObject *o, int index) {
        QVariantList ids;
        if (const Data::ToManySet *set = ManagedObjectContextPrivate::data(o)->loadedSet(index))
            for (ManagedObject *m : set->members)
                ids << QVariant::fromValue(m->objectID());
        return ids;
    };
    for (ManagedObject *o : std::as_const(inserts)) {
        const Data *od = ManagedObjectContextPrivate::data(o);
        SaveNotification::Record record{o->m_id, {}, 1};
        const EntityDescription *e = o->m_entity;
        for (const auto &a : e->attributes)
            record.values.insert(a.name, od->values[size_t(a.index)]);
        for (const auto &r : e->relationships) {
            if (r.hasColumn())
                record.values.insert(r.name, idVariant(objectOf(od->values[size_t(r.index)])));
            else if (r.isManyToMany() && od->loadedSet(r.index))
                record.values.insert(r.name, setValuesOf(o, r.index));
        }
        note.inserted << record;
    }
    for (ManagedObject *o : updatedList) {
        Data *od = ManagedObjectContextPrivate::data(o);
        if (od->deleted)
            continue;
        if (vanished.contains(o))
            continue;
        const auto keys = writtenKeys.value(o);
        const auto sets = writtenSets.value(o);
        if (!keys.isEmpty())
            ++od->version;
        if (!keys.isEmpty() || !sets.isEmpty()) {
            SaveNotification::Record record{o->m_id, {}, od->version};
            for (int i : keys)
                record.values.insert(o->m_entity->propertyName(i),
                                     o->m_entity->isAttributeIndex(i) ? od->values[size_t(i)]
                                                                      : idVariant(objectOf(od->values[size_t(i)])));
            for (int i : sets)
                record.values.insert(o->m_entity->propertyName(i), setValuesOf(o, i));
            note.updated << record;
        }
    }
    for (ManagedObject *o : deletes) {
        note.deleted << o->m_id;
        d->bury(o);
    }
    for (ManagedObject *o : std::as_const(vanished)) {
        d->forgetMergedDeletion(o);
        d->pending.deleted.insert(o);
        d->schedulePost();
    }
    auto clearSnapshots = [](ManagedObject *o) {
        Data *od = ManagedObjectContextPrivate::data(o);
        od->updated = false;
        od->committed.reset();
        if (od->toMany)
            for (auto &set : *od->toMany)
                set.committed.reset();
    };
    for (ManagedObject *o : std::as_const(inserts))
        clearSnapshots(o);
    for (ManagedObject *o : updatedList)
        clearSnapshots(o);
    d->inserted.clear();
    d->updated.clear();
    d->deleted.clear();
    qCDebug(lcStore) << "Saved" << note.inserted.size() << "inserted," << note.updated.size() << "updated,"
                     << note.deleted.size() << "deleted";
    Q_EMIT didSave(note);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Rollback, reset, refresh

void ManagedObjectContext::rollback()
{
    // Inserted records vanish, edited ones take their saved values back, deleted ones return.
    const QList<ManagedObject *> inserts(d->inserted.cbegin(), d->inserted.cend());
    for (ManagedObject *o : inserts) {
        Data *od = ManagedObjectContextPrivate::data(o);
        od->inserted = false;
        od->deleted = true;
        d->bury(o);
        if (!d->pending.inserted.remove(o))
            d->pending.deleted.insert(o);
    }
    for (ManagedObject *o : std::as_const(d->updated)) {
        Data *od = ManagedObjectContextPrivate::data(o);
        if (od->committed)
            od->values = std::move(*od->committed);
        od->committed.reset();
        od->updated = false;
        d->pending.updated.insert(o);
    }
    for (ManagedObject *o : std::as_const(d->deleted)) {
        Data *od = ManagedObjectContextPrivate::data(o);
        od->deleted = false;
        if (od->committed)
            od->values = std::move(*od->committed);
        od->committed.reset();
        d->pending.deleted.remove(o);
        d->pending.updated.insert(o);
    }
    d->inserted.clear();
    d->updated.clear();
    d->deleted.clear();
    // Loaded to-many sets are rebuilt from the store on next access.
    for (ManagedObject *o : registeredObjects())
        ManagedObjectContextPrivate::data(o)->toMany.reset();
    if (d->undoManager)
        d->undoManager->removeAllActions();
    d->undoGroupOpen = false;
    d->schedulePost();
}

void ManagedObjectContext::reset()
{
    if (d->undoManager)
        d->undoManager->removeAllActions();
    d->undoGroupOpen = false;
    for (auto &map : d->byPk) {
        qDeleteAll(map);
        map.clear();
    }
    qDeleteAll(d->byTemporary);
    d->byTemporary.clear();
    qDeleteAll(d->graveyard);
    d->graveyard.clear();
    d->inserted.clear();
    d->updated.clear();
    d->deleted.clear();
    d->pending = ObjectsDidChange();
}

void ManagedObjectContext::refreshObject(ManagedObject *object, bool mergeChanges)
{
    if (!object || object->m_context != this)
        return;
    Data *od = ManagedObjectContextPrivate::data(object);
    if (od->inserted || !object->m_id.pk)
        return;
    std::vector<QVariant> stored;
    qint64 version = 0;
    if (!d->readStoredRow(object->m_entity, object->m_id.pk, stored, version)) {
        qCDebug(lcStore) << "Refresh of a record that is no longer in the store";
        return;
    }
    if (od->state != Data::Loaded) {
        od->values = std::move(stored);
        od->version = version;
        od->state = Data::Loaded;
        return;
    }
    const EntityDescription *e = object->m_entity;
    for (int i = 0; i < e->propertyCount(); ++i) {
        if (!e->isAttributeIndex(i) && e->relationships.at(i - e->attributes.size()).toMany)
            continue;
        d->takeStoredValue(object, i, stored[size_t(i)], mergeChanges);
    }
    od->version = version;
    if (!mergeChanges) {
        od->committed.reset();
        od->toMany.reset();
        if (od->updated && !od->deleted) {
            od->updated = false;
            d->updated.remove(object);
        }
    }
    d->pending.updated.insert(object);
    d->schedulePost();
}

// ---------------------------------------------------------------------------------------------------------------
// Merging another context's save

QVariant ManagedObjectContextPrivate::valueFromNotification(const EntityDescription *entity, int index,
                                                            const QVariant &value)
{
    if (entity->isAttributeIndex(index))
        return value;
    if (!value.isValid() || value.isNull())
        return QVariant();
    const ObjectID id = value.value<ObjectID>();
    const EntityDescription *dest = coordinator->model().entity(id.entity);
    if (!dest || !id.pk)
        return QVariant();
    return QVariant::fromValue<ManagedObject *>(materialize(dest, id.pk));
}

void ManagedObjectContextPrivate::forgetMergedDeletion(ManagedObject *o)
{
    Data *od = data(o);
    const EntityDescription *e = o->m_entity;
    // Records here that point at it lose the link, as the store's ON DELETE rules did in the file.
    for (const auto &rel : e->relationships) {
        const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
        const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
        if (!rel.toMany) {
            if (od->state == Data::Loaded)
                relinkInverse(o, rel, objectOf(od->values[size_t(rel.index)]), nullptr);
            continue;
        }
        if (!inverse)
            continue;
        for (ManagedObject *other : std::as_const(byPk[size_t(entityOrdinal(dest))])) {
            Data *xd = data(other);
            if (xd->state != Data::Loaded)
                continue;
            if (!inverse->toMany) {
                if (objectOf(xd->values[size_t(inverse->index)]) == o) {
                    xd->values[size_t(inverse->index)] = QVariant();
                    if (xd->committed)
                        (*xd->committed)[size_t(inverse->index)] = QVariant();
                }
                if (xd->committed && objectOf((*xd->committed)[size_t(inverse->index)]) == o)
                    (*xd->committed)[size_t(inverse->index)] = QVariant();
            } else if (Data::ToManySet *set = xd->loadedSet(inverse->index)) {
                set->members.remove(o);
                if (set->committed)
                    set->committed->remove(o);
            }
        }
    }
    od->deleted = true;
    od->inserted = false;
    od->updated = false;
    bury(o);
    pending.inserted.remove(o);
    pending.updated.remove(o);
}

void ManagedObjectContext::mergeChangesFromContextDidSave(const SaveNotification &notification)
{
    if (notification.sender == this || !d->coordinator)
        return;
    const auto &model = d->coordinator->model();
    d->merging = true;

    auto applySetList = [&](ManagedObject *o, const RelationshipDescription &rel, const QVariantList &ids) {
        const EntityDescription *dest = model.entity(rel.destinationEntity);
        const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
        QSet<ManagedObject *> stored;
        for (const QVariant &v : ids)
            if (ManagedObject *m = objectOf(d->valueFromNotification(o->m_entity, rel.index, v)))
                stored.insert(m);
        Data *od = ManagedObjectContextPrivate::data(o);
        QSet<ManagedObject *> before;
        if (Data::ToManySet *set = od->loadedSet(rel.index)) {
            before = set->members;
            if (set->committed) {
                const QSet<ManagedObject *> added = set->members - *set->committed;
                const QSet<ManagedObject *> removed = *set->committed - set->members;
                *set->committed = stored;
                set->members = (stored | added) - removed;
            } else {
                set->members = stored;
            }
        } else {
            // The owner's set is not loaded: the other sides' loaded sets still have to agree with the store.
            for (ManagedObject *other : std::as_const(d->byPk[size_t(d->entityOrdinal(dest))]))
                if (const Data::ToManySet *s = ManagedObjectContextPrivate::data(other)->loadedSet(inverse->index))
                    if (s->members.contains(o))
                        before.insert(other);
        }
        for (ManagedObject *m : stored - before)
            if (Data::ToManySet *s = ManagedObjectContextPrivate::data(m)->loadedSet(inverse->index)) {
                s->members.insert(o);
                if (s->committed)
                    s->committed->insert(o);
            }
        for (ManagedObject *m : before - stored)
            if (Data::ToManySet *s = ManagedObjectContextPrivate::data(m)->loadedSet(inverse->index)) {
                s->members.remove(o);
                if (s->committed)
                    s->committed->remove(o);
            }
    };

    auto applyRecord = [&](const SaveNotification::Record &record, bool isInsert) {
        const EntityDescription *e = model.entity(record.id.entity);
        if (!e || !record.id.pk)
            return;
        ManagedObject *o = d->byPk[size_t(d->entityOrdinal(e))].value(record.id.pk);
        if (o && ManagedObjectContextPrivate::data(o)->deleted)
            return; // this context's own deletion decides at its next save
        if (!o && !isInsert) {
            // Not loaded here: it reads the new values when first used. A loaded set it now joins must list it.
            for (auto it = record.values.cbegin(); it != record.values.cend(); ++it) {
                const RelationshipDescription *rel = e->relationship(it.key());
                if (!rel || rel->toMany)
                    continue;
                ManagedObject *dest = objectOf(d->valueFromNotification(e, rel->index, it.value()));
                const EntityDescription *de = model.entity(rel->destinationEntity);
                const RelationshipDescription *inverse = de ? de->relationship(rel->inverseName) : nullptr;
                if (dest && inverse && ManagedObjectContextPrivate::data(dest)->loadedSet(inverse->index)) {
                    o = d->materialize(e, record.id.pk);
                    break;
                }
            }
            if (!o)
                return;
        }
        if (!o) {
            o = d->materialize(e, record.id.pk);
            isInsert = true;
        }
        Data *od = ManagedObjectContextPrivate::data(o);
        if (od->state == Data::Fault) {
            if (!isInsert) {
                // Its values come from the store on first use; only set membership is brought in step now.
                if (!d->fire(o))
                    return;
                for (const auto &rel : e->relationships)
                    if (rel.hasColumn())
                        d->relinkInverse(o, rel, nullptr, objectOf(od->values[size_t(rel.index)]));
                d->pending.updated.insert(o);
                return;
            }
            od->state = Data::Loaded;
        }
        for (auto it = record.values.cbegin(); it != record.values.cend(); ++it) {
            const int index = d->coordinator->propertyIndex(e, it.key());
            if (index < 0)
                continue;
            if (!e->isAttributeIndex(index)) {
                const RelationshipDescription &rel = e->relationships.at(index - e->attributes.size());
                if (rel.toMany) {
                    if (rel.isManyToMany())
                        applySetList(o, rel, it.value().toList());
                    continue;
                }
            }
            QVariant value = d->valueFromNotification(e, index, it.value());
            if (e->isAttributeIndex(index)) {
                QVariant converted;
                coerce(e->attributes.at(index).type, value, converted);
                value = converted;
            }
            d->takeStoredValue(o, index, value, true);
        }
        od->version = record.version;
        if (isInsert)
            d->pending.inserted.insert(o);
        else
            d->pending.updated.insert(o);
        if (isInsert)
            o->awakeFromFetch();
    };

    for (const auto &record : notification.inserted)
        applyRecord(record, true);
    for (const auto &record : notification.updated)
        applyRecord(record, false);
    for (const ObjectID &id : notification.deleted) {
        ManagedObject *o = d->registered(id);
        if (!o)
            continue;
        d->forgetMergedDeletion(o);
        d->pending.deleted.insert(o);
    }
    d->merging = false;
    d->schedulePost();
}
