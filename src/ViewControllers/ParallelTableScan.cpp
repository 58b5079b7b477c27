/*
 * Splits a statement into row-id ranges and steps them in parallel, or runs it whole on one
 * connection. run() reads the lowest and highest row id, derives the number of slices from their
 * span, opens the connections and then starts the workers, which share the statement text, the
 * ranges and one success flag. connection() keeps its handles between runs and replaces them when
 * the coordinator or its store path changes.
 */
#include "ParallelTableScan.h"

#include "store/PersistentStoreCoordinator.h"
#include "store/SqlStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

namespace {

// Below this many rows a slice costs more in thread start-up than it saves.
std::atomic<qint64> minRowsPerSlice{4096};

} // namespace

ParallelTableScan::ParallelTableScan(int slices) : m_slices(std::max(1, slices)) {}

ParallelTableScan::~ParallelTableScan()
{
    closeAll();
}

int ParallelTableScan::defaultSlices()
{
    // The window shares the machine with everything else the user runs: a few cores are plenty.
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may answer 0 when the count is unknown, which the clamp turns into 1;
    // 16 cores give 4.
    return int(std::clamp(cores, 1u, 4u));
}

void ParallelTableScan::setMinimumRowsPerSlice(qint64 rows)
{
    // Never below 1, because run() divides the row-id span by this value.
    minRowsPerSlice = std::max<qint64>(1, rows);
}

qint64 ParallelTableScan::minimumRowsPerSlice()
{
    return minRowsPerSlice;
}

void ParallelTableScan::closeAll()
{
    // A slot is null when its slice has not been needed yet or its connection could not be opened.
    for (sqlite3 *db : m_connections)
        if (db)
            sqlite3_close_v2(db);
    m_connections.clear();
}

sqlite3 *ParallelTableScan::connection(const PersistentStoreCoordinator *coordinator, int slice)
{
    if (!coordinator || !coordinator->hasStore())
        return nullptr;
    // The path is compared as well as the pointer, so a coordinator that now has another store
    // does not get handles to the old file.
    if (coordinator != m_coordinator || coordinator->storePath() != m_storePath) {
        closeAll();
        m_coordinator = coordinator;
        m_storePath = coordinator->storePath();
    }
    // Grown to the full slice count at once, so the vector does not move while workers index it.
    // `slice` must be below m_slices.
    if (m_connections.size() < size_t(m_slices))
        m_connections.resize(size_t(m_slices), nullptr);
    // A reference into the vector: the opened handle lands in its slot for later calls, and a
    // failed open leaves null there, so the next call tries again.
    sqlite3 *&db = m_connections[size_t(slice)];
    if (!db) {
        db = coordinator->openConnection();
        if (!db)
            return nullptr;
        // Scans read most of the table: map the file rather than copy its pages through a small cache.
        sqlite3_exec(db, "PRAGMA mmap_size=1073741824; PRAGMA cache_size=-65536; PRAGMA query_only=1", nullptr,
                     nullptr, nullptr);
    }
    return db;
}

