// Owns the store file: opens (or creates) the SQLite database, checks its schema version and integrity, and hands
// each context its own connection. A file of another schema or a damaged file is refused with an Error and never
// written to. While it holds the store, a lock file beside it ("Brevion.bvn.lock") keeps every other coordinator,
// in this process or another, from opening the same file. A clean close leaves a note beside it ("Brevion.bvn.closed")
// that lets the next open leave SQLite's quick_check to checkIntegrity() on a thread after start.
#pragma once

#include "Error.h"
#include "ManagedObjectModel.h"
#include "ObjectID.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>

class QLockFile;
struct sqlite3;

class PersistentStoreCoordinator
{
public:
    explicit PersistentStoreCoordinator(const ManagedObjectModel &model = ManagedObjectModel::shared());
    ~PersistentStoreCoordinator();

    // Opens the store at path, creating a new one (and its folder) when nothing is there. Answers false and fills
    // error when the folder cannot be made, another coordinator holds the store (StoreInUse), the file or folder
    // cannot be written (StoreReadOnly), another program locks the file (StoreBusy), the file is not a store of this
    // schema, or it is damaged (StoreDamaged); the file is then left exactly as it was and the coordinator has no
    // store. A link to a missing file is refused, not followed to make a new store.
    bool addStore(const QString &path, Error *error = nullptr);
    bool hasStore() const;
    QString storePath() const;
    QUrl url() const;
    // The store's identity (a UUID kept in the file), used in identity URIs.
    QString storeUUID() const;
    const ManagedObjectModel &model() const { return m_model; }

    // Whether addStore() ran SQLite's quick_check. It leaves it out when the last coordinator of this file closed
    // it cleanly and nothing wrote to it since; a new store has nothing to check and counts as checked.
    bool checkedAtOpen() const { return m_checkedAtOpen; }
    // SQLite's quick_check of the store over a read-only connection of its own; safe on any thread while the store
    // is held. Answers false and fills error when the file is damaged (StoreDamaged) or could not be read. Setting
    // cancel (when given) from another thread stops the check soon; it then answers true.
    bool checkIntegrity(Error *error = nullptr, const std::atomic<bool> *cancel = nullptr) const;

    // A new connection to the store (WAL, foreign keys on, busy time-out, matching functions registered); the
    // caller owns it and closes it with sqlite3_close_v2. nullptr when there is no store.
    sqlite3 *openConnection(Error *error = nullptr) const;

    // URI <-> identity. Answers a null ObjectID for a URI of another store or no identity at all.
    ObjectID objectIDForURIRepresentation(const QUrl &uri) const;
    QUrl uriRepresentation(const ObjectID &id) const;

    // Process-wide temporary identities for records inserted but not yet saved.
    qint64 nextTemporaryID();

    // Index of a property of one of the model's entities by name (-1 when unknown), through a hash built once:
    // key-value access asks this for every read.
    int propertyIndex(const EntityDescription *entity, const QString &key) const;

    // The lock file kept beside the store file at path (beside the real file when path is a link).
    static QString lockFilePath(const QString &path);
    // The note of a clean close beside the store file at path.
    static QString closedNotePath(const QString &path);

private:
    bool openStore(const QString &path, Error *error);
    bool lockStore(const QString &file, const QString &path, Error *error);
    bool openExisting(const QString &path, Error *error);
    bool createNew(const QString &path, Error *error);
    bool closedCleanly(const QString &path) const;
    void noteCleanClose();

    const ManagedObjectModel &m_model;
    QString m_path;
    QString m_uuid;
    std::atomic<qint64> m_nextTemporary { 1 };
    QHash<const EntityDescription *, QHash<QString, int>> m_propertyIndexes;
    std::unique_ptr<QLockFile> m_lock;
    bool m_checkedAtOpen = false;
};
