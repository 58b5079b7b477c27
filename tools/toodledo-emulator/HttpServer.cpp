/*
 * Serves plain HTTP and TLS on one port for an emulated API, and can spoil chosen replies on
 * purpose. A new connection is sorted by its first byte, wrapped in the matching socket and given
 * to a Connection, which collects one request, passes it to respond and writes back the reply.
 * respond sends control paths to control and the API's GET requests to the service. The fault set
 * through control belongs to the server, so its counters run across connections. Some faults
 * change the body in respond, while Drop and Stall are carried out in Connection::send. setTls
 * must succeed before a TLS client connects, or that client is closed.
 */
#include "HttpServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace emulator {

namespace {

// Applies while the end of the head has not been found; a longer unfinished head gets a 413.
constexpr qsizetype kMaxHeader = 64 * 1024;
constexpr qsizetype kMaxBody = 16 * 1024 * 1024;
// Used twice in a row: for the wait for the first byte and then for the whole request, so a silent
// client can hold a connection for up to about 60 seconds.
constexpr int kIdleMs = 30000;

// Stands in when a limit fault was set without an error text of its own.
const QString kHourlyLimit
    = QStringLiteral("Excessive API token requests over the last 1 hour.  This user is temporarily blocked.");

QByteArray statusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 403:
        return "Forbidden";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    default:
        return "Error";
    }
}

// The length is a parameter rather than taken from a body, because a dropped reply announces more
// than it sends.
QByteArray head(int status, const QByteArray &contentType, qsizetype length)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) + "\r\nContent-Type: " + contentType
        + "\r\nContent-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
}

HttpServer::Reply json(const QJsonValue &value, int status = 200)
{
    HttpServer::Reply r;
    r.status = status;
    r.contentType = "application/json";
    // QJsonDocument takes an array or an object, not a bare value. Anything that is neither comes
    // out as an empty object.
    r.body = value.isArray() ? QJsonDocument(value.toArray()).toJson() : QJsonDocument(value.toObject()).toJson();
    return r;
}

HttpServer::Reply problem(int status, const QString &message)
{
    return json(QJsonObject { { QStringLiteral("error"), message } }, status);
}

// One client connection: reads one request, answers it (or misbehaves as the fault says) and closes.
class Connection : public QObject
{
public:
    // The server is the parent, but a Connection normally ends itself with deleteLater, and the
    // socket goes with it as its child. Several of these handlers may fire for one connection;
    // repeated deleteLater calls are harmless.
    Connection(HttpServer *server, QTcpSocket *socket, bool secure)
        : QObject(server)
        , m_server(server)
        , m_socket(socket)
        , m_secure(secure)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this] { readSome(); });
        connect(socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] {
            // An error that leaves the socket connected does not end the connection here; the
            // disconnected signal or the idle timer does that later.
            if (m_socket->state() != QAbstractSocket::ConnectedState)
                deleteLater();
        });
        m_idle.setSingleShot(true);
        connect(&m_idle, &QTimer::timeout, this, [this] {
            // An unfinished request is cut off at once. If a reply was already sent, as for a
            // malformed head, only the cleanup is left to do.
            if (!m_answered)
                m_socket->abort();
            deleteLater();
        });
        // Started once and not restarted by incoming data, so this is a deadline for the whole
        // request, not for a pause between two packets.
        m_idle.start(kIdleMs);
    }

