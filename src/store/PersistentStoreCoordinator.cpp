#include "PersistentStoreCoordinator.h"

#include "Logging.h"
#include "Predicate.h"
#include "SqlStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QSysInfo>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brevion;

namespace {
QString tr(const char *text)
{
    return QCoreApplication::translate("PersistentStoreCoordinator", text);
}

// reason is shown to the user when showReason is set (a read-only folder, a lock held by another program: what to
// do about it follows from it); otherwise it only goes into the error's information for the log.
Error storeError(int code, const QString &description, const QString &path, const QString &detail = QString(),
    bool showReason = false)
{
    QVariantMap info { { QStringLiteral("path"), path } };
    if (!detail.isEmpty())
        info.insert(QStringLiteral("reason"), detail);
    QString told = description;
    if (showReason && !detail.isEmpty())
        told = QCoreApplication::translate("PersistentStoreCoordinator", "%1\n\nReason: %2").arg(told, detail);
    // The user has to know which file is meant.
    if (!path.isEmpty() && code != Error::StoreFolderFailed)
        told = QCoreApplication::translate("PersistentStoreCoordinator", "%1\n\nFile: %2")
                   .arg(told, QDir::toNativeSeparators(path));
    return Error(Error::StoreDomain, code, told, info);
}

// Why the file (when it exists) or its folder cannot be written; empty when both can. access() is asked rather than
// the permission bits: it also knows read-only mounts and immutable files, which hold for root too.
QString whyNotWritable(const QString &path)
{
    const QFileInfo info(path);
    QStringList candidates { info.absolutePath() };
    if (info.exists())
        candidates.prepend(path);
    for (const QString &candidate : std::as_const(candidates)) {
        if (::access(QFile::encodeName(candidate).constData(), W_OK) != 0) {
            const int code = errno;
            return QStringLiteral("%1 (%2)").arg(qt_error_string(code), QDir::toNativeSeparators(candidate));
        }
    }
    return QString();
}

Error readOnlyError(const QString &path, const QString &reason)
{
    return storeError(Error::StoreReadOnly,
        tr("The store cannot be opened for writing: the file or its folder is read-only."), path, reason, true);
}

Error busyError(const QString &path, const QString &reason)
{
    return storeError(Error::StoreBusy,
        tr("The store file is locked by another program. Close the program that uses it and try again."), path, reason,
        true);
}

// What a failed SQLite call while opening or checking the file means. Only SQLite's own verdict on the content
// calls a file damaged; a file that cannot be read, written or locked just now is reported as such, so that nobody
// throws away a good store.
Error sqliteFailure(int rc, const QString &reason, const QString &path)
{
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
        return storeError(Error::StoreDamaged, tr("The store file is damaged and cannot be opened."), path, reason);
    case SQLITE_NOTADB:
        return storeError(Error::StoreOpenFailed, tr("The file is not a Brevion store."), path, reason);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return busyError(path, reason);
    default:
        break;
    }
    const QString notWritable = whyNotWritable(path);
    if (!notWritable.isEmpty())
        return readOnlyError(path, reason.isEmpty() ? notWritable : reason + QStringLiteral("; ") + notWritable);
    if ((rc & 0xff) == SQLITE_READONLY)
        return readOnlyError(path, reason);
    return storeError(Error::StoreOpenFailed, tr("The store file could not be opened."), path, reason, true);
}

// Closes a connection when the scope ends (error paths included).
struct ConnectionGuard
{
    sqlite3 *db = nullptr;
    ~ConnectionGuard() { sqlite3_close_v2(db); }
};

const QByteArray sqliteHeader("SQLite format 3\0", 16);

// How long the checks at open wait for a lock of another program: nothing of Brevion's own can hold one then (the
// lock file keeps other Brevions out), so a long wait only delays telling the user.
constexpr int openBusyTimeoutMs = 2000;

