// The store stack headless: where the store goes, open-seed-save-reopen, refused stores, save failures and their
// log lines, first run.
#include "StoreStackFixture.h"

#include "store/Folders.h"
#include "store/ManagedObjectModel.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Settings.h"
#include "store/Tasks.h"
#include "store/UndoManager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <sqlite3.h>

namespace {
// Filled by capture() and emptied by init() before each test function, so a test can rely on index
// 0 being the first line it caused itself.
QStringList captured;
// Stays null until qInstallMessageHandler() has returned in initTestCase(). A message arriving
// during that call already reaches capture(), which is why it tests the pointer before forwarding.
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The category can be null, so it is tested first. Wrapping it in a QByteArray compares the
    // text; comparing two char pointers would compare addresses.
    if (context.category && QByteArray(context.category) == "brevion.store")
        captured << message;
    // Messages of every category are passed on, so the usual test output still appears while the
    // handler is installed.
    if (previousHandler)
        previousHandler(type, context, message);
}

// Gives the SHA-256 of the whole file, or an empty array when it can't be opened. Equal digests
// before and after stand for unchanged bytes.
QByteArray digest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}
} // namespace

// The tests that open a store use a fresh folder and, where errors matter, declare a
// RecordingErrorPresenter before the stack, so that it exists before the first error can occur and
// is destroyed after the stack.
class TestStoreStack : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { previousHandler = qInstallMessageHandler(capture); }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }
    void init() { captured.clear(); }

    void defaultFolderIsBrevionInTheDataLocation()
    {
        QCOMPARE(StoreStack::defaultApplicationSupportFolder(),
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Brevion"));
        StoreStack stack;
        QCOMPARE(stack.applicationSupportFolder(), StoreStack::defaultApplicationSupportFolder());
    }

    void opensSeedsSavesAndReopens()
    {
        // Neither "deeper" nor "Brevion" is created by the test, so opening the store has to
        // create the folder along with its parent.
        const QString folder
            = brevion::test::freshFolder(QStringLiteral("headless")) + QStringLiteral("/deeper/Brevion");
        RecordingErrorPresenter presenter;
        QUrl url;
        {
            // The inner scope destroys this stack before the second one opens the same file, so
            // what is read back below comes from the disk and not from records still in memory.
            StoreStack stack(folder);
            QVERIFY(stack.primaryStore());
            url = stack.url();
            QCOMPARE(url, QUrl::fromLocalFile(folder + QStringLiteral("/Brevion.bvn")));
            QVERIFY(QFile::exists(stack.storePath()));
            QCOMPARE(&stack.managedObjectModel(), &ManagedObjectModel::shared());
            QCOMPARE(stack.managedObjectContext()->mergePolicy(), ManagedObjectContext::MergePolicy::Rollback);
            QCOMPARE(stack.managedObjectContext()->undoManager(), stack.undoManager());
            stack.initializeDataStore();
            // The fixed records are no edit of the user's: nothing to undo after start.
            QVERIFY(!stack.undoManager()->canUndo());
            // No folder is set on the task here, yet after reopening it is expected in the Inbox.
            stack.managedObjectContext()->insertNew<Tasks>()->setTitle(QStringLiteral("Pay rent"));
            QVERIFY(stack.saveAction());
        }
        StoreStack stack(folder);
        // Seeding runs a second time on a store that already holds the fixed records. It must not
        // add them again: the folder count below stays at 1.
        stack.initializeDataStore();
        Error error;
        const auto tasks
            = stack.managedObjectContext()->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")), &error);
        QCOMPARE(tasks.size(), 1);
        auto *task = recordCast<Tasks>(tasks.first());
        QCOMPARE(task->title(), QStringLiteral("Pay rent"));
        QVERIFY(task->folders());
        QCOMPARE(task->folders()->title(), QStringLiteral("Inbox"));
        QCOMPARE(stack.managedObjectContext()->executeFetchRequest(FetchRequest(QStringLiteral("Folders"))).size(), 1);
        // value(0) yields a default Error for an empty list, so the message can be built even when
        // nothing was recorded.
        QVERIFY2(presenter.errors.isEmpty(), qPrintable(presenter.errors.value(0).toString()));
    }

    void refusedStoreIsPresentedAndLeftUntouched()
    {
        const QString folder = brevion::test::freshFolder(QStringLiteral("refused"));
        const QString path = folder + QStringLiteral("/Brevion.bvn");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The explicit length 16 keeps the closing zero byte, which completes the SQLite file
            // signature. The 4096 bytes after it form no valid header, so the file looks like a
            // database at first and is refused on closer reading.
            f.write(QByteArray("SQLite format 3\0", 16) + QByteArray(4096, '\x5a'));
        }
        const QByteArray before = digest(path);
        RecordingErrorPresenter presenter;
        StoreStack stack(folder);
        QVERIFY(stack.persistentStoreCoordinator());
        QVERIFY(!stack.primaryStore());
        // Asking for the coordinator and then for the store gives one error in total, not one per
        // call.
        QCOMPARE(presenter.errors.size(), 1);
        QCOMPARE(presenter.errors.first().domain(), Error::StoreDomain);
        QVERIFY(!stack.openError().isNull());
        QVERIFY(stack.managedObjectContext());

        // The user hears of the refused store once: no seeding and no save follow it, each with an alert of its own.
        captured.clear();
        stack.initializeDataStore();
        QCOMPARE(presenter.errors.size(), 1);
        // Not one lookup was tried: each would have failed and logged its error.
        for (const QString &line : std::as_const(captured))
            QVERIFY2(!line.startsWith(QStringLiteral("Not presented")), qPrintable(line));
        // Seeded records left in the context would show up here as changes that can't be saved
        // anywhere.
        QVERIFY(!stack.managedObjectContext()->hasChanges());
        QCOMPARE(digest(path), before);
    }

    void uncreatableFolderKeepsACoordinatorWithoutStore()
    {
        // A plain file takes the place of the parent folder. No directory can be created beneath
        // it, whatever the permissions of the user running the test.
        const QString blocker = brevion::test::freshFolder(QStringLiteral("blocked")) + QStringLiteral("/file");
        {
            QFile f(blocker);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("a file where the folder should be");
        }
        RecordingErrorPresenter presenter;
        StoreStack stack(blocker + QStringLiteral("/Brevion"));
        QVERIFY(stack.persistentStoreCoordinator());
        QVERIFY(!stack.primaryStore());
        QCOMPARE(presenter.errors.size(), 1);
        // The code tells a folder that couldn't be made from a store file that couldn't be opened.
        QCOMPARE(presenter.errors.first().code(), int(Error::StoreFolderFailed));
    }

    void failedSaveIsLoggedThenPresentedAndChangesStay()
    {
        const QString folder = brevion::test::freshFolder(QStringLiteral("save-fails"));
        RecordingErrorPresenter presenter;
        StoreStack stack(folder);
        stack.initializeDataStore();
        QVERIFY(presenter.errors.isEmpty());
        // A trigger on the file refuses one title, so the save's transaction fails the way a full disk would.
        sqlite3 *db = stack.persistentStoreCoordinator()->openConnection();
        // This is a connection of the test's own, beside the one the stack saves through, and the
        // test has to close it.
        QVERIFY(db);
        const auto exec
            = [db](const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
        // A trigger is part of the database file's schema, so it also acts on the stack's saves.
        // The WHEN clause limits it to one title, and RAISE(ABORT) makes that insert fail with an
        // error.
        QVERIFY(exec("CREATE TRIGGER refuse BEFORE INSERT ON \"Tasks\" WHEN NEW.\"title\" = 'refused' "
                     "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
        stack.managedObjectContext()->insertNew<Tasks>()->setTitle(QStringLiteral("refused"));
        QVERIFY(!stack.saveAction());
        QCOMPARE(presenter.errors.size(), 1);
        QVERIFY(stack.managedObjectContext()->hasChanges());
        const QString description = presenter.errors.first().localizedDescription();
        // indexOf() matches whole lines, so the logged headline must carry exactly the description
        // that was presented. The line after it holds the details, indented by two spaces.
        const qsizetype line = captured.indexOf(QStringLiteral("Failed to save to data store: %1").arg(description));
        QVERIFY(line >= 0);
        // value() returns an empty string past the end of the list, so an absent detail line fails
        // the check instead of reading out of range.
        QVERIFY(captured.value(line + 1).startsWith(QStringLiteral("  ")));

        // The trigger has to go before the retry, since the pending task still has the refused
        // title.
        QVERIFY(exec("DROP TRIGGER refuse"));
        sqlite3_close_v2(db);
        QVERIFY(stack.saveAction()); // the kept changes go in once the store takes them
        // Still the one error from the failed save: the successful retry presents nothing.
        QCOMPARE(presenter.errors.size(), 1);
    }

    void logErrorLines()
    {
        // An error without detailed errors logs two lines, the headline and one indented line that
        // lacks the "DetailedError" prefix.
        Error plain(Error::StoreDomain, Error::SaveFailed, QStringLiteral("disk full"));
        StoreStack::logError(plain);
        QCOMPARE(captured.value(0), QStringLiteral("Failed to save to data store: disk full"));
        QCOMPARE(captured.size(), 2);
        QVERIFY(captured.at(1).startsWith(QStringLiteral("  ")));
        QVERIFY(!captured.at(1).startsWith(QStringLiteral("  DetailedError: ")));

        captured.clear();
        Error multi(Error::StoreDomain, Error::SaveFailed, QStringLiteral("two records"));
        multi.setDetailedErrors({ Error(Error::StoreDomain, 1, QStringLiteral("first")),
            Error(Error::StoreDomain, 2, QStringLiteral("second")) });
        StoreStack::logError(multi);
        // One headline plus one line for each of the two detailed errors makes 3, in the order in
        // which they were set.
        QCOMPARE(captured.size(), 3);
        QVERIFY(captured.at(1).startsWith(QStringLiteral("  DetailedError: ")));
        QVERIFY(captured.at(1).contains(QStringLiteral("first")));
        QVERIFY(captured.at(2).contains(QStringLiteral("second")));
    }

    void firstRunFollowsHasBeenRun()
    {
        Settings s;
        // A key that was never written and a stored false both count as a first run; a stored true
        // ends it.
        s.remove(Settings::HasBeenRunKey);
        QVERIFY(StoreStack::isFirstRun());
        s.setHasBeenRun(false);
        QVERIFY(StoreStack::isFirstRun());
        s.setHasBeenRun(true);
        QVERIFY(!StoreStack::isFirstRun());
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included after it
// for the meta-object code to see the full class.
BREVION_TEST_MAIN_CORE(TestStoreStack)
#include "tst_storestack.moc"
