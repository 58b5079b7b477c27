/*
 * Writes the inserted, updated and deleted records of one context to SQLite inside a single
 * transaction, then brings the objects in memory in line with the file. The constructor copies the
 * context's change sets, and run() takes the copies through conflict resolution, row writes, join
 * rows, deletes, the search index and the commit. The steps share state: new row ids, written keys
 * and written sets are gathered on the way and read by announce(). Identities and snapshots change
 * only after COMMIT has succeeded. A failing step leaves its reason in failure and returns false,
 * which makes run() roll back.
 */
#include "SaveTransaction.h"

#include "Logging.h"
#include "SearchIndex.h"

#include <algorithm>

using namespace brevion;
using namespace brevion::store;
using Data = ManagedObjectContextPrivate::Data;
using MergePolicy = ManagedObjectContext::MergePolicy;

namespace {
// A null link gives an invalid QVariant, so a notification can still carry the key and show that
// the link is now empty.
QVariant idVariant(const ManagedObject *o)
{
    return o ? QVariant::fromValue(o->objectID()) : QVariant();
}

// A value as the log shows it: a record by its identity, anything else as QDebug prints it.
QString logText(const QVariant &value)
{
    if (const ManagedObject *o = objectOf(value)) {
        const ObjectID id = o->objectID();
        // A row id of 0 means the record has not been saved, so its temporary number is shown
        // instead: "Tasks/p12" for a stored record, "Tasks/t3" for a new one.
        return id.pk ? QStringLiteral("%1/p%2").arg(id.entity).arg(id.pk)
                     : QStringLiteral("%1/t%2").arg(id.entity).arg(id.temporary);
    }
    if (!value.isValid() || value.isNull())
        return QStringLiteral("(empty)");
    QString text;
    // The unnamed QDebug is destroyed at the end of this statement, which flushes its output, so
    // text is complete when it is returned.
    QDebug(&text).nospace() << value;
    return text;
}
} // namespace

// The lists are copies, so writeInserts() can sort the inserts and the steps can iterate while the
// context's own sets change. The sets themselves are cleared at the end of announce(), so after a
// failed save they still name what is to be written.
ManagedObjectContextPrivate::SaveTransaction::SaveTransaction(ManagedObjectContextPrivate &context)
    : d(context)
    , db(context.db)
    , updatedList(context.updated.cbegin(), context.updated.cend())
    , inserts(context.inserted.cbegin(), context.inserted.cend())
    , deletes(context.deleted.cbegin(), context.deleted.cend())
{ }

bool ManagedObjectContextPrivate::SaveTransaction::run(SaveNotification &note, Error *error)
{
    // Must come before BEGIN: while it lives, the background index build starts no further batch,
    // which leaves the write lock free for this save. It is released on each return path.
    const searchindex::SaveTurn turn;
    // IMMEDIATE takes the write lock at once, so the versions that resolveConflicts() reads cannot
    // be changed by another connection before the writes that depend on them.
    if (sql::exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) {
        d.fail(error, Error::SaveFailed, tr("The changes could not be saved: %1").arg(sql::lastError(db)));
        return false;
    }
    // The order matters and the chain stops at the first failure. Conflicts come first because
    // they decide what is left to update. Inserts come before updates and join rows, which need
    // the row ids of new records.
    if (!resolveConflicts() || !writeInserts() || !writeUpdates() || !writeJoinRows() || !writeDeletes()
        || !writeSearchIndex() || !commit()) {
        // The message was copied into failure by the step that failed, because ROLLBACK runs on
        // the same connection and would replace what lastError() reports.
        sql::exec(db, "ROLLBACK");
        d.fail(error, Error::SaveFailed, tr("The changes could not be saved: %1").arg(failure));
        return false;
    }
    announce(note);
    return true;
}

bool ManagedObjectContextPrivate::SaveTransaction::stepDone(sqlite3_stmt *stmt)
{
    if (!stmt) {
        failure = sql::lastError(db);
        return false;
    }
    const int rc = sqlite3_step(stmt);
    // Reset on success and failure alike, so that the statement can be used again and holds no
    // open cursor when COMMIT runs.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        failure = sql::lastError(db);
        return false;
    }
    return true;
}

