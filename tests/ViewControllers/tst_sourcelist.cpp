// The source list on a real window and store: its rows, the membership of each list at its edges, the settings and
// the location filter, the Trash, the re-selection after a refresh and the tips of empty lists.
#include "ViewControllers/MainWindowFixture.h"
#include "store/ParallelTableScan.h"

#include "app/MyDocument.h"
#include "store/Predicate.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QMenu>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

using Outline = RROutlineViewExpandedItemsAutosaver;

// Drives the source list the way a user and the sync would, and compares what each row's badge
// says with what the task list then shows. Most tests build a MainWindowFixture, insert records,
// settle or refresh, select a row and read titles and badges. The clock is set before the window
// exists, so date rules have a known "now". Clock and settings outlive a single window, which is
// why cleanup() resets them between tests.
class TestSourceList : public QObject
{
    Q_OBJECT

    // Noon on a Saturday, far from midnight, so "tomorrow" and "yesterday" are whole days away.
    const QDateTime now = QDateTime(QDate(2026, 3, 7), QTime(12, 0));

private Q_SLOTS:
    // Qt Test calls this before each test function and before each data row, so a test that moves
    // the clock does not affect the next one.
    void init() { Clock::setNow(now); }
    // Removing the keys brings back the default values. Tests here switch the two completed-task
    // settings, and closing a tip switches off the tip's own setting; left in place, these would
    // change what later tests see.
    void cleanup()
    {
        Clock::reset();
        Settings s;
        for (const QString &key : { Settings::ShowCompletedTasksKey, Settings::SmartFoldersApplyShowCompletedKey,
                 Settings::FolderTipKey, Settings::InboxTipKey })
            s.remove(key);
    }

    void rowsAndGroups()
    {
        MainWindowFixture w(QStringLiteral("rows"));
        // The titles are inserted out of order and in mixed case. A case-sensitive sort would give
        // Apple, Inbox, banana, cherry; the order expected below ignores case.
        w.folder(QStringLiteral("banana"));
        w.folder(QStringLiteral("Apple"));
        w.folder(QStringLiteral("cherry"));
        w.folder(QStringLiteral("Old"), true);
        w.context(QStringLiteral("office"));
        w.settle();

        // With every group collapsed, only the top-level rows are counted, so the folders and
        // contexts just added do not appear among them.
        w.tree()->collapseAll();
        QStringList rows;
        for (int r = 0; r < w.outline()->numberOfRows(); ++r)
            rows << w.outline()->itemAtRow(r).string;
        QCOMPARE(rows,
            (QStringList {
                "Today", "Inbox", "Location", "Trash", "FOLDERS", "CONTEXTS", "SMART FOLDERS", "ARCHIVED FOLDERS" }));

        QStringList folders;
        for (ManagedObject *f : w.outline()->folders())
            folders << f->value(QStringLiteral("title")).toString();
        // Inbox was not added by this test: it comes with the new store and is sorted among the
        // others. The archived "Old" is missing here and is found through archivedFolders().
        QCOMPARE(folders, (QStringList { "Apple", "banana", "cherry", "Inbox" }));
        QCOMPARE(w.outline()->archivedFolders().size(), 1);
        // An archived folder answers yes to both tests, so code that needs only active folders
        // cannot rely on isFolder() alone.
        QVERIFY(Outline::isArchivedFolder(OutlineItem(w.outline()->archivedFolders().first())));
        QVERIFY(Outline::isFolder(OutlineItem(w.outline()->archivedFolders().first())));

        // Kind tests on one item of each kind.
        QVERIFY(Outline::isTrash(OutlineItem(QStringLiteral("Trash"))));
        QVERIFY(!Outline::isTrash(OutlineItem(QStringLiteral("Inbox"))));
        QVERIFY(Outline::isExpandableGroup(OutlineItem(QStringLiteral("FOLDERS"))));
        QVERIFY(Outline::isNonExpandableGroup(OutlineItem(QStringLiteral("Location"))));
        // An item without a title or a record counts as a special group, whereas the Today row
        // does not.
        QVERIFY(Outline::isSpecialGroup(OutlineItem()));
        QVERIFY(!Outline::isSpecialGroup(OutlineItem(QStringLiteral("Today"))));
        QVERIFY(Outline::isContext(OutlineItem(w.outline()->contexts().first())));
        QVERIFY(!Outline::isFolder(OutlineItem(w.outline()->contexts().first())));

        // A new folder joins FOLDERS in title order; a flagged one leaves it at once.
        ManagedObject *ant = w.folder(QStringLiteral("ant"));
        // Ignoring case, "ant" comes before "Apple" because n precedes p, so the new folder must
        // become the first one.
        w.settle();
        QCOMPARE(w.outline()->folders().first(), ant);
        // The folder is saved first, so what follows is a change to a stored record. It is only
        // flagged, not deleted, and folders() must still leave it out.
        QVERIFY(w.app->save());
        ant->setValue(QStringLiteral("markedForDeletion"), 1);
        w.settle();
        QVERIFY(!w.outline()->folders().contains(ant));
    }