private:
    // Runs for each piece that arrives, so it must cope with a request split anywhere. The head is
    // searched for until found and parsed once; later calls only wait for the rest of the body.
    void readSome()
    {
        // One request per connection: whatever comes after the answer was decided is read and
        // thrown away, also while a stalled reply is waiting.
        if (m_answered) {
            m_socket->readAll();
            return;
        }
        m_buffer += m_socket->readAll();
        if (m_headerEnd < 0) {
            m_headerEnd = m_buffer.indexOf("\r\n\r\n");
            if (m_headerEnd < 0) {
                if (m_buffer.size() > kMaxHeader)
                    send(problem(413, QStringLiteral("request head too large")));
                return;
            }
            if (!parseHead())
                return;
        }
        // The 4 is the blank line's \r\n\r\n. With the head ending at index 60 and a
        // Content-Length of 10, the request is complete at 74 bytes.
        if (m_buffer.size() - (m_headerEnd + 4) < m_contentLength)
            return;
        // Has to stop before the answer, as a stall may last far longer than the idle limit and
        // the timer would delete the connection during it.
        m_idle.stop();
        const QByteArray body = m_buffer.mid(m_headerEnd + 4, m_contentLength);
        send(m_server->respond(m_method, m_target, body, m_secure, m_socket->peerAddress().isLoopback()));
    }

    // Returns false only after it has sent an error reply itself, so the caller must just return.
    // Without a Content-Length the length stays 0 and the request is complete at the end of its
    // head.
    bool parseHead()
    {
        // Splitting at \n leaves a \r on each line, which the trimmed() calls take off.
        const QList<QByteArray> lines = m_buffer.left(m_headerEnd).split('\n');
        const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
        if (request.size() != 3 || !request.at(2).startsWith("HTTP/")) {
            send(problem(400, QStringLiteral("malformed request line")));
            return false;
        }
        m_method = request.at(0);
        m_target = request.at(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
                bool ok = false;
                m_contentLength = line.mid(colon + 1).trimmed().toLongLong(&ok);
                // A number too large for 64 bits also fails the conversion and ends here. Should
                // the header be repeated, each one is checked and the last one counts.
                if (!ok || m_contentLength < 0) {
                    send(problem(400, QStringLiteral("bad Content-Length")));
                    return false;
                }
                if (m_contentLength > kMaxBody) {
                    send(problem(413, QStringLiteral("request body too large")));
                    return false;
                }
            }
        }
        return true;
    }

    // Carries out Stall and Drop, the faults that concern the transfer; for the others the body is
    // already in its final form.
    void send(const HttpServer::Reply &reply)
    {
        // Set before the stall branch, so data arriving during the wait cannot start a second
        // answer.
        m_answered = true;
        if (reply.fault == Fault::Mode::Stall) {
            HttpServer::Reply later = reply;
            // The delayed call must not stall again, so the copy goes out as an ordinary reply.
            later.fault = Fault::Mode::None;
            // With this as the context, the timer is dropped if the client leaves and the
            // connection is deleted first. The control endpoint caps the seconds at 3600, so the
            // product of 3,600,000 fits an int.
            QTimer::singleShot(reply.stallSeconds * 1000, this, [this, later] { send(later); });
            return;
        }
        if (reply.fault == Fault::Mode::Drop) {
            // The head promises the whole body; the connection ends half way through it.
            m_socket->write(head(reply.status, reply.contentType, reply.body.size()));
            // A body of 1000 bytes is announced as 1000 and ends after 500.
            m_socket->write(reply.body.left(reply.body.size() / 2));
        } else {
            m_socket->write(head(reply.status, reply.contentType, reply.body.size()));
            m_socket->write(reply.body);
        }
        // Closes only after the buffered bytes are written; the disconnected signal then deletes
        // this object.
        m_socket->disconnectFromHost();
    }

    HttpServer *m_server;
    QTcpSocket *m_socket;
    bool m_secure;
    bool m_answered = false;
    QByteArray m_buffer;
    // Index of the blank line that ends the head, or -1 until it has arrived.
    qsizetype m_headerEnd = -1;
    qint64 m_contentLength = 0;
    QByteArray m_method;
    QByteArray m_target;
    QTimer m_idle;
};

} // namespace

// Gives no value for an unknown name, which keeps a typing error apart from a deliberate "none". A
// new mode has to be added here and in modeName, which does the reverse.
std::optional<Fault::Mode> Fault::modeFromName(const QString &name)
{
    static const QMap<QString, Mode> modes = {
        { QStringLiteral("none"), Mode::None },
        { QStringLiteral("limit"), Mode::Limit },
        { QStringLiteral("drop"), Mode::Drop },
        { QStringLiteral("stall"), Mode::Stall },
        { QStringLiteral("malformed"), Mode::Malformed },
        { QStringLiteral("truncated"), Mode::Truncated },
        { QStringLiteral("empty"), Mode::Empty },
    };
    if (!modes.contains(name))
        return std::nullopt;
    return modes.value(name);
}