// What the file is now, as far as the note of a clean close needs it: any write changes its size or its modification
// time, and a file put in its place has another inode. Empty when the file cannot be looked at.
QByteArray fileState(const QString &file, struct timespec *modified = nullptr)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return QByteArray();
    if (modified)
        *modified = st.st_mtim;
    return QByteArrayLiteral("brevion-closed 1 ") + QByteArray::number(qint64(st.st_size)) + ' '
        + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' + QByteArray::number(qint64(st.st_mtim.tv_nsec)) + ' '
        + QByteArray::number(quint64(st.st_ino)) + ' ' + QByteArray::number(quint64(st.st_dev)) + '\n';
}

bool later(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

QString canonicalFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
}

int stopWhenCancelled(void *cancel)
{
    return static_cast<const std::atomic<bool> *>(cancel)->load(std::memory_order_relaxed) ? 1 : 0;
}

// Runs quick_check on db; false with error filled when it fails or finds a fault (told: what the user reads then).
bool runQuickCheck(sqlite3 *db, const QString &path, const QString &told, Error *error)
{
    sql::Statement check(db, QStringLiteral("PRAGMA quick_check"));
    const int rc = check.isValid() ? check.step() : sqlite3_extended_errcode(db);
    if (rc != SQLITE_ROW) {
        if (error)
            *error = (rc & 0xff) == SQLITE_CORRUPT ? storeError(Error::StoreDamaged, told, path, sql::lastError(db))
                                                   : sqliteFailure(rc, sql::lastError(db), path);
        return false;
    }
    const QString result = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(check.get(), 0)));
    if (result != QLatin1String("ok")) {
        if (error)
            *error = storeError(Error::StoreDamaged, told, path, result);
        return false;
    }
    return true;
}
} // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(const ManagedObjectModel &model)
    : m_model(model)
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

PersistentStoreCoordinator::~PersistentStoreCoordinator()
{
    noteCleanClose();
}

QString PersistentStoreCoordinator::closedNotePath(const QString &path)
{
    return canonicalFile(path) + QStringLiteral(".closed");
}

bool PersistentStoreCoordinator::closedCleanly(const QString &path) const
{
    // A journal beside the file means a connection was still open when its process ended.
    const QString file = canonicalFile(path);
    if (QFileInfo::exists(file + QStringLiteral("-wal")) || QFileInfo::exists(file + QStringLiteral("-journal")))
        return false;
    QFile note(closedNotePath(path));
    if (!note.open(QIODevice::ReadOnly))
        return false;
    struct timespec modified
    {
    };
    const QByteArray state = fileState(file, &modified);
    struct timespec noted
    {
    };
    // File times tick coarsely (a few milliseconds): a write in the tick of the note's own writing could leave the
    // file's time as noted. noteCleanClose() waits for a later tick, so a note that is not later than the file's
    // time was not written by it.
    return !state.isEmpty() && fileState(note.fileName(), &noted).size() > 0 && later(noted, modified)
        && note.read(state.size() + 1) == state;
}

void PersistentStoreCoordinator::noteCleanClose()
{
    if (m_path.isEmpty())
        return;
    const QString file = canonicalFile(m_path);
    // The last connection to close folds the journal into the file and removes it; one still there belongs to a
    // connection that outlives the coordinator, which may yet write.
    if (QFileInfo::exists(file + QStringLiteral("-wal")) || QFileInfo::exists(file + QStringLiteral("-journal"))) {
        qCInfo(lcStore) << "Store closed with a connection still open; it is checked again at the next open";
        return;
    }
    struct timespec modified
    {
    };
    const QByteArray state = fileState(file, &modified);
    const QString notePath = closedNotePath(m_path);
    // Written again until its time is later than the file's, which is a tick or two at most.
    for (int attempt = 0; attempt < 100 && !state.isEmpty(); ++attempt) {
        QSaveFile note(notePath);
        if (!note.open(QIODevice::WriteOnly) || note.write(state) != state.size() || !note.commit()) {
            qCWarning(lcStore) << "The clean close of the store could not be noted:" << note.errorString();
            return;
        }
        struct timespec noted
        {
        };
        if (!fileState(notePath, &noted).isEmpty() && later(noted, modified))
            return;
        QThread::usleep(500);
    }
    QFile::remove(notePath);
}

