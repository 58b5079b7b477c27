// The store's list queries, search, edit-and-save, start-up and memory on a generated store of 100,000 tasks, each
// case beside a hand-written SQLite query doing the same job on the same file in the same run.
//
// Every store case runs its raw counterpart in the same iteration, right after it, so both see the same page cache
// and machine load; the reported time is the store's, and the counters give the raw time and the ratio
// (store / raw). The raw queries are what a careful hand-written list would do: a prepared statement on the
// indexed columns, the values bound, and each row read into a small struct with the columns a task list shows
// (row id, title, star, complete, due and start dates, priority and the folder, context and status keys). The
// store, in turn, parses and compiles the predicate on every call, as the source list does.
//
// Run: bench_store_queries [--benchmark_min_time=...]. BREVION_BENCH_TASKS sets the store size (default 100000);
// BREVION_BENCH_EXPLAIN=1 prints the SQL and query plans of both sides first.
#include "StoreGenerator.h"

#include "store/Clock.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/ManagedObjectModel.h"
#include "store/ModificationStamper.h"
#include "store/ParallelTableScan.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Predicate.h"
#include "store/SqlStore.h"
#include "store/UndoManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Resident set size of this process in MiB (VmRSS, or VmHWM for the peak).
double residentMiB(const char *field = "VmRSS:")
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted(field);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// One row of a task list as the hand-written queries read it.
struct ListRow
{
    qint64 pk = 0;
    QString title;
    int star = 0;
    int complete = 0;
    double dueDate = 0;
    double startDate = 0;
    qint64 priority = 0;
    qint64 folder = 0;
    qint64 context = 0;
    qint64 state = 0;
};

const char *const listColumns = "t.\"Z_PK\", t.\"title\", t.\"star\", t.\"complete\", t.\"dueDate\", t.\"startDate\", "
                                "t.\"priority\", t.\"folders\", t.\"contexts\", t.\"states\"";

QString columnText(sqlite3_stmt *stmt, int column)
{
    const void *text = sqlite3_column_text16(stmt, column);
    if (!text)
        return QString();
    return QString(static_cast<const QChar *>(text), sqlite3_column_bytes16(stmt, column) / 2);
}

// A raw connection with a statement prepared once, as a hand-written list would keep it.
class RawQuery
{
public:
    RawQuery(sqlite3 *db, const QString &sql)
        : m_db(db)
    {
        const QByteArray utf8 = sql.toUtf8();
        if (sqlite3_prepare_v3(db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr)
            != SQLITE_OK)
            throw std::runtime_error(std::string("raw query: ") + sqlite3_errmsg(db) + " in " + utf8.constData());
    }
    ~RawQuery() { sqlite3_finalize(m_stmt); }
    RawQuery(const RawQuery &) = delete;
    RawQuery &operator=(const RawQuery &) = delete;

    sqlite3_stmt *stmt() const { return m_stmt; }

    // Binds the values (doubles, integers or strings), runs the query and reads every row.
    std::vector<ListRow> rows(const QVariantList &binds)
    {
        bind(binds);
        std::vector<ListRow> out;
        while (sqlite3_step(m_stmt) == SQLITE_ROW) {
            ListRow r;
            r.pk = sqlite3_column_int64(m_stmt, 0);
            r.title = columnText(m_stmt, 1);
            r.star = sqlite3_column_int(m_stmt, 2);
            r.complete = sqlite3_column_int(m_stmt, 3);
            r.dueDate = sqlite3_column_double(m_stmt, 4);
            r.startDate = sqlite3_column_double(m_stmt, 5);
            r.priority = sqlite3_column_int64(m_stmt, 6);
            r.folder = sqlite3_column_int64(m_stmt, 7);
            r.context = sqlite3_column_int64(m_stmt, 8);
            r.state = sqlite3_column_int64(m_stmt, 9);
            out.push_back(std::move(r));
        }
        sqlite3_reset(m_stmt);
        return out;
    }

    qint64 single(const QVariantList &binds)
    {
        bind(binds);
        const qint64 v = sqlite3_step(m_stmt) == SQLITE_ROW ? sqlite3_column_int64(m_stmt, 0) : 0;
        sqlite3_reset(m_stmt);
        return v;
    }