QString Fault::modeName(Mode mode)
{
    switch (mode) {
    case Mode::None:
        return QStringLiteral("none");
    case Mode::Limit:
        return QStringLiteral("limit");
    case Mode::Drop:
        return QStringLiteral("drop");
    case Mode::Stall:
        return QStringLiteral("stall");
    case Mode::Malformed:
        return QStringLiteral("malformed");
    case Mode::Truncated:
        return QStringLiteral("truncated");
    case Mode::Empty:
        return QStringLiteral("empty");
    }
    return QString();
}

HttpServer::HttpServer(Service *service, QObject *parent)
    : QTcpServer(parent)
    , m_service(service)
{ }

// Stores the configuration only once the certificate and key have both loaded, so a failure leaves
// the previous one in force. message is written on failure only and must not be null.
bool HttpServer::setTls(const QString &certFile, const QString &keyFile, QString *message)
{
    if (!QSslSocket::supportsSsl()) {
        *message = QStringLiteral("this Qt has no TLS backend");
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certFile, QSsl::Pem);
    if (chain.isEmpty()) {
        *message = QStringLiteral("no certificate in %1").arg(certFile);
        return false;
    }
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *message = QStringLiteral("cannot read %1").arg(keyFile);
        return false;
    }
    const QByteArray pem = file.readAll();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    // QSslKey has to be told the algorithm and gives a null key when it does not match, so RSA is
    // tried first and then EC.
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        *message = QStringLiteral("no RSA or EC private key in %1").arg(keyFile);
        return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    m_tls = config;
    return true;
}

// Replaces QTcpServer's own handling, so no socket object exists yet and the raw handle must be
// closed by hand on each path that does not reach startConnection.
void HttpServer::incomingConnection(qintptr handle)
{
    // Peek at the first byte without reading it: a TLS handshake starts with 0x16, an HTTP request with a letter.
    auto *notifier = new QSocketNotifier(handle, QSocketNotifier::Read, this);
    // A child of the notifier, so it goes away with it once the first byte has come.
    auto *timeout = new QTimer(notifier);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, this, [notifier, handle] {
        // The notifier must stop watching before the close, since the system may give the same
        // descriptor number to another connection.
        notifier->setEnabled(false);
        ::close(static_cast<int>(handle));
        notifier->deleteLater();
    });
    timeout->start(kIdleMs);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier, handle] {
        notifier->setEnabled(false);
        notifier->deleteLater();
        char first = 0;
        // MSG_PEEK leaves the byte in place, so the TLS or HTTP code later sees the stream from
        // its start. A result of 0 means the client closed without sending anything.
        const ssize_t n = ::recv(static_cast<int>(handle), &first, 1, MSG_PEEK);
        if (n <= 0) {
            ::close(static_cast<int>(handle));
            return;
        }
        const bool tls = first == 0x16;
        if (tls && !m_tls) {
            ::close(static_cast<int>(handle));
            return;
        }
        startConnection(handle, tls);
    });
}

// Takes over the handle: it passes to the socket, or is closed here if the socket does not accept
// it.
void HttpServer::startConnection(qintptr handle, bool tls)
{
    if (tls) {
        auto *socket = new QSslSocket;
        socket->setSslConfiguration(*m_tls);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            ::close(static_cast<int>(handle));
            return;
        }
        // Created before the handshake starts, so its handlers are connected when the first
        // signals of the handshake arrive.
        new Connection(this, socket, true);
        socket->startServerEncryption();
        return;
    }
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        ::close(static_cast<int>(handle));
        return;
    }
    new Connection(this, socket, false);
}

// Decides whether this request is spoiled and counts it, so it must be called once per API
// request. With after 1 and count 2, the first matching request passes, the second and third are
// spoiled and the fourth passes again. Requests for another method leave the counters alone; an
// empty method matches every one.
Fault::Mode HttpServer::takeFault(const QString &method)
{
    if (m_fault.mode == Fault::Mode::None || (!m_fault.method.isEmpty() && m_fault.method != method))
        return Fault::Mode::None;
    if (m_fault.after > 0) {
        --m_fault.after;
        return Fault::Mode::None;
    }
    const Fault::Mode mode = m_fault.mode;
    // A negative count is never reduced, so the fault stays until it is replaced. On the last use
    // only the mode is reset: respond still reads the error text and seconds afterwards.
    if (m_fault.count > 0 && --m_fault.count == 0)
        m_fault.mode = Fault::Mode::None;
    return mode;
}

