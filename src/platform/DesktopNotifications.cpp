/*
 * Sends a notification as one blocking D-Bus call, after asking the session bus whether its
 * service name has an owner. Both ways to fail answer 0 and differ in the error code: 1 when no
 * service is there, 2 when the call itself fails.
 */
#include "platform/DesktopNotifications.h"

#include "platform/PlatformLogging.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace {
Error notAvailable()
{
    return Error(QStringLiteral("BrevionPlatformErrorDomain"), 1,
        QCoreApplication::translate("DesktopNotifications", "Desktop notifications are not available."));
}
} // namespace

bool DesktopNotifications::isAvailable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // An invalid reply yields false here, so a failed query counts as no service.
    return bus.interface()->isServiceRegistered(ServiceName).value();
}

uint DesktopNotifications::notify(const QString &summary, const QString &body, Error *error)
{
    if (!isAvailable()) {
        qCDebug(lcPlatform) << "No notification service on the session bus; notification not shown";
        if (error)
            *error = notAvailable();
        return 0;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        ServiceName, QStringLiteral("/org/freedesktop/Notifications"), ServiceName, QStringLiteral("Notify"));
    // The 0 replaces no earlier notification, and the -1 leaves the display time to the service.
    call << QStringLiteral("Brevion") << uint(0) << QStringLiteral("brevion") << summary << body << QStringList()
         << QVariantMap() << int(-1);
    // Blocks the caller for up to 5 seconds; a service that quits after the check above ends in
    // the error branch below.
    QDBusReply<uint> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (!reply.isValid()) {
        qCWarning(lcPlatform).noquote() << "The notification service refused a notification:"
                                        << reply.error().message();
        if (error)
            *error = Error(QStringLiteral("BrevionPlatformErrorDomain"), 2, reply.error().message());
        return 0;
    }
    return reply.value();
}