    bool run(const QVariantList &binds)
    {
        bind(binds);
        const bool ok = sqlite3_step(m_stmt) == SQLITE_DONE;
        sqlite3_reset(m_stmt);
        return ok && sqlite3_changes(m_db) == 1;
    }

private:
    void bind(const QVariantList &binds)
    {
        sqlite3_clear_bindings(m_stmt);
        for (int i = 0; i < binds.size(); ++i) {
            const QVariant &v = binds.at(i);
            if (v.typeId() == QMetaType::Double)
                sqlite3_bind_double(m_stmt, i + 1, v.toDouble());
            else if (v.typeId() == QMetaType::QString)
                sqlite3_bind_text16(
                    m_stmt, i + 1, v.toString().utf16(), int(v.toString().size() * 2), SQLITE_TRANSIENT);
            else
                sqlite3_bind_int64(m_stmt, i + 1, v.toLongLong());
        }
    }

    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

struct RawConnection
{
    sqlite3 *db = nullptr;
    explicit RawConnection(const QString &path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("raw connection: cannot open the store");
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // The same page cache as the store's own connections.
        sqlite3_exec(db, "PRAGMA cache_size=-32000", nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db, 5000);
    }
    ~RawConnection() { sqlite3_close_v2(db); }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
};

// The shared store of the run: a private copy of the generated file (the edit benchmark writes to it), one
// coordinator, the working context (undo and modification stamping on, as in the program) and a raw connection.
struct Fixture
{
    QTemporaryDir folder;
    QString path;
    std::unique_ptr<PersistentStoreCoordinator> coordinator;
    std::unique_ptr<UndoManager> undo;
    std::unique_ptr<ManagedObjectContext> context;
    std::unique_ptr<ModificationStamper> stamper;
    std::unique_ptr<RawConnection> raw;
    ManagedObject *inbox = nullptr;
    ManagedObject *folderRecord = nullptr;
    ManagedObject *contextRecord = nullptr;

    static Fixture &get()
    {
        static Fixture fixture;
        return fixture;
    }

