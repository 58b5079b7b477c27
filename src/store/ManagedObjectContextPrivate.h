// The inner state of a context and of its records: the identity maps, the change sets, the pending
// announcement, the SQLite connection with its statement cache, and the operations that ManagedObject's
// key-value access delegates to. Only the store engine's own files include this.
#pragma once

#include "ManagedObject.h"
#include "ManagedObjectContext.h"
#include "ParallelTableScan.h"
#include "PersistentStoreCoordinator.h"
#include "SqlStore.h"
#include "TextRanks.h"
#include "UndoManager.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <vector>

namespace brevion::store {
// Texts of the store's errors, translated in the context's name whichever file makes them.
inline QString tr(const char *text)
{
    return QCoreApplication::translate("ManagedObjectContext", text);
}
// The posted event that announces a turn's changes.
QEvent::Type processChangesEventType();
ManagedObject *objectOf(const QVariant &value);
bool sameValue(const QVariant &a, const QVariant &b);
bool coerce(AttributeType type, const QVariant &in, QVariant &out);
} // namespace brevion::store
ManagedObjectFactory managedObjectFactory(const QString &entity);

struct ManagedObject::Data
{
    enum State : quint8 { Fault, Loaded, Missing };
    State state = Fault;
    // A fault whose list columns were read by a list fetch: those values are current, the others are read with
    // the whole row on first use of any of them.
    bool listColumnsRead = false;
    bool inserted = false; // inserted in this context and not yet saved
    bool updated = false; // in the context's save set
    bool deleted = false; // deleted (pending or saved); a deleted object takes no more edits
    qint64 version = 0; // Z_OPT as last read or written

    // Attributes and to-one relationships by property index (to-one as QVariant<ManagedObject*>; null = none).
    std::vector<QVariant> values;
    // The last saved state, made only when the record first changes after a save, so unchanged records cost
    // nothing extra.
    std::unique_ptr<std::vector<QVariant>> committed;

    // To-many sets, only those that were asked for; loaded from the store on first access, then kept in step.
    struct ToManySet
    {
        int index;
        QSet<ManagedObject *> members;
        std::unique_ptr<QSet<ManagedObject *>> committed; // members at the last save, once the set changed
    };
    std::unique_ptr<std::vector<ToManySet>> toMany;

    ToManySet *loadedSet(int index) const
    {
        if (!toMany)
            return nullptr;
        for (auto &set : *toMany)
            if (set.index == index)
                return &set;
        return nullptr;
    }
};

class ManagedObjectContextPrivate
{
public:
    using Data = ManagedObject::Data;
    class SaveTransaction; // SaveTransaction.h
    explicit ManagedObjectContextPrivate(ManagedObjectContext *q, PersistentStoreCoordinator *coordinator);
    ~ManagedObjectContextPrivate();

    static ManagedObjectContextPrivate *of(const ManagedObject *o) { return o->m_context->d.get(); }
    static ManagedObject::Data *data(const ManagedObject *o) { return o->d.get(); }

    // Identity map.
    int entityOrdinal(const EntityDescription *entity) const;
    ManagedObject *registered(const ObjectID &id) const;
    ManagedObject *createObject(const EntityDescription *entity);
    ManagedObject *createObject(const EntityDescription *entity, ManagedObjectFactory factory);
    ManagedObject *materialize(const EntityDescription *entity, qint64 pk);
    void unregister(ManagedObject *o);
    void bury(ManagedObject *o); // unregistered, kept alive for pointers still held (undo, announcements)

    // Loading.
    const QString &selectColumns(const EntityDescription *entity);
    void populate(ManagedObject *o, sqlite3_stmt *stmt, int firstColumn);
    bool fire(ManagedObject *o); // loads a fault; false when the record is gone
    bool fireListed(ManagedObject *o); // fire() of a record whose list columns were read
    // The list columns of an entity (its properties by index; empty when it has none), the SELECT list that reads
    // them and the filling of a fault from such a row.
    const std::vector<int> &listColumns(const EntityDescription *entity);
    const QString &listSelectColumns(const EntityDescription *entity);
    void populateListColumns(ManagedObject *o, sqlite3_stmt *stmt);
    // True when the property's value can be read without loading the record.
    bool isReadable(const ManagedObject *o, int index)
    {
        const Data *d = data(o);
        if (d->state != Data::Fault || !d->listColumnsRead)
            return d->state != Data::Fault;
        const auto &mask = listColumnMasks[size_t(entityOrdinal(o->m_entity))];
        return size_t(index) < mask.size() && mask[size_t(index)];
    }
    bool readStoredRow(const EntityDescription *entity, qint64 pk, std::vector<QVariant> &values, qint64 &version);
    // Loads the rows of the keys in missing (key -> place in results) in batches, creating or filling their
    // objects and putting them in their places.
    bool loadRows(const EntityDescription *entity, QHash<qint64, qsizetype> &missing, QList<ManagedObject *> &results,
        QList<ManagedObject *> &awakened, bool listColumnsOnly);
    ManagedObject::Data::ToManySet &loadToMany(ManagedObject *o, const RelationshipDescription &rel);

