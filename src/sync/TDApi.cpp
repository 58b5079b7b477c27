/*
 * Talks to the Toodledo web interface: builds request addresses, obtains and caches the access
 * key, and turns replies into records, ids or errors. initWithUsername has to come first, because
 * key() needs the user id and password hash it sets. List requests then run through listFetch and
 * record changes through recordChange; both insist on a key, send through sendAuthenticated and
 * read the reply. The account details loaded on the way are shared state: they choose between HTTP
 * and HTTPS and supply the time zone for serverDateAsLocal. Failures come back as nullopt, false
 * or -1, with the reason in the optional Error.
 */
#include "TDApi.h"

#include "SyncLogging.h"

#include "store/Clock.h"
#include "store/SecretStore.h"
#include "store/Settings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QLocale>

#include <exception>
#include <typeinfo>

namespace {

// Looks the text up under the context "TDApi", which must match the context given to
// QT_TRANSLATE_NOOP, or no translation would be found.
QString tr(const char *text)
{
    return QCoreApplication::translate("TDApi", text);
}

// QT_TRANSLATE_NOOP only marks a text for extraction. The constants stay in the source language
// until tr() is called on them, so a translator installed after program start still takes effect.
// The prefixes end in a space because a suffix such as "getting tasks." is appended.
const char *const kNotAuthenticatedPrefix
    = QT_TRANSLATE_NOOP("TDApi", "Cannot complete the sync with Toodledo with an item, not authenticated while ");
const char *const kBadResultPrefix = QT_TRANSLATE_NOOP("TDApi", "Toodledo returned a bad result while ");
const char *const kTooManySyncs
    = QT_TRANSLATE_NOOP("TDApi", "Too many synchronizations in the past hour. Please wait an hour and try again.");
const char *const kLoginFailed = QT_TRANSLATE_NOOP("TDApi",
    "Cannot log into Toodledo. Your credentials may be incorrect. Please check your "
    "email address and password, and try synchronizing again.");
const char *const kTransportPrefix = QT_TRANSLATE_NOOP("TDApi", "The request to Toodledo failed while ");
const char *const kLoggingIn = QT_TRANSLATE_NOOP("TDApi", "logging in.");
const char *const kCreatingAccount = QT_TRANSLATE_NOOP("TDApi", "creating the account.");
const char *const kAccountFailed = QT_TRANSLATE_NOOP("TDApi",
    "Error while creating Toodledo account. Check that you have entered an email address in a valid "
    "format, and a password that is at least six characters.");

// Callers may pass a null error when they do not want the reason. Without a description the error
// carries its code alone.
void fail(Error *error, int code, const QString &description = QString())
{
    if (error)
        *error = Error(TDApi::ErrorDomain, code, description);
}

QString notAuthenticated(const char *suffix)
{
    return tr(kNotAuthenticatedPrefix) + tr(suffix);
}

// Gives 32 lower-case hex digits. The letter case matters, since key() hashes the password's
// digest again as text.
QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// The service's first error text in a body, if any (an unreadable body has none).
QString serviceErrorText(const QByteArray &body)
{
    const auto errors = TDSimpleParser(body).parseResults();
    return errors && !errors->isEmpty() ? errors->first() : QString();
}

// The service's answer, over a verified TLS connection, to a keyed request of an account that is not Pro ("SSL
// connections are only available to Pro members"). Only this refusal may send a key back to plain HTTP: an hourly
// limit or a stale key over TLS says nothing about the account.
bool refusesTls(const QByteArray &body)
{
    const QString text = serviceErrorText(body);
    return text.contains(u"SSL", Qt::CaseInsensitive) || text.contains(u"HTTPS", Qt::CaseInsensitive);
}

// A null body pointer leaves out the service's own words. With a body, "key did not validate" gets
// the advice about too many synchronizations put in front of it, because the bare text would not
// tell the user what to do.
QString badResult(const char *suffix, const QByteArray *bodyForServiceText)
{
    QString text = tr(kBadResultPrefix) + tr(suffix);
    if (bodyForServiceText) {
        const QString serviceText = serviceErrorText(*bodyForServiceText);
        if (serviceText == u"key did not validate")
            text += tr(kTooManySyncs);
        text += serviceText;
    }
    return text;
}

// The one text of the wanted element. The simple reader counts an `error` element as a text too; a refusal must
// never pass for an answer (an added id of 0, a user id that is an error message), so a reply with an error does not.
std::optional<QString> singleText(const QByteArray &body, const QString &tagName)
{
    // Exactly one text is accepted; a reply with none or with several is no answer.
    const auto texts = TDSimpleParser(body, tagName).parseResults();
    if (!texts || texts->size() != 1)
        return std::nullopt;
    // Read a second time without a tag name, the body yields just its error texts, so anything
    // found here is a refusal.
    const auto errors = TDSimpleParser(body).parseResults();
    if (!errors || !errors->isEmpty())
        return std::nullopt;
    return texts->first();
}

QString number(qint64 value)
{
    return QString::number(value);
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

// Holds what differs between the record-changing operations, so that recordChange can run the same
// steps for each: the method, the reply element to look for, and the code and wording for each way
// to fail. The suffixes are bare pointers and must point to texts that live as long as the Change,
// as string literals do.
struct TDApi::Change
{
    // None leaves the error with its code alone, Cannot gives the not-authenticated text, and the
    // last two give the bad-result text without or with the service's own words.
    enum class Description { None, Cannot, BadResult, BadResultWithServiceText };
    QString method;
    const char *suffix; // for the not-authenticated and transport descriptions
    const char *badReplySuffix; // for the bad-reply description
    QString replyElement; // "added" or "success"
    int noKeyCode;
    Description noKeyDescription;
    // Has no wording choice beside it, because a failed transfer is described by the transport's
    // own message.
    int transportCode;
    int badReplyCode;
    Description badReplyDescription;
};

// Without a store from the caller the one from Settings is used. The methods that use m_secrets
// still test it for null.
TDApi::TDApi(SecretStore *secrets)
    : m_secrets(secrets ? secrets : Settings::secretStore())
{ }

TDApi::~TDApi() = default;

// --- the frame

QString TDApi::percentEncode(const QString &value)
{
    static const char hex[] = "0123456789ABCDEF";
    // Encoding works on UTF-8 bytes, not on characters: "é" is the bytes C3 A9 and becomes
    // "%C3%A9". A ';' in a value becomes "%3B", which keeps it from ending the parameter early, as
    // ';' is the separator in these addresses.
    const QByteArray bytes = value.toUtf8();
    QString out;
    // Room for the worst case, in which each byte turns into three characters.
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        // char may be signed. Without this conversion a byte such as C3 would be negative, and the
        // shift below would index outside the hex table.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.'
            || b == '_' || b == '~') {
            out += QLatin1Char(char(b));
        } else {
            out += QLatin1Char('%');
            // High half first, then low half: C3 gives 'C' and then '3'.
            out += QLatin1Char(hex[b >> 4]);
            out += QLatin1Char(hex[b & 0xF]);
        }
    }
    return out;
}

