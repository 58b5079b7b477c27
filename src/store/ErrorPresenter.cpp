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
