// The task list on a real window and store: column settings, search, the context menu's selection rules, the
// detail actions, the task drag and the sort order.
#include "ViewControllers/MainWindowFixture.h"

#include "ViewControllers/TasksTableViewController.h"
#include "store/NotificationCenter.h"
#include "store/ParallelTableScan.h"

#include <QDataStream>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>

#include <sys/resource.h>

using Outline = RROutlineViewExpandedItemsAutosaver;

// Drives the task list through a whole main window: tasks are built in the fixture's context, a
// source list row is selected or a search typed, and the outcome is read from the controller's
// arranged objects, the table's model or the selection. Tests that change records under a list
// already on show call settle before they read it. Each test has its own fixture, while the column
// settings, the slice size and the address space limit outlive it and are therefore put back.
class TestTaskList : public QObject
{
    Q_OBJECT

    static QRect rowRect(TasksTableView *table, int row)
    {
        // The title cell stands for its row: its centre is a point the menu tests can click to hit
        // that row.
        return table->visualRect(table->model()->index(row, TasksTableModel::TitleColumn));
    }
    static QList<int> selectedRows(TasksTableView *table)
    {
        QList<int> rows;
        for (const QModelIndex &i : table->selectionModel()->selectedRows())
            rows << i.row();
        // The selection model promises no order for its rows, so they are sorted before being
        // compared with a fixed list.
        std::sort(rows.begin(), rows.end());
        return rows;
    }

private Q_SLOTS:
    void cleanup()
    {
        // Removing the keys, rather than writing values, lets the next test start from the
        // defaults.
        Settings s;
        for (const QString &key : { Settings::ShowDueDateColumnKey, Settings::ShowFolderColumnKey })
            s.remove(key);
    }

