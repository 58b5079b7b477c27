// The store file under conditions a user meets outside the program: a folder or file that cannot be written, a lock
// of another program, a link to nowhere, a journal without its store, and a second Brevion on the same store. Each
// must be told for what it is, and none may change a byte of what is there. The children are this same program
// started with --hold-exclusive (another program's SQLite lock) or --hold-store (another Brevion).
#include "StoreStackFixture.h"

#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Tasks.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// An unreadable file gives an empty array, while an empty file still gives a 32-byte hash, so the
// two cannot be mistaken for each other when digests from before and after are compared.
QByteArray digest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// A closed store with one task in a fresh folder; a clean close leaves no -wal and no -shm beside it.
QString makeStore(const QString &name)
{
    // An empty string stands for failure, which callers check before they use the path. Context
    // and coordinator are locals, so both are gone, the context first, by the time the caller has
    // the path; the tests rely on getting a store that nobody holds open.
    const QString path = brevion::test::freshFolder(name) + QStringLiteral("/Brevion.bvn");
    PersistentStoreCoordinator coordinator;
    if (!coordinator.addStore(path))
        return {};
    ManagedObjectContext context(&coordinator);
    context.insertNewObject(QStringLiteral("Tasks"))->setValue(QStringLiteral("title"), QStringLiteral("kept"));
    return context.save() ? path : QString();
}