// The statement stays owned by d.statements, so callers must not finalize it. Bindings survive a
// reset, so each use has to bind all parameters again.
sqlite3_stmt *ManagedObjectContextPrivate::SaveTransaction::statement(const QString &sql)
{
    sqlite3_stmt *stmt = d.statements.get(sql);
    if (!stmt)
        failure = sql::lastError(db);
    return stmt;
}

// Returns 0 when there is no row to point at: for null, for a deleted record and for an insert not
// yet written. New row ids come from newPks because m_id stays temporary until announce(), so a
// rollback has no identities to undo.
qint64 ManagedObjectContextPrivate::SaveTransaction::pkOf(ManagedObject *o) const
{
    if (!o || data(o)->deleted)
        return 0;
    return o->m_id.pk ? o->m_id.pk : newPks.value(o, 0);
}

void ManagedObjectContextPrivate::SaveTransaction::bindToOne(
    sqlite3_stmt *stmt, int index, ManagedObject *destination) const
{
    // A link to a deleted record is stored as NULL, since pkOf() gives 0 for it.
    if (const qint64 pk = pkOf(destination))
        sqlite3_bind_int64(stmt, index, pk);
    else
        sqlite3_bind_null(stmt, index);
}

bool ManagedObjectContextPrivate::SaveTransaction::writes(ManagedObject *o) const
{
    return !data(o)->deleted && !vanished.contains(o);
}

void ManagedObjectContextPrivate::SaveTransaction::logDroppedChanges(
    const ManagedObject *o, const QList<int> &dropped, const std::vector<QVariant> &ours) const
{
    if (dropped.isEmpty())
        return;
    const EntityDescription *e = o->m_entity;
    QStringList changes;
    for (int i : dropped)
        changes << QStringLiteral("%1=%2").arg(e->propertyName(i), logText(ours[size_t(i)]));
    qCWarning(lcStore).noquote() << QStringLiteral("Save conflict on %1/p%2: another context saved it first; these "
                                                   "changes of this context were dropped: %3")
                                        .arg(e->name)
                                        .arg(o->m_id.pk)
                                        .arg(changes.join(QStringLiteral(", ")));
}

bool ManagedObjectContextPrivate::SaveTransaction::resolveConflicts()
{
    for (ManagedObject *o : std::as_const(updatedList)) {
        Data *od = data(o);
        if (!d.hasColumnChanges(o))
            continue;
        sqlite3_stmt *stmt = statement(
            QStringLiteral("SELECT \"Z_OPT\" FROM %1 WHERE \"Z_PK\" = ?").arg(sql::quoted(o->m_entity->tableName())));
        if (!stmt)
            return false;
        sqlite3_bind_int64(stmt, 1, o->m_id.pk);
        const int rc = sqlite3_step(stmt);
        const qint64 storedVersion = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        // The version has to be read before this reset, which ends access to the row.
        sqlite3_reset(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            failure = sql::lastError(db);
            return false;
        }
        if (rc == SQLITE_DONE) {
            // Deleted by another context: there is nothing left to write these changes to.
            vanished << o;
            continue;
        }
        // An unchanged version means that nobody has saved the row since this context read it, so
        // its changes can be written as they are.
        if (storedVersion == od->version)
            continue;
        std::vector<QVariant> stored;
        qint64 version = 0;
        if (!d.readStoredRow(o->m_entity, o->m_id.pk, stored, version)) {
            failure = sql::lastError(db);
            return false;
        }
        qCInfo(lcStore) << "Save conflict on" << o->entityName() << o->m_id.pk << "resolved by"
                        << (d.mergePolicy == MergePolicy::Rollback ? "rollback" : "store-trumps-property");
        const EntityDescription *e = o->m_entity;
        // Copied before the loop alters the record, so that the comparisons and the log see this
        // context's own values.
        const std::vector<QVariant> ours = od->values;
        QList<int> dropped;
        for (int i = 0; i < e->propertyCount(); ++i) {
            // Property indexes run through the attributes first, then the relationships: with 4
            // attributes, index 5 is relationships[1]. To-many relationships have no column in the
            // row and are skipped.
            if (!e->isAttributeIndex(i) && e->relationships.at(i - e->attributes.size()).toMany)
                continue;
            // Three values are compared per key: committed is what this context last knew, stored
            // is the file now, ours is the edit. If committed is "A", ours "B" and stored "A",
            // only this context changed the key, so outside Rollback the edit is kept. If stored
            // is "C", the file wins under either policy.
            const bool storeChanged = !sameValue(stored[size_t(i)], (*od->committed)[size_t(i)]);
            if (d.mergePolicy == MergePolicy::Rollback || storeChanged) {
                const bool oursChanged = !sameValue(ours[size_t(i)], (*od->committed)[size_t(i)]);
                // A key counts as dropped only if this context changed it and the file holds
                // something else; when both made the same edit, nothing is lost.
                if (d.mergePolicy == MergePolicy::Rollback && oursChanged
                    && !sameValue(ours[size_t(i)], stored[size_t(i)]))
                    dropped << i;
                d.takeStoredValue(o, i, stored[size_t(i)], false);
            } else {
                (*od->committed)[size_t(i)] = stored[size_t(i)];
            }
        }
        logDroppedChanges(o, dropped, ours);
        // Adopting the stored version keeps memory and file in step. If this context read version
        // 3 and the file has 5, the update raises Z_OPT to 6 and announce() counts from 5 to 6 as
        // well.
        od->version = version;
        d.pending.updated.insert(o);
        d.schedulePost();
    }
    return true;
}

