// The service client's blocking GET: every request has a total deadline and a cap on the size of its reply, so a
// server that trickles, stalls or never stops sending cannot hang the sync or fill the memory. Certificates are
// verified in the ordinary way (with extra authorities a caller adds, as tests do). When no reply can be read,
// failureText() says in one sentence what failed: a refused connection, a time-out, the TLS handshake, the size cap.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <memory>
#include <optional>

class QNetworkAccessManager;

class TDTransport
{
public:
    // A page of 1000 tasks is under 1 MB; nothing the service sends comes near this.
    static constexpr qint64 DefaultMaxReplyBytes = 16 * 1024 * 1024;
    static constexpr int DefaultRequestTimeoutSeconds = 60;

    enum class Failure { None, Refused, HostNotFound, Deadline, Inactivity, TooLarge, Tls, Closed, Unreadable, Other };

    TDTransport();
    ~TDTransport();
    TDTransport(const TDTransport &) = delete;
    TDTransport &operator=(const TDTransport &) = delete;

    // The longest a request may go without receiving a byte (60 s by default).
    void setTransferTimeout(int milliseconds) { m_transferTimeoutMs = milliseconds; }
    // The longest a request may take from start to last byte; 0 takes the ToodledoRequestTimeout setting.
    void setRequestTimeout(int milliseconds) { m_requestTimeoutMs = milliseconds; }
    void setMaxReplyBytes(qint64 bytes) { m_maxReplyBytes = bytes; }
    void addCaCertificates(const QList<QSslCertificate> &certificates) { m_extraCas += certificates; }

    // The body of the reply, or std::nullopt when none could be read. A reply with an HTTP error status still
    // delivers its body, which the readers judge.
    std::optional<QByteArray> get(const QString &url);

    // What the last get() failed on; Failure::None and an empty text after a success.
    Failure failure() const { return m_failure; }
    QString failureText() const { return m_failureText; }

private:
    int requestTimeoutMs() const;
    void setFailure(Failure failure, const QString &text);

    std::unique_ptr<QNetworkAccessManager> m_network;
    int m_transferTimeoutMs = DefaultRequestTimeoutSeconds * 1000;
    int m_requestTimeoutMs = 0;
    qint64 m_maxReplyBytes = DefaultMaxReplyBytes;
    QList<QSslCertificate> m_extraCas;
    Failure m_failure = Failure::None;
    QString m_failureText;
};