    static StoreGenerator::Parameters parameters() { return StoreGenerator::parametersFromEnvironment(); }

private:
    Fixture()
    {
        path = StoreGenerator::copyOfStore(folder.path(), parameters());
        coordinator = std::make_unique<PersistentStoreCoordinator>();
        Error error;
        if (!coordinator->addStore(path, &error))
            throw std::runtime_error("fixture: " + error.localizedDescription().toStdString());
        undo = std::make_unique<UndoManager>();
        context = std::make_unique<ManagedObjectContext>(coordinator.get());
        context->setMergePolicy(ManagedObjectContext::MergePolicy::Rollback);
        context->setUndoManager(undo.get());
        stamper = std::make_unique<ModificationStamper>(context.get());
        stamper->registerForChangeNotifications();
        raw = std::make_unique<RawConnection>(path);

        auto one = [this](const char *entity, const char *format, const QVariant &arg) {
            const auto found = context->executeFetchRequest(
                FetchRequest(QString::fromLatin1(entity), Predicate::parse(QString::fromLatin1(format), { arg })));
            if (found.isEmpty())
                throw std::runtime_error(std::string("fixture: no record for ") + format);
            return found.first();
        };
        inbox = one("Folders", "title == %@", QStringLiteral("Inbox"));
        // A folder and a context of average size, not the seeded ones.
        folderRecord = one("Folders", "folderID == %@", 100000 + 42);
        contextRecord = one("Contexts", "contextID == %@", 200000 + 17);
    }
};

qint64 pkOf(ManagedObject *o)
{
    return o->objectID().pk;
}

double nowSeconds()
{
    return double(Clock::now().toMSecsSinceEpoch()) / 1000.0;
}

// One list of the source list: the store's predicate with its arguments, and the raw query with its values.
struct ListCase
{
    const char *name;
    QString format;
    std::function<QVariantList(Fixture &)> arguments;
    QString rawWhere;
    std::function<QVariantList(Fixture &)> rawBinds;
    bool findsInboxFirst = false; // the Inbox row looks its folder up by title before every query
};

const std::vector<ListCase> &listCases()
{
    static const std::vector<ListCase> cases = {
        { "Today", QStringLiteral("(startDate <= %@ || dueDate <= %@) && (complete==NO) && (deleteOnSync==0)"),
            [](Fixture &) {
                return QVariantList { Clock::now(), Clock::now() };
            },
            QStringLiteral(
                "(t.\"startDate\" <= ?1 OR t.\"dueDate\" <= ?1) AND t.\"complete\" = 0 AND t.\"deleteOnSync\" = 0"),
            [](Fixture &) { return QVariantList { nowSeconds() }; } },
        { "TodayShowCompleted",
            QStringLiteral(
                "(startDate <= %@ || dueDate <= %@) && (deleteOnSync==0) && ((complete==YES) || (complete==NO))"),
            [](Fixture &) {
                return QVariantList { Clock::now(), Clock::now() };
            },
            QStringLiteral("(t.\"startDate\" <= ?1 OR t.\"dueDate\" <= ?1) AND t.\"deleteOnSync\" = 0 "
                           "AND t.\"complete\" IN (0, 1)"),
            [](Fixture &) { return QVariantList { nowSeconds() }; } },
        { "Inbox", QStringLiteral("folders==%@ && (complete==NO) && (deleteOnSync==NO)"),
            [](Fixture &f) { return QVariantList { QVariant::fromValue(f.inbox) }; },
            QStringLiteral("t.\"folders\" = ?1 AND t.\"complete\" = 0 AND t.\"deleteOnSync\" = 0"),
            [](Fixture &f) { return QVariantList { pkOf(f.inbox) }; }, true },
        { "Folder", QStringLiteral("folders==%@ && (complete==NO) && (deleteOnSync==NO)"),
            [](Fixture &f) { return QVariantList { QVariant::fromValue(f.folderRecord) }; },
            QStringLiteral("t.\"folders\" = ?1 AND t.\"complete\" = 0 AND t.\"deleteOnSync\" = 0"),
            [](Fixture &f) { return QVariantList { pkOf(f.folderRecord) }; } },
        { "FolderShowCompleted",
            QStringLiteral("folders==%@ && (deleteOnSync==NO) && ((complete==YES) || (complete==NO))"),
            [](Fixture &f) { return QVariantList { QVariant::fromValue(f.folderRecord) }; },
            QStringLiteral("t.\"folders\" = ?1 AND t.\"deleteOnSync\" = 0 AND t.\"complete\" IN (0, 1)"),
            [](Fixture &f) { return QVariantList { pkOf(f.folderRecord) }; } },
        { "Context", QStringLiteral("contexts==%@ && (complete==NO) && (deleteOnSync==NO)"),
            [](Fixture &f) { return QVariantList { QVariant::fromValue(f.contextRecord) }; },
            QStringLiteral("t.\"contexts\" = ?1 AND t.\"complete\" = 0 AND t.\"deleteOnSync\" = 0"),
            [](Fixture &f) { return QVariantList { pkOf(f.contextRecord) }; } },
        { "Trash", QStringLiteral("(deleteOnSync==1) && (markedDeleted==0)"), [](Fixture &) { return QVariantList {}; },
            QStringLiteral("t.\"deleteOnSync\" = 1 AND t.\"markedDeleted\" = 0"),
            [](Fixture &) { return QVariantList {}; } },
    };
    return cases;
}

QString rawListSql(const ListCase &c)
{
    return QStringLiteral("SELECT %1 FROM \"Tasks\" t WHERE %2").arg(QString::fromLatin1(listColumns), c.rawWhere);
}

const QString inboxLookup = QStringLiteral("SELECT \"Z_PK\" FROM \"Folders\" WHERE \"title\" = ?1 LIMIT 1");

QList<ManagedObject *> storeList(ManagedObjectContext *moc, const ListCase &c, Fixture &f, Error *error)
{
    if (c.findsInboxFirst) {
        const auto inbox = moc->executeFetchRequest(
            FetchRequest(QStringLiteral("Folders"),
                Predicate::parse(QStringLiteral("title == %@"), { QStringLiteral("Inbox") })),
            error);
        if (inbox.isEmpty())
            return {};
        return moc->executeFetchRequest(
            FetchRequest(QStringLiteral("Tasks"), Predicate::parse(c.format, { QVariant::fromValue(inbox.first()) })),
            error);
    }
    return moc->executeFetchRequest(
        FetchRequest(QStringLiteral("Tasks"), Predicate::parse(c.format, c.arguments(f))), error);
}

std::vector<ListRow> rawList(RawQuery &query, RawQuery *lookup, const ListCase &c, Fixture &f)
{
    if (c.findsInboxFirst) {
        const qint64 inbox = lookup->single({ QStringLiteral("Inbox") });
        return query.rows({ inbox });
    }
    return query.rows(c.rawBinds(f));
}

// Accumulates the store's and the raw side's times of a benchmark and reports them as counters.
struct Pair
{
    double store = 0;
    double raw = 0;
    qint64 iterations = 0;
    void report(benchmark::State &state, qsizetype rows)
    {
        if (!iterations)
            return;
        state.counters["store_ms"] = store / double(iterations) * 1000;
        state.counters["raw_ms"] = raw / double(iterations) * 1000;
        state.counters["ratio"] = raw > 0 ? store / raw : 0;
        state.counters["rows"] = double(rows);
    }
};

// Warm: the working context has fetched the list before, as after the first display of the row.
void BM_ListWarm(benchmark::State &state, const ListCase *c)
{
    Fixture &f = Fixture::get();
    RawQuery query(f.raw->db, rawListSql(*c));
    RawQuery lookup(f.raw->db, inboxLookup);
    Error error;
    const qsizetype expected = storeList(f.context.get(), *c, f, &error).size();
    if (!error.isNull() || qsizetype(rawList(query, &lookup, *c, f).size()) != expected) {
        state.SkipWithError("the store and the raw query disagree on the rows");
        return;
    }
    Pair pair;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        auto objects = storeList(f.context.get(), *c, f, nullptr);
        const double storeTime = secondsSince(t0);
        benchmark::DoNotOptimize(objects);
        t0 = SteadyClock::now();
        auto rows = rawList(query, &lookup, *c, f);
        pair.raw += secondsSince(t0);
        benchmark::DoNotOptimize(rows);
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
    }
    pair.report(state, expected);
}

