// Quitting through the application object: closing the last window asks the delegate, a refused quit keeps the
// window open with the changes unsaved, an agreed one writes the hot key and quits once.
#include "app/KTApplication.h"
#include "app/KTApplicationDelegate.h"
#include "common/RecordingErrorPresenter.h"
#include "common/TestEnvironment.h"
#include "platform/LauncherEntryBadge.h"
#include "store/ManagedObjectContext.h"
#include "store/Settings.h"
#include "store/Tasks.h"

#include <QFile>
#include <QMainWindow>
#include <QSignalSpy>

#include <sqlite3.h>

namespace {
class NullBadge : public BadgeSink
{
public:
    void setBadgeText(const QString &) override { }
};

bool refuseTaskInserts(const QString &storePath)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return false;
    const int rc = sqlite3_exec(db,
        "CREATE TRIGGER refuse BEFORE INSERT ON \"Tasks\" BEGIN SELECT RAISE(ABORT, 'refused'); END;", nullptr, nullptr,
        nullptr);
    sqlite3_close_v2(db);
    return rc == SQLITE_OK;
}
} // namespace

class TestShellQuit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void closingTheLastWindow()
    {
        auto *app = qobject_cast<KTApplication *>(QCoreApplication::instance());
        QVERIFY(app);
        QVERIFY(!app->quitOnLastWindowClosed()); // the delegate decides instead
        Settings().remove(Settings::GlobalHotKeyKey);

        RecordingErrorPresenter presenter;
        NullBadge badge;
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("quit-window")));
        delegate.setBadgeSink(&badge);
        app->setDelegate(&delegate);
        delegate.initializeDataStore();
        QVERIFY(refuseTaskInserts(delegate.url()));
        delegate.managedObjectContext()->insertNew<Tasks>()->setTitle(QStringLiteral("unsaved"));
        bool quitAnyway = false;
        int questions = 0;
        delegate.setQuitAnywayQuestion([&] {
            ++questions;
            return quitAnyway;
        });

        QMainWindow window;
        QMainWindow secondWindow;
        window.show();
        secondWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QSignalSpy aboutToQuit(app, &QCoreApplication::aboutToQuit);

        // Not the last window: it just closes.
        QVERIFY(secondWindow.close());
        QCOMPARE(questions, 0);

        // Cancel: the window stays, the change stays unsaved, nothing is written at termination.
        QVERIFY(!window.close());
        QVERIFY(window.isVisible());
        QCOMPARE(questions, 1);
        QVERIFY(delegate.managedObjectContext()->hasChanges());
        QVERIFY(!Settings().contains(Settings::GlobalHotKeyKey));

        // Quit anyway: the window closes, the hot key is written, and the question is not asked twice.
        quitAnyway = true;
        QVERIFY(window.close());
        QCOMPARE(questions, 2);
        QVERIFY(Settings().contains(Settings::GlobalHotKeyKey));
        QVERIFY(app->terminate());
        QCOMPARE(questions, 2);
        app->setDelegate(nullptr);
    }
};

int main(int argc, char **argv)
{
    brevion::test::pinEnvironment();
    KTApplication app(argc, argv);
    TestShellQuit tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_shell_quit.moc"