bool ManagedObjectContextPrivate::SaveTransaction::writeInserts()
{
    auto toOneCount = [](const EntityDescription *e) {
        return std::count_if(e->relationships.cbegin(), e->relationships.cend(),
            [](const RelationshipDescription &r) { return r.hasColumn(); });
    };
    // Entities with fewer to-one columns go first, so the records that others point at tend to
    // have row ids already and fewer links are deferred. Ties follow the temporary number, which
    // keeps the order repeatable.
    std::sort(inserts.begin(), inserts.end(), [&](ManagedObject *a, ManagedObject *b) {
        const auto ca = toOneCount(a->m_entity), cb = toOneCount(b->m_entity);
        return ca != cb ? ca < cb : a->m_id.temporary < b->m_id.temporary;
    });
    for (ManagedObject *o : std::as_const(inserts)) {
        const EntityDescription *e = o->m_entity;
        // Z_OPT starts at 1, the version announce() gives new records. Z_PK is left out so that
        // SQLite assigns it.
        QStringList columns { QStringLiteral("\"Z_OPT\"") };
        QStringList marks { QStringLiteral("1") };
        for (const auto &a : e->attributes) {
            columns << sql::quoted(a.name);
            marks << QStringLiteral("?");
        }
        for (const auto &r : e->relationships)
            if (r.hasColumn()) {
                columns << sql::quoted(r.name);
                marks << QStringLiteral("?");
            }
        sqlite3_stmt *stmt = statement(
            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                .arg(sql::quoted(e->tableName()), columns.join(QLatin1Char(',')), marks.join(QLatin1Char(','))));
        if (!stmt)
            return false;
        const Data *od = data(o);
        // Binding must follow the order in which the columns were listed: attributes first, then
        // the relationships that have a column.
        int bind = 1;
        for (const auto &a : e->attributes)
            sql::bindValue(stmt, bind++, od->values[size_t(a.index)]);
        for (const auto &r : e->relationships) {
            if (!r.hasColumn())
                continue;
            ManagedObject *dest = objectOf(od->values[size_t(r.index)]);
            // True for links to inserts later in the list and for a record that points at itself.
            // The column is written as NULL for now and filled in by the loop below.
            if (dest && !pkOf(dest) && data(dest)->inserted)
                deferred << Deferred { o, &r };
            bindToOne(stmt, bind++, dest);
        }
        if (!stepDone(stmt))
            return false;
        // Must directly follow the insert, because another insert on this connection would change
        // the value.
        newPks.insert(o, sqlite3_last_insert_rowid(db));
    }
    // By now all inserts have row ids, so cycles can be closed: if A and B point at each other, A
    // was written with NULL, B with A's id, and A gets B's id here. Z_OPT is left alone, so the
    // version stays 1.
    for (const Deferred &link : std::as_const(deferred)) {
        sqlite3_stmt *stmt = statement(
            QStringLiteral("UPDATE %1 SET %2 = ? WHERE \"Z_PK\" = ?")
                .arg(sql::quoted(link.object->m_entity->tableName()), sql::quoted(link.relationship->name)));
        if (!stmt)
            return false;
        bindToOne(stmt, 1, objectOf(data(link.object)->values[size_t(link.relationship->index)]));
        sqlite3_bind_int64(stmt, 2, pkOf(link.object));
        if (!stepDone(stmt))
            return false;
    }
    return true;
}