    void todayRule_data()
    {
        // The dates are QVariants so that an invalid one can stand for "no date".
        QTest::addColumn<QVariant>("start");
        QTest::addColumn<QVariant>("due");
        QTest::addColumn<bool>("inToday");
        const QDateTime n = now;
        QTest::newRow("start exactly now") << QVariant(n) << QVariant() << true;
        QTest::newRow("due exactly now") << QVariant() << QVariant(n) << true;
        // Together with the row for "due exactly now" this pins the limit to the second: now is
        // in, now plus one second is out.
        QTest::newRow("due a second from now") << QVariant() << QVariant(n.addSecs(1)) << false;
        QTest::newRow("due yesterday, not started") << QVariant() << QVariant(n.addDays(-1)) << true;
        QTest::newRow("start and due tomorrow") << QVariant(n.addDays(1)) << QVariant(n.addDays(1)) << false;
        // One date that has been reached is enough. The start is still a day ahead, but the due
        // date passed two days ago, so the task belongs to Today.
        QTest::newRow("starts tomorrow but overdue") << QVariant(n.addDays(1)) << QVariant(n.addDays(-2)) << true;
        QTest::newRow("no dates") << QVariant() << QVariant() << false;
    }
    void todayRule()
    {
        QFETCH(QVariant, start);
        QFETCH(QVariant, due);
        QFETCH(bool, inToday);
        MainWindowFixture w(QStringLiteral("today"));
        // Uses set() rather than starting() and due(), because those take a QDateTime and an
        // invalid QVariant has to reach the record unchanged. The builder is gone after this
        // statement; its task stays in the context.
        TaskBuilder(w.moc(), QStringLiteral("T"))
            .set(QStringLiteral("startDate"), start)
            .set(QStringLiteral("dueDate"), due);
        // Selecting also settles, so the new task is announced before the list and the counts are
        // read.
        w.select(OutlineItem(Outline::todayTitle()));
        QCOMPARE(w.tasks()->arrangedObjects().size(), inToday ? 1 : 0);
        // An empty Today expects 0 and not -1: the row keeps its badge even when it has nothing to
        // count.
        QCOMPARE(w.badge(Outline::todayTitle()), inToday ? 1 : 0);
        QCOMPARE(w.outline()->todayTasksCount(), inToday ? 1 : 0);
    }

