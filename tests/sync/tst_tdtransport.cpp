// TDApi against small hostile servers on loopback: a body that never ends, a head that announces a huge body, a
// trickle of one byte a second, a refused port and a certificate nobody trusts. Each request must come back with an
// error that says what failed, stopped by the size cap or the deadline rather than by the server giving up. Every
// server here is bounded in what it sends and for how long, so a client that fails to stop cannot hang the test.
#include "common/TestEnvironment.h"
#include "sync/TDApi.h"

#include "store/Clock.h"
#include "store/SecretStore.h"
#include "store/Settings.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

class MemorySecretStore : public SecretStore
{
public:
    bool readSecret(const QString &name, QString *value, Error * = nullptr) override
    {
        *value = secrets.value(name);
        return true;
    }
    bool writeSecret(const QString &name, const QString &value, Error * = nullptr) override
    {
        secrets.insert(name, value);
        return true;
    }
    bool deleteSecret(const QString &name, Error * = nullptr) override
    {
        secrets.remove(name);
        return true;
    }
    QHash<QString, QString> secrets;
};

// What a hostile server does once a client has connected.
enum class Behaviour {
    Endless, // a 200 head without a length, then XML that never ends
    Announced, // a head announcing a 1 GB body, then silence
    Trickle, // a head announcing 100 bytes, then one byte a second
    Untrusted, // TLS with a certificate signed by an authority the client does not know
    Refused, // nobody listens on the port
};

constexpr qint64 kEndlessLimit = 64 * 1024 * 1024; // far above the client's 16 MB cap
constexpr int kConnectionLimit = 4;
constexpr int kLifetimeMs = 30000;

class HostileServer : public QObject
{
public:
    HostileServer(Behaviour behaviour, const QString &certDir)
        : m_behaviour(behaviour)
    {
        m_clock.start();
        if (behaviour == Behaviour::Untrusted) {
            auto tls = std::make_unique<QSslServer>();
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificateChain(QSslCertificate::fromPath(certDir + QStringLiteral("/server.pem")));
            QFile key(certDir + QStringLiteral("/server.key"));
            if (key.open(QIODevice::ReadOnly))
                config.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
            tls->setSslConfiguration(config);
            m_server = std::move(tls);
        } else {
            m_server = std::make_unique<QTcpServer>();
        }
        m_server->listen(QHostAddress::LocalHost, 0);
        m_port = m_server->serverPort();
        if (behaviour == Behaviour::Refused) {
            m_server->close(); // the port was free a moment ago and nobody listens on it now
            return;
        }
        connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] { accept(); });
        // However the client behaves, nothing here lives longer than this.
        QTimer::singleShot(kLifetimeMs, this, [this] {
            m_server->close();
            for (QTcpSocket *socket : std::as_const(m_sockets))
                socket->abort();
        });
    }

    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    qint64 bytesSent() const { return m_bytesSent; }
    // True when a client went away while this server still had more to send.
    bool clientHungUp() const { return m_clientHungUp; }
    bool ready() const { return m_port != 0; }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            if (++m_connections > kConnectionLimit) {
                socket->abort();
                continue;
            }
            m_sockets << socket;
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                if (!m_done)
                    m_clientHungUp = true;
                m_sockets.removeOne(socket);
            });
            if (m_behaviour == Behaviour::Untrusted)
                continue; // the handshake is all there is to it
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
        }
    }

    void answer(QTcpSocket *socket)
    {
        socket->readAll();
        if (socket->property("answered").toBool())
            return;
        socket->setProperty("answered", true);
        switch (m_behaviour) {
        case Behaviour::Endless:
            write(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n<tasks>");
            connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pour(socket); });
            pour(socket);
            break;
        case Behaviour::Announced:
            write(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 1073741824\r\n\r\n<tasks>");
            break;
        case Behaviour::Trickle: {
            write(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n");
            auto *drip = new QTimer(socket);
            connect(drip, &QTimer::timeout, socket, [this, socket, drip] {
                write(socket, "<");
                if (m_bytesSent >= 100 || m_clock.elapsed() > kLifetimeMs)
                    drip->stop();
            });
            drip->start(1000);
            break;
        }
        case Behaviour::Untrusted:
        case Behaviour::Refused:
            break;
        }
    }

    // Keeps a little in the socket's buffer at a time, so the pace is the client's reading.
    void pour(QTcpSocket *socket)
    {
        static const QByteArray chunk = QByteArray("<task><title>more</title></task>").repeated(2048);
        while (socket->bytesToWrite() < 4 * chunk.size()) {
            if (m_bytesSent >= kEndlessLimit || m_clock.elapsed() > kLifetimeMs) {
                m_done = true;
                socket->disconnectFromHost();
                return;
            }
            write(socket, chunk);
        }
    }

    void write(QTcpSocket *socket, const QByteArray &bytes) { m_bytesSent += socket->write(bytes); }

    Behaviour m_behaviour;
    std::unique_ptr<QTcpServer> m_server;
    QList<QTcpSocket *> m_sockets;
    quint16 m_port = 0;
    int m_connections = 0;
    qint64 m_bytesSent = 0;
    bool m_done = false;
    bool m_clientHungUp = false;
    QElapsedTimer m_clock;
};

} // namespace

Q_DECLARE_METATYPE(Behaviour)