bool PersistentStoreCoordinator::checkIntegrity(Error *error, const std::atomic<bool> *cancel) const
{
    if (m_path.isEmpty()) {
        if (error)
            *error = Error(Error::StoreDomain, Error::NoStore, tr("There is no store to read from or write to."));
        return false;
    }
    ConnectionGuard ro;
    const int openRc = sqlite3_open_v2(
        QFile::encodeName(m_path).constData(), &ro.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (openRc != SQLITE_OK) {
        if (error)
            *error = sqliteFailure(openRc, sql::lastError(ro.db), m_path);
        return false;
    }
    sqlite3_extended_result_codes(ro.db, 1);
    sqlite3_busy_timeout(ro.db, 10000);
    if (cancel)
        sqlite3_progress_handler(ro.db, 1000, &stopWhenCancelled, const_cast<std::atomic<bool> *>(cancel));
    Error failure;
    if (runQuickCheck(ro.db, m_path,
            tr("The store file is damaged. Quit Brevion and put back a copy of the file from a backup: what is "
               "written to it now may be lost."),
            &failure))
        return true;
    if (cancel && cancel->load())
        return true;
    qCWarning(lcStore) << "Store check found a fault:" << failure.toString();
    if (error)
        *error = failure;
    return false;
}

int PersistentStoreCoordinator::propertyIndex(const EntityDescription *entity, const QString &key) const
{
    const auto it = m_propertyIndexes.constFind(entity);
    if (it == m_propertyIndexes.constEnd())
        return entity ? entity->propertyIndex(key) : -1;
    return it->value(key, -1);
}

QString PersistentStoreCoordinator::lockFilePath(const QString &path)
{
    const QFileInfo info(path);
    const QString file = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    return file + QStringLiteral(".lock");
}

bool PersistentStoreCoordinator::addStore(const QString &path, Error *error)
{
    Error failure;
    const bool ok = !hasStore() && openStore(path, &failure);
    if (!ok) {
        if (hasStore())
            failure = storeError(Error::StoreOpenFailed, tr("The coordinator already holds a store."), path);
        else
            m_lock.reset();
        qCWarning(lcStore) << "Store not opened:" << failure.toString();
        if (error)
            *error = failure;
        return false;
    }
    m_path = path;
    qCInfo(lcStore) << "Store opened" << path << "uuid" << m_uuid;
    return true;
}

bool PersistentStoreCoordinator::openStore(const QString &path, Error *error)
{
    const QFileInfo info(path);
    if (info.isSymLink() && !info.exists()) {
        // Following the link would make a new, empty store somewhere the user did not choose, and hide their own.
        *error = storeError(Error::StoreOpenFailed, tr("The store file is a link to a file that does not exist."), path,
            QDir::toNativeSeparators(info.symLinkTarget()), true);
        return false;
    }
    if (info.exists() && !info.isFile()) {
        *error = storeError(Error::StoreOpenFailed, tr("The store path is not a file."), path);
        return false;
    }
    // A link to a store locks and checks the real file, so two links to one file are one store.
    const QString file = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = storeError(Error::StoreFolderFailed, tr("The folder for the store could not be created."), folder);
        return false;
    }
    if (!lockStore(file, path, error))
        return false;
    return info.exists() ? openExisting(path, error) : createNew(file, error);
}

