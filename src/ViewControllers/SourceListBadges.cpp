/*
 * Builds one batch of count queries, sends it to the context for the entity Tasks and sorts the
 * answers into a result by their position in the batch. The first query is grouped by folder and
 * context, so a single query serves all those rows. The lookups later read that result by object
 * ID and keep "no tasks" (0) apart from "not counted" (-1).
 */
#include "ViewControllers/SourceListBadges.h"

#include "ViewControllers/ListRules.h"
#include "ViewControllers/ViewsLogging.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"

namespace {
const QString FoldersKey = QStringLiteral("folders");
const QString ContextsKey = QStringLiteral("contexts");
} // namespace

int SourceListBadgeCounts::folder(ManagedObject *folder) const
{
    // A folder missing from the groups had no matching task, so it counts 0; -1 is kept for an
    // invalid result or a null folder.
    return valid && folder ? folders.value(folder->objectID(), 0) : -1;
}

int SourceListBadgeCounts::context(ManagedObject *context) const
{
    return valid && context ? contexts.value(context->objectID(), 0) : -1;
}

SourceListBadgeCounts SourceListBadges::count(
    ManagedObjectContext *moc, const Options &options, const QList<ManagedObject *> &smartFolders)
{
    SourceListBadgeCounts result;
    if (!moc)
        return result;
    // These are positions in the queries below and must keep their order. Smart folder i sits at
    // FirstSmartFolder + i, so the second one is at 4 + 1 = 5.
    enum Query { ListFilter, Today, Location, Trash, FirstSmartFolder };
    QList<CountQuery> queries {
        CountQuery {
            ListRules::listFilter(options.showCompleted, options.filteringByLocation), { FoldersKey, ContextsKey } },
        CountQuery { ListRules::today(options.now, options.showCompleted, false), {} },
        CountQuery { ListRules::location(options.showCompleted), {} },
        CountQuery { ListRules::trash(), {} },
    };
    for (ManagedObject *sf : smartFolders)
        queries.append(CountQuery {
            ListRules::smartFolder(sf, options.smartFoldersApplyShowCompleted, options.showCompleted), {} });
    Error error;
    const QList<CountResult> counts = moc->countObjects(QStringLiteral("Tasks"), queries, &error);
    // Answers are matched by position alone, so a list of another length is as useless as an
    // error.
    if (!error.isNull() || counts.size() != queries.size()) {
        qCWarning(lcViews) << "Badges cannot be counted together:" << error.toString();
        return result;
    }
    const CountResult &lists = counts.at(ListFilter);
    if (lists.count < 0)
        return result; // the folder and context rows are the point of counting together
    result.folders = lists.groups.value(FoldersKey);
    result.contexts = lists.groups.value(ContextsKey);
    result.today = counts.at(Today).count;
    result.location = counts.at(Location).count;
    result.trash = counts.at(Trash).count;
    // A smart folder with a negative count is left out of the hash, which makes its lookup answer
    // -1.
    for (qsizetype i = 0; i < smartFolders.size(); ++i)
        if (counts.at(FirstSmartFolder + i).count >= 0)
            result.smartFolders.insert(smartFolders.at(i), counts.at(FirstSmartFolder + i).count);
    result.valid = true;
    return result;
}