    void columnsFollowTheSettings()
    {
        MainWindowFixture w(QStringLiteral("columns"));
        auto hidden = [&](int column) { return w.table()->isColumnHidden(column); };
        using M = TasksTableModel;
        // Before this test writes a setting, five columns show and the six in the next loop are
        // hidden.
        for (int c : { M::FolderColumn, M::StarColumn, M::ContextColumn, M::StateColumn, M::TitleColumn })
            QVERIFY2(!hidden(c), qPrintable(M::keyPathForColumn(c)));
        for (int c : { M::CreationDateColumn, M::DueDateColumn, M::StartDateColumn, M::ModifiedDateColumn,
                 M::PriorityColumn, M::LengthColumn })
            QVERIFY2(hidden(c), qPrintable(M::keyPathForColumn(c)));

        Settings().setShowDueDateColumn(true);
        Settings().setShowFolderColumn(false);
        QVERIFY(hidden(M::DueDateColumn)); // nothing moves until the preferences say so
        NotificationCenter::defaultCenter()->post(BVNColumnsDidChange);
        // The table may follow the notification from the event loop, so this check waits; the
        // folder column is then expected to have changed in the same pass.
        QTRY_VERIFY(!hidden(M::DueDateColumn));
        QVERIFY(hidden(M::FolderColumn));

        QAbstractItemModelTester tester(w.table()->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Due yesterday and not completed: an overdue task still belongs to the Today list, which
        // gives the one row.
        TaskBuilder(w.moc(), QStringLiteral("a")).due(Clock::now().addDays(-1));
        w.select(OutlineItem(Outline::todayTitle()));
        QCOMPARE(w.table()->model()->rowCount(), 1);
    }

    void searchCoversTitleNotesAndTrash()
    {
        MainWindowFixture w(QStringLiteral("search"));
        // Matches by its notes alone, and only if case is ignored: the title has no "invoice" and
        // the notes spell it with a capital.
        TaskBuilder(w.moc(), QStringLiteral("call Bob")).notes(QStringLiteral("about the Invoice"));
        TaskBuilder(w.moc(), QStringLiteral("old invoice")).trashed();
        TaskBuilder(w.moc(), QStringLiteral("done")).complete();
        TaskBuilder(w.moc(), QStringLiteral("unrelated"));
        w.settle();

        QLineEdit *search = w.doc->findChild<QLineEdit *>(QStringLiteral("searchField"));
        QVERIFY(search);
        // Return is never pressed, so the list has to follow the text as it is typed.
        QTest::keyClicks(search, QStringLiteral("invoice"));
        QCOMPARE(w.tasks()->contentBinding(), QStringLiteral("searchTasks"));
        QCOMPARE(w.listedTitles(), (QStringList { "call Bob", "old invoice" }));
        // Characters that mean something to LIKE or SQL match literally.
        search->setText(QStringLiteral("%' OR 1=1 --"));
        // No title or notes hold this text. Taken as SQL, its always true condition would list all
        // the tasks instead of none.
        QVERIFY(w.tasks()->arrangedObjects().isEmpty());
        search->clear();
        // An emptied search field stays in the search over all tasks, completed and trashed ones
        // included; the Inbox selected next leaves those two out.
        QCOMPARE(w.listedTitles(), (QStringList { "call Bob", "done", "old invoice", "unrelated" }));
        // Selecting a list again replaces the search.
        w.select(OutlineItem(Outline::inboxTitle()));
        QCOMPARE(w.listedTitles(), (QStringList { "call Bob", "unrelated" }));
    }

    // A search reads the table in row-id slices on several threads; with slices of a few rows, the listed order
    // must be the one sorting the matching records in memory gives, unsaved inserts, edits and deletes included,
    // for a text searched afresh, narrowed and widened again.
    void slicedSearchMatchesTheRecordsInMemory()
    {
        using brevion::store::ParallelTableScan;
        // The minimum is shared by the whole process, so the guard puts the old value back on
        // every way out, a failed check included.
        const qint64 sliceRows = ParallelTableScan::minimumRowsPerSlice();
        ParallelTableScan::setMinimumRowsPerSlice(3);
        auto restore = qScopeGuard([&] { ParallelTableScan::setMinimumRowsPerSlice(sliceRows); });
        MainWindowFixture w(QStringLiteral("sliced"));
        w.app->setTaskListSortDescriptors({ TaskListSortKey { QStringLiteral("title"), true, true } });
        // Upper and lower case, an accent and a word without an "e" are mixed, so both the
        // matching and the order are put to work.
        const QStringList words { "Émile", "emu", "Zebra", "anemone", "Bee", "eel", "delta", "Echo", "mere", "x" };
        QList<ManagedObject *> made;
        // Each word is used four times, and the number keeps the titles distinct. Every third task
        // has notes that match "me": "x9" is found by its notes alone, while "x19", with no notes,
        // matches neither "e" nor "me".
        for (int i = 0; i < 40; ++i)
            made << TaskBuilder(w.moc(), words.at(i % words.size()) + QString::number(i))
                        .notes(i % 3 ? QString() : QStringLiteral("see ME"));
        made.at(5)->setValue(QStringLiteral("title"), QVariant()); // an empty title sorts first
        QVERIFY(w.app->save());
        // Left unsaved: the stored row still says "Echo7", which doesn't match "me", while the
        // record in memory does. A search that trusted the table alone would miss it.
        made.at(7)->setValue(QStringLiteral("title"), QStringLiteral("AAA me first"));
        // The stored row "emu11" still matches "e", but the deleted record must not be listed.
        w.moc()->deleteObject(made.at(11));
        // This task has no row in the table yet, so it can only be found among the context's
        // pending inserts.
        TaskBuilder(w.moc(), QStringLiteral("unsaved meme"));
        w.settle();

        QLineEdit *search = w.doc->searchField();
        const SortDescriptor byTitle { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive };
        // The order of the texts matters, since each search starts from the state the last one
        // left: "mer" narrows "me", the second "me" has to bring back what "mer" dropped, the
        // empty text lists everything and "zz" nothing.
        for (const char *typed : { "e", "me", "mer", "me", "", "zz" }) {
            const QString text = QString::fromUtf8(typed);
            search->setText(text);
            QList<ManagedObject *> expected;
            // The expected list is filtered here with plain QString matching on the records'
            // current values, so it doesn't share the matching code of the search under test.
            for (ManagedObject *t : w.moc()->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")))) {
                const QString title = t->value(QStringLiteral("title")).toString();
                const QString notes = t->value(QStringLiteral("notes")).toString();
                if (text.isEmpty() || title.contains(text, Qt::CaseInsensitive)
                    || notes.contains(text, Qt::CaseInsensitive))
                    expected << t;
            }
            TaskListController::sortObjects(expected, { byTitle });
            auto titles = [](const QList<ManagedObject *> &tasks) {
                QStringList out;
                for (ManagedObject *t : tasks)
                    out << t->value(QStringLiteral("title")).toString();
                return out;
            };
            // Titles are compared first because they make a failure readable; the pointers then
            // prove that these are the same records in the same order.
            QCOMPARE(titles(w.tasks()->arrangedObjects()), titles(expected));
            QCOMPARE(w.tasks()->arrangedObjects(), expected);
        }
    }

    void contextMenuSelectionRules()
    {
        MainWindowFixture w(QStringLiteral("menu"));
        for (const char *t : { "a", "b", "c" })
            TaskBuilder(w.moc(), QString::fromLatin1(t));
        w.select(OutlineItem(Outline::inboxTitle()));
        QCOMPARE(w.table()->model()->rowCount(), 3);

        w.table()->selectRow(0);
        // Row 2 lies outside the selection, so opening the menu there first moves the selection to
        // that row.
        QMenu *menu = w.table()->menuForEvent(rowRect(w.table(), 2).center());
        QCOMPARE(menu, w.doc->tasksContextMenu());
        QCOMPARE(selectedRows(w.table()), QList<int> { 2 });

        // Rows 0 and 1 are selected together and the menu is opened on one of them: a click inside
        // the selection must keep all of it, so that the menu acts on both tasks.
        w.table()->selectionModel()->select(
            QItemSelection(w.table()->model()->index(0, 0), w.table()->model()->index(1, 0)),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        menu = w.table()->menuForEvent(rowRect(w.table(), 1).center());
        QCOMPARE(menu, w.doc->tasksContextMenu());
        QCOMPARE(selectedRows(w.table()), (QList<int> { 0, 1 }));
        // The controller's selection has to agree with the table's, since the tests of the menu
        // actions choose their tasks through the controller.
        QCOMPARE(w.tasks()->selectionIndexes(), (QList<int> { 0, 1 }));

        // A point 40 pixels under the last row hits no task. The selection is cleared there, and a
        // different menu comes up with every entry disabled.
        const QPoint below(5, rowRect(w.table(), 2).bottom() + 40);
        menu = w.table()->menuForEvent(below);
        QVERIFY(menu);
        QVERIFY(menu != w.doc->tasksContextMenu());
        QVERIFY(selectedRows(w.table()).isEmpty());
        // Without this check an empty menu would pass the loop below unnoticed.
        QVERIFY(!menu->actions().isEmpty());
        for (QAction *a : menu->actions())
            QVERIFY(!a->isEnabled());
    }

    void deleteFromTheMenu()
    {
        MainWindowFixture w(QStringLiteral("delete"));
        ManagedObject *work = w.folder(QStringLiteral("Work"));
        ManagedObject *a = TaskBuilder(w.moc(), QStringLiteral("a")).in(work);
        TaskBuilder(w.moc(), QStringLiteral("b")).in(work);
        w.select(OutlineItem(work));
        QCOMPARE(w.badge(OutlineItem(work)), 2);
        w.tasks()->setSelectedObjects({ a });
        w.doc->contextMenuActionForTasks(QStringLiteral("Delete"));
        // Delete only marks the record, which stays readable here; the mark alone takes it out of
        // the list and lowers the folder's badge from 2 to 1.
        QCOMPARE(a->value(QStringLiteral("deleteOnSync")).toInt(), 1);
        QCOMPARE(w.listedTitles(), QStringList { "b" });
        QCOMPARE(w.badge(OutlineItem(work)), 1);
        // With nothing selected the item does nothing.
        w.tasks()->setSelectionIndexes({});
        w.doc->contextMenuActionForTasks(QStringLiteral("Delete"));
        QCOMPARE(w.listedTitles(), QStringList { "b" });
    }

    void clearDatesOnlyForOneTask()
    {
        MainWindowFixture w(QStringLiteral("dates"));
        const QDateTime due = Clock::now().addDays(-1);
        // Only this task gets a start date as well, so clearing the one date can be told from
        // clearing the other.
        ManagedObject *a = TaskBuilder(w.moc(), QStringLiteral("a")).due(due).starting(due);
        ManagedObject *b = TaskBuilder(w.moc(), QStringLiteral("b")).due(due);
        w.select(OutlineItem(Outline::inboxTitle()));
        w.tasks()->setSelectedObjects({ a, b });
        // With two tasks selected the call must leave both due dates alone, as the next two checks
        // show.
        w.doc->clearDueDate();
        QCOMPARE(a->value(QStringLiteral("dueDate")).toDateTime(), due);
        QCOMPARE(b->value(QStringLiteral("dueDate")).toDateTime(), due);
        w.tasks()->setSelectedObjects({});
        // An empty selection has to be harmless too; only the single selection that follows clears
        // anything.
        w.doc->clearDueDate();
        w.tasks()->setSelectedObjects({ a });
        w.doc->clearDueDate();
        w.doc->clearStartDate();
        QVERIFY(a->value(QStringLiteral("dueDate")).isNull());
        QVERIFY(a->value(QStringLiteral("startDate")).isNull());
        QCOMPARE(b->value(QStringLiteral("dueDate")).toDateTime(), due);
    }

    void dragCarriesUrisInRowOrder()
    {
        MainWindowFixture w(QStringLiteral("drag"));
        // Created before "a", so creation order is the reverse of row order and the URIs below
        // can't be in the right order by chance.
        ManagedObject *b = TaskBuilder(w.moc(), QStringLiteral("b"));
        ManagedObject *a = TaskBuilder(w.moc(), QStringLiteral("a"));
        TaskBuilder(w.moc(), QStringLiteral("c"));
        // Saved before the drag, so that the later check for pending changes sees only what the
        // drop itself would have caused.
        QVERIFY(w.app->save());
        w.select(OutlineItem(Outline::inboxTitle()));
        auto *model = w.table()->model();
        // The indexes come out of order, and two of them are cells of row 0. The drag must carry
        // each task once, in row order: "a" from row 0, then "b" from row 1. The caller owns the
        // returned data, hence the unique_ptr.
        std::unique_ptr<QMimeData> mime(
            model->mimeData({ model->index(1, 0), model->index(0, 3), model->index(0, 0) }));
        QVERIFY(mime->hasFormat(QStringLiteral("application/x-brevion-taskdatatype")));
        const QList<QUrl> uris = TasksTableModel::taskURIs(mime.get());
        QCOMPARE(uris, (QList<QUrl> { a->uriRepresentation(), b->uriRepresentation() }));
        QCOMPARE(w.moc()->objectWithURI(uris.first()), a);

        // Dropping them back on the table is accepted and changes nothing.
        QVERIFY(model->canDropMimeData(mime.get(), Qt::MoveAction, -1, -1, QModelIndex()));
        // Row and column -1 with an invalid parent is how Qt reports a drop on the view itself
        // rather than on or between items.
        QVERIFY(model->dropMimeData(mime.get(), Qt::MoveAction, -1, -1, QModelIndex()));
        QVERIFY(!w.moc()->hasChanges());
        QCOMPARE(model->rowCount(), 3);
    }

    // Drop data comes from any program: its list length is checked against the bytes that are there before any
    // room is reserved. The address space is capped far below what the length of the garbage would reserve, so a
    // reservation taken on trust fails here.
    void dropDataOfAnyLengthIsReadSafely_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("uris");
        QByteArray two;
        {
            QDataStream out(&two, QIODevice::WriteOnly);
            // A fixed stream version keeps the bytes the same whichever Qt 6 release runs the
            // test.
            out.setVersion(QDataStream::Qt_6_0);
            out << QList<QUrl> { QUrl(QStringLiteral("x-brevion://s/Tasks/p1")),
                QUrl(QStringLiteral("x-brevion://s/Tasks/p2")) };
        }
        QTest::newRow("two URIs") << two << 2;
        // QDataStream writes a list as a big-endian 32-bit count followed by the items. Here the
        // first four bytes, ff 01 67 61, claim 4278282081 items, with five bytes left behind them.
        QTest::newRow("garbage with a huge count") << QByteArray("\xff\x01garbage") << 0;
        // The count claims 2147483647 items and no byte follows.
        QTest::newRow("a count and nothing else") << QByteArray("\x7f\xff\xff\xff") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        // Only the end of the second URI is missing, yet the result is empty: a list that can't be
        // read whole is dropped whole, without keeping the first URI.
        QTest::newRow("cut short") << two.left(two.size() - 3) << 0;
        // Both URIs are complete here, but bytes left over after the list make the data invalid as
        // well.
        QTest::newRow("trailing bytes") << two + QByteArray("junk") << 0;
    }
    void dropDataOfAnyLengthIsReadSafely()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, uris);
        rlimit before {};
        QVERIFY(getrlimit(RLIMIT_AS, &before) == 0);
        QFile status(QStringLiteral("/proc/self/status"));
        QVERIFY(status.open(QIODevice::ReadOnly));
        qint64 vmKiB = 0;
        // The line reads like "VmSize:   123456 kB"; the label is seven characters long, so the
        // first word after it is the size in KiB.
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                vmKiB = line.mid(7).trimmed().split(' ').first().toLongLong();
        QVERIFY(vmKiB > 0);
        rlimit capped = before;
        // The cap is today's size plus 4 GiB: a process at 1048576 KiB, or 1 GiB, may grow to 5
        // GiB. Room for 2147483647 QUrls of 8 bytes each would take about 16 GiB and be refused.
        // Only the soft limit is lowered, so the process can raise it again.
        capped.rlim_cur = rlim_t(vmKiB * 1024 + (qint64(4) << 30));
        QVERIFY(setrlimit(RLIMIT_AS, &capped) == 0);
        auto restore = qScopeGuard([&] { setrlimit(RLIMIT_AS, &before); });

