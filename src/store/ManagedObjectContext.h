// A scratch pad over the store: uniqued records (one object per identity), fetches that see unsaved changes,
// change announcements at the end of each event-loop turn, saves as transactions, merging of other contexts'
// saves, and (on the working context) undo. A context belongs to the thread that created it and has its own
// SQLite connection.
#pragma once

#include "Error.h"
#include "FetchRequest.h"
#include "ManagedObject.h"
#include "ObjectID.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantHash>

#include <algorithm>
#include <memory>
#include <vector>

class PersistentStoreCoordinator;
class UndoManager;

// The objects-did-change announcement: what changed since the last announcement, as objects of this context.
struct ObjectsDidChange
{
    QSet<ManagedObject *> inserted;
    QSet<ManagedObject *> updated;
    QSet<ManagedObject *> deleted;
};
Q_DECLARE_METATYPE(ObjectsDidChange)

// The did-save notification: what a save wrote, as identities and values, so another context on another thread can
// merge it. For inserted and updated records, `values` holds every key the save wrote (attributes and to-one
// relationships as ObjectIDs in a QVariant; to-many changes as the full member list of ObjectIDs).
struct SaveNotification
{
    struct Record
    {
        ObjectID id;
        QVariantHash values;
        qint64 version = 0; // the record's Z_OPT after the save, so a merging context does not see a conflict
    };
    QList<Record> inserted;
    QList<Record> updated;
    QList<ObjectID> deleted;
    // Temporary identities replaced by permanent ones in this save.
    QHash<ObjectID, ObjectID> permanentIDs;
    const void *sender = nullptr; // the context that saved
};
Q_DECLARE_METATYPE(SaveNotification)

// One count of ManagedObjectContext::countObjects(): the records of the entity that the predicate accepts (a null
// predicate accepts every record) and, for each to-one key in groupByKeys, how many of those records point at each
// destination.
struct CountQuery
{
    Predicate predicate;
    QStringList groupByKeys;
};

// The answer to one CountQuery. count is -1 when this predicate could not be counted; error then says why.
struct CountResult
{
    int count = -1;
    Error error;
    // Per key of groupByKeys, per destination: records with no destination are in count only. A destination not
    // saved yet is listed under its temporary identity.
    QHash<QString, QHash<ObjectID, int>> groups;

    int countFor(const QString &key, const ObjectID &destination) const { return groups.value(key).value(destination); }
};

// The identities a keys-only fetch answers, in the fetch's order: compact, so that a list of most of the store costs
// a few bytes per row until its rows are shown.
class ObjectIDList
{
public:
    ObjectIDList() = default;
    explicit ObjectIDList(QString entityName)
        : m_entity(std::move(entityName))
    { }

    const QString &entityName() const { return m_entity; }
    qsizetype size() const { return qsizetype(m_keys.size()); }
    bool isEmpty() const { return m_keys.empty(); }
    ObjectID at(qsizetype i) const
    {
        const qint64 key = m_keys[size_t(i)];
        return key > 0 ? ObjectID { m_entity, key, 0 } : ObjectID { m_entity, 0, -key };
    }
    // The row id of a saved record, 0 for one not saved yet.
    qint64 pkAt(qsizetype i) const { return std::max<qint64>(0, m_keys[size_t(i)]); }
    QList<ObjectID> toList() const;

    void reserve(qsizetype n) { m_keys.reserve(size_t(n)); }
    void append(const ObjectID &id) { m_keys.push_back(id.pk ? id.pk : -id.temporary); }
    void appendPk(qint64 pk) { m_keys.push_back(pk); }

private:
    QString m_entity;
    std::vector<qint64> m_keys; // row id, or minus the temporary number of a record not saved yet
};

class ManagedObjectContext : public QObject
{
    Q_OBJECT
public:
    enum class MergePolicy {
        // The working context's: when a save meets records that another context saved in the meantime, drop this
        // context's changes to those records and keep the stored state.
        Rollback,
        // The sync context's: property by property, the stored value wins over this context's change; other
        // properties keep this context's change.
        StoreTrumpsProperty,
    };

