/*
 * Turns badge text into a count and a visibility flag and broadcasts both as a D-Bus signal. Text
 * goes through countForText into update, which sends from a path derived from the application URI.
 * Nothing is remembered between calls, so each signal carries the full state.
 */
#include "platform/LauncherEntryBadge.h"

#include "platform/PlatformLogging.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QVariantMap>

LauncherEntryBadge::LauncherEntryBadge(QString appUri)
    : m_appUri(std::move(appUri))
{ }

QString LauncherEntryBadge::objectPath() const
{
    // Listeners take the app_uri from the signal's body; the path only has to be a stable valid object path per
    // application, so a 64-bit FNV-1a of the URI (digits only) does.
    quint64 hash = 14695981039346656037ull;
    for (const char c : m_appUri.toUtf8()) {
        // The cast keeps bytes above 127 from being sign-extended into the upper bits of the hash;
        // the multiplication wraps modulo 2^64.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return QStringLiteral("/com/canonical/unity/launcherentry/%1").arg(hash);
}

// Reads leading digits only: "12" goes 1, then 12, "3/12" stops at the slash with 3, and "" or
// "new" gives 0.
qint64 LauncherEntryBadge::countForText(const QString &text)
{
    qint64 value = 0;
    for (const QChar c : text) {
        if (!c.isDigit())
            break;
        value = value * 10 + c.digitValue();
    }
    return value;
}

void LauncherEntryBadge::setBadgeText(const QString &text)
{
    update(countForText(text), !text.isEmpty());
}

bool LauncherEntryBadge::update(qint64 count, bool visible)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCDebug(lcPlatform) << "No session bus; badge count" << count << "not sent";
        return false;
    }
    QDBusMessage signal = QDBusMessage::createSignal(
        objectPath(), QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), QVariant::fromValue<qint64>(count));
    properties.insert(QStringLiteral("count-visible"), visible);
    signal << m_appUri << properties;
    // Success means the message was queued, not that a dock received it.
    if (!bus.send(signal)) {
        qCWarning(lcPlatform).noquote() << "Could not send the badge update:" << bus.lastError().message();
        return false;
    }
    return true;
}
