// Drives the Toodledo emulator as a separate process over real loopback sockets, the way the sync client will.

#include "common/TestEnvironment.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <memory>
#include <optional>

namespace {

// api() expects every API body to begin with exactly these bytes, and faults() uses them to tell a
// damaged reply from an empty one.
const QByteArray kDeclaration = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
// Compared as a whole, so the two spaces after "hour." matter. Both the real token limit and the
// injected "limit" fault must answer with this text.
const QString kHourlyLimit
    = QStringLiteral("Excessive API token requests over the last 1 hour.  This user is temporarily blocked.");

// Answers lowercase hex text, not the 16 raw bytes. Nested calls therefore hash the 32 hex
// characters of the inner result, which is how the login key is defined.
QString md5(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Keeps the transport result beside the body, because the two fail separately: an API refusal
// arrives with NoError and an error element in the XML, while a dropped connection sets error
// whatever part of the body came through.
struct Reply
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

// The texts of every element with this name, in document order; nullopt when the body is not well-formed XML.
std::optional<QStringList> texts(const QByteArray &body, const QString &name)
{
    QXmlStreamReader xml(body);
    QStringList out;
    while (!xml.atEnd()) {
        // readElementText() reads on to the matching end tag, so an element nested in one of the
        // same name adds to the outer text and gets no entry of its own. IncludeChildElements is
        // needed because child elements would otherwise raise a parse error.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == name)
            out << xml.readElementText(QXmlStreamReader::IncludeChildElements);
    }
    // Checked only after the loop, so texts gathered before the damage are thrown away too: a body
    // cut off after "<added>5" gives nullopt, not "5". An empty body is no well-formed XML either.
    if (xml.hasError())
        return std::nullopt;
    return out;
}

// The same as a plain list, for comparisons; a body that does not read gives a marker no reply holds.
QStringList all(const QByteArray &body, const QString &name)
{
    return texts(body, name).value_or(QStringList { QStringLiteral("<not xml>") });
}

QString text(const QByteArray &body, const QString &name)
{
    const auto all = texts(body, name);
    return all && all->size() == 1 ? all->first() : QStringLiteral("<none>");
}

// Percent-encodes as the client does: unreserved characters stay, every other byte becomes %XX.
QString enc(const QString &value)
{
    // "a; b" becomes "a%3B%20b", so a semicolon inside a value cannot be taken for the one that
    // separates parameters.
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

// The default state of start(). The order counts, since account(0) means the first entry. That one
// is not a Pro account and the second one is, a difference https() depends on; the two time zones
// let getAccountInfo show whose data it answers.
const char *kSeed = R"({"accounts": [
  {"email": "test@example.com", "password": "test", "userid": "test", "alias": "Tester", "pro": 0, "timezone": -4},
  {"email": "pro@example.com", "password": "secret1", "userid": "td4b2c1a9e8f7d", "pro": 1, "timezone": 3}
]})";

// Owns one emulator process together with its state folder, its port and a network client. start()
// must have succeeded before any request, because the port is known only from the line the process
// prints. api() speaks the XML interface under /api.php, control() the JSON one under /_emulator/,
// and both go through get().
class Emulator
{
public:
    // Members are destroyed after this body and m_dir goes before m_process, so the process has to
    // be ended here or its state folder would vanish while it still runs.
    ~Emulator() { stop(); }

