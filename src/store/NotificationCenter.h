// The program's default notification centre: named notifications (BVNSyncDidEnd, kNewDayNotification, ...) that
// parts post and observe without knowing each other. Posting from any thread is safe; observers always run on the
// main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

inline const QString BVNSyncDidBegin = QStringLiteral("BVNSyncDidBegin");
inline const QString BVNSyncDidEnd = QStringLiteral("BVNSyncDidEnd");
inline const QString kNewDayNotification = QStringLiteral("kNewDayNotification");
inline const QString BVNColumnsDidChange = QStringLiteral("BVNColumnsDidChange");
inline const QString BVNLocationUpdated = QStringLiteral("BVNLocationUpdated");

class NotificationCenter : public QObject
{
    Q_OBJECT
public:
    using Observer = std::function<void(const QString &name, const QVariantMap &userInfo)>;

    // The process-wide centre; lives on the main thread (the thread of the application object).
    static NotificationCenter *defaultCenter();

    explicit NotificationCenter(QObject *parent = nullptr);

    // Calls observer on the main thread for every notification of that name, until context is destroyed or the
    // connection is removed with removeObserver.
    QMetaObject::Connection addObserver(const QString &name, const QObject *context, Observer observer);
    static void removeObserver(const QMetaObject::Connection &connection);

    // Delivers now when called on the centre's thread, otherwise queues delivery to it.
    void post(const QString &name, const QVariantMap &userInfo = {});

Q_SIGNALS:
    void notificationPosted(const QString &name, const QVariantMap &userInfo);
};
