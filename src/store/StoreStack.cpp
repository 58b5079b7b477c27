/*
 * Builds the store objects on demand and keeps them in step: asking for the context opens the
 * coordinator first, then makes the undo manager and the context that uses it. Seeding and saving
 * both go through that context. An optional integrity check runs on a second thread and posts its
 * result back to this object. The destructor stops that thread before it takes the objects down in
 * reverse order of dependence.
 */
#include "StoreStack.h"

#include "DataUtilities.h"
#include "ErrorPresenter.h"
#include "Logging.h"
#include "ManagedObjectContext.h"
#include "PersistentStoreCoordinator.h"
#include "RecordValues.h"
#include "Settings.h"
#include "UndoManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

#include <atomic>

namespace {
// Does not own the stack; whoever calls setShared() keeps it alive.
std::atomic<StoreStack *> sharedStack { nullptr };

// What a log line says about one error: its extra information when it has some, else the error itself.
QString information(const Error &error)
{
    const QVariantMap info = error.userInfo();
    if (info.isEmpty())
        return error.toString();
    QStringList parts;
    for (auto it = info.cbegin(); it != info.cend(); ++it)
        parts << QStringLiteral("%1 = %2").arg(it.key(), it.value().toString());
    // The map iterates in key order, so the same error logs the same way each time: its text, then
    // {a = 1; b = 2}.
    return error.toString() + QStringLiteral(" {") + parts.join(QStringLiteral("; ")) + QLatin1Char('}');
}
} // namespace

StoreStack::StoreStack(const QString &folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder.isEmpty() ? defaultApplicationSupportFolder() : folder)
{
    registerRecordClasses();
}

StoreStack::~StoreStack()
{
    // The shared pointer is cleared only if it still names this stack; one set later stays. A
    // local copy is needed because a failed exchange writes the current value into it.
    StoreStack *self = this;
    sharedStack.compare_exchange_strong(self, nullptr);
    // The check reads through the coordinator; a quit in the middle of it stops it rather than waiting for it.
    if (m_checkThread) {
        m_cancelCheck.store(true);
        m_checkThread->wait();
    }
    // The context goes before the undo manager it uses and the coordinator it reads from.
    m_context.reset();
    m_undoManager.reset();
    m_coordinator.reset();
}

StoreStack *StoreStack::shared()
{
    return sharedStack.load();
}

void StoreStack::setShared(StoreStack *stack)
{
    sharedStack.store(stack);
}

QString StoreStack::defaultApplicationSupportFolder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return base + QStringLiteral("/Brevion");
}

QString StoreStack::applicationSupportFolder() const
{
    return m_folder;
}

// The coordinator is stored before the folder and file are tried, so a failed open is not
// repeated: later calls return the same coordinator without a store and present no second alert.
PersistentStoreCoordinator *StoreStack::persistentStoreCoordinator()
{
    if (m_coordinator)
        return m_coordinator.get();
    m_coordinator = std::make_unique<PersistentStoreCoordinator>(ManagedObjectModel::shared());
    const QString path = m_folder + QLatin1Char('/') + StoreFileName;
    // Set before anything can fail, so url() and storePath() name the intended file even when the
    // open fails.
    m_url = QUrl::fromLocalFile(path);
    if (!QDir().mkpath(m_folder)) {
        m_openError = Error(Error::StoreDomain, Error::StoreFolderFailed,
            QCoreApplication::translate("StoreStack", "The folder %1 could not be created.")
                .arg(QDir::toNativeSeparators(m_folder)));
        ErrorPresenter::present(m_openError);
        return m_coordinator.get();
    }
    Error error;
    if (!m_coordinator->addStore(path, &error)) {
        m_openError = error;
        ErrorPresenter::present(error);
    }
    return m_coordinator.get();
}

const ManagedObjectModel &StoreStack::managedObjectModel() const
{
    return ManagedObjectModel::shared();
}

ManagedObjectContext *StoreStack::managedObjectContext()
{
    if (m_context)
        return m_context.get();
    PersistentStoreCoordinator *coordinator = persistentStoreCoordinator();
    if (!coordinator)
        return nullptr;
    // The context gets a bare pointer to the undo manager, which stays owned here and has to
    // outlive it.
    m_undoManager = std::make_unique<UndoManager>();
    m_context = std::make_unique<ManagedObjectContext>(coordinator);
    m_context->setMergePolicy(ManagedObjectContext::MergePolicy::Rollback);
    m_context->setUndoManager(m_undoManager.get());
    return m_context.get();
}

