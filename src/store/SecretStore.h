// Where the service password and key live: the user's secure credential store, read and written by name. The
// calls are synchronous and may be made from any thread. An implementation never falls back to plain text.
#pragma once

#include "Error.h"

#include <QString>

class SecretStore
{
public:
    virtual ~SecretStore() = default;

    // Answers true and fills value (a null QString when there is no secret of that name) or false with error filled
    // when the store cannot be reached.
    virtual bool readSecret(const QString &name, QString *value, Error *error = nullptr) = 0;
    virtual bool writeSecret(const QString &name, const QString &value, Error *error = nullptr) = 0;
    // Deleting a secret that does not exist succeeds.
    virtual bool deleteSecret(const QString &name, Error *error = nullptr) = 0;

    static inline const QString Domain = QStringLiteral("BrevionSecretStoreErrorDomain");
    enum Code {
        Unavailable = 1, // no secure store on this machine (or it did not answer in time)
        AccessDenied = 2, // the user refused, or the store stayed locked
        Failed = 3, // any other failure of the store
    };
};