// Returns host, path and method without a scheme, so that the callers can put http or https in
// front. The closing ';' lets them append "name=value;" parts directly.
QString TDApi::methodAddress(const QString &method) const
{
    return Settings().toodledoApiHost() + QStringLiteral("/api.php?method=") + method + u';';
}

// For requests that carry no key, namely the user id and token requests. These go over HTTPS
// whatever kind of account it is.
QString TDApi::requestForURLString(const QString &methodAddress, const Parameters &parameters) const
{
    QString url = QStringLiteral("https://") + methodAddress;
    // Only the values are encoded; names are inserted as they are and must already be fit for an
    // address.
    for (const auto &[name, value] : parameters)
        url += name + u'=' + percentEncode(value) + u';';
    return url;
}

bool TDApi::useHttps() const
{
    // Account details loaded in this session win over the remembered setting, which serves only
    // until they have arrived.
    if (m_accountInfo)
        return m_accountInfo->value(QStringLiteral("pro")) == u"1";
    return Settings().toodledoAccountPro();
}

QString TDApi::transportFailure(const char *suffix) const
{
    return tr(kTransportPrefix) + tr(suffix) + u' ' + lastTransportFailure();
}

QString TDApi::authenticatedRequestForURLString(const QString &methodAddress, const Parameters &parameters)
{
    // key() comes first because it may itself send a token request. It can also return an empty
    // text, which is why listFetch and recordChange test the key before they get here.
    const QString accessKey = key();
    QString url = (useHttps() ? QStringLiteral("https://") : QStringLiteral("http://")) + methodAddress
        + QStringLiteral("key=") + accessKey + u';';
    for (const auto &[name, value] : parameters)
        url += name + u'=' + percentEncode(value) + u';';
    return url;
}

// The requests in this file all leave through this one call; nullopt means that no body was
// received.
std::optional<QByteArray> TDApi::sendRequest(const QString &url)
{
    return m_transport.get(url);
}

std::optional<QByteArray> TDApi::sendAuthenticated(const QString &method, const Parameters &parameters)
{
    // The retry below applies only while the remembered flag chose HTTPS. Once m_accountInfo is
    // loaded, useHttps() no longer reads that flag, so clearing it would change nothing.
    auto body = sendRequest(authenticatedRequestForURLString(methodAddress(method), parameters));
    if (body && !m_accountInfo && Settings().toodledoAccountPro() && refusesTls(*body)) {
        // The remembered Pro flag is out of date (the account was downgraded, or the flag was another account's),
        // and the service said so over a verified connection, without carrying the request out: send it again
        // as the plain account this is.
        Settings().setToodledoAccountPro(false);
        // The address has to be built anew: with the flag cleared, useHttps() is now false and the
        // scheme becomes http. There is no second retry.
        body = sendRequest(authenticatedRequestForURLString(methodAddress(method), parameters));
    }
    return body;
}

// --- key