bool ParallelTableScan::run(const PersistentStoreCoordinator *coordinator, const QString &table, const QString &sql,
                            const QVariantList &binds,
                            const std::function<void(int slice, sqlite3_stmt *stmt)> &row, bool sliced)
{
    sqlite3 *first = connection(coordinator, 0);
    if (!first)
        return false;
    qint64 low = 0;
    qint64 high = -1;
    if (sliced) {
        // Separate subqueries: SQLite answers a lone min() or max() of the row id from the tree's ends, but scans
        // the whole table for both in one.
        const QString quotedTable = brevion::sql::quoted(table);
        const QByteArray bounds = (QStringLiteral("SELECT (SELECT min(\"Z_PK\") FROM ") + quotedTable
                                   + QStringLiteral("), (SELECT max(\"Z_PK\") FROM ") + quotedTable
                                   + QStringLiteral(")"))
                                      .toUtf8();
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(first, bounds.constData(), int(bounds.size()), &stmt, nullptr) != SQLITE_OK)
            return false;
        // An empty table gives NULL for both bounds. low and high then keep 0 and -1, the span
        // below becomes 1, and the statement runs in one slice.
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
            low = sqlite3_column_int64(stmt, 0);
            high = sqlite3_column_int64(stmt, 1);
        }
        sqlite3_finalize(stmt);
    }
    const qint64 span = high >= low ? high - low + 1 : 1;
    // The span counts ids, not rows, so gaps left by deleted rows count too. With ids 1 to 10000,
    // a minimum of 4096 and four slices allowed, 10000 / 4096 gives 2 slices.
    const int slices = sliced ? int(std::clamp<qint64>(span / minRowsPerSlice.load(), 1, m_slices)) : 1;
    // Opened here, before any thread starts, because connection() changes the shared vector and
    // the workers only read it.
    for (int s = 1; s < slices; ++s)
        if (!connection(coordinator, s))
            return false;

    const bool hasWhere = sql.contains(QLatin1String(" WHERE "));
    const QByteArray utf8 = slices == 1
        ? sql.toUtf8()
        : (sql + (hasWhere ? QStringLiteral(" AND ") : QStringLiteral(" WHERE "))
           + QStringLiteral("t0.\"Z_PK\" BETWEEN ? AND ?"))
              .toUtf8();
    // Rows a new save adds above the bounds read above belong to the last slice; none are lost.
    std::vector<std::pair<qint64, qint64>> ranges;
    for (int s = 0; s < slices; ++s) {
        // Each range ends one below the start of the next, so none overlap and no id falls between
        // them. For ids 1 to 10000 in 2 slices, the first runs up to 1 + 5000 - 1 = 5000 and the
        // second starts at 5001. The first has no lower limit and the last no upper one.
        const qint64 from = low + span * s / slices;
        const qint64 to = s + 1 == slices ? std::numeric_limits<qint64>::max() : low + span * (s + 1) / slices - 1;
        ranges.emplace_back(s == 0 ? std::numeric_limits<qint64>::min() : from, to);
    }
    std::atomic<bool> ok{true};
    auto work = [&](int s) {
        sqlite3 *db = m_connections[size_t(s)];
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &stmt, nullptr) != SQLITE_OK) {
            ok = false;
            return;
        }
        int i = 0;
        for (; i < binds.size(); ++i)
            brevion::sql::bindValue(stmt, i + 1, binds.at(i));
        if (slices > 1) {
            sqlite3_bind_int64(stmt, i + 1, ranges[size_t(s)].first);
            sqlite3_bind_int64(stmt, i + 2, ranges[size_t(s)].second);
        }
        int rc;
        // The shared flag is tested for each row, so a failure in one slice soon stops the others.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW && ok)
            row(s, stmt);
        // SQLITE_ROW here means the loop stopped because another slice had failed, not that this
        // statement did.
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            ok = false;
        sqlite3_finalize(stmt);
    };
    std::vector<std::thread> workers;
    workers.reserve(size_t(slices - 1));
    for (int s = 1; s < slices; ++s)
        workers.emplace_back(work, s);
    // Slice 0 runs on the calling thread, so only slices - 1 threads are started. All must be
    // joined before returning, since the lambda refers to locals of this function.
    work(0);
    for (std::thread &t : workers)
        t.join();
    return ok;
}

bool ParallelTableScan::readsWholeTable(const PersistentStoreCoordinator *coordinator, const QString &sql)
{
    sqlite3 *db = connection(coordinator, 0);
    if (!db)
        return false;
    const QByteArray utf8 = (QStringLiteral("EXPLAIN QUERY PLAN ") + sql).toUtf8();
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &stmt, nullptr) != SQLITE_OK)
        return false;
    bool whole = false;
    // Stops at the first full pass over t0. A scan that walks an index, such as "SCAN t0 USING
    // INDEX ...", counts as one too; the space after t0 keeps longer names that begin the same way
    // from matching.
    while (!whole && sqlite3_step(stmt) == SQLITE_ROW) {
        // The plan's detail text reads "SCAN t0" for a full pass, "SEARCH t0 USING INDEX ..." otherwise.
        const QByteArray detail(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 3)));
        whole = detail == "SCAN t0" || detail.startsWith("SCAN t0 ");
    }
    sqlite3_finalize(stmt);
    return whole;
}
