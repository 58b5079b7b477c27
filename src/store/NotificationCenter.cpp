/*
 * Delivers named notifications through a single Qt signal. Each observer is a connection to that
 * signal whose lambda compares the posted name with its own, so a post reaches every connection
 * but calls only the observers of that name.
 */
#include "NotificationCenter.h"

#include <QCoreApplication>
#include <QThread>

NotificationCenter *NotificationCenter::defaultCenter()
{
    static NotificationCenter centre;
    // Whoever asks first (possibly the sync thread), the centre belongs to the application's thread, so that
    // observers are always called there.
    static const bool placed = [] {
        // Tried once, on the first call, so the application object has to exist by then for the
        // move to happen.
        if (auto *app = QCoreApplication::instance(); app && centre.thread() != app->thread())
            centre.moveToThread(app->thread());
        return true;
    }();
    Q_UNUSED(placed);
    return &centre;
}

NotificationCenter::NotificationCenter(QObject *parent)
    : QObject(parent)
{ }

QMetaObject::Connection NotificationCenter::addObserver(const QString &name, const QObject *context, Observer observer)
{
    return connect(this, &NotificationCenter::notificationPosted, context,
        [name, observer = std::move(observer)](const QString &posted, const QVariantMap &info) {
            if (posted == name)
                observer(posted, info);
        });
}

void NotificationCenter::removeObserver(const QMetaObject::Connection &connection)
{
    QObject::disconnect(connection);
}

void NotificationCenter::post(const QString &name, const QVariantMap &userInfo)
{
    if (QThread::currentThread() == thread()) {
        Q_EMIT notificationPosted(name, userInfo);
        return;
    }
    // The lambda carries its own copies of name and userInfo, because post returns before the
    // centre's thread delivers them.
    QMetaObject::invokeMethod(
        this, [this, name, userInfo] { Q_EMIT notificationPosted(name, userInfo); }, Qt::QueuedConnection);
}
