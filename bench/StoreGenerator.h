// Builds a realistic store file for benchmarks: N tasks over folders, contexts and tags, with past and future
// dates, completed and trashed tasks, and searchable titles and notes. The fixed records come from the real
// seeding (StoreStack::initializeDataStore), the bulk rows from one raw SQLite transaction over the table mapping
// of ManagedObjectModel.h, so a store of 100,000 tasks takes a second or two instead of minutes. Built files are
// cached in the temporary folder, keyed by their parameters, and reused by later runs.
//
// The dates are laid out around a fixed instant, referenceNow(): benchmarks put the Clock there so that "a tenth
// due in the past" stays true for a cached file however old it is.
#pragma once

#include "store/ManagedObjectContext.h"
#include "store/ManagedObjectModel.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/StoreStack.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace StoreGenerator {

struct Parameters
{
    int tasks = 100000;
    int folders = 100; // the seeded "Inbox" included
    int contexts = 50; // the seeded "None" included
    int tags = 200;
    std::uint32_t seed = 20260101;
    // Shares of the tasks (fractions of 1).
    double dueInPast = 0.10;
    double dueInFuture = 0.45;
    double withStartDate = 0.15;
    double complete = 0.20;
    double trashed = 0.03;
    double withNotes = 0.5;
    int maxTagsPerTask = 3;

    // The cache key: every parameter plus the schema and the generator's own version.
    QString key() const
    {
        const QStringList parts { QString::number(generatorVersion()),
            QString::number(ManagedObjectModel::schemaVersion()), QString::number(tasks), QString::number(folders),
            QString::number(contexts), QString::number(tags), QString::number(seed), QString::number(dueInPast),
            QString::number(dueInFuture), QString::number(withStartDate), QString::number(complete),
            QString::number(trashed), QString::number(withNotes), QString::number(maxTagsPerTask) };
        return QStringLiteral("store-") + parts.join(QLatin1Char('_'));
    }
    static constexpr int generatorVersion() { return 1; }
};

// The parameters of a run: the defaults, with the number of tasks taken from BREVION_BENCH_TASKS when it is set
// (for the store of 1,000,000 tasks: BREVION_BENCH_TASKS=1000000), so one switch sizes every benchmark program.
inline Parameters parametersFromEnvironment()
{
    Parameters p;
    bool ok = false;
    const int tasks = qEnvironmentVariableIntValue("BREVION_BENCH_TASKS", &ok);
    if (ok)
        p.tasks = std::max(1000, tasks);
    return p;
}

// The instant the generated dates are laid out around (2026-03-02 10:00 UTC).
inline QDateTime referenceNow()
{
    return QDateTime(QDate(2026, 3, 2), QTime(10, 0), QTimeZone::utc());
}

// A word that occurs in about 1% of the titles (lower case) and 1% of the notes (capitalised, "Invoice"), so a
// case-insensitive search for it finds around 2% of the tasks.
inline QString searchWord()
{
    return QStringLiteral("invoice");
}

inline QString cacheRoot()
{
    return QDir::tempPath() + QStringLiteral("/brevion-bench-stores");
}