void TDApi::setPasswordHashWithPassword(const QString &password)
{
    // The password itself is not kept; key() needs no more than this hash.
    m_passwordHash = md5Hex(password);
}

QString TDApi::cachedKeyFromStorage(QDateTime *made)
{
    // The time of the last key is handed out even when no key is returned; the caller must check
    // the key as well. An empty result covers a missing store, an unreadable secret and a key
    // noted for another user id.
    Settings settings;
    *made = settings.lastKeyUpdate();
    if (!m_secrets)
        return QString();
    QString stored;
    if (!m_secrets->readSecret(Settings::ToodledoKeyKey, &stored))
        return QString();
    // A key without a note of its account, or another account's, is never sent for this one.
    if (!stored.isEmpty() && settings.value(KeyUserIdSettingKey).toString() != m_userId) {
        m_secrets->deleteSecret(Settings::ToodledoKeyKey);
        return QString();
    }
    return stored;
}

// An empty key means "forget": both the secret and the note of its account are removed. Otherwise
// the user id is stored beside the key, since cachedKeyFromStorage rejects a key whose note
// differs from m_userId.
void TDApi::storeKey(const QString &newKey)
{
    Settings settings;
    settings.setLastKeyUpdate(Clock::now());
    if (newKey.isEmpty()) {
        if (m_secrets)
            m_secrets->deleteSecret(Settings::ToodledoKeyKey);
        settings.remove(KeyUserIdSettingKey);
        return;
    }
    settings.setValue(KeyUserIdSettingKey, m_userId);
    if (m_secrets) {
        Error error;
        // A failed write is only logged; the key() call in progress still returns the new key from
        // m_key.
        if (!m_secrets->writeSecret(Settings::ToodledoKeyKey, newKey, &error))
            qCWarning(lcSync) << "Could not keep the Toodledo key:" << error.toString();
    }
}

// Starts from storage on each call and asks the service for a new token only when the stored key
// is missing, undated or older than KeyLifetimeSeconds. On failure the result is empty, and
// m_keyTransportFailure tells whether the service was out of reach or answered without a token.
QString TDApi::key()
{
    // Cleared first, so that a transfer failure of an earlier call is not reported for this one.
    m_keyTransportFailure.clear();
    QDateTime made;
    const QString cached = cachedKeyFromStorage(&made);
    m_key = cached;
    m_keyValidity = made;
    if (!m_key.isEmpty() && m_keyValidity.isValid() && m_keyValidity.msecsTo(Clock::now()) <= KeyLifetimeSeconds * 1000)
        return m_key;

    // Must not go through authenticatedRequestForURLString, which calls key() and would recurse
    // without end.
    const std::optional<QByteArray> body = sendRequest(requestForURLString(methodAddress(QStringLiteral("getToken")),
        { { QStringLiteral("userid"), m_userId }, { QStringLiteral("appid"), ApplicationId } }));
    m_keyTransportFailure = body ? QString() : lastTransportFailure();
    const std::optional<QString> token = body ? singleText(*body, QStringLiteral("token")) : std::nullopt;
    if (token && !token->isEmpty()) {
        // The password's hash, the token and the user id are joined in this order and hashed
        // again. The service computes the same value, so another order would give a key it does
        // not accept.
        m_key = md5Hex(m_passwordHash + *token + m_userId);
        m_keyValidity = Clock::now();
        storeKey(m_key);
    } else {
        if (body)
            qCDebug(lcSync) << "No token from Toodledo:" << serviceErrorText(*body);
        // Dropping the key in memory and in storage makes isAuthenticated() false and has the next
        // key() call ask for a token again.
        m_key.clear();
        storeKey(QString());
    }
    return m_key;
}

// Looks only at what the last key() call left behind and sends nothing; renewing a key by its age
// is left to key().
bool TDApi::isAuthenticated() const
{
    return !m_key.isEmpty() && m_keyValidity.isValid() && m_keyValidity <= Clock::now();
}

// --- log-in and account

std::optional<QString> TDApi::getUserIdForUsername(const QString &username, const QString &password)
{
    const QString address = methodAddress(QStringLiteral("getUserid"));
    const std::optional<QByteArray> body = sendRequest(
        requestForURLString(address, { { QStringLiteral("email"), username }, { QStringLiteral("pass"), password } }));
    // Both a failed transfer and a reply without a single user id end up as nullopt. The caller
    // tells them apart by lastTransportFailure().
    std::optional<QString> userId = body ? singleText(*body, QStringLiteral("userid")) : std::nullopt;
    if (!userId) {
        // The password stays out of the log.
        qCInfo(lcSync, "URL request for userID: %s",
            qPrintable(requestForURLString(address, { { QStringLiteral("email"), username } })));
    }
    return userId;
}

