/*
 * Performs a blocking HTTP GET on top of Qt's asynchronous network classes, returning the body or,
 * on failure, nothing plus a stored failure kind and a translated sentence. get() waits in a local
 * event loop while handlers for the timer, the headers and the data collect the body or abort the
 * request. Once the loop ends, a stop recorded by a handler is reported first; otherwise the
 * reply's own error decides between body and failure. The helpers keep full URLs out of those
 * sentences.
 */
#include "TDTransport.h"

#include "SyncLogging.h"

#include "store/Settings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>

namespace {

QString tr(const char *text, int n = -1)
{
    return QCoreApplication::translate("TDApi", text, nullptr, n);
}

QString hostOf(const QUrl &url)
{
    // QUrl::port() is -1 when the URL names no port, so the default port is left out: "host", but
    // "host:8443".
    return url.port() < 0 ? url.host() : url.host() + u':' + QString::number(url.port());
}

QString secondsText(int milliseconds)
{
    // Four significant digits without trailing zeros: 60000 gives "60", 1500 gives "1.5".
    return QString::number(milliseconds / 1000.0, 'g', 4);
}

// Qt's error texts can carry the whole URL, and with it the password or the key: only the host may appear.
QString withoutUrls(QString text, const QString &host)
{
    static const QRegularExpression url(QStringLiteral("\\b[a-zA-Z][a-zA-Z0-9+.-]*://\\S*"));
    return text.replace(url, host);
}

QString sentence(QString text)
{
    text = text.trimmed();
    // An empty text stays empty instead of becoming a lone full stop.
    if (!text.isEmpty() && !text.endsWith(u'.'))
        text += u'.';
    return text;
}

// The body of an HTTP error status is still the service's answer; anything else that ended in an error is not.
bool deliversBody(const QNetworkReply &reply)
{
    if (reply.error() == QNetworkReply::NoError)
        return true;
    // Relies on the numeric grouping of Qt's error codes, where ContentAccessDenied is 201.
    if (reply.error() < QNetworkReply::ContentAccessDenied)
        return false; // the connection's own failures (below 100) and the proxy's (below 200)
    // A 404 therefore delivers its body, while a content error under status 200 does not.
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() && status.toInt() >= 400;
}

} // namespace

TDTransport::TDTransport() = default;

TDTransport::~TDTransport() = default;

int TDTransport::requestTimeoutMs() const
{
    // Zero or a negative value means no override, and the user's setting applies.
    if (m_requestTimeoutMs > 0)
        return m_requestTimeoutMs;
    const int seconds = Settings().toodledoRequestTimeout();
    // A broken setting must not turn the deadline off, nor into an instant failure of every request.
    return (seconds > 0 && seconds <= 24 * 3600 ? seconds : DefaultRequestTimeoutSeconds) * 1000;
}

void TDTransport::setFailure(Failure failure, const QString &text)
{
    m_failure = failure;
    m_failureText = text;
}

