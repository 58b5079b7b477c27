// The application delegate on a real store: the launch sequence, the quit decision when a save fails, the window
// openers, the preferences filter reset, the tag-explorer toggle, undo, and the crash-report hand-over.
#include "app/CrashReporter.h"
#include "app/IdleSaver.h"
#include "app/KTApplicationDelegate.h"
#include "app/RecordManagementWindow.h"
#include "app/ReminderTimer.h"
#include "common/RecordingErrorPresenter.h"
#include "common/TestEnvironment.h"
#include "platform/LauncherEntryBadge.h"
#include "store/Clock.h"
#include "store/FetchRequest.h"
#include "store/ManagedObjectContext.h"
#include "store/ModificationStamper.h"
#include "store/NotificationCenter.h"
#include "store/Settings.h"
#include "store/Tasks.h"
#include "store/UndoManager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Runs KTApplicationDelegate, and the helpers around it, on stores in fresh folders, with the
// parts that would reach outside replaced by recorders such as this badge sink. Most slots get a
// delegate from makeDelegate(), open its store with initializeDataStore() or a full launch, and
// install lambdas as service hooks before triggering the action under test. Failing saves are
// provoked by a trigger planted in the store file, and modal alerts are answered by a callback
// queued before they open. The crash slots use CrashReporter alone, first with a forked child and
// then with a small local server. init() clears the settings that one slot could pass on to the
// next.
class NullBadge : public BadgeSink
{
public:
    void setBadgeText(const QString &text) override { texts << text; }
    // Grows with each badge update; a slot that wants to see only its own updates clears it first.
    QStringList texts;
};

// Makes every later insert of a task fail inside SQLite, as a full disk would.
bool refuseTaskInserts(const QString &storePath)
{
    sqlite3 *db = nullptr;
    // Opened without the create flag, so a wrong path fails here and does not produce an empty
    // database.
    if (sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return false;
    // A trigger is part of the database file, so it also stops the inserts that the store makes
    // over its own connection.
    const int rc = sqlite3_exec(db,
        "CREATE TRIGGER refuse BEFORE INSERT ON \"Tasks\" BEGIN SELECT RAISE(ABORT, 'refused'); END;", nullptr, nullptr,
        nullptr);
    sqlite3_close_v2(db);
    return rc == SQLITE_OK;
}

// Counts pending objects too: a task whose save was refused still counts as one.
int countOf(ManagedObjectContext *moc, const QString &entity)
{
    return moc->countForFetchRequest(FetchRequest(entity));
}
} // namespace

class TestShell : public QObject
{
    Q_OBJECT
    NullBadge badge;

    // Does not open the store; a slot that needs one calls initializeDataStore() or launches the
    // delegate. The badge sink is handed over as a plain pointer to a member of the test object,
    // which outlives the delegates.
    std::unique_ptr<KTApplicationDelegate> makeDelegate(const QString &name)
    {
        auto delegate = std::make_unique<KTApplicationDelegate>(brevion::test::freshFolder(name));
        delegate->setBadgeSink(&badge);
        return delegate;
    }

private Q_SLOTS:
    void init()
    {
        // Settings live outside the store's folder, so a fresh folder alone does not clear them.
        // The slots rely on these keys being absent, such as the one expecting no hot key before
        // termination.
        Settings settings;
        for (const QString &key : { Settings::HasBeenRunKey, Settings::SyncOnLaunchKey, Settings::SyncToToodledoKey,
                 Settings::ShowCompletedTasksKey, Settings::GlobalHotKeyKey })
            settings.remove(key);
    }