    void todayIconFollowsTheDate()
    {
        // One second into the first of the month. The file name uses the day without a leading
        // zero, so it is today_1 and not today_01.
        Clock::setNow(QDateTime(QDate(2026, 5, 1), QTime(0, 0, 1)));
        QCOMPARE(Outline::todayImageFileName(), QStringLiteral("today_1.png"));
        MainWindowFixture w(QStringLiteral("icon"));
        QCOMPARE(w.outline()->cellState(Outline::todayTitle()).imageName, QStringLiteral("today_1.png"));
        // The date moves while the window is open, and nothing refreshes the outline in between,
        // so the model has to give the new image name when it is asked.
        Clock::setNow(QDateTime(QDate(2026, 5, 31), QTime(23, 0)));
        QCOMPARE(w.outline()->index(Outline::TodayRow, 0).data(Outline::ImageNameRole).toString(),
            QStringLiteral("today_31.png"));
    }

    void showCompletedDecidesEveryBadge()
    {
        MainWindowFixture w(QStringLiteral("completed"));
        ManagedObject *work = w.folder(QStringLiteral("Work"));
        ManagedObject *office = w.context(QStringLiteral("office"));
        // The Inbox is a folder record that the new store already holds; without it the second
        // task could not be filed.
        ManagedObject *inbox = w.outline()->inboxFolder();
        QVERIFY(inbox);
        TaskBuilder(w.moc(), QStringLiteral("done at work")).in(work).in(office).due(now.addDays(-1)).complete();
        TaskBuilder(w.moc(), QStringLiteral("done in inbox")).in(inbox).due(now.addDays(-1)).complete();
        TaskBuilder(w.moc(), QStringLiteral("open at work")).in(work).in(office);
        w.settle();

        w.outline()->refreshOutlineView();
        // Work and office each hold one completed and one open task, so 1 is left. Today and Inbox
        // hold only completed tasks here and drop to 0.
        QCOMPARE(w.badge(OutlineItem(work)), 1);
        QCOMPARE(w.badge(OutlineItem(office)), 1);
        QCOMPARE(w.badge(Outline::todayTitle()), 0);
        QCOMPARE(w.badge(Outline::inboxTitle()), 0);

        // The same tasks now count in full: two for Work and office, both overdue ones for Today,
        // one for the Inbox. The refresh comes after the setting is changed and before the badges
        // are read.
        Settings().setShowCompletedTasks(true);
        w.outline()->refreshOutlineView();
        QCOMPARE(w.badge(OutlineItem(work)), 2);
        QCOMPARE(w.badge(OutlineItem(office)), 2);
        QCOMPARE(w.badge(Outline::todayTitle()), 2);
        QCOMPARE(w.badge(Outline::inboxTitle()), 1);
        w.select(OutlineItem(work));
        QCOMPARE(w.listedTitles(), (QStringList { "done at work", "open at work" }));
    }