    // Changes.
    void willChange(ManagedObject *o);
    void willChangeSet(ManagedObject *o, ManagedObject::Data::ToManySet &set);
    void noteUpdated(ManagedObject *o, bool announce = true);
    void recordUndo(std::function<void()> action);
    void schedulePost();
    void addToSet(ManagedObject *owner, const RelationshipDescription &rel, ManagedObject *member, bool record);
    void removeFromSet(ManagedObject *owner, const RelationshipDescription &rel, ManagedObject *member, bool record);
    void setToOne(ManagedObject *o, const RelationshipDescription &rel, ManagedObject *destination);
    void undelete(ManagedObject *o);
    bool hasColumnChanges(const ManagedObject *o) const;
    // Moves o between the loaded inverse sets of a to-one change that comes from the store (merge, conflict),
    // committed snapshots included; nothing is announced or recorded.
    void relinkInverse(ManagedObject *o, const RelationshipDescription &rel, ManagedObject *from, ManagedObject *to);
    void takeStoredValue(ManagedObject *o, int index, const QVariant &stored, bool keepLocalChange);

    // Fetching.
    bool prepareFetch(
        const FetchRequest &request, const EntityDescription *&entity, SqlFragment &fragment, Error *error);
    QList<ManagedObject *> changedObjectsOf(const EntityDescription *entity) const;
    bool hasPendingChanges(const EntityDescription *entity) const;
    // True when the predicate reads other tables in SQL and records there have unsaved changes.
    bool reachesChangedTables(
        const FetchRequest &request, const EntityDescription *entity, const SqlFragment &fragment) const;

    // Counting and keys-only fetching (ContextCounts.cpp, ObjectIDFetch.cpp).
    brevion::store::ParallelTableScan &tableScan();
    // The stored rows' part of a keys-only fetch; false when the request needs the full fetch instead.
    bool fetchStoredIDs(const FetchRequest &request, const EntityDescription *entity, const SqlFragment &fragment,
        ObjectIDList &out, Error *error);
    // The pks of the entity's records with unsaved changes (left out of SQL) and those of them still in the context.
    void changesOf(const EntityDescription *entity, QSet<qint64> &changedPks, QList<ManagedObject *> &alive) const;

    // Merging.
    QVariant valueFromNotification(const EntityDescription *entity, int index, const QVariant &value);
    void forgetMergedDeletion(ManagedObject *o);

    void fail(Error *error, int code, const QString &description) const;

    ManagedObjectContext *q;
    PersistentStoreCoordinator *coordinator;
    sqlite3 *db = nullptr;
    Error openError;
    mutable brevion::sql::StatementCache statements;
    ManagedObjectContext::MergePolicy mergePolicy = ManagedObjectContext::MergePolicy::Rollback;
    QPointer<UndoManager> undoManager; // not owned; may go away before the context

    std::vector<QHash<qint64, ManagedObject *>> byPk; // per entity ordinal
    QHash<qint64, ManagedObject *> byTemporary;
    QSet<ManagedObject *> graveyard;
    std::vector<QString> selectColumnCache;
    // Per entity ordinal, filled on first use: the list columns' indexes, a mask over all property indexes, and
    // their SELECT list.
    std::vector<std::vector<int>> listColumnCache;
    std::vector<std::vector<quint8>> listColumnMasks;
    std::vector<std::vector<const EntityDescription *>> listColumnDestinations; // by property index, to-ones only
    std::vector<QString> listSelectColumnCache;
    // Per fetch query, the share of its rows that were already loaded here the last time it ran.
    QHash<QString, double> fetchHitRatio;
    std::vector<std::vector<const EntityDescription *>> toOneDestinations; // per entity, per to-one column

    QSet<ManagedObject *> inserted;
    QSet<ManagedObject *> updated;
    QSet<ManagedObject *> deleted;

    std::unique_ptr<brevion::store::ParallelTableScan> scan;
    std::unique_ptr<brevion::store::TextRanks> textRanks[3]; // per SortDescriptor::Comparison
    // Keys-only statements (by text) whose last run listed many rows: sliced without asking the query plan.
    QSet<QString> largeKeyQueries;

    ObjectsDidChange pending;
    bool eventPosted = false;
    bool undoGroupOpen = false;
    bool merging = false;
    bool awaking = false;
};
