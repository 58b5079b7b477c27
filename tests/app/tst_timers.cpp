// The day check, the new day and the sync timer, driven with the injected clock.
#include "app/KTApplicationDelegate.h"
#include "app/ReminderTimer.h"
#include "common/RecordingErrorPresenter.h"
#include "common/TestEnvironment.h"
#include "store/Clock.h"
#include "store/ManagedObjectContext.h"
#include "store/NotificationCenter.h"
#include "store/Settings.h"

#include <QFile>
#include <QSpinBox>
#include <QTimer>

#include <sqlite3.h>

// Every test builds a delegate over a store folder of its own; the day tests move the clock rather
// than wait for it. QTest runs init() and cleanup() around each test, so the counter, the observer
// and the clock start afresh.
class TestTimers : public QObject
{
    Q_OBJECT
    int newDayPosts = 0;
    // The one TestTimers object lives through all tests, so without this handle for
    // removeObserver() the observers of earlier tests would stay registered and one post would
    // count several times.
    QMetaObject::Connection observer;

private Q_SLOTS:
    void init()
    {
        newDayPosts = 0;
        observer = NotificationCenter::defaultCenter()->addObserver(
            kNewDayNotification, this, [this](const QString &, const QVariantMap &) { ++newDayPosts; });
        // A value left by an earlier test would start a sync timer where
        // initTimersStartsAllTimers() expects none.
        Settings().remove(Settings::SyncIntervalKey);
    }
    void cleanup()
    {
        NotificationCenter::removeObserver(observer);
        Clock::reset();
    }

