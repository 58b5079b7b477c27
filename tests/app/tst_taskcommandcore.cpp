// The task commands on a real store without a window: where a new task goes and what it is called, the Trash both
// ways, subfolders, emptying the Trash (and its failure shown), and the tag text of the detail area.
#include "app/KTApplicationDelegate.h"
#include "app/TaskCommands.h"
#include "common/RecordingErrorPresenter.h"
#include "common/TestEnvironment.h"
#include "store/FetchRequest.h"
#include "store/Folders.h"
#include "store/ManagedObjectContext.h"

#include <QFile>
#include <QSignalSpy>

#include <sqlite3.h>

namespace {
// Drives TaskCommands on a store in a fresh folder, without a window, and reads the results back
// through the managed object context. Before each test init() builds the delegate, opens its data
// store and hands its context to the commands; cleanup() takes them down in the reverse order, so
// no test sees another's records. One test also opens the store file over a second SQLite
// connection, to plant a trigger that makes a later save fail.
bool execOnStore(const QString &storePath, const char *sql)
{
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong path fails instead of leaving a new, empty database
    // there.
    if (sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return false;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    return rc == SQLITE_OK;
}
} // namespace

class TestTaskCommandCore : public QObject
{
    Q_OBJECT
    std::unique_ptr<KTApplicationDelegate> app;
    std::unique_ptr<TaskCommands> commands;
    // Taken from app in init() and not deleted here; it is of no use once cleanup() has reset app.
    ManagedObjectContext *moc = nullptr;

    ManagedObject *folder(const QString &title)
    {
        ManagedObject *f = moc->insertNewObject(QStringLiteral("Folders"));
        f->setValue(QStringLiteral("title"), title);
        return f;
    }
    int tasksWhere(const QString &format)
    {
        return moc->countForFetchRequest(FetchRequest(QStringLiteral("Tasks"), Predicate::parse(format)));
    }

private Q_SLOTS:
    void init()
    {
        app = std::make_unique<KTApplicationDelegate>(brevion::test::freshFolder(QStringLiteral("commands")));
        app->initializeDataStore();
        moc = app->managedObjectContext();
        QVERIFY(moc);
        commands = std::make_unique<TaskCommands>(moc);
    }
    void cleanup()
    {
        // The commands work on the delegate's context, so they go first.
        commands.reset();
        app.reset();
    }

    void addTaskTitleAndFolder_data()
    {
        // This column is the expected title. The text handed to addTask() is "  Call Bob " in each
        // row: TextField keeps it with its spaces, while Other and Task ignore it and give "New
        // Task".
        QTest::addColumn<int>("from");
        QTest::addColumn<bool>("intoWork");
        QTest::addColumn<QString>("title");
        QTest::newRow("quick field, folder") << int(TaskCommands::TitleFrom::TextField) << true << "  Call Bob ";
        QTest::newRow("menu, no folder: Inbox") << int(TaskCommands::TitleFrom::Other) << false << "New Task";
        QTest::newRow("clone keeps the creation title") << int(TaskCommands::TitleFrom::Task) << true << "New Task";
    }
    void addTaskTitleAndFolder()
    {
        QFETCH(int, from);
        QFETCH(bool, intoWork);
        QFETCH(QString, title);
        ManagedObject *work = folder(QStringLiteral("Work"));
        // Made after the folder is inserted, so that the count starts with what addTask()
        // announces.
        QSignalSpy announced(moc, &ManagedObjectContext::objectsDidChange);
        ManagedObject *task = commands->addTask(
            intoWork ? work : nullptr, TaskCommands::TitleFrom(from), QStringLiteral("  Call Bob "));
        QVERIFY(task);
        QCOMPARE(task->value(QStringLiteral("title")).toString(), title);
        QCOMPARE(task->toOne(QStringLiteral("folders")), intoWork ? work : commands->inbox());
        // In the row without a folder the comparison above would also hold if both sides were
        // null.
        QVERIFY(commands->inbox());
        QCOMPARE(announced.size(), 1); // announced at once, not at the end of the turn
        QCOMPARE(task->value(QStringLiteral("isNew")).toInt(), 1);
    }

    void addTaskWithoutAnInbox()
    {
        // A new title is enough to make inbox() return null, and addTask() must still make its
        // task then.
        commands->inbox()->setValue(QStringLiteral("title"), QStringLiteral("Renamed"));
        QVERIFY(!commands->inbox());
        ManagedObject *task = commands->addTask(nullptr, TaskCommands::TitleFrom::Other);
        QVERIFY(task);
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("New Task"));
        // No context at all: nothing is made.
        TaskCommands none(nullptr);
        QVERIFY(!none.addTask(nullptr, TaskCommands::TitleFrom::Other));
    }

