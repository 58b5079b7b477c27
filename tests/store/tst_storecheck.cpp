// When the store is checked: at open after a run that did not close it cleanly (killed, or written by someone else
// since), otherwise on a thread after start, whose finding reaches the user through the ErrorPresenter once. The
// child that gets killed is this same program started with --hold.
#include "common/RecordingErrorPresenter.h"
#include "common/TestEnvironment.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/StoreStack.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

QString storeIn(const QString &folder)
{
    return folder + QLatin1Char('/') + StoreStack::StoreFileName;
}

// A store of 400 tasks, closed cleanly.
bool makeStore(const QString &path)
{
    PersistentStoreCoordinator coordinator;
    if (!coordinator.addStore(path))
        return false;
    ManagedObjectContext context(&coordinator);
    for (int i = 0; i < 400; ++i)
        context.insertNewObject(QStringLiteral("Tasks"))
            ->setValue(
                QStringLiteral("title"), QStringLiteral("task number %1 with a longer title to fill pages").arg(i));
    return context.save();
}

// Overwrites part of a b-tree page of the tasks table, which only a check of every page finds, and puts the file's
// times back: what a fault of the disk does, not a write of a program.
bool damageQuietly(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before
    {
    };
    if (::stat(name.constData(), &before) != 0)
        return false;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadWrite) || file.size() <= 8 * 4096)
            return false;
        file.seek(3 * 4096 + 8);
        file.write(QByteArray(3000, '\x5a'));
    }
    const struct timespec times[2] = { before.st_atim, before.st_mtim };
    return ::utimensat(AT_FDCWD, name.constData(), times, 0) == 0;
}

// The child: holds the store open with a saved edit, says so, and waits to be killed.
int hold(const QString &path)
{
    PersistentStoreCoordinator coordinator;
    if (!coordinator.addStore(path))
        return 2;
    ManagedObjectContext context(&coordinator);
    context.insertNewObject(QStringLiteral("Tasks"))->setValue(QStringLiteral("title"), QStringLiteral("held"));
    if (!context.save())
        return 3;
    std::printf("held\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

class TestStoreCheck : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void checkedAtOpenUnlessClosedCleanly_data();
    void checkedAtOpenUnlessClosedCleanly();
    void killedRunIsCheckedAtOpen();
    void damageBehindACleanCloseIsReportedOnceByTheBackgroundCheck();
};

void TestStoreCheck::checkedAtOpenUnlessClosedCleanly_data()
{
    QTest::addColumn<QString>("since");
    QTest::addColumn<bool>("checkedAtOpen");
    QTest::newRow("closed cleanly") << "nothing" << false;
    QTest::newRow("written by another program since") << "written" << true;
    QTest::newRow("no note of a clean close") << "no note" << true;
    QTest::newRow("journal left beside it") << "journal" << true;
}

void TestStoreCheck::checkedAtOpenUnlessClosedCleanly()
{
    QFETCH(QString, since);
    QFETCH(bool, checkedAtOpen);
    const QString path = storeIn(brevion::test::freshFolder(QStringLiteral("clean")));
    QVERIFY(makeStore(path));
    QVERIFY(QFileInfo::exists(PersistentStoreCoordinator::closedNotePath(path)));
    if (since == QLatin1String("written")) {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "INSERT INTO Z_METADATA (key, value) VALUES ('written', 'by another program')",
                     nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(db);
    } else if (since == QLatin1String("no note")) {
        QVERIFY(QFile::remove(PersistentStoreCoordinator::closedNotePath(path)));
    } else if (since == QLatin1String("journal")) {
        QFile wal(path + QStringLiteral("-wal"));
        QVERIFY(wal.open(QIODevice::WriteOnly));
    }

    RecordingErrorPresenter presenter;
    StoreStack stack(QFileInfo(path).absolutePath());
    QVERIFY(stack.primaryStore());
    QCOMPARE(stack.primaryStore()->checkedAtOpen(), checkedAtOpen);
    // The note only stands for the close it was written at.
    QVERIFY(!QFileInfo::exists(PersistentStoreCoordinator::closedNotePath(path)));
    QSignalSpy finished(&stack, &StoreStack::storeCheckFinished);
    stack.checkStoreInBackground();
    QCOMPARE(stack.isCheckingStore(), !checkedAtOpen);
    if (!checkedAtOpen) {
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(finished.first().first().toBool(), true);
    }
    QVERIFY(presenter.errors.isEmpty());
}

void TestStoreCheck::killedRunIsCheckedAtOpen()
{
    const QString path = storeIn(brevion::test::freshFolder(QStringLiteral("killed")));
    QVERIFY(makeStore(path));
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--hold"), path });
    QVERIFY(child.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() == QProcess::NotRunning, 30000);
    QCOMPARE(child.readLine(), QByteArray("held\n"));
    child.kill(); // SIGKILL: no clean close of any kind
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    {
        PersistentStoreCoordinator coordinator;
        Error error;
        QVERIFY2(coordinator.addStore(path, &error), qPrintable(error.toString()));
        QVERIFY(coordinator.checkedAtOpen());
    }
    // Its clean close lets the next open go without the check again.
    PersistentStoreCoordinator coordinator;
    QVERIFY(coordinator.addStore(path));
    QVERIFY(!coordinator.checkedAtOpen());
}

void TestStoreCheck::damageBehindACleanCloseIsReportedOnceByTheBackgroundCheck()
{
    const QString folder = brevion::test::freshFolder(QStringLiteral("damaged"));
    QVERIFY(makeStore(storeIn(folder)));
    QVERIFY(damageQuietly(storeIn(folder)));

    RecordingErrorPresenter presenter;
    {
        StoreStack stack(folder);
        QVERIFY(stack.primaryStore()); // the open does not read the damaged page
        QVERIFY(!stack.primaryStore()->checkedAtOpen());
        QVERIFY(presenter.errors.isEmpty());
        QSignalSpy finished(&stack, &StoreStack::storeCheckFinished);
        stack.checkStoreInBackground();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(presenter.errors.size(), 1);
        QCOMPARE(presenter.errors.first().code(), int(Error::StoreDamaged));
        QVERIFY2(
            presenter.errors.first().localizedDescription().startsWith(QStringLiteral("The store file is damaged")),
            qPrintable(presenter.errors.first().localizedDescription()));
        stack.checkStoreInBackground(); // once a run
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(presenter.errors.size(), 1);
    }
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--hold") == 0) {
        QCoreApplication app(argc, argv);
        return hold(QString::fromLocal8Bit(argv[2]));
    }
    brevion::test::pinEnvironment();
    QCoreApplication app(argc, argv);
    TestStoreCheck tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_storecheck.moc"