    bool start(const QStringList &extra = {}, const QByteArray &state = kSeed)
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QFile file(m_dir->filePath(QStringLiteral("state.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(state) != state.size())
            return false;
        // Closing flushes the buffered state, so the process finds the complete file when it opens
        // it.
        file.close();
        m_process.setProgram(QStringLiteral(BREVION_BINARY_DIR "/tools/toodledo-emulator/toodledo-emulator"));
        // Port 0 lets the system choose a free port, so emulators running at the same time do not
        // collide. The chosen number comes back on standard output below.
        m_process.setArguments(
            QStringList { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state"), file.fileName() }
            + extra);
        // Error output goes straight to the test's own, where it can be read in the log, and
        // standard output is left to the line that names the port.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        // Output can arrive in pieces, so this waits for a whole line. A process that exits
        // without printing one makes waitForReadyRead() answer false, which is how start() reports
        // a refused state file.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        // The whole line has to match: "listening on 40123" gives 40123, while any other first
        // line gives port 0 and a failed start.
        const auto m = QRegularExpression(QStringLiteral("^listening on (\\d+)\\n$"))
                           .match(QString::fromLatin1(m_process.readLine()));
        m_port = m.hasMatch() ? m.captured(1).toInt() : 0;
        return m_port > 0;
    }

    // Asks the process to end by itself, which lets it exit with a code of its own and leave its
    // dump, and answers that code; -1 stands for an abnormal end. A second call, such as the
    // destructor's after a test has stopped the process, finds it not running and repeats the
    // stored code.
    int stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitCode();
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    QString dir() const { return m_dir->path(); }
    int port() const { return m_port; }
    QProcess &process() { return m_process; }

    // Connections kept open by the manager are dropped as well, so that the next HTTPS request
    // makes a new handshake and is judged with the new certificates.
    void trust(const QString &caFile)
    {
        m_ca = QSslCertificate::fromPath(caFile);
        m_network.clearConnectionCache();
    }

    // Turns the asynchronous request into a blocking call by running the event loop until the
    // reply has finished. A null post sends a GET; any other array, even an empty one, is posted
    // as JSON.
    Reply get(const QString &pathAndQuery, bool https = false, int timeoutMs = 20000, const QByteArray &post = {})
    {
        // The path is put in by the last arg() call. Its percent escapes, such as "%40", would
        // otherwise be open to a later arg() as place markers.
        QNetworkRequest request(QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                                         .arg(https ? QStringLiteral("https") : QStringLiteral("http"))
                                         .arg(m_port)
                                         .arg(pathAndQuery)));
        request.setTransferTimeout(timeoutMs);
        if (https) {
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            // Added to the system's certificates and not in place of them. The list is empty until
            // trust() is called, so the emulator's own certificate is refused before that.
            config.addCaCertificates(m_ca);
            request.setSslConfiguration(config);
        }
        if (!post.isNull())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = post.isNull() ? m_network.get(request) : m_network.post(request, post);
        // The spy is connected before isFinished() is asked, so a finish between the two steps is
        // not missed. Its limit lies 5 seconds beyond the transfer time-out: Qt then aborts a
        // stalled request first and the reply carries an error.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(timeoutMs + 5000);
        // An aborted reply may already be closed, and a closed device cannot be read, so its body
        // is given as empty.
        Reply out { reply->error(), reply->isOpen() ? reply->readAll() : QByteArray() };
        reply->deleteLater();
        return out;
    }

    // One API call, in the version-1 frame; an API reply must always open with the XML declaration.
    QByteArray api(const QString &method, const QString &params = {}, bool https = false)
    {
        // Both values go into one arg() call, which fills its markers in a single pass; an escape
        // like "%20" in params is left alone. Parameters end in a semicolon, as in
        // "/api.php?method=getFolders;key=...;". A bad reply only warns here, and the caller's
        // comparison is what fails the test.
        const Reply r = get(QStringLiteral("/api.php?method=%1;%2").arg(method, params), https);
        if (r.error != QNetworkReply::NoError || !r.body.startsWith(kDeclaration))
            qWarning() << "bad API reply" << method << r.error << r.body;
        return r.body;
    }

    // Sets up and inspects the emulator from outside the API: its clock, tokens, faults, request
    // log and state. Uses plain HTTP, as these paths are not served over HTTPS. An answer that is
    // not JSON becomes a null document, whose look-ups give undefined values.
    QJsonDocument control(const QString &what)
    {
        return QJsonDocument::fromJson(get(QStringLiteral("/_emulator/") + what).body);
    }

    // Logs in as the client does and answers the key.
    QString login(const QString &email, const QString &password)
    {
        // Three steps that build on each other: address and password give the user id, the user id
        // gives a token, and both go into the key. All of it runs over plain HTTP, which is why
        // https() builds its key by hand.
        const QString userid
            = text(api(QStringLiteral("getUserid"), QStringLiteral("email=%1;pass=%2;").arg(enc(email), enc(password))),
                QStringLiteral("userid"));
        const QString token
            = text(api(QStringLiteral("getToken"), QStringLiteral("userid=%1;appid=Brevion-MacOS;").arg(enc(userid))),
                QStringLiteral("token"));
        // The password enters as its hash, followed by token and user id without separators. With
        // "test" for all three the input is md5("test") + "testtest", the case tokenAndKey()
        // checks.
        return md5(md5(password) + token + userid);
    }

    // Fetches the state anew on each call, so it shows the effect of the request just made. The
    // index follows the order of the accounts in the state; beyond the end the object is empty.
    QJsonObject account(int index)
    {
        return control(QStringLiteral("state")).object()[QStringLiteral("accounts")][index].toObject();
    }

private:
    QProcess m_process;
    std::unique_ptr<QTemporaryDir> m_dir;
    QNetworkAccessManager m_network;
    QList<QSslCertificate> m_ca;
    int m_port = 0;
};

} // namespace

// QTest runs the slots in the order declared here. The look-up and odd-input rows share one
// emulator and the paging rows another, while the remaining tests start their own, because they
// shift its clock, inject faults, count tokens or compare its whole state.
class TestEmulator : public QObject
{
    Q_OBJECT

private slots:
    void userIdLookup_data();
    void userIdLookup();
    void tokenAndKey();
    void tokenRateLimit();
    void foldersAndContexts();
    void tasks();
    void taskPaging_data();
    void taskPaging();
    void faults_data();
    void faults();
    void https();
    void oddInput_data();
    void oddInput();
    void badRequests();
    void stateDumpAndBadState();
    void cleanupTestCase();

private:
    // Started by whichever of userIdLookup() and oddInput() runs first, so either can also be run
    // alone.
    std::unique_ptr<Emulator> m_shared;
    std::unique_ptr<Emulator> m_paging;
    // Belongs to the process in m_paging: its token was issued there, so the key is obtained when
    // that process starts and used for all rows.
    QString m_pagingKey;
};

// Ends both shared processes once the last test is done. Resetting a null pointer does nothing, so
// a run that picked only other tests is fine.
void TestEmulator::cleanupTestCase()
{
    m_shared.reset();
    m_paging.reset();
}

// The user id doubles as a result code: "0" for a missing address or password, "1" for a pair that
// matches no account. A wrong password and an unknown address thus answer alike.
void TestEmulator::userIdLookup_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("blank email") << ""
                                 << "test"
                                 << "0";
    QTest::newRow("blank password") << "test@example.com"
                                    << ""
                                    << "0";
    // Only the case of the last letter differs, so passwords are case-sensitive; the last row
    // shows that addresses are not.
    QTest::newRow("wrong password") << "test@example.com"
                                    << "tesT"
                                    << "1";
    QTest::newRow("unknown account") << "nobody@example.com"
                                     << "test"
                                     << "1";
    QTest::newRow("right") << "test@example.com"
                           << "test"
                           << "test";
    QTest::newRow("address in other case") << "Test@Example.COM"
                                           << "test"
                                           << "test";
}

void TestEmulator::userIdLookup()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    if (!m_shared) {
        m_shared = std::make_unique<Emulator>();
        QVERIFY(m_shared->start());
    }
    const QByteArray body = m_shared->api(
        QStringLiteral("getUserid"), QStringLiteral("email=%1;pass=%2;").arg(enc(email), enc(password)));
    QCOMPARE(text(body, QStringLiteral("userid")), expected);
}

