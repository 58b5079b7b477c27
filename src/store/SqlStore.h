// Small helpers over the sqlite3 C API shared by the coordinator and the contexts: prepared statements with
// RAII, binding QVariants by attribute type, reading columns back into the program's value types, and the
// collations that let sorts run in SQL with the same order as in memory.
#pragma once

#include "ManagedObjectModel.h"

#include <QCollatorSortKey>
#include <QHash>
#include <QString>
#include <QVariant>

#include <sqlite3.h>

namespace brevion::sql {

// Seconds since 1970 UTC (the file's date format) <-> QDateTime in UTC with millisecond precision.
double dateToSeconds(const QDateTime &date);
QDateTime secondsToDate(double seconds);

// Binds a value at position index (1-based); null binds NULL. Booleans and integers bind as integers, dates as
// REAL seconds, strings as UTF-16 text, byte arrays as blobs.
int bindValue(sqlite3_stmt *stmt, int index, const QVariant &value);
// Reads a column as the value of an attribute of the given type (NULL gives a null QVariant).
QVariant columnValue(sqlite3_stmt *stmt, int column, AttributeType type);
// The same for a column already taken with sqlite3_column_value (valid until the statement steps or resets).
QVariant storedValue(sqlite3_value *value, AttributeType type);

// Runs one statement without results; answers SQLITE_OK or the error code.
int exec(sqlite3 *db, const char *sql);
QString lastError(sqlite3 *db);

// Quotes an identifier for SQL ("order" -> "\"order\"").
QString quoted(const QString &identifier);

// Registers the collations used for sorting in SQL: BVN_NOCASE (QString case-insensitive compare) and
// BVN_LOCALIZED (QCollator, en_US-style case-insensitive). In-memory sorts use compareStrings() with the same rules.
void registerCollations(sqlite3 *db);
enum class StringComparison { Default, CaseInsensitive, Localized };
int compareStrings(const QString &a, const QString &b, StringComparison how);
// A key that orders like compareStrings(..., Localized), for sorting many strings in memory.
QCollatorSortKey localizedSortKey(const QString &text);

// One prepared statement, finalised on destruction.
class Statement
{
public:
    Statement() = default;
    Statement(sqlite3 *db, const QString &sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    Statement(Statement &&o) noexcept
        : m_stmt(o.m_stmt)
    {
        o.m_stmt = nullptr;
    }
    bool isValid() const { return m_stmt != nullptr; }
    sqlite3_stmt *get() const { return m_stmt; }
    int step() { return sqlite3_step(m_stmt); }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

// Prepared statements of one connection, prepared once and reset on each use.
class StatementCache
{
public:
    explicit StatementCache(sqlite3 *db = nullptr)
        : m_db(db)
    { }
    ~StatementCache();
    void setDatabase(sqlite3 *db) { m_db = db; }
    // A reset statement ready for binding, or nullptr when the SQL does not prepare.
    sqlite3_stmt *get(const QString &sql);
    void clear();

private:
    sqlite3 *m_db;
    QHash<QString, sqlite3_stmt *> m_cache;
};

} // namespace brevion::sql