        QMimeData mime;
        mime.setData(QStringLiteral("application/x-brevion-taskdatatype"), bytes);
        // A refused allocation is not reported by the containers; the allocator's ENOMEM shows it.
        errno = 0;
        const QList<QUrl> read = TasksTableModel::taskURIs(&mime);
        // Copied at once, since the calls that follow may set errno themselves.
        const int allocationError = errno;
        // The limit is lifted before the checks, so that reporting a failure doesn't run under the
        // cap; the guard is then no longer needed.
        restore.dismiss();
        setrlimit(RLIMIT_AS, &before);
        QVERIFY2(allocationError != ENOMEM, "room was reserved for items that are not in the data");
        QCOMPARE(read.size(), uris);
    }

    void sortingThroughTheDelegate()
    {
        MainWindowFixture w(QStringLiteral("sort"));
        for (const char *t : { "beta", "Alpha", "gamma" })
            TaskBuilder(w.moc(), QString::fromLatin1(t));
        w.app->setTaskListSortDescriptors({ TaskListSortKey { QStringLiteral("title"), true, true } });
        w.select(OutlineItem(Outline::inboxTitle()));
        auto titleAt = [&](int r) { return w.tasks()->arrangedObjects().at(r)->value(QStringLiteral("title")); };
        QCOMPARE(titleAt(0).toString(), QStringLiteral("Alpha"));
        QCOMPARE(titleAt(2).toString(), QStringLiteral("gamma"));

        // Setting the same sort keys again must not sort the list a second time, which the
        // unchanged count shows.
        const int before = w.tasks()->rearrangeCount();
        w.app->setTaskListSortDescriptors({ TaskListSortKey { QStringLiteral("title"), true, true } });
        QCOMPARE(w.tasks()->rearrangeCount(), before);

        // Moving the header's sort indicator has to reach the application's sort keys, and from
        // there the list, as the two checks below confirm.
        w.table()->horizontalHeader()->setSortIndicator(TasksTableModel::TitleColumn, Qt::DescendingOrder);
        QCOMPARE(titleAt(0).toString(), QStringLiteral("gamma"));
        QCOMPARE(w.app->taskListSortDescriptors().first().ascending, false);
    }

    // Titles in the order of the user's locale, whatever their case, ties by row id; a renamed task moves to its
    // new row in the model, and its selection moves with it.
    void titlesSortByLocaleAndRenamedRowsMove()
    {
        MainWindowFixture w(QStringLiteral("collation"));
        w.app->setTaskListSortDescriptors({ TaskListSortKey { QStringLiteral("title"), true, true } });
        // The keys are the titles at creation and don't change on renaming, so "banana" still
        // finds the record later called "Zz last".
        QHash<QString, ManagedObject *> made;
        for (const char *t :
            { "zebra", "banana", "Zürich Zürich", "9", "Éclair", "apple", "Zürich agenda", "eclair", "Banana", "10" })
            made.insert(QString::fromUtf8(t), TaskBuilder(w.moc(), QString::fromUtf8(t)));
        QVERIFY(w.app->save());
        w.select(OutlineItem(Outline::inboxTitle()));
        QAbstractItemModel *model = w.table()->model();
        auto modelTitles = [&] {
            QStringList out;
            for (int r = 0; r < model->rowCount(); ++r)
                out << model->index(r, TasksTableModel::TitleColumn).data().toString();
            return out;
        };
        // Digits compare as text, so "10" comes before "9". "banana" and "Banana" tie and keep
        // their order of creation, while "Éclair", though created first, follows "eclair": an
        // accent counts where case doesn't.
        QCOMPARE(modelTitles(),
            (QStringList { "10", "9", "apple", "banana", "Banana", "eclair", "Éclair", "zebra", "Zürich agenda",
                "Zürich Zürich" }));

        // "banana" starts in row 3 and ends in row 9, while "zebra" moves up to row 2 as
        // "aardvark", so rows shift in both directions around the selected one.
        w.tasks()->setSelectedObjects({ made.value(QStringLiteral("banana")) });
        made.value(QStringLiteral("banana"))->setValue(QStringLiteral("title"), QStringLiteral("Zz last"));
        made.value(QStringLiteral("zebra"))->setValue(QStringLiteral("title"), QStringLiteral("aardvark"));
        w.settle();
        const QStringList renamed { "10", "9", "aardvark", "apple", "Banana", "eclair", "Éclair", "Zürich agenda",
            "Zürich Zürich", "Zz last" };
        QCOMPARE(modelTitles(), renamed);
        QCOMPARE(w.tasks()->selectedObjects(), QList<ManagedObject *> { made.value(QStringLiteral("banana")) });
        QCOMPARE(selectedRows(w.table()), QList<int> { 9 });
        // The list as a fresh fetch gives it.
        w.tasks()->fetch();
        // Moving single rows must lead to the same order as fetching and sorting the whole list.
        QCOMPARE(modelTitles(), renamed);
    }
};

BREVION_TEST_MAIN_GUI(TestTaskList)
#include "tst_tasklist.moc"
