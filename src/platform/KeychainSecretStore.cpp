#include "KeychainSecretStore.h"

#include "platform/PlatformLogging.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

struct KeychainSecretStore::Result
{
    bool ok = false;
    QString value;
    Error error;
};

namespace {

QString failureText(int op, const QString &reason)
{
    switch (op) {
    case 0:
        return QCoreApplication::translate("KeychainSecretStore", "Could not read the password: %1").arg(reason);
    case 1:
        return QCoreApplication::translate("KeychainSecretStore", "Could not store the password: %1").arg(reason);
    default:
        return QCoreApplication::translate("KeychainSecretStore", "Could not remove the password: %1").arg(reason);
    }
}

Error mapError(int op, QKeychain::Error code, const QString &detail)
{
    int ours = SecretStore::Failed;
    QString reason;
    switch (code) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
    // With no Secret Service on the bus QtKeychain answers OtherError; it is the usual cause in practice.
    case QKeychain::OtherError:
        ours = SecretStore::Unavailable;
        reason = QCoreApplication::translate("KeychainSecretStore", "no secure password store is available.");
        break;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        ours = SecretStore::AccessDenied;
        reason = QCoreApplication::translate("KeychainSecretStore", "access to the password store was refused.");
        break;
    default:
        reason = QCoreApplication::translate("KeychainSecretStore", "the password store reported an error.");
        break;
    }
    // The job's own text names the backend's failure, never the secret itself.
    return Error(SecretStore::Domain, ours, failureText(op, reason), { { QStringLiteral("detail"), detail } });
}

} // namespace

namespace {
// QtKeychain queues every job of the process on one executor object that stays in the thread of the first job, so
// all stores share one worker thread for the life of the application.
struct KeychainThread
{
    QThread *thread = nullptr;
    QObject *worker = nullptr;
};

KeychainThread &keychainThread()
{
    static KeychainThread shared = [] {
        KeychainThread k;
        k.thread = new QThread; // stopped and deleted when the application object goes
        k.thread->setObjectName(QStringLiteral("KeychainSecretStore"));
        k.worker = new QObject;
        k.worker->moveToThread(k.thread);
        QObject::connect(k.thread, &QThread::finished, k.worker, &QObject::deleteLater);
        k.thread->start();
        qAddPostRoutine([] {
            KeychainThread &k = keychainThread();
            k.thread->quit();
            k.thread->wait();
            delete k.thread;
            k.thread = nullptr;
            k.worker = nullptr;
        });
        return k;
    }();
    return shared;
}
} // namespace

KeychainSecretStore::KeychainSecretStore(const QString &service, int timeoutMs)
    : m_service(service)
    , m_timeoutMs(timeoutMs)
{ }

KeychainSecretStore::~KeychainSecretStore() = default;

bool KeychainSecretStore::readSecret(const QString &name, QString *value, Error *error)
{
    Result r = run(Op::Read, name, QString());
    if (value)
        *value = r.ok ? r.value : QString();
    if (!r.ok && error)
        *error = r.error;
    return r.ok;
}

bool KeychainSecretStore::writeSecret(const QString &name, const QString &value, Error *error)
{
    Result r = run(Op::Write, name, value);
    if (!r.ok && error)
        *error = r.error;
    return r.ok;
}

bool KeychainSecretStore::deleteSecret(const QString &name, Error *error)
{
    Result r = run(Op::Delete, name, QString());
    if (!r.ok && error)
        *error = r.error;
    return r.ok;
}

KeychainSecretStore::Result KeychainSecretStore::run(Op op, const QString &name, const QString &value)
{
    // Runs on the worker thread: QtKeychain keeps a per-process job queue that must stay on one thread.
    auto work = [this, op, &name, &value]() -> Result {
        std::unique_ptr<QKeychain::Job> job;
        QKeychain::ReadPasswordJob *readJob = nullptr;
        switch (op) {
        case Op::Read:
            readJob = new QKeychain::ReadPasswordJob(m_service);
            job.reset(readJob);
            break;
        case Op::Write: {
            auto *w = new QKeychain::WritePasswordJob(m_service);
            w->setTextData(value);
            job.reset(w);
            break;
        }
        case Op::Delete:
            job.reset(new QKeychain::DeletePasswordJob(m_service));
            break;
        }
        job->setAutoDelete(false);
        job->setInsecureFallback(false); // never a plain-text copy
        job->setKey(name);

        QEventLoop loop;
        bool finished = false;
        QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&] {
            finished = true;
            loop.quit();
        });
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(m_timeoutMs);
        job->start();
        if (!finished)
            loop.exec();

        Result r;
        if (!finished) {
            // A keyring that never answers (a locked one waiting on a prompt): give up and let the job clean up
            // after itself whenever it ends.
            job->setAutoDelete(true);
            job.release()->disconnect(&loop);
            r.error = Error(Domain, Unavailable,
                failureText(int(op),
                    QCoreApplication::translate(
                        "KeychainSecretStore", "the secure password store did not answer in time.")));
            qCWarning(lcPlatform).noquote() << "Secret store timed out for" << name;
            return r;
        }
        const QKeychain::Error code = job->error();
        if (code == QKeychain::NoError) {
            r.ok = true;
            if (readJob)
                r.value = readJob->textData();
            return r;
        }
        if (code == QKeychain::EntryNotFound && op != Op::Write) {
            r.ok = true; // nothing stored (read) or nothing to remove (delete)
            return r;
        }
        r.error = mapError(int(op), code, job->errorString());
        qCWarning(lcPlatform).noquote() << "Secret store failed for" << name << ":" << job->errorString();
        return r;
    };

    KeychainThread &k = keychainThread();
    if (!k.thread) {
        Result r;
        r.error = Error(Domain, Unavailable,
            failureText(
                int(op), QCoreApplication::translate("KeychainSecretStore", "no secure password store is available.")));
        return r;
    }
    if (QThread::currentThread() == k.thread)
        return work();
    Result result;
    QMetaObject::invokeMethod(
        k.worker, [&] { result = work(); }, Qt::BlockingQueuedConnection);
    return result;
}
