// The emulator's listening socket: plain HTTP and TLS on the same port (told apart by the first byte the client
// sends, so that one API host serves both schemes), the request parsing, the faults tests switch on, and the
// control endpoints under /_emulator/.
#pragma once

#include "Service.h"

#include <QJsonArray>
#include <QSslConfiguration>
#include <QTcpServer>

#include <optional>

class QTcpSocket;

namespace emulator {

struct Fault
{
    enum class Mode { None, Limit, Drop, Stall, Malformed, Truncated, Empty };
    Mode mode = Mode::None;
    int after = 0; // requests that pass untouched before the fault starts
    int count = -1; // requests the fault applies to; -1 until cleared
    QString method; // only requests of this method, when set
    int seconds = 120;
    QString error;

    static std::optional<Mode> modeFromName(const QString &name);
    static QString modeName(Mode mode);
};

class HttpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit HttpServer(Service *service, QObject *parent = nullptr);

    // Enables TLS on the shared port; false with a message when the files do not load.
    bool setTls(const QString &certFile, const QString &keyFile, QString *message);
    void setFault(const Fault &fault) { m_fault = fault; }

    struct Reply
    {
        int status = 200;
        QByteArray contentType = "text/xml; charset=UTF-8";
        QByteArray body;
        Fault::Mode fault = Fault::Mode::None;
        int stallSeconds = 0;
    };

    // One complete request, already parsed; secure when it came over TLS.
    // Control requests are taken only from a loopback peer.
    Reply respond(
        const QByteArray &httpMethod, const QByteArray &target, const QByteArray &body, bool secure, bool loopbackPeer);

protected:
    void incomingConnection(qintptr handle) override;

private:
    void startConnection(qintptr handle, bool tls);
    Reply control(const QByteArray &path, const Params &query, const QByteArray &httpMethod, const QByteArray &body);
    // Takes the fault that applies to this API request, if any, and counts it down.
    Fault::Mode takeFault(const QString &method);

    Service *m_service;
    std::optional<QSslConfiguration> m_tls;
    Fault m_fault;
    QJsonArray m_requests;
    qint64 m_requestNumber = 0;
};

} // namespace emulator
