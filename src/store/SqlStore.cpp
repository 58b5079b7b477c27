/*
 * Moves values between QVariant and SQLite and prepares the statements that carry them.
 * bindValue() picks the SQLite type from what the QVariant holds, while storedValue() goes by the
 * attribute type, so a value can come back with another C++ type than it was bound with. The
 * registered collations call compareStrings(), which gives SQL and in-memory sorting one
 * comparison. Statement owns a single prepared statement; StatementCache keeps its statements by
 * SQL text and lends them out until clear().
 */
#include "SqlStore.h"
#include "FetchOrder.h"

#include <QCollator>
#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <cmath>

namespace brevion::sql {

double dateToSeconds(const QDateTime &date)
{
    return double(date.toMSecsSinceEpoch()) / 1000.0;
}

QDateTime secondsToDate(double seconds)
{
    // Rounding keeps the millisecond: 1.005 * 1000.0 comes out just under 1005 in binary floating
    // point, and a plain cast would give 1004.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

int bindValue(sqlite3_stmt *stmt, int index, const QVariant &value)
{
    // An empty string is not null: it goes on to the default case and is bound as text of length
    // 0.
    if (!value.isValid() || value.isNull())
        return sqlite3_bind_null(stmt, index);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return sqlite3_bind_int64(stmt, index, value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return sqlite3_bind_int64(stmt, index, value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return sqlite3_bind_double(stmt, index, value.toDouble());
    case QMetaType::QDateTime:
        return sqlite3_bind_double(stmt, index, dateToSeconds(value.toDateTime()));
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // The byte array dies at the end of this case, so SQLITE_TRANSIENT makes SQLite take its
        // own copy before the call returns.
        return sqlite3_bind_blob64(stmt, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
    }
    default: {
        const QByteArray text = value.toString().toUtf8();
        return sqlite3_bind_text64(
            stmt, index, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    }
}

QVariant columnValue(sqlite3_stmt *stmt, int column, AttributeType type)
{
    return storedValue(sqlite3_column_value(stmt, column), type);
}

QVariant storedValue(sqlite3_value *value, AttributeType type)
{
    // The sqlite3_value_* readers skip the statement checks that every sqlite3_column_* call repeats, which is
    // a good part of the cost of loading wide rows.
    const int storage = sqlite3_value_type(value);
    // NULL is settled before the type is looked at, because the numeric readers would turn it into
    // 0 and a date into 1970.
    if (storage == SQLITE_NULL)
        return QVariant();
    switch (type) {
    case AttributeType::String: {
        // The file is UTF-8: one conversion straight into the QString.
        const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(value));
        // The length is asked for after the text, since sqlite3_value_text() may convert the value
        // and the byte count must be that of the UTF-8 form.
        return QString::fromUtf8(text, sqlite3_value_bytes(value));
    }
    case AttributeType::Integer:
        return QVariant(qlonglong(sqlite3_value_int64(value)));
    case AttributeType::Boolean:
        // Answers an int, 1 or 0, not a bool; a stored 5 reads as 1.
        return QVariant(sqlite3_value_int64(value) != 0 ? 1 : 0);
    case AttributeType::Double:
        return QVariant(sqlite3_value_double(value));
    case AttributeType::Date:
        return QVariant(secondsToDate(sqlite3_value_double(value)));
    case AttributeType::Binary: {
        const auto *data = static_cast<const char *>(sqlite3_value_blob(value));
        return QVariant(QByteArray(data, sqlite3_value_bytes(value)));
    }
    }
    return QVariant();
}

int exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// SQLite keeps only the message of the latest call on the connection, so read it before making
// another one.
QString lastError(sqlite3 *db)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no database");
}

QString quoted(const QString &identifier)
{
    QString out = identifier;
    // Inner quotes are doubled before the outer ones are added: a"b becomes "a""b".
    out.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

namespace {
QCollator &localizedCollator()
{
    // QCollator instances must not be shared between threads; every connection lives on one thread.
    thread_local QCollator collator = [] {
        QCollator c { QLocale() };
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator;
}

int collate(void *arg, int lengthA, const void *a, int lengthB, const void *b)
{
    // SQLite gives lengths in bytes, so 6 bytes are 3 QChars. The strings borrow SQLite's memory
    // without copying and must not outlive this call.
    const QString sa = QString::fromRawData(static_cast<const QChar *>(a), lengthA / int(sizeof(QChar)));
    const QString sb = QString::fromRawData(static_cast<const QChar *>(b), lengthB / int(sizeof(QChar)));
    return compareStrings(sa, sb, *static_cast<StringComparison *>(arg));
}

// SQLite keeps the addresses of these two and passes one to collate() as arg, so they have to live
// as long as the connections do.
StringComparison caseInsensitive = StringComparison::CaseInsensitive;
StringComparison localized = StringComparison::Localized;
} // namespace

void registerCollations(sqlite3 *db)
{
    sqlite3_create_collation_v2(db, "BVN_NOCASE", SQLITE_UTF16_ALIGNED, &caseInsensitive, collate, nullptr);
    sqlite3_create_collation_v2(db, "BVN_LOCALIZED", SQLITE_UTF16_ALIGNED, &localized, collate, nullptr);
}

int compareStrings(const QString &a, const QString &b, StringComparison how)
{
    int r = 0;
    switch (how) {
    case StringComparison::Default:
        r = a.compare(b);
        break;
    case StringComparison::CaseInsensitive:
        r = a.compare(b, Qt::CaseInsensitive);
        break;
    case StringComparison::Localized:
        r = localizedCollator().compare(a, b);
        break;
    }
    // Reduced to -1, 0 or 1, so callers can test for exact values whatever distance the comparison
    // gave.
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

QCollatorSortKey localizedSortKey(const QString &text)
{
    return store::caselessSortKey(localizedCollator(), text);
}

Statement::Statement(sqlite3 *db, const QString &sql)
{
    // The length is in bytes, two per QChar: 10 characters are passed as 20. On failure the
    // pointer ends up null, which is what isValid() tests.
    if (sqlite3_prepare16_v2(db, sql.utf16(), int(sql.size() * sizeof(QChar)), &m_stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
    }
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

StatementCache::~StatementCache()
{
    clear();
}

// The cache keeps ownership, so callers must not finalise the result. The same SQL text gives the
// same statement, and asking again resets it, which ends a row loop still running on it.
sqlite3_stmt *StatementCache::get(const QString &sql)
{
    auto it = m_cache.find(sql);
    if (it != m_cache.end()) {
        sqlite3_reset(*it);
        // A reset alone keeps the old bindings, and a parameter left unbound would silently reuse
        // the last value.
        sqlite3_clear_bindings(*it);
        return *it;
    }
    sqlite3_stmt *stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long. SQL that fails to
    // prepare is not cached and is tried again on the next call.
    if (sqlite3_prepare_v3(m_db, sql.toUtf8().constData(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr)
        != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    m_cache.insert(sql, stmt);
    return stmt;
}

// Pointers handed out by get() dangle after this. It has to run while the connection is still
// open.
void StatementCache::clear()
{
    for (sqlite3_stmt *stmt : std::as_const(m_cache))
        sqlite3_finalize(stmt);
    m_cache.clear();
}

} // namespace brevion::sql