bool PersistentStoreCoordinator::lockStore(const QString &file, const QString &path, Error *error)
{
    auto lock = std::make_unique<QLockFile>(file + QStringLiteral(".lock"));
    // Only the lock of a process that is gone is stale: a Brevion left running for days still holds its store.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        return true;
    }
    if (lock->error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host;
        QString application;
        const QString holder = lock->getLockInfo(&pid, &host, &application)
            ? QStringLiteral("%1, process %2 on %3").arg(application).arg(pid).arg(host)
            : QString();
        QString told = holder.isEmpty()
            ? tr("The store is already open in another Brevion. Only one Brevion at a time can open it.")
            : tr("The store is already open in another Brevion (process %1 on %2). Only one Brevion at a time can "
                 "open it.")
                  .arg(pid)
                  .arg(host);
        // The lock of a process that is gone is taken over on its own host only: from here it cannot be told
        // whether a Brevion on another machine sharing this folder still runs.
        if (!host.isEmpty() && host != QSysInfo::machineHostName())
            told += QLatin1Char(' ')
                + tr("If no Brevion runs on %1 any more, delete the file %2.")
                      .arg(host, QDir::toNativeSeparators(lock->fileName()));
        *error = storeError(Error::StoreInUse, told, path, holder);
        return false;
    }
    const QString notWritable = whyNotWritable(file);
    *error = notWritable.isEmpty() ? storeError(Error::StoreOpenFailed, tr("The store's lock file could not be made."),
                 path, QDir::toNativeSeparators(file + QStringLiteral(".lock")), true)
                                   : readOnlyError(path, notWritable);
    return false;
}

bool PersistentStoreCoordinator::openExisting(const QString &path, Error *error)
{
    // Every check below reads only: a file we refuse must stay exactly as it was.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = storeError(
            Error::StoreOpenFailed, tr("The store file could not be opened."), path, file.errorString(), true);
        return false;
    }
    const QByteArray header = file.read(100);
    file.close();
    if (header.size() < 100 || !header.startsWith(sqliteHeader)) {
        *error = storeError(Error::StoreOpenFailed, tr("The file is not a Brevion store."), path);
        return false;
    }

    ConnectionGuard ro;
    const int openRc = sqlite3_open_v2(QFile::encodeName(path).constData(), &ro.db, SQLITE_OPEN_READONLY, nullptr);
    if (openRc != SQLITE_OK) {
        *error = sqliteFailure(openRc, sql::lastError(ro.db), path);
        return false;
    }
    sqlite3_extended_result_codes(ro.db, 1);
    sqlite3_busy_timeout(ro.db, openBusyTimeoutMs);

    // The full check reads every page: at 100,000 tasks it costs more than the rest of the start. After a clean close
    // it runs on a thread once the window is up; after a run that ended any other way it runs here, before any
    // connection can write to the file.
    m_checkedAtOpen = !closedCleanly(path);
    if (m_checkedAtOpen) {
        qCInfo(lcStore) << "Store not closed cleanly last time; checking it before opening";
        if (!runQuickCheck(ro.db, path, tr("The store file is damaged and cannot be opened."), error))
            return false;
    }

    QString uuid;
    {
        sql::Statement meta(ro.db, QStringLiteral("SELECT \"value\" FROM \"Z_METADATA\" WHERE \"key\" = 'uuid'"));
        const int rc = meta.isValid() ? meta.step() : sqlite3_extended_errcode(ro.db);
        if (rc == SQLITE_ROW)
            uuid = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(meta.get(), 0)));
        // Without the check at open this is the first read of the file: a lock or a damaged page shows here, and
        // is told as what it is (a missing table is SQLITE_ERROR, and means another kind of file).
        if (rc != SQLITE_ROW && rc != SQLITE_DONE && (rc & 0xff) != SQLITE_ERROR) {
            *error = sqliteFailure(rc, sql::lastError(ro.db), path);
            return false;
        }
    }
    if (uuid.isEmpty()) {
        *error = storeError(
            Error::StoreOpenFailed, tr("The file is not a Brevion store."), path, QStringLiteral("no store identity"));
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
            QStringLiteral("schema version %1, expected %2").arg(version).arg(ManagedObjectModel::schemaVersion()));
        return false;
    }

    for (const EntityDescription &entity : m_model.entities()) {
        QStringList columns { QStringLiteral("\"Z_PK\""), QStringLiteral("\"Z_OPT\"") };
        for (const auto &a : entity.attributes)
            columns << sql::quoted(a.name);
        for (const auto &r : entity.relationships)
            if (r.hasColumn())
                columns << sql::quoted(r.name);
        QStringList probes { QStringLiteral("SELECT %1 FROM %2 LIMIT 0")
                                 .arg(columns.join(QLatin1Char(',')), sql::quoted(entity.tableName())) };
        for (const auto &r : entity.relationships)
            if (r.isManyToMany())
                probes << QStringLiteral("SELECT %1, %2 FROM %3 LIMIT 0")
                              .arg(sql::quoted(r.joinSourceColumn), sql::quoted(r.joinDestinationColumn),
                                  sql::quoted(r.joinTable));
        for (const QString &probe : probes) {
            sql::Statement stmt(ro.db, probe);
            if (!stmt.isValid()) {
                *error = storeError(
                    Error::StoreOpenFailed, tr("The file is not a Brevion store."), path, sql::lastError(ro.db));
                return false;
            }
        }
    }
    sqlite3_close_v2(ro.db);
    ro.db = nullptr;

    m_uuid = uuid.toLower();
    m_path = path;
    // A first read-write connection puts an old store into WAL mode, and finds out whether the file can be written.
    Error openError;
    sqlite3 *rw = openConnection(&openError);
    if (!rw) {
        m_path.clear();
        m_uuid.clear();
        *error = openError;
        return false;
    }
    sqlite3_close_v2(rw);
    // From here on the store is open: a run that ends without its clean close must leave no note behind.
    const QString note = closedNotePath(path);
    if (QFileInfo::exists(note) && !QFile::remove(note))
        qCWarning(lcStore) << "The note of the last clean close could not be removed:" << note;
    return true;
}

