// Counting many predicates over one entity in one pass, optionally grouped by to-one keys.
#include "Logging.h"
#include "ManagedObjectContext.h"
#include "ManagedObjectContextPrivate.h"

using namespace brevion;
using namespace brevion::store;

namespace {
// How one query is answered.
enum class Route {
    Failed, // its error says why
    Shared, // a column of the one pass over the table
    Own, // a statement of its own (joins that may repeat a row, or the only query)
    InMemory, // the full fetch: it reads other tables whose records have unsaved changes
};

// The way one query will be answered, worked out before anything is counted. A plan starts as
// Failed, so a query that drops out during preparation is passed over by every later step without
// further checks.
struct Plan
{
    Route route = Route::Failed;
    SqlFragment fragment;
    // The order matters: position g here is also position g in a tally's groups for this query.
    std::vector<const RelationshipDescription *> groups;
};

// Per slice of a scan: the counts of the queries it serves and their groups by destination row id.
struct Tally
{
    // Indexed by the query's slot within the scan, which is not its position in the caller's list.
    std::vector<int> counts;
    std::vector<std::vector<QHash<qint64, int>>> groups; // per query, per group key
};

// Adds one slice's numbers to a query's result. It adds rather than assigns because rows of one
// group can fall into several slices: 2 in the first and 3 in the second make 5 for that
// destination.
void addTally(CountResult &result, const Plan &plan, const Tally &tally, size_t slot,
    const PersistentStoreCoordinator *coordinator)
{
    result.count += tally.counts[slot];
    for (size_t g = 0; g < plan.groups.size(); ++g) {
        const RelationshipDescription *rel = plan.groups[g];
        // The entry is created even when no row had a destination, so a key grouped in SQL appears
        // with an empty hash.
        QHash<ObjectID, int> &into = result.groups[rel->name];
        const QString destination = coordinator->model().entity(rel->destinationEntity)->name;
        for (auto it = tally.groups[slot][g].cbegin(); it != tally.groups[slot][g].cend(); ++it)
            into[ObjectID { destination, it.key(), 0 }] += it.value();
    }
}

// The in-memory counterpart of addTally, for a single record that matches. A record without a
// destination raises the total but joins no group, just as a NULL key does in the scans.
void countRecord(CountResult &result, const Plan &plan, ManagedObject *o)
{
    ++result.count;
    for (const RelationshipDescription *rel : plan.groups)
        if (ManagedObject *destination = o->toOne(rel->name))
            ++result.groups[rel->name][destination->objectID()];
}
} // namespace

