// toodledo-emulator: a local stand-in for the Toodledo service's version-1 API, for tests and for trying sync
// without an account. See README.md in this folder for the command line and the control endpoints.

#include "HttpServer.h"
#include "Service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Index 0 is the end the event loop reads and index 1 the end onSignal writes. Both stay -1 until
// main creates the socket pair.
int signalPipe[2] = { -1, -1 };

// Runs in signal context, where only async-signal-safe calls are allowed, so it just passes the
// number on with write(); Qt calls, allocation or stdio here could deadlock. The notifier in main
// does the real work.
void onSignal(int number)
{
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// QSaveFile writes to a temporary file and renames it on commit(), so a failed dump leaves an
// earlier one intact. commit() also returns false if a previous write failed, which is why the
// result of write() is not checked.
bool writeDump(const emulator::Service &service, const QString &file)
{
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(QJsonDocument(service.dumpState()).toJson());
    return out.commit();
}

int fail(const QString &message)
{
    std::fprintf(stderr, "toodledo-emulator: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("toodledo-emulator"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Emulates the Toodledo service's version-1 API on loopback."));
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port to listen on (0 picks a free one)."),
        QStringLiteral("P"), QStringLiteral("0"));
    const QCommandLineOption bind(QStringLiteral("bind"), QStringLiteral("Address to listen on."),
        QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption https(
        QStringLiteral("https"), QStringLiteral("Also speak TLS on the same port (needs --cert and --key)."));
    const QCommandLineOption cert(
        QStringLiteral("cert"), QStringLiteral("Server certificate chain (PEM)."), QStringLiteral("FILE"));
    const QCommandLineOption key(
        QStringLiteral("key"), QStringLiteral("Server private key (PEM, RSA or EC)."), QStringLiteral("FILE"));
    const QCommandLineOption state(
        QStringLiteral("state"), QStringLiteral("JSON file that seeds the accounts."), QStringLiteral("FILE"));
    const QCommandLineOption dump(QStringLiteral("dump"),
        QStringLiteral("Write the state here on SIGUSR1 and when stopping."), QStringLiteral("FILE"));
    const QCommandLineOption timeOffset(QStringLiteral("time-offset"),
        QStringLiteral("Seconds added to the system clock."), QStringLiteral("S"), QStringLiteral("0"));
    const QCommandLineOption utcOffset(QStringLiteral("utc-offset"),
        QStringLiteral("The service's time zone as seconds east of UTC."), QStringLiteral("S"), QStringLiteral("0"));
    const QCommandLineOption tokenLimit(QStringLiteral("token-limit"),
        QStringLiteral("Token requests per user per hour before refusing."), QStringLiteral("N"), QStringLiteral("10"));
    parser.addOptions({ port, bind, https, cert, key, state, dump, timeOffset, utcOffset, tokenLimit });
    parser.process(app);

    // Reads the option as a decimal number. Empty, non-numeric or 64-bit overflowing text gives
    // false, so callers test the result before they look at the range.
    auto integer = [&](const QCommandLineOption &option, qint64 *out) {
        bool ok = false;
        *out = parser.value(option).toLongLong(&ok);
        return ok;
    };
    qint64 portNumber = 0, offset = 0, zone = 0, limit = 0;
    // The upper bound protects the quint16 cast at listen(): 65536 would wrap to 0 and silently
    // pick a free port.
    if (!integer(port, &portNumber) || portNumber < 0 || portNumber > 65535)
        return fail(QStringLiteral("--port takes 0 to 65535"));
    // Zones run to 14 hours either way, so 50400 is accepted and 50401 refused; this also keeps
    // the cast to int exact. A token limit of 0 passes.
    if (!integer(timeOffset, &offset) || !integer(utcOffset, &zone) || !integer(tokenLimit, &limit) || limit < 0
        || zone < -14 * 3600 || zone > 14 * 3600)
        return fail(QStringLiteral("--time-offset, --utc-offset and --token-limit take whole numbers"));

    emulator::Service service;
    service.setTimeOffset(offset);
    service.setUtcOffset(static_cast<int>(zone));
    service.setTokenLimit(static_cast<int>(limit));
    if (parser.isSet(state)) {
        QFile file(parser.value(state));
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1").arg(file.fileName()));
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        // A parse error yields a null document, so this one test catches both malformed text and
        // valid JSON with another top level, such as an array.
        if (!doc.isObject())
            return fail(QStringLiteral("%1 is not a JSON object: %2").arg(file.fileName(), error.errorString()));
        QString message;
        if (!service.loadState(doc.object(), &message))
            return fail(QStringLiteral("%1: %2").arg(file.fileName(), message));
    }

    // Declared after service, whose address it takes, so it is destroyed first.
    emulator::HttpServer server(&service);
    if (parser.isSet(https)) {
        if (!parser.isSet(cert) || !parser.isSet(key))
            return fail(QStringLiteral("--https needs --cert and --key"));
        QString message;
        if (!server.setTls(parser.value(cert), parser.value(key), &message))
            return fail(message);
    }
    // Only literal addresses parse; a host name such as "localhost" gives a null address and is
    // refused below.
    const QHostAddress address(parser.value(bind));
    if (address.isNull())
        return fail(QStringLiteral("--bind takes an IP address"));
    if (!server.listen(address, static_cast<quint16>(portNumber)))
        return fail(QStringLiteral("cannot listen: %1").arg(server.errorString()));

    // Signals arrive on a socket pair so that the dump and the shutdown run on the event loop.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return fail(QStringLiteral("cannot create the signal pipe"));
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    const QString dumpFile = parser.value(dump);
    // The captured locals outlive the callback because main stays in exec(). One byte is read per
    // activation; if more are waiting, the notifier fires again, so signals are handled one at a
    // time.
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char number = 0;
        if (::read(signalPipe[0], &number, 1) != 1)
            return;
        // Comes before the signals are told apart, because both a dump request and a stop write
        // the state. A failed write is reported but does not prevent the shutdown.
        if (!dumpFile.isEmpty() && !writeDump(service, dumpFile))
            std::fprintf(stderr, "toodledo-emulator: cannot write %s\n", qPrintable(dumpFile));
        if (number == SIGUSR1) {
            std::printf("dumped\n");
            std::fflush(stdout);
            return;
        }
        // Reached for SIGTERM and SIGINT; quit() makes exec() return 0, which becomes the exit
        // status.
        server.close();
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Slow system calls interrupted by a signal are restarted where the system supports it,
    // instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    // The handlers go in only after the socket pair exists, so onSignal has a valid descriptor to
    // write to.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    // Writing to a connection the client has closed then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // Printed once listening and signal handling are both set up, so a parent process can wait for
    // this line. It gives the real port, which matters with --port 0, and the flush is needed
    // because piped stdout is block-buffered.
    std::printf("listening on %u\n", static_cast<unsigned>(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}
