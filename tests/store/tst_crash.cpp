// A process killed in the middle of its saves leaves a store that opens, passes SQLite's checks and holds
// exactly what its last committed save wrote. The child is this same program started with --save-loop.
#include "common/TestEnvironment.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"

#include <QProcess>
#include <QTest>

#include <cstdio>
#include <sqlite3.h>

namespace {
// Kills a second copy of this program while it is saving and checks what the store file holds
// afterwards. The test seeds ten tasks, starts the child with --save-loop and the store's path,
// and follows the save numbers it prints. main sends such a start to saveLoop instead of the test
// runner. After each kill the store is opened here, checked and compared with the last number
// reported. All three rounds use the same file, each going on from the number the last one stored.
constexpr int taskCount = 10;
// Has to stay well above the largest kill point, 420, or the child could finish its loop before it
// is killed.
constexpr int saveCount = 1000; // 10,000 edits

FetchRequest allTasks()
{
    return FetchRequest(QStringLiteral("Tasks"), {}, { { QStringLiteral("title"), true, SortDescriptor::Default } });
}

// The child: every save sets all ten tasks to the save's number, then reports the number on stdout.
int saveLoop(const QString &path)
{
    PersistentStoreCoordinator coordinator;
    if (!coordinator.addStore(path))
        return 2;
    ManagedObjectContext context(&coordinator);
    const auto tasks = context.executeFetchRequest(allTasks());
    // The return values 2, 3 and 4 become the child's exit code and tell a store that did not
    // open, a wrong number of tasks and a failed save apart.
    if (tasks.size() != taskCount)
        return 3;
    // Continues from the file's own number: with 41 stored, this run writes 42 to 1041.
    const int start = int(tasks.first()->value(QStringLiteral("length")).toLongLong());
    for (int n = start + 1; n <= start + saveCount; ++n) {
        for (ManagedObject *t : tasks) {
            t->setValue(QStringLiteral("length"), n);
            // The notes carry the save's number too, so a row mixing two saves would show.
            // Repeating the text makes each save write more.
            t->setValue(QStringLiteral("notes"), QStringLiteral("written by save %1 ").arg(n).repeated(40));
        }
        if (!context.save())
            return 4;
        // Printed only after save has returned, so a reported number is always a committed one.
        // The flush is needed because output to a pipe is buffered, and a kill would lose whatever
        // was still held back.
        std::printf("%d\n", n);
        std::fflush(stdout);
    }
    return 0;
}

// Uses its own read-only connection. SQLite answers a single row "ok" for a sound file; if
// opening, preparing or stepping fails, the result stays empty and the caller's comparison fails.
QString integrityCheck(const QString &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    QString result;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK
        && sqlite3_step(stmt) == SQLITE_ROW)
        result = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
}
} // namespace

class TestCrash : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void killedDuringSavesKeepsLastCommittedSave();
};

void TestCrash::killedDuringSavesKeepsLastCommittedSave()
{
    const QString path = brevion::test::freshFolder(QStringLiteral("crash")) + QStringLiteral("/Brevion.bvn");
    {
        // The block ends the coordinator and context before the child opens the same file.
        PersistentStoreCoordinator coordinator;
        QVERIFY(coordinator.addStore(path));
        ManagedObjectContext context(&coordinator);
        for (int i = 0; i < taskCount; ++i) {
            ManagedObject *t = context.insertNewObject(QStringLiteral("Tasks"));
            t->setValue(QStringLiteral("title"), QStringLiteral("task %1").arg(i));
            t->setValue(QStringLiteral("length"), 0);
        }
        QVERIFY(context.save());
    }

    // Three kills at different points, each run continuing from what the previous one left.
    int expectedStart = 0;
    // Each number counts from the round's start: if the first round leaves 41 stored, the second
    // waits for 41 + 170 = 211.
    for (int killAfter : { 40, 170, 420 }) {
        QProcess child;
        int lastReported = expectedStart;
        QByteArray pending;
        connect(&child, &QProcess::readyReadStandardOutput, this, [&] {
            // Output may arrive in pieces that cut a number in two. From "41\n4" the loop takes 41
            // and keeps "4" until the rest of its line comes.
            pending += child.readAllStandardOutput();
            qsizetype newline;
            while ((newline = pending.indexOf('\n')) >= 0) {
                lastReported = pending.left(newline).toInt();
                pending.remove(0, newline + 1);
            }
        });
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--save-loop"), path });
        QVERIFY(child.waitForStarted());
        // Also stops waiting when the child ends early; the check that follows then fails at once
        // instead of after two minutes.
        QTRY_VERIFY_WITH_TIMEOUT(
            lastReported >= expectedStart + killAfter || child.state() == QProcess::NotRunning, 120000);
        QCOMPARE(child.state(), QProcess::Running);
        child.kill(); // SIGKILL: no clean-up of any kind
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // Picks up numbers that were still in the pipe at the kill. Without them lastReported
        // could lag by more than one save and the comparison below would fail wrongly.
        pending += child.readAllStandardOutput();
        for (const QByteArray &line : pending.split('\n'))
            if (!line.isEmpty())
                lastReported = line.toInt();

        PersistentStoreCoordinator coordinator;
        Error error;
        QVERIFY2(coordinator.addStore(path, &error), qPrintable(error.toString()));
        QCOMPARE(integrityCheck(path), QStringLiteral("ok"));
        ManagedObjectContext context(&coordinator);
        const auto tasks = context.executeFetchRequest(allTasks());
        QCOMPARE(tasks.size(), taskCount);
        const qlonglong stored = tasks.first()->value(QStringLiteral("length")).toLongLong();
        // The save that was committed but not yet reported may be there too; nothing older, nothing half-written.
        QVERIFY2(stored == lastReported || stored == lastReported + 1,
            qPrintable(QStringLiteral("stored %1, last reported %2").arg(stored).arg(lastReported)));
        // Rebuilds the text that this save must have written. With 0 stored no child save was
        // committed, and seeding set no notes.
        const QString notes = QStringLiteral("written by save %1 ").arg(stored).repeated(40);
        for (const ManagedObject *t : tasks) {
            QCOMPARE(t->value(QStringLiteral("length")).toLongLong(), stored);
            QCOMPARE(t->stringValue(QStringLiteral("notes")), stored ? notes : QString());
        }
        // Taken from the file and not from the last report, because the next child also reads its
        // start from the file.
        expectedStart = int(stored);
    }
}

int main(int argc, char **argv)
{
    // Decided before any test set-up, so the child runs nothing but the save loop.
    if (argc == 3 && qstrcmp(argv[1], "--save-loop") == 0) {
        QCoreApplication app(argc, argv);
        return saveLoop(QString::fromLocal8Bit(argv[2]));
    }
    brevion::test::pinEnvironment();
    QCoreApplication app(argc, argv);
    TestCrash tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_crash.moc"