// Cold: a fresh context (no objects, no prepared statements) against a fresh raw connection; the file is in the
// page cache for both. Making and destroying the context is not timed.
void BM_ListCold(benchmark::State &state, const ListCase *c)
{
    Fixture &f = Fixture::get();
    Pair pair;
    qsizetype rows = 0;
    for (auto _ : state) {
        auto moc = std::make_unique<ManagedObjectContext>(f.coordinator.get());
        auto t0 = SteadyClock::now();
        auto objects = storeList(moc.get(), *c, f, nullptr);
        const double storeTime = secondsSince(t0);
        rows = objects.size();
        {
            RawConnection raw(f.path);
            t0 = SteadyClock::now();
            RawQuery query(raw.db, rawListSql(*c));
            std::unique_ptr<RawQuery> lookup;
            if (c->findsInboxFirst)
                lookup = std::make_unique<RawQuery>(raw.db, inboxLookup);
            auto raws = rawList(query, lookup.get(), *c, f);
            pair.raw += secondsSince(t0);
            if (qsizetype(raws.size()) != rows) {
                state.SkipWithError("the store and the raw query disagree on the rows");
                break;
            }
        }
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
        moc.reset();
    }
    pair.report(state, rows);
}

// The tasks of one tag as the tag explorer lists them: the tag record looked up by title, its `tasks`, filtered by
// the list's own rule (not trashed, open); against the indexed join through the tag table. Warm reuses the working
// context; cold starts from a fresh context and a fresh raw connection for each run. Both sides must list the same
// tasks.
const QString tagTitle = QStringLiteral("tag042");
const QString tagFilterFormat = QStringLiteral("(deleteOnSync==NO) && (complete==NO)");

QString rawTagSql()
{
    const RelationshipDescription *tags
        = ManagedObjectModel::shared().entity(QStringLiteral("Tasks"))->relationship(QStringLiteral("tags"));
    return QStringLiteral("SELECT %1 FROM \"Tags\" g JOIN \"%2\" j ON j.\"%3\" = g.\"Z_PK\" "
                          "JOIN \"Tasks\" t ON t.\"Z_PK\" = j.\"%4\" "
                          "WHERE g.\"title\" = ?1 AND t.\"deleteOnSync\" = 0 AND t.\"complete\" = 0")
        .arg(QString::fromLatin1(listColumns), tags->joinTable, tags->joinDestinationColumn, tags->joinSourceColumn);
}

QList<ManagedObject *> storeTagList(ManagedObjectContext *moc)
{
    const auto tag = moc->executeFetchRequest(
        FetchRequest(QStringLiteral("Tags"), Predicate::parse(QStringLiteral("title == %@"), { tagTitle })));
    if (tag.isEmpty())
        return {};
    return Predicate::parse(tagFilterFormat).filter(tag.first()->toMany(QStringLiteral("tasks")));
}

bool sameTasks(const QList<ManagedObject *> &objects, const std::vector<ListRow> &rows)
{
    if (qsizetype(rows.size()) != objects.size())
        return false;
    std::vector<qint64> a, b;
    for (ManagedObject *o : objects)
        a.push_back(o->objectID().pk);
    for (const ListRow &r : rows)
        b.push_back(r.pk);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

void BM_TagList(benchmark::State &state, bool cold)
{
    Fixture &f = Fixture::get();
    Pair pair;
    qsizetype rows = 0;
    RawQuery warmQuery(f.raw->db, rawTagSql());
    if (!cold) {
        // Warm means the list was shown before: the tag and its tasks are in the working context.
        storeTagList(f.context.get());
        warmQuery.rows({ tagTitle });
    }
    for (auto _ : state) {
        std::unique_ptr<ManagedObjectContext> fresh;
        if (cold)
            fresh = std::make_unique<ManagedObjectContext>(f.coordinator.get());
        ManagedObjectContext *moc = cold ? fresh.get() : f.context.get();
        auto t0 = SteadyClock::now();
        const auto objects = storeTagList(moc);
        const double storeTime = secondsSince(t0);
        rows = objects.size();
        std::vector<ListRow> raws;
        if (cold) {
            RawConnection raw(f.path);
            t0 = SteadyClock::now();
            RawQuery query(raw.db, rawTagSql());
            raws = query.rows({ tagTitle });
            pair.raw += secondsSince(t0);
        } else {
            t0 = SteadyClock::now();
            raws = warmQuery.rows({ tagTitle });
            pair.raw += secondsSince(t0);
        }
        if (rows == 0 || !sameTasks(objects, raws)) {
            state.SkipWithError("the store and the raw join disagree on the tag's tasks");
            break;
        }
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
    }
    pair.report(state, rows);
}

// The search with the filter evaluated record by record: every task of the working context, then evaluate() on each.
const QString searchFormat = QStringLiteral("(title contains [c] %@) OR (notes contains [c] %@)");
const QString rawSearchSql
    = QStringLiteral("SELECT %1 FROM \"Tasks\" t WHERE t.\"title\" LIKE ?1 OR t.\"notes\" LIKE ?1")
          .arg(QString::fromLatin1(listColumns));

void BM_SearchFilterInMemory(benchmark::State &state)
{
    Fixture &f = Fixture::get();
    const QString text = StoreGenerator::searchWord();
    RawQuery query(f.raw->db, rawSearchSql);
    f.context->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
    Pair pair;
    qsizetype found = 0;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        const auto all = f.context->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
        const Predicate filter = Predicate::parse(searchFormat, { text, text });
        QList<ManagedObject *> shown;
        for (ManagedObject *o : all)
            if (filter.evaluate(o))
                shown << o;
        const double storeTime = secondsSince(t0);
        found = shown.size();
        t0 = SteadyClock::now();
        auto rows = query.rows({ QStringLiteral("%") + text + QStringLiteral("%") });
        pair.raw += secondsSince(t0);
        benchmark::DoNotOptimize(rows);
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
    }
    pair.report(state, found);
}

