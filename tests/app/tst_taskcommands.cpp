// The task commands on a real window and store: where a new task goes, its title and the focus after it, clone,
// remove and undelete of several tasks, and new folders opening for renaming.
#include "ViewControllers/MainWindowFixture.h"

#include "store/Folders.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

using Outline = RROutlineViewExpandedItemsAutosaver;

// Runs the task and folder commands through a real window and compares the records with what the
// user sees: the listed tasks, the selection, the badges and the focus. Each test builds a
// MainWindowFixture of its own, so none depends on what another left behind. The usual path is to
// make records, select an outline row to fill the task list, select tasks in it and then call a
// window command or send keys. Some results arrive only with a later turn of the event loop, and
// those are waited for with the QTRY macros.
class TestTaskCommands : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void quickFieldFilesIntoTheSelectedFolder()
    {
        MainWindowFixture w(QStringLiteral("quick"));
        ManagedObject *work = w.folder(QStringLiteral("Work"));
        w.select(OutlineItem(work));
        // Qt gives the keyboard focus only to widgets of the active window, so this comes before
        // setFocus() and before the check of focusWidget() below.
        w.doc->activateWindow();
        QLineEdit *field = w.doc->newTaskTextField();
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("  Call Bob about Q3 "));
        QTest::keyClick(field, Qt::Key_Return);

        const QList<ManagedObject *> selected = w.tasks()->selectedObjects();
        QCOMPARE(selected.size(), 1);
        ManagedObject *task = selected.first();
        // The title is kept as typed, with its outer spaces.
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("  Call Bob about Q3 "));
        QCOMPARE(task->toOne(QStringLiteral("folders")), work);
        QVERIFY(field->text().isEmpty());
        QCOMPARE(w.outline()->selectedItem().record, work);
        QCOMPARE(w.badge(OutlineItem(work)), 1);
        // After the quick field the focus goes to the task list; after the menu command in the
        // next test it goes to the title field instead.
        QCOMPARE(QApplication::focusWidget(), w.table());
        // An empty quick field makes nothing.
        QTest::keyClick(field, Qt::Key_Return);
        // Still one task: Return in the field that the first entry emptied added none.
        QCOMPARE(w.tasks()->arrangedObjects().size(), 1);
    }

    void menuAddFromTodayGoesToInbox()
    {
        MainWindowFixture w(QStringLiteral("menuadd"));
        // Today is not a folder, so the new task has nowhere to go but the Inbox. The outline has
        // to move there as well, or the task would be made out of sight.
        w.select(OutlineItem(Outline::todayTitle()));
        w.doc->activateWindow();
        w.doc->addTask(w.doc->findChild<QAction *>(QStringLiteral("actionNewTask")));
        ManagedObject *task = w.tasks()->selectedObjects().value(0);
        QVERIFY(task);
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("New Task"));
        QCOMPARE(task->toOne(QStringLiteral("folders")), w.outline()->inboxFolder());
        QCOMPARE(w.outline()->selectedItem().string, Outline::inboxTitle());
        QCOMPARE(w.badge(Outline::inboxTitle()), 1);
        QCOMPARE(QApplication::focusWidget(), w.doc->taskTitle());
        // The whole title is selected, so that typing replaces it.
        QCOMPARE(w.doc->taskTitle()->selectedText(), QStringLiteral("New Task"));
    }

    void cloneMakesADefaultTask()
    {
        MainWindowFixture w(QStringLiteral("clone"));
        ManagedObject *work = w.folder(QStringLiteral("Work"));
        // A star and a title of its own set this task apart from the defaults, so the checks below
        // can tell a copied value from a default one. Only the folder carries over to the clone.
        ManagedObject *starred = TaskBuilder(w.moc(), QStringLiteral("Starred one")).in(work).starred();
        w.select(OutlineItem(work));
        w.tasks()->setSelectedObjects({ starred });
        w.doc->activateWindow();
        w.doc->cloneTask();
        ManagedObject *clone = w.tasks()->selectedObjects().value(0);
        // value(0) gives null for an empty selection, so this catches a missing clone as well as a
        // selection left on the source.
        QVERIFY(clone && clone != starred);
        QCOMPARE(clone->value(QStringLiteral("title")).toString(), QStringLiteral("New Task"));
        QCOMPARE(clone->value(QStringLiteral("star")).toInt(), 0);
        QCOMPARE(clone->toOne(QStringLiteral("folders")), work);
        QCOMPARE(w.doc->taskTitle()->selectedText(), QStringLiteral("New Task"));
        // With nothing selected there is nothing to clone.
        w.tasks()->setSelectionIndexes({});
        w.doc->cloneTask();
        // Two tasks: the starred one and its single clone.
        QCOMPARE(w.tasks()->arrangedObjects().size(), 2);
    }

    void removeAndUndeleteSeveral()
    {
        MainWindowFixture w(QStringLiteral("remove"));
        ManagedObject *work = w.folder(QStringLiteral("Work"));
        ManagedObject *home = w.folder(QStringLiteral("Home"));
        // Tasks from two folders, so that the test shows each one returning to its own.
        QList<ManagedObject *> three { TaskBuilder(w.moc(), QStringLiteral("a")).in(work),
            TaskBuilder(w.moc(), QStringLiteral("b")).in(work), TaskBuilder(w.moc(), QStringLiteral("c")).in(home) };
        TaskBuilder(w.moc(), QStringLiteral("stays")).in(work);
        QVERIFY(w.app->save());
        // The three from one list: search lists them all.
        w.doc->searchField()->setText(QStringLiteral(" "));
        // Clearing a field that is already empty sends no textChanged, so a space is put in first
        // to have something to clear.
        w.doc->searchField()->clear();
        w.tasks()->setSelectedObjects(three);
        w.doc->removeTask();
        for (ManagedObject *t : three)
            QCOMPARE(t->value(QStringLiteral("deleteOnSync")).toInt(), 1);
        // Work held a, b and "stays"; with a and b in the Trash one is left. Task c belongs to
        // Home and does not count here. Undeleting brings the number back to 3.
        QCOMPARE(w.badge(OutlineItem(work)), 1);

        w.select(OutlineItem(Outline::trashTitle()));
        QCOMPARE(w.listedTitles(), (QStringList { "a", "b", "c" }));
        w.tasks()->setSelectedObjects(w.tasks()->arrangedObjects());
        w.doc->undeleteTask();
        for (ManagedObject *t : three)
            QCOMPARE(t->value(QStringLiteral("deleteOnSync")).toInt(), 0);
        // The task returns to its own folder, not to the Inbox.
        QCOMPARE(three[2]->toOne(QStringLiteral("folders")), home);
        QCOMPARE(w.badge(Outline::trashTitle()), 0);
        QCOMPARE(w.badge(OutlineItem(work)), 3);
        // The outline is still on the Trash, so the undeleted tasks must have left this list at
        // once.
        QVERIFY(w.tasks()->arrangedObjects().isEmpty());

        // Nothing selected: nothing happens.
        w.doc->removeTask();
        w.doc->undeleteTask();
        QCOMPARE(w.badge(OutlineItem(work)), 3);
    }

    void newFoldersOpenForRenaming()
    {
        MainWindowFixture w(QStringLiteral("newfolder"));
        // Read from the counter instead of assumed to be 1, as the function is static and not tied
        // to this window. Reading it does not use the number up: if it gives 4, the loop expects
        // "New Folder #4" and then "New Folder #5".
        const int first = Folders::nextFolderNumber();
        for (int i = 0; i < 2; ++i) {
            w.app->newFolder();
            const QString title = QStringLiteral("New Folder #%1").arg(first + i);
            ManagedObject *made = nullptr;
            for (ManagedObject *f : w.outline()->folders())
                if (f->value(QStringLiteral("title")).toString() == title)
                    made = f;
            QVERIFY2(made, qPrintable(title));
            // The editor may open only on a later turn of the event loop, so it is waited for
            // before it is fetched.
            QTRY_VERIFY(w.tree()->findChild<QLineEdit *>());
            QLineEdit *editor = w.tree()->findChild<QLineEdit *>();
            QTRY_COMPARE(editor->selectedText(), title);
            QCOMPARE(w.outline()->selectedItem().record, made);
            editor->setText(QStringLiteral("Renamed %1").arg(i));
            QTest::keyClick(editor, Qt::Key_Return);
            // Waiting for the new title makes sure the edit has reached the record before the next
            // round looks for an editor of its own.
            QTRY_COMPARE(made->value(QStringLiteral("title")).toString(), QStringLiteral("Renamed %1").arg(i));
        }
        w.app->newContext();
        QTRY_VERIFY(w.tree()->findChild<QLineEdit *>());
        QVERIFY(Outline::isContext(w.outline()->selectedItem()));
        // A record with no row: nothing to edit.
        w.tree()->collapseAll();
        QVERIFY(!w.outline()->editOutlineRow(w.outline()->folders().first()));
    }

    void undoAndRedoActOnTheStore()
    {
        MainWindowFixture w(QStringLiteral("undo"));
        ManagedObject *task = TaskBuilder(w.moc(), QStringLiteral("before"));
        QVERIFY(w.app->save());
        // The creation is saved and its turn of the event loop ended before the title changes.
        // This keeps the two steps apart: the single undo below has to bring back "before", not
        // take away the task.
        QCoreApplication::processEvents();
        w.select(OutlineItem(Outline::inboxTitle()));
        w.tasks()->setSelectedObjects({ task });
        QLineEdit *title = w.doc->taskTitle();
        title->setText(QStringLiteral("after"));
        // setText() does not send editingFinished, which Qt ties to Return or the loss of focus,
        // so the test sends it.
        Q_EMIT title->editingFinished();
        w.settle();
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("after"));

        QAction *undo = w.doc->findChild<QAction *>(QStringLiteral("actionUndo"));
        QAction *redo = w.doc->findChild<QAction *>(QStringLiteral("actionRedo"));
        QCOMPARE(undo->shortcut(), QKeySequence(QStringLiteral("Ctrl+Z")));
        QCOMPARE(redo->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+Z")));
        // Triggering a disabled action does nothing, so the test waits until the action is
        // enabled; the same goes for redo.
        QTRY_VERIFY(undo->isEnabled());
        undo->trigger();
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("before"));
        QTRY_VERIFY(redo->isEnabled());
        redo->trigger();
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("after"));
    }

    void folderPopupMovesTheTaskAndKeepsTheRow()
    {
        MainWindowFixture w(QStringLiteral("popup"));
        ManagedObject *work = w.folder(QStringLiteral("Work"));
        ManagedObject *home = w.folder(QStringLiteral("Home"));
        ManagedObject *a = TaskBuilder(w.moc(), QStringLiteral("a")).in(work);
        TaskBuilder(w.moc(), QStringLiteral("b")).in(work);
        QVERIFY(w.app->save());
        w.doc->searchField()->setText(QStringLiteral("a"));
        w.doc->searchField()->clear(); // the search lists every task, so the moved task stays listed
        w.tasks()->setSelectedObjects({ a });
        QComboBox *popup = w.doc->findChild<QComboBox *>(QStringLiteral("folderPopup"));
        QVERIFY(popup);
        const int homeIndex = popup->findText(QStringLiteral("Home"));
        // findText() returns -1 when the entry is missing.
        QVERIFY(homeIndex >= 0);
        popup->setCurrentIndex(homeIndex);
        // Setting the index from code does not send activated(), which Qt keeps for a choice by
        // the user, so it is sent by hand.
        Q_EMIT popup->activated(homeIndex);
        QCOMPARE(a->toOne(QStringLiteral("folders")), home);
        QVERIFY(!w.moc()->hasChanges()); // the pop-up saves
        // Work had a and b and Home had nothing; moving a leaves one task in each.
        QCOMPARE(w.badge(OutlineItem(work)), 1);
        QCOMPARE(w.badge(OutlineItem(home)), 1);
        QCOMPARE(w.tasks()->selectionIndexes().size(), 1);
        // Any other sender does nothing.
        w.doc->popupValueSelected(w.doc->findChild<QComboBox *>(QStringLiteral("contextPopup")));
    }

    void noInboxAndNoFolderSelected()
    {
        MainWindowFixture w(QStringLiteral("noinbox"));
        // Taken before the rename, so that the record is at hand for the comparison at the end.
        ManagedObject *inbox = w.outline()->inboxFolder();
        inbox->setValue(QStringLiteral("title"), QStringLiteral("Renamed inbox"));
        QVERIFY(w.app->save());
        w.select(OutlineItem(Outline::todayTitle()));
        w.doc->addTask();
        ManagedObject *task = nullptr;
        // The loop keeps the last task fetched, which is the new one because this test makes no
        // other.
        for (ManagedObject *o : w.moc()->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"))))
            task = o;
        QVERIFY(task);
        // The creation hook still files it by folderID 0; addTask itself adds it nowhere.
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("New Task"));
        QCOMPARE(task->toOne(QStringLiteral("folders")), inbox);
        QVERIFY(w.presenter.errors.isEmpty());
    }
};

BREVION_TEST_MAIN_GUI(TestTaskCommands)
#include "tst_taskcommands.moc"
