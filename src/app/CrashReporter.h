// Crash capture: a handler for the fatal signals writes a short report (signal and stack) into the data folder's
// "CrashReports"; at the next launch pending reports are handed to the sender. The build names the sender's
// endpoint (BREVION_CRASH_REPORT_URL); with none, reports are kept where they are for the user to send by hand.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QUrl;

class CrashReporter : public QObject
{
    Q_OBJECT
public:
    explicit CrashReporter(const QString &dataFolder, QObject *parent = nullptr);

    // Installs the signal handlers (once per process; the latest reporter's folder is used).
    void install();
    QString reportFolder() const { return m_folder; }
    QStringList pendingReports() const;

    // Hands each pending report to the sender; a report is removed once the sender answers true.
    using Sender = std::function<bool(const QString &reportPath)>;
    void setSender(Sender sender) { m_sender = std::move(sender); }
    // The endpoint of this build ("" when none); set with -DBREVION_CRASH_REPORT_URL="\"https://...\"".
    static QString endpoint();
    // With a sender: hands every report over now and answers how many it took. With none but an endpoint: posts
    // each report to the endpoint in the background (removed once the endpoint answers 2xx) and answers 0.
    int sendPendingReports();
    // Posts every pending report to url in the background; postingFinished() follows once every one is answered.
    void postPendingReports(const QUrl &url);

Q_SIGNALS:
    // Every report of a background post has been answered (and removed when the endpoint took it).
    void postingFinished();

private:
    void postInBackground(const QStringList &reports, const QUrl &url);

    QString m_folder;
    Sender m_sender;
};