    // Launches twice on one folder with the clock a day apart: the first run seeds the store and
    // provides the reference dates, the second is the one examined.
    void launchSequenceOutcomes()
    {
        const QString folder = brevion::test::freshFolder(QStringLiteral("launch"));
        const QDateTime firstStart(QDate(2026, 3, 10), QTime(9, 0));
        Clock::setNow(firstStart);
        // Collects the modification dates under keys such as "Contexts/None". Comparing two such
        // maps shows a changed date as well as a record that appeared or went away.
        auto stamps = [](ManagedObjectContext *moc) {
            QMap<QString, QDateTime> byRecord;
            for (const QString &entity : { QStringLiteral("Folders"), QStringLiteral("Contexts") }) {
                for (ManagedObject *r : moc->executeFetchRequest(FetchRequest(entity)))
                    byRecord.insert(entity + QLatin1Char('/') + r->value(QStringLiteral("title")).toString(),
                        r->value(QStringLiteral("modifiedDate")).toDateTime());
            }
            return byRecord;
        };
        QMap<QString, QDateTime> seeded;
        {
            // Lives in its own block so that it is gone before the second delegate opens the same
            // store. Only the copied dates survive it, none of its objects.
            auto first = std::make_unique<KTApplicationDelegate>(folder);
            first->setBadgeSink(&badge);
            first->applicationDidFinishLaunching();
            ManagedObjectContext *moc = first->managedObjectContext();
            QVERIFY(!moc->hasChanges());
            // A "None" context without its service id, which the next seeding puts back.
            const auto none = moc->executeFetchRequest(FetchRequest(QStringLiteral("Contexts"),
                Predicate::parse(QStringLiteral("title == %@"), { QStringLiteral("None") })));
            QCOMPARE(none.size(), 1);
            none.first()->setValue(QStringLiteral("contextID"), QVariant());
            QVERIFY(moc->save());
            // Taken after the edit above has been saved, so whatever that edit did to the date
            // belongs to the reference.
            seeded = stamps(moc);
        }
        // Two empty maps would compare equal, so make sure that the record in question is in the
        // reference.
        QVERIFY(seeded.contains(QStringLiteral("Contexts/None")));

        // A later start on the same store: the seeding looks at the fixed records again (the "None" context gets
        // its service id once more), and none of that may count as an edit for the sync.
        Clock::setNow(firstStart.addDays(1));
        // The clock is a day further on, so any date stamped during this launch would differ from
        // the reference.
        KTApplicationDelegate delegate(folder);
        delegate.setBadgeSink(&badge);
        // A snapshot of how far the start-up had come, filled in at the first refresh of the
        // source list and checked after the launch.
        struct AtNewDay
        {
            bool seen = false;
            bool timersRunning = false;
            bool stamping = false;
            bool synced = false;
            bool badgeDone = false;
            bool firstRunOpened = false;
        } atNewDay;
        bool synced = false, firstRunOpened = false;
        delegate.launchServices().synchronizeTasks = [&] { synced = true; };
        delegate.launchServices().openFirstRunWindow = [&] { firstRunOpened = true; };
        // Both settings are needed for a sync at launch; launchConditions() shows that neither is
        // enough alone.
        delegate.settings().setSyncOnLaunch(true);
        delegate.settings().setSyncToToodledo(true);
        // The new-day pass refreshes the source list; what it finds done then is the start-up it must see (at its
        // first call: any earlier pass would be one that saw an unfinished start-up).
        delegate.mainWindowHooks().refreshOutlineView = [&] {
            if (atNewDay.seen)
                return;
            atNewDay.seen = true;
            // The timers are reached through pointers that may still be null at this point, so
            // each is tested before it counts as present.
            atNewDay.timersRunning = delegate.secondsTimer() && delegate.secondsTimer()->isActive()
                && delegate.reminderTimer() && delegate.idleSaver();
            atNewDay.stamping = delegate.modificationStamper() && delegate.modificationStamper()->isRegistered();
            atNewDay.synced = synced;
            atNewDay.firstRunOpened = firstRunOpened;
            atNewDay.badgeDone = !badge.texts.isEmpty();
        };
        // The sink is shared with the first launch, whose texts would make badgeDone true too
        // early.
        badge.texts.clear();
        delegate.applicationDidFinishLaunching();

        ManagedObjectContext *moc = delegate.managedObjectContext();
        // Whatever the seeding put back has also been saved by the end of the launch.
        QVERIFY(!moc->hasChanges());
        // Holds only if the seeding's writes happen without being stamped.
        QCOMPARE(stamps(moc), seeded);
        const auto none = moc->executeFetchRequest(FetchRequest(
            QStringLiteral("Contexts"), Predicate::parse(QStringLiteral("title == %@"), { QStringLiteral("None") })));
        QCOMPARE(none.value(0)->value(QStringLiteral("contextID")).toInt(), 0); // the seeding did run
        QVERIFY(atNewDay.seen);
        QVERIFY(atNewDay.timersRunning);
        QVERIFY(atNewDay.stamping);
        QVERIFY(atNewDay.synced);
        QVERIFY(atNewDay.firstRunOpened);
        QVERIFY(atNewDay.badgeDone);
        // Stamping is on after the launch: a real edit is stamped.
        Clock::advance(60);
        none.first()->setValue(QStringLiteral("title"), QStringLiteral("Nowhere"));
        moc->processPendingChanges();
        // The stamp is looked at after the pending changes are processed. An exact comparison
        // works because the injected clock stands still between the edit and this line.
        QCOMPARE(none.first()->value(QStringLiteral("modifiedDate")).toDateTime(), Clock::now());

        QCOMPARE(delegate.url(), QDir(folder).filePath(QStringLiteral("Brevion.bvn")));
        // Still one Inbox after two launches: seeding an existing store adds no second copy.
        QCOMPARE(moc->countForFetchRequest(FetchRequest(QStringLiteral("Folders"),
                     Predicate::parse(QStringLiteral("title == %@"), { QStringLiteral("Inbox") }))),
            1);
        QVERIFY(countOf(moc, QStringLiteral("States")) > 0);
        QCOMPARE(delegate.statusText(), QString());
        QVERIFY(delegate.headlineLabel());
        QCOMPARE(delegate.headlineLabel()->font().family(), QStringLiteral("Lucinda Grande"));
        QCOMPARE(delegate.taskListSortDescriptors().size(), 1);
        QCOMPARE(delegate.taskListSortDescriptors().first().key, QStringLiteral("title"));
        QVERIFY(delegate.taskListSortDescriptors().first().caseInsensitive);
        Clock::reset();
    }