// Works on folders as well as files, since both can be opened for reading. False means the path
// could not be opened, or the file system or the user's rights do not allow the flag to be read or
// set.
bool setImmutable(const QString &path, bool on)
{
    // Read access is enough for the two ioctl calls and is all that is left once the write bits
    // are gone. O_NONBLOCK keeps the open from waiting on a special file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int flags = 0;
    // The flags are read first and written back with one bit changed, so that other attributes of
    // the file survive.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Asks the kernel instead of looking at the mode bits, so the answer takes in root's right to
// ignore them as well as the immutable flag.
bool writable(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

// Makes a file or folder really unwritable for this process, and writable again at the end of the scope. Write bits
// are enough for a normal user; root ignores them, but not a file system's immutable flag, which root may set.
class ReadOnlyGuard
{
public:
    // The old permissions are taken in the initializer list, before the body changes them, because
    // the destructor has to put back exactly these.
    explicit ReadOnlyGuard(const QString &path)
        : m_path(path)
        , m_permissions(QFile::permissions(path))
    {
        // All write bits go at once: a file with mode 0644 becomes 0444, and a folder with 0755
        // becomes 0555, in which no new file can be made.
        QFile::setPermissions(
            path, m_permissions & ~(QFile::WriteOwner | QFile::WriteUser | QFile::WriteGroup | QFile::WriteOther));
        // Still writable without write bits means the user is not bound by them, so the immutable
        // flag is tried. If that fails too, m_immutable stays false and holds() tells the test.
        if (writable(path))
            m_immutable = setImmutable(path, true);
    }
    ~ReadOnlyGuard()
    {
        // The flag has to go first: while a file is immutable its mode cannot be changed, and the
        // permissions below would not come back.
        if (m_immutable)
            setImmutable(m_path, false);
        QFile::setPermissions(m_path, m_permissions);
    }
    // To be asked before a test relies on the guard, since the constructor reports no failure of
    // its own.
    bool holds() const { return !writable(m_path); }

private:
    QString m_path;
    QFile::Permissions m_permissions;
    // True only if this guard set the flag itself, so the destructor never clears one that was
    // there before.
    bool m_immutable = false;
};

// Child mode that plays the other program. It exits with 2 if the file does not open, 3 if the
// lock is not granted, and 0 after an orderly release, which the parent checks.
int holdExclusive(const QString &path)
{
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong path is an error instead of a new empty database.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return 2;
    // The locking mode comes before the transaction because in WAL mode BEGIN EXCLUSIVE alone
    // still lets others read; the exclusive locking mode keeps readers out too.
    if (sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return 3;
    std::printf("held\n");
    // Standard output into a pipe is buffered in blocks, so without the flush the parent would
    // wait for a line that is still in this process.
    std::fflush(stdout);
    // Blocks until the parent closes its end of the pipe, or dies, so the child does not outlive
    // the test run.
    while (std::getchar() != EOF) { }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

// Child mode that plays another Brevion: the coordinator lives, and holds the store, until
// standard input ends. If the process is killed instead, its destructor does not run and the lock
// file stays behind.
int holdStore(const QString &path)
{
    PersistentStoreCoordinator coordinator;
    if (!coordinator.addStore(path))
        return 2;
    std::printf("open\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) { }
    return 0;
}

// Starts this program in one of its child modes and waits for its first line.
bool startChild(QProcess &child, const QString &mode, const QString &path, const QByteArray &expected)
{
    child.start(QCoreApplication::applicationFilePath(), { mode, path });
    if (!child.waitForStarted())
        return false;
    // The line may arrive in pieces, so they are gathered up to the line break. The ten seconds
    // count for each wait, not for the whole. A child that exits early ends the loop, and the
    // comparison then fails on what has come so far.
    QByteArray line;
    while (!line.endsWith('\n') && child.waitForReadyRead(10000))
        line += child.readAllStandardOutput();
    return line.trimmed() == expected;
}
} // namespace

// Each slot uses folders named for it alone. A refusal is judged by the error's code and by words
// in its text, and where the disk matters by digests or by which files exist. Several slots then
// remove the obstacle and open the same path again, which shows that the obstacle alone was the
// cause.
class TestStoreFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readOnlyIsNotDamage_data()
    {
        QTest::addColumn<bool>("folder");
        // In this row the file keeps its write bits; what fails is making new files beside it. In
        // the other row it is the reverse: the folder takes new files, but the store cannot be
        // written.
        QTest::newRow("read-only folder without -shm") << true;
        QTest::newRow("read-only file") << false;
    }

    void readOnlyIsNotDamage()
    {
        QFETCH(bool, folder);
        const QString path = makeStore(QStringLiteral("read-only"));
        QVERIFY(!path.isEmpty());
        // Precondition of the folder row: with a -shm already there, the open would not have to
        // create one.
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("-shm")));
        const QByteArray before = digest(path);
        {
            // Guarded only after the digest is taken, and only within this block, so that the
            // checks behind it meet a writable path again.
            ReadOnlyGuard guard(folder ? QFileInfo(path).absolutePath() : path);
            if (!guard.holds())
                QSKIP("this file system lets this user write whatever the modes say");
            PersistentStoreCoordinator coordinator;
            Error error;
            QVERIFY(!coordinator.addStore(path, &error));
            QVERIFY(!coordinator.hasStore());
            QCOMPARE(error.code(), int(Error::StoreReadOnly));
            QVERIFY2(error.localizedDescription().contains(QStringLiteral("read-only")),
                qPrintable(error.localizedDescription()));
            QVERIFY(!error.localizedDescription().contains(QStringLiteral("damaged")));
            QVERIFY(error.localizedDescription().contains(QStringLiteral("Reason: ")));
        }
        QCOMPARE(digest(path), before);
        // In the file row the folder stayed writable, so a lock file could have been made before
        // the open failed; a refused open must not leave one.
        QVERIFY(!QFileInfo::exists(PersistentStoreCoordinator::lockFilePath(path)));
        PersistentStoreCoordinator coordinator; // the same file opens once it can be written again
        QVERIFY(coordinator.addStore(path));
    }

    void lockOfAnotherProgramIsBusyNotDamage()
    {
        const QString path = makeStore(QStringLiteral("busy"));
        QVERIFY(!path.isEmpty());
        QProcess child;
        QVERIFY(startChild(child, QStringLiteral("--hold-exclusive"), path, "held"));
        {
            PersistentStoreCoordinator coordinator;
            Error error;
            QVERIFY(!coordinator.addStore(path, &error));
            QCOMPARE(error.code(), int(Error::StoreBusy));
            QVERIFY2(error.localizedDescription().contains(QStringLiteral("locked by another program")),
                qPrintable(error.localizedDescription()));
            // SQLite's own words for a busy database have to reach the user beside the program's
            // explanation.
            QVERIFY(error.localizedDescription().contains(QStringLiteral("database is locked")));
        }
        // Ends the read loop in holdExclusive(). Exit code 0 then proves that the child released
        // its lock in order, so the open below cannot fail on a lock that is still held.
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitCode(), 0);
        PersistentStoreCoordinator coordinator;
        Error error;
        QVERIFY2(coordinator.addStore(path, &error), qPrintable(error.toString()));
    }

    void garbageIsStillCalledDamaged()
    {
        const QString path = makeStore(QStringLiteral("garbage"));
        QVERIFY(!path.isEmpty());
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // The first 100 bytes stay whole, so the file still passes for an SQLite database;
            // bytes 100 to 1099 are overwritten. Unlike damage deep in a table, this is met as
            // soon as the schema is read.
            file.seek(100); // the schema's own b-tree page, right after the file header
            file.write(QByteArray(1000, '\x5a'));
        }
        // Taken after the damage, since what must not change is the damaged file itself: a refused
        // open neither repairs nor replaces it.
        const QByteArray before = digest(path);
        PersistentStoreCoordinator coordinator;
        Error error;
        QVERIFY(!coordinator.addStore(path, &error));
        QCOMPARE(error.code(), int(Error::StoreDamaged));
        QVERIFY(error.localizedDescription().startsWith(QStringLiteral("The store file is damaged")));
        QCOMPARE(digest(path), before);
    }

    void linkToAMissingFileMakesNoStore()
    {
        const QString folder = brevion::test::freshFolder(QStringLiteral("dangling"));
        const QString target = folder + QStringLiteral("/moved-away.bvn"); // in a folder that exists
        const QString path = folder + QStringLiteral("/Brevion.bvn");
        QVERIFY(QFile::link(target, path));
        PersistentStoreCoordinator coordinator;
        Error error;
        QVERIFY(!coordinator.addStore(path, &error));
        QCOMPARE(error.code(), int(Error::StoreOpenFailed));
        QVERIFY2(error.localizedDescription().contains(QStringLiteral("link to a file that does not exist")),
            qPrintable(error.localizedDescription()));
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(QFileInfo(path).symLinkTarget(), target);
        // QDir::System is needed because a broken link is not listed without it. The single entry
        // also shows that no lock or journal was left in the folder.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
            QStringList { QStringLiteral("Brevion.bvn") });
    }

    void linkToAStoreOpensAndLocksTheRealFile()
    {
        const QString real = makeStore(QStringLiteral("linked"));
        QVERIFY(!real.isEmpty());
        const QString link = brevion::test::freshFolder(QStringLiteral("link")) + QStringLiteral("/Brevion.bvn");
        QVERIFY(QFile::link(real, link));
        PersistentStoreCoordinator viaLink;
        QVERIFY(viaLink.addStore(link));
        QVERIFY(QFileInfo::exists(real + QStringLiteral(".lock")));
        // Must be refused while viaLink is alive. If the lock were placed beside the link instead,
        // the two names would have two locks and both coordinators would write the same file.
        PersistentStoreCoordinator direct; // the same store under its own name
        Error error;
        QVERIFY(!direct.addStore(real, &error));
        QCOMPARE(error.code(), int(Error::StoreInUse));
    }

    void journalWithoutItsStoreIsNotPlayedIntoANewOne_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("-wal") << QStringLiteral("-wal");
        QTest::newRow("-journal") << QStringLiteral("-journal");
    }

    void journalWithoutItsStoreIsNotPlayedIntoANewOne()
    {
        QFETCH(QString, suffix);
        const QString path = brevion::test::freshFolder(QStringLiteral("journal")) + QStringLiteral("/Brevion.bvn");
        {
            QFile journal(path + suffix);
            QVERIFY(journal.open(QIODevice::WriteOnly));
            journal.write(QByteArray("the journal of a store that was moved away\n").repeated(100));
        }
        const QByteArray before = digest(path + suffix);
        PersistentStoreCoordinator coordinator;
        Error error;
        // SQLite pairs a journal with its database by name alone, so the refusal has to come
        // before a new store is made under this name.
        QVERIFY(!coordinator.addStore(path, &error));
        QCOMPARE(error.code(), int(Error::StoreOpenFailed));
        QVERIFY2(
            error.localizedDescription().contains(QStringLiteral("journal")), qPrintable(error.localizedDescription()));
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(digest(path + suffix), before);
    }

    void secondCoordinatorInThisProcessIsRefused()
    {
        const QString path = brevion::test::freshFolder(QStringLiteral("twice")) + QStringLiteral("/Brevion.bvn");
        const QString lock = path + QStringLiteral(".lock");
        {
            PersistentStoreCoordinator first;
            QVERIFY(first.addStore(path));
            QVERIFY(QFileInfo::exists(lock));
            const QByteArray before = digest(path);
            // However old the lock, a holder that is alive keeps it.
            QFile lockFile(lock);
            // ReadWrite keeps the text of the lock file. WriteOnly would empty it, and the refusal
            // below has to name the process that holds the store.
            QVERIFY(lockFile.open(QIODevice::ReadWrite));
            QVERIFY(
                lockFile.setFileTime(QDateTime::currentDateTimeUtc().addDays(-3), QFileDevice::FileModificationTime));
            lockFile.close();
            PersistentStoreCoordinator second;
            Error error;
            QVERIFY(!second.addStore(path, &error));
            QVERIFY(!second.hasStore());
            QCOMPARE(error.code(), int(Error::StoreInUse));
            QVERIFY2(error.localizedDescription().contains(
                         QStringLiteral("process %1").arg(QCoreApplication::applicationPid())),
                qPrintable(error.localizedDescription()));
            QCOMPARE(digest(path), before);
            QVERIFY(QFileInfo::exists(lock)); // the refused one leaves the holder's lock alone
            // The connection is the caller's to close, and it has to be closed before the
            // coordinator goes at the end of the block.
            sqlite3 *db = first.openConnection(); // the holder goes on as before
            QVERIFY(db);
            sqlite3_close_v2(db);
        }
        // The coordinators died with the block, so the holder's own close has removed the lock and
        // the next one can open.
        QVERIFY(!QFileInfo::exists(lock));
        PersistentStoreCoordinator later;
        QVERIFY(later.addStore(path));
    }

    void secondStoreStackIsRefusedWithOneAlert()
    {
        StoreStackFixture first(QStringLiteral("stacks"));
        first.stack->initializeDataStore();
        QVERIFY(first.stack->primaryStore());
        first.moc()->insertNew<Tasks>()->setTitle(QStringLiteral("by the first"));
        QVERIFY(first.save());

        // Made before the second stack, so that an alert raised while that stack opens is recorded
        // as well.
        RecordingErrorPresenter presenter;
        StoreStack second(first.folder);
        QVERIFY(!second.primaryStore());
        second.initializeDataStore();
        // The store has been asked for and initialized by now, and both meet the same failed open;
        // the user must still be told only once.
        QCOMPARE(presenter.errors.size(), 1);
        QCOMPARE(presenter.errors.first().code(), int(Error::StoreInUse));
        QCOMPARE(second.openError().code(), int(Error::StoreInUse));
        // The second has nothing to lose: its save cannot reach the file the first one writes.
        second.managedObjectContext()->insertNew<Tasks>()->setTitle(QStringLiteral("by the second"));
        QVERIFY(!second.managedObjectContext()->save());
        QCOMPARE(first.all(QStringLiteral("Tasks")).size(), 1);
    }

    void lockFromAnotherMachineIsKeptAndNamed()
    {
        // A home folder shared over the network: whether that Brevion still runs cannot be seen from here.
        const QString path = makeStore(QStringLiteral("other-host"));
        QVERIFY(!path.isEmpty());
        const QString lock = PersistentStoreCoordinator::lockFilePath(path);
        {
            QFile file(lock);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The first line is the process number and the third the machine, the two parts the
            // message has to give back.
            file.write("999999\nbrevion\nsome-other-machine\n\n\n");
        }
        PersistentStoreCoordinator coordinator;
        Error error;
        QVERIFY(!coordinator.addStore(path, &error));
        QCOMPARE(error.code(), int(Error::StoreInUse));
        QVERIFY2(error.localizedDescription().contains(QStringLiteral("process 999999 on some-other-machine")),
            qPrintable(error.localizedDescription()));
        QVERIFY(error.localizedDescription().contains(QStringLiteral("delete the file %1").arg(lock)));
        QVERIFY(QFileInfo::exists(lock));
    }

    void anotherProcessHoldsTheStoreUntilItDies()
    {
        const QString path = makeStore(QStringLiteral("process"));
        QVERIFY(!path.isEmpty());
        QProcess child;
        QVERIFY(startChild(child, QStringLiteral("--hold-store"), path, "open"));
        {
            PersistentStoreCoordinator coordinator;
            Error error;
            QVERIFY(!coordinator.addStore(path, &error));
            QCOMPARE(error.code(), int(Error::StoreInUse));
            QVERIFY2(error.localizedDescription().contains(QStringLiteral("process %1").arg(child.processId())),
                qPrintable(error.localizedDescription()));
        }
        child.kill(); // no clean-up: the lock file stays, naming a process that is gone
        // Waiting also reaps the child. Until then its process number would still exist, and the
        // lock would seem to have a living holder.
        QVERIFY(child.waitForFinished(10000));
        QVERIFY(QFileInfo::exists(path + QStringLiteral(".lock")));
        PersistentStoreCoordinator coordinator;
        Error error;
        // The lock names a dead process on this machine, so it may be taken over, unlike the lock
        // from another machine above.
        QVERIFY2(coordinator.addStore(path, &error), qPrintable(error.toString()));
    }
};

int main(int argc, char **argv)
{
    // The child modes branch off before any test set-up, so a child runs no tests. Other
    // arguments, such as the name of a single test, go on to qExec().
    if (argc == 3 && (qstrcmp(argv[1], "--hold-exclusive") == 0 || qstrcmp(argv[1], "--hold-store") == 0)) {
        QCoreApplication app(argc, argv);
        const QString path = QString::fromLocal8Bit(argv[2]);
        return qstrcmp(argv[1], "--hold-exclusive") == 0 ? holdExclusive(path) : holdStore(path);
    }
    brevion::test::pinEnvironment();
    QCoreApplication app(argc, argv);
    TestStoreFile tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_storefile.moc"