// The search as the task list runs it with Predicate::filter: every task of the working context (warm), then the
// filter over the whole list at once.
void BM_SearchFilter(benchmark::State &state)
{
    Fixture &f = Fixture::get();
    const QString text = StoreGenerator::searchWord();
    RawQuery query(f.raw->db, rawSearchSql);
    f.context->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
    Pair pair;
    qsizetype found = 0;
    double fetchTime = 0;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        const auto all = f.context->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
        fetchTime += secondsSince(t0);
        const auto shown = Predicate::parse(searchFormat, { text, text }).filter(all);
        const double storeTime = secondsSince(t0);
        found = shown.size();
        t0 = SteadyClock::now();
        auto rows = query.rows({ QStringLiteral("%") + text + QStringLiteral("%") });
        pair.raw += secondsSince(t0);
        benchmark::DoNotOptimize(rows);
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
    }
    pair.report(state, found);
    if (pair.iterations)
        state.counters["fetch_ms"] = fetchTime * 1000 / double(pair.iterations);
}

// The same search compiled to SQL (the folding function registered on the connection does the case folding).
void BM_SearchFetch(benchmark::State &state)
{
    Fixture &f = Fixture::get();
    const QString text = StoreGenerator::searchWord();
    RawQuery query(f.raw->db, rawSearchSql);
    Pair pair;
    qsizetype found = 0;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        const auto shown = f.context->executeFetchRequest(
            FetchRequest(QStringLiteral("Tasks"), Predicate::parse(searchFormat, { text, text })));
        const double storeTime = secondsSince(t0);
        found = shown.size();
        t0 = SteadyClock::now();
        auto rows = query.rows({ QStringLiteral("%") + text + QStringLiteral("%") });
        pair.raw += secondsSince(t0);
        benchmark::DoNotOptimize(rows);
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
    }
    pair.report(state, found);
}

// One edit of a loaded task and its save, on the working context with undo and modification stamping, against one
// UPDATE of the same columns (title, modifiedDate, the lock column) in its own transaction.
void BM_EditAndSave(benchmark::State &state)
{
    Fixture &f = Fixture::get();
    const auto tasks = f.context->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"),
        Predicate::parse(QStringLiteral("folders==%@"), { QVariant::fromValue(f.folderRecord) })));
    if (tasks.isEmpty()) {
        state.SkipWithError("no tasks to edit");
        return;
    }
    RawQuery begin(f.raw->db, QStringLiteral("BEGIN IMMEDIATE"));
    RawQuery commit(f.raw->db, QStringLiteral("COMMIT"));
    RawQuery update(f.raw->db,
        QStringLiteral("UPDATE \"Tasks\" SET \"title\" = ?1, \"modifiedDate\" = ?2, "
                       "\"Z_OPT\" = \"Z_OPT\" + 1 WHERE \"Z_PK\" = ?3"));
    // Raw edits go to other tasks than the store's, so the store's optimistic lock never sees them.
    RawQuery otherTask(f.raw->db, QStringLiteral("SELECT \"Z_PK\" FROM \"Tasks\" WHERE \"folders\" <> ?1 LIMIT 1"));
    const qint64 rawTask = otherTask.single({ pkOf(f.folderRecord) });
    Pair pair;
    qint64 n = 0;
    for (auto _ : state) {
        ManagedObject *task = tasks.at(n % tasks.size());
        const QString title = QStringLiteral("Edited task %1").arg(n++);
        auto t0 = SteadyClock::now();
        task->setValue(QStringLiteral("title"), title);
        f.context->processPendingChanges();
        Error error;
        const bool saved = f.context->save(&error);
        const double storeTime = secondsSince(t0);
        if (!saved) {
            state.SkipWithError(("save failed: " + error.localizedDescription()).toStdString().c_str());
            break;
        }
        t0 = SteadyClock::now();
        sqlite3_step(begin.stmt());
        sqlite3_reset(begin.stmt());
        const bool updated = update.run({ title, nowSeconds(), rawTask });
        sqlite3_step(commit.stmt());
        sqlite3_reset(commit.stmt());
        pair.raw += secondsSince(t0);
        if (!updated) {
            state.SkipWithError("the raw update failed");
            break;
        }
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
        QCoreApplication::sendPostedEvents();
    }
    f.undo->removeAllActions();
    pair.report(state, 1);
}