std::optional<QByteArray> TDTransport::get(const QString &url)
{
    // Clears the previous call's outcome; the check for Failure::None further down depends on it.
    setFailure(Failure::None, QString());
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    // The URL is already encoded; strict parsing keeps it exactly as written.
    const QUrl target = QUrl::fromEncoded(url.toLatin1(), QUrl::StrictMode);
    const QString host = hostOf(target);
    QNetworkRequest request(target);
    // This limit restarts whenever bytes move, so a slow trickle never trips it; the deadline
    // timer bounds the whole request.
    request.setTransferTimeout(m_transferTimeoutMs);
    if (!m_extraCas.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(m_extraCas);
        request.setSslConfiguration(ssl);
    }

    enum class Stop { None, Deadline, TooLarge } stop = Stop::None;
    QByteArray body;
    QList<QSslError> sslErrors;
    const int deadlineMs = requestTimeoutMs();
    // The caller owns the reply. The stop, body and sslErrors variables are declared earlier
    // because the handlers hold references to them, so they outlive it.
    std::unique_ptr<QNetworkReply> reply(m_network->get(request));
    QNetworkReply *r = reply.get();
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, r, [&] {
        // Set before abort(), which finishes the reply with OperationCanceledError; without the
        // mark this would be reported as inactivity.
        stop = Stop::Deadline;
        r->abort();
    });
    // Read as the bytes come, never more than one byte past the cap, so the cap bounds the memory too.
    auto drain = [&] {
        if (stop != Stop::None)
            return;
        // With a cap of 10 and 8 bytes held, up to 3 are read: an 11th byte proves the excess,
        // while exactly 10 still pass.
        body += r->read(m_maxReplyBytes + 1 - body.size());
        if (body.size() > m_maxReplyBytes) {
            stop = Stop::TooLarge;
            r->abort();
        }
    };
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [&] {
        // Refuses on the announced length before the body is read; a reply without one is left to
        // the count in drain.
        const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
        if (stop == Stop::None && length.isValid() && length.toLongLong() > m_maxReplyBytes) {
            stop = Stop::TooLarge;
            r->abort();
        }
    });
    QObject::connect(r, &QIODevice::readyRead, r, drain);
    // The errors are only noted for the message; they are not ignored, so the handshake still
    // fails.
    QObject::connect(r, &QNetworkReply::sslErrors, r, [&](const QList<QSslError> &errors) { sslErrors = errors; });
    QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(deadlineMs);
    // If finished was already emitted, nothing would ever quit the loop.
    if (!r->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    deadline.stop();
    // Picks up bytes still buffered at the end; it can itself find the reply too large, so it must
    // precede the switch.
    drain();

    switch (stop) {
    case Stop::Deadline:
        setFailure(Failure::Deadline,
            tr("No complete reply came from %1 within %2 seconds.").arg(host, secondsText(deadlineMs)));
        break;
    case Stop::TooLarge:
        setFailure(Failure::TooLarge,
            tr("The reply from %1 was larger than %2 MB; it was not read.")
                .arg(host)
                .arg(m_maxReplyBytes / (1024.0 * 1024.0), 0, 'g', 4));
        break;
    case Stop::None:
        // An HTTP error body is returned with the failure still None.
        if (deliversBody(*r))
            return body;
        break;
    }
    if (m_failure == Failure::None) {
        const QString reason = sentence(withoutUrls(r->errorString(), host));
        switch (r->error()) {
        case QNetworkReply::ConnectionRefusedError:
            setFailure(Failure::Refused, tr("The connection to %1 was refused.").arg(host));
            break;
        case QNetworkReply::HostNotFoundError:
            setFailure(Failure::HostNotFound, tr("The host %1 was not found.").arg(host));
            break;
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError: // the transfer time-out; nothing else cancels a request
            setFailure(Failure::Inactivity,
                tr("The connection to %1 timed out: nothing came for %2 seconds.")
                    .arg(host, secondsText(m_transferTimeoutMs)));
            break;
        case QNetworkReply::SslHandshakeFailedError: {
            QStringList why;
            for (const QSslError &e : std::as_const(sslErrors))
                why << e.errorString();
            setFailure(Failure::Tls,
                tr("The secure connection to %1 could not be set up: %2")
                    .arg(host, why.isEmpty() ? reason : sentence(withoutUrls(why.join(QStringLiteral("; ")), host))));
            break;
        }
        case QNetworkReply::RemoteHostClosedError:
            setFailure(Failure::Closed, tr("%1 closed the connection before the reply was complete.").arg(host));
            break;
        default:
            // Reached with codes from 201 up when the status was missing or below 400; lower codes
            // are remaining connection or proxy failures.
            if (r->error() >= QNetworkReply::ContentAccessDenied)
                setFailure(Failure::Unreadable, tr("The reply from %1 could not be read: %2").arg(host, reason));
            else
                setFailure(Failure::Other, tr("The request to %1 failed: %2").arg(host, reason));
            break;
        }
    }
    qCInfo(lcSync, "Request to Toodledo failed: %s", qPrintable(m_failureText));
    return std::nullopt;
}