bool ManagedObjectContextPrivate::SaveTransaction::writeUpdates()
{
    for (ManagedObject *o : std::as_const(updatedList)) {
        const Data *od = data(o);
        // Column changes are checked again because resolveConflicts() may have replaced this
        // context's values with the stored ones, leaving nothing to write.
        if (!writes(o) || !d.hasColumnChanges(o))
            continue;
        const EntityDescription *e = o->m_entity;
        QList<int> changed;
        // The version is raised in SQL and takes no parameter, so the bindings start with the
        // first changed key and end with the row id.
        QStringList sets { QStringLiteral("\"Z_OPT\" = \"Z_OPT\" + 1") };
        for (int i = 0; i < e->propertyCount(); ++i) {
            if (!e->isAttributeIndex(i) && e->relationships.at(i - e->attributes.size()).toMany)
                continue;
            if (sameValue(od->values[size_t(i)], (*od->committed)[size_t(i)]))
                continue;
            changed << i;
            sets << sql::quoted(e->propertyName(i)) + QStringLiteral(" = ?");
        }
        sqlite3_stmt *stmt = statement(QStringLiteral("UPDATE %1 SET %2 WHERE \"Z_PK\" = ?")
                                           .arg(sql::quoted(e->tableName()), sets.join(QStringLiteral(", "))));
        if (!stmt)
            return false;
        int bind = 1;
        for (int i : std::as_const(changed)) {
            if (e->isAttributeIndex(i))
                sql::bindValue(stmt, bind++, od->values[size_t(i)]);
            else
                bindToOne(stmt, bind++, objectOf(od->values[size_t(i)]));
        }
        sqlite3_bind_int64(stmt, bind, o->m_id.pk);
        if (!stepDone(stmt))
            return false;
        // Remembered for announce(), which raises the version in memory only for records listed
        // here and reports just these keys.
        writtenKeys.insert(o, changed);
    }
    return true;
}

bool ManagedObjectContextPrivate::SaveTransaction::writeJoinRowsOf(ManagedObject *o)
{
    const Data *od = data(o);
    if (!od->toMany)
        return true;
    for (const auto &set : *od->toMany) {
        const RelationshipDescription &rel = o->m_entity->relationships.at(set.index - o->m_entity->attributes.size());
        // A set without a snapshot is skipped on an existing record. A new record has no stored
        // rows, so its missing snapshot is treated as an empty set and all its members are added.
        if (!rel.isManyToMany() || (!od->inserted && !set.committed))
            continue;
        // With {1, 2} before and {2, 3} now, the loops below insert the row for 3, delete the row
        // for 1 and leave 2 untouched.
        const QSet<ManagedObject *> before = set.committed ? *set.committed : QSet<ManagedObject *>();
        if (before == set.members)
            continue;
        writtenSets[o] << set.index;
        for (ManagedObject *m : set.members) {
            if (before.contains(m) || !pkOf(m))
                continue;
            sqlite3_stmt *add = statement(QStringLiteral("INSERT OR IGNORE INTO %1 (%2, %3) VALUES (?, ?)")
                                              .arg(sql::quoted(rel.joinTable), sql::quoted(rel.joinSourceColumn),
                                                  sql::quoted(rel.joinDestinationColumn)));
            if (!add)
                return false;
            sqlite3_bind_int64(add, 1, pkOf(o));
            sqlite3_bind_int64(add, 2, pkOf(m));
            if (!stepDone(add))
                return false;
        }
        for (ManagedObject *m : before) {
            // Uses m_id.pk and not pkOf(), which gives 0 for a deleted member and would leave its
            // join row behind. A member that was never saved has no row to remove.
            if (set.members.contains(m) || !m->m_id.pk)
                continue;
            sqlite3_stmt *del = statement(QStringLiteral("DELETE FROM %1 WHERE %2 = ? AND %3 = ?")
                                              .arg(sql::quoted(rel.joinTable), sql::quoted(rel.joinSourceColumn),
                                                  sql::quoted(rel.joinDestinationColumn)));
            if (!del)
                return false;
            sqlite3_bind_int64(del, 1, pkOf(o));
            sqlite3_bind_int64(del, 2, m->m_id.pk);
            if (!stepDone(del))
                return false;
        }
    }
    return true;
}

