/*
 * Answers the calls of a to-do service's XML API from memory. A parsed parameter list goes into
 * handle(), which picks the method, finds the account behind the key and returns a complete XML
 * reply, errors included. A client first looks up its user id, then fetches a token, and signs
 * later calls with a key hashed from password hash, token and user id. Edits also move the
 * account's last-change stamps, which getAccountInfo() reports. Time comes from one shiftable
 * clock and is written in one UTC offset. loadState() and dumpState() exchange the whole account
 * list as JSON.
 */
#include "Service.h"

#include <QCryptographicHash>
#include <QHash>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

#include <algorithm>

namespace emulator {

namespace {

// No line break belongs to the declaration; replies that have white space after it add their own,
// as getToken() and getServerInfo() do.
const QByteArray kDeclaration = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
// This format and the next serve both reading and writing, so a stamp or date taken from a reply
// can be sent back as a filter or loaded as state.
const QString kStampFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString kDateFormat = QStringLiteral("yyyy-MM-dd");

// Escapes for element text and attribute values alike, and drops the characters XML 1.0 cannot carry at all,
// so that an odd title can never make a reply that a reader refuses.
QByteArray xml(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        // A proper surrogate pair is one character beyond U+FFFF and is copied whole. This test
        // must come before the next one, which drops any surrogate still left, meaning one without
        // its partner.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
            continue;
        }
        // Of the control characters below 0x20 only tab, line feed and carriage return are legal
        // in XML 1.0. U+FFFE and U+FFFF are not characters at all and go too.
        if (c.isSurrogate() || (u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0xFFFE || u == 0xFFFF)
            continue;
        switch (u) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&apos;");
            break;
        // A raw carriage return would be turned into a line feed by the XML reader's line-end
        // handling; the character reference brings it through unchanged, which matters for notes
        // with CRLF line ends.
        case '\r':
            out += QLatin1String("&#13;");
            break;
        default:
            out += c;
        }
    }
    return out.toUtf8();
}

// Digits and a minus sign need no escaping, so the result may go straight into element() or an
// attribute.
QByteArray num(qint64 n)
{
    return QByteArray::number(n);
}

// Wraps text that is already escaped. Free text has to pass through xml() first, and the name is
// written as given, so it must be a valid element name.
QByteArray element(const char *name, const QByteArray &escapedText)
{
    return QByteArray("<") + name + '>' + escapedText + "</" + name + '>';
}

// Numbers in requests are read the way the service's PHP did: leading digits, anything else gives 0.
qint64 leadingNumber(const QString &text, qint64 fallback)
{
    // Leading white space and one sign are accepted and the rest of the text is ignored: "12abc"
    // gives 12 and " -3" gives -3, while "abc" or an empty text has no match and gives the
    // caller's fallback.
    static const QRegularExpression re(QStringLiteral("^\\s*([-+]?\\d+)"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return fallback;
    // Digits that do not fit into 64 bits count as unreadable and give the fallback too, not a
    // cut-off number.
    bool ok = false;
    const qint64 n = m.captured(1).toLongLong(&ok);
    return ok ? n : fallback;
}

// Each digit is drawn separately from 16 values. Nothing here guards against repeats, so a caller
// that needs a unique result has to check for it, as the user id loops do.
QString randomHex(int digits)
{
    static const char hex[] = "0123456789abcdef";
    QString s;
    for (int i = 0; i < digits; ++i)
        s += QLatin1Char(hex[QRandomGenerator::global()->bounded(16)]);
    return s;
}

// Reads hand-written state leniently: a number loses its fraction (2.9 gives 2), true and false
// give 1 and 0, and a string goes through leadingNumber(). A missing key, null, array or object
// gives the fallback.
qint64 jsonNumber(const QJsonObject &o, const char *key, qint64 fallback)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isDouble())
        return static_cast<qint64>(v.toDouble());
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    if (v.isString())
        return leadingNumber(v.toString(), fallback);
    return fallback;
}

// A JSON number is accepted where text is expected, so a password or title written as 123456
// without quotes still loads as "123456". Other values that are not strings give an empty text.
QString jsonText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isDouble())
        return QString::number(static_cast<qint64>(v.toDouble()));
    return v.toString();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

QString Params::percentDecode(const QByteArray &text)
{
    // Only %XX is an escape; '+' stays a plus, because the version-1 frame never used form encoding.
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
}

// Splits before decoding, so an escaped separator or equals sign inside a value stays part of that
// value. Order and repeated names are kept in the list.
Params Params::fromQuery(const QByteArray &query, char separator)
{
    Params p;
    for (const QByteArray &part : query.split(separator)) {
        if (part.isEmpty())
            continue;
        // Only the first equals sign divides the part: "note=a=b" gives the name "note" and the
        // value "a=b". A part without one becomes a name with an empty value, which contains()
        // still reports as present.
        const qsizetype eq = part.indexOf('=');
        const QByteArray name = eq < 0 ? part : part.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        p.m_items.append({ percentDecode(name), percentDecode(value) });
    }
    return p;
}

// Tells a parameter sent empty from one not sent at all. The edit methods rely on this: "tag="
// clears the tag, while leaving tag out keeps it.
bool Params::contains(const QString &name) const
{
    return std::any_of(m_items.begin(), m_items.end(), [&](const auto &item) { return item.first == name; });
}

// The first of several parameters with the same name wins; the fallback is for a missing name
// only, so a name sent with an empty value gives the empty text.
QString Params::value(const QString &name, const QString &fallback) const
{
    for (const auto &item : m_items) {
        if (item.first == name)
            return item.second;
    }
    return fallback;
}

// The fallback serves both for a missing name and for a value without leading digits. Callers that
// must tell these two apart ask contains() first.
qint64 Params::number(const QString &name, qint64 fallback) const
{
    return contains(name) ? leadingNumber(value(name), fallback) : fallback;
}

// ---------------------------------------------------------------------------------------------------------------

Service::Service() = default;

// The service's clock. Token ages, stamps and today() are all taken from it, so changing
// m_timeOffset moves them together; reading the system clock directly elsewhere would break that.
qint64 Service::now() const
{
    return QDateTime::currentSecsSinceEpoch() + m_timeOffset;
}

// The offset is in seconds. With -21600, second 0 is written as "1969-12-31 18:00:00";
// parseStamp() undoes this as long as m_utcOffset stays the same.
QString Service::formatStamp(qint64 secs) const
{
    return QDateTime::fromSecsSinceEpoch(secs, QTimeZone(m_utcOffset)).toString(kStampFormat);
}

