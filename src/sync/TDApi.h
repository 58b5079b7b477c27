// The client of the Toodledo service's version-1 API: the request frame (method calls in the URL, values
// percent-encoded), the log-in and the access key with its three-hour cache, account and server information, and
// the list fetches and record changes. Requests block the calling thread; one client is used by one thread.
// The cached key lives in the secret store with a note of the account it was made for, so that a key made for one
// account is never sent on behalf of another.
#pragma once

#include "GtdApi.h"
#include "TDParser.h"
#include "TDTransport.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>

#include <memory>

class SecretStore;

class TDApi : public GtdApi
{
public:
    static inline const QString ErrorDomain = QStringLiteral("ToodledoApiErrorDomain");
    static inline const QString ApplicationId = QStringLiteral("Brevion-MacOS");
    // The settings key that remembers which user id the cached key belongs to.
    static inline const QString KeyUserIdSettingKey = QStringLiteral("toodledoKeyUserId");
    static constexpr qint64 KeyLifetimeSeconds = 10800;
    enum Code {
        TransportFailed = 20,
        NotAuthenticated = 30, // also a bad reply, a failed login and some transport failures
        InvalidRecord = 40,
        // getFolders answered with the service's error reply (the hourly limit): the sync stops and tells the user.
        ServiceRefused = 50,
        UserIdBlank = 110,
        UserIdNotFound = 120,
        AccountNotCreated = 210,
        FolderAddFailed = 300,
        FolderDeleteFailed = 310,
        FolderEditFailed = 410,
        ContextAddFailed = 510,
        ContextDeleteFailed = 520,
        ContextEditFailed = 530,
        ModificationDatesFailed = -1,
    };

    using Parameters = QList<QPair<QString, QString>>;

    // secrets holds the cached key (toodledoKey); with none, Settings::secretStore() is used, and with no store at
    // all no key is cached and every client asks for a new one.
    explicit TDApi(SecretStore *secrets = nullptr);
    ~TDApi() override;

    // Transport knobs: the transfer time-out (the longest wait for a byte, 60 s by default), the total deadline of a
    // request (the ToodledoRequestTimeout setting unless set here), and extra certificate authorities to trust
    // beside the system's (tests trust the emulator's own authority this way; verification itself stays on).
    void setTransferTimeout(int milliseconds) { m_transport.setTransferTimeout(milliseconds); }
    void setRequestTimeout(int milliseconds) { m_transport.setRequestTimeout(milliseconds); }
    void addCaCertificates(const QList<QSslCertificate> &certificates) { m_transport.addCaCertificates(certificates); }
    // How the task reader turns a context title into a local contextID; the sync gives a lookup in its own store
    // context (DataUtilitiesGtd::contextLookup). Without one every task gets context 0.
    void setContextLookup(TDTasksParser::ContextLookup lookup) { m_contextLookup = std::move(lookup); }

    // --- GtdApi
    bool isAuthenticated() const override;
    QString identifier() const override { return QStringLiteral("syncservice.toodledo"); }
    bool initWithUsername(const QString &username, const QString &password, Error *error = nullptr) override;
    std::optional<QList<GtdTask>> getTasks(Error *error = nullptr) override;
    std::optional<QList<GtdTask>> getTasksAfterDate(const QDateTime &date, Error *error = nullptr);
    std::optional<QList<GtdTask>> getDeleted(Error *error = nullptr) override;
    std::optional<QList<GtdFolder>> getFolders(Error *error = nullptr) override;
    std::optional<QList<GtdContext>> getContexts(Error *error = nullptr) override;
    std::optional<QList<GtdNote>> getNotes(Error *error = nullptr) override;
    qint64 addTask(const GtdTask *task, Error *error = nullptr) override;
    bool editTask(const GtdTask *task, Error *error = nullptr) override;
    bool deleteTask(const GtdTask *task, Error *error = nullptr) override;
    qint64 addFolder(const GtdFolder *folder, Error *error = nullptr) override;
    bool editFolder(const GtdFolder *folder, Error *error = nullptr) override;
    bool deleteFolder(const GtdFolder *folder, Error *error = nullptr) override;
    qint64 addContext(const GtdContext *context, Error *error = nullptr) override;
    bool editContext(const GtdContext *context, Error *error = nullptr) override;
    bool deleteContext(const GtdContext *context, Error *error = nullptr) override;
    qint64 addNote(const GtdNote *note, Error *error = nullptr) override;
    bool editNote(const GtdNote *note, Error *error = nullptr) override;
    bool deleteNote(const GtdNote *note, Error *error = nullptr) override;
    std::optional<QHash<QString, QString>> getLastModificationsDates(Error *error = nullptr) override;

