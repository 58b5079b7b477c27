/*
 * Reads and writes the program's settings through QSettings, with a process-wide table of defaults
 * behind it and a separate path for secrets. The typed getters and setters are thin conversions
 * over value() and setValue(). Both ask isSecretKey() first, so a secret goes to the installed
 * SecretStore and other keys go to the INI file. A read that finds nothing in the file falls back
 * to the mutex-guarded defaults table. Ordinary writes and successful secret writes are announced
 * through the one SettingsNotifier after they are made. setSecretStore() has to be called before
 * secrets can be read or written; until then those calls fail.
 */
#include "Settings.h"

#include "Logging.h"
#include "SecretStore.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>

#include <atomic>

namespace {

// The one place that builds the stored shape of a hot key. The default table and setGlobalHotKey()
// both use it, and globalHotKey() looks for these two field names, so renaming a field makes maps
// already stored fall back to the default.
QVariantMap hotKey(int keyCode, int modifiers)
{
    return QVariantMap { { QStringLiteral("keyCode"), keyCode }, { QStringLiteral("modifiers"), modifiers } };
}

// Keys left out here and not registered later, such as HasBeenRunKey and the date keys, read as an
// invalid QVariant, which the typed getters turn into false, empty text or an invalid date.
QHash<QString, QVariant> programDefaults()
{
    return {
        { Settings::BackgroundColorKey, QStringLiteral("#ffffff") },
        { Settings::DetailBackgroundColorKey, QStringLiteral("#b2faf2") },
        { Settings::TitleStartColorKey, QStringLiteral("#96e0e0") },
        { Settings::TitleEndColorKey, QStringLiteral("#b2faf2") },
        { Settings::ShowCompletedTasksKey, false },
        { Settings::SmartFoldersApplyShowCompletedKey, true },
        { Settings::UseLocationKey, false },
        { Settings::HeadlineFontSizeKey, 24 },
        { Settings::HeadlineFontNameKey, QStringLiteral("Lucinda Grande") },
        { Settings::GlobalHotKeyKey, hotKey(17, 4352) },
        { Settings::TodayTipKey, true },
        { Settings::InboxTipKey, true },
        { Settings::LocationTipKey, true },
        { Settings::TrashTipKey, true },
        { Settings::FolderTipKey, true },
        { Settings::ContextTipKey, true },
        { Settings::SmartFolderTipKey, true },
        { Settings::SyncToToodledoKey, false },
        { Settings::SyncOnLaunchKey, false },
        { Settings::SyncIntervalKey, 0 },
        { Settings::ShowFolderColumnKey, true },
        { Settings::ShowContextColumnKey, true },
        { Settings::ShowPriorityColumnKey, false },
        { Settings::ShowDueDateColumnKey, false },
        { Settings::ShowStartDateColumnKey, false },
        { Settings::ShowStarColumnKey, true },
        { Settings::ShowStateColumnKey, true },
        { Settings::ShowTitleColumnKey, true },
        { Settings::ShowCreationDateColumnKey, false },
        { Settings::ShowModifiedDateColumnKey, false },
        { Settings::ShowLengthColumnKey, false },
        { Settings::ShowTodayInBadgeKey, true },
        { Settings::ShowInboxInBadgeKey, true },
        { Settings::ToodledoApiHostKey, QStringLiteral("api.toodledo.com") },
        { Settings::ToodledoRequestTimeoutKey, 60 },
        { Settings::ToodledoAccountProKey, false },
    };
}

// The mutex guards values, since Settings objects on several threads read the table while
// registerDefaults() may be adding to it. Take it before touching values; it is not recursive, so
// code holding it must not call defaultValue().
struct Defaults
{
    QMutex mutex;
    QHash<QString, QVariant> values = programDefaults();
};
Defaults &defaults()
{
    // Built on the first call; C++ guarantees a single initialization even when several threads
    // arrive together. The lock is left to the callers.
    static Defaults d;
    return d;
}

// Atomic so that one thread can install a store while others fetch it. This covers the pointer
// alone: the store itself must outlive the calls that are using it.
std::atomic<SecretStore *> currentSecretStore { nullptr };

Error noSecretStore()
{
    return Error(SecretStore::Domain, SecretStore::Unavailable,
        QCoreApplication::translate("Settings", "No secure password store is available."));
}

// Dates are kept as ISO 8601 text in UTC, so the file stays readable and independent of the time zone.
QVariant dateToSetting(const QDateTime &when)
{
    // The time is converted to UTC before formatting, so noon at UTC+2 is written as
    // 10:00:00.000Z. An invalid date becomes an invalid QVariant, which setValue() takes as a
    // request to remove the key.
    return when.isValid() ? QVariant(when.toUTC().toString(Qt::ISODateWithMs)) : QVariant();
}

QDateTime dateFromSetting(const QVariant &v)
{
    // A value that already holds a QDateTime is used as it is, without a detour through text.
    if (v.metaType().id() == QMetaType::QDateTime)
        return v.toDateTime();
    // The trailing Z makes the result a UTC time. An absent key arrives as empty text, which does
    // not parse and so gives an invalid QDateTime.
    return QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
}

} // namespace