    // The case with both sync settings on, where the sync does run, is covered by
    // launchSequenceOutcomes(). The rows here hold the combinations that must not sync, and the
    // one that opens the first-run window.
    void launchConditions_data()
    {
        QTest::addColumn<QVariant>("hasBeenRun");
        QTest::addColumn<bool>("syncOnLaunch");
        QTest::addColumn<bool>("syncToToodledo");
        QTest::addColumn<bool>("firstRunWindow");
        QTest::addColumn<bool>("sync");
        QTest::newRow("has been run") << QVariant(true) << false << false << false << false;
        QTest::newRow("has been run NO") << QVariant(false) << false << false << true << false;
        QTest::newRow("on launch without sync enabled") << QVariant(true) << true << false << false << false;
        QTest::newRow("sync enabled, not on launch") << QVariant(true) << false << true << false << false;
    }
    void launchConditions()
    {
        QFETCH(QVariant, hasBeenRun);
        QFETCH(bool, syncOnLaunch);
        QFETCH(bool, syncToToodledo);
        QFETCH(bool, firstRunWindow);
        QFETCH(bool, sync);
        auto delegate = makeDelegate(QStringLiteral("conditions"));
        delegate->settings().setHasBeenRun(hasBeenRun.toBool());
        delegate->settings().setSyncOnLaunch(syncOnLaunch);
        delegate->settings().setSyncToToodledo(syncToToodledo);
        // Counters and not flags, so that a hook called twice fails the test as well.
        int firstRuns = 0, syncs = 0;
        delegate->launchServices().openFirstRunWindow = [&] { ++firstRuns; };
        delegate->launchServices().synchronizeTasks = [&] { ++syncs; };
        delegate->applicationDidFinishLaunching();
        QCOMPARE(firstRuns, firstRunWindow ? 1 : 0);
        QCOMPARE(syncs, sync ? 1 : 0);
    }

