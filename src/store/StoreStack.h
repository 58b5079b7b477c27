// The store stack of the running program: the store folder, the coordinator over Brevion.bvn, the working context
// with its undo manager, seeding at launch and saving. QtCore only, so the application delegate wraps it and a
// headless consumer (tests, command-line tools) uses it as it is.
#pragma once

#include "Error.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>

class QThread;
class ManagedObjectContext;
class ManagedObjectModel;
class PersistentStoreCoordinator;
class UndoManager;

class StoreStack : public QObject
{
    Q_OBJECT
public:
    // folder: where the store lives; empty means applicationSupportFolder().
    explicit StoreStack(const QString &folder = QString(), QObject *parent = nullptr);
    ~StoreStack() override;

    // The stack the moc-less DataUtilities forms use (not owned; the application sets it).
    static StoreStack *shared();
    static void setShared(StoreStack *stack);

    // GenericDataLocation + "/Brevion" (the temporary folder + "/Brevion" when there is none). Not created here.
    static QString defaultApplicationSupportFolder();
    QString applicationSupportFolder() const;

    // Built on first call: makes the folder, remembers url(), opens "Brevion.bvn". When the folder or the store
    // cannot be made the error is presented and the coordinator is kept without a store.
    PersistentStoreCoordinator *persistentStoreCoordinator();
    const ManagedObjectModel &managedObjectModel() const;
    // The working context: made only when the coordinator exists; rollback merge policy, with an undo manager.
    ManagedObjectContext *managedObjectContext();
    UndoManager *undoManager();
    // The coordinator when it holds the store at url(), else nullptr (there is one store per coordinator).
    PersistentStoreCoordinator *primaryStore();
    QUrl url() const;
    QString storePath() const;
    // The error of the last failed attempt to open the store (null when it opened).
    Error openError() const;

    // Runs the store's integrity check on a thread of its own at idle priority when the open left it out (the last
    // run closed the store cleanly), at most once. A fault it finds is presented on the main thread like a damaged
    // store at open; a check that could not read the file only logs why. Does nothing without a store.
    void checkStoreInBackground();
    bool isCheckingStore() const;

    // Seeds the fixed records (folder, context, states, priorities, in that order), then saveAction(). Does nothing
    // when the store did not open: its error was presented once already.
    void initializeDataStore();
    // Saves the working context; on failure logs the error with logError() and presents it. Answers success.
    bool saveAction();
    // "Failed to save to data store: %@", then one "  DetailedError: %@" per detailed error or one "  %@".
    static void logError(const Error &error);
    // True when HasBeenRun is not set to YES.
    static bool isFirstRun();

    static inline const QString StoreFileName = QStringLiteral("Brevion.bvn");

Q_SIGNALS:
    // On the main thread when the background check is over; ok is false when it found a fault or could not read.
    void storeCheckFinished(bool ok);

private:
    void finishStoreCheck(bool ok, const Error &error);

    QString m_folder;
    QUrl m_url;
    Error m_openError;
    std::unique_ptr<PersistentStoreCoordinator> m_coordinator;
    std::unique_ptr<UndoManager> m_undoManager;
    std::unique_ptr<ManagedObjectContext> m_context;
    std::unique_ptr<QThread> m_checkThread;
    std::atomic<bool> m_cancelCheck { false };
    bool m_checking = false;
};