HttpServer::Reply HttpServer::respond(
    const QByteArray &httpMethod, const QByteArray &target, const QByteArray &body, bool secure, bool loopbackPeer)
{
    const qsizetype q = target.indexOf('?');
    const QByteArray path = q < 0 ? target : target.left(q);
    const QByteArray query = q < 0 ? QByteArray() : target.mid(q + 1);

    if (path.startsWith("/_emulator/")) {
        // Tests drive these over plain HTTP only; over TLS the port speaks nothing but the service's API.
        if (secure)
            return problem(404, QStringLiteral("not found"));
        if (!loopbackPeer)
            return problem(403, QStringLiteral("control requests are taken from loopback only"));
        // 11 is the length of "/_emulator/", so control gets just the endpoint's name. Its
        // parameters are separated by &, those of the API by a semicolon.
        return control(path.mid(11), Params::fromQuery(query, '&'), httpMethod, body);
    }
    // Only the end of the path counts, so any prefix before /api.php is accepted.
    if (!path.endsWith("/api.php"))
        return problem(404, QStringLiteral("not found"));
    if (httpMethod != "GET")
        return problem(405, QStringLiteral("the API takes GET requests"));

    const Params params = Params::fromQuery(query, ';');
    const QString method = params.value(QStringLiteral("method"));
    // The log is readable over the control endpoint, so the password never goes into it.
    static const QRegularExpression passInTarget(QStringLiteral("([?;]pass=)[^;]*"));
    // Group 1 puts the separator and name back, so ";pass=abc;x=1" is logged as
    // ";pass=********;x=1". The decoded pairs below need their own masking.
    const QString loggedTarget = QString::fromLatin1(target).replace(passInTarget, QStringLiteral("\\1********"));
    QJsonArray pairs;
    for (const auto &item : params.items()) {
        const bool secret = item.first == QLatin1String("pass");
        pairs.append(QJsonArray { item.first, secret ? QStringLiteral("********") : item.second });
    }
    // Logged before the fault is chosen, so refused and spoiled requests are listed too. The
    // number keeps rising when old entries are removed or the log is cleared.
    m_requests.append(QJsonObject { { QStringLiteral("number"), ++m_requestNumber },
        { QStringLiteral("scheme"), secure ? QStringLiteral("https") : QStringLiteral("http") },
        { QStringLiteral("method"), method }, { QStringLiteral("target"), loggedTarget },
        { QStringLiteral("params"), pairs } });
    if (m_requests.size() > 10000)
        m_requests.removeFirst();

    Reply reply;
    const Fault::Mode fault = takeFault(method);
    if (fault == Fault::Mode::Limit) {
        // Refused before the service looks at the request, so nothing changes.
        reply.body = Service::errorReply(m_fault.error.isEmpty() ? kHourlyLimit : m_fault.error);
        return reply;
    }
    // The service has handled the request before its reply is spoiled, so a change it made stands
    // even though the client gets a broken answer.
    reply.body = m_service->handle(params, secure);
    switch (fault) {
    case Fault::Mode::Malformed: {
        // Mismatch the last end tag, so the document is not well-formed but looks like a reply up to there.
        const qsizetype close = reply.body.lastIndexOf("</");
        if (close >= 0)
            reply.body.insert(close + 2, "mis");
        else
            reply.body += "<unclosed>";
        break;
    }
    case Fault::Mode::Truncated: {
        // Cut inside the document but after the declaration, with a Content-Length that matches the cut.
        const qsizetype declaration = reply.body.indexOf("?>") + 2;
        // Keeps the declaration and half of the rest, but at least one byte of it. For 138 bytes
        // with the declaration ending at 38, the cut is at 88.
        const qsizetype cut = std::max(declaration + 1, declaration + (reply.body.size() - declaration) / 2);
        // The upper bound makes sure that a very short document still loses its last byte.
        reply.body.truncate(std::min(cut, reply.body.size() - 1));
        break;
    }
    case Fault::Mode::Empty:
        reply.body.clear();
        break;
    case Fault::Mode::Stall:
        reply.stallSeconds = m_fault.seconds;
        break;
    default:
        break;
    }
    // Passes the mode on to Connection::send, which acts on Drop and Stall.
    reply.fault = fault;
    return reply;
}