// An invalid date stands for "no date" throughout the task fields and becomes an empty text, which
// reads back as an invalid date.
QString Service::formatDate(const QDate &date) const
{
    return date.isValid() ? date.toString(kDateFormat) : QString();
}

// The calendar day at the service's offset, not at the host's: near midnight the two can differ,
// and the added and completed dates follow this one.
QDate Service::today() const
{
    return QDateTime::fromSecsSinceEpoch(now(), QTimeZone(m_utcOffset)).date();
}

// Takes a full stamp or a bare date, which means midnight at the start of that day. Returns -1
// when neither format fits; callers treat a negative result as "no stamp given".
qint64 Service::parseStamp(const QString &text) const
{
    const QTimeZone zone = QTimeZone(m_utcOffset);
    QDateTime dt = QDateTime::fromString(text.trimmed(), kStampFormat);
    if (!dt.isValid()) {
        const QDate d = QDate::fromString(text.trimmed(), kDateFormat);
        if (!d.isValid())
            return -1;
        dt = QDateTime(d, QTime(0, 0));
    }
    // The text carries no zone, so the parsed clock time is kept and only declared to be at the
    // service's offset. Converting it to that zone instead would shift the hour by the host's own
    // offset.
    dt.setTimeZone(zone);
    return dt.toSecsSinceEpoch();
}

// Hashes the UTF-8 bytes and gives 32 lower-case hex digits. Password hashes and keys are compared
// as plain text, so whatever is compared with this must be lower case as well.
QString Service::md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// The uniform shape of a failed call: one error element straight after the declaration. The text
// is escaped here, so callers pass it plain.
QByteArray Service::errorReply(const QString &text)
{
    return kDeclaration + element("error", xml(text));
}

// Sets the token the next successful getToken() for this user hands out, in place of a random one.
// It serves once, as getToken() clears it; false means there is no such user.
bool Service::forceToken(const QString &userid, const QString &token)
{
    Account *a = accountByUserid(userid);
    if (!a)
        return false;
    a->forcedToken = token;
    return true;
}

// Ignores case, so two accounts cannot differ only in the case of their address; createAccount()
// and loadState() keep to the same rule. The pointer leads into m_accounts and must not be held
// across a change to that list.
Account *Service::accountByEmail(const QString &email)
{
    for (Account &a : m_accounts) {
        if (a.email.compare(email, Qt::CaseInsensitive) == 0)
            return &a;
    }
    return nullptr;
}

// Unlike the address, the user id is compared exactly, case included.
Account *Service::accountByUserid(const QString &userid)
{
    for (Account &a : m_accounts) {
        if (a.userid == userid)
            return &a;
    }
    return nullptr;
}

