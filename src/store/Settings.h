// The program's settings: QSettings in $XDG_CONFIG_HOME/Brevion/Brevion.conf behind a table of registered defaults.
// A key absent from the file reads as its default; registering defaults never writes to the file. The password and
// the access key never go into the file: they are read and written through the SecretStore set with
// setSecretStore(). Instances are cheap; each thread makes its own.
#pragma once

#include "Error.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class QSettings;
class SecretStore;

// Announces every change made through Settings in this process (key by key), for views that follow a setting.
// Lives in the main thread; changes made on other threads arrive queued.
class SettingsNotifier : public QObject
{
    Q_OBJECT
public:
    static SettingsNotifier *instance();

Q_SIGNALS:
    void valueChanged(const QString &key);
};

class Settings
{
public:
    Settings();
    ~Settings();
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    // Adds defaults to the process-wide table (the table already holds every default of the program; other layers
    // may add theirs). Never writes to the file and never changes a value the user has set. Thread-safe.
    static void registerDefaults(const QVariantMap &defaults = {});
    static QVariant defaultValue(const QString &key);
    // The path of the settings file.
    QString fileName() const;

    // Generic access. value() falls back to the registered default. The secret keys (ToodleDoPassword,
    // toodledoKey) are routed to the secret store and never touch the file.
    QVariant value(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    bool contains(const QString &key) const; // set by the user (not just a default)
    void remove(const QString &key);
    // Drops the in-memory cache and writes current values out.
    void sync();

    // Setting keys.
    static inline const QString BackgroundColorKey = QStringLiteral("BackgroundColor");
    static inline const QString DetailBackgroundColorKey = QStringLiteral("DetailBackgroundColor");
    static inline const QString TitleStartColorKey = QStringLiteral("TitleStartColor");
    static inline const QString TitleEndColorKey = QStringLiteral("TitleEndColor");
    static inline const QString ShowCompletedTasksKey = QStringLiteral("ShowCompletedTasks");
    static inline const QString SmartFoldersApplyShowCompletedKey = QStringLiteral("SmartFoldersApplyShowCompleted");
    static inline const QString UseLocationKey = QStringLiteral("UseLocation");
    static inline const QString HeadlineFontSizeKey = QStringLiteral("HeadlineFontSize");
    static inline const QString HeadlineFontNameKey = QStringLiteral("HeadlineFontName");
    static inline const QString GlobalHotKeyKey = QStringLiteral("Global Hot Key");
    static inline const QString TodayTipKey = QStringLiteral("TodayTip");
    static inline const QString InboxTipKey = QStringLiteral("InboxTip");
    static inline const QString LocationTipKey = QStringLiteral("LocationTip");
    static inline const QString TrashTipKey = QStringLiteral("TrashTip");
    static inline const QString FolderTipKey = QStringLiteral("FolderTip");
    static inline const QString ContextTipKey = QStringLiteral("ContextTip");
    static inline const QString SmartFolderTipKey = QStringLiteral("SmartFolderTip");
    static inline const QString SyncToToodledoKey = QStringLiteral("SyncToToodledo");
    static inline const QString SyncOnLaunchKey = QStringLiteral("SyncOnLaunch");
    static inline const QString SyncIntervalKey = QStringLiteral("SyncInterval");
    static inline const QString ShowFolderColumnKey = QStringLiteral("ShowFolderColumn");
    static inline const QString ShowContextColumnKey = QStringLiteral("ShowContextColumn");
    static inline const QString ShowPriorityColumnKey = QStringLiteral("ShowPriorityColumn");
    static inline const QString ShowDueDateColumnKey = QStringLiteral("ShowDueDateColumn");
    static inline const QString ShowStartDateColumnKey = QStringLiteral("ShowStartDateColumn");
    static inline const QString ShowStarColumnKey = QStringLiteral("ShowStarColumn");
    static inline const QString ShowStateColumnKey = QStringLiteral("ShowStateColumn");
    static inline const QString ShowTitleColumnKey = QStringLiteral("ShowTitleColumn");
    static inline const QString ShowCreationDateColumnKey = QStringLiteral("ShowCreationDateColumn");
    static inline const QString ShowModifiedDateColumnKey = QStringLiteral("ShowModifiedDateColumn");
    static inline const QString ShowLengthColumnKey = QStringLiteral("ShowLengthColumn");
    static inline const QString ShowTodayInBadgeKey = QStringLiteral("ShowTodayInBadge");
    static inline const QString ShowInboxInBadgeKey = QStringLiteral("ShowInboxInBadge");
    static inline const QString HasBeenRunKey = QStringLiteral("HasBeenRun");
    static inline const QString ToodleDoUsernameKey = QStringLiteral("ToodleDoUsername");
    static inline const QString ToodleDoPasswordKey = QStringLiteral("ToodleDoPassword");
    static inline const QString DateLastSynchedKey = QStringLiteral("dateLastSynched");
    static inline const QString ToodledoKeyKey = QStringLiteral("toodledoKey");
    static inline const QString LastKeyUpdateKey = QStringLiteral("lastKeyUpdate");
    static inline const QString ToodledoApiHostKey = QStringLiteral("ToodledoApiHost");
    static inline const QString ToodledoRequestTimeoutKey = QStringLiteral("ToodledoRequestTimeout");
    static inline const QString ToodledoAccountProKey = QStringLiteral("ToodledoAccountPro");

    // Colours are "#rrggbb" text; the widgets turn them into colours.
    QString backgroundColor() const;
    void setBackgroundColor(const QString &rgb);
    QString detailBackgroundColor() const;
    void setDetailBackgroundColor(const QString &rgb);
    QString titleStartColor() const;
    void setTitleStartColor(const QString &rgb);
    QString titleEndColor() const;
    void setTitleEndColor(const QString &rgb);

    bool showCompletedTasks() const;
    void setShowCompletedTasks(bool on);
    bool smartFoldersApplyShowCompleted() const;
    void setSmartFoldersApplyShowCompleted(bool on);
    bool useLocation() const;
    void setUseLocation(bool on);
    int headlineFontSize() const;
    void setHeadlineFontSize(int points);
    QString headlineFontName() const;
    void setHeadlineFontName(const QString &name);

    // {keyCode, modifiers}; default {17, 4352}.
    QVariantMap globalHotKey() const;
    int globalHotKeyCode() const;
    int globalHotKeyModifiers() const;
    void setGlobalHotKey(int keyCode, int modifiers);

    bool todayTip() const;
    void setTodayTip(bool on);
    bool inboxTip() const;
    void setInboxTip(bool on);
    bool locationTip() const;
    void setLocationTip(bool on);
    bool trashTip() const;
    void setTrashTip(bool on);
    bool folderTip() const;
    void setFolderTip(bool on);
    bool contextTip() const;
    void setContextTip(bool on);
    bool smartFolderTip() const;
    void setSmartFolderTip(bool on);

    bool syncToToodledo() const;
    void setSyncToToodledo(bool on);
    bool syncOnLaunch() const;
    void setSyncOnLaunch(bool on);
    int syncInterval() const; // minutes; 0 or less means none
    void setSyncInterval(int minutes);

    bool showFolderColumn() const;
    void setShowFolderColumn(bool on);
    bool showContextColumn() const;
    void setShowContextColumn(bool on);
    bool showPriorityColumn() const;
    void setShowPriorityColumn(bool on);
    bool showDueDateColumn() const;
    void setShowDueDateColumn(bool on);
    bool showStartDateColumn() const;
    void setShowStartDateColumn(bool on);
    bool showStarColumn() const;
    void setShowStarColumn(bool on);
    bool showStateColumn() const;
    void setShowStateColumn(bool on);
    bool showTitleColumn() const;
    void setShowTitleColumn(bool on);
    bool showCreationDateColumn() const;
    void setShowCreationDateColumn(bool on);
    bool showModifiedDateColumn() const;
    void setShowModifiedDateColumn(bool on);
    bool showLengthColumn() const;
    void setShowLengthColumn(bool on);
    bool showTodayInBadge() const;
    void setShowTodayInBadge(bool on);
    bool showInboxInBadge() const;
    void setShowInboxInBadge(bool on);

    // Keys without defaults.
    bool hasBeenRun() const; // absent counts as false
    void setHasBeenRun(bool done);
    QString toodleDoUsername() const;
    void setToodleDoUsername(const QString &name);
    QDateTime dateLastSynched() const; // invalid when absent
    void setDateLastSynched(const QDateTime &when);
    QDateTime lastKeyUpdate() const;
    void setLastKeyUpdate(const QDateTime &when);
    // The service's host name (default "api.toodledo.com"); tests point it at the local emulator.
    QString toodledoApiHost() const;
    void setToodledoApiHost(const QString &host);
    // The longest a request to the service may take from start to last byte, in seconds (default 60).
    int toodledoRequestTimeout() const;
    void setToodledoRequestTimeout(int seconds);
    // Whether the account was a Pro account at its last account look-up: its first keyed requests of a run, made
    // before the account record is loaded, go over HTTPS then (default false).
    bool toodledoAccountPro() const;
    void setToodledoAccountPro(bool pro);

    // Secrets, through the secret store. With no secret store set the calls fail with an error; nothing is ever
    // written to the settings file.
    QString toodleDoPassword(Error *error = nullptr) const;
    bool setToodleDoPassword(const QString &password, Error *error = nullptr);
    QString toodledoKey(Error *error = nullptr) const;
    bool setToodledoKey(const QString &key, Error *error = nullptr);

    // The process-wide secret store (not owned).
    static void setSecretStore(SecretStore *store);
    static SecretStore *secretStore();
    static bool isSecretKey(const QString &key);

private:
    QString secret(const QString &name, Error *error) const;
    bool setSecret(const QString &name, const QString &value, Error *error);
    std::unique_ptr<QSettings> m_settings;
};