SettingsNotifier *SettingsNotifier::instance()
{
    // The lambda runs once, on whichever thread asks first. That thread owns the new object, which
    // is what lets it push the object to the application's thread with moveToThread().
    static SettingsNotifier *notifier = [] {
        auto *n = new SettingsNotifier; // lives as long as the process
        if (QCoreApplication *app = QCoreApplication::instance())
            n->moveToThread(app->thread());
        return n;
    }();
    return notifier;
}

Settings::Settings()
    // An explicit path: QSettings' own IniFormat location would be Brevion.ini, and the file is Brevion.conf.
    : m_settings(std::make_unique<QSettings>(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/Brevion/Brevion.conf"),
        QSettings::IniFormat))
{ }

// Defined here because the header only forward-declares QSettings, and unique_ptr needs the
// complete type to delete it.
Settings::~Settings() = default;

// A key that is already in the table gets the new default, so the last registration wins. The
// parameter cannot be called defaults as in the header, because that name would hide the
// defaults() function used below.
void Settings::registerDefaults(const QVariantMap &extra)
{
    QMutexLocker lock(&defaults().mutex);
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        defaults().values.insert(it.key(), it.value());
}

QVariant Settings::defaultValue(const QString &key)
{
    // The lock is held until the returned copy has been made, so the caller's value is unaffected
    // by later registrations.
    QMutexLocker lock(&defaults().mutex);
    return defaults().values.value(key);
}

QString Settings::fileName() const
{
    return m_settings->fileName();
}

QVariant Settings::value(const QString &key) const
{
    if (isSecretKey(key)) {
        // The error is dropped here, so a missing secret, a missing store and a failed read all
        // come out as an invalid QVariant. Callers that must tell them apart use
        // toodleDoPassword() or toodledoKey() with an Error. Registered defaults are not consulted
        // for secrets.
        const QString s = secret(key, nullptr);
        return s.isNull() ? QVariant() : QVariant(s);
    }
    const QVariant v = m_settings->value(key);
    return v.isValid() ? v : defaultValue(key);
}

void Settings::setValue(const QString &key, const QVariant &value)
{
    if (isSecretKey(key)) {
        // There is no return value to carry a failure, so it is logged, with the key's name but
        // not the secret. An invalid value converts to empty text, which makes setSecret() delete
        // the secret.
        Error error;
        if (!setSecret(key, value.toString(), &error))
            qCWarning(lcStore).noquote() << "Could not store" << key << ":" << error.localizedDescription();
        // Leaving here keeps the secret out of the settings file; setSecret() has already sent the
        // notification.
        return;
    }
    // Removing the key brings the default back: setting HeadlineFontSizeKey to an invalid QVariant
    // makes value() answer 24 again, unless another default was registered.
    if (value.isNull() || !value.isValid())
        m_settings->remove(key);
    else
        m_settings->setValue(key, value);
    // Sent after the write, so a slot that runs at once reads the new value. It is sent even if
    // the value is the same as before.
    emit SettingsNotifier::instance()->valueChanged(key);
}

bool Settings::contains(const QString &key) const
{
    // Secret keys answer false even when the store holds a secret of that name.
    return !isSecretKey(key) && m_settings->contains(key);
}

void Settings::remove(const QString &key)
{
    if (isSecretKey(key)) {
        if (SecretStore *store = secretStore())
            store->deleteSecret(key);
        return;
    }
    m_settings->remove(key);
    emit SettingsNotifier::instance()->valueChanged(key);
}

void Settings::sync()
{
    // QSettings also saves by itself from the event loop and on destruction; calling this writes
    // at once and picks up changes other processes made to the file.
    m_settings->sync();
}

// --- typed keys ---

#define BREVION_BOOL_SETTING(getter, setter, key)                                                                      \
    bool Settings::getter() const                                                                                      \
    {                                                                                                                  \
        return value(key).toBool();                                                                                    \
    }                                                                                                                  \
    void Settings::setter(bool on)                                                                                     \
    {                                                                                                                  \
        setValue(key, on);                                                                                             \
    }