// The key does not say whose it is, so it is recomputed as md5(password hash + token + user id)
// for each live token of each account until one matches. On success the token pointer leads into
// that account's own list and is good only until the list changes; on failure it is left
// untouched.
Account *Service::accountForKey(const QString &key, const Token **token)
{
    // The hash is compared as lower-case text, so a key sent in upper case or with white space
    // around it still matches.
    const QString wanted = key.trimmed().toLower();
    const qint64 t = now();
    for (Account &a : m_accounts) {
        const QString &hash = a.passwordHash;
        for (const Token &tok : a.tokens) {
            // A token is still good at exactly kTokenLifetime seconds of age and expired one
            // second later. One issued after the present is refused as well, which can arise when
            // m_timeOffset is set back.
            if (t - tok.issued > kTokenLifetime || tok.issued > t)
                continue;
            if (md5Hex(hash + tok.token + a.userid) == wanted) {
                *token = &tok;
                return &a;
            }
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------------

QByteArray Service::handle(const Params &p, bool secure)
{
    // A missing method gives an empty name, which matches nothing below and ends in the "Unknown
    // method" reply.
    const QString method = p.value(QStringLiteral("method"));
    // The account look-up, the token and account creation are taken over HTTPS from every account, as at the
    // service: they carry the password or what the key is made of.
    if (method == QLatin1String("getUserid"))
        return getUserid(p);
    if (method == QLatin1String("getToken"))
        return getToken(p);
    if (method == QLatin1String("createAccount"))
        return createAccount(p);

    using Reader = QByteArray (Service::*)(const Account &);
    using Writer = QByteArray (Service::*)(Account &, const Params &);
    // Methods that need only the account go through this table and the writers table below.
    // getTasks, getDeleted and getServerInfo take other arguments and are called by name, so a new
    // method with a different signature must be added both to the known test and to the calls at
    // the end.
    static const QMap<QString, Reader> readers = {
        { QStringLiteral("getAccountInfo"), &Service::getAccountInfo },
        { QStringLiteral("getFolders"), &Service::getFolders },
        { QStringLiteral("getContexts"), &Service::getContexts },
    };
    static const QMap<QString, Writer> writers = {
        { QStringLiteral("addFolder"), &Service::addFolder },
        { QStringLiteral("editFolder"), &Service::editFolder },
        { QStringLiteral("deleteFolder"), &Service::deleteFolder },
        { QStringLiteral("addContext"), &Service::addContext },
        { QStringLiteral("editContext"), &Service::editContext },
        { QStringLiteral("deleteContext"), &Service::deleteContext },
        { QStringLiteral("addTask"), &Service::addTask },
        { QStringLiteral("editTask"), &Service::editTask },
        { QStringLiteral("deleteTask"), &Service::deleteTask },
    };
    // The name is checked before the key, so a misspelt method is reported as such even when the
    // call has no key or a bad one.
    const bool known = readers.contains(method) || writers.contains(method) || method == QLatin1String("getTasks")
        || method == QLatin1String("getDeleted") || method == QLatin1String("getServerInfo");
    if (!known)
        return errorReply(QStringLiteral("Unknown method"));

    // An absent key and one that matches no live token get different replies; an expired token
    // falls under the second.
    const QString key = p.value(QStringLiteral("key"));
    if (key.isEmpty())
        return errorReply(QStringLiteral("No Key Specified"));
    const Token *token = nullptr;
    Account *account = accountForKey(key, &token);
    if (!account)
        return errorReply(QStringLiteral("key did not validate"));
    // Can only be decided once the key has named the account. Plain HTTP calls skip it, whether
    // the account is pro or not.
    if (secure && !account->pro)
        return errorReply(QStringLiteral("SSL connections are only available to Pro members"));

    if (method == QLatin1String("getServerInfo"))
        return getServerInfo(*token);
    if (method == QLatin1String("getTasks"))
        return getTasks(*account, p);
    if (method == QLatin1String("getDeleted"))
        return getDeleted(*account, p);
    if (readers.contains(method))
        return (this->*readers.value(method))(*account);
    // The known test has ruled out other names, so the method is in the writers table here.
    // Without that test, value() would return a null member pointer for a missing name.
    return (this->*writers.value(method))(*account, p);
}

// Answers in the userid element even on failure: "0" when the address or password is missing, "1"
// when they do not match an account. A real user id must therefore never be 0 or 1, which
// loadState() enforces.
QByteArray Service::getUserid(const Params &p)
{
    const QString email = p.value(QStringLiteral("email"));
    const QString pass = p.value(QStringLiteral("pass"));
    if (email.isEmpty() || pass.isEmpty())
        return kDeclaration + element("userid", "0");
    Account *a = accountByEmail(email);
    if (!a || a->passwordHash != md5Hex(pass))
        return kDeclaration + element("userid", "1");
    return kDeclaration + element("userid", xml(a->userid));
}

// Hands out a new token without ending the earlier ones: a key built from an older token keeps
// working until that token expires.
QByteArray Service::getToken(const Params &p)
{
    Account *a = accountByUserid(p.value(QStringLiteral("userid")));
    if (!a)
        return errorReply(QStringLiteral("Invalid userid"));
    const qint64 t = now();
    // A sliding hour: request times are appended at the back, so the oldest sit in front and drop
    // out once 3600 seconds old. With a limit of 2 and requests at seconds 0 and 100, one at 3599
    // is refused and one at 3600 passes.
    while (!a->tokenRequests.empty() && t - a->tokenRequests.front() >= 3600)
        a->tokenRequests.pop_front();
    if (static_cast<qint64>(a->tokenRequests.size()) >= m_tokenLimit)
        return errorReply(
            QStringLiteral("Excessive API token requests over the last 1 hour.  This user is temporarily blocked."));
    // Recorded only after the limit test, so refused requests do not prolong the block.
    a->tokenRequests.push_back(t);
    // Uses the same age test as accountForKey(), so no token is dropped while its key would still
    // validate.
    std::erase_if(a->tokens, [&](const Token &tok) { return t - tok.issued > kTokenLifetime; });
    Token tok;
    // A random token has 15 characters, "td" and 13 hex digits. A forced one is taken as it stands
    // and cleared below, so the following request is random again.
    tok.token = a->forcedToken.isEmpty() ? QStringLiteral("td") + randomHex(13) : a->forcedToken;
    tok.issued = t;
    a->forcedToken.clear();
    a->tokens.push_back(tok);
    return kDeclaration + " \n\t\t" + element("token", xml(tok.token));
}

// Checks the address, the password length and then whether the address is taken, and answers with
// the first failure. The new user id comes back in the added element; the client still needs
// getToken() before it can sign a call.
QByteArray Service::createAccount(const Params &p)
{
    static const QRegularExpression emailShape(QStringLiteral("^[^@\\s;]+@[^@\\s;]+\\.[^@\\s;]+$"));
    const QString email = p.value(QStringLiteral("email")).trimmed();
    const QString pass = p.value(QStringLiteral("pass"));
    if (!emailShape.match(email).hasMatch())
        return errorReply(QStringLiteral("Invalid email address"));
    if (pass.size() < 6)
        return errorReply(QStringLiteral("Password must be at least 6 characters"));
    if (accountByEmail(email))
        return errorReply(QStringLiteral("That email address is already in use"));
    Account a;
    a.email = email;
    a.passwordHash = md5Hex(pass);
    // Draws again if the id is taken. The "td" prefix also keeps it clear of the "0" and "1" that
    // getUserid() uses as answers.
    do {
        a.userid = QStringLiteral("td") + randomHex(12);
    } while (accountByUserid(a.userid));
    a.alias = email.section(QLatin1Char('@'), 0, 0);
    // One clock reading for the five stamps, so a fresh account reports the same moment in each of
    // them.
    a.lastaddedit = a.lastdelete = a.lastfolderedit = a.lastcontextedit = a.lastgoaledit = now();
    m_accounts.push_back(a);
    return kDeclaration + element("added", xml(a.userid));
}

// Reports the clock and the remaining life of the very token behind the caller's key, not of the
// account's newest one.
QByteArray Service::getServerInfo(const Token &token)
{
    const qint64 t = now();
    const QDateTime dt = QDateTime::fromSecsSinceEpoch(t, QTimeZone(m_utcOffset));
    // In minutes, taken without the sign, which is put in front separately. An offset of -19800
    // seconds gives 330 and is written as "-0530".
    const int off = std::abs(m_utcOffset) / 60;
    // The C locale keeps the day and month names English whatever the host's language is.
    const QString date = QLocale::c().toString(dt, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss "))
        + (m_utcOffset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        + QStringLiteral("%1%2").arg(off / 60, 2, 10, QLatin1Char('0')).arg(off % 60, 2, 10, QLatin1Char('0'));
    // Minutes with two decimals: 90 seconds left are reported as "1.50". The lower bound keeps the
    // figure from going negative.
    const double minutesLeft = std::max<qint64>(0, token.issued + kTokenLifetime - t) / 60.0;
    QByteArray out = kDeclaration + "\t<server>\n";
    out += '\t' + element("unixtime", num(t)) + '\n';
    out += '\t' + element("date", xml(date)) + '\n';
    out += '\t' + element("tokenexpires", QByteArray::number(minutesLeft, 'f', 2)) + '\n';
    out += "\t</server>\n\t\n";
    return out;
}

// The stamps show which kind of record changed last, so a client can skip lists that are still
// current. timezone is the stored number passed through; the stamps themselves are written at
// m_utcOffset.
QByteArray Service::getAccountInfo(const Account &a)
{
    QByteArray out = kDeclaration + "<account>";
    out += element("userid", xml(a.userid));
    out += element("alias", xml(a.alias));
    out += element("pro", a.pro ? "1" : "0");
    out += element("dateformat", num(a.dateformat));
    out += element("timezone", num(a.timezone));
    out += element("hidemonths", num(a.hidemonths));
    out += element("hotlistpriority", num(a.hotlistpriority));
    out += element("hotlistduedate", num(a.hotlistduedate));
    out += element("lastaddedit", xml(formatStamp(a.lastaddedit)));
    out += element("lastdelete", xml(formatStamp(a.lastdelete)));
    out += element("lastfolderedit", xml(formatStamp(a.lastfolderedit)));
    out += element("lastcontextedit", xml(formatStamp(a.lastcontextedit)));
    out += element("lastgoaledit", xml(formatStamp(a.lastgoaledit)));
    out += "</account>";
    return out;
}

// --- folders ---------------------------------------------------------------------------------------------------

QByteArray Service::getFolders(const Account &a)
{
    QByteArray out = kDeclaration + "<folders>\n";
    for (const Folder &f : a.folders) {
        // The title is element text and goes through xml(); the attributes hold only numbers and
        // flags and need no escaping.
        out += "  <folder id=\"" + num(f.id) + "\" private=\"" + (f.isPrivate ? "1" : "0") + "\" archived=\""
            + (f.archived ? "1" : "0") + "\" order=\"" + num(f.order) + "\">" + xml(f.title) + "</folder>\n";
    }
    out += "</folders>";
    return out;
}

// Only the title is required; private and archived count as off when they are missing or not a
// number.
QByteArray Service::addFolder(Account &a, const Params &p)
{
    const QString title = p.value(QStringLiteral("title")).trimmed();
    if (title.isEmpty())
        return errorReply(QStringLiteral("No folder title specified"));
    Folder f;
    f.id = newId();
    f.title = title;
    f.isPrivate = p.number(QStringLiteral("private")) != 0;
    f.archived = p.number(QStringLiteral("archived")) != 0;
    // The new folder goes to the end: one more than the highest order in use, so orders 1, 2 and 5
    // give 6, and the first folder gets 1.
    qint64 order = 0;
    for (const Folder &other : a.folders)
        order = std::max(order, other.order);
    f.order = order + 1;
    a.folders.push_back(f);
    a.lastfolderedit = now();
    return kDeclaration + element("added", num(f.id));
}

// Changes only the parameters that were sent. The title is checked before anything is written, so
// a refused edit leaves the folder as it was.
QByteArray Service::editFolder(Account &a, const Params &p)
{
    const qint64 id = p.number(QStringLiteral("id"));
    auto it = std::find_if(a.folders.begin(), a.folders.end(), [&](const Folder &f) { return f.id == id; });
    if (it == a.folders.end())
        return errorReply(QStringLiteral("Invalid ID number"));
    if (p.contains(QStringLiteral("title"))) {
        const QString title = p.value(QStringLiteral("title")).trimmed();
        if (title.isEmpty())
            return errorReply(QStringLiteral("No folder title specified"));
        it->title = title;
    }
    if (p.contains(QStringLiteral("private")))
        it->isPrivate = p.number(QStringLiteral("private")) != 0;
    if (p.contains(QStringLiteral("archived")))
        it->archived = p.number(QStringLiteral("archived")) != 0;
    // Moved by any accepted edit, even one that sent no field to change.
    a.lastfolderedit = now();
    return kDeclaration + element("success", "1");
}

QByteArray Service::deleteFolder(Account &a, const Params &p)
{
    // A missing or unreadable id gives 0, which no stored folder has, so the call ends in the
    // "Invalid ID number" reply.
    const qint64 id = p.number(QStringLiteral("id"));
    auto it = std::find_if(a.folders.begin(), a.folders.end(), [&](const Folder &f) { return f.id == id; });
    if (it == a.folders.end())
        return errorReply(QStringLiteral("Invalid ID number"));
    a.folders.erase(it);
    // Tasks survive their folder and fall back to 0, no folder, so none points to an id that is
    // gone. Their modified stamps stay as they are; the change shows in lastfolderedit.
    for (Task &t : a.tasks) {
        if (t.folder == id)
            t.folder = 0;
    }
    a.lastfolderedit = now();
    return kDeclaration + element("success", "1");
}

// --- contexts --------------------------------------------------------------------------------------------------

QByteArray Service::getContexts(const Account &a)
{
    QByteArray out = kDeclaration + "<contexts>\n";
    for (const Context &c : a.contexts)
        out += "  <context id=\"" + num(c.id) + "\">" + xml(c.title) + "</context>\n";
    out += "</contexts>";
    return out;
}

// Contexts draw from the same newId() as folders and tasks, so an id names one record whatever its
// kind.
QByteArray Service::addContext(Account &a, const Params &p)
{
    const QString title = p.value(QStringLiteral("title")).trimmed();
    if (title.isEmpty())
        return errorReply(QStringLiteral("No context title specified"));
    Context c;
    c.id = newId();
    c.title = title;
    a.contexts.push_back(c);
    a.lastcontextedit = now();
    return kDeclaration + element("added", num(c.id));
}

// A call without a title succeeds and only moves lastcontextedit; a title that is sent but blank
// is refused before anything changes.
QByteArray Service::editContext(Account &a, const Params &p)
{
    const qint64 id = p.number(QStringLiteral("id"));
    auto it = std::find_if(a.contexts.begin(), a.contexts.end(), [&](const Context &c) { return c.id == id; });
    if (it == a.contexts.end())
        return errorReply(QStringLiteral("Invalid ID number"));
    if (p.contains(QStringLiteral("title"))) {
        const QString title = p.value(QStringLiteral("title")).trimmed();
        if (title.isEmpty())
            return errorReply(QStringLiteral("No context title specified"));
        it->title = title;
    }
    a.lastcontextedit = now();
    return kDeclaration + element("success", "1");
}

QByteArray Service::deleteContext(Account &a, const Params &p)
{
    const qint64 id = p.number(QStringLiteral("id"));
    auto it = std::find_if(a.contexts.begin(), a.contexts.end(), [&](const Context &c) { return c.id == id; });
    if (it == a.contexts.end())
        return errorReply(QStringLiteral("Invalid ID number"));
    a.contexts.erase(it);
    // As with folders, the tasks stay and lose only the reference. taskXml() then writes them with
    // context id 0 and an empty title.
    for (Task &t : a.tasks) {
        if (t.context == id)
            t.context = 0;
    }
    a.lastcontextedit = now();
    return kDeclaration + element("success", "1");
}

// --- tasks -----------------------------------------------------------------------------------------------------

QByteArray Service::taskXml(const Account &a, const Task &t, qint64 children) const
{
    // Stays empty when the task has context 0 or an id the account does not hold; the id attribute
    // is written either way.
    QString contextTitle;
    for (const Context &c : a.contexts) {
        if (c.id == t.context)
            contextTitle = c.title;
    }
    QByteArray out = "\t\t<task>";
    // Puts a tab before each piece, so the fields follow one another on a single line and the task
    // ends with one line break.
    auto add = [&out](const QByteArray &piece) { out += '\t' + piece; };
    add(element("id", num(t.id)));
    add(element("parent", num(t.parent)));
    add(element("children", num(children)));
    add(element("title", xml(t.title)));
    add(element("tag", xml(t.tag)));
    add(element("folder", num(t.folder)));
    add("<context id=\"" + num(t.context) + "\">" + xml(contextTitle) + "</context>");
    // Goals are kept as a bare number, so the element has no title to show.
    add("<goal id=\"" + num(t.goal) + "\"></goal>");
    add(element("added", xml(formatDate(t.added))));
    add(element("modified", xml(formatStamp(t.modified))));
    add(element("startdate", xml(formatDate(t.startdate))));
    add("<duedate modifier=\"\">" + xml(formatDate(t.duedate)) + "</duedate>");
    add(element("duetime", xml(t.duetime)));
    add(element("starttime", xml(t.starttime)));
    add(element("reminder", num(t.reminder)));
    add(element("completed", xml(formatDate(t.completed))));
    add(element("repeat", num(t.repeat)));
    add(element("rep_advanced", xml(t.repAdvanced)));
    add(element("status", num(t.status)));
    add(element("star", t.star ? "1" : "0"));
    add(element("priority", num(t.priority)));
    add(element("length", num(t.length)));
    add("<timer onfor=\"0\">" + num(t.timer) + "</timer>");
    add(element("note", xml(t.note)));
    out += "\t</task>\n";
    return out;
}

// Filters first, then cuts the page out of the matches, so total counts all matches while num
// counts the tasks in this reply. The filters given must all hold.
QByteArray Service::getTasks(const Account &a, const Params &p)
{
    // Gives -1 both for a parameter that was not sent and for one that cannot be read, and -1
    // switches that filter off below.
    auto stampParam = [&](const char *name) {
        return p.contains(QLatin1String(name)) ? parseStamp(p.value(QLatin1String(name))) : -1;
    };
    const qint64 modafter = stampParam("modafter");
    const qint64 modbefore = stampParam("modbefore");
    const qint64 compafter = stampParam("compafter");
    const qint64 compbefore = stampParam("compbefore");
    const qint64 notcomp = p.number(QStringLiteral("notcomp"));
    // Presence is kept apart from the value because 0 is a meaningful filter: folder=0 asks for
    // the tasks that are in no folder.
    const bool byId = p.contains(QStringLiteral("id"));
    const qint64 id = p.number(QStringLiteral("id"));
    const bool byFolder = p.contains(QStringLiteral("folder"));
    const qint64 folder = p.number(QStringLiteral("folder"));
    const bool byContext = p.contains(QStringLiteral("context"));
    const qint64 context = p.number(QStringLiteral("context"));
    const QTimeZone zone = QTimeZone(m_utcOffset);
    // A completion is stored as a day only, so it is compared by its first second at the service's
    // offset.
    auto dayStart = [&](const QDate &d) { return QDateTime(d, QTime(0, 0), zone).toSecsSinceEpoch(); };

    // Pointers into the account's own list; they hold because nothing changes the tasks while the
    // reply is built.
    std::vector<const Task *> matching;
    for (const Task &t : a.tasks) {
        // Both limits are exclusive: a task modified exactly at modafter is left out, so a client
        // passing its last seen stamp does not get that task again.
        if (modafter >= 0 && t.modified <= modafter)
            continue;
        if (modbefore >= 0 && t.modified >= modbefore)
            continue;
        // Open tasks fail as soon as either completion limit is set. With compafter "2024-05-01" a
        // task completed that day starts at exactly the limit and is left out; "2024-04-30
        // 23:59:59" would include it.
        if (compafter >= 0 && (!t.completed.isValid() || dayStart(t.completed) <= compafter))
            continue;
        if (compbefore >= 0 && (!t.completed.isValid() || dayStart(t.completed) >= compbefore))
            continue;
        // Only the value 1 filters out completed tasks; other numbers are ignored.
        if (notcomp == 1 && t.completed.isValid())
            continue;
        if (byId && t.id != id)
            continue;
        if (byFolder && t.folder != folder)
            continue;
        if (byContext && t.context != context)
            continue;
        matching.push_back(&t);
    }

    // At most 1000 tasks per reply; start and end pick the window, end is exclusive.
    const qint64 start = std::max<qint64>(0, p.number(QStringLiteral("start"), 0));
    qint64 end = p.number(QStringLiteral("end"), start + 1000);
    // Also catches an end before start, which gives an empty page. With 1200 matches, start=500
    // and end=5000, end becomes 1500, the tasks from 500 up to 1200 are written, and the reply
    // says num 700, total 1200, end 1500.
    end = std::clamp<qint64>(end, start, start + 1000);
    const qint64 total = static_cast<qint64>(matching.size());
    // A start past the last match makes from and to equal, so the loop below runs zero times and
    // the page is empty.
    const qint64 from = std::min(start, total);
    const qint64 to = std::min(end, total);

    // Counted over the whole account and not over the matches, so a task's children figure does
    // not change with the filters or the page.
    QHash<qint64, qint64> children;
    for (const Task &t : a.tasks) {
        if (t.parent)
            ++children[t.parent];
    }
    QByteArray body;
    for (qint64 i = from; i < to; ++i) {
        const Task &t = *matching[static_cast<size_t>(i)];
        body += taskXml(a, t, children.value(t.id));
    }
    return kDeclaration + "<tasks num=\"" + num(to - from) + "\" total=\"" + num(total) + "\" start=\"" + num(start)
        + "\" end=\"" + num(end) + "\">\n" + body + "\t</tasks>\n";
}

// Shared by addTask() and editTask(). Touches only fields whose parameter was sent and replaces
// most bad values by a default or the nearest allowed one; a blank title is the one cause of
// failure, and it is tested first, before the task is changed.
bool Service::applyTaskParams(const Account &a, Task &t, const Params &p, QString *error)
{
    auto has = [&](const char *name) { return p.contains(QLatin1String(name)); };
    auto text = [&](const char *name) { return p.value(QLatin1String(name)); };
    auto number = [&](const char *name) { return p.number(QLatin1String(name)); };
    // "0000-00-00", "0" and the empty text all mean no date.
    auto day = [&](const char *name) {
        const QString v = text(name).trimmed();
        return QDate::fromString(v, kDateFormat);
    };
    // "0" is the client's way to clear a time. Any other text is kept as sent, without a check of
    // its form.
    auto timeText = [&](const char *name) {
        const QString v = text(name).trimmed();
        return v == QLatin1String("0") ? QString() : v;
    };

    if (has("title")) {
        const QString title = text("title").trimmed();
        if (title.isEmpty()) {
            *error = QStringLiteral("No Title Specified");
            return false;
        }
        t.title = title;
    }
    if (has("tag"))
        t.tag = text("tag");
    if (has("folder")) {
        const qint64 f = number("folder");
        // An id that is not among this account's folders is not an error; the task simply ends up
        // in no folder. Contexts are treated alike.
        const bool exists = std::any_of(a.folders.begin(), a.folders.end(), [&](const Folder &x) { return x.id == f; });
        t.folder = exists ? f : 0;
    }
    if (has("context")) {
        const qint64 c = number("context");
        const bool exists
            = std::any_of(a.contexts.begin(), a.contexts.end(), [&](const Context &x) { return x.id == c; });
        t.context = exists ? c : 0;
    }
    if (has("goal"))
        t.goal = number("goal");
    // Out-of-range values move to the nearest end: 7 becomes 3 and -5 becomes -1.
    if (has("priority"))
        t.priority = std::clamp<qint64>(number("priority"), -1, 3);
    if (has("star"))
        t.star = number("star") != 0;
    if (has("parent")) {
        const qint64 parent = number("parent");
        // A parent must be another task of this account that has no parent itself. Anything else,
        // 0 included, makes the task top-level.
        const bool exists = parent != t.id && std::any_of(a.tasks.begin(), a.tasks.end(), [&](const Task &x) {
            return x.id == parent && x.parent == 0;
        });
        t.parent = exists ? parent : 0;
    }
    if (has("duedate"))
        t.duedate = day("duedate");
    if (has("duetime"))
        t.duetime = timeText("duetime");
    if (has("startdate"))
        t.startdate = day("startdate");
    if (has("starttime"))
        t.starttime = timeText("starttime");
    // Takes a date or a flag. The date must be tried first, since "2024-05-01" also has the
    // leading number 2024 and would pass as a flag. "1" completes the task today but keeps a date
    // already set, so repeating the call does not move it; "0" or an empty text reopens the task.
    if (has("completed")) {
        const QString v = text("completed").trimmed();
        const QDate given = QDate::fromString(v, kDateFormat);
        if (given.isValid())
            t.completed = given;
        else if (leadingNumber(v, 0) != 0)
            t.completed = t.completed.isValid() ? t.completed : today();
        else
            t.completed = QDate();
    }
    if (has("reminder"))
        t.reminder = std::max<qint64>(0, number("reminder"));
    if (has("repeat"))
        t.repeat = number("repeat");
    if (has("rep_advanced"))
        t.repAdvanced = text("rep_advanced");
    // Held to the range 0 to 10, while reminder and length only have a lower bound of 0.
    if (has("status"))
        t.status = std::clamp<qint64>(number("status"), 0, 10);
    if (has("length"))
        t.length = std::max<qint64>(0, number("length"));
    if (has("note"))
        t.note = text("note");
    return true;
}

QByteArray Service::addTask(Account &a, const Params &p)
{
    // applyTaskParams() looks at the title only when it was sent, so a missing one has to be
    // caught here; doing it first also avoids using up an id.
    if (p.value(QStringLiteral("title")).trimmed().isEmpty())
        return errorReply(QStringLiteral("No Title Specified"));
    Task t;
    t.id = newId();
    QString error;
    if (!applyTaskParams(a, t, p, &error))
        return errorReply(error);
    t.added = today();
    // lastaddedit copies this value instead of reading the clock again, so the account's stamp
    // equals that of its newest change to the second.
    t.modified = now();
    a.tasks.push_back(t);
    a.lastaddedit = t.modified;
    return kDeclaration + element("added", num(t.id));
}

QByteArray Service::editTask(Account &a, const Params &p)
{
    const qint64 id = p.number(QStringLiteral("id"));
    auto it = std::find_if(a.tasks.begin(), a.tasks.end(), [&](const Task &t) { return t.id == id; });
    if (it == a.tasks.end())
        return errorReply(QStringLiteral("Invalid ID number"));
    // Worked on as a copy and stored only after the parameters were accepted, so a refused edit
    // leaves neither a changed field nor a new modified stamp.
    Task edited = *it;
    QString error;
    if (!applyTaskParams(a, edited, p, &error))
        return errorReply(error);
    edited.modified = now();
    *it = edited;
    a.lastaddedit = edited.modified;
    return kDeclaration + element("success", "1");
}

// Removes the task for good but records its id and time, which is how getDeleted() can tell
// clients about it later.
QByteArray Service::deleteTask(Account &a, const Params &p)
{
    const qint64 id = p.number(QStringLiteral("id"));
    auto it = std::find_if(a.tasks.begin(), a.tasks.end(), [&](const Task &t) { return t.id == id; });
    if (it == a.tasks.end())
        return errorReply(QStringLiteral("Invalid ID number"));
    a.tasks.erase(it);
    // Subtasks are not deleted with their parent; they become top-level tasks.
    for (Task &t : a.tasks) {
        if (t.parent == id)
            t.parent = 0;
    }
    a.deleted.push_back({ id, now() });
    a.lastdelete = now();
    return kDeclaration + element("success", "1");
}

// Lists the deletions after the given stamp, the stamp itself excluded. Without a readable stamp
// the whole record is listed.
QByteArray Service::getDeleted(const Account &a, const Params &p)
{
    const qint64 after = p.contains(QStringLiteral("after")) ? parseStamp(p.value(QStringLiteral("after"))) : -1;
    QByteArray out = kDeclaration + "<deleted>\n";
    for (const DeletedTask &d : a.deleted) {
        if (after >= 0 && d.stamp <= after)
            continue;
        out += "<task>\n " + element("id", num(d.id)) + "\n " + element("stamp", xml(formatStamp(d.stamp)))
            + "\n </task>\n";
    }
    out += "</deleted>";
    return out;
}

// --- state -----------------------------------------------------------------------------------------------------

bool Service::loadState(const QJsonObject &state, QString *message)
{
    std::vector<Account> accounts;
    // New ids start at 1000 when the state holds no higher one.
    qint64 maxId = 999;
    // One set for all accounts and for folders, contexts and tasks alike, so the same number
    // cannot be used twice anywhere in the state.
    QSet<qint64> ids;
    const qint64 t = now();
    // Missing, empty or unreadable stamps become the time of loading, read once above so that
    // these defaults are equal. The text is read at the current m_utcOffset, which therefore has
    // to be set before loading.
    auto stamp = [&](const QJsonObject &o, const char *key) {
        const QString text = jsonText(o, key);
        const qint64 s = text.isEmpty() ? -1 : parseStamp(text);
        return s < 0 ? t : s;
    };
    // Three outcomes: the id itself, 0 when none was given, and -1 with a message for a duplicate,
    // which makes the caller give up.
    auto takeId = [&](const QJsonObject &o, const QString &what) -> qint64 {
        const qint64 id = jsonNumber(o, "id", 0);
        if (id <= 0)
            return 0; // given one after all records are read
        if (ids.contains(id)) {
            *message = QStringLiteral("duplicate id %1 (%2)").arg(id).arg(what);
            return -1;
        }
        ids.insert(id);
        maxId = std::max(maxId, id);
        return id;
    };

    const QJsonArray list = state.value(QLatin1String("accounts")).toArray();
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        Account a;
        a.email = jsonText(o, "email").trimmed();
        const QString password = jsonText(o, "password");
        const QString hash = jsonText(o, "passwordHash").toLower();
        static const QRegularExpression md5Shape(QStringLiteral("^[0-9a-f]{32}$"));
        // A plain password takes precedence over a hash. The hash was put in lower case above
        // because logins compare it with the lower-case result of md5Hex().
        a.passwordHash = password.isEmpty() ? hash : md5Hex(password);
        a.userid = jsonText(o, "userid");
        if (a.email.isEmpty() || !md5Shape.match(a.passwordHash).hasMatch()) {
            *message = QStringLiteral("an account needs an email and a password (or a passwordHash of 32 hex digits)");
            return false;
        }
        // getUserid() answers "0" and "1" for its failures, so a user with such an id could not be
        // told from a failed look-up.
        if (a.userid == QLatin1String("0") || a.userid == QLatin1String("1")) {
            *message = QStringLiteral("user id %1 of %2 is one of the lookup answers").arg(a.userid, a.email);
            return false;
        }
        // Addresses are compared without case, as accountByEmail() does. Empty user ids may
        // repeat, since each of them is filled in after loading.
        for (const Account &other : accounts) {
            if (other.email.compare(a.email, Qt::CaseInsensitive) == 0
                || (!a.userid.isEmpty() && other.userid == a.userid)) {
                *message = QStringLiteral("account %1 appears twice").arg(a.email);
                return false;
            }
        }
        a.alias = o.contains(QLatin1String("alias")) ? jsonText(o, "alias") : a.email.section(QLatin1Char('@'), 0, 0);
        a.pro = jsonNumber(o, "pro", 0) != 0;
        a.timezone = jsonNumber(o, "timezone", 0);
        a.dateformat = jsonNumber(o, "dateformat", 0);
        a.hidemonths = jsonNumber(o, "hidemonths", 6);
        a.hotlistpriority = jsonNumber(o, "hotlistpriority", 3);
        a.hotlistduedate = jsonNumber(o, "hotlistduedate", 2);
        a.lastaddedit = stamp(o, "lastaddedit");
        a.lastdelete = stamp(o, "lastdelete");
        a.lastfolderedit = stamp(o, "lastfolderedit");
        a.lastcontextedit = stamp(o, "lastcontextedit");
        a.lastgoaledit = stamp(o, "lastgoaledit");

        for (const QJsonValue &fv : o.value(QLatin1String("folders")).toArray()) {
            const QJsonObject fo = fv.toObject();
            Folder f;
            if ((f.id = takeId(fo, QStringLiteral("folder"))) < 0)
                return false;
            f.title = jsonText(fo, "title");
            f.isPrivate = jsonNumber(fo, "private", 0) != 0;
            f.archived = jsonNumber(fo, "archived", 0) != 0;
            // Without an order the folder takes its place in the list, counted from 1: the third
            // folder gets 3.
            f.order = jsonNumber(fo, "order", static_cast<qint64>(a.folders.size()) + 1);
            a.folders.push_back(f);
        }
        for (const QJsonValue &cv : o.value(QLatin1String("contexts")).toArray()) {
            const QJsonObject co = cv.toObject();
            Context c;
            if ((c.id = takeId(co, QStringLiteral("context"))) < 0)
                return false;
            c.title = jsonText(co, "title");
            a.contexts.push_back(c);
        }
        for (const QJsonValue &tv : o.value(QLatin1String("tasks")).toArray()) {
            const QJsonObject to = tv.toObject();
            Task k;
            if ((k.id = takeId(to, QStringLiteral("task"))) < 0)
                return false;
            // Parent, folder and context are stored as given, without the look-ups and limits of
            // applyTaskParams(), so the state has to be consistent in itself.
            k.parent = jsonNumber(to, "parent", 0);
            k.title = jsonText(to, "title");
            k.tag = jsonText(to, "tag");
            k.folder = jsonNumber(to, "folder", 0);
            k.context = jsonNumber(to, "context", 0);
            k.goal = jsonNumber(to, "goal", 0);
            k.added = QDate::fromString(jsonText(to, "added"), kDateFormat);
            // A task must have a day it was added, so a missing one becomes today; the other dates
            // may stay empty.
            if (!k.added.isValid())
                k.added = today();
            k.modified = stamp(to, "modified");
            k.startdate = QDate::fromString(jsonText(to, "startdate"), kDateFormat);
            k.duedate = QDate::fromString(jsonText(to, "duedate"), kDateFormat);
            k.duetime = jsonText(to, "duetime");
            k.starttime = jsonText(to, "starttime");
            k.reminder = jsonNumber(to, "reminder", 0);
            k.completed = QDate::fromString(jsonText(to, "completed"), kDateFormat);
            k.repeat = jsonNumber(to, "repeat", 0);
            k.repAdvanced = jsonText(to, "rep_advanced");
            k.status = jsonNumber(to, "status", 0);
            k.star = jsonNumber(to, "star", 0) != 0;
            k.priority = jsonNumber(to, "priority", 0);
            k.length = jsonNumber(to, "length", 0);
            k.timer = jsonNumber(to, "timer", 0);
            k.note = jsonText(to, "note");
            a.tasks.push_back(k);
        }
        for (const QJsonValue &dv : o.value(QLatin1String("deleted")).toArray()) {
            const QJsonObject d = dv.toObject();
            a.deleted.push_back({ jsonNumber(d, "id", 0), stamp(d, "stamp") });
        }
        accounts.push_back(std::move(a));
    }

    // Must come before newId() is called below, or a new id could equal a loaded one. With 1500 as
    // the highest id, a nextId of 1400 gives 1501 and one of 2000 gives 2000, so a dumped counter
    // never falls back.
    m_nextId = std::max<qint64>(maxId + 1, jsonNumber(state, "nextId", 0));
    m_accounts = std::move(accounts);
    for (Account &a : m_accounts) {
        if (a.userid.isEmpty()) {
            // The account is already in the list and counts itself once, so only a count above 1
            // means that the id is taken.
            do {
                a.userid = QStringLiteral("td") + randomHex(12);
            } while (std::count_if(m_accounts.begin(), m_accounts.end(), [&](const Account &o) {
                return o.userid == a.userid;
            }) > 1);
        }
        // Records without an id get theirs only now, when the highest given id is known; handing
        // them out while reading could take a number that a later record claims.
        for (Folder &f : a.folders)
            f.id = f.id ? f.id : newId();
        for (Context &c : a.contexts)
            c.id = c.id ? c.id : newId();
        for (Task &k : a.tasks)
            k.id = k.id ? k.id : newId();
    }
    return true;
}

// Writes the keys loadState() reads, so a dump can be loaded again. Tokens and the recent token
// requests are left out, and stamps are texts at the current m_utcOffset, so the same offset must
// be set when loading.
QJsonObject Service::dumpState() const
{
    QJsonArray accounts;
    for (const Account &a : m_accounts) {
        QJsonObject o;
        o[QStringLiteral("email")] = a.email;
        // The password itself is not kept, only its hash; loadState() accepts the hash in its
        // place.
        o[QStringLiteral("passwordHash")] = a.passwordHash;
        o[QStringLiteral("userid")] = a.userid;
        o[QStringLiteral("alias")] = a.alias;
        o[QStringLiteral("pro")] = a.pro ? 1 : 0;
        o[QStringLiteral("timezone")] = a.timezone;
        o[QStringLiteral("dateformat")] = a.dateformat;
        o[QStringLiteral("hidemonths")] = a.hidemonths;
        o[QStringLiteral("hotlistpriority")] = a.hotlistpriority;
        o[QStringLiteral("hotlistduedate")] = a.hotlistduedate;
        o[QStringLiteral("lastaddedit")] = formatStamp(a.lastaddedit);
        o[QStringLiteral("lastdelete")] = formatStamp(a.lastdelete);
        o[QStringLiteral("lastfolderedit")] = formatStamp(a.lastfolderedit);
        o[QStringLiteral("lastcontextedit")] = formatStamp(a.lastcontextedit);
        o[QStringLiteral("lastgoaledit")] = formatStamp(a.lastgoaledit);
        QJsonArray folders;
        for (const Folder &f : a.folders) {
            folders.append(QJsonObject { { QStringLiteral("id"), f.id }, { QStringLiteral("title"), f.title },
                { QStringLiteral("private"), f.isPrivate ? 1 : 0 }, { QStringLiteral("archived"), f.archived ? 1 : 0 },
                { QStringLiteral("order"), f.order } });
        }
        o[QStringLiteral("folders")] = folders;
        QJsonArray contexts;
        for (const Context &c : a.contexts)
            contexts.append(QJsonObject { { QStringLiteral("id"), c.id }, { QStringLiteral("title"), c.title } });
        o[QStringLiteral("contexts")] = contexts;
        QJsonArray tasks;
        for (const Task &k : a.tasks) {
            QJsonObject to;
            to[QStringLiteral("id")] = k.id;
            to[QStringLiteral("parent")] = k.parent;
            to[QStringLiteral("title")] = k.title;
            to[QStringLiteral("tag")] = k.tag;
            to[QStringLiteral("folder")] = k.folder;
            to[QStringLiteral("context")] = k.context;
            to[QStringLiteral("goal")] = k.goal;
            // Days that are not set are written as empty texts, which loadState() reads as no
            // date.
            to[QStringLiteral("added")] = formatDate(k.added);
            to[QStringLiteral("modified")] = formatStamp(k.modified);
            to[QStringLiteral("startdate")] = formatDate(k.startdate);
            to[QStringLiteral("duedate")] = formatDate(k.duedate);
            to[QStringLiteral("duetime")] = k.duetime;
            to[QStringLiteral("starttime")] = k.starttime;
            to[QStringLiteral("reminder")] = k.reminder;
            to[QStringLiteral("completed")] = formatDate(k.completed);
            to[QStringLiteral("repeat")] = k.repeat;
            to[QStringLiteral("rep_advanced")] = k.repAdvanced;
            to[QStringLiteral("status")] = k.status;
            to[QStringLiteral("star")] = k.star ? 1 : 0;
            to[QStringLiteral("priority")] = k.priority;
            to[QStringLiteral("length")] = k.length;
            to[QStringLiteral("timer")] = k.timer;
            to[QStringLiteral("note")] = k.note;
            tasks.append(to);
        }
        o[QStringLiteral("tasks")] = tasks;
        QJsonArray deleted;
        for (const DeletedTask &d : a.deleted)
            deleted.append(
                QJsonObject { { QStringLiteral("id"), d.id }, { QStringLiteral("stamp"), formatStamp(d.stamp) } });
        o[QStringLiteral("deleted")] = deleted;
        accounts.append(o);
    }
    // The counter goes along so that the ids of deleted records, which may lie above those still
    // present, are not given out again after loading.
    return QJsonObject { { QStringLiteral("accounts"), accounts }, { QStringLiteral("nextId"), m_nextId } };
}

} // namespace emulator