UndoManager *StoreStack::undoManager()
{
    // The undo manager is created along with the context, so asking for it first builds the whole
    // stack.
    managedObjectContext();
    return m_undoManager.get();
}

// Opens the store if that has not been tried yet, so this is more than a query.
PersistentStoreCoordinator *StoreStack::primaryStore()
{
    PersistentStoreCoordinator *coordinator = persistentStoreCoordinator();
    return coordinator && coordinator->hasStore() ? coordinator : nullptr;
}

// Empty until persistentStoreCoordinator() has run once.
QUrl StoreStack::url() const
{
    return m_url;
}

QString StoreStack::storePath() const
{
    return m_url.toLocalFile();
}

Error StoreStack::openError() const
{
    return m_openError;
}

void StoreStack::checkStoreInBackground()
{
    // This never opens the store itself. The thread object is kept after it finishes, and that is
    // what makes a second call return here.
    if (m_checkThread || !m_coordinator || !m_coordinator->hasStore() || m_coordinator->checkedAtOpen())
        return;
    // The bare pointer stays valid for the worker because the destructor waits for the thread
    // before it resets the coordinator.
    const PersistentStoreCoordinator *coordinator = m_coordinator.get();
    m_checkThread.reset(QThread::create([this, coordinator] {
        Error error;
        const bool ok = coordinator->checkIntegrity(&error, &m_cancelCheck);
        // A cancelled check has no meaningful result, so nothing is posted and no signal follows.
        if (m_cancelCheck.load())
            return;
        // Posted to this object: it waits for the thread before it goes, and a call still queued then is dropped.
        QMetaObject::invokeMethod(
            this, [this, ok, error] { finishStoreCheck(ok, error); }, Qt::QueuedConnection);
    }));
    m_checkThread->setObjectName(QStringLiteral("store check"));
    m_checking = true;
    qCInfo(lcStore) << "Checking the store in the background";
    m_checkThread->start(QThread::IdlePriority);
}

bool StoreStack::isCheckingStore() const
{
    return m_checking;
}

// Runs on this object's thread through the queued call, so m_checking needs no lock. The signal
// carries false both for damage and for a file that could not be read; only damage is presented to
// the user.
void StoreStack::finishStoreCheck(bool ok, const Error &error)
{
    m_checking = false;
    if (ok)
        qCInfo(lcStore) << "Background check of the store found no fault";
    else if (error.code() == Error::StoreDamaged)
        ErrorPresenter::present(error);
    else
        qCWarning(lcStore) << "Background check of the store could not read it:" << error.toString();
    Q_EMIT storeCheckFinished(ok);
}

void StoreStack::initializeDataStore()
{
    // On a store that did not open every lookup and the save would fail, each with an alert of its own after the
    // one that already told the user why.
    if (!primaryStore()) {
        qCWarning(lcStore) << "The store is not open: the fixed records are not seeded";
        return;
    }
    ManagedObjectContext *moc = managedObjectContext();
    if (!moc)
        return;
    // The fixed records are not the user's edits: an Undo right after start must not take away the Inbox.
    UndoManager *undo = moc->undoManager();
    if (undo)
        undo->disableUndoRegistration();
    DataUtilities::initFolderEntity(moc);
    DataUtilities::initContextEntity(moc);
    DataUtilities::initStateEntity(moc);
    DataUtilities::initPriorityEntity(moc);
    // Has to come before registration is enabled again, so that whatever the seeding left pending
    // is handled while undo is still off.
    moc->processPendingChanges();
    if (undo)
        undo->enableUndoRegistration();
    saveAction();
}

// Failures are already logged and presented when this returns false, so callers need not report
// them again.
bool StoreStack::saveAction()
{
    ManagedObjectContext *moc = managedObjectContext();
    if (!moc)
        return false;
    Error error;
    if (moc->save(&error))
        return true;
    logError(error);
    ErrorPresenter::present(error);
    return false;
}

void StoreStack::logError(const Error &error)
{
    qCWarning(lcStore).noquote()
        << QStringLiteral("Failed to save to data store: %1").arg(error.localizedDescription());
    const QList<Error> detailed = error.detailedErrors();
    // The detailed errors replace the error's own information line; that line is written only when
    // there are none.
    if (!detailed.isEmpty()) {
        for (const Error &e : detailed)
            qCWarning(lcStore).noquote() << QStringLiteral("  DetailedError: %1").arg(information(e));
    } else {
        qCWarning(lcStore).noquote() << QStringLiteral("  %1").arg(information(error));
    }
}

bool StoreStack::isFirstRun()
{
    return !Settings().hasBeenRun();
}
