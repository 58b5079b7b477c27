#include "ParallelTableScan.h"

#include "PersistentStoreCoordinator.h"
#include "SqlStore.h"

#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace brevion::store {

namespace {

// Below this many rows a slice costs more in thread start-up than it saves.
std::atomic<qint64> minRowsPerSlice { 4096 };
std::atomic<QThreadPool *> injectedPool { nullptr };

// The scans' own pool, so that a long scan never waits behind unrelated work in the global one.
struct ScanPool : QThreadPool
{
    ScanPool()
    {
        setMaxThreadCount(ParallelTableScan::defaultSlices());
        setExpiryTimeout(30000);
    }
};
Q_GLOBAL_STATIC(ScanPool, storePool)

} // namespace

QString ScanStatement::sql(bool withRange) const
{
    QString text = distinct ? QStringLiteral("SELECT DISTINCT ") : QStringLiteral("SELECT ");
    text += columns + QStringLiteral(" FROM ") + sql::quoted(table) + QStringLiteral(" t0");
    if (notIndexed)
        text += QStringLiteral(" NOT INDEXED");
    for (const QString &join : joins)
        text += QLatin1Char(' ') + join;
    if (!where.isEmpty())
        text += QStringLiteral(" WHERE (") + where + QLatin1Char(')');
    if (withRange)
        text += (where.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND "))
            + QStringLiteral("t0.\"Z_PK\" BETWEEN ? AND ?");
    return text;
}

ParallelTableScan::ParallelTableScan(int slices)
    : m_slices(std::max(1, slices))
{ }

ParallelTableScan::~ParallelTableScan()
{
    closeAll();
}

int ParallelTableScan::defaultSlices()
{
    // The window shares the machine with everything else the user runs: a few cores are plenty.
    const unsigned cores = std::thread::hardware_concurrency();
    return int(std::clamp(cores, 1u, 4u));
}

void ParallelTableScan::setMinimumRowsPerSlice(qint64 rows)
{
    minRowsPerSlice = std::max<qint64>(1, rows);
}

qint64 ParallelTableScan::minimumRowsPerSlice()
{
    return minRowsPerSlice;
}

void ParallelTableScan::setThreadPool(QThreadPool *pool)
{
    injectedPool = pool;
}

QThreadPool *ParallelTableScan::threadPool()
{
    QThreadPool *pool = injectedPool;
    return pool ? pool : storePool();
}

void ParallelTableScan::closeAll()
{
    for (sqlite3 *db : m_connections)
        if (db)
            sqlite3_close_v2(db);
    m_connections.clear();
}

sqlite3 *ParallelTableScan::connection(const PersistentStoreCoordinator *coordinator, int slice)
{
    if (!coordinator || !coordinator->hasStore())
        return nullptr;
    if (coordinator != m_coordinator || coordinator->storePath() != m_storePath) {
        closeAll();
        m_coordinator = coordinator;
        m_storePath = coordinator->storePath();
    }
    if (m_connections.size() < size_t(m_slices))
        m_connections.resize(size_t(m_slices), nullptr);
    sqlite3 *&db = m_connections[size_t(slice)];
    if (!db) {
        db = coordinator->openConnection();
        if (!db)
            return nullptr;
        // Scans read most of the table: map the file rather than copy its pages through a small cache.
        sql::exec(db, "PRAGMA mmap_size=1073741824");
        sql::exec(db, "PRAGMA cache_size=-65536");
        sql::exec(db, "PRAGMA query_only=1");
    }
    return db;
}

bool ParallelTableScan::run(const PersistentStoreCoordinator *coordinator, const ScanStatement &statement,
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
        const QString table = sql::quoted(statement.table);
        sql::Statement bounds(
            first, QStringLiteral("SELECT (SELECT min(\"Z_PK\") FROM %1), (SELECT max(\"Z_PK\") FROM %1)").arg(table));
        if (!bounds.isValid())
            return false;
        if (bounds.step() == SQLITE_ROW && sqlite3_column_type(bounds.get(), 0) != SQLITE_NULL) {
            low = sqlite3_column_int64(bounds.get(), 0);
            high = sqlite3_column_int64(bounds.get(), 1);
        }
    }
    const qint64 span = high >= low ? high - low + 1 : 1;
    const int slices = sliced ? int(std::clamp<qint64>(span / minRowsPerSlice.load(), 1, m_slices)) : 1;
    for (int s = 1; s < slices; ++s)
        if (!connection(coordinator, s))
            return false;

    const QString text = statement.sql(slices > 1);
    // Rows a new save adds above the bounds read above belong to the last slice, rows below them to the first; none
    // are lost.
    std::vector<std::pair<qint64, qint64>> ranges;
    for (int s = 0; s < slices; ++s) {
        const qint64 from = low + span * s / slices;
        const qint64 to = s + 1 == slices ? std::numeric_limits<qint64>::max() : low + span * (s + 1) / slices - 1;
        ranges.emplace_back(s == 0 ? std::numeric_limits<qint64>::min() : from, to);
    }
    std::atomic<bool> ok { true };
    std::mutex failureLock;
    std::exception_ptr failure;
    auto work = [&](int s) noexcept {
        try {
            sql::Statement stmt(m_connections[size_t(s)], text);
            if (!stmt.isValid()) {
                ok = false;
                return;
            }
            int i = 0;
            for (; i < statement.binds.size(); ++i)
                sql::bindValue(stmt.get(), i + 1, statement.binds.at(i));
            if (slices > 1) {
                sqlite3_bind_int64(stmt.get(), i + 1, ranges[size_t(s)].first);
                sqlite3_bind_int64(stmt.get(), i + 2, ranges[size_t(s)].second);
            }
            int rc;
            while (ok && (rc = stmt.step()) == SQLITE_ROW)
                row(s, stmt.get());
            if (ok && rc != SQLITE_DONE)
                ok = false;
        } catch (...) {
            ok = false;
            const std::lock_guard<std::mutex> guard(failureLock);
            if (!failure)
                failure = std::current_exception();
        }
    };

    // Slices the pool takes run there; any it refuses (no thread free, or no thread to be had at all) run here.
    QThreadPool *pool = threadPool();
    QSemaphore finished;
    int started = 0;
    std::vector<int> here { 0 };
    for (int s = 1; s < slices; ++s) {
        bool taken = false;
        try {
            taken = pool->tryStart([&work, &finished, s] {
                work(s);
                finished.release();
            });
        } catch (...) {
            taken = false;
        }
        if (taken)
            ++started;
        else
            here.push_back(s);
    }
    for (int s : here)
        work(s);
    finished.acquire(started);
    if (failure)
        std::rethrow_exception(failure);
    return ok;
}

bool ParallelTableScan::readsWholeTable(const PersistentStoreCoordinator *coordinator, const ScanStatement &statement)
{
    sqlite3 *db = connection(coordinator, 0);
    if (!db)
        return false;
    sql::Statement plan(db, QStringLiteral("EXPLAIN QUERY PLAN ") + statement.sql(false));
    if (!plan.isValid())
        return false;
    bool whole = false;
    while (!whole && plan.step() == SQLITE_ROW) {
        // The plan's detail text reads "SCAN t0" for a full pass, "SEARCH t0 USING INDEX ..." otherwise.
        const QByteArray detail(reinterpret_cast<const char *>(sqlite3_column_text(plan.get(), 3)));
        whole = detail == "SCAN t0" || detail.startsWith("SCAN t0 ");
    }
    return whole;
}

} // namespace brevion::store