// Start-up: a new coordinator opening the file (with its schema and damage checks), a new context, and Today;
// against opening a raw connection and running the raw Today query.
void BM_OpenAndFetchToday(benchmark::State &state)
{
    Fixture &f = Fixture::get();
    const ListCase &today = listCases().front();
    // A copy of its own: the fixture's coordinator holds f.path, and a store is open in one coordinator at a time.
    static QTemporaryDir startupFolder;
    static const QString startupPath = StoreGenerator::copyOfStore(startupFolder.path(), Fixture::parameters());
    Pair pair;
    qsizetype rows = 0;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        auto coordinator = std::make_unique<PersistentStoreCoordinator>();
        Error error;
        if (!coordinator->addStore(startupPath, &error)) {
            state.SkipWithError(("the store did not open: " + error.localizedDescription()).toStdString().c_str());
            break;
        }
        auto moc = std::make_unique<ManagedObjectContext>(coordinator.get());
        const auto objects = storeList(moc.get(), today, f, nullptr);
        const double storeTime = secondsSince(t0);
        rows = objects.size();
        moc.reset();
        coordinator.reset();

        t0 = SteadyClock::now();
        {
            RawConnection raw(startupPath);
            RawQuery query(raw.db, rawListSql(today));
            auto raws = query.rows(today.rawBinds(f));
            benchmark::DoNotOptimize(raws);
        }
        pair.raw += secondsSince(t0);
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
    }
    pair.report(state, rows);
}

// The whole store in memory: every task with its folder, context, status and priority, in a fresh context.
// Registered first so the resident size is not inflated by what earlier cases left in the allocator.
void BM_LoadWholeStore(benchmark::State &state)
{
    Fixture &f = Fixture::get();
    const double before = residentMiB();
    double after = 0;
    qsizetype rows = 0;
    Pair pair;
    for (auto _ : state) {
        auto moc = std::make_unique<ManagedObjectContext>(f.coordinator.get());
        auto t0 = SteadyClock::now();
        const auto all = moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
        qsizetype linked = 0;
        // Reading an attribute of each destination fires its fault, as a task list's folder and context columns do.
        static const std::pair<const char *, const char *> toOnes[]
            = { { "folders", "title" }, { "contexts", "title" }, { "states", "state" }, { "priorities", "priority" } };
        for (ManagedObject *task : all)
            for (const auto &[relationship, attribute] : toOnes)
                if (ManagedObject *o = task->toOne(QString::fromLatin1(relationship));
                    o && !o->value(QString::fromLatin1(attribute)).isNull())
                    ++linked;
        const double storeTime = secondsSince(t0);
        benchmark::DoNotOptimize(linked);
        after = std::max(after, residentMiB());
        rows = all.size();
        moc.reset();

        t0 = SteadyClock::now();
        RawQuery query(f.raw->db, QStringLiteral("SELECT %1 FROM \"Tasks\" t").arg(QString::fromLatin1(listColumns)));
        auto raws = query.rows({});
        pair.raw += secondsSince(t0);
        benchmark::DoNotOptimize(raws);
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
    }
    pair.report(state, rows);
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_loaded_MiB"] = after;
    state.counters["rss_peak_MiB"] = residentMiB("VmHWM:");
}

// The badges of a source-list refresh in one call: the open tasks per folder and per context, Today, the location
// list and the Trash. "sliced" is the store as it runs; "oneSlice" reads the table on the calling thread alone, to
// show what the threads are worth. The raw side is the same single pass written by hand.
const QString badgeTail = QStringLiteral("(deleteOnSync==NO) && (complete==NO)");

QList<CountQuery> badgeQueries()
{
    return { { Predicate::parse(badgeTail), { QStringLiteral("folders"), QStringLiteral("contexts") } },
        { Predicate::parse(QStringLiteral("(startDate <= %@ || dueDate <= %@) && (complete==NO) && (deleteOnSync==0)"),
              { Clock::now(), Clock::now() }),
            {} },
        { Predicate::parse(QStringLiteral("isCurrentLocation==YES")), {} },
        { Predicate::parse(QStringLiteral("(deleteOnSync==1) && (markedDeleted==0)")), {} } };
}

