// SecretStore over QtKeychain (the Secret Service on Linux: gnome-keyring, KWallet), service name "Brevion". Every
// job runs on one worker thread shared by all instances, with its own event loop, so callers on any thread simply
// block until the job ends or times out. Needs a QCoreApplication. There is never a plain-text fallback: without a
// secure store the calls fail.
#pragma once

#include "store/SecretStore.h"

#include <QString>

class KeychainSecretStore : public SecretStore
{
public:
    explicit KeychainSecretStore(const QString &service = QStringLiteral("Brevion"), int timeoutMs = 20000);
    ~KeychainSecretStore() override;

    bool readSecret(const QString &name, QString *value, Error *error = nullptr) override;
    bool writeSecret(const QString &name, const QString &value, Error *error = nullptr) override;
    bool deleteSecret(const QString &name, Error *error = nullptr) override;

private:
    struct Result;
    enum class Op { Read, Write, Delete };
    Result run(Op op, const QString &name, const QString &value);

    QString m_service;
    int m_timeoutMs;
};