// Null text is turned into an invalid QVariant so that setValue() removes the key. Empty but
// non-null text is stored: after setBackgroundColor(QString()) the getter gives the default
// "#ffffff", after setBackgroundColor("") it gives empty text.
#define BREVION_STRING_SETTING(getter, setter, key)                                                                    \
    QString Settings::getter() const                                                                                   \
    {                                                                                                                  \
        return value(key).toString();                                                                                  \
    }                                                                                                                  \
    void Settings::setter(const QString &text)                                                                         \
    {                                                                                                                  \
        setValue(key, text.isNull() ? QVariant() : QVariant(text));                                                    \
    }

// Each line defines a getter and setter pair declared in the header. Booleans read back from the
// INI file may arrive as text, and toBool() takes "false", "0" and empty text as false.
BREVION_STRING_SETTING(backgroundColor, setBackgroundColor, BackgroundColorKey)
BREVION_STRING_SETTING(detailBackgroundColor, setDetailBackgroundColor, DetailBackgroundColorKey)
BREVION_STRING_SETTING(titleStartColor, setTitleStartColor, TitleStartColorKey)
BREVION_STRING_SETTING(titleEndColor, setTitleEndColor, TitleEndColorKey)
BREVION_BOOL_SETTING(showCompletedTasks, setShowCompletedTasks, ShowCompletedTasksKey)
BREVION_BOOL_SETTING(
    smartFoldersApplyShowCompleted, setSmartFoldersApplyShowCompleted, SmartFoldersApplyShowCompletedKey)
BREVION_BOOL_SETTING(useLocation, setUseLocation, UseLocationKey)
BREVION_STRING_SETTING(headlineFontName, setHeadlineFontName, HeadlineFontNameKey)
BREVION_BOOL_SETTING(todayTip, setTodayTip, TodayTipKey)
BREVION_BOOL_SETTING(inboxTip, setInboxTip, InboxTipKey)
BREVION_BOOL_SETTING(locationTip, setLocationTip, LocationTipKey)
BREVION_BOOL_SETTING(trashTip, setTrashTip, TrashTipKey)
BREVION_BOOL_SETTING(folderTip, setFolderTip, FolderTipKey)
BREVION_BOOL_SETTING(contextTip, setContextTip, ContextTipKey)
BREVION_BOOL_SETTING(smartFolderTip, setSmartFolderTip, SmartFolderTipKey)
BREVION_BOOL_SETTING(syncToToodledo, setSyncToToodledo, SyncToToodledoKey)
BREVION_BOOL_SETTING(syncOnLaunch, setSyncOnLaunch, SyncOnLaunchKey)
BREVION_BOOL_SETTING(showFolderColumn, setShowFolderColumn, ShowFolderColumnKey)
BREVION_BOOL_SETTING(showContextColumn, setShowContextColumn, ShowContextColumnKey)
BREVION_BOOL_SETTING(showPriorityColumn, setShowPriorityColumn, ShowPriorityColumnKey)
BREVION_BOOL_SETTING(showDueDateColumn, setShowDueDateColumn, ShowDueDateColumnKey)
BREVION_BOOL_SETTING(showStartDateColumn, setShowStartDateColumn, ShowStartDateColumnKey)
BREVION_BOOL_SETTING(showStarColumn, setShowStarColumn, ShowStarColumnKey)
BREVION_BOOL_SETTING(showStateColumn, setShowStateColumn, ShowStateColumnKey)
BREVION_BOOL_SETTING(showTitleColumn, setShowTitleColumn, ShowTitleColumnKey)
BREVION_BOOL_SETTING(showCreationDateColumn, setShowCreationDateColumn, ShowCreationDateColumnKey)
BREVION_BOOL_SETTING(showModifiedDateColumn, setShowModifiedDateColumn, ShowModifiedDateColumnKey)
BREVION_BOOL_SETTING(showLengthColumn, setShowLengthColumn, ShowLengthColumnKey)
BREVION_BOOL_SETTING(showTodayInBadge, setShowTodayInBadge, ShowTodayInBadgeKey)
BREVION_BOOL_SETTING(showInboxInBadge, setShowInboxInBadge, ShowInboxInBadgeKey)
BREVION_BOOL_SETTING(hasBeenRun, setHasBeenRun, HasBeenRunKey)
BREVION_STRING_SETTING(toodleDoUsername, setToodleDoUsername, ToodleDoUsernameKey)
BREVION_STRING_SETTING(toodledoApiHost, setToodledoApiHost, ToodledoApiHostKey)
BREVION_BOOL_SETTING(toodledoAccountPro, setToodledoAccountPro, ToodledoAccountProKey)

#undef BREVION_BOOL_SETTING
#undef BREVION_STRING_SETTING