void BM_BadgeCounts(benchmark::State &state, bool sliced)
{
    Fixture &f = Fixture::get();
    const qint64 sliceRows = brevion::store::ParallelTableScan::minimumRowsPerSlice();
    if (!sliced)
        brevion::store::ParallelTableScan::setMinimumRowsPerSlice(std::numeric_limits<qint64>::max());
    RawQuery query(f.raw->db,
        QStringLiteral(
            "SELECT t.\"folders\", t.\"contexts\", "
            "t.\"deleteOnSync\" = 0 AND t.\"complete\" = 0, "
            "(t.\"startDate\" <= ?1 OR t.\"dueDate\" <= ?1) AND t.\"complete\" = 0 AND t.\"deleteOnSync\" = 0, "
            "t.\"isCurrentLocation\" = 1, t.\"deleteOnSync\" = 1 AND t.\"markedDeleted\" = 0 "
            "FROM \"Tasks\" t NOT INDEXED"));
    auto raw = [&] {
        sqlite3_stmt *stmt = query.stmt();
        sqlite3_bind_double(stmt, 1, nowSeconds());
        QHash<qint64, int> folders, contexts;
        int sums[3] = { 0, 0, 0 };
        int open = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (sqlite3_column_int(stmt, 2)) {
                ++open;
                if (sqlite3_column_type(stmt, 0) != SQLITE_NULL)
                    ++folders[sqlite3_column_int64(stmt, 0)];
                if (sqlite3_column_type(stmt, 1) != SQLITE_NULL)
                    ++contexts[sqlite3_column_int64(stmt, 1)];
            }
            for (int i = 0; i < 3; ++i)
                sums[i] += sqlite3_column_int(stmt, 3 + i);
        }
        sqlite3_reset(stmt);
        return open;
    };
    Error error;
    const QList<CountResult> first = f.context->countObjects(QStringLiteral("Tasks"), badgeQueries(), &error);
    if (!error.isNull() || first.first().count != raw()) {
        state.SkipWithError("the store and the raw query disagree on the counts");
        brevion::store::ParallelTableScan::setMinimumRowsPerSlice(sliceRows);
        return;
    }
    Pair pair;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        auto counts = f.context->countObjects(QStringLiteral("Tasks"), badgeQueries());
        const double storeTime = secondsSince(t0);
        benchmark::DoNotOptimize(counts);
        t0 = SteadyClock::now();
        benchmark::DoNotOptimize(raw());
        pair.raw += secondsSince(t0);
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
    }
    pair.report(state, first.first().count);
    brevion::store::ParallelTableScan::setMinimumRowsPerSlice(sliceRows);
}

// A task list of most of the store by title, as identities only: what the task list asks for when a list is shown.
void BM_KeysByTitle(benchmark::State &state, bool sliced)
{
    Fixture &f = Fixture::get();
    const qint64 sliceRows = brevion::store::ParallelTableScan::minimumRowsPerSlice();
    if (!sliced)
        brevion::store::ParallelTableScan::setMinimumRowsPerSlice(std::numeric_limits<qint64>::max());
    const FetchRequest request(QStringLiteral("Tasks"), Predicate::parse(badgeTail),
        { SortDescriptor { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive } });
    RawQuery query(f.raw->db,
        QStringLiteral("SELECT t.\"Z_PK\", t.\"title\" FROM \"Tasks\" t WHERE t.\"deleteOnSync\" = 0 "
                       "AND t.\"complete\" = 0"));
    // The raw side sorts by collation keys, as a hand-written list sorting by a localized title would.
    auto raw = [&] {
        sqlite3_stmt *stmt = query.stmt();
        std::vector<std::pair<QCollatorSortKey, qint64>> rows;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            rows.emplace_back(brevion::sql::localizedSortKey(columnText(stmt, 1)), sqlite3_column_int64(stmt, 0));
        sqlite3_reset(stmt);
        std::stable_sort(
            rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first.compare(b.first) < 0; });
        return rows.size();
    };
    const qsizetype expected = f.context->fetchObjectIDs(request).size();
    if (qsizetype(raw()) != expected) {
        state.SkipWithError("the store and the raw query disagree on the rows");
        brevion::store::ParallelTableScan::setMinimumRowsPerSlice(sliceRows);
        return;
    }
    Pair pair;
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        auto ids = f.context->fetchObjectIDs(request);
        const double storeTime = secondsSince(t0);
        benchmark::DoNotOptimize(ids);
        t0 = SteadyClock::now();
        benchmark::DoNotOptimize(raw());
        pair.raw += secondsSince(t0);
        pair.store += storeTime;
        ++pair.iterations;
        state.SetIterationTime(storeTime);
    }
    pair.report(state, expected);
    brevion::store::ParallelTableScan::setMinimumRowsPerSlice(sliceRows);
}

