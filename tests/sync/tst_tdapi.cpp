// TDApi against the project's Toodledo emulator, run as its own process on a loopback port: log-in and key
// derivation, the key cache, HTTPS for the password and for pro accounts, the request encoding and the error table.
#include "common/TestEnvironment.h"
#include "sync/TDApi.h"

#include "store/Clock.h"
#include "store/SecretStore.h"
#include "store/Settings.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Keeps secrets in a hash so that tests can read, plant and clear them directly. The test class
// hands one instance to Settings and to the clients it makes, so a key cached by one client is
// there for the next one, much as it would be after a restart.
class MemorySecretStore : public SecretStore
{
public:
    // A name that was never written gives a null string and still returns true: absence is not
    // reported as an error here. The value pointer is written without a check, so callers must
    // pass one.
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
    // Deleting a name that is not stored also succeeds, so a caller may delete without reading
    // first.
    bool deleteSecret(const QString &name, Error * = nullptr) override
    {
        secrets.remove(name);
        return true;
    }
    // Public because init() empties it between tests and several tests look up or insert
    // ToodledoKeyKey in it directly.
    QHash<QString, QString> secrets;
};

// The key expected for the test account once loginDerivesTheDocumentedKey() has fixed its token.
// It is compared with the client's key, with the stored secret and with the text of the request.
const QString kDocumentedKey = QStringLiteral("317a1aae7a6cc76e2510c8ade6e6ed05");

// Start state handed to the emulator: one plain account and one pro account, with different time
// zones. Tests use the ids 123, 456 and 789 as literals, so changing them here means changing
// those tests too. init() does not put this state back, so tests look for their own records by id
// or title and do not count on list sizes.
const char *const kState = R"({"nextId": 5000, "accounts": [
  {"email": "test@example.com", "password": "test", "userid": "test", "pro": 0, "timezone": -4,
   "folders": [{"id": 123, "title": "Shopping", "private": 0, "archived": 0, "order": 1}],
   "contexts": [{"id": 456, "title": "Home"}],
   "tasks": [{"id": 789, "title": "Buy milk", "tag": "a,b", "folder": 123, "context": 456, "duedate": "2010-07-20"}]},
  {"email": "pro@example.com", "password": "secret1", "userid": "prouser", "pro": 1, "timezone": 3}
]})";

} // namespace

// All tests share one emulator process and one secret store. Qt Test runs initTestCase() first,
// then init() before each test function and each data row, and cleanupTestCase() last. A typical
// test gets a client from client() or loggedIn(), sets a fault through control(), calls the
// client, and then reads what went over the wire with takeRequests(). Since takeRequests() also
// empties the log, where it is called decides which requests a later check sees.
class TestTDApi : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_emulator;
    // Address and port of the emulator, empty until initTestCase() has read the port. The data
    // functions may build expected messages from it because they run after initTestCase().
    QString m_host;
    // The authority certificate generated for this run; client() adds it to a TDApi unless told
    // not to.
    QList<QSslCertificate> m_ca;
    MemorySecretStore m_secrets;
    // Carries only the emulator's control requests; the clients under test are not given it.
    QNetworkAccessManager m_control;

    // Sends a control request and blocks until the reply is complete. A null postBody means GET,
    // while a body that is empty but not null still means POST. A failed request is only logged
    // and whatever body arrived is returned, so the calling test notices it through its own later
    // checks.
    QByteArray control(const QString &pathAndQuery, const QByteArray &postBody = QByteArray())
    {
        // Both markers are filled in a single pass, so percent sequences inside pathAndQuery, such
        // as key%20did%20not, are not mistaken for further markers.
        QNetworkRequest request(QUrl(QStringLiteral("http://%1/_emulator/%2").arg(m_host, pathAndQuery)));
        // The reply is owned here and deleted on return. By then the event loop has ended, so it
        // is not deleted from inside its own finished signal.
        std::unique_ptr<QNetworkReply> reply(
            postBody.isNull() ? m_control.get(request) : m_control.post(request, postBody));
        QEventLoop loop;
        connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // If the reply had already finished, its signal would not come again and the loop would
        // never quit.
        if (!reply->isFinished())
            loop.exec();
        if (reply->error() != QNetworkReply::NoError)
            qWarning() << "control request failed" << pathAndQuery << reply->errorString();
        return reply->readAll();
    }

    // The API requests the emulator saw since the last call.
    QJsonArray takeRequests() { return QJsonDocument::fromJson(control(QStringLiteral("requests?clear=1"))).array(); }

    // Gives one entry per request, in log order; a request without a method gives an empty string.
    // Positions therefore match those in the request array, and tests can check the list first and
    // then index the array.
    static QStringList methods(const QJsonArray &requests)
    {
        QStringList names;
        for (const auto &r : requests)
            names << r.toObject().value(u"method").toString();
        return names;
    }

    // Runs parallel to methods(): entry n tells whether request n came in over http or https.
    static QStringList schemes(const QJsonArray &requests)
    {
        QStringList names;
        for (const auto &r : requests)
            names << r.toObject().value(u"scheme").toString();
        return names;
    }

    // Searches the request's list of name and value pairs and returns the first match. The marker
    // text for a missing name keeps a parameter that was not sent apart from one sent with an
    // empty value, a difference taskParameters() depends on.
    static QString param(const QJsonObject &request, const QString &name)
    {
        for (const auto &pair : request.value(u"params").toArray()) {
            if (pair.toArray().at(0).toString() == name)
                return pair.toArray().at(1).toString();
        }
        return QStringLiteral("<absent>");
    }

    // Makes a client that has not logged in yet. With trustCa false it does not get the test
    // authority, so the emulator's certificate cannot be verified.
    std::unique_ptr<TDApi> client(bool trustCa = true)
    {
        auto api = std::make_unique<TDApi>(&m_secrets);
        if (trustCa)
            api->addCaCertificates(m_ca);
        // Bounds the wait for a reply that never comes; refusalsAndBrokenReplies() shortens it
        // further.
        api->setTransferTimeout(5000);
        return api;
    }

    // Logs in and then throws away the login's requests, so the caller's next takeRequests()
    // starts with its own calls. A failed login is only logged and the client is returned anyway;
    // the caller's checks have to catch it.
    std::unique_ptr<TDApi> loggedIn(
        const QString &email = QStringLiteral("test@example.com"), const QString &password = QStringLiteral("test"))
    {
        auto api = client();
        Error error;
        if (!api->initWithUsername(email, password, &error))
            qWarning() << "login failed" << error.toString();
        takeRequests();
        return api;
    }

