// The dock badge: which text the Today and Inbox counts give under the two badge settings, and what reaches the
// session bus.
#include "app/KTApplicationDelegate.h"
#include "common/TestEnvironment.h"
#include "platform/LauncherEntryBadge.h"
#include "store/Settings.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>

// Checks the badge text that the application delegate makes from two counts and two settings, and
// how that text leaves the process. The counts come from hooks that the tests fill with lambdas,
// so no window is needed; updateDockBadge reads them and passes the text to the sink. Most cases
// use a recording sink, while the last one sets none and listens on the session bus for the signal
// that results.
class RecordingBadge : public BadgeSink
{
public:
    void setBadgeText(const QString &text) override { texts << text; }
    QStringList texts;
};

class UpdateListener : public QObject
{
    Q_OBJECT
public:
    QList<QDBusMessage> messages;
public Q_SLOTS:
    // Taking the whole message gives the slot the sender's name, which it needs for the filter,
    // besides the arguments.
    void onUpdate(const QDBusMessage &message)
    {
        // Other test programs share the bus: only this process's own signals count.
        if (message.service() == QDBusConnection::sessionBus().baseService())
            messages << message;
    }
};

class TestBadge : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Settings outlast a delegate, so each test starts with both keys gone; the test of the
        // defaults depends on it.
        Settings settings;
        settings.remove(Settings::ShowTodayInBadgeKey);
        settings.remove(Settings::ShowInboxInBadgeKey);
    }

    void badgeText_data()
    {
        QTest::addColumn<bool>("showToday");
        QTest::addColumn<bool>("showInbox");
        QTest::addColumn<int>("today");
        QTest::addColumn<int>("inbox");
        QTest::addColumn<QString>("expected");
        // A count of zero is left out together with the slash, as is one whose setting is off: 0
        // and 12 give "12", not "0/12".
        QTest::newRow("both") << true << true << 3 << 12 << "3/12";
        QTest::newRow("today empty") << true << true << 0 << 12 << "12";
        QTest::newRow("inbox empty") << true << true << 3 << 0 << "3";
        QTest::newRow("both empty") << true << true << 0 << 0 << "";
        QTest::newRow("today off") << false << true << 3 << 5 << "5";
        QTest::newRow("inbox off") << true << false << 3 << 5 << "3";
        QTest::newRow("both off") << false << false << 3 << 5 << "";
    }
    void badgeText()
    {
        QFETCH(bool, showToday);
        QFETCH(bool, showInbox);
        QFETCH(int, today);
        QFETCH(int, inbox);
        QFETCH(QString, expected);
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("badge")));
        delegate.settings().setShowTodayInBadge(showToday);
        delegate.settings().setShowInboxInBadge(showInbox);
        delegate.mainWindowHooks().todayTaskCount = [today] { return today; };
        delegate.mainWindowHooks().inboxTaskCount = [inbox] { return inbox; };
        RecordingBadge sink;
        delegate.setBadgeSink(&sink);
        delegate.updateDockBadge();
        QCOMPARE(delegate.dockBadgeText(), expected);
        // One update sends exactly one text, and an empty one is sent too, so that a badge shown
        // earlier can be cleared.
        QCOMPARE(sink.texts, QStringList { expected });
    }

    void defaultsShowBoth()
    {
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("badge-defaults")));
        delegate.mainWindowHooks().todayTaskCount = [] { return 3; };
        delegate.mainWindowHooks().inboxTaskCount = [] { return 12; };
        RecordingBadge sink;
        delegate.setBadgeSink(&sink);
        delegate.updateDockBadge();
        QCOMPARE(delegate.dockBadgeText(), QStringLiteral("3/12"));
    }

    void reachesTheSessionBus()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("needs a session bus (run through tools/run-tests.sh)");
        UpdateListener listener;
        // The empty service and path match any sender, which is why the listener sorts out other
        // processes' signals itself.
        QVERIFY(QDBusConnection::sessionBus().connect(QString(), QString(),
            QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"), &listener,
            SLOT(onUpdate(QDBusMessage))));
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("badge-bus")));
        int inbox = 5;
        // With Today switched off, its count of 3 must not show, leaving the Inbox's 5 as the
        // number on the bus.
        delegate.settings().setShowTodayInBadge(false);
        delegate.mainWindowHooks().todayTaskCount = [] { return 3; };
        // Captured by reference, so that changing the variable later changes what the next update
        // reads.
        delegate.mainWindowHooks().inboxTaskCount = [&inbox] { return inbox; };
        // The bus may hand over a repeat of an earlier update of this process too; what counts is the last word.
        auto last = [&listener] {
            // The second argument is the map of properties, which arrives still marshalled and has
            // to be cast before its keys can be read.
            return listener.messages.isEmpty() ? QVariantMap()
                                               : qdbus_cast<QVariantMap>(listener.messages.last().arguments().at(1));
        };
        delegate.updateDockBadge();
        // The signal comes back through the bus some time after the call, so the check has to wait
        // for it.
        QTRY_VERIFY(last().value(QStringLiteral("count")).toLongLong() == 5);
        QCOMPARE(
            listener.messages.last().arguments().at(0).toString(), QStringLiteral("application://brevion.desktop"));
        // Checked apart from the value, because toLongLong would convert a 32-bit number as well,
        // and the entry's count has to be a 64-bit one.
        QCOMPARE(last().value(QStringLiteral("count")).metaType(), QMetaType::fromType<qlonglong>());
        QCOMPARE(last().value(QStringLiteral("count-visible")).toBool(), true);

        inbox = 0;
        delegate.updateDockBadge();
        // The key must be present: a missing value also converts to false, so an update without it
        // would otherwise pass as a hidden badge.
        QTRY_VERIFY(last().contains(QStringLiteral("count-visible"))
            && !last().value(QStringLiteral("count-visible")).toBool());
    }
};

BREVION_TEST_MAIN_GUI(TestBadge)
#include "tst_badge.moc"