    void initTimersStartsAllTimers()
    {
        Clock::setNow(QDateTime(QDate(2026, 3, 10), QTime(14, 20, 5)));
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("timers-init")));
        delegate.initTimers();
        QVERIFY(delegate.reminderTimer());
        QVERIFY(delegate.reminderTimer()->timer()->isActive());
        QCOMPARE(delegate.reminderTimer()->timer()->interval(), 30000);
        QVERIFY(delegate.secondsTimer()->isActive());
        QCOMPARE(delegate.secondsTimer()->interval(), 2000);
        QCOMPARE(delegate.today(), Clock::now());
        QVERIFY(!delegate.syncTimer()); // SyncInterval 0
    }

    void exactlyOneNewDayShortlyAfterStart()
    {
        Clock::setNow(QDateTime(QDate(2026, 3, 10), QTime(14, 20, 5)));
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("timers-start")));
        delegate.initTimers();
        delegate.secondsTimer()->stop(); // driven by hand from here
        QCOMPARE(newDayPosts, 0);
        // The first check, two seconds after the start: the launch instant is no midnight, so it finds a new day.
        Clock::advance(2);
        delegate.checkSecondActions();
        QCOMPARE(newDayPosts, 1);
        QCOMPARE(delegate.today(), QDateTime(QDate(2026, 3, 10), QTime(0, 0)));
        // 14:21:07 is still the 10th, so neither of two checks in a row may post again.
        Clock::advance(60);
        delegate.checkSecondActions();
        delegate.checkSecondActions();
        QCOMPARE(newDayPosts, 1);

        // The seconds timer is what runs the check.
        Clock::setNow(QDateTime(QDate(2026, 3, 11), QTime(0, 0, 1)));
        // An interval of 1 ms replaces the 2000 ms one to keep the wait short. QTRY_COMPARE runs
        // the event loop, which the timer needs to fire; further firings find the 11th already
        // noted and post nothing.
        delegate.secondsTimer()->start(1);
        QTRY_COMPARE(newDayPosts, 2);
    }

    void midnight()
    {
        Clock::setNow(QDateTime(QDate(2026, 3, 10), QTime(23, 59, 58)));
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("timers-midnight")));
        delegate.initTimers();
        delegate.secondsTimer()->stop(); // driven by hand from here
        // The launch instant 23:59:58 is no midnight either, so this check posts before the date
        // has changed and the count to build on is 1.
        delegate.checkSecondActions();
        QCOMPARE(newDayPosts, 1);
        Clock::advance(1); // 23:59:59
        delegate.checkSecondActions();
        QCOMPARE(newDayPosts, 1);
        // A check need not fall on midnight itself: 23:59:59 plus 2 seconds is past it, yet
        // today() becomes 00:00 of the 11th.
        Clock::advance(2); // 00:00:01 on the 11th
        delegate.checkSecondActions();
        QCOMPARE(newDayPosts, 2);
        QCOMPARE(delegate.today(), QDateTime(QDate(2026, 3, 11), QTime(0, 0)));
        delegate.checkSecondActions();
        QCOMPARE(newDayPosts, 2);
        // A clock set back to an earlier day is a new day too.
        Clock::setNow(QDateTime(QDate(2026, 3, 9), QTime(12, 0)));
        delegate.checkSecondActions();
        QCOMPARE(newDayPosts, 3);
    }

    void newDayObserverRebuildsSmartFoldersAndRefreshes()
    {
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("timers-newday")));
        ManagedObjectContext *moc = delegate.managedObjectContext();
        QVERIFY(moc);
        ManagedObject *a = moc->insertNewObject(QStringLiteral("SmartFolder"));
        a->setValue(QStringLiteral("title"), QStringLiteral("Due soon"));
        ManagedObject *b = moc->insertNewObject(QStringLiteral("SmartFolder"));
        b->setValue(QStringLiteral("title"), QStringLiteral("Starred"));
        QVERIFY(moc->save());

        QList<ManagedObject *> rebuilt;
        int refreshes = 0;
        // Both hooks have to be in place before launching, because applicationDidFinishLaunching()
        // already runs newDay() and its two rebuilds and one refresh are counted.
        delegate.launchServices().rebuildSmartFolder = [&](ManagedObject *folder) { rebuilt << folder; };
        delegate.mainWindowHooks().refreshOutlineView = [&] { ++refreshes; };
        delegate.applicationDidFinishLaunching(); // registers the observer and runs newDay once
        QCOMPARE(rebuilt.size(), 2);
        QCOMPARE(refreshes, 1);
        delegate.secondsTimer()->stop();

        Clock::setNow(QDateTime(QDate(2026, 3, 11), QTime(0, 0, 1)));
        delegate.checkSecondActions();
        QCOMPARE(rebuilt.size(), 4);
        QVERIFY(rebuilt.contains(a) && rebuilt.contains(b));
        QCOMPARE(refreshes, 2);
    }

    void newDayShowsAnUnreadableSmartFolderList()
    {
        // Its constructor makes it the current presenter and its destructor withdraws it, so it is
        // declared first to outlive the delegate.
        RecordingErrorPresenter presenter;
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("timers-newday-error")));
        delegate.initializeDataStore();
        // Another program takes the table away under the open store: the fetch fails inside SQLite.
        sqlite3 *db = nullptr;
        // Without SQLITE_OPEN_CREATE a missing file is an error, so this also shows that
        // initializeDataStore() has put the store on disk.
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(delegate.url()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "DROP TABLE \"SmartFolder\"", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close_v2(db);
        int rebuilt = 0, refreshes = 0;
        delegate.launchServices().rebuildSmartFolder = [&](ManagedObject *) { ++rebuilt; };
        delegate.mainWindowHooks().refreshOutlineView = [&] { ++refreshes; };
        delegate.newDay();
        QCOMPARE(presenter.errors.size(), 1);
        QCOMPARE(rebuilt, 0);
        QCOMPARE(refreshes, 1); // the lists are still brought up to date
    }

    void syncIntervalStepper()
    {
        KTApplicationDelegate delegate(brevion::test::freshFolder(QStringLiteral("timers-sync")));
        int syncs = 0;
        delegate.launchServices().synchronizeTasks = [&] { ++syncs; };
        delegate.initTimers();
        QVERIFY(!delegate.syncTimer());

        QSpinBox stepper;
        QObject notAStepper;
        delegate.settings().setSyncInterval(15);
        // A sender that is no spin box is ignored: 15 is already stored, yet no timer appears.
        delegate.resetTimer(&notAStepper);
        QVERIFY(!delegate.syncTimer());
        delegate.resetTimer(&stepper);
        QVERIFY(delegate.syncTimer());
        QVERIFY(delegate.syncTimer()->isActive());
        // The setting counts minutes and the timer milliseconds: 15 * 60 = 900 seconds, times 1000
        // is 900000.
        QCOMPARE(delegate.syncTimer()->interval(), 900 * 1000);
        // Its firing syncs, whatever SyncToToodledo says.
        QVERIFY(!delegate.settings().syncToToodledo());
        // Cuts the quarter of an hour to 1 ms; the timer may fire more than once before the wait
        // looks, hence at least one sync.
        delegate.syncTimer()->setInterval(1);
        QTRY_VERIFY(syncs >= 1);

        delegate.settings().setSyncInterval(0);
        // An interval of 0 takes the timer away, so syncTimer() is null again and not merely
        // stopped.
        delegate.resetTimer(&stepper);
        QVERIFY(!delegate.syncTimer());
    }
};

// The GUI main is needed because syncIntervalStepper() creates a QSpinBox, which requires a
// QApplication.
BREVION_TEST_MAIN_GUI(TestTimers)
#include "tst_timers.moc"
