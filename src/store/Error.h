// The program's error value: a domain, a code and a user-readable description, optionally with detailed errors
// (a save that failed for several records) and extra information. Lower layers make descriptions with
// QCoreApplication::translate so the user sees the same English texts the widgets would.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

class Error
{
public:
    Error() = default;
    Error(const QString &domain, int code, const QString &description = QString(), const QVariantMap &userInfo = {})
        : m_domain(domain)
        , m_code(code)
        , m_description(description)
        , m_userInfo(userInfo)
    { }

    bool isNull() const { return m_domain.isEmpty() && m_code == 0; }
    QString domain() const { return m_domain; }
    int code() const { return m_code; }
    QString localizedDescription() const;
    QVariantMap userInfo() const { return m_userInfo; }
    QList<Error> detailedErrors() const { return m_detailed; }
    void setDetailedErrors(const QList<Error> &errors) { m_detailed = errors; }
    void setUserInfo(const QVariantMap &info) { m_userInfo = info; }

    // One line for logs: "Domain (code): description".
    QString toString() const;

    // Store error domain and codes.
    static inline const QString StoreDomain = QStringLiteral("BrevionStoreErrorDomain");
    enum StoreCode {
        StoreOpenFailed = 1, // file cannot be opened or is not a store
        StoreSchemaMismatch = 2, // a store of another schema version
        StoreDamaged = 3, // the file fails SQLite's integrity check
        StoreFolderFailed = 4, // the store folder cannot be created
        NoStore = 5, // coordinator has no store: queries and saves fail with this
        StoreReadOnly = 6, // the file or its folder cannot be written (read-only mount, permissions)
        StoreBusy = 7, // another program holds a lock on the file that SQLite cannot wait out
        StoreInUse = 8, // another Brevion holds the store's lock file
        QueryFailed = 10,
        SaveFailed = 11,
        MergeConflict = 12,
        PredicateInvalid = 20,
    };

private:
    QString m_domain;
    int m_code = 0;
    QString m_description;
    QVariantMap m_userInfo;
    QList<Error> m_detailed;
};

Q_DECLARE_METATYPE(Error)
