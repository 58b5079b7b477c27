// A store file in a fresh temporary folder with a coordinator and a working context, plus raw SQLite helpers for
// checking what really reached the file.
#pragma once

#include "common/TestEnvironment.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"

#include <QCryptographicHash>
#include <QFile>

#include <memory>
#include <sqlite3.h>

// Opens a store on a new file and gives tests two views of it: contexts that share one
// coordinator, and raw SQL run directly on the same file. Each raw helper opens and closes its own
// connection, so it sees only what has been committed, not edits pending in a context. That also
// lets a test change rows without the contexts taking part.
struct ObjectStoreFixture
{
    // A failed open is only logged and kept in opened; the context is created regardless, so a
    // test has to check the flag itself.
    explicit ObjectStoreFixture(const QString &name = QStringLiteral("store"))
        : path(brevion::test::freshFolder(name) + QStringLiteral("/Brevion/Brevion.bvn"))
        , coordinator(std::make_unique<PersistentStoreCoordinator>())
    {
        Error error;
        opened = coordinator->addStore(path, &error);
        if (!opened)
            qWarning() << error.toString();
        context = std::make_unique<ManagedObjectContext>(coordinator.get());
    }

    // The caller owns the result, which is handed the fixture's coordinator as a raw pointer, so
    // destroy it before the fixture.
    std::unique_ptr<ManagedObjectContext> newContext() const
    {
        return std::make_unique<ManagedObjectContext>(coordinator.get());
    }

    // One value of a raw query on a separate connection (null when there is no row).
    QVariant scalar(const QString &sql) const
    {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt *stmt = nullptr;
        QVariant out;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK
            && sqlite3_step(stmt) == SQLITE_ROW) {
            switch (sqlite3_column_type(stmt, 0)) {
            case SQLITE_INTEGER:
                out = qlonglong(sqlite3_column_int64(stmt, 0));
                break;
            case SQLITE_FLOAT:
                out = sqlite3_column_double(stmt, 0);
                break;
            // A NULL column leaves out invalid, just like a missing row or SQL that fails to
            // prepare; toLongLong() then gives 0.
            case SQLITE_NULL:
                break;
            default:
                out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
            }
        }
        // Finalizing comes first because sqlite3_close refuses a connection that still has open
        // statements.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    // True means the SQL ran, not that it matched: an UPDATE touching zero rows also succeeds.
    bool execRaw(const QString &sql) const
    {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        char *message = nullptr;
        const bool ok = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message) == SQLITE_OK;
        if (!ok)
            qWarning() << message;
        sqlite3_free(message);
        sqlite3_close(db);
        return ok;
    }

    QString path;
    // Declared before context so that it is destroyed after it.
    std::unique_ptr<PersistentStoreCoordinator> coordinator;
    std::unique_ptr<ManagedObjectContext> context;
    bool opened = false;
};

// An unreadable file gives an empty array, while an empty file still gives a 32-byte digest.
inline QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}