    void quitWithNothingToSave()
    {
        auto delegate = makeDelegate(QStringLiteral("quit-clean"));
        delegate->initializeDataStore();
        QVERIFY(delegate->applicationShouldTerminate());
        // No store at all: quit at once too.
        KTApplicationDelegate bare(brevion::test::freshFolder(QStringLiteral("quit-bare")));
        QVERIFY(bare.applicationShouldTerminate());
    }

    // The typed text is in the field but not yet in the task when the quit begins. Quitting has to
    // end the editing first and save afterwards, or the last input would be lost.
    void quitCommitsTheFieldBeingTyped()
    {
        auto delegate = makeDelegate(QStringLiteral("quit-edit"));
        delegate->initializeDataStore();
        ManagedObjectContext *moc = delegate->managedObjectContext();
        auto *task = moc->insertNew<Tasks>();
        // The task is stored before the typing, so a change seen later can come only from the
        // field.
        QVERIFY(moc->save());

        QLineEdit field;
        // The task gets the text only when the editing finishes, not with each change of the
        // field.
        connect(&field, &QLineEdit::editingFinished, &field, [&] { task->setTitle(field.text()); });
        field.show();
        QApplication::setActiveWindow(&field);
        field.setFocus();
        QTRY_VERIFY(field.hasFocus());
        field.setText(QStringLiteral("Typed before quitting"));
        // setText() does not emit editingFinished, so the task is still untouched here.
        QVERIFY(!moc->hasChanges());

        QVERIFY(delegate->applicationShouldTerminate());
        QVERIFY(!moc->hasChanges());
        // Drops the objects held in memory, so the title compared below comes from the store. The
        // task pointer must not be used after this.
        moc->reset();
        const auto tasks = moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
        QCOMPARE(tasks.size(), 1);
        QCOMPARE(tasks.first()->value(QStringLiteral("title")).toString(), QStringLiteral("Typed before quitting"));
    }

    // A presenter that answers true has dealt with the error: the quit is off and nobody is asked.
    // Only when it answers false is the question put, and then its answer decides.
    void quitWhenTheSaveFails_data()
    {
        QTest::addColumn<bool>("presenterHandles");
        QTest::addColumn<bool>("quitAnyway");
        QTest::addColumn<bool>("quits");
        QTest::addColumn<bool>("asked");
        QTest::newRow("presenter dealt with it") << true << true << false << false;
        QTest::newRow("Cancel") << false << false << false << true;
        QTest::newRow("Quit anyway") << false << true << true << true;
    }
    void quitWhenTheSaveFails()
    {
        QFETCH(bool, presenterHandles);
        QFETCH(bool, quitAnyway);
        QFETCH(bool, quits);
        QFETCH(bool, asked);
        RecordingErrorPresenter presenter;
        presenter.answer = presenterHandles;
        auto delegate = makeDelegate(QStringLiteral("quit-fails"));
        delegate->initializeDataStore();
        // Planted after the store is open, because the trigger needs the Tasks table to exist.
        QVERIFY(refuseTaskInserts(delegate->url()));
        ManagedObjectContext *moc = delegate->managedObjectContext();
        moc->insertNew<Tasks>()->setTitle(QStringLiteral("unsaved"));
        int questions = 0;
        // Stands in for the modal alert and counts its calls, so a question asked needlessly or
        // twice is noticed.
        delegate->setQuitAnywayQuestion([&] {
            ++questions;
            return quitAnyway;
        });

        QCOMPARE(delegate->applicationShouldTerminate(), quits);
        // The failure is reported once in every row, whoever decides about the quit.
        QCOMPARE(presenter.errors.size(), 1);
        QCOMPARE(questions, asked ? 1 : 0);
        // Whatever the answer, the change is still there, unsaved.
        QVERIFY(moc->hasChanges());
        // Even "Quit anyway" does not throw the task away; it stays in the context.
        QCOMPARE(countOf(moc, QStringLiteral("Tasks")), 1);
    }

