// A record of the store: one object per record identity per context, read and written by key. Values are
// QVariants (a null QVariant is the empty value, never 0); to-one relationships read as ManagedObject* inside a
// QVariant, to-many ones as a set through toMany()/mutableSet(). Records are owned by their context.
// Attribute values always come back in one type per attribute type: String as QString, Integer as qlonglong,
// Boolean as int 0 or 1 (never bool, so "== 0" and "== NO" read the same value), Double as double, Date as a UTC
// QDateTime with millisecond precision, Binary as QByteArray. setValue converts to these; a value that cannot be
// converted is refused with a log line and the record keeps its value.
#pragma once

#include "ManagedObjectModel.h"
#include "ObjectID.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QUrl>
#include <QVariant>

#include <memory>
#include <vector>

class ManagedObjectContext;

class ManagedObject
{
public:
    virtual ~ManagedObject();
    ManagedObject(const ManagedObject &) = delete;
    ManagedObject &operator=(const ManagedObject &) = delete;

    const EntityDescription *entity() const { return m_entity; }
    QString entityName() const { return m_entity->name; }
    ManagedObjectContext *managedObjectContext() const { return m_context; }
    ObjectID objectID() const { return m_id; }
    // x-brevion://<store-uuid>/<Entity>/p<row-id>, or .../t<n> before the first save.
    QUrl uriRepresentation() const;

    // Key-value access. Attributes give their value (null = empty); a to-one relationship gives
    // QVariant::fromValue<ManagedObject*>(record or nullptr); a to-many relationship gives
    // QVariant::fromValue(QList<ManagedObject*>) of its members. Unknown keys give a null QVariant and log.
    QVariant value(const QString &key) const;
    // Sets an attribute (converted to the attribute's type; a null QVariant empties it) or a to-one relationship
    // (a QVariant holding ManagedObject*, or null), keeping the inverse side in step, recording undo and marking
    // the record updated. Setting an equal value is a no-op.
    void setValue(const QString &key, const QVariant &value);
    // Follows to-one relationships: "folders.title". An empty step gives a null QVariant.
    QVariant valueForKeyPath(const QString &keyPath) const;

    ManagedObject *toOne(const QString &key) const;
    void setToOne(const QString &key, ManagedObject *destination);
    QList<ManagedObject *> toMany(const QString &key) const;

    // Mutable view of a to-many relationship; each add/remove updates the inverse side, records undo and marks both
    // records updated.
    class MutableSet
    {
    public:
        void add(ManagedObject *member);
        void remove(ManagedObject *member);
        void setMembers(const QList<ManagedObject *> &members);
        bool contains(ManagedObject *member) const;
        QList<ManagedObject *> members() const;
        int count() const;

    private:
        friend class ManagedObject;
        MutableSet(ManagedObject *owner, QString key)
            : m_owner(owner)
            , m_key(std::move(key))
        { }
        ManagedObject *m_owner;
        QString m_key;
    };
    MutableSet mutableSet(const QString &key);

    // Writes a stored value without announcing a change and without undo (the modification stamp uses this).
    void setPrimitiveValue(const QString &key, const QVariant &value);

    // Change state relative to the last save (or fetch).
    bool isInserted() const;
    bool isUpdated() const;
    bool isDeleted() const;
    // Attributes and to-one relationships whose current value differs from the last saved state, by key.
    QVariantHash changedValues() const;
    // The last saved value of a key.
    QVariant committedValue(const QString &key) const;

    // Typed helpers shared by the record classes.
    QString stringValue(const QString &key) const { return value(key).toString(); }
    QDateTime dateValue(const QString &key) const { return value(key).toDateTime(); }
    bool boolValue(const QString &key) const { return value(key).toBool(); }

protected:
    ManagedObject(const EntityDescription *entity, ManagedObjectContext *context);
    // Creation hook: runs exactly once, when the record is first inserted into a context.
    virtual void awakeFromInsert() { }
    // Runs when a stored record is materialised in a context.
    virtual void awakeFromFetch() { }

private:
    friend class ManagedObjectContext;
    friend class ManagedObjectContextPrivate;
    const EntityDescription *m_entity;
    ManagedObjectContext *m_context;
    ObjectID m_id;
    struct Data;
    std::unique_ptr<Data> d;
};

Q_DECLARE_METATYPE(ManagedObject *)

// Record classes register a factory so that the context makes the right subclass for each entity.
using ManagedObjectFactory = ManagedObject *(*)(const EntityDescription *, ManagedObjectContext *);
void registerManagedObjectFactory(const QString &entity, ManagedObjectFactory factory);