    void trashBothWays()
    {
        QList<ManagedObject *> three;
        for (const char *title : { "a", "b", "c" })
            three << commands->addTask(nullptr, TaskCommands::TitleFrom::TextField, QString::fromLatin1(title));
        // An empty list is answered with false, here and in undeleteTasks(), so a caller can tell
        // that nothing was done.
        QVERIFY(!commands->removeTasks({}));
        QVERIFY(commands->removeTasks(three));
        QCOMPARE(tasksWhere(QStringLiteral("deleteOnSync == YES")), 3);
        QVERIFY(!commands->undeleteTasks({}));
        // mid(1) leaves out the first task: of a, b and c in the Trash, b and c come back and only
        // a keeps deleteOnSync. Marking must then touch a alone, and emptying deletes one task of
        // three, which leaves the two counted at the end.
        QVERIFY(commands->undeleteTasks(three.mid(1)));
        QCOMPARE(tasksWhere(QStringLiteral("deleteOnSync == YES")), 1);

        // The Trash row's Empty Trash only marks; the Empty Trash command deletes and saves.
        QVERIFY(commands->markTrashEmptied());
        QCOMPARE(three[0]->value(QStringLiteral("markedDeleted")).toInt(), 1);
        QCOMPARE(three[1]->value(QStringLiteral("markedDeleted")).toInt(), 0);
        QVERIFY(commands->emptyTrash());
        QVERIFY(!moc->hasChanges());
        QCOMPARE(moc->countForFetchRequest(FetchRequest(QStringLiteral("Tasks"))), 2);
    }

    void emptyTrashThatCannotBeSavedIsShown()
    {
        RecordingErrorPresenter presenter;
        ManagedObject *task = commands->addTask(nullptr, TaskCommands::TitleFrom::Other);
        // The task must be in the file first: the trigger fires when a row is deleted, and an
        // unsaved task has no row.
        QVERIFY(app->save());
        // RAISE(ABORT) makes the DELETE statement fail. Inserts and updates do not fire this
        // trigger, so only the deletion in emptyTrash() is refused.
        QVERIFY(execOnStore(
            app->url(), "CREATE TRIGGER refuse BEFORE DELETE ON \"Tasks\" BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
        commands->removeTasks({ task });
        QVERIFY(!commands->emptyTrash());
        QCOMPARE(presenter.errors.size(), 1);
        QVERIFY(moc->hasChanges()); // the deletion is still pending, not lost
    }

    void subfolders()
    {
        ManagedObject *work = folder(QStringLiteral("Work"));
        // The cast also checks that the new record is a Folders object and not a bare
        // ManagedObject.
        auto *child = dynamic_cast<Folders *>(commands->createSubFolder(work));
        QVERIFY(child);
        QVERIFY(work->toMany(QStringLiteral("children")).contains(child));
        ManagedObject *context = moc->insertNewObject(QStringLiteral("Contexts"));
        // Only a folder can be the parent: a context or null gives no record. A folder without a
        // parent comes from createFolder().
        QVERIFY(!commands->createSubFolder(context));
        QVERIFY(!commands->createSubFolder(nullptr));
        QVERIFY(commands->createFolder());
    }

    void tagsFromText()
    {
        ManagedObject *task = commands->addTask(nullptr, TaskCommands::TitleFrom::Other);
        ManagedObject *home = moc->insertNewObject(QStringLiteral("Tags"));
        home->setValue(QStringLiteral("title"), QStringLiteral("home"));
        // The commas give six pieces. They are trimmed, the blank one is dropped and the second
        // "home" falls together with the first, which leaves home, errands, Zebra and apple. With
        // the "home" made above reused, the store holds four tags. tagText() sorts without regard
        // to case; by character code Zebra would come first.
        commands->setTags(task, QStringLiteral(" home, ,errands,home ,  Zebra,apple"));
        QCOMPARE(TaskCommands::tagText(task), QStringLiteral("apple, errands, home, Zebra"));
        QVERIFY(task->toMany(QStringLiteral("tags")).contains(home)); // the existing tag, not a second "home"
        QCOMPARE(moc->countForFetchRequest(FetchRequest(QStringLiteral("Tags"))), 4);
        // Empty text takes all tags off the task.
        commands->setTags(task, QString());
        QCOMPARE(TaskCommands::tagText(task), QString());
    }
};

BREVION_TEST_MAIN_GUI(TestTaskCommandCore)
#include "tst_taskcommandcore.moc"