// Follows one login from token to key, then checks what a valid key opens, what each bad request
// is refused with and when the key runs out.
void TestEmulator::tokenAndKey()
{
    Emulator emulator;
    QVERIFY(emulator.start());

    const QByteArray tokenReply
        = emulator.api(QStringLiteral("getToken"), QStringLiteral("userid=test;appid=Brevion-MacOS;"));
    // A token is "td" and 13 lowercase hex digits, 15 characters in all. The raw reply is the
    // failure message.
    QVERIFY2(QRegularExpression(QStringLiteral("^td[0-9a-f]{13}$"))
                 .match(text(tokenReply, QStringLiteral("token")))
                 .hasMatch(),
        tokenReply);
    QCOMPARE(text(emulator.api(QStringLiteral("getToken"), QStringLiteral("userid=nobody;")), QStringLiteral("error")),
        QStringLiteral("Invalid userid"));

    // The documented vector: password, token and user id all "test".
    QCOMPARE(emulator.control(QStringLiteral("token?userid=test&token=test"))[QStringLiteral("ok")].toBool(), true);
    // The log already holds the getToken calls above. Cleared here, its first entry is the
    // getUserid that login() sends.
    emulator.control(QStringLiteral("requests?clear=1"));
    // The key can be a constant only because getToken now hands out the token set through the
    // control path instead of a new one.
    const QString key = emulator.login(QStringLiteral("test@example.com"), QStringLiteral("test"));
    QCOMPARE(key, QStringLiteral("317a1aae7a6cc76e2510c8ade6e6ed05"));
    const QJsonObject lookup = emulator.control(QStringLiteral("requests?clear=1")).array().first().toObject();
    // The password is masked in both forms the log keeps, the raw target here and the parsed name
    // and value pairs below, while the address stays readable in its encoded form.
    QCOMPARE(lookup[QStringLiteral("target")].toString(),
        QStringLiteral("/api.php?method=getUserid;email=test%40example.com;pass=********;"));
    QCOMPARE(lookup[QStringLiteral("params")].toArray().last().toArray(),
        (QJsonArray { QStringLiteral("pass"), QStringLiteral("********") }));

    // getAccountInfo as the client sends it, with the key twice.
    const QByteArray account
        = emulator.api(QStringLiteral("getAccountInfo"), QStringLiteral("key=%1;key=%1;").arg(key));
    QCOMPARE(text(account, QStringLiteral("userid")), QStringLiteral("test"));
    QCOMPARE(text(account, QStringLiteral("timezone")), QStringLiteral("-4"));
    QCOMPARE(text(account, QStringLiteral("pro")), QStringLiteral("0"));
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                .match(text(account, QStringLiteral("lastaddedit")))
                .hasMatch());

    const QByteArray server = emulator.api(QStringLiteral("getServerInfo"), QStringLiteral("key=%1;").arg(key));
    const qint64 unixtime = text(server, QStringLiteral("unixtime")).toLongLong();
    // The emulator's clock runs with the machine's until a test advances it; a minute of
    // difference allows for a slow run.
    QVERIFY(qAbs(unixtime - QDateTime::currentSecsSinceEpoch()) < 60);
    // Minutes left of the four-hour token, in the service's two-decimal form; a slow run may have used a few seconds.
    const QString expires = text(server, QStringLiteral("tokenexpires"));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d\\d$")).match(expires).hasMatch(), qPrintable(expires));
    // Four hours are 240 minutes, so a token just set shows 240.00. The lower bound leaves the run
    // almost a minute between setting the token and asking.
    QVERIFY2(expires.toDouble() > 239.0 && expires.toDouble() <= 240.0, qPrintable(expires));
    QVERIFY(QRegularExpression(QStringLiteral("^\\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d \\+0000$"))
                .match(text(server, QStringLiteral("date")))
                .hasMatch());

    QCOMPARE(
        text(emulator.api(QStringLiteral("getFolders")), QStringLiteral("error")), QStringLiteral("No Key Specified"));
    // The hash of the key has the right length and form but fits no login, so it is the validation
    // that refuses it and not a check of its shape.
    QCOMPARE(text(emulator.api(QStringLiteral("getFolders"), QStringLiteral("key=%1;").arg(md5(key))),
                 QStringLiteral("error")),
        QStringLiteral("key did not validate"));
    // The key is valid here, which leaves the method name as the only thing to refuse.
    QCOMPARE(
        text(emulator.api(QStringLiteral("noSuchMethod"), QStringLiteral("key=%1;").arg(key)), QStringLiteral("error")),
        QStringLiteral("Unknown method"));

    // A token lives four hours, to the second.
    emulator.control(QStringLiteral("time?advance=%1").arg(4 * 3600 - 5));
    // An empty list says that the reply was well-formed and held no error. all() answers a marker
    // for unreadable XML, so a broken body cannot pass as success. After 14395 of 14400 seconds
    // the token has about five left.
    QCOMPARE(
        all(emulator.api(QStringLiteral("getFolders"), QStringLiteral("key=%1;").arg(key)), QStringLiteral("error")),
        QStringList());
    // 14395 + 10 = 14405 seconds, just beyond the four hours, and the same key is refused.
    emulator.control(QStringLiteral("time?advance=10"));
    QCOMPARE(
        text(emulator.api(QStringLiteral("getFolders"), QStringLiteral("key=%1;").arg(key)), QStringLiteral("error")),
        QStringLiteral("key did not validate"));
}

void TestEmulator::tokenRateLimit()
{
    Emulator emulator;
    // Lowers the limit to two tokens so that the third request already meets it.
    QVERIFY(emulator.start({ QStringLiteral("--token-limit"), QStringLiteral("2") }));
    // Reduces a reply to one word or its error text, so each step below is a single comparison.
    // The token itself is random and of no interest here.
    auto token = [&](const QString &userid) {
        const QByteArray body
            = emulator.api(QStringLiteral("getToken"), QStringLiteral("userid=%1;appid=x;").arg(userid));
        return texts(body, QStringLiteral("token"))->isEmpty() ? text(body, QStringLiteral("error"))
                                                               : QStringLiteral("token");
    };
    QCOMPARE(token(QStringLiteral("test")), QStringLiteral("token"));
    QCOMPARE(token(QStringLiteral("test")), QStringLiteral("token"));
    QCOMPARE(token(QStringLiteral("test")), kHourlyLimit);
    QCOMPARE(token(QStringLiteral("td4b2c1a9e8f7d")), QStringLiteral("token")); // per user
    // Moves both earlier tokens out of the one-hour window, after which the blocked user is served
    // again.
    emulator.control(QStringLiteral("time?advance=3600"));
    QCOMPARE(token(QStringLiteral("test")), QStringLiteral("token"));
}

