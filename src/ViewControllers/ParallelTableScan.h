// Runs one read-only statement over a table in slices of its row ids, each slice on its own thread and SQLite
// connection, so a query that must look at most of a 100,000-row table finishes in a fraction of a single scan.
// The caller's row function runs on the worker threads: it may only touch the slice's own result and data that
// nobody writes while the scan runs. Each slice reads its own snapshot of the file: a save from another thread that
// lands during a scan is seen by some slices and not by others, as if those rows had been read a moment earlier,
// but every row is read exactly once.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>

#include <functional>
#include <vector>

class PersistentStoreCoordinator;
struct sqlite3;
struct sqlite3_stmt;

class ParallelTableScan
{
public:
    explicit ParallelTableScan(int slices = defaultSlices());
    ~ParallelTableScan();
    ParallelTableScan(const ParallelTableScan &) = delete;
    ParallelTableScan &operator=(const ParallelTableScan &) = delete;

    static int defaultSlices();
    // Fewest row ids a slice covers (a table smaller than two slices is read in one); tests lower it to slice
    // small stores.
    static void setMinimumRowsPerSlice(qint64 rows);
    static qint64 minimumRowsPerSlice();
    int slices() const { return m_slices; }

    // `sql` selects from `table` under the alias t0 and ends with its WHERE condition (or has none). Sliced, each
    // slice's row-id range is added to it as two more parameters after `binds`; unsliced, it runs as it is on one
    // connection (an index that picks a few rows beats any slicing). `row(slice, stmt)` is called for every result
    // row. Answers false (and the results are then incomplete) when a statement fails anywhere.
    bool run(const PersistentStoreCoordinator *coordinator, const QString &table, const QString &sql,
             const QVariantList &binds, const std::function<void(int slice, sqlite3_stmt *stmt)> &row,
             bool sliced = true);
    // Whether SQLite would answer `sql` by reading the whole table t0 (no index narrows it).
    bool readsWholeTable(const PersistentStoreCoordinator *coordinator, const QString &sql);

    // Read connections of the given store, opened on first use.
    sqlite3 *connection(const PersistentStoreCoordinator *coordinator, int slice);

private:
    void closeAll();

    int m_slices;
    const PersistentStoreCoordinator *m_coordinator = nullptr;
    QString m_storePath;
    std::vector<sqlite3 *> m_connections;
};