bool TDApi::initWithUsername(const QString &username, const QString &password, Error *error)
{
    const std::optional<QString> userId = getUserIdForUsername(username, password);
    if (!userId) {
        // Credentials are only in doubt when the service answered; an unreachable service is said to be one.
        fail(error, NotAuthenticated,
            lastTransportFailure().isEmpty() ? tr(kLoginFailed) : transportFailure(kLoggingIn));
        return false;
    }
    // The ids "0" and "1" are answers that mean failure, not accounts. They are reported by code
    // alone, and m_userId is left unchanged.
    if (*userId == u"0") {
        fail(error, UserIdBlank);
        return false;
    }
    if (*userId == u"1") {
        fail(error, UserIdNotFound);
        return false;
    }
    // The user id and hash must be in place before key(): the id is compared with the note beside
    // the stored key, and both go into a new one.
    m_userId = *userId;
    setPasswordHashWithPassword(password);
    // The results of these three calls are not checked: the log-in counts as done once there is a
    // user id. Later operations call key() again and report a missing key themselves.
    key();
    loadServerInfos();
    loadAccountInfo();
    return true;
}

bool TDApi::loadServerInfos()
{
    // Relies on a key that is already there rather than starting with a request for one, so key()
    // has to run before this method.
    if (!isAuthenticated())
        return false;
    const auto body = sendAuthenticated(QStringLiteral("getServerInfo"), {});
    const auto unixtime = body ? singleText(*body, QStringLiteral("unixtime")) : std::nullopt;
    if (!unixtime)
        return false;
    // Server time minus local time, in seconds: a server at 1000 and a local clock at 990 give 10,
    // so a positive value means the server is ahead.
    m_servertimeDifference = double(TDParser::decimalValue(*unixtime)) - Clock::nowSeconds();
    return true;
}

bool TDApi::loadAccountInfo()
{
    const QString accessKey = key();
    if (accessKey.isEmpty())
        return false;
    const auto body = sendAuthenticated(QStringLiteral("getAccountInfo"), { { QStringLiteral("key"), accessKey } });
    if (!body)
        return false;
    const auto accounts = TDUserInfoParser(*body).parseResults();
    // Leaving before the assignment keeps the details of an earlier successful load.
    if (!accounts || accounts->isEmpty())
        return false;
    m_accountInfo = accounts->first();
    // The flag is also remembered in the settings, where useHttps() finds it in a later session
    // before the account details are loaded.
    Settings().setToodledoAccountPro(m_accountInfo->value(QStringLiteral("pro")) == u"1");
    return true;
}

QDateTime TDApi::serverDateAsLocal(const QDateTime &date) const
{
    // The account's time zone counts half hours, hence the 1800 seconds: -12 shifts the date by
    // -21600 seconds, six hours back. Before the account details are loaded the date is returned
    // unshifted.
    const qint64 halfHours
        = m_accountInfo ? TDParser::decimalValue(m_accountInfo->value(QStringLiteral("timezone"))) : 0;
    return date.addSecs(halfHours * 1800);
}

std::optional<QString> TDApi::createAccount(const QString &email, const QString &password, Error *error)
{
    // The account does not exist yet, so no key can belong to it: the key part stays empty rather than carrying a
    // key cached for some other account. The password goes over HTTPS, whatever account was used before.
    QString url = QStringLiteral("https://") + methodAddress(QStringLiteral("createAccount")) + QStringLiteral("key=;");
    url += QStringLiteral("email=") + percentEncode(email) + u';';
    url += QStringLiteral("pass=") + percentEncode(password) + u';';
    // Sent directly, not through sendAuthenticated, because that would call key() and put a key
    // into the address.
    const auto body = sendRequest(url);
    if (!body) {
        fail(error, NotAuthenticated, transportFailure(kCreatingAccount));
        return std::nullopt;
    }
    // A reply without exactly one `added` text, or with an error beside it, counts as a refusal.
    const auto added = singleText(*body, QStringLiteral("added"));
    if (!added) {
        fail(error, AccountNotCreated, tr(kAccountFailed));
        return std::nullopt;
    }
    return added;
}

std::optional<QHash<QString, QString>> TDApi::getLastModificationsDates(Error *error)
{
    // The account details are loaded afresh on each call, as the dates are part of them. When
    // loading fails, the call ends here instead of handing out dates from an earlier load.
    if (!loadAccountInfo()) {
        // The code alone tells the caller; the description says why when the service could not be reached.
        const QString why = lastTransportFailure().isEmpty()
            ? QString()
            : transportFailure(QT_TRANSLATE_NOOP("TDApi", "loading the account's modification dates."));
        fail(error, ModificationDatesFailed, why);
        return std::nullopt;
    }
    // Pairs the service's field names with the names under which callers find the dates.
    static const QList<QPair<QString, QString>> names = {
        { QStringLiteral("lastaddedit"), QStringLiteral("lastTaskAddEdit") },
        { QStringLiteral("lastdelete"), QStringLiteral("lastTaskDelete") },
        { QStringLiteral("lastfolderedit"), QStringLiteral("lastFolderEdit") },
        { QStringLiteral("lastcontextedit"), QStringLiteral("lastContextEdit") },
    };
    QHash<QString, QString> dates;
    for (const auto &[field, name] : names) {
        // A field the service did not send is left out of the result rather than given as an empty
        // text, so callers must allow for a missing entry.
        if (m_accountInfo->contains(field))
            dates.insert(name, m_accountInfo->value(field));
    }
    return dates;
}