void TestEmulator::foldersAndContexts()
{
    Emulator emulator;
    // The stamps from 2001 make any update visible by its year alone. The seeded folder has id 5
    // and order 4, so what is added later can be seen to continue from them.
    QVERIFY(emulator.start({}, R"({"accounts": [{"email": "test@example.com", "password": "test", "userid": "test",
        "lastfolderedit": "2001-01-01 00:00:00", "lastcontextedit": "2001-01-01 00:00:00",
        "folders": [{"id": 5, "title": "Existing", "private": 1, "archived": 1, "order": 4}]}]})"));
    const QString key
        = QStringLiteral("key=%1;").arg(emulator.login(QStringLiteral("test@example.com"), QStringLiteral("test")));
    // Puts the key before the method's own parameters, as every call in this test needs it.
    auto call
        = [&](const char *method, const QString &params) { return emulator.api(QLatin1String(method), key + params); };

    // Percent-decoding after the split: the semicolon in the title does not end the parameter.
    const QString tricky = QStringLiteral("a; b & <c> \"d\"");
    const QString folderId = text(
        call("addFolder", QStringLiteral("title=%1;private=0;archived=0;").arg(enc(tricky))), QStringLiteral("added"));
    QVERIFY(folderId.toLongLong() > 5);
    // Adding a folder must stamp the account, since that stamp tells a client whether its folder
    // list is out of date.
    QCOMPARE(emulator.account(0)[QStringLiteral("lastfolderedit")].toString().left(4),
        QString::number(QDate::currentDate().year()));

    QByteArray folders = call("getFolders", {});
    QVERIFY2(folders.contains("<folder id=\"5\" private=\"1\" archived=\"1\" order=\"4\">Existing</folder>"), folders);
    // The title comes back with its markup characters escaped and its semicolon intact. Order 5
    // follows the seeded folder's 4.
    QVERIFY2(folders.contains("<folder id=\"" + folderId.toLatin1()
                 + "\" private=\"0\" archived=\"0\" order=\"5\">a; b &amp; &lt;c&gt; &quot;d&quot;</folder>"),
        folders);

    QCOMPARE(text(call("editFolder", QStringLiteral("id=%1;title=Renamed;private=1;archived=0;").arg(folderId)),
                 QStringLiteral("success")),
        QStringLiteral("1"));
    // The edit changes title and private flag but sends no order, which stays 5.
    QVERIFY(call("getFolders", {}).contains("private=\"1\" archived=\"0\" order=\"5\">Renamed</folder>"));

    const QString contextId = text(call("addContext", QStringLiteral("title=Home;")), QStringLiteral("added"));
    // The context's id is higher than that of the folder made before it.
    QVERIFY(contextId.toLongLong() > folderId.toLongLong());
    QCOMPARE(text(call("editContext", QStringLiteral("id=%1;title=Office;").arg(contextId)), QStringLiteral("success")),
        QStringLiteral("1"));
    QVERIFY(call("getContexts", {}).contains("<context id=\"" + contextId.toLatin1() + "\">Office</context>"));
    QCOMPARE(emulator.account(0)[QStringLiteral("lastcontextedit")].toString().left(4),
        QString::number(QDate::currentDate().year()));

    // A task in the folder and the context loses both when they go.
    const QString taskId
        = text(call("addTask", QStringLiteral("title=T;folder=%1;context=%2;").arg(folderId, contextId)),
            QStringLiteral("added"));
    QCOMPARE(text(call("deleteFolder", QStringLiteral("id=%1;").arg(folderId)), QStringLiteral("success")),
        QStringLiteral("1"));
    QCOMPARE(text(call("deleteContext", QStringLiteral("id=%1;").arg(contextId)), QStringLiteral("success")),
        QStringLiteral("1"));
    // Deleting a folder or context keeps its tasks: they fall back to 0, the value for "none".
    const QByteArray task = call("getTasks", QStringLiteral("id=%1;").arg(taskId));
    QCOMPARE(text(task, QStringLiteral("folder")), QStringLiteral("0"));
    // Looks at the raw bytes because text() does not show attributes. The element stays in the
    // reply with id 0 and an empty name.
    QVERIFY2(task.contains("<context id=\"0\"></context>"), task);
    QCOMPARE(all(call("getContexts", {}), QStringLiteral("context")), QStringList());

    // Ids that were just deleted, never existed or are no number all get the same refusal. A title
    // of one encoded space counts as missing, just like a title that is not sent.
    const struct
    {
        const char *method;
        QString params;
        QString error;
    } refusals[] = {
        { "editFolder", QStringLiteral("id=%1;title=X;").arg(folderId), QStringLiteral("Invalid ID number") },
        { "deleteFolder", QStringLiteral("id=999999;"), QStringLiteral("Invalid ID number") },
        { "editContext", QStringLiteral("id=%1;title=X;").arg(contextId), QStringLiteral("Invalid ID number") },
        { "deleteContext", QStringLiteral("id=abc;"), QStringLiteral("Invalid ID number") },
        { "addFolder", QStringLiteral("title=%20;"), QStringLiteral("No folder title specified") },
        { "addContext", QString(), QStringLiteral("No context title specified") },
    };
    for (const auto &r : refusals)
        QCOMPARE(text(call(r.method, r.params), QStringLiteral("error")), r.error);
}

