// Settings: the registered defaults, that they never overwrite or get written, typed round trips, and that the
// secret keys never reach the settings file.
#include "common/TestEnvironment.h"

#include "store/SecretStore.h"
#include "store/Settings.h"

#include <QFile>
#include <QHash>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {
// Secret store kept in a hash, whose calls all succeed and leave the Error argument untouched, so
// a failure seen in a test comes from Settings itself.
class MemorySecretStore : public SecretStore
{
public:
    // An unknown name yields a null string and still returns true: a missing secret is not a
    // failure.
    bool readSecret(const QString &name, QString *value, Error *) override
    {
        *value = secrets.value(name);
        return true;
    }
    bool writeSecret(const QString &name, const QString &value, Error *) override
    {
        secrets.insert(name, value);
        return true;
    }
    bool deleteSecret(const QString &name, Error *) override
    {
        secrets.remove(name);
        return true;
    }
    // Public so that a test can check under which name a secret arrived.
    QHash<QString, QString> secrets;
};

// A missing or unreadable file gives an empty array, in which no text is found. A check that
// something is absent therefore needs another one that the file has content.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// The tests share one settings file and the static state of Settings (registered defaults, secret
// store), so init() resets the file and the secret store before each test and each data row.
class TestSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        Settings s;
        QFile::remove(s.fileName());
        // A failed check leaves a test function at once, skipping its own clean-up. Resetting here
        // keeps a pointer to that function's local store from reaching the next test.
        Settings::setSecretStore(nullptr);
    }

    void fileLivesInTheConfigFolder()
    {
        Settings s;
        QCOMPARE(s.fileName(),
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                + QStringLiteral("/Brevion/Brevion.conf"));
    }

    void defaults_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("BackgroundColor") << "BackgroundColor" << QVariant("#ffffff");
        QTest::newRow("DetailBackgroundColor") << "DetailBackgroundColor" << QVariant("#b2faf2");
        QTest::newRow("TitleStartColor") << "TitleStartColor" << QVariant("#96e0e0");
        QTest::newRow("TitleEndColor") << "TitleEndColor" << QVariant("#b2faf2");
        QTest::newRow("ShowCompletedTasks") << "ShowCompletedTasks" << QVariant(false);
        QTest::newRow("SmartFoldersApplyShowCompleted") << "SmartFoldersApplyShowCompleted" << QVariant(true);
        QTest::newRow("UseLocation") << "UseLocation" << QVariant(false);
        QTest::newRow("HeadlineFontSize") << "HeadlineFontSize" << QVariant(24);
        QTest::newRow("HeadlineFontName") << "HeadlineFontName" << QVariant("Lucinda Grande");
        for (const char *tip :
            { "TodayTip", "InboxTip", "LocationTip", "TrashTip", "FolderTip", "ContextTip", "SmartFolderTip" })
            QTest::newRow(tip) << tip << QVariant(true);
        QTest::newRow("SyncToToodledo") << "SyncToToodledo" << QVariant(false);
        QTest::newRow("SyncOnLaunch") << "SyncOnLaunch" << QVariant(false);
        QTest::newRow("SyncInterval") << "SyncInterval" << QVariant(0);
        for (const char *on : { "ShowFolderColumn", "ShowContextColumn", "ShowStarColumn", "ShowStateColumn",
                 "ShowTitleColumn", "ShowTodayInBadge", "ShowInboxInBadge" })
            QTest::newRow(on) << on << QVariant(true);
        for (const char *off : { "ShowPriorityColumn", "ShowDueDateColumn", "ShowStartDateColumn",
                 "ShowCreationDateColumn", "ShowModifiedDateColumn", "ShowLengthColumn" })
            QTest::newRow(off) << off << QVariant(false);
        QTest::newRow("ToodledoApiHost") << "ToodledoApiHost" << QVariant("api.toodledo.com");
        // Keys without a default must give an invalid QVariant, which tells "not set" apart from
        // false or an empty string.
        for (const char *none : { "HasBeenRun", "ToodleDoUsername", "dateLastSynched", "lastKeyUpdate" })
            QTest::newRow(none) << none << QVariant();
    }
    void defaults()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        Settings::registerDefaults();
        Settings s;
        QCOMPARE(s.value(key), expected);
        // value() answers with the default while contains() still reports the key as absent, so a
        // default does not count as a stored setting.
        QVERIFY(!s.contains(key));
    }

    void typedDefaults()
    {
        Settings s;
        QCOMPARE(s.globalHotKeyCode(), 17);
        QCOMPARE(s.globalHotKeyModifiers(), 4352);
        // The same pair as the two getters above, here as the map in which the hot key is kept
        // under a single setting.
        QCOMPARE(s.globalHotKey(), (QVariantMap { { "keyCode", 17 }, { "modifiers", 4352 } }));
        QVERIFY(!s.hasBeenRun());
        QVERIFY(s.smartFoldersApplyShowCompleted());
        QVERIFY(!s.showCompletedTasks());
        QCOMPARE(s.headlineFontSize(), 24);
        QVERIFY(!s.dateLastSynched().isValid());
        QCOMPARE(s.toodledoApiHost(), QStringLiteral("api.toodledo.com"));
    }

    // The inner block acts as the first run of the program and the rest as the next one, with the
    // file carrying the values between them.
    void registeringNeverWritesNorOverwrites()
    {
        {
            Settings s;
            Settings::registerDefaults();
            (void)s.showCompletedTasks();
            s.sync();
            // Either outcome is fine: no file at all, or a file without the key. Reading a default
            // just before must not have written it.
            QVERIFY(!QFile::exists(s.fileName()) || !fileBytes(s.fileName()).contains("ShowCompletedTasks"));
            s.setShowCompletedTasks(true);
            s.setSyncInterval(15);
            s.setBackgroundColor(QStringLiteral("#102030"));
            s.sync();
        }
        // Next start: the defaults are registered again, also by another layer naming the same key.
        Settings::registerDefaults();
        // The first key has true stored and gets false as its default, so the stored value must
        // win. The second has nothing stored, so its default 5 is returned without reaching the
        // file.
        Settings::registerDefaults(
            { { QStringLiteral("ShowCompletedTasks"), false }, { QStringLiteral("CustomKey"), 5 } });
        Settings s;
        QVERIFY(s.showCompletedTasks());
        QCOMPARE(s.syncInterval(), 15);
        QCOMPARE(s.backgroundColor(), QStringLiteral("#102030"));
        QCOMPARE(s.value(QStringLiteral("CustomKey")).toInt(), 5);
        QVERIFY(!fileBytes(s.fileName()).contains("CustomKey"));
        // With the stored true gone, the registered false shows through again.
        s.remove(QStringLiteral("ShowCompletedTasks"));
        QVERIFY(!s.showCompletedTasks());
    }

    void valuesRoundTripThroughTheFile()
    {
        // Milliseconds and a UTC offset are the parts easily lost in text form. This moment is
        // 22:59:58.123 UTC, and the comparisons below are of the instant, not of the offset it was
        // written with.
        const QDateTime synched
            = QDateTime::fromString(QStringLiteral("2024-02-29T23:59:58.123+01:00"), Qt::ISODateWithMs);
        {
            Settings s;
            s.setDetailBackgroundColor(QStringLiteral("#0a0b0c"));
            s.setGlobalHotKey(38, 768);
            s.setDateLastSynched(synched);
            s.setToodleDoUsername(QStringLiteral("ann@example.invalid"));
            s.setHasBeenRun(true);
            s.setHeadlineFontName(QStringLiteral("DejaVu Sans"));
            s.setToodledoApiHost(QStringLiteral("127.0.0.1:8443"));
            s.sync();
        }
        // A new object after the first one has synced and gone, so the values do not come from
        // that object's own state.
        Settings s;
        QCOMPARE(s.detailBackgroundColor(), QStringLiteral("#0a0b0c"));
        QCOMPARE(s.globalHotKeyCode(), 38);
        QCOMPARE(s.globalHotKeyModifiers(), 768);
        QCOMPARE(s.dateLastSynched(), synched);
        QCOMPARE(s.dateLastSynched().toMSecsSinceEpoch(), synched.toMSecsSinceEpoch());
        QCOMPARE(s.toodleDoUsername(), QStringLiteral("ann@example.invalid"));
        QVERIFY(s.hasBeenRun());
        QCOMPARE(s.headlineFontName(), QStringLiteral("DejaVu Sans"));
        QCOMPARE(s.toodledoApiHost(), QStringLiteral("127.0.0.1:8443"));
    }

    void malformedHotKeyFallsBackToTheDefault()
    {
        Settings s;
        // The map lacks modifiers, so it is rejected as a whole: the key code comes back as 17,
        // not as the 3 given here.
        s.setValue(QStringLiteral("Global Hot Key"), QVariantMap { { QStringLiteral("keyCode"), 3 } });
        QCOMPARE(s.globalHotKeyCode(), 17);
        // A value that is no map at all must also lead to the default.
        s.setValue(QStringLiteral("Global Hot Key"), QStringLiteral("garbage"));
        QCOMPARE(s.globalHotKeyModifiers(), 4352);
    }

    void changesAreAnnounced()
    {
        // Connected before the change, and to the shared notifier instead of the Settings object
        // that makes it. Exactly one signal is expected, with the key as its first argument.
        QSignalSpy spy(SettingsNotifier::instance(), &SettingsNotifier::valueChanged);
        Settings s;
        s.setUseLocation(true);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("UseLocation"));
    }

    // Runs first without a secret store, then with one, and searches the file at the end for
    // anything left by either phase.
    void secretsNeedASecretStoreAndNeverTouchTheFile()
    {
        Settings s;
        Error error;
        // init() has removed the secret store, so the setter must fail and fill in the error.
        QVERIFY(!s.setToodleDoPassword(QStringLiteral("pw-without-store"), &error));
        QCOMPARE(error.domain(), SecretStore::Domain);
        QCOMPARE(error.code(), int(SecretStore::Unavailable));
        QVERIFY(!error.localizedDescription().isEmpty());
        // The generic setter returns no result here, so a refused secret shows only in the file,
        // which is searched for this text below.
        s.setValue(QStringLiteral("ToodleDoPassword"), QStringLiteral("pw-generic-without-store"));

        MemorySecretStore store;
        Settings::setSecretStore(&store);
        QVERIFY(s.setToodleDoPassword(QStringLiteral("pw-sekrit-1")));
        QVERIFY(s.setToodledoKey(QStringLiteral("key-sekrit-2")));
        // The generic setter must take the same route as the typed one: it replaces key-sekrit-2,
        // and the read below expects key-sekrit-3.
        s.setValue(QStringLiteral("toodledoKey"), QStringLiteral("key-sekrit-3"));
        s.setShowStarColumn(false); // make sure the file exists
        s.sync();
        QCOMPARE(s.toodleDoPassword(), QStringLiteral("pw-sekrit-1"));
        QCOMPARE(s.value(QStringLiteral("toodledoKey")).toString(), QStringLiteral("key-sekrit-3"));
        QCOMPARE(store.secrets.value(QStringLiteral("ToodleDoPassword")), QStringLiteral("pw-sekrit-1"));
        // The password can be read, yet it does not count as an ordinary stored setting.
        QVERIFY(!s.contains(QStringLiteral("ToodleDoPassword")));

        const QByteArray bytes = fileBytes(s.fileName());
        // Proves that the file was written and read; on an empty array the searches below would
        // pass without showing anything.
        QVERIFY(bytes.contains("ShowStarColumn"));
        // "sekrit" covers the three values saved with a store present. The key names are searched
        // for as well, since not even an empty entry may appear.
        for (const char *secret :
            { "sekrit", "pw-without-store", "pw-generic-without-store", "ToodleDoPassword", "toodledoKey" })
            QVERIFY2(!bytes.contains(secret), secret);

        // An empty password removes the entry instead of storing an empty one.
        QVERIFY(s.setToodleDoPassword(QString()));
        QVERIFY(!store.secrets.contains(QStringLiteral("ToodleDoPassword")));
        // Detached while the local store still exists: it is declared after s and so is destroyed
        // before it.
        Settings::setSecretStore(nullptr);
    }
};

BREVION_TEST_MAIN_CORE(TestSettings)
#include "tst_settings.moc"