// --- list fetches

namespace {
// The reader is chosen at compile time from the record type. The last branch takes whatever is not
// listed above it, so a new record type needs a branch of its own. Only the task reader uses the
// context lookup.
template<typename Record>
std::optional<QList<Record>> readRecords(
    const QByteArray &body, const TDTasksParser::ContextLookup &lookup, Error *xmlError)
{
    if constexpr (std::is_same_v<Record, GtdTask>)
        return TDTasksParser(body, lookup).parseResults(xmlError);
    else if constexpr (std::is_same_v<Record, GtdFolder>)
        return TDFoldersParser(body).parseResults(xmlError);
    else if constexpr (std::is_same_v<Record, GtdContext>)
        return TDContextsParser(body).parseResults(xmlError);
    else
        return TDNotesParser(body).parseResults(xmlError);
}
} // namespace

// The common path of the list requests: key, transfer, parsing, then a closer look at empty folder
// lists. nullopt means failure, while an empty list means that the service has no such records;
// callers depend on that difference.
template<typename Record>
std::optional<QList<Record>> TDApi::listFetch(
    const QString &method, const Parameters &parameters, const char *suffix, Error *error)
{
    // Testing the key here gives a missing key its own error instead of sending a request with an
    // empty one. sendAuthenticated calls key() again when it builds the address.
    if (key().isEmpty()) {
        fail(error, NotAuthenticated,
            m_keyTransportFailure.isEmpty() ? notAuthenticated(suffix) : transportFailure(suffix));
        return std::nullopt;
    }
    const auto body = sendAuthenticated(method, parameters);
    if (!body) {
        fail(error, TransportFailed, transportFailure(suffix));
        return std::nullopt;
    }
    const bool isFolders = std::is_same_v<Record, GtdFolder>;
    // An empty body is no list at all: taking it for "no records" would have the sync drop every local record.
    Error xmlError;
    const auto records
        = body->trimmed().isEmpty() ? std::nullopt : readRecords<Record>(*body, m_contextLookup, &xmlError);
    if (!records) {
        // Only for folders is the service's own error text added to the description.
        fail(error, NotAuthenticated, badResult(suffix, isFolders ? &*body : nullptr));
        return std::nullopt;
    }
    // An error reply can be readable and still contain no folder, which looks like an empty list.
    // The body is therefore searched for error texts before the empty list is believed.
    if (isFolders && records->isEmpty()) {
        const auto serviceErrors = TDSimpleParser(*body).parseResults();
        if (serviceErrors && !serviceErrors->isEmpty()) {
            const QString serviceText = serviceErrors->first();
            qCInfo(lcSync, "Result from Toodledo: %s", qPrintable(serviceText));
            fail(error, ServiceRefused, badResult(suffix, &*body));
            return std::nullopt;
        }
    }
    return records;
}

std::optional<QList<GtdTask>> TDApi::getTasks(Error *error)
{
    return listFetch<GtdTask>(QStringLiteral("getTasks"), {}, QT_TRANSLATE_NOOP("TDApi", "getting tasks."), error);
}