void TestEmulator::tasks()
{
    Emulator emulator;
    // Ids 10 and 20 are taken, so the new task has to get one above 20. The ampersand in the
    // context's title tests escaping in a task reply.
    QVERIFY(emulator.start({}, R"({"accounts": [{"email": "test@example.com", "password": "test", "userid": "test",
        "lastaddedit": "2001-01-01 00:00:00", "lastdelete": "2001-01-01 00:00:00",
        "folders": [{"id": 10, "title": "F"}], "contexts": [{"id": 20, "title": "Shop & Go"}]}]})"));
    const QString key
        = QStringLiteral("key=%1;").arg(emulator.login(QStringLiteral("test@example.com"), QStringLiteral("test")));
    auto call
        = [&](const char *method, const QString &params) { return emulator.api(QLatin1String(method), key + params); };

    // Sends values that must be changed on the way: an encoded semicolon, blank, colon and line
    // break, the zero date for "no start date", and a priority above the highest one.
    const QString id = text(call("addTask",
                                QStringLiteral("title=") + enc(QStringLiteral("Buy milk; eggs"))
                                    + QStringLiteral(";tag=a,%20b;folder=10;context=20;priority=5;star=1;"
                                                     "duedate=2010-07-20;duetime=02%3A30%20pm;startdate=0000-00-00;"
                                                     "completed=0;status=2;note=line%0Aline;")),
        QStringLiteral("added"));
    QVERIFY(id.toLongLong() > 20);
    QVERIFY(emulator.account(0)[QStringLiteral("lastaddedit")].toString() > QStringLiteral("2001"));

    // Shape of one task: elements in the service's order, tab-separated, unset fields empty.
    QByteArray reply = call("getTasks", {});
    // num is what this page holds, total what the account holds. end is the limit of the window, 0
    // + 1000, and not the position of the last task.
    QVERIFY2(reply.startsWith(kDeclaration + "<tasks num=\"1\" total=\"1\" start=\"0\" end=\"1000\">"), reply);
    QVERIFY2(
        reply.contains("\t<folder>10</folder>\t<context id=\"20\">Shop &amp; Go</context>\t<goal id=\"0\"></goal>\t"),
        reply);
    QVERIFY2(reply.contains(
                 "<startdate></startdate>\t<duedate modifier=\"\">2010-07-20</duedate>\t<duetime>02:30 pm</duetime>"),
        reply);
    // Steps into tasks and task and over each field with skipCurrentElement(), so only the direct
    // children are listed. The loop ends at the task's end tag, where readNextStartElement()
    // answers false; there is just one task to read.
    QXmlStreamReader xml(reply);
    QStringList order;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("tasks") || xml.name() == QLatin1String("task"))
            continue;
        order << xml.name().toString();
        xml.skipCurrentElement();
    }
    QVERIFY(!xml.hasError());
    // Compared as one string, so a missing, extra or displaced element shows up in the failure
    // text.
    QCOMPARE(order.join(QLatin1Char(' ')),
        QStringLiteral("id parent children title tag folder context goal added modified startdate duedate duetime "
                       "starttime reminder completed repeat rep_advanced status star priority length timer note"));
    QCOMPARE(text(reply, QStringLiteral("title")), QStringLiteral("Buy milk; eggs"));
    QCOMPARE(text(reply, QStringLiteral("tag")), QStringLiteral("a, b"));
    QCOMPARE(text(reply, QStringLiteral("priority")), QStringLiteral("3")); // the service's top priority
    QCOMPARE(text(reply, QStringLiteral("star")), QStringLiteral("1"));
    // completed=0 was sent and comes back as an empty element, since the field holds the date of
    // completion.
    QCOMPARE(text(reply, QStringLiteral("completed")), QString());
    QCOMPARE(text(reply, QStringLiteral("note")), QStringLiteral("line\nline"));
    // Dates are expected in UTC, whatever time zone the test environment sets.
    QCOMPARE(text(reply, QStringLiteral("added")), QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate));

    // A subtask counts on its parent; an edit changes only what it sends.
    const QString child
        = text(call("addTask", QStringLiteral("title=Child;parent=%1;").arg(id)), QStringLiteral("added"));
    QCOMPARE(text(call("getTasks", QStringLiteral("id=%1;").arg(id)), QStringLiteral("children")), QStringLiteral("1"));
    // The following edit must carry a later stamp than the two additions; without the minute all
    // three could fall into the same second.
    emulator.control(QStringLiteral("time?advance=60"));
    // completed=1 sets the current date as the date of completion, and the zero date clears the
    // due date. The folder is not sent and therefore stays 10.
    QCOMPARE(text(call("editTask", QStringLiteral("id=%1;completed=1;duedate=0000-00-00;title=Done;").arg(id)),
                 QStringLiteral("success")),
        QStringLiteral("1"));
    reply = call("getTasks", QStringLiteral("id=%1;").arg(id));
    QCOMPARE(text(reply, QStringLiteral("title")), QStringLiteral("Done"));
    QCOMPARE(text(reply, QStringLiteral("duedate")), QString());
    QCOMPARE(text(reply, QStringLiteral("folder")), QStringLiteral("10"));
    QCOMPARE(text(reply, QStringLiteral("completed")), QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate));
    const QString modified = text(reply, QStringLiteral("modified"));
    // modafter excludes its own second: the edited task has exactly this stamp and is left out,
    // and the child was added a minute before it. A client can pass the last stamp it has seen
    // without getting that task again.
    QCOMPARE(
        all(call("getTasks", QStringLiteral("modafter=%1;").arg(enc(modified))), QStringLiteral("id")), QStringList());
    // The parent is completed by now, which leaves the open child.
    QCOMPARE(all(call("getTasks", QStringLiteral("notcomp=1;")), QStringLiteral("id")), QStringList { child });

    for (const char *method : { "editTask", "deleteTask" })
        QCOMPARE(text(call(method, QStringLiteral("id=424242;title=X;")), QStringLiteral("error")),
            QStringLiteral("Invalid ID number"));
    QCOMPARE(text(call("addTask", QStringLiteral("title=;")), QStringLiteral("error")),
        QStringLiteral("No Title Specified"));
    // An edit may leave the title out, as the clearing of other fields shows, but it may not set
    // it to nothing.
    QCOMPARE(text(call("editTask", QStringLiteral("id=%1;title=;").arg(id)), QStringLiteral("error")),
        QStringLiteral("No Title Specified"));

    // Deletion leaves a stamped trace for getDeleted, and only later deletions pass its "after".
    QCOMPARE(
        text(call("deleteTask", QStringLiteral("id=%1;").arg(id)), QStringLiteral("success")), QStringLiteral("1"));
    const QByteArray deleted = call("getDeleted", {});
    QCOMPARE(all(deleted, QStringLiteral("id")), QStringList { id });
    const QString stamp = text(deleted, QStringLiteral("stamp"));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")).match(stamp).hasMatch(),
        deleted);
    // The account's stamp and the one on the deleted entry are the same, so a client may use
    // either as its next "after".
    QCOMPARE(emulator.account(0)[QStringLiteral("lastdelete")].toString(), stamp);
    // Like modafter, "after" leaves out entries stamped with the very second it names.
    QCOMPARE(all(call("getDeleted", QStringLiteral("after=%1;").arg(enc(stamp))), QStringLiteral("id")), QStringList());
    // The child outlives its parent and becomes a top-level task with parent 0.
    QCOMPARE(
        text(call("getTasks", QStringLiteral("id=%1;").arg(child)), QStringLiteral("parent")), QStringLiteral("0"));
}

// Tasks have the ids 1 to 2500 in order while start counts from 0, so the first id on a page is
// start + 1. Each head gives the exact attributes of the tasks element.
void TestEmulator::taskPaging_data()
{
    QTest::addColumn<QString>("params");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("firstId");
    QTest::newRow("default window") << ""
                                    << "num=\"1000\" total=\"2500\" start=\"0\" end=\"1000\""
                                    << "1";
    // The window reaches from 2000 to 3000, but only 500 tasks are left in it; num shows those and
    // end still says 3000.
    QTest::newRow("last page") << "start=2000;"
                               << "num=\"500\" total=\"2500\" start=\"2000\" end=\"3000\""
                               << "2001";
    QTest::newRow("small window") << "start=10;end=20;"
                                  << "num=\"10\" total=\"2500\" start=\"10\" end=\"20\""
                                  << "11";
    // The requested end of 5000 is cut to 100 + 1000 = 1100.
    QTest::newRow("window capped at 1000") << "start=100;end=5000;"
                                           << "num=\"1000\" total=\"2500\" start=\"100\" end=\"1100\""
                                           << "101";
    // A start beyond the last task is no error: the page is empty, so there is no first id.
    QTest::newRow("past the end") << "start=3000;"
                                  << "num=\"0\" total=\"2500\" start=\"3000\" end=\"4000\""
                                  << "";
}