// Answers one result per query, in the order of the queries. Each query is given a route, the SQL
// routes count stored rows without unsaved changes, and the changed records are then added from
// memory. Only an entity that cannot be prepared fills the error argument; trouble with a single
// query is reported in its own result and leaves the others running.
QList<CountResult> ManagedObjectContext::countObjects(
    const QString &entityName, const QList<CountQuery> &queries, Error *error)
{
    QList<CountResult> results(queries.size());
    const EntityDescription *entity = nullptr;
    SqlFragment none;
    Error prepareError;
    if (!d->prepareFetch(FetchRequest(entityName), entity, none, &prepareError)) {
        for (CountResult &r : results)
            r.error = prepareError;
        if (error)
            *error = prepareError;
        return results;
    }

    std::vector<Plan> plans(size_t(queries.size()));
    std::vector<size_t> shared;
    for (qsizetype i = 0; i < queries.size(); ++i) {
        const CountQuery &query = queries.at(i);
        Plan &plan = plans[size_t(i)];
        CountResult &result = results[i];
        bool keysValid = true;
        for (const QString &key : query.groupByKeys) {
            const RelationshipDescription *rel = entity->relationship(key);
            // Grouping reads the key straight from the entity's own table, so a relationship
            // without a column there cannot serve.
            if (!rel || !rel->hasColumn()) {
                d->fail(&result.error, Error::QueryFailed,
                    tr("\"%1\" is not a to-one relationship of \"%2\".").arg(key, entity->name));
                keysValid = false;
                break;
            }
            plan.groups.push_back(rel);
        }
        if (!keysValid)
            continue;
        // A null predicate skips compilation and leaves the fragment empty, which later matches
        // every row.
        if (!query.predicate.isNull() && !query.predicate.compileSql(*entity, plan.fragment, &result.error)) {
            if (result.error.isNull())
                result.error = Error(Error::StoreDomain, Error::PredicateInvalid);
            qCWarning(lcStore) << "Predicate does not compile:" << result.error.toString();
            continue;
        }
        // From here on the counts are added up from several sources, so they must start at zero.
        result.count = 0;
        // This test comes before the one for joins because SQL sees only the saved rows of other
        // tables; a joined query touched by unsaved changes there has to be judged in memory.
        if (d->reachesChangedTables(FetchRequest(entityName, query.predicate), entity, plan.fragment))
            plan.route = Route::InMemory;
        else if (!plan.fragment.joins.isEmpty())
            plan.route = Route::Own;
        else {
            plan.route = Route::Shared;
            // Keeps the query's index; its position in this list becomes its slot. With queries 0
            // and 2 shared, slot 1 stands for query 2.
            shared.push_back(size_t(i));
        }
    }
    // A lone query without groups is left to SQLite's own plan, which may have an index for it.
    if (shared.size() == 1 && plans[shared.front()].groups.empty()) {
        plans[shared.front()].route = Route::Own;
        shared.clear();
    }

    // Stored rows of records with unsaved changes are left out of SQL; the records are judged below.
    QSet<qint64> changedPks;
    QList<ManagedObject *> changed;
    d->changesOf(entity, changedPks, changed);
    ParallelTableScan &scanner = d->tableScan();
    // A count of -1 marks a failed query, to tell it from one that matched nothing.
    const auto scanFailed = [&](CountResult &result) {
        result.count = -1;
        d->fail(&result.error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
    };

    // One pass over the table for every shared query: each is a 0/1 column, the group keys are read once.
    if (!shared.empty()) {
        ScanStatement statement;
        statement.table = entity->tableName();
        // The row id is always column 0, so the callback can recognise rows that have unsaved
        // changes.
        statement.columns = QStringLiteral("t0.\"Z_PK\"");
        statement.notIndexed = true;
        // Each relationship is listed once, however many queries group by it.
        std::vector<const RelationshipDescription *> groupColumns;
        for (size_t q : shared)
            for (const RelationshipDescription *rel : plans[q].groups)
                if (std::find(groupColumns.begin(), groupColumns.end(), rel) == groupColumns.end())
                    groupColumns.push_back(rel);
        for (const RelationshipDescription *rel : groupColumns)
            statement.columns += QStringLiteral(", t0.") + sql::quoted(rel->name);
        // With two group columns, column 0 is the row id, 1 and 2 are the keys, and the queries
        // start at 3.
        const int firstQueryColumn = 1 + int(groupColumns.size());
        // Per shared query, per group key: the column the key is read from.
        std::vector<std::vector<int>> groupColumnOf(shared.size());
        for (size_t s = 0; s < shared.size(); ++s) {
            const Plan &plan = plans[shared[s]];
            // A condition that comes out as NULL falls to ELSE and gives 0, the same as a WHERE
            // that rejects the row.
            statement.columns += plan.fragment.where.isEmpty()
                ? QStringLiteral(", 1")
                : QStringLiteral(", CASE WHEN ") + plan.fragment.where + QStringLiteral(" THEN 1 ELSE 0 END");
            // Binds are appended in the same order as the CASE columns, because placeholders are
            // matched by position; the columns before them have none.
            statement.binds += plan.fragment.binds;
            for (const RelationshipDescription *rel : plan.groups)
                groupColumnOf[s].push_back(
                    1 + int(std::find(groupColumns.begin(), groupColumns.end(), rel) - groupColumns.begin()));
        }
        // Each slice writes to its own tally, so slices share no counters and are summed only
        // after the run.
        std::vector<Tally> tallies(size_t(scanner.slices()));
        for (Tally &t : tallies) {
            t.counts.assign(shared.size(), 0);
            t.groups.resize(shared.size());
            for (size_t s = 0; s < shared.size(); ++s)
                t.groups[s].resize(plans[shared[s]].groups.size());
        }
        const bool ok = scanner.run(d->coordinator, statement, [&](int slice, sqlite3_stmt *stmt) {
            if (!changedPks.isEmpty() && changedPks.contains(sqlite3_column_int64(stmt, 0)))
                return;
            Tally &tally = tallies[size_t(slice)];
            for (size_t s = 0; s < shared.size(); ++s) {
                if (!sqlite3_column_int(stmt, firstQueryColumn + int(s)))
                    continue;
                ++tally.counts[s];
                for (size_t g = 0; g < groupColumnOf[s].size(); ++g) {
                    const int column = groupColumnOf[s][g];
                    // Without this test a NULL key would read as 0 and be counted as a group of
                    // its own.
                    if (sqlite3_column_type(stmt, column) != SQLITE_NULL)
                        ++tally.groups[s][g][sqlite3_column_int64(stmt, column)];
                }
            }
        });
        for (size_t s = 0; s < shared.size(); ++s) {
            CountResult &result = results[qsizetype(shared[s])];
            // All shared queries hang on one statement, so a failed pass fails each of them, and
            // no partial tallies are added.
            if (!ok) {
                scanFailed(result);
                plans[shared[s]].route = Route::Failed;
                continue;
            }
            for (const Tally &tally : tallies)
                addTally(result, plans[shared[s]], tally, s, d->coordinator);
        }
    }

    for (qsizetype i = 0; i < queries.size(); ++i) {
        Plan &plan = plans[size_t(i)];
        CountResult &result = results[i];
        if (plan.route == Route::Own) {
            ScanStatement statement;
            statement.table = entity->tableName();
            statement.columns = QStringLiteral("t0.\"Z_PK\"");
            for (const RelationshipDescription *rel : plan.groups)
                statement.columns += QStringLiteral(", t0.") + sql::quoted(rel->name);
            statement.joins = plan.fragment.joins;
            statement.where = plan.fragment.where;
            statement.binds = plan.fragment.binds;
            // A join can repeat a record once per matching row. The selected columns all come from
            // the record's own row, so DISTINCT brings it back to one row and it is counted once.
            statement.distinct = !plan.fragment.joins.isEmpty();
            std::vector<Tally> tallies(size_t(scanner.slices()));
            for (Tally &t : tallies) {
                t.counts.assign(1, 0);
                t.groups.assign(1, std::vector<QHash<qint64, int>>(plan.groups.size()));
            }
            const bool sliced = scanner.readsWholeTable(d->coordinator, statement);
            const bool ok = scanner.run(
                d->coordinator, statement,
                [&](int slice, sqlite3_stmt *stmt) {
                    if (!changedPks.isEmpty() && changedPks.contains(sqlite3_column_int64(stmt, 0)))
                        return;
                    Tally &tally = tallies[size_t(slice)];
                    ++tally.counts[0];
                    for (size_t g = 0; g < plan.groups.size(); ++g)
                        if (sqlite3_column_type(stmt, 1 + int(g)) != SQLITE_NULL)
                            ++tally.groups[0][g][sqlite3_column_int64(stmt, 1 + int(g))];
                },
                sliced);
            if (!ok) {
                scanFailed(result);
                // Marking the plan keeps the final loop from adding changed records to the -1.
                plan.route = Route::Failed;
                continue;
            }
            for (const Tally &tally : tallies)
                addTally(result, plan, tally, 0, d->coordinator);
        } else if (plan.route == Route::InMemory) {
            Error fetchError;
            // The fetch covers changed records too, which is why the final loop leaves this route
            // out.
            const QList<ManagedObject *> objects
                = executeFetchRequest(FetchRequest(entityName, queries.at(i).predicate), &fetchError);
            if (!fetchError.isNull()) {
                result.count = -1;
                result.error = fetchError;
                continue;
            }
            for (ManagedObject *o : objects)
                countRecord(result, plan, o);
        }
    }

    // The records with unsaved changes, judged in memory for the queries answered in SQL.
    for (ManagedObject *o : std::as_const(changed))
        for (qsizetype i = 0; i < queries.size(); ++i) {
            Plan &plan = plans[size_t(i)];
            // Failed queries have no count to add to, and in-memory ones are already complete.
            if (plan.route != Route::Shared && plan.route != Route::Own)
                continue;
            Error evalError;
            if (queries.at(i).predicate.isNull() || queries.at(i).predicate.evaluate(o, &evalError))
                countRecord(results[i], plan, o);
            else if (!evalError.isNull()) {
                // A predicate that cannot be evaluated makes the whole count unreliable, so the
                // totals and groups gathered so far are dropped, and the Failed route skips this
                // query for the remaining records.
                results[i].count = -1;
                results[i].groups.clear();
                results[i].error = evalError;
                plan.route = Route::Failed;
            }
        }
    return results;
}
