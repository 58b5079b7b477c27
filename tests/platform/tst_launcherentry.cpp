// The dock badge as docks see it: the LauncherEntry "Update" signal on the session bus.
#include "common/TestEnvironment.h"
#include "platform/DesktopNotifications.h"
#include "platform/LauncherEntryBadge.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>

// Receives every LauncherEntry Update on the bus, as a dock would.
class LauncherEntryListener : public QObject
{
    Q_OBJECT
public:
    // Returns false when the bus refuses the subscription, so a test can stop before it waits for
    // signals that cannot arrive.
    bool listen()
    {
        // The empty service and path match every sender and every object path. The slot takes the
        // whole QDBusMessage, which lets the test check path and signature as well as the
        // arguments.
        return QDBusConnection::sessionBus().connect(QString(), QString(),
            QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"), this,
            SLOT(onUpdate(QDBusMessage)));
    }
    QList<QDBusMessage> messages;
public Q_SLOTS:
    void onUpdate(const QDBusMessage &message)
    {
        // Other test programs share the bus: only this process's own signals count.
        if (message.service() == QDBusConnection::sessionBus().baseService())
            messages << message;
    }
};

// A stand-in notification daemon on the test bus.
class FakeNotificationService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Written on the daemon thread and read by the test only after its blocking call has returned,
    // so no lock is needed.
    QString lastSummary, lastBody;
public Q_SLOTS:
    // QtDBus derives the D-Bus signature from these parameter types, so the unused ones must stay
    // for calls to find this slot.
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
        const QStringList &, const QVariantMap &, int)
    {
        lastSummary = summary;
        lastBody = body;
        // An arbitrary non-zero id; the test expects the same number back from notify().
        return 42;
    }
};

class TestLauncherEntry : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase() skips every test function of the class.
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("needs a session bus (run through tools/run-tests.sh)");
    }

    void signalCarriesCountAndVisibility_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<bool>("visible");
        // With two numbers the one before the slash is the count: "3/12" gives 3, while "12" alone
        // gives 12. Empty text gives 0 and hides the badge.
        QTest::newRow("today and inbox") << "3/12" << qint64(3) << true;
        QTest::newRow("one number") << "12" << qint64(12) << true;
        QTest::newRow("removed") << "" << qint64(0) << false;
    }
    void signalCarriesCountAndVisibility()
    {
        QFETCH(QString, text);
        QFETCH(qint64, count);
        QFETCH(bool, visible);
        LauncherEntryListener listener;
        // Subscribe before the badge changes: the bus does not replay a signal to late listeners.
        QVERIFY(listener.listen());
        LauncherEntryBadge badge;
        badge.setBadgeText(text);
        // The signal comes back through the bus, so the event loop has to run until it arrives.
        QTRY_COMPARE(listener.messages.size(), 1);

        const QDBusMessage message = listener.messages.first();
        QVERIFY(message.path().startsWith(QLatin1String("/com/canonical/unity/launcherentry/")));
        QCOMPARE(message.path(), badge.objectPath());
        // One string, the application URI, then a map from string to variant.
        QCOMPARE(message.signature(), QStringLiteral("sa{sv}"));
        QCOMPARE(message.arguments().at(0).toString(), QStringLiteral("application://brevion.desktop"));
        // A nested map arrives as an undecoded QDBusArgument, which qdbus_cast unpacks.
        const QVariantMap properties = qdbus_cast<QVariantMap>(message.arguments().at(1));
        // Docks read count as a 64-bit integer ('x'); an int32 would be ignored by them.
        const QVariant countValue = properties.value(QStringLiteral("count"));
        QCOMPARE(countValue.metaType(), QMetaType::fromType<qlonglong>());
        QCOMPARE(countValue.toLongLong(), count);
        QCOMPARE(properties.value(QStringLiteral("count-visible")).toBool(), visible);
    }

    void pathIsStableAndValid()
    {
        const LauncherEntryBadge a, b;
        QCOMPARE(a.objectPath(), b.objectPath());
        // QDBusObjectPath empties a path with invalid syntax, so getting the same text back proves
        // the path is valid.
        QVERIFY(QDBusObjectPath(a.objectPath()).path() == a.objectPath());
        // The path depends on the application URI: two badges for one application share it,
        // another application gets its own.
        QVERIFY(LauncherEntryBadge(QStringLiteral("application://other.desktop")).objectPath() != a.objectPath());
    }

    void notificationsUnavailableWithoutService()
    {
        // The test bus has no notification daemon unless one was started for it.
        if (DesktopNotifications::isAvailable())
            QSKIP("a notification service owns the name on this bus");
        Error error;
        // An id of 0 means that no notification was shown; the reason is in the error.
        QCOMPARE(DesktopNotifications::notify(QStringLiteral("Sync"), QStringLiteral("done"), &error), 0u);
        QVERIFY(!error.isNull());
        QVERIFY(error.localizedDescription().contains(QLatin1String("not available")));
    }

    void notificationsReachARunningService()
    {
        // A named connection of its own, so the fake daemon is a separate peer on the bus from
        // sessionBus().
        QDBusConnection service
            = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifications"));
        // The daemon lives on its own thread: the client's call blocks this one.
        QThread daemonThread;
        FakeNotificationService daemon;
        daemon.moveToThread(&daemonThread);
        daemonThread.start();
        // Declared last, so it runs first on every way out, including a failed check or a skip:
        // the thread has stopped before the daemon and then the QThread are destroyed.
        auto stop = qScopeGuard([&] {
            daemonThread.quit();
            daemonThread.wait();
        });
        // The object is registered before the name is claimed, so whoever sees the name can
        // already call it.
        QVERIFY(service.registerObject(
            QStringLiteral("/org/freedesktop/Notifications"), &daemon, QDBusConnection::ExportAllSlots));
        if (!service.registerService(DesktopNotifications::ServiceName))
            QSKIP("another notification service owns the name on this bus");
        QVERIFY(DesktopNotifications::isAvailable());
        Error error;
        const uint id = DesktopNotifications::notify(QStringLiteral("Sync"), QStringLiteral("3 tasks"), &error);
        QVERIFY2(error.isNull(), qPrintable(error.localizedDescription()));
        QCOMPARE(id, 42u);
        QCOMPARE(daemon.lastSummary, QStringLiteral("Sync"));
        QCOMPARE(daemon.lastBody, QStringLiteral("3 tasks"));
        // Gives the name back, so that the fake daemon is no longer found on this bus.
        service.unregisterService(DesktopNotifications::ServiceName);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }
};

BREVION_TEST_MAIN_CORE(TestLauncherEntry)
#include "tst_launcherentry.moc"