int Settings::headlineFontSize() const
{
    // The default applies only when the key is absent: text in the file that is not a number
    // converts to 0, not to 24.
    return value(HeadlineFontSizeKey).toInt();
}
void Settings::setHeadlineFontSize(int points)
{
    setValue(HeadlineFontSizeKey, points);
}
int Settings::syncInterval() const
{
    return value(SyncIntervalKey).toInt();
}
void Settings::setSyncInterval(int minutes)
{
    setValue(SyncIntervalKey, minutes);
}
int Settings::toodledoRequestTimeout() const
{
    return value(ToodledoRequestTimeoutKey).toInt();
}
void Settings::setToodledoRequestTimeout(int seconds)
{
    setValue(ToodledoRequestTimeoutKey, seconds);
}

QVariantMap Settings::globalHotKey() const
{
    // A stored value that is not a map converts to an empty one and so also takes the fallback
    // below. The pair is replaced as a whole: with only keyCode 40 stored, the result is 17 and
    // 4352, not 40 and 4352.
    const QVariantMap stored = value(GlobalHotKeyKey).toMap();
    // A map missing either field (an older or hand-edited file) falls back to the default combination.
    if (!stored.contains(QStringLiteral("keyCode")) || !stored.contains(QStringLiteral("modifiers")))
        return defaultValue(GlobalHotKeyKey).toMap();
    // Rebuilding the map turns both fields into ints and drops any extra ones.
    return hotKey(stored.value(QStringLiteral("keyCode")).toInt(), stored.value(QStringLiteral("modifiers")).toInt());
}
int Settings::globalHotKeyCode() const
{
    return globalHotKey().value(QStringLiteral("keyCode")).toInt();
}
int Settings::globalHotKeyModifiers() const
{
    return globalHotKey().value(QStringLiteral("modifiers")).toInt();
}
void Settings::setGlobalHotKey(int keyCode, int modifiers)
{
    setValue(GlobalHotKeyKey, hotKey(keyCode, modifiers));
}

QDateTime Settings::dateLastSynched() const
{
    return dateFromSetting(value(DateLastSynchedKey));
}
void Settings::setDateLastSynched(const QDateTime &when)
{
    setValue(DateLastSynchedKey, dateToSetting(when));
}
QDateTime Settings::lastKeyUpdate() const
{
    return dateFromSetting(value(LastKeyUpdateKey));
}
void Settings::setLastKeyUpdate(const QDateTime &when)
{
    setValue(LastKeyUpdateKey, dateToSetting(when));
}

// --- secrets ---

QString Settings::toodleDoPassword(Error *error) const
{
    // Unlike value(), this hands the error to the caller, so a null result with no error means
    // that no password is stored.
    return secret(ToodleDoPasswordKey, error);
}
bool Settings::setToodleDoPassword(const QString &password, Error *error)
{
    return setSecret(ToodleDoPasswordKey, password, error);
}
QString Settings::toodledoKey(Error *error) const
{
    return secret(ToodledoKeyKey, error);
}
bool Settings::setToodledoKey(const QString &key, Error *error)
{
    return setSecret(ToodledoKeyKey, key, error);
}

void Settings::setSecretStore(SecretStore *store)
{
    currentSecretStore.store(store);
}
SecretStore *Settings::secretStore()
{
    return currentSecretStore.load();
}

// Decides for value(), setValue(), contains() and remove() what stays out of the file. A new
// secret key must be added here, or the generic calls would write it there as plain text. The
// comparison is case-sensitive.
bool Settings::isSecretKey(const QString &key)
{
    return key == ToodleDoPasswordKey || key == ToodledoKeyKey;
}

QString Settings::secret(const QString &name, Error *error) const
{
    // Loaded once, so the pointer tested for null is the one that gets called even if another
    // thread replaces the store meanwhile.
    SecretStore *store = secretStore();
    if (!store) {
        if (error)
            *error = noSecretStore();
        return QString();
    }
    QString value;
    if (!store->readSecret(name, &value, error))
        return QString();
    // Still a null QString when the read succeeded but no secret has that name.
    return value;
}

bool Settings::setSecret(const QString &name, const QString &value, Error *error)
{
    SecretStore *store = secretStore();
    if (!store) {
        if (error)
            *error = noSecretStore();
        return false;
    }
    // An empty value means deletion, so an empty secret is not written. Deleting one that does not
    // exist succeeds, so clearing twice answers true both times.
    const bool ok = value.isEmpty() ? store->deleteSecret(name, error) : store->writeSecret(name, value, error);
    // A failed write or deletion sends nothing, so listeners do not react to a change that was not
    // made.
    if (ok)
        emit SettingsNotifier::instance()->valueChanged(name);
    return ok;
}