    // The badges of a refresh come from one scan of the tasks in row-id slices on several threads (slices of a
    // few rows here): every badge must equal the number of tasks its row then lists.
    void slicedBadgesEqualTheLists()
    {
        using brevion::store::ParallelTableScan;
        // The slice size is shared by the whole process, so the old value is kept and put back by
        // the guard, even when a check returns early. The guard is declared before the window, so
        // the window is destroyed before the size changes back.
        const qint64 sliceRows = ParallelTableScan::minimumRowsPerSlice();
        ParallelTableScan::setMinimumRowsPerSlice(3);
        auto restore = qScopeGuard([&] { ParallelTableScan::setMinimumRowsPerSlice(sliceRows); });
        MainWindowFixture w(QStringLiteral("slicedbadges"));
        const QList<ManagedObject *> folders { w.folder(QStringLiteral("Work")), w.folder(QStringLiteral("Home")) };
        const QList<ManagedObject *> contexts { w.context(QStringLiteral("office")), w.context(QStringLiteral("car")) };
        ManagedObject *smart = w.moc()->insertNewObject(QStringLiteral("SmartFolder"));
        smart->setValue(QStringLiteral("title"), QStringLiteral("Starred"));
        smart->setValue(QStringLiteral("predicateData"), Predicate::parse(QStringLiteral("star == 1")).serialize());
        // The different divisors mix the properties so that lists overlap. Task 12, for example,
        // is in Work and office, was due yesterday, is completed and starred, and is not trashed.
        // Task 35 has neither a folder nor a context.
        for (int i = 0; i < 60; ++i) {
            TaskBuilder t(w.moc(), QStringLiteral("task %1").arg(i));
            if (i % 5)
                t.in(folders.at(i % 2));
            if (i % 7)
                t.in(contexts.at(i % 2));
            // Every fourth task gets a due date, alternating between the two sides of now: task 4
            // was due yesterday, task 8 is due tomorrow.
            if (i % 4 == 0)
                t.due(now.addDays(i % 8 ? -1 : 1));
            if (i % 6 == 0)
                t.complete();
            if (i % 9 == 0)
                t.trashed();
            if (i % 3 == 0)
                t.starred();
        }
        // The first comparison runs on saved rows; the second, further down, has changes that are
        // not yet saved.
        QVERIFY(w.app->save());
        QList<OutlineItem> items { OutlineItem(Outline::todayTitle()), OutlineItem(Outline::inboxTitle()),
            OutlineItem(Outline::trashTitle()), OutlineItem(smart) };
        for (ManagedObject *r : folders + contexts)
            items << OutlineItem(r);
        // Reads all badges first and only then selects row after row. Selecting in between could
        // update a badge and hide a wrong result of the recount.
        auto badgesEqualLists = [&] {
            w.settle();
            w.outline()->recountAllRows();
            QList<int> badges;
            for (const OutlineItem &item : items)
                badges << w.badge(item);
            for (qsizetype i = 0; i < items.size(); ++i) {
                w.select(items.at(i));
                QCOMPARE(badges.at(i), w.tasks()->arrangedCount());
            }
            // Guards against an empty success: if Today, Trash and the smart folder all counted 0,
            // equal numbers would prove little.
            QVERIFY(badges.at(0) > 0 && badges.at(2) > 0 && badges.at(3) > 0);
        };
        badgesEqualLists();
        // A failed check inside the lambda returns only from the lambda, so the test has to ask
        // for itself whether to stop.
        if (QTest::currentTestFailed())
            return;
        // Unsaved changes count as the lists show them: a new task, a move, a task to the Trash, a deletion.
        TaskBuilder(w.moc(), QStringLiteral("new")).in(folders.at(0)).in(contexts.at(1)).due(now.addDays(-2)).starred();
        const QList<ManagedObject *> inWork = w.moc()->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"),
            Predicate::parse(
                QStringLiteral("folders == %@ AND complete == 0"), { QVariant::fromValue(folders.at(0)) })));
        // The three changes below each take a different task, at positions 0, 1 and 2, so fewer
        // than three results would index past the end.
        QVERIFY(inWork.size() >= 3);
        // Each change touches other counts: the move takes one from Work and gives it to Home, the
        // flag can send a task to the Trash, and the deletion removes one altogether. Nothing is
        // saved before the badges are compared again.
        inWork.at(0)->setToOne(QStringLiteral("folders"), folders.at(1));
        inWork.at(1)->setValue(QStringLiteral("deleteOnSync"), 1);
        w.moc()->deleteObject(inWork.at(2));
        badgesEqualLists();
    }

    void locationFilter()
    {
        MainWindowFixture w(QStringLiteral("location"));
        ManagedObject *work = w.folder(QStringLiteral("Work"));
        // Both tasks are in the same folder and equally overdue, so the location flag is the only
        // thing that can separate them.
        TaskBuilder(w.moc(), QStringLiteral("here")).in(work).here().due(now.addDays(-1));
        TaskBuilder(w.moc(), QStringLiteral("elsewhere")).in(work).due(now.addDays(-1));
        w.settle();

        // The switch is followed by a refresh, so that the rows are counted with the filter on
        // before the first check.
        w.outline()->setFilteringByLocation(true);
        w.outline()->refreshOutlineView();
        w.select(OutlineItem(work));
        QCOMPARE(w.listedTitles(), QStringList { "here" });
        QCOMPARE(w.badge(OutlineItem(work)), 1);
        // The Today badge ignores the filter; the Today list honours it.
        w.outline()->initializeTodayTasks();
        QCOMPARE(w.outline()->todayTasksCount(), 2);
        w.select(OutlineItem(Outline::todayTitle()));
        QCOMPARE(w.listedTitles(), QStringList { "here" });
        // Selecting Today narrowed the list to one task but must not pull the badge down with it:
        // both overdue tasks still count.
        QCOMPARE(w.badge(Outline::todayTitle()), 2);
        // The Location list is the location view itself.
        w.select(OutlineItem(Outline::locationTitle()));
        QCOMPARE(w.listedTitles(), QStringList { "here" });
        QCOMPARE(w.badge(Outline::locationTitle()), 1);
    }

    void trashAndEmptyTrashFromTheMenu()
    {
        MainWindowFixture w(QStringLiteral("trash"));
        ManagedObject *work = w.folder(QStringLiteral("Work"));
        // The chain converts to the record, which the test keeps for looking at its flags later.
        // The task is in Work and overdue, so without the Trash flag it would belong to both of
        // those lists.
        ManagedObject *gone = TaskBuilder(w.moc(), QStringLiteral("gone")).in(work).due(now.addDays(-1)).trashed();
        TaskBuilder(w.moc(), QStringLiteral("kept")).in(work);
        w.settle();
        w.outline()->refreshOutlineView();

        for (const OutlineItem &item :
            { OutlineItem(work), OutlineItem(Outline::todayTitle()), OutlineItem(Outline::inboxTitle()) }) {
            w.select(item);
            QVERIFY(!w.tasks()->arrangedObjects().contains(gone));
        }
        w.select(OutlineItem(Outline::trashTitle()));
        QCOMPARE(w.listedTitles(), QStringList { "gone" });
        QCOMPARE(w.badge(Outline::trashTitle()), 1);
        // The task table changes its context menu with the selected row, so the Trash offers its
        // own commands.
        QCOMPARE(w.table()->contextMenu(), w.doc->trashContextMenu());

        // The first action of this menu empties the Trash, so the test depends on the order of the
        // menu's entries.
        w.doc->outlineTrashMenu()->actions().first()->trigger();
        w.settle();
        // Emptying sets markedDeleted and leaves deleteOnSync as it was. The second flag is what
        // takes the task off the Trash list; the record itself is not deleted.
        QCOMPARE(gone->value(QStringLiteral("markedDeleted")).toInt(), 1);
        QCOMPARE(gone->value(QStringLiteral("deleteOnSync")).toInt(), 1);
        QVERIFY(w.tasks()->arrangedObjects().isEmpty());
        QCOMPARE(w.badge(Outline::trashTitle()), 0);
        // Still in the store, for the sync to report.
        QVERIFY(w.app->save());
        // Fetched by title after the save, so the record must have survived both the emptying and
        // the save.
        QCOMPARE(w.moc()->countForFetchRequest(
                     FetchRequest(QStringLiteral("Tasks"), Predicate::parse(QStringLiteral("title == 'gone'")))),
            1);

        // Leaving the Trash gives the task list its ordinary menu back.
        w.select(OutlineItem(work));
        QCOMPARE(w.table()->contextMenu(), w.doc->tasksContextMenu());
    }

    void refreshReselects()
    {
        MainWindowFixture w(QStringLiteral("refresh"));
        w.select(OutlineItem(Outline::todayTitle()));
        QStringList seen;
        // Notes the selected row at each change of selection, which makes the intermediate step of
        // a refresh visible. The tree is the connection's context object, so the connection ends
        // with it.
        connect(w.tree()->selectionModel(), &QItemSelectionModel::selectionChanged, w.tree(),
            [&] { seen << w.outline()->selectedItem().string; });
        w.outline()->refreshOutlineView();
        // The refresh selects a neighbouring row and then comes back, so the selection really
        // changes and the list is built again. Today is the first row and has none above it, so
        // its neighbour is the row below.
        QCOMPARE(seen, (QStringList { "Inbox", "Today" }));
        QCOMPARE(w.outline()->selectedRow(), 0);

        seen.clear();
        w.select(OutlineItem(Outline::trashTitle()));
        // Drops the changes caused by selecting the Trash, so that only those of the refresh are
        // compared. Here the neighbour is Location, the row above.
        seen.clear();
        w.outline()->refreshOutlineView();
        QCOMPARE(seen, (QStringList { "Location", "Trash" }));
    }

    void syncEndRefreshesAndLocationRecounts()
    {
        MainWindowFixture w(QStringLiteral("sync"));
        // The task is inserted between the begin and the end of the sync, as an incoming one would
        // be.
        w.outline()->syncDidBegin();
        QVERIFY(w.outline()->isSyncing());
        TaskBuilder(w.moc(), QStringLiteral("synced in")).due(now.addDays(-1));
        // Announces the insertion without running the event loop, so the counts checked below must
        // be right when syncDidEnd() returns.
        w.moc()->processPendingChanges();
        w.outline()->syncDidEnd();
        QVERIFY(!w.outline()->isSyncing());
        QCOMPARE(w.outline()->todayTasksCount(), 1);
        QCOMPARE(w.badge(Outline::todayTitle()), 1);

        // Has a location flag and no dates, so it is a task for the Location row and not for
        // Today.
        TaskBuilder(w.moc(), QStringLiteral("near")).here();
        w.moc()->processPendingChanges();
        w.outline()->locationDidUpdate();
        QCOMPARE(w.badge(Outline::locationTitle()), 1);
    }

    void groupHeaderEmptiesTheListAndShowsItsTip()
    {
        MainWindowFixture w(QStringLiteral("tips"));
        TaskBuilder(w.moc(), QStringLiteral("due")).due(now.addDays(-1));
        // Starts from a filled, visible list, so that the checks after selecting the header show a
        // real change.
        w.select(OutlineItem(Outline::todayTitle()));
        QCOMPARE(w.tasks()->arrangedObjects().size(), 1);
        QVERIFY(w.doc->findChild<QWidget *>(QStringLiteral("tasksView"))->isVisible());

        // A group header has no tasks of its own. The list is emptied, and the whole tasks view is
        // hidden to make room for the tip.
        w.select(OutlineItem(Outline::foldersTitle()));
        QVERIFY(w.tasks()->arrangedObjects().isEmpty());
        QVERIFY(!w.doc->findChild<QWidget *>(QStringLiteral("tasksView"))->isVisible());
        QVERIFY(w.outline()->tipView());
        QCOMPARE(w.outline()->lastTipKind(), 4);
        // Nothing left the store.
        QCOMPARE(w.moc()->countForFetchRequest(FetchRequest(QStringLiteral("Tasks"))), 1);

        // A closed tip stays closed.
        QTest::mouseClick(w.outline()->tipView()->findChild<QWidget *>(QStringLiteral("closeButton")), Qt::LeftButton);
        // The click is stored as a setting, which is what keeps the tip away when the header is
        // selected again.
        QVERIFY(!Settings().folderTip());
        // Goes to another row and back, because selecting the row that is already selected would
        // not be a change. Without its tip the header must still hide the tasks view.
        w.select(OutlineItem(Outline::todayTitle()));
        w.select(OutlineItem(Outline::foldersTitle()));
        QVERIFY(!w.outline()->tipView());
        QVERIFY(!w.doc->findChild<QWidget *>(QStringLiteral("tasksView"))->isVisible());
    }

    void smartFolderFollowsShowCompletedOnlyWhenAsked()
    {
        MainWindowFixture w(QStringLiteral("smart"));
        ManagedObject *smart = w.moc()->insertNewObject(QStringLiteral("SmartFolder"));
        smart->setValue(QStringLiteral("title"), QStringLiteral("Starred"));
        smart->setValue(QStringLiteral("predicateData"), Predicate::parse(QStringLiteral("star == 1")).serialize());
        TaskBuilder(w.moc(), QStringLiteral("open star")).starred();
        TaskBuilder(w.moc(), QStringLiteral("done star")).starred().complete();
        TaskBuilder(w.moc(), QStringLiteral("trashed star")).starred().trashed();
        TaskBuilder(w.moc(), QStringLiteral("plain"));

        // Under the default settings the smart folder follows the completed-task setting, which is
        // off, so only the open starred task is listed.
        w.select(OutlineItem(smart));
        QCOMPARE(w.listedTitles(), QStringList { "open star" });
        // The list is rebuilt by leaving the row and selecting it again. With completed tasks
        // shown, this kind of list holds the completed ones alone and does not add them to the
        // open ones.
        Settings().setShowCompletedTasks(true);
        w.select(OutlineItem(Outline::todayTitle()));
        w.select(OutlineItem(smart));
        QCOMPARE(w.listedTitles(), QStringList { "done star" });

        Settings().setSmartFoldersApplyShowCompleted(false);
        // Once smart folders stop following the setting, both of its values must give the same two
        // tasks. The trashed task stays out even though it matches the query.
        for (bool completed : { true, false }) {
            Settings().setShowCompletedTasks(completed);
            w.select(OutlineItem(Outline::todayTitle()));
            w.select(OutlineItem(smart));
            QCOMPARE(w.listedTitles(), (QStringList { "done star", "open star" }));
        }
    }

    // Every list and badge follows every change of the working context at once: a command, Edit > Undo and Redo,
    // and a merge of another context's save, whichever row is selected.
    void listsAndBadgesFollowEveryChange()
    {
        MainWindowFixture w(QStringLiteral("follow"));
        // The task is given no folder and is still expected in the Inbox. Its due date also puts
        // it in Today, so one change to it moves two badges.
        ManagedObject *task = TaskBuilder(w.moc(), QStringLiteral("due")).due(now.addDays(-1));
        QVERIFY(w.app->save());
        w.select(OutlineItem(Outline::inboxTitle()));
        QCOMPARE(w.listedTitles(), QStringList { "due" });
        QCOMPARE(w.badge(Outline::todayTitle()), 1);
        QCOMPARE(w.badge(Outline::inboxTitle()), 1);
        // The actions are looked up by object name, and a missing one gives null, so both are
        // checked before they are triggered.
        QAction *undo = w.doc->findChild<QAction *>(QStringLiteral("actionUndo"));
        QAction *redo = w.doc->findChild<QAction *>(QStringLiteral("actionRedo"));
        QVERIFY(undo && redo);

        // The badges and the list may catch up only after further turns of the event loop, so they
        // are polled until they match or the wait runs out. The two counts are read directly
        // afterwards. A failure leaves only this lambda, and the later steps still run.
        auto expect = [&](int today, int inbox, int trash, const QStringList &listed) {
            QTRY_COMPARE(w.badge(Outline::todayTitle()), today);
            QTRY_COMPARE(w.badge(Outline::inboxTitle()), inbox);
            QTRY_COMPARE(w.badge(Outline::trashTitle()), trash);
            QTRY_COMPARE(w.listedTitles(), listed);
            QCOMPARE(w.outline()->todayTasksCount(), today);
            QCOMPARE(w.outline()->inboxTasksCount(), inbox);
        };
        // removeTask() works on the selected tasks, so the selection has to be set first. The task
        // goes to the Trash: Today and Inbox lose one each and the Trash gains one.
        w.tasks()->setSelectedObjects({ task });
        w.doc->removeTask();
        w.settle();
        expect(0, 0, 1, {});
        undo->trigger();
        w.settle();
        expect(1, 1, 0, { "due" });
        redo->trigger();
        w.settle();
        expect(0, 0, 1, {});
        undo->trigger();
        w.settle();
        expect(1, 1, 0, { "due" });

        // An edit made while another row is selected.
        w.select(OutlineItem(Outline::trashTitle()));
        // The Trash is selected, so neither of the lists that lose the task is on screen.
        // Completed tasks are hidden, so both badges fall to 0, and the Trash list stays empty.
        task->setValue(QStringLiteral("complete"), 1);
        w.settle();
        expect(0, 0, 0, {});
        w.select(OutlineItem(Outline::inboxTitle()));
        task->setValue(QStringLiteral("complete"), 0);
        w.settle();
        expect(1, 1, 0, { "due" });
        // Saved so that the second context, which reads from the same store, starts from the
        // current values.
        QVERIFY(w.app->save());

        // Another context's save, merged: a new task, and a change to one this context has loaded.
        ManagedObjectContext other(w.app->persistentStoreCoordinator());
        // The connection goes one way: saves of the second context are merged into the window's
        // context, and not the reverse. The second context is declared after the window and is
        // therefore destroyed before it.
        connect(&other, &ManagedObjectContext::didSave, w.moc(), &ManagedObjectContext::mergeChangesFromContextDidSave);
        // A record belongs to its context, so the Inbox is fetched again here for the new task to
        // refer to. value(0) gives null for an empty result, which the check below catches.
        ManagedObject *inbox = other
                                   .executeFetchRequest(FetchRequest(
                                       QStringLiteral("Folders"), Predicate::parse(QStringLiteral("title == 'Inbox'"))))
                                   .value(0);
        QVERIFY(inbox);
        ManagedObject *added = other.insertNewObject(QStringLiteral("Tasks"));
        added->setValue(QStringLiteral("title"), QStringLiteral("merged"));
        added->setToOne(QStringLiteral("folders"), inbox);
        added->setValue(QStringLiteral("dueDate"), now.addDays(-2));
        // The merged task is overdue and in the Inbox, so both badges go from 1 to 2, and the
        // selected Inbox list shows it without being selected again.
        QVERIFY(other.save());
        w.settle();
        expect(2, 2, 0, { "due", "merged" });
        // This is the second context's own object for the same task, found by its identifier.
        // After the merge the window's copy counts as trashed: Today and Inbox fall to 1, and the
        // Trash rises to 1.
        ManagedObject *theirs = other.existingObjectWithID(task->objectID());
        QVERIFY(theirs);
        theirs->setValue(QStringLiteral("deleteOnSync"), 1);
        QVERIFY(other.save());
        w.settle();
        expect(1, 1, 1, { "merged" });
    }

    void expansionMemoryForm()
    {
        MainWindowFixture w(QStringLiteral("expansion"));
        ManagedObject *work = w.folder(QStringLiteral("Work"));
        w.settle();
        // A record's persistent form is its permanent URI (the store is saved for it); fixed rows have none.
        const QString form = w.outline()->persistentObjectForItem(OutlineItem(work));
        // The folder was never saved by the test itself, so a permanent identifier here shows that
        // asking for the persistent form saved it.
        QVERIFY(!work->objectID().isTemporary());
        QCOMPARE(form, work->uriRepresentation().toString());
        // The way back must lead to the very same object in this context, not to a second copy of
        // the folder.
        QCOMPARE(w.outline()->itemForPersistentObject(form).record, work);
        QVERIFY(w.outline()->persistentObjectForItem(OutlineItem(Outline::foldersTitle())).isEmpty());
        // A URI that belongs to no known store gives a null item, so a remembered row whose record
        // cannot be found is simply left out.
        QVERIFY(w.outline()->itemForPersistentObject(QStringLiteral("x-brevion://nowhere/Folders/p1")).isNull());
    }
};

// As in the other test source, the moc output is included last because the class with Q_OBJECT is
// defined here.
BREVION_TEST_MAIN_GUI(TestSourceList)
#include "tst_sourcelist.moc"