void explain()
{
    Fixture &f = Fixture::get();
    auto plan = [&](const QString &sql, const QVariantList &binds) {
        std::printf("  %s\n", qPrintable(sql));
        RawQuery q(f.raw->db, QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
        for (int i = 0; i < binds.size(); ++i)
            sqlite3_bind_null(q.stmt(), i + 1);
        while (sqlite3_step(q.stmt()) == SQLITE_ROW)
            std::printf("    plan: %s\n", reinterpret_cast<const char *>(sqlite3_column_text(q.stmt(), 3)));
    };
    const EntityDescription &tasks = *ManagedObjectModel::shared().entity(QStringLiteral("Tasks"));
    for (const ListCase &c : listCases()) {
        std::printf("%s\n", c.name);
        SqlFragment fragment;
        Error error;
        if (!Predicate::parse(c.format, c.arguments(f)).compileSql(tasks, fragment, &error)) {
            std::printf("  store: does not compile: %s\n", qPrintable(error.localizedDescription()));
            continue;
        }
        plan(QStringLiteral("SELECT t0.\"Z_PK\" FROM \"Tasks\" t0 %1 WHERE %2")
                 .arg(fragment.joins.join(QLatin1Char(' ')), fragment.where),
            fragment.binds);
        plan(rawListSql(c), c.rawBinds(f));

        // The store's own SQL stepped on the raw connection, without making objects: what the query costs by itself.
        QStringList columns { QStringLiteral("t0.\"Z_PK\""), QStringLiteral("t0.\"Z_OPT\"") };
        for (const auto &a : tasks.attributes)
            columns << QStringLiteral("t0.\"%1\"").arg(a.name);
        for (const auto &r : tasks.relationships)
            if (r.hasColumn())
                columns << QStringLiteral("t0.\"%1\"").arg(r.name);
        RawQuery storeSql(f.raw->db,
            QStringLiteral("SELECT %1 FROM \"Tasks\" t0 %2 WHERE %3")
                .arg(columns.join(QStringLiteral(", ")), fragment.joins.join(QLatin1Char(' ')), fragment.where));
        RawQuery listSql(f.raw->db, rawListSql(c));
        auto time = [&](RawQuery &q, const QVariantList &binds) {
            const auto t0 = SteadyClock::now();
            for (int i = 0; i < 10; ++i) {
                sqlite3_clear_bindings(q.stmt());
                for (int b = 0; b < binds.size(); ++b) {
                    const QVariant &v = binds.at(b);
                    v.typeId() == QMetaType::Double ? sqlite3_bind_double(q.stmt(), b + 1, v.toDouble())
                                                    : sqlite3_bind_int64(q.stmt(), b + 1, v.toLongLong());
                }
                while (sqlite3_step(q.stmt()) == SQLITE_ROW) { }
                sqlite3_reset(q.stmt());
            }
            return secondsSince(t0) * 100;
        };
        QVariantList storeBinds;
        for (const QVariant &v : fragment.binds)
            storeBinds << (v.typeId() == QMetaType::QDateTime
                    ? QVariant(double(v.toDateTime().toMSecsSinceEpoch()) / 1000)
                    : v);
        sqlite3 *storeConnection = f.coordinator->openConnection();
        double onStoreConnection = 0;
        {
            RawQuery q(storeConnection,
                QStringLiteral("SELECT %1 FROM \"Tasks\" t0 %2 WHERE %3")
                    .arg(columns.join(QStringLiteral(", ")), fragment.joins.join(QLatin1Char(' ')), fragment.where));
            onStoreConnection = time(q, storeBinds);
        }
        sqlite3_close_v2(storeConnection);
        std::printf("  stepping only: store SQL %.2f ms (on a store connection %.2f ms), list SQL %.2f ms\n",
            time(storeSql, storeBinds), onStoreConnection, time(listSql, c.rawBinds(f)));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Clock::setNow(StoreGenerator::referenceNow());
    try {
        Fixture::get();
        if (qEnvironmentVariableIntValue("BREVION_BENCH_EXPLAIN"))
            explain();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    benchmark::RegisterBenchmark("LoadWholeStore", BM_LoadWholeStore)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    for (const ListCase &c : listCases())
        benchmark::RegisterBenchmark((std::string("List/") + c.name + "/warm").c_str(), BM_ListWarm, &c)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (const ListCase &c : listCases())
        benchmark::RegisterBenchmark((std::string("List/") + c.name + "/cold").c_str(), BM_ListCold, &c)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (const bool cold : { false, true })
        benchmark::RegisterBenchmark(cold ? "TagList/cold" : "TagList/warm", BM_TagList, cold)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Search/filterInMemory", BM_SearchFilterInMemory)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Search/filter", BM_SearchFilter)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Search/fetch", BM_SearchFetch)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("EditAndSave", BM_EditAndSave)->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("OpenAndFetchToday", BM_OpenAndFetchToday)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const bool sliced : { true, false }) {
        benchmark::RegisterBenchmark(sliced ? "BadgeCounts/sliced" : "BadgeCounts/oneSlice", BM_BadgeCounts, sliced)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(sliced ? "KeysByTitle/sliced" : "KeysByTitle/oneSlice", BM_KeysByTitle, sliced)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
