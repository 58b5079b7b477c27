// The keychain secret store against the real Secret Service of the test session (gnome-keyring, unlocked by
// tools/run-tests.sh), and against a private session bus with no Secret Service at all.
#include "common/TestEnvironment.h"

#include "platform/KeychainSecretStore.h"
#include "store/ManagedObjectContext.h"
#include "store/Settings.h"
#include "store/StoreStack.h"
#include "store/Tasks.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>

namespace {
// Set only in the environment of the process started by writeWithoutSecretServiceFailsClearly();
// init() reads it to tell child from parent.
const char childVariable[] = "BREVION_SECRETSTORE_CHILD";

// Every file below the folder whose bytes contain the needle.
QStringList filesContaining(const QString &folder, const QByteArray &needle)
{
    QStringList hits;
    // Hidden and system files are included, since a leaked secret could also sit in a dot file.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // The needle is compared as raw bytes, so callers pass text as UTF-8. Files that cannot be
        // opened are passed over.
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
            hits << path;
    }
    return hits;
}

// A random suffix keeps names apart from entries left in the keyring by other runs, and makes a
// secret value that cannot turn up in a file by chance.
QString unique(const char *prefix)
{
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A value in a D-Bus address: every byte outside its optionally-escaped set [-0-9A-Za-z_/.\*] becomes %XX.
QByteArray busAddressValue(const QString &path)
{
    // Letters, digits, '-', '.' and '_' stay as they are by default, and the first argument adds
    // '/', '\' and '*'. The second forces '~' to be escaped, which Qt would otherwise leave alone.
    // For example "/tmp/a b~" becomes "/tmp/a%20b%7E".
    return QFile::encodeName(path).toPercentEncoding("/\\*", "~");
}

bool haveSessionBus()
{
    return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
}
} // namespace