void TestEmulator::taskPaging()
{
    QFETCH(QString, params);
    QFETCH(QString, head);
    QFETCH(QString, firstId);
    // Loading 2500 tasks is done once for all rows, which only read them.
    if (!m_paging) {
        m_paging = std::make_unique<Emulator>();
        Emulator &emulator = *m_paging;
        QJsonArray tasks;
        // The id equals the task's position counted from 1, which lets the rows predict the first
        // id from start.
        for (int i = 1; i <= 2500; ++i)
            tasks.append(QJsonObject {
                { QStringLiteral("id"), i }, { QStringLiteral("title"), QStringLiteral("Task %1").arg(i) } });
        QJsonObject account { { QStringLiteral("email"), QStringLiteral("test@example.com") },
            { QStringLiteral("password"), QStringLiteral("test") },
            { QStringLiteral("userid"), QStringLiteral("test") }, { QStringLiteral("tasks"), tasks } };
        QVERIFY(emulator.start(
            {}, QJsonDocument(QJsonObject { { QStringLiteral("accounts"), QJsonArray { account } } }).toJson()));
        m_pagingKey = emulator.login(QStringLiteral("test@example.com"), QStringLiteral("test"));
    }
    const QByteArray reply
        = m_paging->api(QStringLiteral("getTasks"), QStringLiteral("key=%1;%2").arg(m_pagingKey, params));
    // Shortens the failure message, as a full page holds a thousand tasks.
    QVERIFY2(reply.startsWith(kDeclaration + "<tasks " + head.toLatin1() + '>'), reply.left(200));
    const auto ids = texts(reply, QStringLiteral("id"));
    QVERIFY(ids);
    // value(0) answers an empty string for an empty list, which is what the row past the end
    // expects.
    QCOMPARE(ids->value(0), firstId);
    // section() takes what lies between the first two quotation marks, the value of num: 500 for
    // the last page. The number announced thus has to equal the number of tasks sent.
    QCOMPARE(QString::number(ids->size()), head.section(QLatin1Char('"'), 1, 1));
}

// Each rule is given to the emulator's fault path as it stands here. after=1 lets one matching
// request pass before the fault strikes. transportFails says whether the network layer reports an
// error, and an empty check leaves the body unexamined.
void TestEmulator::faults_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<bool>("transportFails");
    QTest::addColumn<QString>("check"); // what the faulted body must look like
    QTest::newRow("limit after one call") << "mode=limit&after=1" << false << "limit";
    QTest::newRow("limit with the key error")
        << "mode=limit&after=1&error=key%20did%20not%20validate" << false << "key";
    QTest::newRow("drop mid-reply") << "mode=drop&after=1" << true << "";
    // The stall of 30 seconds is far longer than the 3-second time-out faults() uses, so the
    // client gives up first.
    QTest::newRow("stall past the time-out") << "mode=stall&after=1&seconds=30" << true << "";
    QTest::newRow("malformed") << "mode=malformed&after=1" << false << "notxml";
    QTest::newRow("truncated") << "mode=truncated&after=1" << false << "prefix";
    QTest::newRow("empty body") << "mode=empty&after=1" << false << "empty";
    // The test sends addFolder, which this rule does not name, so both requests must come through
    // untouched.
    QTest::newRow("only the named method") << "mode=empty&method=getContexts" << false << "intact";
}

void TestEmulator::faults()
{
    QFETCH(QString, rule);
    QFETCH(bool, transportFails);
    QFETCH(QString, check);
    Emulator emulator;
    QVERIFY(emulator.start());
    // Logs in before the rule is set, because the login's own requests would otherwise be counted
    // against after=1.
    const QString key = emulator.login(QStringLiteral("test@example.com"), QStringLiteral("test"));
    const QString add = QStringLiteral("/api.php?method=addFolder;key=%1;title=F%2;");

    // The answer repeats the rule's count, which shows that the rule was understood and holds for
    // one request.
    QCOMPARE(
        emulator.control(QStringLiteral("fault?") + rule + QStringLiteral("&count=1"))[QStringLiteral("count")].toInt(),
        1);
    // The request that after=1 lets through; it has to create F1 in every row.
    const Reply first = emulator.get(add.arg(key).arg(1), false, 3000);
    QCOMPARE(first.error, QNetworkReply::NoError);
    QCOMPARE(text(first.body, QStringLiteral("added")).isEmpty(), false);
    const Reply faulted = emulator.get(add.arg(key).arg(2), false, 3000);
    // Malformed, truncated and empty replies are complete as far as HTTP is concerned, so only
    // dropping and stalling count as transport errors.
    QCOMPARE(faulted.error != QNetworkReply::NoError, transportFails);
    if (check == QLatin1String("limit"))
        QCOMPARE(text(faulted.body, QStringLiteral("error")), kHourlyLimit);
    else if (check == QLatin1String("key"))
        QCOMPARE(text(faulted.body, QStringLiteral("error")), QStringLiteral("key did not validate"));
    else if (check == QLatin1String("notxml"))
        QVERIFY2(faulted.body.startsWith(kDeclaration) && !texts(faulted.body, QStringLiteral("added")), faulted.body);
    else if (check == QLatin1String("prefix"))
        QVERIFY2(faulted.body.startsWith(kDeclaration + "<added>") && !texts(faulted.body, QStringLiteral("added")),
            faulted.body);
    else if (check == QLatin1String("empty"))
        QVERIFY(faulted.body.isEmpty());
    else if (check == QLatin1String("intact"))
        QVERIFY(!text(faulted.body, QStringLiteral("added")).isEmpty());

    // The rule was for one request: the next is answered normally and shows whether the faulted one was carried out.
    const bool carriedOut = check != QLatin1String("limit") && check != QLatin1String("key");
    // The two refusals come before any work is done, so F2 is missing. In the other rows F2 exists
    // even though the client may have seen a broken reply or none, which is the case a client must
    // expect when it repeats a request.
    const QStringList expected = carriedOut ? QStringList { QStringLiteral("F1"), QStringLiteral("F2") }
                                            : QStringList { QStringLiteral("F1") };
    QCOMPARE(
        all(emulator.api(QStringLiteral("getFolders"), QStringLiteral("key=%1;").arg(key)), QStringLiteral("folder")),
        expected);
}