private slots:
    // The steps depend on each other: the script puts the certificates into m_dir, the emulator
    // needs them and the state file at start, its output gives the port, and only then can
    // Settings point clients at it. Skipping or failing here keeps all the tests from running.
    void initTestCase()
    {
        const QString emulator = QStringLiteral(BREVION_BINARY_DIR "/tools/toodledo-emulator/toodledo-emulator");
        if (!QFile::exists(emulator))
            QSKIP("the Toodledo emulator is not built");
        QVERIFY(m_dir.isValid());
        QCOMPARE(QProcess::execute(QStringLiteral("bash"),
                     { QStringLiteral(BREVION_SOURCE_DIR "/tools/toodledo-emulator/make-test-ca.sh"), m_dir.path() }),
            0);
        m_ca = QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("ca.pem")));
        QCOMPARE(m_ca.size(), 1);
        QFile state(m_dir.filePath(QStringLiteral("state.json")));
        QVERIFY(state.open(QIODevice::WriteOnly));
        state.write(kState);
        // Closing flushes the file, so the emulator reads the complete state when it starts on the
        // next line.
        state.close();
        // Port 0 leaves the choice to the system, so parallel runs do not collide. The number
        // actually used is read back from the process's first output line.
        m_emulator.start(emulator,
            { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--https"), QStringLiteral("--cert"),
                m_dir.filePath(QStringLiteral("server.pem")), QStringLiteral("--key"),
                m_dir.filePath(QStringLiteral("server.key")), QStringLiteral("--state"), state.fileName(),
                QStringLiteral("--token-limit"), QStringLiteral("1000") });
        QVERIFY(m_emulator.waitForStarted());
        // Waits for a complete line, for up to ten seconds; reading earlier could cut the port
        // number short.
        QTRY_VERIFY_WITH_TIMEOUT(m_emulator.canReadLine(), 10000);
        const QByteArray line = m_emulator.readLine().trimmed();
        // The line was trimmed, so an announcement with no port after it would lose its trailing
        // space and fail this check instead of giving a host without a port.
        QVERIFY2(line.startsWith("listening on "), line.constData());
        m_host = QStringLiteral("127.0.0.1:") + QString::fromLatin1(line.mid(13));
        // Settings uses the same store as the clients, so a key that either side saves or removes
        // is seen by both. The host must be set before the first client is used, as client() does
        // not pass one.
        Settings::setSecretStore(&m_secrets);
        Settings().setToodledoApiHost(m_host);
    }

    void cleanupTestCase()
    {
        // The emulator may never have started, for example when initTestCase() skipped, so it is
        // stopped only if it is running.
        if (m_emulator.state() == QProcess::Running) {
            m_emulator.terminate();
            m_emulator.waitForFinished(5000);
        }
        // Settings holds a pointer to a member of this object and must let go of it before the
        // object is destroyed.
        Settings::setSecretStore(nullptr);
    }

    // Undoes what an earlier test or data row may have left: a fixed clock, a fault, a cached key
    // with its time stamp, the pro flag and logged requests. A leftover pro flag, for one, would
    // send a plain account's first keyed call over HTTPS and add a request to the expected lists.
    void init()
    {
        Clock::reset();
        control(QStringLiteral("fault?mode=none"));
        m_secrets.secrets.clear();
        Settings().remove(Settings::LastKeyUpdateKey);
        Settings().remove(Settings::ToodledoAccountProKey);
        takeRequests();
    }

    void loginDerivesTheDocumentedKey()
    {
        // Fixes the token the emulator hands out for this user. Tokens otherwise differ between
        // requests, and the derived key could not be compared with a constant.
        control(QStringLiteral("token?userid=test&token=test"));
        auto api = client();
        Error error;
        QVERIFY2(api->initWithUsername(QStringLiteral("test@example.com"), QStringLiteral("test"), &error),
            qPrintable(error.toString()));
        QCOMPARE(api->userId(), QStringLiteral("test"));
        QCOMPARE(api->passwordHash(), QStringLiteral("0926371f36d8eabe110923081e59a34f"));
        QCOMPARE(api->key(), kDocumentedKey);
        QVERIFY(api->isAuthenticated());
        // The key must also reach the secret store, since that is where a later client finds it.
        QCOMPARE(m_secrets.secrets.value(Settings::ToodledoKeyKey), kDocumentedKey);

        const QJsonArray requests = takeRequests();
        QCOMPARE(methods(requests),
            QStringList({ QStringLiteral("getUserid"), QStringLiteral("getToken"), QStringLiteral("getServerInfo"),
                QStringLiteral("getAccountInfo") }));
        // The password and the token travel over TLS; a plain account's keyed calls cannot.
        QCOMPARE(schemes(requests),
            QStringList(
                { QStringLiteral("https"), QStringLiteral("https"), QStringLiteral("http"), QStringLiteral("http") }));
        // The method list checked above makes position 1 the getToken call and position 3
        // getAccountInfo.
        const QJsonObject token = requests.at(1).toObject();
        QCOMPARE(param(token, QStringLiteral("appid")), QStringLiteral("Brevion-MacOS"));
        QCOMPARE(param(token, QStringLiteral("userid")), QStringLiteral("test"));
        // The target is the request text as sent, before decoding. The expected ending holds the
        // key twice; arg() replaces each occurrence of the same marker, so one argument fills
        // both.
        const QString accountTarget = requests.at(3).toObject().value(u"target").toString();
        QVERIFY2(accountTarget.endsWith(QStringLiteral("method=getAccountInfo;key=%1;key=%1;").arg(kDocumentedKey)),
            qPrintable(accountTarget));
        // Account fields are kept as strings: the number -4 in kState comes back as the text "-4".
        QCOMPARE(api->accountInfo()->value(QStringLiteral("timezone")), QStringLiteral("-4"));
        // The emulator's clock is the machine's: the measured difference is small.
        QVERIFY(qAbs(api->servertimeDifference()) < 60);
    }

    // An empty fault means the emulator behaves normally. A null description, made with QString(),
    // asks loginFailures() to expect the generic text for the code; the other rows give the full
    // text.
    void loginFailures_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        // Expected when a reply does arrive but yields no user id, whether it is unreadable or an
        // error. A dropped connection has a different text, in the last row.
        const QString login
            = QStringLiteral("Cannot log into Toodledo. Your credentials may be incorrect. Please check "
                             "your email address and password, and try synchronizing again.");
        QTest::newRow("blank password: 0") << "test@example.com"
                                           << ""
                                           << "" << 110 << QString();
        QTest::newRow("wrong password: 1") << "test@example.com"
                                           << "nope"
                                           << "" << 120 << QString();
        QTest::newRow("unreadable reply") << "test@example.com"
                                          << "test"
                                          << "malformed" << 30 << login;
        QTest::newRow("error reply") << "test@example.com"
                                     << "test"
                                     << "limit" << 30 << login;
        // The credentials were never judged: the description says what failed instead.
        QTest::newRow("connection dropped")
            << "test@example.com"
            << "test"
            << "drop" << 30
            << QStringLiteral("The request to Toodledo failed while logging in. %1 closed the connection before the "
                              "reply was complete.")
                   .arg(m_host);
    }

    // Each row must end the login at its first step: one getUserid over HTTPS, with no retry, no
    // token request and no key stored.
    void loginFailures()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(QString, description);
        // The fault is limited to getUserid, the only method a failed login should reach.
        if (!fault.isEmpty())
            control(QStringLiteral("fault?mode=%1&method=getUserid").arg(fault));
        Error error;
        QVERIFY(!client()->initWithUsername(email, password, &error));
        QCOMPARE(error.domain(), QStringLiteral("ToodledoApiErrorDomain"));
        QCOMPARE(error.code(), code);
        // Tests for null and not for empty, because null is how the data rows say that no text was
        // given.
        if (description.isNull()) // no description of its own: the generic sentence with domain and code
            QCOMPARE(error.localizedDescription(), Error(TDApi::ErrorDomain, code).localizedDescription());
        else
            QCOMPARE(error.localizedDescription(), description);
        const QJsonArray requests = takeRequests();
        QCOMPARE(methods(requests), QStringList { QStringLiteral("getUserid") });
        QCOMPARE(schemes(requests), QStringList { QStringLiteral("https") });
        QVERIFY(!m_secrets.secrets.contains(Settings::ToodledoKeyKey));
    }

    // Moves the clock to either side of the limit. Three hours are 10800 seconds: at exactly t0 +
    // 10800 the cached key is still used, and at t0 + 10801 a new one is fetched.
    void keyCacheLastsThreeHours()
    {
        const QDateTime t0 = QDateTime::currentDateTimeUtc();
        Clock::setNow(t0);
        auto api = loggedIn();
        const QString first = api->key();
        QVERIFY(!first.isEmpty());
        // The time stamp comes from Clock and not from the system; otherwise it could not equal t0
        // exactly.
        QCOMPARE(Settings().lastKeyUpdate(), t0);

        Clock::setNow(t0.addSecs(10800));
        QCOMPARE(api->key(), first);
        // An empty log shows that key() answered from the cache without asking the service.
        QVERIFY(methods(takeRequests()).isEmpty());

        Clock::setNow(t0.addSecs(10801));
        // key() is not a plain getter: with an expired key it fetches a new token, here with
        // exactly one getToken call.
        const QString second = api->key();
        QCOMPARE(methods(takeRequests()), QStringList { QStringLiteral("getToken") });
        QVERIFY(!second.isEmpty());
        QVERIFY(second != first);

        // What the connection test does to force a new key.
        Settings().setLastKeyUpdate(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
        // Called for its effect only; the getToken request checked next proves that the old time
        // stamp made the cached key expire.
        api->key();
        QCOMPARE(methods(takeRequests()), QStringList { QStringLiteral("getToken") });
    }

    // Both clients share one secret store, and the first account's key is still within its three
    // hours when the second one logs in. Age alone would let it through, so the client must also
    // notice that the account has changed.
    void keyIsNeverSentForAnotherAccount()
    {
        auto first = loggedIn();
        const QString firstKey = first->key();
        auto other = loggedIn(QStringLiteral("pro@example.com"), QStringLiteral("secret1"));
        QVERIFY(other->key() != firstKey);
        QVERIFY(other->getFolders());
        // loggedIn() has already dropped the login requests, so this loop looks at what the second
        // client sent afterwards. It searches the raw target, where a key would appear in any
        // parameter.
        for (const auto &r : takeRequests())
            QVERIFY(!r.toObject().value(u"target").toString().contains(firstKey));
    }

    void refusedTokenClearsTheKey()
    {
        auto api = loggedIn();
        // Makes the cached key count as expired, so getTasks() has to ask for a token and runs
        // into the fault set next.
        Settings().setLastKeyUpdate(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
        control(QStringLiteral("fault?mode=limit&method=getToken"));
        Error error;
        QVERIFY(!api->getTasks(&error));
        QCOMPARE(error.code(), 30);
        QCOMPARE(error.localizedDescription(),
            QStringLiteral("Cannot complete the sync with Toodledo with an item, not authenticated while getting "
                           "tasks."));
        QCOMPARE(methods(takeRequests()), QStringList { QStringLiteral("getToken") }); // getTasks itself not sent
        // The refused refresh must also remove the old key from the store, or a later client could
        // pick it up again.
        QVERIFY(!m_secrets.secrets.contains(Settings::ToodledoKeyKey));
        QVERIFY(!api->isAuthenticated());

        // A refused login token still gives a client; its operations fail as not authenticated.
        auto refused = client();
        // The getToken fault set above is still in force, so this login gets a user id but no key,
        // and initWithUsername() still returns true. Callers must ask isAuthenticated() to learn
        // whether there is a key.
        QVERIFY(refused->initWithUsername(QStringLiteral("test@example.com"), QStringLiteral("test")));
        QVERIFY(!refused->isAuthenticated());
        QCOMPARE(refused->addFolder(nullptr, &error), -1);
        QCOMPARE(error.code(), 40);
    }

    // Expected output of percent encoding over UTF-8 bytes. Letters, digits and the marks - . _ ~
    // stay as they are; a space becomes %20, not a plus sign; a character outside ASCII gives one
    // escape per byte, so the accented e becomes %C3%A9. The semicolon matters most here, as it
    // separates parameters in the request and would cut a value in two if sent raw.
    void percentEncoding_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("semicolon and space") << "a; b"
                                             << "a%3B%20b";
        QTest::newRow("unreserved") << "Az09-._~"
                                    << "Az09-._~";
        QTest::newRow("reserved") << "!*'();:@&=+$,/?%#[]"
                                  << "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D";
        QTest::newRow("utf-8") << QStringLiteral("caf\u00e9") << "caf%C3%A9";
        QTest::newRow("line break") << "a\nb"
                                    << "a%0Ab";
    }

    void percentEncoding()
    {
        QFETCH(QString, value);
        QFETCH(QString, encoded);
        QCOMPARE(TDApi::percentEncode(value), encoded);
    }

    // Follows one title through the whole path: encoded in the request text, decoded by the
    // emulator, and read back from the folder list.
    void encodedValuesArriveWhole()
    {
        auto api = loggedIn();
        GtdFolder folder;
        folder.setTitle(QStringLiteral("a; b"));
        // The add calls return the new record's id, or -1 on failure, so a positive value means it
        // was created.
        const qint64 id = api->addFolder(&folder);
        QVERIFY(id > 0);
        const QJsonObject request = takeRequests().last().toObject();
        // The semicolons around the pattern show that the value starts and ends where it should in
        // the raw request.
        QVERIFY(request.value(u"target").toString().contains(QStringLiteral(";title=a%3B%20b;")));
        QCOMPARE(param(request, QStringLiteral("title")), QStringLiteral("a; b"));
        const auto folders = api->getFolders();
        QVERIFY(folders);
        auto found
            = std::find_if(folders->begin(), folders->end(), [&](const GtdFolder &f) { return f.folderId() == id; });
        QVERIFY(found != folders->end());
        QCOMPARE(found->title(), QStringLiteral("a; b"));
    }

    void httpsForProAccounts()
    {
        auto api = loggedIn(QStringLiteral("pro@example.com"), QStringLiteral("secret1"));
        QCOMPARE(api->accountInfo()->value(QStringLiteral("pro")), QStringLiteral("1"));
        Error error;
        QVERIFY2(api->getContexts(&error), qPrintable(error.toString()));
        // Expires the key between two calls, so that a token refresh in the middle of a session is
        // checked for HTTPS as well.
        Settings().setLastKeyUpdate(QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
        QVERIFY(api->getFolders(&error));
        const QJsonArray requests = takeRequests();
        QCOMPARE(methods(requests),
            QStringList({ QStringLiteral("getContexts"), QStringLiteral("getToken"), QStringLiteral("getFolders") }));
        QCOMPARE(requests.at(0).toObject().value(u"scheme").toString(), QStringLiteral("https"));
        QCOMPARE(requests.at(1).toObject().value(u"scheme").toString(), QStringLiteral("https"));
        QCOMPARE(requests.at(2).toObject().value(u"scheme").toString(), QStringLiteral("https"));

        // A plain account stays on HTTP.
        auto plain = loggedIn();
        // The pro flag remembered from the first login is still set when this account logs in. Its
        // own account record must have cleared the flag by now, or getContexts() would go out over
        // HTTPS.
        QVERIFY(plain->getContexts());
        QCOMPARE(takeRequests().last().toObject().value(u"scheme").toString(), QStringLiteral("http"));
    }

    // A Pro account's key never goes over plain HTTP, not even on the first calls of a run, made before its account
    // record is loaded: the flag of its last account look-up is remembered.
    void proAccountIsRememberedAcrossRuns()
    {
        // This client is destroyed at the end of the statement. Only what it saved in Settings and
        // the secret store carries over to the next one.
        loggedIn(QStringLiteral("pro@example.com"), QStringLiteral("secret1"));
        QVERIFY(Settings().toodledoAccountPro());

        // The next run: a fresh client, the settings and the cached key kept.
        auto api = client();
        QVERIFY(api->initWithUsername(QStringLiteral("pro@example.com"), QStringLiteral("secret1")));
        const QJsonArray requests = takeRequests();
        // No getToken appears: the same account logs in again within the key's lifetime, so the
        // cached key is reused.
        QCOMPARE(methods(requests),
            QStringList(
                { QStringLiteral("getUserid"), QStringLiteral("getServerInfo"), QStringLiteral("getAccountInfo") }));
        QCOMPARE(schemes(requests), QStringList(3, QStringLiteral("https")));
    }

    // A remembered flag that no longer holds (another account, or one no longer Pro) must not lock the client out:
    // the service's refusal over TLS sends it back to HTTP, and the flag follows the account record.
    void outdatedProFlagFallsBackToHttp()
    {
        // Plants a flag that does not match the test account, whose pro value in kState is 0.
        Settings().setToodledoAccountPro(true);
        auto api = client();
        QVERIFY(api->initWithUsername(QStringLiteral("test@example.com"), QStringLiteral("test")));
        // Refused over TLS once, then sent again over HTTP; the account record is read.
        const QJsonArray requests = takeRequests();
        // getServerInfo appears twice: the first try over HTTPS is refused and the second goes
        // over HTTP. getAccountInfo then uses HTTP directly, so the fallback happens once and not
        // for each call.
        QCOMPARE(methods(requests),
            QStringList({ QStringLiteral("getUserid"), QStringLiteral("getToken"), QStringLiteral("getServerInfo"),
                QStringLiteral("getServerInfo"), QStringLiteral("getAccountInfo") }));
        QCOMPARE(schemes(requests),
            QStringList({ QStringLiteral("https"), QStringLiteral("https"), QStringLiteral("https"),
                QStringLiteral("http"), QStringLiteral("http") }));
        QCOMPARE(api->accountInfo()->value(QStringLiteral("pro")), QStringLiteral("0"));
        QVERIFY(!Settings().toodledoAccountPro());
        Error error;
        QVERIFY2(api->getTasks(&error), qPrintable(error.toString()));
        // With the flag corrected, the next call goes straight to HTTP without another attempt
        // over TLS.
        QCOMPARE(schemes(takeRequests()), QStringList { QStringLiteral("http") });
    }

    void untrustedCertificateIsRefused()
    {
        // This client does not know the test authority, so verifying the emulator's certificate
        // must fail.
        auto api = client(false);
        Error error;
        QVERIFY(!api->initWithUsername(QStringLiteral("pro@example.com"), QStringLiteral("secret1"), &error));
        QCOMPARE(error.code(), 30);
        // Only the beginning is compared in full, because the reason that follows comes from the
        // TLS library and its wording may vary. The next check just looks for the word
        // "certificate" in it.
        QVERIFY2(error.localizedDescription().startsWith(
                     QStringLiteral("The request to Toodledo failed while logging in. The secure connection to %1 "
                                    "could not be set up: ")
                         .arg(m_host)),
            qPrintable(error.localizedDescription()));
        QVERIFY2(error.localizedDescription().contains(u"certificate"), qPrintable(error.localizedDescription()));
        QVERIFY(methods(takeRequests()).isEmpty()); // the handshake failed before any request
    }

    // Each row gives the expected local time for 12:00 server time. The zone value counts half
    // hours: -4 is minus 120 minutes and gives 10:00, 3 is plus 90 minutes and gives 13:30. A
    // value that is not a number, or none at all, leaves the time unchanged.
    void serverDateAsLocal_data()
    {
        QTest::addColumn<QString>("timezone");
        QTest::addColumn<QTime>("local");
        QTest::newRow("-4") << "-4" << QTime(10, 0);
        QTest::newRow("3") << "3" << QTime(13, 30);
        QTest::newRow("not a number") << "abc" << QTime(12, 0);
        QTest::newRow("missing") << QString() << QTime(12, 0);
    }

    void serverDateAsLocal()
    {
        QFETCH(QString, timezone);
        QFETCH(QTime, local);
        // The conversion needs only the account's time zone, so the client is used without logging
        // in and nothing is sent.
        TDApi api(&m_secrets);
        // For the "missing" row no account info is set at all, which differs from setting an
        // unusable time zone as the "abc" row does.
        if (!timezone.isNull())
            api.setAccountInfo(QHash<QString, QString> { { QStringLiteral("timezone"), timezone } });
        const QDateTime noon(QDate(2010, 7, 12), QTime(12, 0), Qt::LocalTime);
        QCOMPARE(api.serverDateAsLocal(noon), QDateTime(QDate(2010, 7, 12), local, Qt::LocalTime));
    }

    // Checks the same conversion with the time zone that a real login loads, so a login that
    // failed to store the account record would show here as an unshifted 12:00.
    void serverDateUsesTheLoadedAccount()
    {
        const QDateTime noon(QDate(2010, 7, 12), QTime(12, 0), Qt::LocalTime);
        QCOMPARE(loggedIn()->serverDateAsLocal(noon).time(), QTime(10, 0));
        QCOMPARE(loggedIn(QStringLiteral("pro@example.com"), QStringLiteral("secret1"))->serverDateAsLocal(noon).time(),
            QTime(13, 30));
    }

    // Checks how a task's fields turn into request parameters, first when adding and then when
    // editing. The two differ: an add leaves out the fields that are not set, while an edit sends
    // length as 0 and duetime as 0, so that old values on the service are overwritten.
    void taskParameters()
    {
        auto api = loggedIn();
        GtdTask task;
        task.setTitle(QStringLiteral("No due date"));
        // The stray space and line break must be trimmed from each tag before the tags are joined
        // with a comma, giving "work,home".
        task.setTags({ QStringLiteral("work "), QStringLiteral("\nhome") });
        QVERIFY(api->addTask(&task) > 0);
        QJsonObject r = takeRequests().last().toObject();
        QCOMPARE(param(r, QStringLiteral("tag")), QStringLiteral("work,home"));
        // A task without a due date sends an all-zero date instead of leaving the parameter out,
        // unlike the start date below.
        QCOMPARE(param(r, QStringLiteral("duedate")), QStringLiteral("0000-00-00"));
        QCOMPARE(param(r, QStringLiteral("duetime")), QStringLiteral("<absent>"));
        QCOMPARE(param(r, QStringLiteral("startdate")), QStringLiteral("<absent>"));
        QCOMPARE(param(r, QStringLiteral("length")), QStringLiteral("<absent>"));
        QCOMPARE(param(r, QStringLiteral("note")), QString(QLatin1String("")));

        // Id 0 passes the client's own check, whereas -1 is refused before sending (see
        // recordsFailingTheirCheckSendNothing()). The edit therefore reaches the emulator and its
        // parameters can be read from the log.
        task.setTaskId(0);
        task.setDueDate(QDateTime(QDate(2011, 5, 6), QTime(14, 30), Qt::LocalTime));
        task.setStartDate(QDateTime(QDate(2011, 5, 1), QTime(9, 5), Qt::LocalTime));
        // An emptied tag list must still be sent, as an empty tag parameter, for the edit to
        // remove tags.
        task.setTags({});
        Error error;
        QVERIFY(!api->editTask(&task, &error)); // id 0 is sent; the service knows no such task
        QCOMPARE(error.code(), 30);
        // The service's own message is appended directly after the client's sentence, with no
        // space between them.
        QCOMPARE(error.localizedDescription(),
            QStringLiteral("Toodledo returned a bad result while editing task.Invalid ID number"));
        r = takeRequests().last().toObject();
        QCOMPARE(param(r, QStringLiteral("id")), QStringLiteral("0"));
        QCOMPARE(param(r, QStringLiteral("tag")), QString(QLatin1String("")));
        QCOMPARE(param(r, QStringLiteral("duedate")), QStringLiteral("2011-05-06"));
        // The due date carries 14:30, but without the due-time flag that time is not meant and 0
        // is sent. The start date has no such flag: its 9:05 goes out as "09:05 am".
        QCOMPARE(param(r, QStringLiteral("duetime")), QStringLiteral("0"));
        QCOMPARE(param(r, QStringLiteral("startdate")), QStringLiteral("2011-05-01"));
        QCOMPARE(param(r, QStringLiteral("starttime")), QStringLiteral("09:05 am"));
        QCOMPARE(param(r, QStringLiteral("length")), QStringLiteral("0"));

        // With the flag set, the same 14:30 is sent on a zero-padded twelve-hour clock as "02:30
        // pm".
        task.setHasDueTime(true);
        api->editTask(&task);
        QCOMPARE(param(takeRequests().last().toObject(), QStringLiteral("duetime")), QStringLiteral("02:30 pm"));
    }

    void tasksRoundTrip()
    {
        auto api = loggedIn();
        // Translates a context title into the caller's own id. The service's ids mean nothing
        // locally, so getTasks() passes the title through this function; 0 stands for a title it
        // does not know.
        api->setContextLookup([](const QString &title) -> qint64 { return title == u"Home" ? 7 : 0; });
        GtdTask task;
        // Contains characters with a meaning in URLs, in the parameter list and in markup; all of
        // them must come back unchanged.
        task.setTitle(QStringLiteral("Tom & Jerry; <b>"));
        task.setTags({ QStringLiteral("x"), QStringLiteral("y") });
        task.setFolder(123);
        task.setContext(456);
        task.setPriority(2);
        task.setStar(true);
        task.setNote(QStringLiteral("line 1\nline 2"));
        const qint64 id = api->addTask(&task);
        QVERIFY(id > 0);
        Error error;
        const auto tasks = api->getTasks(&error);
        QVERIFY2(tasks, qPrintable(error.toString()));
        // The list also holds the task from kState and may hold those of earlier tests, so the new
        // one is found by its id.
        auto it = std::find_if(tasks->begin(), tasks->end(), [&](const GtdTask &t) { return t.taskId() == id; });
        QVERIFY(it != tasks->end());
        QCOMPARE(it->title(), task.title());
        QCOMPARE(it->tags(), task.tags());
        QCOMPARE(it->folder(), 123);
        QCOMPARE(it->context(), 7); // the service's context 456 is "Home", looked up by title
        QCOMPARE(it->priority(), 2);
        QVERIFY(it->star());
        QCOMPARE(it->note(), task.note());

        // A task with only an id and a title is enough to delete; the other fields need not be
        // filled in.
        GtdTask gone;
        gone.setTaskId(id);
        gone.setTitle(task.title());
        QVERIFY(api->deleteTask(&gone));
        const auto deleted = api->getDeleted();
        QVERIFY(deleted);
        QVERIFY(std::any_of(deleted->begin(), deleted->end(), [&](const GtdTask &t) { return t.taskId() == id; }));
    }

    void foldersAndContexts()
    {
        auto api = loggedIn();
        GtdContext context;
        context.setTitle(QStringLiteral("Garage"));
        // The caller stores the returned id in the record itself; without it the edit and delete
        // calls below would be refused by the client's own check.
        context.setContextId(api->addContext(&context));
        QVERIFY(context.contextId() > 0);
        context.setTitle(QStringLiteral("Shed"));
        QVERIFY(api->editContext(&context));
        auto contexts = api->getContexts();
        QVERIFY(contexts);
        QVERIFY(
            std::any_of(contexts->begin(), contexts->end(), [](const GtdContext &c) { return c.title() == u"Shed"; }));
        QVERIFY(api->deleteContext(&context));

        GtdFolder folder;
        folder.setTitle(QStringLiteral("Secret"));
        folder.setPrivate(true);
        folder.setFolderId(api->addFolder(&folder));
        // Private was set when the folder was added and archived is set only now. Both are checked
        // after the edit, so the edit must not lose the earlier flag.
        folder.setArchived(true);
        QVERIFY(api->editFolder(&folder));
        const auto folders = api->getFolders();
        auto it = std::find_if(
            folders->begin(), folders->end(), [&](const GtdFolder &f) { return f.folderId() == folder.folderId(); });
        QVERIFY(it != folders->end());
        QVERIFY(it->isPrivate());
        QVERIFY(it->archived());
        QVERIFY(api->deleteFolder(&folder));

        // Unknown ids are refused by the service, each with its own code.
        Error error;
        // Both records still carry the ids they had before deletion, so they pass the client's
        // check and it is the service that refuses them.
        QVERIFY(!api->deleteFolder(&folder, &error));
        QCOMPARE(error.code(), 310);
        QVERIFY(!api->editFolder(&folder, &error));
        QCOMPARE(error.code(), 410);
        QVERIFY(!api->deleteContext(&context, &error));
        QCOMPARE(error.code(), 520);
        QVERIFY(!api->editContext(&context, &error));
        QCOMPARE(error.code(), 530);
        // The service's bare message is not enough here; the client must supply a text of its own.
        QVERIFY(error.localizedDescription() != QStringLiteral("Invalid ID number"));
    }

    // Each record lacks something its operation needs: a title, a valid id, or the record itself.
    // The client must refuse it with code 40 before any network call; loggedIn() left the log
    // empty, so the last check would catch even one request.
    void recordsFailingTheirCheckSendNothing()
    {
        auto api = loggedIn();
        GtdTask untitled;
        GtdTask noId;
        noId.setTaskId(-1);
        noId.setTitle(QStringLiteral("x"));
        GtdFolder newFolder;
        // A title is enough to add a folder or context, but editing and deleting also need an id,
        // which these two new records do not have.
        newFolder.setTitle(QStringLiteral("x"));
        GtdContext newContext;
        newContext.setTitle(QStringLiteral("x"));
        Error error;
        QCOMPARE(api->addTask(&untitled, &error), -1);
        QCOMPARE(error.code(), 40);
        QVERIFY(error.localizedDescription() != QString()); // the generic text for codes without their own
        QVERIFY(!api->editTask(&noId, &error));
        QCOMPARE(error.code(), 40);
        QVERIFY(!api->deleteTask(&noId, &error));
        QVERIFY(!api->editFolder(&newFolder, &error));
        QVERIFY(!api->deleteFolder(&newFolder, &error));
        QVERIFY(!api->editContext(&newContext, &error));
        QVERIFY(!api->deleteContext(nullptr, &error));
        QCOMPARE(error.code(), 40);
        QVERIFY(methods(takeRequests()).isEmpty());
    }

    // The fault column is the query passed to the emulator's fault control, and the operation
    // column picks the branch to call. Codes depend on both the operation and the kind of failure:
    // a getTasks that gets no complete reply gives 20, but one whose reply cannot be read gives
    // 30. A null description means that the text need only not start with "Toodledo".
    void refusalsAndBrokenReplies_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        const QString bad = QStringLiteral("Toodledo returned a bad result while ");
        QTest::newRow("addTask, key did not validate") << "mode=limit&method=addTask&error=key%20did%20not%20validate"
                                                       << "addTask" << 30
                                                       << bad
                + "adding task.  Too many synchronizations in the past hour. Please wait an hour and try again."
                  "key did not validate";
        const QString failed = QStringLiteral("The request to Toodledo failed while ");
        const QString closed = QStringLiteral(" %1 closed the connection before the reply was complete.").arg(m_host);
        QTest::newRow("getTasks dropped") << "mode=drop&method=getTasks"
                                          << "getTasks" << 20 << failed + "getting tasks." + closed;
        // The stall of 30 seconds is far longer than the 1500 ms timeout set by the test, which is
        // where the 1.5 seconds in the message come from.
        QTest::newRow("getTasks stalled") << "mode=stall&seconds=30&method=getTasks"
                                          << "getTasks" << 20
                                          << failed
                + QStringLiteral("getting tasks. The connection to %1 timed out: nothing came for 1.5 seconds.")
                      .arg(m_host);
        QTest::newRow("getTasks malformed") << "mode=malformed&method=getTasks"
                                            << "getTasks" << 30 << bad + "getting tasks.";
        QTest::newRow("getTasks truncated") << "mode=truncated&method=getTasks"
                                            << "getTasks" << 30 << bad + "getting tasks.";
        QTest::newRow("getTasks empty body") << "mode=empty&method=getTasks"
                                             << "getTasks" << 30 << bad + "getting tasks.";
        QTest::newRow("getContexts malformed") << "mode=malformed&method=getContexts"
                                               << "getContexts" << 30 << bad + "getting contexts.";
        // Unlike getTasks, this operation gives 30 for a dropped connection too; only the text
        // tells it apart from a bad reply.
        QTest::newRow("deleteContext dropped") << "mode=drop&method=deleteContext"
                                               << "deleteContext" << 30 << failed + "deleting context." + closed;
        QTest::newRow("addFolder dropped") << "mode=drop&method=addFolder"
                                           << "addFolder" << 30 << failed + "adding folder." + closed;
        // Must match the emulator's wording exactly, since it is appended to the expected messages
        // below.
        const QString limit
            = QStringLiteral("Excessive API token requests over the last 1 hour.  This user is temporarily blocked.");
        QTest::newRow("addFolder refused") << "mode=limit&method=addFolder"
                                           << "addFolder" << 300 << bad + "adding folder." + limit;
        QTest::newRow("addContext refused") << "mode=limit&method=addContext"
                                            << "addContext" << 510 << QString();
        // The hourly limit on the folder list, which the sync takes as the service's refusal of the whole run.
        QTest::newRow("getFolders error reply") << "mode=limit&method=getFolders"
                                                << "getFolders" << 50 << bad + "getting folders." + limit;
        // No service text is expected after the sentence here, unlike the refused addFolder and
        // getFolders rows.
        QTest::newRow("deleteTask refused") << "mode=limit&method=deleteTask"
                                            << "deleteTask" << 30 << bad + "deleting task.";
    }

    void refusalsAndBrokenReplies()
    {
        QFETCH(QString, fault);
        QFETCH(QString, operation);
        QFETCH(int, code);
        QFETCH(QString, description);
        auto api = loggedIn();
        // Shortened only after the login, so the login itself still has the five seconds from
        // client().
        api->setTransferTimeout(1500);
        // Set after the login as well, so that only the operation under test meets the fault.
        control(QStringLiteral("fault?") + fault);
        GtdTask task;
        task.setTitle(QStringLiteral("t"));
        // Ids 789 here and 456 below come from kState, so a failure is due to the fault and not to
        // an unknown id.
        task.setTaskId(789);
        GtdFolder folder;
        folder.setTitle(QStringLiteral("f"));
        GtdContext context;
        context.setTitle(QStringLiteral("c"));
        context.setContextId(456);
        Error error;
        // Starts as false so that an operation name matching no branch fails the check below
        // instead of passing unnoticed.
        bool failed = false;
        if (operation == u"addTask")
            failed = api->addTask(&task, &error) == -1;
        else if (operation == u"deleteTask")
            failed = !api->deleteTask(&task, &error);
        else if (operation == u"getTasks")
            failed = !api->getTasks(&error);
        else if (operation == u"getContexts")
            failed = !api->getContexts(&error);
        else if (operation == u"getFolders")
            failed = !api->getFolders(&error);
        else if (operation == u"deleteContext")
            failed = !api->deleteContext(&context, &error);
        else if (operation == u"addFolder")
            failed = api->addFolder(&folder, &error) == -1;
        else if (operation == u"addContext")
            failed = api->addContext(&context, &error) == -1;
        QVERIFY(failed);
        QCOMPARE(error.domain(), TDApi::ErrorDomain);
        QCOMPARE(error.code(), code);
        if (description.isNull())
            QVERIFY(!error.localizedDescription().startsWith(u"Toodledo"));
        else
            QCOMPARE(error.localizedDescription(), description);
    }

    void modificationDatesAndAccountCreation()
    {
        auto api = loggedIn();
        Error error;
        const auto dates = api->getLastModificationsDates(&error);
        QVERIFY(dates);
        // Compared as sets, because the order of the keys is not defined.
        QCOMPARE(QSet<QString>(dates->keyBegin(), dates->keyEnd()),
            QSet<QString>({ QStringLiteral("lastTaskAddEdit"), QStringLiteral("lastTaskDelete"),
                QStringLiteral("lastFolderEdit"), QStringLiteral("lastContextEdit") }));
        // The dates are read from the account record, so breaking getAccountInfo is enough to make
        // the call fail.
        control(QStringLiteral("fault?mode=malformed&method=getAccountInfo"));
        QVERIFY(!api->getLastModificationsDates(&error));
        QCOMPARE(error.code(), -1);
        // init() clears faults only between tests, and the login at the end of this test needs
        // getAccountInfo to work again.
        control(QStringLiteral("fault?mode=none"));

        // Plants a cached key, so that the check on the request text below can show that account
        // creation does not send it.
        m_secrets.secrets.insert(Settings::ToodledoKeyKey, QStringLiteral("0123456789abcdef0123456789abcdef"));
        TDApi fresh(&m_secrets);
        fresh.addCaCertificates(m_ca);
        takeRequests();
        const auto userId = fresh.createAccount(QStringLiteral("new@example.com"), QStringLiteral("longpass"), &error);
        QVERIFY2(userId, qPrintable(error.toString()));
        QVERIFY(!userId->isEmpty());
        const QJsonObject creation = takeRequests().last().toObject();
        QVERIFY(!creation.value(u"target").toString().contains(u"0123456789abcdef"));
        QCOMPARE(creation.value(u"scheme").toString(), QStringLiteral("https"));
        // The address is now taken, so the same call again must be refused with its own code.
        QVERIFY(!fresh.createAccount(QStringLiteral("new@example.com"), QStringLiteral("longpass"), &error));
        QCOMPARE(error.code(), 210);
        QVERIFY(error.localizedDescription().startsWith(u"Error while creating Toodledo account."));
        // The new account can log in.
        auto newcomer = client();
        QVERIFY(newcomer->initWithUsername(QStringLiteral("new@example.com"), QStringLiteral("longpass")));
        QVERIFY(newcomer->isAuthenticated());
    }
};

// The moc include after this line is needed because the Q_OBJECT class is defined in this source
// file and not in a header.
BREVION_TEST_MAIN_CORE(TestTDApi)
#include "tst_tdapi.moc"