// Changes made here act on the live service and server, so they apply from the next request on,
// whichever connection it uses.
HttpServer::Reply HttpServer::control(
    const QByteArray &path, const Params &query, const QByteArray &httpMethod, const QByteArray &body)
{
    if (path == "state") {
        if (httpMethod == "GET")
            return json(m_service->dumpState());
        if (httpMethod != "POST" && httpMethod != "PUT")
            return problem(405, QStringLiteral("GET or POST"));
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
        if (!doc.isObject())
            return problem(400, QStringLiteral("state is not a JSON object: %1").arg(error.errorString()));
        QString message;
        if (!m_service->loadState(doc.object(), &message))
            return problem(400, message);
        return json(QJsonObject { { QStringLiteral("ok"), true } });
    }
    if (path == "fault") {
        // Built from scratch and stored as a whole, so settings left out return to their defaults
        // and old counters do not carry over. A request without a mode switches the fault off.
        Fault fault;
        const auto mode = Fault::modeFromName(query.value(QStringLiteral("mode"), QStringLiteral("none")));
        if (!mode)
            return problem(400, QStringLiteral("unknown fault mode"));
        fault.mode = *mode;
        fault.after = static_cast<int>(std::max<qint64>(0, query.number(QStringLiteral("after"), 0)));
        // The default of -1 means no limit; 0 would look the same to takeFault, so the next lines
        // turn it into no fault at all.
        fault.count = static_cast<int>(query.number(QStringLiteral("count"), -1));
        if (fault.count == 0)
            fault.mode = Fault::Mode::None;
        fault.method = query.value(QStringLiteral("method"));
        fault.seconds = static_cast<int>(std::clamp<qint64>(query.number(QStringLiteral("seconds"), 120), 0, 3600));
        fault.error = query.value(QStringLiteral("error"));
        m_fault = fault;
        return json(QJsonObject { { QStringLiteral("mode"), Fault::modeName(fault.mode) },
            { QStringLiteral("after"), fault.after }, { QStringLiteral("count"), fault.count },
            { QStringLiteral("method"), fault.method }, { QStringLiteral("seconds"), fault.seconds } });
    }
    if (path == "time") {
        // The three settings apply in this order: offset 100 with advance 50 gives 150, and now
        // overrides both by choosing the offset that makes the service's clock show that time.
        if (query.contains(QStringLiteral("offset")))
            m_service->setTimeOffset(query.number(QStringLiteral("offset")));
        if (query.contains(QStringLiteral("advance")))
            m_service->setTimeOffset(m_service->timeOffset() + query.number(QStringLiteral("advance")));
        if (query.contains(QStringLiteral("now")))
            m_service->setTimeOffset(query.number(QStringLiteral("now")) - QDateTime::currentSecsSinceEpoch());
        return json(QJsonObject {
            { QStringLiteral("now"), m_service->now() }, { QStringLiteral("offset"), m_service->timeOffset() } });
    }
    if (path == "token") {
        if (!m_service->forceToken(query.value(QStringLiteral("userid")), query.value(QStringLiteral("token"))))
            return problem(404, QStringLiteral("no such user id"));
        return json(QJsonObject { { QStringLiteral("ok"), true } });
    }
    if (path == "limits") {
        // Without the parameter the limit is only reported; negative values become 0.
        if (query.contains(QStringLiteral("tokens")))
            m_service->setTokenLimit(static_cast<int>(std::max<qint64>(0, query.number(QStringLiteral("tokens")))));
        return json(QJsonObject { { QStringLiteral("tokens"), m_service->tokenLimit() } });
    }
    if (path == "requests") {
        // Copied before the log is cleared, so one request can fetch the entries and empty the
        // log.
        const QJsonArray list = m_requests;
        if (query.number(QStringLiteral("clear")) != 0)
            m_requests = QJsonArray();
        return json(list);
    }
    return problem(404, QStringLiteral("unknown control endpoint"));
}

} // namespace emulator