namespace detail {

inline const QStringList &vocabulary()
{
    static const QStringList words = QStringLiteral(
        "call email buy book plan review draft send fix clean write read order pay schedule check update prepare "
        "organise finish start ask meet visit print sign renew cancel repair paint water collect return pick "
        "report budget slides agenda contract garden kitchen garage car dentist doctor school tickets flight hotel "
        "groceries birthday present letter parcel server backup release notes minutes proposal quote receipt "
        "insurance taxes passport library bike window door roof lamp shelf desk phone laptop printer charger "
        "monday tuesday friday weekend morning evening urgent later maybe soon team client mother father sister "
        "project meeting summary design test deploy migrate refactor document translate measure compare choose "
        "café résumé naïve Zürich Ärger straße")
                                         .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words;
}

struct Sql
{
    sqlite3 *db = nullptr;
    ~Sql()
    {
        if (db)
            sqlite3_close_v2(db);
    }
    void exec(const char *sql) const
    {
        char *message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message ? message : "unknown error";
            sqlite3_free(message);
            throw std::runtime_error("store generator: " + text + " in: " + sql);
        }
    }
    sqlite3_stmt *prepare(const QString &sql) const
    {
        sqlite3_stmt *stmt = nullptr;
        const QByteArray utf8 = sql.toUtf8();
        if (sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(
                std::string("store generator: ") + sqlite3_errmsg(db) + " in: " + utf8.constData());
        return stmt;
    }
    void step(sqlite3_stmt *stmt) const
    {
        if (sqlite3_step(stmt) != SQLITE_DONE)
            throw std::runtime_error(std::string("store generator: ") + sqlite3_errmsg(db));
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    std::vector<qint64> column(const char *sql) const
    {
        sqlite3_stmt *stmt = prepare(QString::fromUtf8(sql));
        std::vector<qint64> out;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            out.push_back(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }
};

// An INSERT over named columns of one table, bound by column name.
class Insert
{
public:
    Insert(const Sql &sql, const QString &table, const QStringList &columns)
        : m_sql(sql)
        , m_columns(columns)
    {
        QStringList quoted, marks;
        for (const QString &c : columns) {
            quoted << QLatin1Char('"') + c + QLatin1Char('"');
            marks << QStringLiteral("?");
        }
        m_stmt = sql.prepare(QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (%3)")
                                 .arg(table, quoted.join(QLatin1Char(',')), marks.join(QLatin1Char(','))));
    }
    ~Insert() { sqlite3_finalize(m_stmt); }
    Insert(const Insert &) = delete;
    Insert &operator=(const Insert &) = delete;

    int at(const char *column) const
    {
        const int i = int(m_columns.indexOf(QLatin1String(column)));
        if (i < 0)
            throw std::runtime_error(std::string("store generator: no column ") + column);
        return i + 1;
    }
    void integer(const char *column, std::optional<qint64> v)
    {
        v ? sqlite3_bind_int64(m_stmt, at(column), *v) : sqlite3_bind_null(m_stmt, at(column));
    }
    void real(const char *column, std::optional<double> v)
    {
        v ? sqlite3_bind_double(m_stmt, at(column), *v) : sqlite3_bind_null(m_stmt, at(column));
    }
    void text(const char *column, const QString &v)
    {
        if (v.isNull()) {
            sqlite3_bind_null(m_stmt, at(column));
            return;
        }
        const QByteArray utf8 = v.toUtf8();
        sqlite3_bind_text(m_stmt, at(column), utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    qint64 run()
    {
        m_sql.step(m_stmt);
        return sqlite3_last_insert_rowid(m_sql.db);
    }

private:
    const Sql &m_sql;
    QStringList m_columns;
    sqlite3_stmt *m_stmt = nullptr;
};

inline void fillStore(const QString &path, const Parameters &p)
{
    const auto &model = ManagedObjectModel::shared();
    const RelationshipDescription *tagsRel
        = model.entity(QStringLiteral("Tasks"))->relationship(QStringLiteral("tags"));

    Sql sql;
    if (sqlite3_open_v2(path.toUtf8().constData(), &sql.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("store generator: cannot open the seeded store");
    sql.exec("PRAGMA foreign_keys = ON");
    sql.exec("BEGIN IMMEDIATE");

    std::mt19937 rng(p.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto chance = [&](double share) { return unit(rng) < share; };
    auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
    const double now = double(referenceNow().toSecsSinceEpoch());
    constexpr double day = 86400.0;

    const auto inbox = sql.column("SELECT \"Z_PK\" FROM \"Folders\" WHERE \"folderID\" = 0");
    const auto none = sql.column("SELECT \"Z_PK\" FROM \"Contexts\" WHERE \"contextID\" = 0");
    const auto states = sql.column("SELECT \"Z_PK\" FROM \"States\" ORDER BY \"stateID\"");
    const auto priorities = sql.column("SELECT \"Z_PK\" FROM \"Priorities\" ORDER BY \"priority\"");
    if (inbox.size() != 1 || none.size() != 1 || states.empty() || priorities.empty())
        throw std::runtime_error("store generator: the seeded records are missing");

    std::vector<qint64> folders = inbox;
    {
        Insert ins(sql, QStringLiteral("Folders"),
            { QStringLiteral("title"), QStringLiteral("folderID"), QStringLiteral("archived"),
                QStringLiteral("private"), QStringLiteral("order"), QStringLiteral("markedForDeletion"),
                QStringLiteral("modifiedDate") });
        for (int i = 1; i < p.folders; ++i) {
            ins.text("title",
                QStringLiteral("Folder %1 %2")
                    .arg(i, 3, 10, QLatin1Char('0'))
                    .arg(vocabulary().at(i % vocabulary().size())));
            ins.integer("folderID", 100000 + i);
            ins.integer("archived", i % 20 == 0 ? 1 : 0);
            ins.integer("private", 0);
            ins.integer("order", i);
            ins.integer("markedForDeletion", 0);
            ins.real("modifiedDate", now - 30 * day);
            folders.push_back(ins.run());
        }
    }
    std::vector<qint64> contexts = none;
    {
        Insert ins(sql, QStringLiteral("Contexts"),
            { QStringLiteral("title"), QStringLiteral("contextID"), QStringLiteral("creationDate"),
                QStringLiteral("modifiedDate"), QStringLiteral("markedForDeletion"), QStringLiteral("useLocation"),
                QStringLiteral("alwaysShow") });
        for (int i = 1; i < p.contexts; ++i) {
            ins.text("title", QStringLiteral("@context %1").arg(i, 2, 10, QLatin1Char('0')));
            ins.integer("contextID", 200000 + i);
            ins.real("creationDate", now - 60 * day);
            ins.real("modifiedDate", now - 30 * day);
            ins.integer("markedForDeletion", 0);
            ins.integer("useLocation", 0);
            ins.integer("alwaysShow", 0);
            contexts.push_back(ins.run());
        }
    }
    std::vector<qint64> tags;
    {
        Insert ins(sql, QStringLiteral("Tags"),
            { QStringLiteral("title"), QStringLiteral("deleted"), QStringLiteral("isChecked") });
        for (int i = 0; i < p.tags; ++i) {
            ins.text("title", QStringLiteral("tag%1").arg(i, 3, 10, QLatin1Char('0')));
            ins.integer("deleted", 0);
            ins.integer("isChecked", 0);
            tags.push_back(ins.run());
        }
    }

    Insert task(sql, QStringLiteral("Tasks"),
        { QStringLiteral("title"), QStringLiteral("notes"), QStringLiteral("creationDate"),
            QStringLiteral("modifiedDate"), QStringLiteral("startDate"), QStringLiteral("dueDate"),
            QStringLiteral("complete"), QStringLiteral("completedDate"), QStringLiteral("star"),
            QStringLiteral("length"), QStringLiteral("reminder"), QStringLiteral("repeat"), QStringLiteral("taskID"),
            QStringLiteral("parentID"), QStringLiteral("childrenCount"), QStringLiteral("contextID"),
            QStringLiteral("priority"), QStringLiteral("state"), QStringLiteral("isNew"),
            QStringLiteral("deleteOnSync"), QStringLiteral("markedDeleted"), QStringLiteral("isCurrentLocation"),
            QStringLiteral("folders"), QStringLiteral("contexts"), QStringLiteral("states"),
            QStringLiteral("priorities") });
    Insert join(sql, tagsRel->joinTable, { tagsRel->joinSourceColumn, tagsRel->joinDestinationColumn });
    const QStringList &words = vocabulary();
    auto sentence = [&](int count) {
        QStringList out;
        for (int w = 0; w < count; ++w)
            out << words.at(pick(int(words.size())));
        return out;
    };

    for (int i = 0; i < p.tasks; ++i) {
        QStringList title = sentence(2 + pick(4));
        if (chance(0.01))
            title.insert(pick(int(title.size()) + 1), searchWord());
        task.text("title", title.join(QLatin1Char(' ')));
        if (chance(p.withNotes)) {
            QStringList notes = sentence(8 + pick(25));
            if (chance(0.02))
                notes.insert(pick(int(notes.size()) + 1), searchWord().left(1).toUpper() + searchWord().mid(1));
            task.text("notes", notes.join(QLatin1Char(' ')));
        } else {
            task.text("notes", QString());
        }
        const double created = now - (1 + pick(700)) * day;
        task.real("creationDate", created);
        task.real("modifiedDate", created + pick(100) * 3600.0);

        const double due = unit(rng);
        std::optional<double> dueDate;
        if (due < p.dueInPast)
            dueDate = now - (1 + pick(90)) * day - pick(86400);
        else if (due < p.dueInPast + p.dueInFuture)
            dueDate = now + (1 + pick(365)) * day + pick(86400);
        task.real("dueDate", dueDate);
        std::optional<double> startDate;
        if (chance(p.withStartDate))
            startDate = chance(0.5) ? now - (1 + pick(30)) * day : now + (1 + pick(60)) * day;
        task.real("startDate", startDate);

        const bool complete = chance(p.complete);
        task.integer("complete", complete ? 1 : 0);
        task.real("completedDate", complete ? std::optional<double>(now - pick(200) * day) : std::nullopt);
        task.integer("star", chance(0.1) ? 1 : 0);
        task.integer("length", chance(0.3) ? std::optional<qint64>(15 * (1 + pick(8))) : std::nullopt);
        task.integer("reminder", chance(0.05) ? 60 : 0);
        task.integer("repeat", 0);
        const bool synced = chance(0.7);
        task.integer("taskID", synced ? std::optional<qint64>(5000000 + i) : std::nullopt);
        task.integer("parentID", 0);
        task.integer("childrenCount", 0);
        const int context = pick(int(contexts.size()));
        const int state = pick(int(states.size()));
        const int priority = pick(int(priorities.size()));
        task.integer("contextID", context == 0 ? 0 : 200000 + context);
        task.integer("priority", priority - 1);
        task.integer("state", state);
        task.integer("isNew", synced ? 0 : 1);
        const bool trashed = chance(p.trashed);
        task.integer("deleteOnSync", trashed ? 1 : 0);
        task.integer("markedDeleted", trashed && chance(0.25) ? 1 : 0);
        task.integer("isCurrentLocation", chance(0.05) ? 1 : 0);
        task.integer("folders", folders.at(pick(int(folders.size()))));
        task.integer("contexts", contexts.at(context));
        task.integer("states", states.at(state));
        task.integer("priorities", priorities.at(priority));
        const qint64 row = task.run();

        const int tagCount = pick(p.maxTagsPerTask + 1);
        std::vector<qint64> chosen;
        for (int t = 0; t < tagCount && !tags.empty(); ++t) {
            const qint64 tag = tags.at(pick(int(tags.size())));
            if (std::find(chosen.begin(), chosen.end(), tag) != chosen.end())
                continue;
            chosen.push_back(tag);
            join.integer(tagsRel->joinSourceColumn.toLatin1().constData(), row);
            join.integer(tagsRel->joinDestinationColumn.toLatin1().constData(), tag);
            join.run();
        }
    }
    sql.exec("COMMIT");
    sql.exec("ANALYZE");
    sql.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

} // namespace detail

// The path of a store file ("Brevion.bvn") built with these parameters, reused from the cache when one was built
// before. Needs a QCoreApplication (the seeding runs through the store stack). Throws std::runtime_error when the
// store cannot be built.
inline QString storePath(const Parameters &p = parametersFromEnvironment())
{
    const QString folder = cacheRoot() + QLatin1Char('/') + p.key();
    const QString path = folder + QLatin1Char('/') + StoreStack::StoreFileName;
    if (QFileInfo::exists(path))
        return path;

    // Built in a scratch folder and renamed into place, so an interrupted build never leaves a half-filled store
    // where a later run would take it for a finished one.
    const QString scratch
        = cacheRoot() + QStringLiteral("/building-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        StoreStack stack(scratch);
        if (!stack.primaryStore())
            throw std::runtime_error(
                "store generator: cannot create a store: " + stack.openError().localizedDescription().toStdString());
        stack.initializeDataStore();
    }
    QElapsedTimer timer;
    timer.start();
    detail::fillStore(scratch + QLatin1Char('/') + StoreStack::StoreFileName, p);
    // Said once, when the cache gains a store: building the large one takes long enough to wonder about.
    std::fprintf(stderr, "store generator: built %d tasks in %.1f s, %.0f MB, cached in %s\n", p.tasks,
        double(timer.elapsed()) / 1000.0,
        double(QFileInfo(scratch + QLatin1Char('/') + StoreStack::StoreFileName).size()) / 1e6,
        qPrintable(QDir::toNativeSeparators(folder)));
    QDir(folder).removeRecursively();
    if (!QDir().rename(scratch, folder)) {
        // Another run finished the same store first: use that one.
        QDir(scratch).removeRecursively();
        if (!QFileInfo::exists(path))
            throw std::runtime_error("store generator: cannot move the built store into the cache");
    }
    return path;
}

// A private copy of a generated store (for benchmarks that write to it), in folder, as folder/Brevion.bvn.
inline QString copyOfStore(const QString &folder, const Parameters &p = parametersFromEnvironment())
{
    const QString source = storePath(p);
    QDir().mkpath(folder);
    const QString target = folder + QLatin1Char('/') + StoreStack::StoreFileName;
    QFile::remove(target);
    QFile::remove(target + QStringLiteral("-wal"));
    QFile::remove(target + QStringLiteral("-shm"));
    if (!QFile::copy(source, target))
        throw std::runtime_error("store generator: cannot copy the store");
    QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return target;
}

} // namespace StoreGenerator