bool ManagedObjectContextPrivate::SaveTransaction::writeJoinRows()
{
    for (ManagedObject *o : std::as_const(inserts))
        if (!writeJoinRowsOf(o))
            return false;
    for (ManagedObject *o : std::as_const(updatedList))
        if (writes(o) && !writeJoinRowsOf(o))
            return false;
    return true;
}

bool ManagedObjectContextPrivate::SaveTransaction::writeDeletes()
{
    // Row ids come from m_id here as well, because pkOf() answers 0 for deleted records.
    for (ManagedObject *o : std::as_const(deletes)) {
        const EntityDescription *e = o->m_entity;
        for (const auto &r : e->relationships) {
            if (!r.isManyToMany())
                continue;
            sqlite3_stmt *stmt = statement(QStringLiteral("DELETE FROM %1 WHERE %2 = ?")
                                               .arg(sql::quoted(r.joinTable), sql::quoted(r.joinSourceColumn)));
            if (!stmt)
                return false;
            sqlite3_bind_int64(stmt, 1, o->m_id.pk);
            if (!stepDone(stmt))
                return false;
        }
        sqlite3_stmt *stmt
            = statement(QStringLiteral("DELETE FROM %1 WHERE \"Z_PK\" = ?").arg(sql::quoted(e->tableName())));
        if (!stmt)
            return false;
        sqlite3_bind_int64(stmt, 1, o->m_id.pk);
        if (!stepDone(stmt))
            return false;
    }
    return true;
}

bool ManagedObjectContextPrivate::SaveTransaction::writeSearchIndex()
{
    // Without the index there is nothing to maintain: a later build reads the tasks from their
    // table. The write lock is already held, so a build cannot create the index between this check
    // and the commit.
    if (!searchindex::exists(db))
        return true;
    auto isTask = [](const ManagedObject *o) { return o->m_entity->name == QLatin1String("Tasks"); };
    searchindex::RowWriter index(db);
    // Tasks that a running build has not reached are written too. The build replaces a row by
    // removing it before inserting, so it leaves no duplicate when it gets there.
    for (ManagedObject *o : std::as_const(inserts))
        if (isTask(o) && pkOf(o)
            && !index.write(pkOf(o), o->value(QStringLiteral("title")), o->value(QStringLiteral("notes")), &failure))
            return false;
    for (ManagedObject *o : std::as_const(updatedList))
        if (isTask(o) && writes(o) && pkOf(o)
            && !index.write(pkOf(o), o->value(QStringLiteral("title")), o->value(QStringLiteral("notes")), &failure))
            return false;
    for (ManagedObject *o : std::as_const(deletes))
        if (isTask(o) && o->m_id.pk && !index.remove(o->m_id.pk, &failure))
            return false;
    return true;
}

bool ManagedObjectContextPrivate::SaveTransaction::commit()
{
    // A failed COMMIT can leave the transaction open, for example when the database is busy; the
    // ROLLBACK in run() then ends it.
    if (sql::exec(db, "COMMIT") != SQLITE_OK) {
        failure = sql::lastError(db);
        return false;
    }
    return true;
}

