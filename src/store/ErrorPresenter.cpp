#include "ErrorPresenter.h"
#include "Logging.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace {
QAtomicPointer<ErrorPresenter> currentPresenter;
}

void ErrorPresenter::setCurrent(ErrorPresenter *presenter)
{
    currentPresenter.storeRelease(presenter);
}

ErrorPresenter *ErrorPresenter::current()
{
    return currentPresenter.loadAcquire();
}

bool ErrorPresenter::present(const Error &error)
{
    // Every query and lookup on a coordinator whose store did not open fails with NoStore. The open's own failure
    // was presented, with its reason; an alert for each list, badge and lookup after it would bury that one.
    if (error.domain() == Error::StoreDomain && error.code() == Error::NoStore) {
        qCInfo(lcStore).noquote() << "Not presented, the store is not open:" << error.toString();
        return false;
    }
    ErrorPresenter *presenter = current();
    if (!presenter) {
        qCWarning(lcStore).noquote() << "Error:" << error.toString();
        return false;
    }
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        return presenter->presentError(error);
    bool handled = false;
    QMetaObject::invokeMethod(
        app, [&] { handled = presenter->presentError(error); }, Qt::BlockingQueuedConnection);
    return handled;
}
