#include "PersistentStoreCoordinator.h"

#include "Logging.h"
#include "Predicate.h"
#include "SqlStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <sqlite3.h>

using namespace brevion;

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("PersistentStoreCoordinator", text);
}

Error storeError(int code, const QString &description, const QString &path, const QString &detail = QString())
{
    QVariantMap info{{QStringLiteral("path"), path}};
    if (!detail.isEmpty())
        info.insert(QStringLiteral("reason"), detail);
    // The user has to know which file is meant.
    const QString told = path.isEmpty() || code == Error::StoreFolderFailed
        ? description
        : QCoreApplication::translate("PersistentStoreCoordinator", "%1\n\nFile: %2")
              .arg(description, QDir::toNativeSeparators(path));
    return Error(Error::StoreDomain, code, told, info);
}

// Closes a connection when the scope ends (error paths included).
struct ConnectionGuard
{
    sqlite3 *db = nullptr;
    ~ConnectionGuard() { sqlite3_close_v2(db); }
};

const QByteArray sqliteHeader("SQLite format 3\0", 16);
} // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(const ManagedObjectModel &model) : m_model(model)
{
    // SQLite's allocation statistics take a global mutex on every allocation; nothing here reads them. This only
    // takes effect before SQLite's first use in the process and is refused harmlessly after it.
    static const int memStatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    Q_UNUSED(memStatus);
    for (const EntityDescription &entity : m_model.entities()) {
        QHash<QString, int> indexes;
        for (int i = 0; i < entity.propertyCount(); ++i)
            indexes.insert(entity.propertyName(i), i);
        m_propertyIndexes.insert(&entity, indexes);
    }
}

PersistentStoreCoordinator::~PersistentStoreCoordinator() = default;

int PersistentStoreCoordinator::propertyIndex(const EntityDescription *entity, const QString &key) const
{
    const auto it = m_propertyIndexes.constFind(entity);
    if (it == m_propertyIndexes.constEnd())
        return entity ? entity->propertyIndex(key) : -1;
    return it->value(key, -1);
}

bool PersistentStoreCoordinator::addStore(const QString &path, Error *error)
{
    Error failure;
    const bool ok = QFileInfo::exists(path) ? openExisting(path, &failure) : createNew(path, &failure);
    if (!ok) {
        qCWarning(lcStore) << "Store not opened:" << failure.toString();
        if (error)
            *error = failure;
        return false;
    }
    m_path = path;
    qCInfo(lcStore) << "Store opened" << path << "uuid" << m_uuid;
    return true;
}