    void quitAlertTextsAndButtons()
    {
        RecordingErrorPresenter presenter;
        auto delegate = makeDelegate(QStringLiteral("quit-alert"));
        delegate->initializeDataStore();
        QVERIFY(refuseTaskInserts(delegate->url()));
        delegate->managedObjectContext()->insertNew<Tasks>();
        delegate->setQuitAnywayQuestion(nullptr); // the real alert
        QString text, defaultButton;
        QStringList buttons;
        // applicationShouldTerminate() waits in the alert's event loop, so the reading and the
        // click are queued before the call. The texts are copied out because the box cannot be
        // relied on once it has been answered.
        QTimer::singleShot(0, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            text = box->text();
            defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            for (QAbstractButton *b : box->buttons())
                buttons << b->text();
            // The button is found by its text, as its position can vary. Clicking it closes the
            // alert and lets the call return false.
            for (QAbstractButton *b : box->buttons())
                if (b->text() == QLatin1String("Cancel"))
                    b->click();
        });
        QVERIFY(!delegate->applicationShouldTerminate());
        QCOMPARE(text, QStringLiteral("Could not save changes while quitting. Quit anyway?"));
        QCOMPARE(defaultButton, QStringLiteral("Quit anyway"));
        // The order of the buttons depends on the platform's style, so they are sorted before the
        // comparison.
        buttons.sort();
        QCOMPARE(buttons, (QStringList { "Cancel", "Quit anyway" }));
    }

    // Without a hotKeyCombination hook the defaults 17 and 4352 are written; with one, the map it
    // returns replaces them at the next termination.
    void willTerminateWritesTheHotKey()
    {
        auto delegate = makeDelegate(QStringLiteral("terminate"));
        QVERIFY(!delegate->settings().contains(Settings::GlobalHotKeyKey));
        delegate->applicationWillTerminate();
        // A new Settings object reads the value back, which shows that it went into the shared
        // settings and not just into the delegate's own object.
        QVERIFY(Settings().contains(Settings::GlobalHotKeyKey));
        QCOMPARE(Settings().globalHotKeyCode(), 17);
        QCOMPARE(Settings().globalHotKeyModifiers(), 4352);
        delegate->launchServices().hotKeyCombination = [] {
            return QVariantMap { { QStringLiteral("keyCode"), 3 }, { QStringLiteral("modifiers"), 256 } };
        };
        delegate->applicationWillTerminate();
        QCOMPARE(Settings().globalHotKeyCode(), 3);
        QCOMPARE(Settings().globalHotKeyModifiers(), 256);
    }

    // Takes the four record kinds through the same steps: open two windows, add a record in one,
    // rename it, see the other follow, and try a blank name.
    void managementWindows()
    {
        auto delegate = makeDelegate(QStringLiteral("windows"));
        delegate->initializeDataStore();
        ManagedObjectContext *moc = delegate->managedObjectContext();
        // This tag is never saved in this slot, so the window for tags has to list unsaved records
        // as well.
        auto *tag = moc->insertNewObject(QStringLiteral("Tags"));
        tag->setValue(QStringLiteral("title"), QStringLiteral("home"));

        struct Opener
        {
            // A pointer to the member that opens the window; its argument is the sender, passed as
            // null here.
            void (KTApplicationDelegate::*open)(QObject *);
            QString windowName;
            QString entity;
        };
        const QList<Opener> openers = {
            { &KTApplicationDelegate::manageTags, QStringLiteral("TagsManagement"), QStringLiteral("Tags") },
            { &KTApplicationDelegate::manageSmartFolders, QStringLiteral("SmartFolderManagement"),
                QStringLiteral("SmartFolder") },
            { &KTApplicationDelegate::manageFolders, QStringLiteral("FolderManagement"), QStringLiteral("Folders") },
            { &KTApplicationDelegate::viewContexts, QStringLiteral("Contexts"), QStringLiteral("Contexts") },
        };
        for (const Opener &opener : openers) {
            ((*delegate).*(opener.open))(nullptr);
            ((*delegate).*(opener.open))(nullptr); // a new window each time
            // The openers hand nothing back, so the windows are found among the top-level widgets
            // by object name. The visibility test leaves out those already closed.
            QList<RecordManagementWindow *> windows;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *m = qobject_cast<RecordManagementWindow *>(w);
                    m && m->objectName() == opener.windowName && m->isVisible())
                    windows << m;
            QCOMPARE(windows.size(), 2);
            RecordManagementWindow *window = windows.first();
            QCOMPARE(window->entityName(), opener.entity);

            const int before = window->recordList()->count();
            QCOMPARE(before, countOf(moc, opener.entity));
            // A window without an add button yields null and fails on the next line, so
            // addRecord() is not tried where the user could not reach it.
            ManagedObject *added
                = window->findChild<QPushButton *>(QStringLiteral("addButton")) ? window->addRecord() : nullptr;
            QVERIFY(added);
            QCOMPARE(window->recordList()->count(), before + 1);
            // Rows of the list and entries of records() share their index. The place of the new
            // record is looked up and not taken to be the last.
            const int row = int(window->records().indexOf(added));
            QVERIFY(row >= 0);
            // Ends an editor left open on the row, so that the text set next counts as a finished
            // edit of the item.
            window->recordList()->closePersistentEditor(window->recordList()->item(row));
            window->recordList()->item(row)->setText(QStringLiteral("Renamed %1").arg(opener.entity));
            QCOMPARE(added->value(QStringLiteral("title")).toString(), QStringLiteral("Renamed %1").arg(opener.entity));
            // The other window follows the change.
            QTRY_VERIFY(!windows.last()
                             ->recordList()
                             ->findItems(QStringLiteral("Renamed %1").arg(opener.entity), Qt::MatchExactly)
                             .isEmpty());
            // An empty name is refused.
            const int renamed = int(window->records().indexOf(added));
            // The row was looked up again because a new title may move the record. Two spaces
            // count as empty, and the record keeps its earlier title.
            window->recordList()->item(renamed)->setText(QStringLiteral("  "));
            QCOMPARE(added->value(QStringLiteral("title")).toString(), QStringLiteral("Renamed %1").arg(opener.entity));
            for (RecordManagementWindow *w : windows)
                w->close();
        }
        QTRY_VERIFY(std::none_of(QApplication::topLevelWidgets().cbegin(), QApplication::topLevelWidgets().cend(),
            [](QWidget *w) { return qobject_cast<RecordManagementWindow *>(w) != nullptr; }));
    }

    void preferencesResetTheFilter()
    {
        auto delegate = makeDelegate(QStringLiteral("prefs"));
        int opened = 0;
        QStringList filters;
        delegate->launchServices().openPreferences = [&] { ++opened; };
        // Records each filter in order, so the comparison below also shows that every opening sets
        // it exactly once.
        delegate->mainWindowHooks().setTaskListFilter = [&](const QString &f) { filters << f; };
        delegate->openPreferencesWindow(nullptr);
        delegate->settings().setShowCompletedTasks(true);
        delegate->openPreferencesWindow(nullptr);
        QCOMPARE(opened, 2);
        // The first opening finds the setting absent, as init() removed it, and leaves completed
        // tasks out. The second finds it on, so only the condition on deleteOnSync remains.
        QCOMPARE(filters, (QStringList { "(deleteOnSync==NO) && (complete==NO)", "(deleteOnSync==NO)" }));
    }

    void tagExplorerToggle()
    {
        auto delegate = makeDelegate(QStringLiteral("tags"));
        QSplitter split;
        auto *sourceList = new QWidget(&split);
        auto *explorer = new QWidget(&split);
        explorer->setObjectName(QStringLiteral("tagExplorer"));
        split.resize(400, 300);
        // The second pane starts with no width, which is the state that counts as inactive.
        split.setSizes({ 400, 0 });
        split.show();
        // The splitter settles its sizes when it is laid out for showing, so they are read only
        // after that.
        QVERIFY(QTest::qWaitForWindowExposed(&split));
        delegate->setOutlineSplitview(&split);
        QVERIFY(!delegate->tagExplorerIsActive());
        delegate->showTagExplorer(nullptr);
        QVERIFY(delegate->tagExplorerIsActive());
        QVERIFY(split.sizes().at(1) > 0);
        delegate->showTagExplorer(nullptr);
        QVERIFY(!delegate->tagExplorerIsActive());
        QCOMPARE(split.sizes().at(1), 0);
        // Closing the explorer must leave the source list with room and not collapse both panes.
        QVERIFY(sourceList->width() > 0);
    }

    void undoActsOnTheStore()
    {
        auto delegate = makeDelegate(QStringLiteral("undo"));
        delegate->initializeDataStore();
        ManagedObjectContext *moc = delegate->managedObjectContext();
        UndoManager *undo = delegate->windowWillReturnUndoManager(nullptr);
        QVERIFY(undo);
        // The window gets the context's own undo manager, so an undo from the window's menu and
        // one on the store share a single history.
        QCOMPARE(undo, moc->undoManager());
        const int before = countOf(moc, QStringLiteral("Tasks"));
        moc->insertNew<Tasks>();
        // The insert is processed and the event loop run once before the undo, as at the end of a
        // user's action; canUndo() then confirms that it was registered.
        moc->processPendingChanges();
        QCoreApplication::processEvents();
        QCOMPARE(countOf(moc, QStringLiteral("Tasks")), before + 1);
        QVERIFY(undo->canUndo());
        undo->undo();
        QCOMPARE(countOf(moc, QStringLiteral("Tasks")), before);
    }

    // Observers touch the user interface, so a post from another thread has to be carried over to
    // the main one. The recorded thread pointers prove where each delivery ran.
    void notificationsArriveOnTheMainThread()
    {
        NotificationCenter *centre = NotificationCenter::defaultCenter();
        QList<QThread *> threads;
        QStringList names;
        QObject context;
        centre->addObserver(BVNSyncDidEnd, &context, [&](const QString &name, const QVariantMap &info) {
            threads << QThread::currentThread();
            names << name + QLatin1Char(':') + info.value(QStringLiteral("n")).toString();
        });
        centre->addObserver(
            BVNSyncDidBegin, &context, [&](const QString &name, const QVariantMap &) { names << name; });
        // Posted on the main thread: delivered at once.
        centre->post(BVNSyncDidEnd, { { QStringLiteral("n"), 1 } });
        // Compared without running the event loop, so the delivery must have taken place inside
        // post().
        QCOMPARE(names, QStringList { QStringLiteral("BVNSyncDidEnd:1") });
        // Posted from the sync's thread: delivered later, on the main thread, to observers of that name only.
        std::unique_ptr<QThread> worker(QThread::create([centre] {
            centre->post(BVNSyncDidEnd, { { QStringLiteral("n"), 2 } });
        }));
        worker->start();
        // The main thread is blocked here and handles no events. The second delivery can therefore
        // come only in the next line, which runs the event loop while it waits.
        QVERIFY(worker->wait(5000));
        QTRY_COMPARE(names.size(), 2);
        QCOMPARE(names.last(), QStringLiteral("BVNSyncDidEnd:2"));
        // The second entry is the one that matters: the worker posted it, yet it was received on
        // the test's own thread.
        QCOMPARE(threads, (QList<QThread *> { QThread::currentThread(), QThread::currentThread() }));
        // A notification of another name reaches none of them.
        centre->post(kNewDayNotification);
        QCOMPARE(names.size(), 2);
    }

    void crashReportIsWrittenAndKept()
    {
        const QString folder = brevion::test::freshFolder(QStringLiteral("crash"));
        // The crash happens in a forked child, so the signal ends that process and the test
        // program lives on to read the report.
        const pid_t child = fork();
        if (child == 0) {
            CrashReporter reporter(folder);
            reporter.install();
            raise(SIGSEGV);
            // Reached only if the signal did not end the child. It then exits normally, which the
            // parent notices, and without running the exit handlers copied from the test program.
            _exit(0);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        // Writing the report must not swallow the crash: the parent still has to see the child
        // killed by the same signal.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGSEGV);

        // A second reporter on the same folder, without handlers installed, acts as the next start
        // of the program that finds the report.
        CrashReporter reporter(folder);
        const QStringList reports = reporter.pendingReports();
        QCOMPARE(reports.size(), 1);
        QFile report(reports.first());
        QVERIFY(report.open(QIODevice::ReadOnly));
        QVERIFY(report.readAll().startsWith("Brevion crashed with signal 11\n"));
        report.close();

        // No endpoint in this build: the report stays.
        QVERIFY(CrashReporter::endpoint().isEmpty());
        QCOMPARE(reporter.sendPendingReports(), 0);
        QCOMPARE(reporter.pendingReports(), reports);
        QStringList handed;
        // Returning true tells the reporter that the file was handed over, and only then does it
        // stop being pending.
        reporter.setSender([&](const QString &path) {
            handed << path;
            return true;
        });
        QCOMPARE(reporter.sendPendingReports(), 1);
        QCOMPARE(handed, reports);
        QVERIFY(reporter.pendingReports().isEmpty());
    }

    // A report may be deleted only after the server has accepted it; an error status has to leave
    // the file for a later try.
    void crashReportsPostedToAnEndpoint_data()
    {
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<bool>("kept");
        QTest::newRow("taken") << QByteArray("HTTP/1.1 200 OK") << false;
        QTest::newRow("refused") << QByteArray("HTTP/1.1 500 Internal Server Error") << true;
    }
    void crashReportsPostedToAnEndpoint()
    {
        QFETCH(QByteArray, statusLine);
        QFETCH(bool, kept);
        const QString folder = brevion::test::freshFolder(QStringLiteral("crash-post"));
        CrashReporter reporter(folder);
        // No crash has written anything in this slot, so the folder and the report are made by
        // hand.
        QDir().mkpath(reporter.reportFolder());
        const QString path = QDir(reporter.reportFolder()).filePath(QStringLiteral("crash-1.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Brevion crashed with signal 6\n");
        file.close();

        // A one-request HTTP endpoint on loopback.
        QTcpServer server;
        // No port is given, so the system picks a free one and serverPort() supplies it for the
        // address below.
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QByteArray received;
        bool answered = false;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                // The request may arrive in several pieces, so they are collected. The answer
                // waits until the report's own text has come in, which proves that the body was
                // sent and not just the headers.
                received += socket->readAll();
                if (!answered && received.contains("signal 6")) {
                    answered = true;
                    // A length of 0 and the closed connection tell the client that the answer is
                    // complete, so it does not wait for a body.
                    socket->write(statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                }
            });
        });
        // Set up before the posting starts, so the signal cannot be missed.
        QSignalSpy finished(&reporter, &CrashReporter::postingFinished);
        reporter.postPendingReports(QUrl(QStringLiteral("http://127.0.0.1:%1/crash").arg(server.serverPort())));
        // Client and server share this thread; the event loop run by wait() serves both sides.
        QVERIFY(finished.wait(10000));
        QVERIFY(answered);
        QVERIFY(received.startsWith("POST /crash "));
        // The file is looked at right after the signal, so an accepted report has to be removed
        // before postingFinished is emitted.
        QCOMPARE(QFile::exists(path), kept);
    }
};

BREVION_TEST_MAIN_GUI(TestShell)
#include "tst_shell.moc"