bool PersistentStoreCoordinator::createNew(const QString &path, Error *error)
{
    // A journal left beside a missing store would be taken for the new file's own and played into it.
    for (const QString &suffix : { QStringLiteral("-wal"), QStringLiteral("-journal") }) {
        if (QFileInfo(path + suffix).exists() || QFileInfo(path + suffix).isSymLink()) {
            *error = storeError(Error::StoreOpenFailed,
                tr("The store file is missing, but its journal is still there. Move the journal "
                   "away, or put the store file back, and try again."),
                path, QDir::toNativeSeparators(path + suffix), true);
            return false;
        }
    }
    const bool hadShm = QFileInfo::exists(path + QStringLiteral("-shm"));
    // The exclusive create is what makes the file this call's own: whatever is at the path already, a file of
    // someone else's or a link, makes it fail instead.
    QFile created(path);
    if (!created.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        const QFileInfo now(path);
        if (now.exists() && now.isFile() && !now.isSymLink())
            return openExisting(path, error); // made by someone else since: checked like any existing file
        const QString notWritable = whyNotWritable(path);
        *error = notWritable.isEmpty() ? storeError(Error::StoreOpenFailed, tr("The store file could not be created."),
                     path, created.errorString(), true)
                                       : readOnlyError(path, notWritable);
        return false;
    }
    created.close();

    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    ConnectionGuard db;
    // No SQLITE_OPEN_CREATE: the file exists now, and SQLite must not make another one anywhere.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW;
    bool ok = sqlite3_open_v2(QFile::encodeName(path).constData(), &db.db, flags, nullptr) == SQLITE_OK;
    QString failure;
    if (!ok)
        failure = sql::lastError(db.db);
    auto run = [&](const QString &statement, const QVariantList &values = {}) {
        if (!ok)
            return;
        sql::Statement stmt(db.db, statement);
        for (int i = 0; stmt.isValid() && i < values.size(); ++i)
            sql::bindValue(stmt.get(), i + 1, values.at(i));
        const int rc = stmt.isValid() ? stmt.step() : sqlite3_errcode(db.db);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            ok = false;
            failure = sql::lastError(db.db);
        }
    };
    run(QStringLiteral("PRAGMA journal_mode=WAL"));
    run(QStringLiteral("BEGIN IMMEDIATE"));
    for (const QString &statement : m_model.creationStatements())
        run(statement);
    const QString insertMetadata = QStringLiteral("INSERT INTO \"Z_METADATA\" (\"key\", \"value\") VALUES (?1, ?2)");
    run(insertMetadata, { QStringLiteral("uuid"), uuid });
    run(insertMetadata, { QStringLiteral("schema"), ManagedObjectModel::schemaVersion() });
    run(QStringLiteral("PRAGMA user_version = %1").arg(ManagedObjectModel::schemaVersion()));
    run(QStringLiteral("COMMIT"));
    sqlite3_close_v2(db.db);
    db.db = nullptr;
    if (!ok) {
        // Only what this call made goes: the file it created exclusively and the journal files SQLite made for it.
        QFile::remove(path);
        QFile::remove(path + QStringLiteral("-wal"));
        if (!hadShm)
            QFile::remove(path + QStringLiteral("-shm"));
        *error = storeError(Error::StoreOpenFailed, tr("The store file could not be created."), path, failure, true);
        return false;
    }
    m_uuid = uuid;
    m_checkedAtOpen = true; // nothing in a new file to check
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
    const int openRc = sqlite3_open_v2(QFile::encodeName(m_path).constData(), &db, flags, nullptr);
    if (openRc != SQLITE_OK) {
        const QString reason = sql::lastError(db);
        sqlite3_close_v2(db);
        if (error)
            *error = sqliteFailure(openRc, reason, m_path);
        return nullptr;
    }
    // SQLite quietly opens a file it cannot write read-only; every save would then fail, long after the open.
    if (sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close_v2(db);
        if (error)
            *error = readOnlyError(m_path, whyNotWritable(m_path));
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_extended_result_codes(db, 1);
    // WAL with synchronous=NORMAL: a killed process never loses or half-writes a committed save; only a power
    // cut can lose the last commits, and even then the file stays consistent.
    int rc = SQLITE_OK;
    {
        sql::Statement wal(db, QStringLiteral("PRAGMA journal_mode=WAL"));
        rc = wal.isValid() ? wal.step() : sqlite3_extended_errcode(db);
        if (rc == SQLITE_ROW)
            rc = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(wal.get(), 0))) == "wal"
                ? SQLITE_OK
                : SQLITE_READONLY;
    }
    if (rc == SQLITE_OK)
        rc = sql::exec(db, "PRAGMA foreign_keys=ON");
    if (rc == SQLITE_OK)
        rc = sql::exec(db, "PRAGMA synchronous=NORMAL");
    // The lists read rows scattered over the whole task table; with SQLite's default 2 MB cache every list reads
    // most of its pages from the file again. 16 MB keeps the pages the lists of a store of 100,000 tasks read
    // again (the warm lists are no faster with 32 MB, and 8 MB slows the Trash list), is only taken as pages are
    // read, and leaves room under the resident goal for the two connections.
    if (rc == SQLITE_OK)
        rc = sql::exec(db, "PRAGMA cache_size=-16000");
    if (rc != SQLITE_OK) {
        const QString reason = sql::lastError(db);
        sqlite3_close_v2(db);
        if (error) {
            const Error classified = sqliteFailure(rc, reason, m_path);
            *error = classified.code() == Error::StoreOpenFailed ? storeError(Error::StoreOpenFailed,
                         tr("The store file could not be opened for writing."), m_path, reason, true)
                                                                 : classified;
        }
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
