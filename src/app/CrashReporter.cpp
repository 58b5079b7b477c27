/*
 * Writes the signal and stack of a crashing process to a text file and sends such files off at a
 * later launch. install() fills a static path buffer before it registers the handler, which has no
 * object to ask. sendPendingReports() passes the files on either to m_sender, one by one, or to
 * postInBackground(), which returns before the answers arrive. Either way a file is deleted only
 * once it was accepted.
 */
#include "app/CrashReporter.h"

#include "app/AppLogging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <memory>

#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#ifndef BREVION_CRASH_REPORT_URL
#define BREVION_CRASH_REPORT_URL ""
#endif

namespace {
// Everything the handler touches is prepared beforehand: inside a signal handler only async-signal-safe calls.
char s_reportPath[4096];
bool s_installed = false;

void writeText(int fd, const char *text)
{
    ssize_t ignored = ::write(fd, text, std::strlen(text));
    Q_UNUSED(ignored);
}

// The heap and locks may be in any state here, so it formats in stack arrays and writes straight
// to the descriptor. If the file cannot be opened, the signal is still passed on.
void crashHandler(int signal)
{
    const int fd = ::open(s_reportPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        writeText(fd, "Brevion crashed with signal ");
        char number[16];
        int n = 0;
        int value = signal;
        char reversed[16];
        // Digits come out lowest first: 15 leaves '5', '1' and is turned round to "15" below. The
        // bound of 15 digits keeps a byte for the terminator.
        do {
            reversed[n++] = char('0' + value % 10);
            value /= 10;
        } while (value > 0 && n < 15);
        for (int i = 0; i < n; ++i)
            number[i] = reversed[n - 1 - i];
        number[n] = '\0';
        writeText(fd, number);
        writeText(fd, "\n");
        void *frames[64];
        const int count = backtrace(frames, 64);
        backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    // With the default action back in place, the second raise ends the process as an unhandled
    // signal would; without it, raise() would lead back here.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
} // namespace

CrashReporter::CrashReporter(const QString &dataFolder, QObject *parent)
    : QObject(parent)
    , m_folder(QDir(dataFolder).filePath(QStringLiteral("CrashReports")))
{ }

void CrashReporter::install()
{
    QDir().mkpath(m_folder);
    // One file per process; the pid keeps two crashed runs apart.
    const QByteArray path = QFile::encodeName(
        QDir(m_folder).filePath(QStringLiteral("crash-%1.txt").arg(QCoreApplication::applicationPid())));
    // 4095 bytes and the terminator just fit; a longer path leaves the buffer as it was.
    if (path.size() >= int(sizeof(s_reportPath)))
        return;
    std::memcpy(s_reportPath, path.constData(), size_t(path.size()) + 1);
    if (s_installed)
        return;
    s_installed = true;
    // backtrace() loads its helper library on first use, which is not safe inside a handler: do it now.
    void *frame[1];
    backtrace(frame, 1);
    for (int signal : { SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL })
        std::signal(signal, crashHandler);
}

QStringList CrashReporter::pendingReports() const
{
    QStringList reports;
    const QDir dir(m_folder);
    for (const QString &name : dir.entryList({ QStringLiteral("crash-*.txt") }, QDir::Files, QDir::Name)) {
        const QString path = dir.filePath(name);
        // Leaves out the file this process would write itself, which works only after install()
        // has stored its name.
        if (QFile::encodeName(path) != QByteArray(s_reportPath))
            reports << path;
    }
    return reports;
}

QString CrashReporter::endpoint()
{
    return QStringLiteral(BREVION_CRASH_REPORT_URL);
}

void CrashReporter::postPendingReports(const QUrl &url)
{
    postInBackground(pendingReports(), url);
}

void CrashReporter::postInBackground(const QStringList &reports, const QUrl &url)
{
    // Never blocks the launch: each report goes up on its own and stays on disk unless the endpoint took it.
    // The reporter may be gone before the answers come; the posts go on without it.
    auto *network = new QNetworkAccessManager(QCoreApplication::instance());
    // Shared by all copies of oneDone and set to the full number before the first post, so an
    // unreadable report cannot end the batch early: of three, one unreadable leaves 2, and the two
    // answers bring it to 0.
    auto pending = std::make_shared<int>(int(reports.size()));
    QPointer<CrashReporter> self(this);
    auto oneDone = [network, pending, self] {
        if (--*pending > 0)
            return;
        network->deleteLater();
        if (self)
            Q_EMIT self->postingFinished();
    };
    for (const QString &path : reports) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            oneDone();
            continue;
        }
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain; charset=utf-8"));
        // A stalled transfer is aborted after 30 seconds and so still reaches finished(), which
        // the count relies on.
        request.setTransferTimeout(30000);
        QNetworkReply *reply = network->post(request, file.readAll());
        QObject::connect(reply, &QNetworkReply::finished, network, [reply, path, oneDone] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
                QFile::remove(path);
            else
                qCInfo(lcUi).noquote() << "Crash report kept:" << path << reply->errorString();
            reply->deleteLater();
            oneDone();
        });
    }
    if (reports.isEmpty()) {
        network->deleteLater();
        // Queued, so a caller that connects right after this call still gets the signal.
        QMetaObject::invokeMethod(this, &CrashReporter::postingFinished, Qt::QueuedConnection);
    }
}

int CrashReporter::sendPendingReports()
{
    const QStringList reports = pendingReports();
    if (reports.isEmpty())
        return 0;
    if (!m_sender) {
        const QUrl url(endpoint());
        if (!url.isValid() || url.isEmpty()) {
            qCInfo(lcUi).noquote() << "Crash reports kept (no endpoint in this build):"
                                   << reports.join(QStringLiteral(", "));
            return 0;
        }
        postInBackground(reports, url);
        return 0;
    }
    int sent = 0;
    for (const QString &report : reports) {
        if (m_sender(report)) {
            QFile::remove(report);
            ++sent;
        }
    }
    return sent;
}