    explicit ManagedObjectContext(PersistentStoreCoordinator *coordinator, QObject *parent = nullptr);
    ~ManagedObjectContext() override;

    PersistentStoreCoordinator *persistentStoreCoordinator() const;
    void setMergePolicy(MergePolicy policy);
    MergePolicy mergePolicy() const;

    // Undo: the working context has one; others have none (nullptr).
    UndoManager *undoManager() const;
    void setUndoManager(UndoManager *manager); // not owned; nullptr turns undo off

    // Inserts a new record of the entity and runs its creation hook once.
    ManagedObject *insertNewObject(const QString &entityName);
    template<class T> T *insertNew() { return static_cast<T *>(insertNewObject(T::entityName())); }
    // Marks a record deleted; it leaves the store at the next save. Relationships to it are cleared then.
    void deleteObject(ManagedObject *object);

    // Runs a fetch; answers the records (this context's objects) or an empty list with error filled.
    QList<ManagedObject *> executeFetchRequest(const FetchRequest &request, Error *error = nullptr);
    // Counts what the fetch would answer (-1 with error filled on failure).
    int countForFetchRequest(const FetchRequest &request, Error *error = nullptr);
    // Counts several predicates over one entity in one pass, each optionally grouped by to-one keys: all the badges
    // of a source list in one call. The answers are those of executeFetchRequest with each predicate: stored rows
    // are counted in SQL (one pass over the table, on several threads for a large one), records with unsaved
    // changes are judged in memory. One answer per query, in order; a predicate that cannot be counted gets its
    // own error and leaves the others alone. error is filled (and every count is -1) when nothing can be counted.
    QList<CountResult> countObjects(
        const QString &entityName, const QList<CountQuery> &queries, Error *error = nullptr);
    // The identities executeFetchRequest would answer, in the same order, without making the records: a list view
    // keeps these and asks existingObjectWithID() for the rows it shows. Sorting by attributes runs over the stored
    // keys alone (text keys as ranks), on several threads for a query that reads most of a large table; other
    // requests (a sort through a relationship, a fetch limit) are fetched in full and answered as identities.
    // An empty list with error filled on failure.
    ObjectIDList fetchObjectIDs(const FetchRequest &request, Error *error = nullptr);

    // The object for an identity, loading it when needed; nullptr when there is no such record.
    ManagedObject *existingObjectWithID(const ObjectID &id, Error *error = nullptr);
    // 1. URI -> identity through the coordinator (nullptr for a URI of another store or no identity);
    // 2. an object already fully loaded here is the answer; 3. otherwise a query for that one record, so a URI of a
    // deleted record answers nullptr.
    ManagedObject *objectWithURI(const QUrl &uri);
    // Objects registered in this context (loaded or inserted).
    QList<ManagedObject *> registeredObjects() const;

    bool hasChanges() const;
    QSet<ManagedObject *> insertedObjects() const;
    QSet<ManagedObject *> updatedObjects() const;
    QSet<ManagedObject *> deletedObjects() const;

    // Announces pending changes now (objectsDidChange), instead of at the end of this event-loop turn.
    void processPendingChanges();
    // Writes every change in one transaction; on failure nothing is written, the changes stay here and error is
    // filled. Emits didSave on success.
    bool save(Error *error = nullptr);
    // Drops every unsaved change.
    void rollback();
    // Forgets every object (they are deleted); the context starts empty.
    void reset();
    // Re-reads a record from the store; with mergeChanges its unsaved changes are applied on top.
    void refreshObject(ManagedObject *object, bool mergeChanges);

    // Applies another context's save to this context's objects: updated values, inserted and deleted records. Merged
    // changes are announced in objectsDidChange like local ones, but are not recorded for undo.
    void mergeChangesFromContextDidSave(const SaveNotification &notification);

Q_SIGNALS:
    void objectsDidChange(const ObjectsDidChange &changes);
    void didSave(const SaveNotification &notification);

protected:
    bool event(QEvent *event) override;

private:
    friend class ManagedObject;
    friend class ManagedObjectContextPrivate;
    std::unique_ptr<class ManagedObjectContextPrivate> d;
};
