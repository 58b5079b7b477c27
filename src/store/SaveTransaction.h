// One save of a context: a write transaction over the context's changes, one step per kind of change, then the
// announcement. Made and run by ManagedObjectContext::save(); a step that fails rolls the whole transaction back
// and leaves every change in the context.
#pragma once

#include "ManagedObjectContextPrivate.h"

#include <QHash>
#include <QList>
#include <QString>

class ManagedObjectContextPrivate::SaveTransaction
{
public:
    explicit SaveTransaction(ManagedObjectContextPrivate &context);

    // Runs every step; on success fills note with what was written. On failure nothing is written and error says
    // why.
    bool run(SaveNotification &note, Error *error);

private:
    // A to-one link from an insert to another insert whose row id is not known yet when the first is written.
    struct Deferred
    {
        ManagedObject *object;
        const RelationshipDescription *relationship;
    };

    // Optimistic locking: records changed in the file since this context read them are resolved by the merge
    // policy before anything is written.
    bool resolveConflicts();
    // Inserts, records that point at fewer others first, then the links between new records.
    bool writeInserts();
    // Updates write only the keys that changed, so another context's edits of other keys survive.
    bool writeUpdates();
    // Join rows of many-to-many sets: only the differences since the last save.
    bool writeJoinRows();
    bool writeDeletes();
    // The search index's rows of the tasks written, when the store has the index.
    bool writeSearchIndex();
    // Commits; then identities become permanent, snapshots are dropped and the notification is built.
    bool commit();
    void announce(SaveNotification &note);

    bool writeJoinRowsOf(ManagedObject *o);
    // Steps a statement to its end; false (with failure filled) when it or its preparation failed.
    bool stepDone(sqlite3_stmt *stmt);
    sqlite3_stmt *statement(const QString &sql);
    qint64 pkOf(ManagedObject *o) const;
    void bindToOne(sqlite3_stmt *stmt, int index, ManagedObject *destination) const;
    bool writes(ManagedObject *o) const; // an updated record whose row is still there to write to
    // Logs what the rollback merge policy took from this context's own changes to a record.
    void logDroppedChanges(const ManagedObject *o, const QList<int> &dropped, const std::vector<QVariant> &ours) const;

    ManagedObjectContextPrivate &d;
    sqlite3 *db;
    QString failure;
    QList<ManagedObject *> updatedList;
    QList<ManagedObject *> inserts;
    QList<ManagedObject *> deletes;
    QList<ManagedObject *> vanished; // updated here, deleted by another context meanwhile
    QList<Deferred> deferred;
    QHash<ManagedObject *, qint64> newPks;
    QHash<ManagedObject *, QList<int>> writtenKeys;
    QHash<ManagedObject *, QList<int>> writtenSets;
};