// Checks certificate trust first, then which accounts and methods are served over HTTPS, with a
// Pro account and an ordinary one side by side.
void TestEmulator::https()
{
    QTemporaryDir caDir;
    QProcess ca;
    // Makes a test authority and a server certificate in a folder of their own. ca.pem goes to the
    // client, server.pem and server.key go to the emulator.
    ca.start(QStringLiteral(BREVION_SOURCE_DIR "/tools/toodledo-emulator/make-test-ca.sh"), { caDir.path() });
    QVERIFY(ca.waitForFinished(30000));
    QCOMPARE(ca.exitCode(), 0);

    Emulator emulator;
    QVERIFY(emulator.start(
        { QStringLiteral("--https"), QStringLiteral("--cert"), caDir.filePath(QStringLiteral("server.pem")),
            QStringLiteral("--key"), caDir.filePath(QStringLiteral("server.key")) }));

    // Untrusted first: the certificate is refused by ordinary verification.
    const Reply untrusted
        = emulator.get(QStringLiteral("/api.php?method=getUserid;email=pro%40example.com;pass=secret1;"), true);
    // trust() has not been called yet, so the authority is unknown and the handshake fails before
    // any request is sent.
    QCOMPARE(untrusted.error, QNetworkReply::SslHandshakeFailedError);

    emulator.trust(caDir.filePath(QStringLiteral("ca.pem")));
    QCOMPARE(
        text(emulator.api(QStringLiteral("getUserid"), QStringLiteral("email=pro%40example.com;pass=secret1;"), true),
            QStringLiteral("userid")),
        QStringLiteral("td4b2c1a9e8f7d"));
    const QString token = text(emulator.api(QStringLiteral("getToken"), QStringLiteral("userid=td4b2c1a9e8f7d;"), true),
        QStringLiteral("token"));
    // login() would use plain HTTP, so the same formula is applied to a token fetched over HTTPS.
    const QString key = md5(md5(QStringLiteral("secret1")) + token + QStringLiteral("td4b2c1a9e8f7d"));
    const QByteArray account
        = emulator.api(QStringLiteral("getAccountInfo"), QStringLiteral("key=%1;key=%1;").arg(key), true);
    QCOMPARE(text(account, QStringLiteral("pro")), QStringLiteral("1"));
    QCOMPARE(text(account, QStringLiteral("timezone")), QStringLiteral("3"));
    // The same port still speaks plain HTTP.
    QCOMPARE(
        text(emulator.api(QStringLiteral("getFolders"), QStringLiteral("key=%1;").arg(key)), QStringLiteral("error")),
        QStringLiteral("<none>"));

    // The look-up, the token and account creation carry the password or what the key is made of: HTTPS takes
    // them from every account. A non-pro account's keyed methods are refused over HTTPS.
    QCOMPARE(
        text(emulator.api(QStringLiteral("getUserid"), QStringLiteral("email=test%40example.com;pass=test;"), true),
            QStringLiteral("userid")),
        QStringLiteral("test"));
    const QString plainToken
        = text(emulator.api(QStringLiteral("getToken"), QStringLiteral("userid=test;"), true), QStringLiteral("token"));
    QVERIFY2(plainToken.startsWith(u"td"), qPrintable(plainToken));
    // A new account answers with its user id, which begins with "td" like those the service makes.
    QCOMPARE(text(emulator.api(
                      QStringLiteral("createAccount"), QStringLiteral("email=tls%40example.com;pass=sixchr;"), true),
                 QStringLiteral("added"))
                 .left(2),
        QStringLiteral("td"));
    const QString sslRefusal = QStringLiteral("SSL connections are only available to Pro members");
    // One key is tried over both schemes below. It is refused over HTTPS and accepted over HTTP,
    // so the scheme is the reason and not the key.
    const QString plainKey = md5(md5(QStringLiteral("test")) + plainToken + QStringLiteral("test"));
    QCOMPARE(text(emulator.api(QStringLiteral("getTasks"), QStringLiteral("key=%1;").arg(plainKey), true),
                 QStringLiteral("error")),
        sslRefusal);
    QCOMPARE(text(emulator.api(QStringLiteral("getTasks"), QStringLiteral("key=%1;").arg(plainKey)),
                 QStringLiteral("error")),
        QStringLiteral("<none>"));
    // Joins method and scheme of each logged request into strings like "getTasks http", so that
    // one contains() can check the pair.
    QJsonArray schemes;
    for (const auto &r : emulator.control(QStringLiteral("requests")).array())
        schemes.append(r.toObject().value(u"method").toString() + u' ' + r.toObject().value(u"scheme").toString());
    QVERIFY(schemes.contains(QStringLiteral("createAccount https")));

    // The control paths exist only on plain HTTP; over HTTPS they are answered as not found, even
    // with a trusted certificate.
    QCOMPARE(emulator.get(QStringLiteral("/_emulator/state"), true).error, QNetworkReply::ContentNotFoundError);
}

// Takes a state through a whole round: changed by requests, written at the end of the process,
// read back by a second one. Refused input must leave no trace in it on the way.
void TestEmulator::stateDumpAndBadState()
{
    QTemporaryDir dumpDir;
    const QString dumpFile = dumpDir.filePath(QStringLiteral("dump.json"));
    Emulator emulator;
    QVERIFY(emulator.start({ QStringLiteral("--dump"), dumpFile }));
    const QString key = emulator.login(QStringLiteral("test@example.com"), QStringLiteral("test"));
    const QString id = text(emulator.api(QStringLiteral("addTask"), QStringLiteral("key=%1;title=Kept;").arg(key)),
        QStringLiteral("added"));
    QCOMPARE(text(emulator.api(QStringLiteral("createAccount"), QStringLiteral("email=new%40example.com;pass=sixchr;")),
                 QStringLiteral("added"))
                 .left(2),
        QStringLiteral("td"));
    QCOMPARE(text(emulator.api(QStringLiteral("createAccount"), QStringLiteral("email=new%40example.com;pass=sixchr;")),
                 QStringLiteral("error")),
        QStringLiteral("That email address is already in use"));
    QCOMPARE(text(emulator.api(QStringLiteral("createAccount"), QStringLiteral("email=nope;pass=sixchr;")),
                 QStringLiteral("error")),
        QStringLiteral("Invalid email address"));
    // "five5" has five characters, one too few, while "sixchr" above has exactly the six required.
    QCOMPARE(text(emulator.api(QStringLiteral("createAccount"), QStringLiteral("email=a%40b.cd;pass=five5;")),
                 QStringLiteral("error")),
        QStringLiteral("Password must be at least 6 characters"));

    // A state that does not read is refused and changes nothing.
    QCOMPARE(
        emulator.get(QStringLiteral("/_emulator/state"), false, 5000, R"({"accounts": [{"email": "x@y.z"}]})").error,
        QNetworkReply::ProtocolInvalidOperationError);
    // Three accounts are the two seeded ones and the one created. Neither the refused state nor
    // the refused sign-ups changed that, and as no request follows, this is also what the dump has
    // to contain.
    const QJsonObject live = emulator.control(QStringLiteral("state")).object();
    QCOMPARE(live[QStringLiteral("accounts")].toArray().size(), 3);

    // The process must have ended before the file is read, and code 0 shows that it shut down in
    // an orderly way.
    QCOMPARE(emulator.stop(), 0);
    QFile dump(dumpFile);
    QVERIFY(dump.open(QIODevice::ReadOnly));
    const QJsonObject saved = QJsonDocument::fromJson(dump.readAll()).object();
    QCOMPARE(saved, live);
    // The JSON state stores ids as numbers while the XML reply gives text, hence the conversion.
    QCOMPARE(saved[QStringLiteral("accounts")][0][QStringLiteral("tasks")][0][QStringLiteral("id")].toInteger(),
        id.toLongLong());

    // The dump keeps only the password's hash, and seeds a new run as it was, logins included.
    QVERIFY(!QJsonDocument(saved).toJson().contains("\"password\""));
    // The hash is enough to check a login, since the key formula takes the password only as
    // md5(password).
    QCOMPARE(
        saved[QStringLiteral("accounts")][0][QStringLiteral("passwordHash")].toString(), md5(QStringLiteral("test")));
    Emulator again;
    QVERIFY(again.start({}, QJsonDocument(saved).toJson()));
    QCOMPARE(
        again.control(QStringLiteral("state")).object()[QStringLiteral("accounts")], saved[QStringLiteral("accounts")]);
    // This account was made at run time and exists in the second process only through the dump. A
    // wrong hash would give a key that is refused with an error.
    const QString againKey = again.login(QStringLiteral("new@example.com"), QStringLiteral("sixchr"));
    QCOMPARE(
        all(again.api(QStringLiteral("getTasks"), QStringLiteral("key=%1;").arg(againKey)), QStringLiteral("error")),
        QStringList());

    Emulator broken;
    // The process ends without ever printing its port line, so start() fails.
    QVERIFY(!broken.start({}, "{not json"));
    // start() can return before the exit has been noticed, and the exit code is valid only after
    // it.
    QTRY_COMPARE(broken.process().state(), QProcess::NotRunning);
    QCOMPARE(broken.process().exitCode(), 2);
}

