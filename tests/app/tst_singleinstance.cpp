// One Brevion per user: the hand-over over D-Bus in this process, and the real brevion program started twice on a
// bus of the test's own (a dbus-daemon of its own, so that no other test that starts brevion meets this one's).
// The store's lock file is checked from outside too: a start that cannot hand over must not touch the store.
#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "common/TestEnvironment.h"

#include "store/PersistentStoreCoordinator.h"
#include "store/StoreStack.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <memory>

namespace {
// Which files a running process has open, as the paths its descriptors point to.
QStringList openFiles(qint64 pid)
{
    QStringList files;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
        files << fd.symLinkTarget();
    return files;
}

// A brevion process with its output collected as it comes.
struct Brevion
{
    QProcess process;
    QByteArray output;

    Brevion() { process.setProcessChannelMode(QProcess::MergedChannels); }
    ~Brevion()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    void start(const QProcessEnvironment &environment, const QStringList &arguments = {})
    {
        process.setProcessEnvironment(environment);
        QObject::connect(&process, &QProcess::readyRead, &process, [this] { output += process.readAll(); });
        process.start(QStringLiteral(BREVION_EXECUTABLE), arguments);
    }
    bool said(const QString &text) const { return QString::fromLocal8Bit(output).contains(text); }
};
} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT
    QProcess m_bus;
    QString m_address;
    int m_connections = 0;

    QDBusConnection busConnection()
    {
        return QDBusConnection::connectToBus(m_address, QStringLiteral("test-%1").arg(++m_connections));
    }

    QProcessEnvironment environment(const QString &home, const QString &busAddress) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("brevion.*.info=true"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        return env;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
        QVERIFY2(m_bus.waitForStarted(), "dbus-daemon does not start");
        while (!m_bus.canReadLine() && m_bus.waitForReadyRead(10000)) { }
        m_address = QString::fromLocal8Bit(m_bus.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }

    void cleanupTestCase()
    {
        m_bus.terminate();
        m_bus.waitForFinished(10000);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("kind");
        QTest::newRow("none") << QStringList() << int(CommandLine::Kind::Open);
        QTest::newRow("help") << QStringList { QStringLiteral("--help") } << int(CommandLine::Kind::Help);
        QTest::newRow("unknown option") << QStringList { QStringLiteral("--bogus") } << int(CommandLine::Kind::Invalid);
        QTest::newRow("help and more") << QStringList { QStringLiteral("--help"), QStringLiteral("x") }
                                       << int(CommandLine::Kind::Invalid);
        QTest::newRow("empty argument") << QStringList { QString() } << int(CommandLine::Kind::Invalid);
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, kind);
        const CommandLine command = CommandLine::parse(arguments);
        QCOMPARE(int(command.kind()), kind);
        if (command.kind() == CommandLine::Kind::Invalid)
            QVERIFY(command.error().contains(QStringLiteral("\"%1\"").arg(arguments.first())));
    }

    void laterStartHandsOverOrIsRefused()
    {
        // The running one answers from a thread of its own while this thread waits in the later start's call.
        QThread serving;
        serving.start();
        auto running = std::make_unique<SingleInstance>(busConnection());
        QCOMPARE(running->start({}), SingleInstance::Role::Primary);
        running->moveToThread(&serving);
        QList<QStringList> activated; // filled on this thread, from the queued signal
        QObject::connect(running.get(), &SingleInstance::activated, this,
            [&activated](const QStringList &arguments) { activated << arguments; });

        SingleInstance later(busConnection());
        QCOMPARE(later.start({}), SingleInstance::Role::HandedOver);
        QTRY_COMPARE(activated.size(), 1);
        QCOMPARE(activated.first(), QStringList());

        SingleInstance unknown(busConnection());
        QCOMPARE(unknown.start({ QStringLiteral("--bogus") }), SingleInstance::Role::Refused);
        QVERIFY2(unknown.message().contains(QStringLiteral("\"--bogus\"")), qPrintable(unknown.message()));
        QCoreApplication::processEvents();
        QCOMPARE(activated.size(), 1);

        // Once the running one is gone, the next start takes the name.
        serving.quit();
        QVERIFY(serving.wait(10000));
        running.reset();
        QDBusConnection probe = busConnection();
        QTRY_VERIFY(!probe.interface()->isServiceRegistered(SingleInstance::ServiceName).value());
        SingleInstance next(busConnection());
        QCOMPARE(next.start({}), SingleInstance::Role::Primary);
    }

    void noBusOrNoAnswerLeavesAStartAlone()
    {
        const QString nowhere = brevion::test::freshFolder(QStringLiteral("no-bus")) + QStringLiteral("/socket");
        SingleInstance withoutBus(
            QDBusConnection::connectToBus(QStringLiteral("unix:path=") + nowhere, QStringLiteral("no-bus")));
        QCOMPARE(withoutBus.start({}), SingleInstance::Role::Alone);
        QVERIFY2(withoutBus.message().contains(QStringLiteral("no session bus")), qPrintable(withoutBus.message()));

        // Someone else owns the name but serves no Brevion there.
        QDBusConnection squatter = busConnection();
        QVERIFY(squatter.registerService(SingleInstance::ServiceName));
        SingleInstance start(busConnection());
        start.setTimeout(5000);
        QCOMPARE(start.start({}), SingleInstance::Role::Alone);
        QVERIFY2(start.message().contains(QStringLiteral("did not answer")), qPrintable(start.message()));
        QVERIFY(squatter.unregisterService(SingleInstance::ServiceName));
    }

    void secondBrevionHandsOverAndTheStoreHasOneWriter()
    {
        const QString home = brevion::test::freshFolder(QStringLiteral("brevion"));
        const QString store = home + QStringLiteral("/data/Brevion/") + StoreStack::StoreFileName;
        const QString lock = PersistentStoreCoordinator::lockFilePath(store);

        Brevion first;
        first.start(environment(home, m_address));
        QVERIFY(first.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(first.said(QStringLiteral("Store opened")), 30000);
        QDBusConnection probe = busConnection();
        QTRY_VERIFY(probe.interface()->isServiceRegistered(SingleInstance::ServiceName).value());

        Brevion second;
        second.start(environment(home, m_address));
        QVERIFY(second.process.waitForFinished(30000));
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 0);
        QTRY_VERIFY(first.said(QStringLiteral("Main window raised for another start")));
        QVERIFY2(!second.said(QStringLiteral("brevion.store")), second.output.constData()); // never near the store

        // One writer: the first holds the lock and the file, and is still running.
        QCOMPARE(first.process.state(), QProcess::Running);
        QFile lockFile(lock);
        QVERIFY(lockFile.open(QIODevice::ReadOnly));
        QCOMPARE(lockFile.readLine().trimmed().toLongLong(), first.process.processId());
        QVERIFY(openFiles(first.process.processId()).contains(QFileInfo(store).canonicalFilePath()));

        // An unknown command is refused where it was typed and never reaches the running one.
        Brevion unknown;
        unknown.start(environment(home, m_address), { QStringLiteral("--bogus") });
        QVERIFY(unknown.process.waitForFinished(30000));
        QCOMPARE(unknown.process.exitCode(), 2);
        QVERIFY2(unknown.said(QStringLiteral("Unknown command \"--bogus\"")), unknown.output.constData());
        QVERIFY(!first.said(QStringLiteral("--bogus")));

        // Without a bus there is no hand-over, and the lock keeps the store to the first: the start is told why and
        // never opens the file (it then waits at its one alert, which nobody answers here).
        Brevion alone;
        const QString nowhere = QStringLiteral("unix:path=") + home + QStringLiteral("/no-such-bus");
        alone.start(environment(home, nowhere));
        QVERIFY(alone.process.waitForStarted());
        const QString told
            = QStringLiteral("already open in another Brevion (process %1").arg(first.process.processId());
        QTRY_VERIFY_WITH_TIMEOUT(alone.said(told) || alone.process.state() == QProcess::NotRunning, 30000);
        QVERIFY2(alone.said(told), alone.output.constData());
        QVERIFY2(alone.said(QStringLiteral("no session bus")), alone.output.constData());
        QVERIFY(!openFiles(alone.process.processId()).contains(QFileInfo(store).canonicalFilePath()));
        QCOMPARE(first.process.state(), QProcess::Running);
    }
};

int main(int argc, char **argv)
{
    brevion::test::pinEnvironment();
    QCoreApplication app(argc, argv);
    TestSingleInstance tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_singleinstance.moc"