std::optional<QList<GtdTask>> TDApi::getTasksAfterDate(const QDateTime &date, Error *error)
{
    // The C locale keeps the text the same whatever the user's language: five past two in the
    // afternoon on 3 April 2024 gives "2024-04-03 14:05:00". In the pattern MM is the month and mm
    // the minute.
    const QString modafter = QLocale::c().toString(date.toLocalTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return listFetch<GtdTask>(QStringLiteral("getTasks"), { { QStringLiteral("modafter"), modafter } },
        QT_TRANSLATE_NOOP("TDApi", "getting tasks after date."), error);
}

// Deleted tasks come back as ordinary GtdTask records, through the same reader as getTasks.
std::optional<QList<GtdTask>> TDApi::getDeleted(Error *error)
{
    return listFetch<GtdTask>(
        QStringLiteral("getDeleted"), {}, QT_TRANSLATE_NOOP("TDApi", "getting deleted tasks."), error);
}

std::optional<QList<GtdFolder>> TDApi::getFolders(Error *error)
{
    return listFetch<GtdFolder>(
        QStringLiteral("getFolders"), {}, QT_TRANSLATE_NOOP("TDApi", "getting folders."), error);
}

std::optional<QList<GtdContext>> TDApi::getContexts(Error *error)
{
    return listFetch<GtdContext>(
        QStringLiteral("getContexts"), {}, QT_TRANSLATE_NOOP("TDApi", "getting contexts."), error);
}

std::optional<QList<GtdNote>> TDApi::getNotes(Error *error)
{
    return listFetch<GtdNote>(QStringLiteral("getNotes"), {}, QT_TRANSLATE_NOOP("TDApi", "getting notes."), error);
}

// --- record changes

std::optional<QString> TDApi::recordChange(const Change &change, const Parameters &parameters, Error *error)
{
    // Turns the wording chosen in a Change into text. The body may be null, as it is when there is
    // no key and so no reply; badResult then leaves out the service's words.
    auto describe = [&](Change::Description d, const char *suffix, const QByteArray *body) -> QString {
        switch (d) {
        case Change::Description::None:
            return QString();
        case Change::Description::Cannot:
            return notAuthenticated(suffix);
        case Change::Description::BadResult:
            return badResult(suffix, nullptr);
        case Change::Description::BadResultWithServiceText:
            return badResult(suffix, body);
        }
        // The switch has no default; this return covers values that have no case of their own.
        return QString();
    };
    // When the token request itself could not be transferred, that failure is described instead of
    // the operation's own no-key wording, though the code stays the operation's.
    if (key().isEmpty()) {
        fail(error, change.noKeyCode,
            m_keyTransportFailure.isEmpty() ? describe(change.noKeyDescription, change.suffix, nullptr)
                                            : transportFailure(change.suffix));
        return std::nullopt;
    }
    const auto body = sendAuthenticated(change.method, parameters);
    if (!body) {
        // Whatever the operation's own description, a failed transfer says what failed.
        fail(error, change.transportCode, transportFailure(change.suffix));
        return std::nullopt;
    }
    // For an add this is the new id as text; the edit and delete operations use only the fact that
    // it is there.
    const auto text = singleText(*body, change.replyElement);
    if (!text) {
        fail(error, change.badReplyCode, describe(change.badReplyDescription, change.badReplySuffix, &*body));
        return std::nullopt;
    }
    return text;
}

namespace {
using D = TDApi::Parameters;

// The calendar day in local time: a date held in UTC can fall on the day before or after.
QString dayText(const QDateTime &date)
{
    return QLocale::c().toString(date.toLocalTime(), QStringLiteral("yyyy-MM-dd"));
}

// For example, 15:30 gives "03:30 pm" and five past midnight gives "12:05 am".
QString timeText(const QDateTime &date)
{
    // Two-digit 12-hour clock with lower-case "am"/"pm", whatever the user's locale says.
    return QLocale::c().toString(date.toLocalTime(), QStringLiteral("hh:mm a"));
}

// Builds the parameter list that addTask and editTask share; withLength is the one difference
// between them. Values are still plain text here, as the encoding happens when the address is
// built.
TDApi::Parameters taskParameters(const GtdTask &task, bool withLength)
{
    // The tags " home" and "work " are sent as "home,work".
    QStringList tags;
    for (const QString &tag : task.tags())
        tags << tag.trimmed();
    TDApi::Parameters p = {
        { QStringLiteral("id"), number(task.taskId()) },
        { QStringLiteral("title"), task.title() },
        { QStringLiteral("tag"), tags.join(u',') },
        { QStringLiteral("folder"), number(task.folder()) },
        { QStringLiteral("context"), number(task.context()) },
        { QStringLiteral("goal"), number(task.goal()) },
        { QStringLiteral("priority"), number(task.priority()) },
        { QStringLiteral("star"), flag(task.star()) },
        { QStringLiteral("parent"), number(task.parentId()) },
    };
    if (task.dueDate().isValid()) {
        p.append({ QStringLiteral("duedate"), dayText(task.dueDate()) });
        // A due date without a time sends "0" instead of the clock part that the QDateTime holds.
        p.append({ QStringLiteral("duetime"), task.hasDueTime() ? timeText(task.dueDate()) : QStringLiteral("0") });
    } else {
        // A missing due date is sent as zeros, whereas a missing start date is left out of the
        // request altogether.
        p.append({ QStringLiteral("duedate"), QStringLiteral("0000-00-00") });
    }
    if (task.startDate().isValid()) {
        p.append({ QStringLiteral("startdate"), dayText(task.startDate()) });
        p.append({ QStringLiteral("starttime"), timeText(task.startDate()) });
    }
    p.append({ QStringLiteral("completed"), flag(task.completed()) });
    p.append({ QStringLiteral("reminder"), number(task.reminder()) });
    p.append({ QStringLiteral("repeat"), number(task.repeat()) });
    p.append({ QStringLiteral("status"), number(task.status()) });
    if (withLength)
        p.append({ QStringLiteral("length"), number(task.length()) });
    // Tests for null, not for empty: an empty text is still sent.
    if (!task.repeatAdvanced().isNull())
        p.append({ QStringLiteral("rep_advanced"), task.repeatAdvanced() });
    // The note is sent even when the task has none, as an empty value.
    p.append({ QStringLiteral("note"), task.note().isNull() ? QString(QLatin1String("")) : task.note() });
    return p;
}
} // namespace

using Desc = TDApi::Change::Description;

qint64 TDApi::addTask(const GtdTask *task, Error *error)
{
    // Only a null title is refused; an empty one goes through. The check comes before any request,
    // so an invalid record costs no traffic.
    if (!task || task->title().isNull()) {
        fail(error, InvalidRecord);
        return -1;
    }
    // The values fill Change by position, so reordering its fields would silently mix up codes and
    // wordings in the operations below. Being static, it is built once, on the first call.
    static const Change change { QStringLiteral("addTask"), QT_TRANSLATE_NOOP("TDApi", "adding task."),
        QT_TRANSLATE_NOOP("TDApi", "adding task.  "), QStringLiteral("added"), NotAuthenticated, Desc::Cannot,
        TransportFailed, NotAuthenticated, Desc::BadResultWithServiceText };
    const auto text = recordChange(change, taskParameters(*task, false), error);
    // The service's new id, or -1 when recordChange has already filled in the error.
    return text ? TDParser::decimalValue(*text) : -1;
}

bool TDApi::editTask(const GtdTask *task, Error *error)
{
    // -1 marks a record that the service does not know, so there is nothing to edit.
    if (!task || task->taskId() == -1 || task->title().isNull()) {
        fail(error, InvalidRecord);
        return false;
    }
    static const Change change { QStringLiteral("editTask"), QT_TRANSLATE_NOOP("TDApi", "editing task."),
        QT_TRANSLATE_NOOP("TDApi", "editing task."), QStringLiteral("success"), NotAuthenticated, Desc::Cannot,
        TransportFailed, NotAuthenticated, Desc::BadResultWithServiceText };
    return recordChange(change, taskParameters(*task, true), error).has_value();
}

bool TDApi::deleteTask(const GtdTask *task, Error *error)
{
    if (!task || task->taskId() == -1 || task->title().isNull()) {
        fail(error, InvalidRecord);
        return false;
    }
    // Differs from adding and editing in its bad-reply wording, which leaves out the service's
    // text.
    static const Change change { QStringLiteral("deleteTask"), QT_TRANSLATE_NOOP("TDApi", "deleting task."),
        QT_TRANSLATE_NOOP("TDApi", "deleting task."), QStringLiteral("success"), NotAuthenticated, Desc::Cannot,
        TransportFailed, NotAuthenticated, Desc::BadResult };
    // Only the id is sent; the title is required by the check above but takes no part in the
    // request.
    return recordChange(change, { { QStringLiteral("id"), number(task->taskId()) } }, error).has_value();
}

qint64 TDApi::addFolder(const GtdFolder *folder, Error *error)
{
    if (!folder || folder->title().isNull()) {
        fail(error, InvalidRecord);
        return -1;
    }
    // An exception thrown while the request is made is turned into the ordinary failure result, so
    // callers see -1 and an error instead of an unwinding stack.
    try {
        // For folders and contexts a failed transfer carries the code NotAuthenticated, and a bad
        // reply has a code of its own. Task and note operations use TransportFailed and
        // NotAuthenticated for these two cases.
        static const Change change { QStringLiteral("addFolder"), QT_TRANSLATE_NOOP("TDApi", "adding folder."),
            QT_TRANSLATE_NOOP("TDApi", "adding folder."), QStringLiteral("added"), NotAuthenticated, Desc::Cannot,
            NotAuthenticated, FolderAddFailed, Desc::BadResultWithServiceText };
        const auto text = recordChange(change,
            { { QStringLiteral("title"), folder->title() }, { QStringLiteral("private"), flag(folder->isPrivate()) },
                { QStringLiteral("archived"), flag(folder->archived()) } },
            error);
        return text ? TDParser::decimalValue(*text) : -1;
    } catch (const std::exception &e) {
        qCWarning(lcSync, "Exception caught adding a folder on Toodledo: %s. Reason: %s.", typeid(e).name(), e.what());
        fail(error, NotAuthenticated, badResult(QT_TRANSLATE_NOOP("TDApi", "adding folder."), nullptr));
        return -1;
    }
}

bool TDApi::editFolder(const GtdFolder *folder, Error *error)
{
    if (!folder || folder->folderId() == -1 || folder->title().isNull()) {
        fail(error, InvalidRecord);
        return false;
    }
    // With None for both wordings, a missing key or a bad reply is reported by code alone, so the
    // empty bad-reply suffix is not shown. A failed transfer still gets its text from the first
    // suffix.
    static const Change change { QStringLiteral("editFolder"), QT_TRANSLATE_NOOP("TDApi", "editing folder."), "",
        QStringLiteral("success"), NotAuthenticated, Desc::None, NotAuthenticated, FolderEditFailed, Desc::None };
    return recordChange(change,
        { { QStringLiteral("id"), number(folder->folderId()) }, { QStringLiteral("title"), folder->title() },
            { QStringLiteral("private"), flag(folder->isPrivate()) },
            { QStringLiteral("archived"), flag(folder->archived()) } },
        error)
        .has_value();
}

bool TDApi::deleteFolder(const GtdFolder *folder, Error *error)
{
    // No title is required here, since deletion goes by id alone.
    if (!folder || folder->folderId() == -1) {
        fail(error, InvalidRecord);
        return false;
    }
    static const Change change { QStringLiteral("deleteFolder"), QT_TRANSLATE_NOOP("TDApi", "deleting folder."), "",
        QStringLiteral("success"), NotAuthenticated, Desc::Cannot, NotAuthenticated, FolderDeleteFailed, Desc::None };
    return recordChange(change, { { QStringLiteral("id"), number(folder->folderId()) } }, error).has_value();
}

qint64 TDApi::addContext(const GtdContext *context, Error *error)
{
    if (!context || context->title().isNull()) {
        fail(error, InvalidRecord);
        return -1;
    }
    // A bad reply yields ContextAddFailed without text, while a missing key does get the
    // not-authenticated wording.
    static const Change change { QStringLiteral("addContext"), QT_TRANSLATE_NOOP("TDApi", "adding context."), "",
        QStringLiteral("added"), NotAuthenticated, Desc::Cannot, NotAuthenticated, ContextAddFailed, Desc::None };
    const auto text = recordChange(change, { { QStringLiteral("title"), context->title() } }, error);
    return text ? TDParser::decimalValue(*text) : -1;
}

bool TDApi::editContext(const GtdContext *context, Error *error)
{
    if (!context || context->contextId() == -1 || context->title().isNull()) {
        fail(error, InvalidRecord);
        return false;
    }
    // Reported like editFolder: by code alone for both a missing key and a bad reply.
    static const Change change { QStringLiteral("editContext"), QT_TRANSLATE_NOOP("TDApi", "editing context."), "",
        QStringLiteral("success"), NotAuthenticated, Desc::None, NotAuthenticated, ContextEditFailed, Desc::None };
    return recordChange(change,
        { { QStringLiteral("id"), number(context->contextId()) }, { QStringLiteral("title"), context->title() } },
        error)
        .has_value();
}

bool TDApi::deleteContext(const GtdContext *context, Error *error)
{
    if (!context || context->contextId() == -1) {
        fail(error, InvalidRecord);
        return false;
    }
    // Reported like deleteFolder, with a description for a missing key but none for a bad reply.
    static const Change change { QStringLiteral("deleteContext"), QT_TRANSLATE_NOOP("TDApi", "deleting context."), "",
        QStringLiteral("success"), NotAuthenticated, Desc::Cannot, NotAuthenticated, ContextDeleteFailed, Desc::None };
    return recordChange(change, { { QStringLiteral("id"), number(context->contextId()) } }, error).has_value();
}

// Notes: nothing in the program sends them, so they follow the task shapes with the service's note fields.
namespace {
// Contains no id, because a new note has none; editNote adds it. A null text is sent as an empty
// one.
TDApi::Parameters noteParameters(const GtdNote &note)
{
    return { { QStringLiteral("title"), note.title() },
        { QStringLiteral("text"), note.text().isNull() ? QString(QLatin1String("")) : note.text() },
        { QStringLiteral("folder"), number(note.folder()) }, { QStringLiteral("private"), flag(note.isPrivate()) } };
}
} // namespace

qint64 TDApi::addNote(const GtdNote *note, Error *error)
{
    if (!note || note->title().isNull()) {
        fail(error, InvalidRecord);
        return -1;
    }
    static const Change change { QStringLiteral("addNote"), QT_TRANSLATE_NOOP("TDApi", "adding note."),
        QT_TRANSLATE_NOOP("TDApi", "adding note."), QStringLiteral("added"), NotAuthenticated, Desc::Cannot,
        TransportFailed, NotAuthenticated, Desc::BadResultWithServiceText };
    const auto text = recordChange(change, noteParameters(*note), error);
    return text ? TDParser::decimalValue(*text) : -1;
}

bool TDApi::editNote(const GtdNote *note, Error *error)
{
    // A note's uid starts at 0, not -1, so here 0 and below mean that the service has not given it
    // an id.
    if (!note || note->uid() <= 0 || note->title().isNull()) {
        fail(error, InvalidRecord);
        return false;
    }
    static const Change change { QStringLiteral("editNote"), QT_TRANSLATE_NOOP("TDApi", "editing note."),
        QT_TRANSLATE_NOOP("TDApi", "editing note."), QStringLiteral("success"), NotAuthenticated, Desc::Cannot,
        TransportFailed, NotAuthenticated, Desc::BadResultWithServiceText };
    Parameters p = noteParameters(*note);
    // Puts the id in front of the shared note parameters, the same place it has in the task and
    // folder requests.
    p.prepend({ QStringLiteral("id"), number(note->uid()) });
    return recordChange(change, p, error).has_value();
}

bool TDApi::deleteNote(const GtdNote *note, Error *error)
{
    // As with folders and contexts, the id is enough to delete a note, so a null title is
    // accepted.
    if (!note || note->uid() <= 0) {
        fail(error, InvalidRecord);
        return false;
    }
    static const Change change { QStringLiteral("deleteNote"), QT_TRANSLATE_NOOP("TDApi", "deleting note."),
        QT_TRANSLATE_NOOP("TDApi", "deleting note."), QStringLiteral("success"), NotAuthenticated, Desc::Cannot,
        TransportFailed, NotAuthenticated, Desc::BadResult };
    return recordChange(change, { { QStringLiteral("id"), number(note->uid()) } }, error).has_value();
}