// Pairs what is sent, already percent-encoded, with what the client must read back. Input is
// decoded, stripped or repaired so that it always fits into an XML reply.
void TestEmulator::oddInput_data()
{
    QTest::addColumn<QString>("encodedTitle");
    QTest::addColumn<QString>("shownTitle");
    // XML 1.0 does not allow the characters 01 and 1B, so they are dropped. 7F is allowed and
    // stays at the end.
    QTest::newRow("control characters dropped") << "a%01b%1Bc%7F" << QStringLiteral("abc\u007f");
    QTest::newRow("NUL dropped") << "a%00b"
                                 << "ab";
    // FF and FE never occur in UTF-8, and each of them becomes a replacement character of its own.
    QTest::newRow("bad UTF-8 replaced") << "x%FF%FEy" << QStringLiteral("x\ufffd\ufffdy");
    QTest::newRow("lone percent kept") << "100%"
                                       << "100%";
    // "zz" are no hex digits and "%4" has only one, so neither is an escape and both stay as text.
    QTest::newRow("bad escape kept") << "%zz%4"
                                     << "%zz%4";
    // Decodes to "]]><!--", which would end a CDATA section or open a comment if it were written
    // out unescaped.
    QTest::newRow("CDATA end and markup") << "%5D%5D%3E%3C%21--"
                                          << "]]><!--";
    // Four bytes that form one character beyond the 16-bit range, held by QString as a surrogate
    // pair.
    QTest::newRow("emoji") << "%F0%9F%98%80" << QStringLiteral("\U0001F600");
    QTest::newRow("long") << QString(5000, QLatin1Char('w')) << QString(5000, QLatin1Char('w'));
}

void TestEmulator::oddInput()
{
    QFETCH(QString, encodedTitle);
    QFETCH(QString, shownTitle);
    if (!m_shared) {
        m_shared = std::make_unique<Emulator>();
        QVERIFY(m_shared->start());
    }
    const QString key
        = QStringLiteral("key=%1;").arg(m_shared->login(QStringLiteral("test@example.com"), QStringLiteral("test")));
    // The encoded text is joined with "+" and sent as both title and note, so the two fields are
    // put through the same decoding and output.
    const QString id = text(
        m_shared->api(QStringLiteral("addTask"),
            key + QStringLiteral("title=") + encodedTitle + QStringLiteral(";note=") + encodedTitle + QLatin1Char(';')),
        QStringLiteral("added"));
    QVERIFY(id.toLongLong() > 0);
    // Whatever came in, every reply that shows it stays well-formed.
    const QByteArray reply = m_shared->api(QStringLiteral("getTasks"), key + QStringLiteral("id=%1;").arg(id));
    QCOMPARE(text(reply, QStringLiteral("title")), shownTitle);
    QCOMPARE(text(reply, QStringLiteral("note")), shownTitle);
    const QString folder = text(
        m_shared->api(QStringLiteral("addFolder"), key + QStringLiteral("title=") + encodedTitle + QLatin1Char(';')),
        QStringLiteral("added"));
    // Folder titles are written by a different reply than task titles, so they are checked
    // separately.
    QVERIFY(all(m_shared->api(QStringLiteral("getFolders"), key), QStringLiteral("folder")).contains(shownTitle));
    // The emulator is shared between rows, so the folder is removed again; this also shows that a
    // folder with such a title can be deleted.
    QCOMPARE(text(m_shared->api(QStringLiteral("deleteFolder"), key + QStringLiteral("id=%1;").arg(folder)),
                 QStringLiteral("success")),
        QStringLiteral("1"));
}

void TestEmulator::badRequests()
{
    Emulator emulator;
    QVERIFY(emulator.start());
    // Writes bytes directly to a socket, since QNetworkAccessManager would not send requests this
    // broken. Answers everything received until the emulator closes the connection or stays silent
    // for 10 seconds.
    auto raw = [&](const QByteArray &bytes) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(emulator.port()));
        if (!socket.waitForConnected(5000))
            return QByteArray("<no connection>");
        socket.write(bytes);
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
            answer += socket.readAll();
        // Data that arrived together with the close is still in the buffer when the loop ends and
        // is collected here.
        return answer + socket.readAll();
    };
    QVERIFY(raw("garbage\r\n\r\n").startsWith("HTTP/1.1 400 "));
    // The request line is fine, so the negative length alone has to bring the refusal.
    QVERIFY(raw("GET /api.php?method=getUserid HTTP/1.1\r\nContent-Length: -5\r\n\r\n").startsWith("HTTP/1.1 400 "));
    // The header never ends with a blank line. The emulator must refuse it by its size instead of
    // waiting for the rest.
    QVERIFY(raw("GET / HTTP/1.1\r\nX: " + QByteArray(70000, 'x')).startsWith("HTTP/1.1 413 "));
    // The API takes no POST, although a control path does, as stateDumpAndBadState() shows.
    QVERIFY(raw("POST /api.php?method=getUserid; HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 405 "));
    QVERIFY(raw("GET /index.html HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404 "));
    // A TLS handshake on a port without TLS is closed unanswered.
    QCOMPARE(raw(QByteArray("\x16\x03\x01\x00\x05hello", 10)), QByteArray());
    // And the emulator still answers.
    QCOMPARE(text(emulator.api(QStringLiteral("getUserid"), QStringLiteral("email=;pass=;")), QStringLiteral("userid")),
        QStringLiteral("0"));
}

// No widgets are created, so a QCoreApplication is enough; the network client and the spies need
// its event loop.
BREVION_TEST_MAIN_CORE(TestEmulator)

#include "tst_emulator.moc"
