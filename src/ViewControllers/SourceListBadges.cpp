#include "ViewControllers/SourceListBadges.h"

#include "ViewControllers/ListRules.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/SqlStore.h"

#include <sqlite3.h>

#include <QSet>

int SourceListBadgeCounts::folder(ManagedObject *folder) const
{
    const qint64 pk = folder ? folder->objectID().pk : 0;
    return valid && pk ? folders.value(pk, 0) : -1;
}

int SourceListBadgeCounts::context(ManagedObject *context) const
{
    const qint64 pk = context ? context->objectID().pk : 0;
    return valid && pk ? contexts.value(pk, 0) : -1;
}

SourceListBadgeCounts SourceListBadgeCounter::count(
    ManagedObjectContext *moc, const Options &options, const QList<ManagedObject *> &smartFolders)
{
    SourceListBadgeCounts result;
    if (!moc)
        return result;
    // The stored rows are not the whole truth: tasks this context changed are left out of the scan and judged
    // from their records instead.
    QSet<qint64> changedPks;
    QList<ManagedObject *> changed;
    for (const QSet<ManagedObject *> &set : { moc->insertedObjects(), moc->updatedObjects(), moc->deletedObjects() })
        for (ManagedObject *o : set)
            if (o->entityName() == QLatin1String("Tasks")) {
                if (o->objectID().pk)
                    changedPks.insert(o->objectID().pk);
                if (!o->isDeleted())
                    changed.append(o);
            }
    PersistentStoreCoordinator *coordinator = moc->persistentStoreCoordinator();
    const EntityDescription *tasks = coordinator ? coordinator->model().entity(QStringLiteral("Tasks")) : nullptr;
    if (!tasks || !coordinator->hasStore())
        return result;

    // One column per list: the list's own predicate, compiled, as a 0/1 expression over each task.
    enum Column { ListFilter, Today, Location, Trash, FirstSmartFolder };
    QList<Predicate> predicates { ListRules::listFilter(options.showCompleted, options.filteringByLocation),
        ListRules::today(options.now, options.showCompleted, false), ListRules::location(options.showCompleted),
        ListRules::trash() };
    for (ManagedObject *sf : smartFolders)
        predicates.append(ListRules::smartFolder(sf, options.smartFoldersApplyShowCompleted, options.showCompleted));
    QString columns;
    QVariantList binds;
    QList<int> present; // which predicates made it into the statement, in column order
    for (int i = 0; i < predicates.size(); ++i) {
        SqlFragment fragment;
        if (predicates.at(i).isNull() || !predicates.at(i).compileSql(*tasks, fragment) || !fragment.joins.isEmpty()) {
            if (i == ListFilter)
                return result; // the folder and context counts are the point of the batch
            continue;
        }
        columns += QStringLiteral(", CASE WHEN ") + fragment.where + QStringLiteral(" THEN 1 ELSE 0 END");
        binds += fragment.binds;
        present.append(i);
    }
    const QString sql = QStringLiteral("SELECT t0.\"Z_PK\", t0.\"folders\", t0.\"contexts\"") + columns
        + QStringLiteral(" FROM \"Tasks\" t0 NOT INDEXED");
    struct Slice
    {
        std::vector<int> sums;
        QHash<qint64, int> folders;
        QHash<qint64, int> contexts;
    };
    std::vector<Slice> slices(size_t(m_scan.slices()));
    for (Slice &slice : slices)
        slice.sums.assign(size_t(predicates.size()), 0);
    const bool ok = m_scan.run(coordinator, tasks->tableName(), sql, binds, [&](int s, sqlite3_stmt *stmt) {
        if (!changedPks.isEmpty() && changedPks.contains(sqlite3_column_int64(stmt, 0)))
            return;
        Slice &slice = slices[size_t(s)];
        for (int c = 0; c < present.size(); ++c) {
            if (!sqlite3_column_int(stmt, 3 + c))
                continue;
            const int which = present.at(c);
            ++slice.sums[size_t(which)];
            if (which == ListFilter) {
                if (sqlite3_column_type(stmt, 1) != SQLITE_NULL)
                    ++slice.folders[sqlite3_column_int64(stmt, 1)];
                if (sqlite3_column_type(stmt, 2) != SQLITE_NULL)
                    ++slice.contexts[sqlite3_column_int64(stmt, 2)];
            }
        }
    });
    if (!ok)
        return SourceListBadgeCounts();
    std::vector<int> sums(size_t(predicates.size()), 0);
    for (const Slice &slice : slices) {
        for (size_t i = 0; i < sums.size(); ++i)
            sums[i] += slice.sums[i];
        for (auto it = slice.folders.cbegin(); it != slice.folders.cend(); ++it)
            result.folders[it.key()] += it.value();
        for (auto it = slice.contexts.cbegin(); it != slice.contexts.cend(); ++it)
            result.contexts[it.key()] += it.value();
    }
    for (ManagedObject *task : std::as_const(changed))
        for (int which : std::as_const(present)) {
            if (!predicates.at(which).evaluate(task))
                continue;
            ++sums[size_t(which)];
            if (which == ListFilter) {
                // A folder or context not saved yet has no row id: its row is counted on its own.
                if (ManagedObject *f = task->toOne(QStringLiteral("folders")); f && f->objectID().pk)
                    ++result.folders[f->objectID().pk];
                if (ManagedObject *c = task->toOne(QStringLiteral("contexts")); c && c->objectID().pk)
                    ++result.contexts[c->objectID().pk];
            }
        }
    auto sumOf = [&](int which) { return present.contains(which) ? sums[size_t(which)] : -1; };
    result.today = sumOf(Today);
    result.location = sumOf(Location);
    result.trash = sumOf(Trash);
    for (int i = 0; i < smartFolders.size(); ++i)
        if (present.contains(FirstSmartFolder + i))
            result.smartFolders.insert(smartFolders.at(i), sums[size_t(FirstSmartFolder + i)]);
    result.valid = true;
    return result;
}
