#include "SearchIndex.h"

#include "Logging.h"
#include "PersistentStoreCoordinator.h"
#include "PredicateNode.h"
#include "SqlStore.h"
#include "UnicodeFolding.h"

#include <QHash>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace brevion;

namespace searchindex {

namespace {

constexpr int FoldFlags = unicodefolding::CaseInsensitive | unicodefolding::DiacriticInsensitive;
// Rows per build transaction: short enough that a save waiting for the write lock hardly notices.
constexpr int BuildBatch = 1000;
// Saves of this process that are waiting for or holding the write lock.
std::atomic<int> savesWaiting { 0 };

// The text the index compares: folded as [cd] folds, then decomposed and without marks. Decomposing and dropping
// marks maps a text character by character, so it keeps every substring, which the recomposition at the end of
// fold() does not always do (a Hangul syllable can take in a following jamo). Both [c] and [cd] folding map to this
// same key, so whenever either matches, the key of the text contains the key of the search text.
QString searchKey(const QString &text)
{
    const QString decomposed = unicodefolding::fold(text, FoldFlags).normalized(QString::NormalizationForm_D);
    QString key;
    key.reserve(decomposed.size());
    for (qsizetype i = 0; i < decomposed.size(); ++i) {
        char32_t c = decomposed.at(i).unicode();
        const bool pair
            = QChar::isHighSurrogate(c) && i + 1 < decomposed.size() && decomposed.at(i + 1).isLowSurrogate();
        if (pair)
            c = QChar::surrogateToUcs4(decomposed.at(i), decomposed.at(i + 1));
        const QChar::Category category = QChar::category(c);
        if (category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining
            && category != QChar::Mark_Enclosing) {
            key.append(decomposed.at(i));
            if (pair)
                key.append(decomposed.at(i + 1));
        }
        if (pair)
            ++i;
    }
    return key;
}

QString foldedField(const QVariant &value)
{
    return value.isNull() ? QString() : searchKey(value.toString());
}

// A comparison the index can serve when its text is long enough: CONTAINS[c] or [cd] of a text in title or notes.
bool isTextSearch(const Predicate::Node &n)
{
    using predicate::ComparisonOp;
    using predicate::Expression;
    return n.kind == Predicate::Node::Kind::Comparison && n.op == ComparisonOp::Contains
        && (n.options & predicate::CaseInsensitive) && n.lhs && n.rhs && n.lhs->kind == Expression::Kind::KeyPath
        && n.rhs->kind == Expression::Kind::Constant && n.rhs->constant.metaType().id() == QMetaType::QString
        && (n.lhs->name == QLatin1String("title") || n.lhs->name == QLatin1String("notes"));
}

bool searchesText(const Predicate::Node &n)
{
    if (isTextSearch(n))
        return true;
    for (const auto &child : n.children)
        if (child && searchesText(*child))
            return true;
    return false;
}

// The phrase for one comparison, or empty when the index cannot serve it.
QString phraseOf(const Predicate::Node &n)
{
    if (!isTextSearch(n))
        return {};
    QString folded = searchKey(n.rhs->constant.toString());
    // A trigram index cannot find fewer than three characters.
    if (folded.toUcs4().size() < 3)
        return {};
    folded.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + folded + QLatin1Char('"');
}

QString expressionOf(const Predicate::Node &n)
{
    switch (n.kind) {
    case Predicate::Node::Kind::Comparison:
        return phraseOf(n);
    case Predicate::Node::Kind::Or: {
        // Every alternative must be narrowed, or a record accepted by another one would be missed.
        QStringList parts;
        for (const auto &child : n.children) {
            const QString part = child ? expressionOf(*child) : QString();
            if (part.isEmpty())
                return {};
            if (!parts.contains(part))
                parts << part;
        }
        return parts.size() == 1 ? parts.first() : QLatin1Char('(') + parts.join(QLatin1String(") OR (")) + u')';
    }
    case Predicate::Node::Kind::And: {
        // One narrowed conjunct is enough; the others are left to the predicate.
        QStringList parts;
        for (const auto &child : n.children) {
            const QString part = child ? expressionOf(*child) : QString();
            if (!part.isEmpty() && !parts.contains(part))
                parts << part;
        }
        return parts.size() <= 1 ? parts.value(0) : QLatin1Char('(') + parts.join(QLatin1String(") AND (")) + u')';
    }
    default:
        return {};
    }
}

// Background builds, one per store file in this process. The thread reads and writes only through its own
// connection.
class Builds
{
public:
    ~Builds()
    {
        QMutexLocker lock(&m_mutex);
        for (auto &b : m_builds) {
            b->stop = true;
            QMutexLocker joining(&b->joinMutex);
            if (b->thread.joinable())
                b->thread.join();
        }
    }