bool PersistentStoreCoordinator::openExisting(const QString &path, Error *error)
{
    // Every check below reads only: a file we refuse must stay exactly as it was.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = storeError(Error::StoreOpenFailed, tr("The store file could not be opened."), path, file.errorString());
        return false;
    }
    const QByteArray header = file.read(100);
    file.close();
    if (header.size() < 100 || !header.startsWith(sqliteHeader)) {
        *error = storeError(Error::StoreOpenFailed, tr("The file is not a Brevion store."), path);
        return false;
    }

    ConnectionGuard ro;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &ro.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = storeError(Error::StoreOpenFailed, tr("The store file could not be opened."), path,
                            sql::lastError(ro.db));
        return false;
    }
    sqlite3_busy_timeout(ro.db, 10000);

    {
        sql::Statement check(ro.db, QStringLiteral("PRAGMA quick_check"));
        const int rc = check.isValid() ? check.step() : sqlite3_errcode(ro.db);
        if (rc == SQLITE_NOTADB) {
            *error = storeError(Error::StoreOpenFailed, tr("The file is not a Brevion store."), path,
                                sql::lastError(ro.db));
            return false;
        }
        const QString result = rc == SQLITE_ROW
            ? QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(check.get(), 0)))
            : sql::lastError(ro.db);
        if (rc != SQLITE_ROW || result != QLatin1String("ok")) {
            *error = storeError(Error::StoreDamaged, tr("The store file is damaged and cannot be opened."), path,
                                result);
            return false;
        }
    }

    QString uuid;
    {
        sql::Statement meta(ro.db, QStringLiteral("SELECT \"value\" FROM \"Z_METADATA\" WHERE \"key\" = 'uuid'"));
        if (meta.isValid() && meta.step() == SQLITE_ROW)
            uuid = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(meta.get(), 0)));
    }
    if (uuid.isEmpty()) {
        *error = storeError(Error::StoreOpenFailed, tr("The file is not a Brevion store."), path,
                            QStringLiteral("no store identity"));
        return false;
    }

    int version = -1;
    {
        sql::Statement pragma(ro.db, QStringLiteral("PRAGMA user_version"));
        if (pragma.isValid() && pragma.step() == SQLITE_ROW)
            version = sqlite3_column_int(pragma.get(), 0);
    }
    if (version != ManagedObjectModel::schemaVersion()) {
        *error = storeError(Error::StoreSchemaMismatch,
                            tr("The store was made by another version of Brevion and cannot be opened."), path,
                            QStringLiteral("schema version %1, expected %2")
                                .arg(version)
                                .arg(ManagedObjectModel::schemaVersion()));
        return false;
    }

    for (const EntityDescription &entity : m_model.entities()) {
        QStringList columns{QStringLiteral("\"Z_PK\""), QStringLiteral("\"Z_OPT\"")};
        for (const auto &a : entity.attributes)
            columns << sql::quoted(a.name);
        for (const auto &r : entity.relationships)
            if (r.hasColumn())
                columns << sql::quoted(r.name);
        QStringList probes{QStringLiteral("SELECT %1 FROM %2 LIMIT 0")
                               .arg(columns.join(QLatin1Char(',')), sql::quoted(entity.tableName()))};
        for (const auto &r : entity.relationships)
            if (r.isManyToMany())
                probes << QStringLiteral("SELECT %1, %2 FROM %3 LIMIT 0")
                              .arg(sql::quoted(r.joinSourceColumn), sql::quoted(r.joinDestinationColumn),
                                   sql::quoted(r.joinTable));
        for (const QString &probe : probes) {
            sql::Statement stmt(ro.db, probe);
            if (!stmt.isValid()) {
                *error = storeError(Error::StoreOpenFailed, tr("The file is not a Brevion store."), path,
                                    sql::lastError(ro.db));
                return false;
            }
        }
    }
    sqlite3_close_v2(ro.db);
    ro.db = nullptr;

    m_uuid = uuid.toLower();
    m_path = path;
    // A first read-write connection puts an old store into WAL mode; it fails on a read-only file.
    Error openError;
    sqlite3 *rw = openConnection(&openError);
    if (!rw) {
        m_path.clear();
        m_uuid.clear();
        *error = openError;
        return false;
    }
    sqlite3_close_v2(rw);
    return true;
}

bool PersistentStoreCoordinator::createNew(const QString &path, Error *error)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        *error = storeError(Error::StoreFolderFailed, tr("The folder for the store could not be created."),
                            info.absolutePath());
        return false;
    }
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    ConnectionGuard db;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE;
    bool ok = sqlite3_open_v2(QFile::encodeName(path).constData(), &db.db, flags, nullptr) == SQLITE_OK;
    QString failure;
    auto run = [&](const QString &statement) {
        if (!ok)
            return;
        sql::Statement stmt(db.db, statement);
        const int rc = stmt.isValid() ? stmt.step() : sqlite3_errcode(db.db);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            ok = false;
            failure = sql::lastError(db.db);
        }
    };
    if (!ok)
        failure = sql::lastError(db.db);
    run(QStringLiteral("PRAGMA journal_mode=WAL"));
    run(QStringLiteral("BEGIN IMMEDIATE"));
    for (const QString &statement : m_model.creationStatements())
        run(statement);
    run(QStringLiteral("INSERT INTO \"Z_METADATA\" (\"key\", \"value\") VALUES ('uuid', '%1')").arg(uuid));
    run(QStringLiteral("INSERT INTO \"Z_METADATA\" (\"key\", \"value\") VALUES ('schema', %1)")
            .arg(ManagedObjectModel::schemaVersion()));
    run(QStringLiteral("PRAGMA user_version = %1").arg(ManagedObjectModel::schemaVersion()));
    run(QStringLiteral("COMMIT"));
    sqlite3_close_v2(db.db);
    db.db = nullptr;
    if (!ok) {
        // Only a file this call made is removed; SQLITE_OPEN_EXCLUSIVE refused to touch any other.
        if (!failure.contains(QLatin1String("exists"))) {
            QFile::remove(path);
            QFile::remove(path + QStringLiteral("-wal"));
            QFile::remove(path + QStringLiteral("-shm"));
        }
        *error = storeError(Error::StoreOpenFailed, tr("The store file could not be created."), path, failure);
        return false;
    }
    m_uuid = uuid;
    return true;
}