void ManagedObjectContextPrivate::SaveTransaction::announce(SaveNotification &note)
{
    note.sender = d.q;
    // All inserts get their permanent identities before the first record is built, because records
    // name each other by objectID() and would otherwise carry temporary ids.
    for (ManagedObject *o : std::as_const(inserts)) {
        Data *od = data(o);
        // Copied before m_id is overwritten, since it is needed both to drop the temporary lookup
        // entry and as the key in permanentIDs.
        const ObjectID old = o->m_id;
        const ObjectID permanent { o->m_entity->name, newPks.value(o), 0 };
        d.byTemporary.remove(old.temporary);
        d.byPk[size_t(d.entityOrdinal(o->m_entity))].insert(permanent.pk, o);
        o->m_id = permanent;
        note.permanentIDs.insert(old, permanent);
        od->inserted = false;
        od->version = 1;
    }
    auto setValuesOf = [](ManagedObject *o, int index) {
        QVariantList ids;
        if (const Data::ToManySet *set = data(o)->loadedSet(index))
            for (ManagedObject *m : set->members)
                ids << QVariant::fromValue(m->objectID());
        return ids;
    };
    for (ManagedObject *o : std::as_const(inserts)) {
        const Data *od = data(o);
        SaveNotification::Record record { o->m_id, {}, 1 };
        const EntityDescription *e = o->m_entity;
        for (const auto &a : e->attributes)
            record.values.insert(a.name, od->values[size_t(a.index)]);
        // Relationships that have neither a column nor a join table are left out.
        for (const auto &r : e->relationships) {
            if (r.hasColumn())
                record.values.insert(r.name, idVariant(objectOf(od->values[size_t(r.index)])));
            else if (r.isManyToMany() && od->loadedSet(r.index))
                record.values.insert(r.name, setValuesOf(o, r.index));
        }
        note.inserted << record;
    }
    for (ManagedObject *o : std::as_const(updatedList)) {
        Data *od = data(o);
        if (!writes(o))
            continue;
        const auto keys = writtenKeys.value(o);
        const auto sets = writtenSets.value(o);
        // Only column writes raise Z_OPT. A record whose join rows alone changed keeps its version
        // but is still reported.
        if (!keys.isEmpty())
            ++od->version;
        if (!keys.isEmpty() || !sets.isEmpty()) {
            SaveNotification::Record record { o->m_id, {}, od->version };
            for (int i : keys)
                record.values.insert(o->m_entity->propertyName(i),
                    o->m_entity->isAttributeIndex(i) ? od->values[size_t(i)]
                                                     : idVariant(objectOf(od->values[size_t(i)])));
            for (int i : sets)
                record.values.insert(o->m_entity->propertyName(i), setValuesOf(o, i));
            note.updated << record;
        }
    }
    for (ManagedObject *o : std::as_const(deletes)) {
        note.deleted << o->m_id;
        d.bury(o);
    }
    // These are not added to note.deleted, because this save did not delete them; they are queued
    // as pending changes of this context. They are also in updatedList, so clearSnapshots() still
    // reads their data after this loop.
    for (ManagedObject *o : std::as_const(vanished)) {
        d.forgetMergedDeletion(o);
        d.pending.deleted.insert(o);
        d.schedulePost();
    }
    // With the snapshots gone, the saved values become the new baseline, and a set without a
    // snapshot is skipped by the next save's writeJoinRowsOf().
    auto clearSnapshots = [](ManagedObject *o) {
        Data *od = data(o);
        od->updated = false;
        od->committed.reset();
        if (od->toMany)
            for (auto &set : *od->toMany)
                set.committed.reset();
    };
    for (ManagedObject *o : std::as_const(inserts))
        clearSnapshots(o);
    for (ManagedObject *o : std::as_const(updatedList))
        clearSnapshots(o);
    d.inserted.clear();
    d.updated.clear();
    d.deleted.clear();
    qCDebug(lcStore) << "Saved" << note.inserted.size() << "inserted," << note.updated.size() << "updated,"
                     << note.deleted.size() << "deleted";
}
