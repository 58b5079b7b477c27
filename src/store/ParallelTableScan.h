// Runs one read-only statement over a table in slices of its row ids, each slice on its own SQLite connection and,
// where the scan's thread pool has a thread free, on its own thread, so a query that must look at most of a
// 100,000-row table finishes in a fraction of a single pass. Private to the store: the contexts' counts and
// keys-only fetches use it.
//
// Each slice reads its own snapshot of the file: a save from another connection that lands during a scan is seen by
// some slices and not by others, as if those rows had been read a moment earlier, but every row is read exactly
// once. A slice whose thread cannot be had runs on the calling thread, and run() returns only when every slice is
// done, so no thread is left behind whatever happens.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <vector>

class PersistentStoreCoordinator;
class QThreadPool;
struct sqlite3;
struct sqlite3_stmt;

namespace brevion::store {

// The parts of one scanning statement over `table` aliased t0. The scan puts them together itself, so the row-id
// range of a slice is added to the condition without the caller's SQL being taken apart.
struct ScanStatement
{
    QString table; // the entity's table, unquoted
    QString columns; // the select list over t0 (and the joins)
    QStringList joins; // joins as the predicate compiler makes them
    QString where; // a boolean expression, or empty for every row
    QVariantList binds; // the parameters of joins and where, in order
    bool distinct = false; // joins that can repeat a row
    bool notIndexed = false; // a plain pass: every row is looked at anyway and an index would add a lookup per row

    QString sql(bool withRange) const;
};

class ParallelTableScan
{
public:
    explicit ParallelTableScan(int slices = defaultSlices());
    ~ParallelTableScan();
    ParallelTableScan(const ParallelTableScan &) = delete;
    ParallelTableScan &operator=(const ParallelTableScan &) = delete;

    static int defaultSlices();
    // Fewest row ids a slice covers (a table smaller than two slices is read in one); tests lower it to slice small
    // stores.
    static void setMinimumRowsPerSlice(qint64 rows);
    static qint64 minimumRowsPerSlice();
    // The pool the slices run on (nullptr: the store's own). Tests hand in a pool that refuses every thread.
    static void setThreadPool(QThreadPool *pool);
    static QThreadPool *threadPool();
    int slices() const { return m_slices; }

    // Runs the statement; sliced, each slice's row-id range is bound after the statement's own parameters;
    // unsliced, it runs as it is on one connection (an index that picks a few rows beats any slicing).
    // row(slice, stmt) is called for every result row, on the slice's thread: it may touch only the slice's own
    // result and data that nobody writes while the scan runs. Answers false (the results are then incomplete) when
    // a statement fails anywhere; an exception thrown by row is passed on once every slice has stopped.
    bool run(const PersistentStoreCoordinator *coordinator, const ScanStatement &statement,
        const std::function<void(int slice, sqlite3_stmt *stmt)> &row, bool sliced = true);
    // Whether SQLite would answer the statement by reading the whole table t0 (no index narrows it).
    bool readsWholeTable(const PersistentStoreCoordinator *coordinator, const ScanStatement &statement);

private:
    sqlite3 *connection(const PersistentStoreCoordinator *coordinator, int slice);
    void closeAll();

    int m_slices;
    const PersistentStoreCoordinator *m_coordinator = nullptr;
    QString m_storePath;
    std::vector<sqlite3 *> m_connections;
};

} // namespace brevion::store