    // --- the frame
    // The service's API host followed by "/api.php?method=<name>;".
    QString methodAddress(const QString &method) const;
    // Always HTTPS: these requests (the user-id look-up, the token) carry the password or what the key is made of.
    QString requestForURLString(const QString &methodAddress, const Parameters &parameters) const;
    // Obtains the key first (which may send a token request); "key=;" when none could be made. HTTPS for a Pro
    // account: by its loaded account record, or before one is loaded by the ToodledoAccountPro setting.
    QString authenticatedRequestForURLString(const QString &methodAddress, const Parameters &parameters);
    static QString percentEncode(const QString &value);

    // The access key, made anew when the cached one is missing, older than three hours or another account's.
    QString key();
    void setPasswordHashWithPassword(const QString &password);
    std::optional<QString> getUserIdForUsername(const QString &username, const QString &password);
    bool loadServerInfos();
    bool loadAccountInfo();
    QDateTime serverDateAsLocal(const QDateTime &date) const;
    std::optional<QString> createAccount(const QString &email, const QString &password, Error *error = nullptr);

    QString userId() const { return m_userId; }
    QString passwordHash() const { return m_passwordHash; }
    QDateTime keyValidity() const { return m_keyValidity; }
    double servertimeDifference() const { return m_servertimeDifference; }
    std::optional<QHash<QString, QString>> accountInfo() const { return m_accountInfo; }
    void setAccountInfo(const std::optional<QHash<QString, QString>> &info) { m_accountInfo = info; }

    // The transport: the body of a GET, or std::nullopt when the transfer failed; lastTransportFailure() then says
    // what failed, in a sentence that names the host but never the URL (which carries the key or the password).
    std::optional<QByteArray> sendRequest(const QString &url);
    QString lastTransportFailure() const { return m_transport.failureText(); }

    // How one record change reports each failure (see recordChange).
    struct Change;

private:
    template<typename Record>
    std::optional<QList<Record>> listFetch(
        const QString &method, const Parameters &parameters, const char *suffix, Error *error);
    // Runs the record-change shape; answers the confirmed text, or std::nullopt with the error filled per the table.
    std::optional<QString> recordChange(const Change &change, const Parameters &parameters, Error *error);
    // The authenticated request of the method, sent; see useHttps() for the scheme.
    std::optional<QByteArray> sendAuthenticated(const QString &method, const Parameters &parameters);
    QString cachedKeyFromStorage(QDateTime *made);
    void storeKey(const QString &key);
    bool useHttps() const;
    // The description of a failure to send an operation's request: what failed in transport, after the action.
    QString transportFailure(const char *suffix) const;

    SecretStore *m_secrets;
    TDTransport m_transport;
    TDTasksParser::ContextLookup m_contextLookup;
    // Why the last key() made none, when its token request failed in transport; empty otherwise.
    QString m_keyTransportFailure;

    QString m_userId;
    QString m_key;
    QDateTime m_keyValidity;
    QString m_passwordHash;
    double m_servertimeDifference = 0;
    std::optional<QHash<QString, QString>> m_accountInfo;
};