    void start(const PersistentStoreCoordinator *coordinator)
    {
        QMutexLocker lock(&m_mutex);
        const QString path = coordinator->storePath();
        // Keyed by identity too: a new store made where an old one was gets its own build.
        const QString key = path + QLatin1Char('\n') + coordinator->storeUUID();
        if (path.isEmpty() || m_builds.contains(key))
            return;
        sqlite3 *db = coordinator->openConnection();
        if (!db)
            return;
        auto build = std::make_shared<Build>();
        build->thread = std::thread([db, b = build.get(), path] {
            run(db, b->stop, path);
            sqlite3_close_v2(db);
        });
        m_builds.insert(key, build);
    }

    void wait(const PersistentStoreCoordinator *coordinator)
    {
        std::shared_ptr<Build> b;
        {
            QMutexLocker lock(&m_mutex);
            b = m_builds.value(coordinator->storePath() + QLatin1Char('\n') + coordinator->storeUUID());
        }
        if (b) {
            QMutexLocker lock(&b->joinMutex);
            if (b->thread.joinable())
                b->thread.join();
        }
    }

private:
    struct Build
    {
        std::thread thread;
        std::atomic<bool> stop { false };
        QMutex joinMutex;
    };

    static void run(sqlite3 *db, const std::atomic<bool> &stop, const QString &path)
    {
        auto failed = [&](const char *what) {
            qCWarning(lcStore) << "The search index could not be built:" << what << sql::lastError(db);
            sql::exec(db, "ROLLBACK");
        };
        if (sql::exec(db, "BEGIN IMMEDIATE") != SQLITE_OK)
            return failed("begin");
        if (sql::exec(db,
                "CREATE VIRTUAL TABLE IF NOT EXISTS \"Z_TASKSEARCH\" USING fts5(\"text\", "
                "tokenize='trigram case_sensitive 1')")
                != SQLITE_OK
            || sql::exec(db,
                   "CREATE TABLE IF NOT EXISTS \"Z_TASKSEARCHSTATE\" (\"id\" INTEGER PRIMARY KEY CHECK (\"id\" = 1), "
                   "\"builtThrough\" INTEGER NOT NULL, \"complete\" INTEGER NOT NULL)")
                != SQLITE_OK
            || sql::exec(db, "INSERT OR IGNORE INTO \"Z_TASKSEARCHSTATE\" VALUES (1, 0, 0)") != SQLITE_OK
            || sql::exec(db, "COMMIT") != SQLITE_OK)
            return failed("create");
        qCDebug(lcStore) << "Building the search index of" << path;
        // Rows up to builtThrough are kept in step by every save; each batch adds the next rows as they are now.
        while (!stop) {
            // A save would otherwise wait in SQLite's busy handler while batch after batch takes the lock first.
            while (savesWaiting.load() > 0 && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (stop)
                return;
            if (sql::exec(db, "BEGIN IMMEDIATE") != SQLITE_OK)
                return failed("begin");
            sql::Statement state(
                db, QStringLiteral("SELECT \"builtThrough\", \"complete\" FROM \"Z_TASKSEARCHSTATE\""));
            if (!state.isValid() || state.step() != SQLITE_ROW)
                return failed("state");
            if (sqlite3_column_int(state.get(), 1)) {
                sql::exec(db, "COMMIT");
                return;
            }
            qint64 last = sqlite3_column_int64(state.get(), 0);
            sql::Statement rows(db,
                QStringLiteral("SELECT \"Z_PK\", \"title\", \"notes\" FROM \"Tasks\" WHERE \"Z_PK\" > ?1 "
                               "ORDER BY \"Z_PK\" LIMIT %1")
                    .arg(BuildBatch));
            if (!rows.isValid())
                return failed("read");
            sqlite3_bind_int64(rows.get(), 1, last);
            int count = 0;
            int rc;
            QString failure;
            RowWriter writer(db);
            while ((rc = rows.step()) == SQLITE_ROW) {
                last = sqlite3_column_int64(rows.get(), 0);
                const QVariant title = sql::columnValue(rows.get(), 1, AttributeType::String);
                const QVariant notes = sql::columnValue(rows.get(), 2, AttributeType::String);
                if (!writer.write(last, title, notes, &failure))
                    return failed("write");
                ++count;
            }
            if (rc != SQLITE_DONE)
                return failed("read");
            sql::Statement done(
                db, QStringLiteral("UPDATE \"Z_TASKSEARCHSTATE\" SET \"builtThrough\" = ?1, \"complete\" = ?2"));
            if (!done.isValid())
                return failed("state");
            sqlite3_bind_int64(done.get(), 1, last);
            sqlite3_bind_int(done.get(), 2, count < BuildBatch ? 1 : 0);
            if (done.step() != SQLITE_DONE || sql::exec(db, "COMMIT") != SQLITE_OK)
                return failed("commit");
            if (count < BuildBatch) {
                qCDebug(lcStore) << "The search index of" << path << "is complete";
                return;
            }
        }
    }

    QMutex m_mutex;
    QHash<QString, std::shared_ptr<Build>> m_builds;
};

Builds &builds()
{
    static Builds b;
    return b;
}

} // namespace

QString shadowText(const QVariant &title, const QVariant &notes)
{
    // A line break between the fields: a phrase spanning it only adds a candidate that the predicate then turns
    // down.
    return foldedField(title) + QLatin1Char('\n') + foldedField(notes);
}

SaveTurn::SaveTurn()
{
    ++savesWaiting;
}

SaveTurn::~SaveTurn()
{
    --savesWaiting;
}

bool exists(sqlite3 *db)
{
    sql::Statement stmt(
        db, QStringLiteral("SELECT 1 FROM \"sqlite_master\" WHERE \"type\" = 'table' AND \"name\" = 'Z_TASKSEARCH'"));
    return stmt.isValid() && stmt.step() == SQLITE_ROW;
}

bool isComplete(sqlite3 *db)
{
    if (!exists(db))
        return false;
    sql::Statement stmt(db, QStringLiteral("SELECT \"complete\" FROM \"Z_TASKSEARCHSTATE\""));
    return stmt.isValid() && stmt.step() == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) == 1;
}

RowWriter::RowWriter(sqlite3 *db)
    : m_db(db)
    , m_delete(db, QStringLiteral("DELETE FROM \"Z_TASKSEARCH\" WHERE \"rowid\" = ?1"))
    , m_insert(db, QStringLiteral("INSERT INTO \"Z_TASKSEARCH\" (\"rowid\", \"text\") VALUES (?1, ?2)"))
{ }

bool RowWriter::stepDone(sqlite3_stmt *stmt, QString *failure)
{
    const bool done = stmt && sqlite3_step(stmt) == SQLITE_DONE;
    if (!done && failure)
        *failure = sql::lastError(m_db);
    if (stmt)
        sqlite3_reset(stmt);
    return done;
}

bool RowWriter::remove(qint64 pk, QString *failure)
{
    if (m_delete.isValid())
        sqlite3_bind_int64(m_delete.get(), 1, pk);
    return stepDone(m_delete.get(), failure);
}

bool RowWriter::write(qint64 pk, const QVariant &title, const QVariant &notes, QString *failure)
{
    if (!remove(pk, failure))
        return false;
    if (m_insert.isValid()) {
        sqlite3_bind_int64(m_insert.get(), 1, pk);
        sql::bindValue(m_insert.get(), 2, shadowText(title, notes));
    }
    return stepDone(m_insert.get(), failure);
}

QString matchExpression(const Predicate &predicate)
{
    return predicate.isNull() ? QString() : expressionOf(*predicate.root());
}

bool narrow(sqlite3 *db, const PersistentStoreCoordinator *coordinator, const QString &entityName,
    const Predicate &predicate, SqlFragment &fragment)
{
    if (entityName != QLatin1String("Tasks") || !fragment.joins.isEmpty() || fragment.where.isEmpty())
        return false;
    if (predicate.isNull() || !searchesText(*predicate.root()))
        return false;
    // Any text search starts the build, a first letter too, so that the letters typed after it find the index.
    if (!isComplete(db)) {
        if (coordinator)
            buildInBackground(coordinator);
        return false;
    }
    const QString expression = matchExpression(predicate);
    if (expression.isEmpty())
        return false;
    fragment.where
        = QStringLiteral("t0.\"Z_PK\" IN (SELECT \"rowid\" FROM \"Z_TASKSEARCH\" WHERE \"Z_TASKSEARCH\" MATCH ?) AND (")
        + fragment.where + QLatin1Char(')');
    fragment.binds.prepend(expression);
    return true;
}

void buildInBackground(const PersistentStoreCoordinator *coordinator)
{
    builds().start(coordinator);
}

void waitForBuild(const PersistentStoreCoordinator *coordinator)
{
    builds().wait(coordinator);
}

} // namespace searchindex
