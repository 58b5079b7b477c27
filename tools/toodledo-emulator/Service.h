// The accounts and records of the emulated service, and the version-1 API methods that read and change them.
// Transport, faults and control requests live in HttpServer; this class only turns a request into a reply body.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <deque>
#include <vector>

namespace emulator {

// The parameters of one request in the order they came, names and values percent-decoded.
class Params
{
public:
    static Params fromQuery(const QByteArray &query, char separator);
    static QString percentDecode(const QByteArray &text);

    bool contains(const QString &name) const;
    // The first value of the name; a repeated parameter (getAccountInfo's second key) keeps the first.
    QString value(const QString &name, const QString &fallback = QString()) const;
    qint64 number(const QString &name, qint64 fallback = 0) const;
    const QList<QPair<QString, QString>> &items() const { return m_items; }

private:
    QList<QPair<QString, QString>> m_items;
};

struct Folder
{
    qint64 id = 0;
    QString title;
    bool isPrivate = false;
    bool archived = false;
    qint64 order = 0;
};

struct Context
{
    qint64 id = 0;
    QString title;
};

struct Task
{
    qint64 id = 0;
    qint64 parent = 0;
    QString title;
    QString tag;
    qint64 folder = 0;
    qint64 context = 0;
    qint64 goal = 0;
    QDate added;
    qint64 modified = 0; // seconds since 1970
    QDate startdate;
    QDate duedate;
    QString duetime;
    QString starttime;
    qint64 reminder = 0;
    QDate completed;
    qint64 repeat = 0;
    QString repAdvanced;
    qint64 status = 0;
    bool star = false;
    qint64 priority = 0;
    qint64 length = 0;
    qint64 timer = 0;
    QString note;
};

struct DeletedTask
{
    qint64 id = 0;
    qint64 stamp = 0;
};

struct Token
{
    QString token;
    qint64 issued = 0;
};

struct Account
{
    QString email;
    // Only the MD5 of the password is kept: it is all the key check needs, and a dump never shows the password.
    QString passwordHash;
    QString userid;
    QString alias;
    bool pro = false;
    qint64 timezone = 0;
    qint64 dateformat = 0;
    qint64 hidemonths = 6;
    qint64 hotlistpriority = 3;
    qint64 hotlistduedate = 2;
    qint64 lastaddedit = 0;
    qint64 lastdelete = 0;
    qint64 lastfolderedit = 0;
    qint64 lastcontextedit = 0;
    qint64 lastgoaledit = 0;
    std::vector<Folder> folders;
    std::vector<Context> contexts;
    std::vector<Task> tasks;
    std::vector<DeletedTask> deleted;
    // Not part of the saved state: a token lives only as long as the emulator runs.
    std::vector<Token> tokens;
    std::deque<qint64> tokenRequests;
    QString forcedToken;
};

class Service
{
public:
    static constexpr qint64 kTokenLifetime = 4 * 3600;

    Service();

    // Replaces the whole state from the state-file shape; false with a message when it does not read.
    bool loadState(const QJsonObject &state, QString *message);
    QJsonObject dumpState() const;

    // One API call: the reply body, starting with the XML declaration. secure is true over HTTPS.
    QByteArray handle(const Params &params, bool secure);

    // The emulator's clock: the system clock moved by an offset, so that tests can let tokens expire.
    qint64 now() const;
    void setTimeOffset(qint64 seconds) { m_timeOffset = seconds; }
    qint64 timeOffset() const { return m_timeOffset; }
    // The service's own time zone, as an offset from UTC in seconds; all its time stamps are written in it.
    void setUtcOffset(int seconds) { m_utcOffset = seconds; }
    int utcOffset() const { return m_utcOffset; }
    void setTokenLimit(int perHour) { m_tokenLimit = perHour; }
    int tokenLimit() const { return m_tokenLimit; }
    // The next getToken for this user answers this token instead of a random one.
    bool forceToken(const QString &userid, const QString &token);

    static QByteArray errorReply(const QString &text);
    static QString md5Hex(const QString &text);

private:
    Account *accountByEmail(const QString &email);
    Account *accountByUserid(const QString &userid);
    // The account whose live token makes the key; sets *token to it.
    Account *accountForKey(const QString &key, const Token **token);

    QByteArray getUserid(const Params &p);
    QByteArray getToken(const Params &p);
    QByteArray createAccount(const Params &p);
    QByteArray getServerInfo(const Token &token);
    QByteArray getAccountInfo(const Account &a);
    QByteArray getFolders(const Account &a);
    QByteArray addFolder(Account &a, const Params &p);
    QByteArray editFolder(Account &a, const Params &p);
    QByteArray deleteFolder(Account &a, const Params &p);
    QByteArray getContexts(const Account &a);
    QByteArray addContext(Account &a, const Params &p);
    QByteArray editContext(Account &a, const Params &p);
    QByteArray deleteContext(Account &a, const Params &p);
    QByteArray getTasks(const Account &a, const Params &p);
    QByteArray addTask(Account &a, const Params &p);
    QByteArray editTask(Account &a, const Params &p);
    QByteArray deleteTask(Account &a, const Params &p);
    QByteArray getDeleted(const Account &a, const Params &p);

    // Applies the task fields present in the request; false with an error text for a bad value.
    bool applyTaskParams(const Account &a, Task &t, const Params &p, QString *error);
    QByteArray taskXml(const Account &a, const Task &t, qint64 children) const;

    QString formatStamp(qint64 secs) const;
    QString formatDate(const QDate &date) const;
    QDate today() const;
    // A service time stamp ("yyyy-MM-dd HH:mm:ss" or a day) read in the service's zone; -1 when it does not read.
    qint64 parseStamp(const QString &text) const;
    qint64 newId() { return m_nextId++; }

    std::vector<Account> m_accounts;
    qint64 m_nextId = 1000;
    qint64 m_timeOffset = 0;
    int m_utcOffset = 0;
    int m_tokenLimit = 10;
};

} // namespace emulator