class TestTDTransport : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    MemorySecretStore m_secrets;

    // A client that holds a fresh cached key, so an operation sends exactly its own request.
    std::unique_ptr<TDApi> keyedClient(bool pro)
    {
        m_secrets.secrets.insert(Settings::ToodledoKeyKey, QStringLiteral("0123456789abcdef0123456789abcdef"));
        Settings().setLastKeyUpdate(Clock::now());
        Settings().remove(TDApi::KeyUserIdSettingKey);
        auto api = std::make_unique<TDApi>(&m_secrets);
        api->setAccountInfo(
            QHash<QString, QString> { { QStringLiteral("pro"), pro ? QStringLiteral("1") : QString() } });
        return api;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QCOMPARE(QProcess::execute(QStringLiteral("bash"),
                     { QStringLiteral(BREVION_SOURCE_DIR "/tools/toodledo-emulator/make-test-ca.sh"), m_dir.path() }),
            0);
        Settings::setSecretStore(&m_secrets);
    }

    void cleanupTestCase() { Settings::setSecretStore(nullptr); }

    void init()
    {
        Settings().remove(Settings::ToodledoRequestTimeoutKey);
        m_secrets.secrets.clear();
    }

    void eachFailureSaysWhatFailed_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("deadlineSeconds"); // the ToodledoRequestTimeout setting; 0 keeps the default
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description"); // %1 is the server's host and port

        const QString getting = QStringLiteral("The request to Toodledo failed while getting tasks. ");
        QTest::newRow("endless body: the size cap")
            << Behaviour::Endless << "getTasks" << 0 << 20
            << getting + "The reply from %1 was larger than 16 MB; it was not read.";
        QTest::newRow("a huge body announced: the size cap before any of it")
            << Behaviour::Announced << "getTasks" << 20 << 20
            << getting + "The reply from %1 was larger than 16 MB; it was not read.";
        QTest::newRow("one byte a second: the deadline")
            << Behaviour::Trickle << "getTasks" << 2 << 20
            << getting + "No complete reply came from %1 within 2 seconds.";
        QTest::newRow("refused port: list fetch")
            << Behaviour::Refused << "getTasks" << 0 << 20 << getting + "The connection to %1 was refused.";
        // The key has to be made first, and the token request is the one that fails.
        QTest::newRow("refused port: the token before a list fetch")
            << Behaviour::Refused << "getTasks, no key yet" << 0 << 30 << getting + "The connection to %1 was refused.";
        QTest::newRow("refused port: log-in")
            << Behaviour::Refused << "login" << 0 << 30
            << "The request to Toodledo failed while logging in. The connection to %1 was refused.";
        QTest::newRow("refused port: record change")
            << Behaviour::Refused << "deleteContext" << 0 << 30
            << "The request to Toodledo failed while deleting context. The connection to %1 was refused.";
        QTest::newRow("untrusted certificate: list fetch")
            << Behaviour::Untrusted << "getTasks" << 0 << 20
            << getting + "The secure connection to %1 could not be set up: ";
        QTest::newRow("untrusted certificate: log-in")
            << Behaviour::Untrusted << "login" << 0 << 30
            << "The request to Toodledo failed while logging in. The secure connection to %1 could not be set up: ";
    }

    void eachFailureSaysWhatFailed()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(QString, operation);
        QFETCH(int, deadlineSeconds);
        QFETCH(int, code);
        QFETCH(QString, description);
        HostileServer server(behaviour, m_dir.path());
        QVERIFY(server.ready());
        Settings().setToodledoApiHost(server.host());
        if (deadlineSeconds > 0)
            Settings().setToodledoRequestTimeout(deadlineSeconds);

        const bool tls = behaviour == Behaviour::Untrusted;
        auto api = keyedClient(tls);
        const QString password = QStringLiteral("pa55-word");
        Error error;
        if (operation.startsWith(u"getTasks")) {
            if (operation.contains(u"no key"))
                m_secrets.secrets.clear();
            QVERIFY(!api->getTasks(&error));
        } else if (operation == u"login") {
            QVERIFY(!api->initWithUsername(QStringLiteral("someone@example.com"), password, &error));
        } else {
            GtdContext context;
            context.setContextId(456);
            QVERIFY(!api->deleteContext(&context, &error));
        }
        QCOMPARE(error.domain(), TDApi::ErrorDomain);
        QCOMPARE(error.code(), code);
        const QString expected = description.arg(server.host());
        if (tls) {
            QVERIFY2(error.localizedDescription().startsWith(expected), qPrintable(error.localizedDescription()));
            QVERIFY2(error.localizedDescription().contains(u"certificate"), qPrintable(error.localizedDescription()));
        } else {
            QCOMPARE(error.localizedDescription(), expected);
        }
        // Neither the password nor the key ever reaches an error text (a URL in Qt's own message would carry them).
        QVERIFY(!error.localizedDescription().contains(password));
        QVERIFY(!error.localizedDescription().contains(u"0123456789abcdef"));
        if (behaviour == Behaviour::Endless || behaviour == Behaviour::Trickle) {
            // The client stopped the transfer; the server had more to send.
            QTRY_VERIFY(server.clientHungUp());
            QVERIFY(server.bytesSent() < kEndlessLimit);
        }
    }

    // The same client goes on working after a failure: the next request is not poisoned by the last one's state.
    void aFailureLeavesTheClientUsable()
    {
        HostileServer trickle(Behaviour::Trickle, m_dir.path());
        Settings().setToodledoApiHost(trickle.host());
        auto api = keyedClient(false);
        api->setRequestTimeout(1500);
        Error error;
        QVERIFY(!api->getTasks(&error));
        QVERIFY2(error.localizedDescription().endsWith(u"within 1.5 seconds."), qPrintable(error.toString()));

        HostileServer refused(Behaviour::Refused, m_dir.path());
        Settings().setToodledoApiHost(refused.host());
        QVERIFY(!api->getFolders(&error));
        QVERIFY2(error.localizedDescription().endsWith(u"was refused."), qPrintable(error.toString()));
        QVERIFY(api->lastTransportFailure().endsWith(u"was refused."));
    }
};

BREVION_TEST_MAIN_CORE(TestTDTransport)
#include "tst_tdtransport.moc"