// The same executable runs in two roles: the normal run covers everything except the functions
// ending in "_child", and the process it starts on a private bus covers only those.
class TestSecretStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // Skips when role and function name disagree. In the normal run the variable is unset, so
        // writeReadDelete compares false with false and runs, while a "_child" function compares
        // false with true and is skipped.
        if (qEnvironmentVariableIsSet(childVariable) != QByteArray(QTest::currentTestFunction()).endsWith("_child"))
            QSKIP("runs only in (or only outside) the child process");
        // The child is exempt, because its bus comes from dbus-run-session.
        if (!qEnvironmentVariableIsSet(childVariable) && !haveSessionBus())
            QSKIP("needs the session bus and keyring of tools/run-tests.sh");
    }

    void writeReadDelete()
    {
        KeychainSecretStore store;
        const QString name = unique("brevion-test-");
        // Starts non-null, so the null check below proves that readSecret() cleared it. A missing
        // secret is a successful read with a null value, not an error.
        QString value = QStringLiteral("stale");
        Error error;
        QVERIFY2(store.readSecret(name, &value, &error), qPrintable(error.toString()));
        QVERIFY(value.isNull()); // nothing stored under that name yet
        // Non-ASCII letters, a space, quotes and a backslash must all survive the round trip.
        QVERIFY2(store.writeSecret(name, QStringLiteral("pä$$ wörd \"'\\"), &error), qPrintable(error.toString()));
        QVERIFY(store.readSecret(name, &value, &error));
        QCOMPARE(value, QStringLiteral("pä$$ wörd \"'\\"));
        // A second write under the same name replaces the value.
        QVERIFY(store.writeSecret(name, QStringLiteral("second"), &error));
        QVERIFY(store.readSecret(name, &value, &error));
        QCOMPARE(value, QStringLiteral("second"));
        QVERIFY(store.deleteSecret(name, &error));
        QVERIFY(store.readSecret(name, &value, &error));
        QVERIFY(value.isNull());
        QVERIFY(store.deleteSecret(name, &error)); // deleting nothing is fine
    }

    void callableFromAnyThread()
    {
        KeychainSecretStore store;
        const QString name = unique("brevion-thread-");
        bool wrote = false;
        QString readBack;
        // The worker writes to locals captured by reference; they are read only after wait() has
        // returned true, so the two threads never touch them at once.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            wrote = store.writeSecret(name, QStringLiteral("from a worker"));
            store.readSecret(name, &readBack);
        }));
        worker->start();
        QVERIFY(worker->wait(60000));
        QVERIFY(wrote);
        QCOMPARE(readBack, QStringLiteral("from a worker"));
        // Reading again from the main thread shows that the secret does not belong to the thread
        // that wrote it.
        QString onMain;
        QVERIFY(store.readSecret(name, &onMain));
        QCOMPARE(onMain, QStringLiteral("from a worker"));
        QVERIFY(store.deleteSecret(name));
    }

    void passwordAndKeyStayOutOfSettingsAndStore()
    {
        KeychainSecretStore store;
        // The store is set for the whole class, not for one Settings object, and is a local of
        // this function, so it must be unset before the function ends.
        Settings::setSecretStore(&store);
        const QString password = unique("pw-");
        const QString key = unique("key-");
        Settings settings;
        settings.setToodleDoUsername(QStringLiteral("ann@example.invalid"));
        Error error;
        QVERIFY2(settings.setToodleDoPassword(password, &error), qPrintable(error.toString()));
        QVERIFY2(settings.setToodledoKey(key, &error), qPrintable(error.toString()));
        // Puts the settings on disk, as the file is read directly further down.
        settings.sync();

        const QString folder = brevion::test::freshFolder(QStringLiteral("secrets"));
        {
            // The inner scope destroys the stack before its folder is searched.
            StoreStack stack(folder);
            stack.initializeDataStore();
            stack.managedObjectContext()->insertNew<Tasks>()->setNotes(QStringLiteral("nothing secret"));
            QVERIFY(stack.saveAction());
        }
        // A fresh object has to fetch both secrets again through the store.
        Settings again;
        QCOMPARE(again.toodleDoPassword(), password);
        QCOMPARE(again.toodledoKey(), key);

        QFile settingsFile(again.fileName());
        QVERIFY(settingsFile.open(QIODevice::ReadOnly));
        const QByteArray settingsBytes = settingsFile.readAll();
        // The user name is expected in plain text. Finding it proves that this is the file just
        // written, which gives the two absence checks their meaning.
        QVERIFY(settingsBytes.contains("ann@example.invalid"));
        QVERIFY(!settingsBytes.contains(password.toUtf8()));
        QVERIFY(!settingsBytes.contains(key.toUtf8()));
        // The store file and its journal, and anything else the program wrote under its folders.
        QVERIFY(QFile::exists(folder + QStringLiteral("/Brevion.bvn")));
        for (const QString &root : { folder, QFileInfo(again.fileName()).absolutePath() }) {
            QCOMPARE(filesContaining(root, password.toUtf8()), QStringList());
            QCOMPARE(filesContaining(root, key.toUtf8()), QStringList());
        }

        // A null string removes the stored secret, as the null read below confirms.
        QVERIFY(again.setToodleDoPassword(QString()));
        QVERIFY(again.setToodledoKey(QString()));
        QVERIFY(again.toodleDoPassword().isNull());
        Settings::setSecretStore(nullptr);
    }

    void writeWithoutSecretServiceFailsClearly()
    {
        // A private session bus that can start no services, so nothing answers for the Secret Service.
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        const QString config = scratch.filePath(QStringLiteral("bus.conf"));
        const QString socketDir = scratch.filePath(QStringLiteral("bus"));
        QVERIFY(QDir().mkpath(socketDir));
        {
            // The scope closes the file, which flushes it, before the bus daemon reads it.
            QFile f(config);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // No service directory is listed, so the daemon has nothing to activate. The policy
            // lets any client own names and send messages, so a failure in the child comes from
            // the absent service and not from a refusal.
            f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:dir="
                + busAddressValue(socketDir)
                + "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        }
        // The child's temporary files go below the scratch folder, where they can be searched once
        // it has finished.
        const QString childTmp = scratch.filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(childTmp));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
        env.insert(QStringLiteral("TMPDIR"), childTmp);
        // Without these two variables the child cannot find its way back to the outer session's
        // bus or keyring.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Starts a bus from the config, runs this same executable on it with a single test
        // function, and exits with that program's status.
        child.start(QStringLiteral("dbus-run-session"),
            { QStringLiteral("--config-file=") + config, QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                QStringLiteral("writeWithoutSecretService_child") });
        QVERIFY2(child.waitForFinished(120000), "the child did not finish");
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        // A skipped test also exits with 0, so only the PASS line proves that the child function
        // really ran.
        QVERIFY2(output.contains("PASS   : TestSecretStore::writeWithoutSecretService_child()"), output.constData());
        QCOMPARE(filesContaining(childTmp, "plain-text-must-not-appear"), QStringList());
    }

    // Runs in the child on the private bus.
    void writeWithoutSecretService_child()
    {
        KeychainSecretStore store(QStringLiteral("Brevion"), 30000);
        Error error;
        QVERIFY(!store.writeSecret(
            QStringLiteral("ToodleDoPassword"), QStringLiteral("plain-text-must-not-appear"), &error));
        QCOMPARE(error.domain(), SecretStore::Domain);
        QCOMPARE(error.code(), int(SecretStore::Unavailable));
        QCOMPARE(error.localizedDescription(),
            QStringLiteral("Could not store the password: no secure password store is available."));
        QVERIFY(!error.localizedDescription().contains(QStringLiteral("plain-text")));
        // A failed read returns false and still nulls the value, so a caller is not left with old
        // text. That differs from a missing secret, where the read returns true.
        QString value = QStringLiteral("untouched");
        QVERIFY(!store.readSecret(QStringLiteral("ToodleDoPassword"), &value, &error));
        QVERIFY(value.isNull());

        // Through Settings too: the failure is reported and nothing lands in the settings file.
        Settings::setSecretStore(&store);
        Settings settings;
        QVERIFY(!settings.setToodleDoPassword(QStringLiteral("plain-text-must-not-appear"), &error));
        // An ordinary setting gives sync() something to write, so the search below does not pass
        // merely because no file was touched.
        settings.setShowStarColumn(false);
        settings.sync();
        Settings::setSecretStore(nullptr);
        QCOMPARE(filesContaining(brevion::test::temporaryRoot(), "plain-text-must-not-appear"), QStringList());
    }
};

BREVION_TEST_MAIN_CORE(TestSecretStore)
#include "tst_secretstore.moc"