bool PersistentStoreCoordinator::hasStore() const
{
    return !m_path.isEmpty();
}

QString PersistentStoreCoordinator::storePath() const
{
    return m_path;
}

QUrl PersistentStoreCoordinator::url() const
{
    return m_path.isEmpty() ? QUrl() : QUrl::fromLocalFile(m_path);
}

QString PersistentStoreCoordinator::storeUUID() const
{
    return m_uuid;
}

sqlite3 *PersistentStoreCoordinator::openConnection(Error *error) const
{
    if (m_path.isEmpty()) {
        if (error)
            *error = Error(Error::StoreDomain, Error::NoStore, tr("There is no store to read from or write to."));
        return nullptr;
    }
    sqlite3 *db = nullptr;
    // Each connection is used by one thread only (its context's), so SQLite's own mutexes are not needed.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &db, flags, nullptr) != SQLITE_OK) {
        const QString reason = sql::lastError(db);
        sqlite3_close_v2(db);
        if (error)
            *error = storeError(Error::StoreOpenFailed, tr("The store file could not be opened."), m_path, reason);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_extended_result_codes(db, 1);
    // WAL with synchronous=NORMAL: a killed process never loses or half-writes a committed save; only a power
    // cut can lose the last commits, and even then the file stays consistent.
    bool ok = true;
    {
        sql::Statement wal(db, QStringLiteral("PRAGMA journal_mode=WAL"));
        ok = wal.isValid() && wal.step() == SQLITE_ROW
            && QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(wal.get(), 0))) == "wal";
    }
    ok = ok && sql::exec(db, "PRAGMA foreign_keys=ON") == SQLITE_OK;
    ok = ok && sql::exec(db, "PRAGMA synchronous=NORMAL") == SQLITE_OK;
    // The lists read rows scattered over the whole task table; with SQLite's default 2 MB cache every list reads
    // most of its pages from the file again. 16 MB keeps the pages the lists of a store of 100,000 tasks read
    // again (the warm lists are no faster with 32 MB, and 8 MB slows the Trash list), is only taken as pages are
    // read, and leaves room under the resident goal for the two connections.
    ok = ok && sql::exec(db, "PRAGMA cache_size=-16000") == SQLITE_OK;
    if (!ok) {
        const QString reason = sql::lastError(db);
        sqlite3_close_v2(db);
        if (error)
            *error = storeError(Error::StoreOpenFailed, tr("The store file could not be opened for writing."),
                                m_path, reason);
        return nullptr;
    }
    sql::registerCollations(db);
    Predicate::registerSqlFunctions(db);
    return db;
}

ObjectID PersistentStoreCoordinator::objectIDForURIRepresentation(const QUrl &uri) const
{
    if (!uri.isValid() || uri.scheme() != QLatin1String("x-brevion") || m_uuid.isEmpty()
        || uri.host().compare(m_uuid, Qt::CaseInsensitive) != 0)
        return ObjectID();
    const QStringList parts = uri.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() != 2 || !m_model.entity(parts.at(0)) || parts.at(1).size() < 2)
        return ObjectID();
    bool ok = false;
    const qint64 number = parts.at(1).mid(1).toLongLong(&ok);
    if (!ok || number <= 0)
        return ObjectID();
    ObjectID id;
    id.entity = parts.at(0);
    if (parts.at(1).at(0) == QLatin1Char('p'))
        id.pk = number;
    else if (parts.at(1).at(0) == QLatin1Char('t'))
        id.temporary = number;
    else
        return ObjectID();
    return id;
}

QUrl PersistentStoreCoordinator::uriRepresentation(const ObjectID &id) const
{
    if (id.isNull() || (id.pk == 0 && id.temporary == 0))
        return QUrl();
    QUrl url;
    url.setScheme(QStringLiteral("x-brevion"));
    url.setHost(m_uuid);
    url.setPath(QStringLiteral("/%1/%2%3")
                    .arg(id.entity)
                    .arg(id.pk ? QLatin1Char('p') : QLatin1Char('t'))
                    .arg(id.pk ? id.pk : id.temporary));
    return url;
}

qint64 PersistentStoreCoordinator::nextTemporaryID()
{
    return m_nextTemporary.fetch_add(1);
}
