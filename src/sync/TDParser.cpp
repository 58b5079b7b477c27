/*
 * Turns the service's XML replies into lists of texts, account fields, folders, contexts, notes
 * and tasks. A reader's parseResults() calls run(), which resets the shared text state, calls
 * startDocument() and feeds the body to expat; the callbacks in TDParserHandlers then forward to
 * the reader's startElement() and endElement(). Character data gathers in m_piece, is trimmed into
 * m_text by flushPiece() and is dropped after each end tag, so a handler must take its text while
 * its own end tag is being handled. Records are begun at a start tag, held in a "current" member
 * and appended to the results at the matching end tag. A malformed reply yields std::nullopt and
 * an error, not a partial list.
 */
#include "TDParser.h"

#include <QCoreApplication>

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

TDParser::TDParser(const QByteArray &data)
    : m_data(data)
{ }

TDParser::~TDParser() = default;

namespace {

// Lets run() free the expat parser on every way out, including an error return and the rethrow of
// a held exception.
struct ParserFree
{
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Expat hands over valid UTF-8 only, so decoding needs no checks.
char32_t decodeAt(const unsigned char *p, int *length)
{
    // The pointer must stand on the first byte of a whole character, because the lead byte alone
    // decides how many bytes are read.
    if (p[0] < 0x80) {
        *length = 1;
        return p[0];
    }
    if (p[0] < 0xe0) {
        *length = 2;
        // The bytes C2 A0 give 2 << 6 | 0x20 = 0xA0, the no-break space.
        return char32_t(p[0] & 0x1f) << 6 | (p[1] & 0x3f);
    }
    if (p[0] < 0xf0) {
        *length = 3;
        // The bytes E3 80 80 give 3 << 12 = 0x3000, the ideographic space, which trimmed() strips
        // as well.
        return char32_t(p[0] & 0x0f) << 12 | char32_t(p[1] & 0x3f) << 6 | (p[2] & 0x3f);
    }
    *length = 4;
    return char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3f) << 12 | char32_t(p[2] & 0x3f) << 6 | (p[3] & 0x3f);
}

// The white space of QString::trimmed(), so that a reply reads the same whatever reader splits its text.
std::string_view trimmed(std::string_view text)
{
    // Unsigned bytes are needed here: where char is signed, a byte from 0x80 up would be negative
    // and pass the ASCII test below.
    const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = begin + text.size();
    while (begin < end) {
        int length = 1;
        // For ASCII the length stays 1; decodeAt() sets it for longer characters, so the step
        // below always covers a whole character.
        if (!QChar::isSpace(*begin < 0x80 ? char32_t(*begin) : decodeAt(begin, &length)))
            break;
        begin += length;
    }
    while (end > begin) {
        const auto *last = end - 1;
        // Continuation bytes have the form 10xxxxxx; stepping back over them finds the lead byte
        // of the last character, which decodeAt() needs.
        while (last > begin && (*last & 0xc0) == 0x80)
            --last;
        int length = 1;
        if (!QChar::isSpace(*last < 0x80 ? char32_t(*last) : decodeAt(last, &length)))
            break;
        end = last;
    }
    // The result is a view into the caller's buffer, not a copy. For text that is all white space,
    // begin has met end and the view is empty.
    return std::string_view(reinterpret_cast<const char *>(begin), size_t(end - begin));
}

QString utf8String(std::string_view text)
{
    // An empty text is still a text: only the absence of any character data gives a null string.
    if (text.empty())
        return QString(QLatin1String(""));
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

// The expat callbacks: C functions that forward to the reader. A C++ exception must not unwind through expat, so
// it is held, the parse stopped, and the exception rethrown once expat has returned.
struct TDParserHandlers
{
    // Runs one reader call on behalf of expat. XML_FALSE makes the stop final, so XML_Parse
    // returns an error status, and run() looks at the held exception before it looks at that
    // status.
    template<typename F> static void guarded(void *userData, F &&f)
    {
        auto *reader = static_cast<TDParser *>(userData);
        try {
            f(reader);
        } catch (...) {
            reader->m_exception = std::current_exception();
            XML_StopParser(reader->m_parser, XML_FALSE);
        }
    }

    static void XMLCALL startElement(void *userData, const XML_Char *name, const XML_Char **attributes)
    {
        guarded(userData, [&](TDParser *reader) {
            // The text before this tag ends here. It is flushed but not cleared, since m_text is
            // emptied at end tags alone.
            reader->flushPiece();
            reader->startElement(std::string_view(name), TDParser::Attributes(attributes));
        });
    }

    static void XMLCALL endElement(void *userData, const XML_Char *name)
    {
        guarded(userData, [&](TDParser *reader) {
            // The order matters: flushing first gives the handler the complete text, and clearing
            // afterwards keeps it from the parent. In <task><title>A</title></task> the title's
            // end sees "A" and the task's end sees nothing.
            reader->flushPiece();
            reader->endElement(std::string_view(name));
            reader->m_text.clear();
            reader->m_hasText = false;
        });
    }

    static void XMLCALL characters(void *userData, const XML_Char *text, int length)
    {
        auto *reader = static_cast<TDParser *>(userData);
        // Expat may deliver one run of text in several calls, so the parts are joined raw and
        // trimmed later as a whole. "a &amp; b" can arrive as "a ", "&" and " b"; trimming each
        // part would lose the inner spaces.
        reader->m_piece.append(text, size_t(length));
        reader->m_hasPiece = true;
    }

    // Comments, processing instructions and CDATA section edges end a run of text, as they would in a reader that
    // reports text as separate tokens.
    static void XMLCALL boundary(void *userData) { static_cast<TDParser *>(userData)->flushPiece(); }
    // Since both sides are trimmed separately, "a <!-- x --> b" is read as "ab".
    static void XMLCALL comment(void *userData, const XML_Char *) { boundary(userData); }
    static void XMLCALL instruction(void *userData, const XML_Char *, const XML_Char *) { boundary(userData); }
    static void XMLCALL startCdata(void *userData)
    {
        auto *reader = static_cast<TDParser *>(userData);
        reader->flushPiece();
        // An empty section still counts as character data.
        reader->m_hasPiece = true;
    }

    // The service never sends a document type declaration; refusing it keeps entity tricks (expansion bombs,
    // external files) out, and expat never reaches the declarations inside it.
    static void XMLCALL doctype(void *userData, const XML_Char *, const XML_Char *, const XML_Char *, int)
    {
        auto *reader = static_cast<TDParser *>(userData);
        // Kept for run(), which puts this sentence in the error in place of expat's own reason.
        reader->m_refusal = QCoreApplication::translate("TDParser", "A document type declaration is not accepted.");
        XML_StopParser(reader->m_parser, XML_FALSE);
    }
};

// Ends the current run of text: trims it and joins it to the element's text with no separator.
// Without a pending run it does nothing, so it may be called at any boundary.
void TDParser::flushPiece()
{
    if (!m_hasPiece)
        return;
    // The piece is a view into m_piece, so m_piece may be cleared only after the append.
    const std::string_view piece = trimmed(m_piece);
    m_text.append(piece.data(), piece.size());
    // Set even when trimming leaves nothing: white space alone makes the text empty, not absent.
    m_hasText = true;
    m_piece.clear();
    m_hasPiece = false;
}

// Gives a null string when the element had no character data and an empty one when it had some
// that trimmed to nothing. TDUserInfoParser draws the same distinction through hasText().
QString TDParser::currentString() const
{
    return m_hasText ? utf8String(m_text) : QString();
}

// Expat passes names and values alternately in one array that ends with a null pointer, hence the
// step of two. The views point into expat's memory and last only for the start callback, so
// callers must convert or copy the value there.
std::optional<std::string_view> TDParser::Attributes::value(std::string_view name) const
{
    for (const char *const *pair = m_pairs; pair && *pair; pair += 2) {
        if (name == pair[0])
            return std::string_view(pair[1]);
    }
    return std::nullopt;
}

// Parses the whole body in one go. Malformed XML returns false and fills both m_error and the
// caller's error, if given; success leaves the caller's error untouched. An exception thrown by a
// reader's handler comes out of here.
bool TDParser::run(Error *error)
{
    // Everything left from an earlier run is cleared before startDocument(), which comes ahead of
    // the empty-body return so that a reader's results are prepared in that case too.
    m_error = Error();
    m_piece.clear();
    m_hasPiece = false;
    m_text.clear();
    m_hasText = false;
    m_refusal.clear();
    m_exception = nullptr;
    m_dates.clear();
    startDocument();
    // No body at all (what a failed transfer leaves) is an empty answer, not a malformed one.
    if (m_data.isEmpty())
        return true;

    // Not the namespace-aware variant: names are read as written, and no namespace is ever resolved.
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    // Expat reports a lack of memory by returning null.
    if (!parser)
        throw std::bad_alloc();
    // A borrowed pointer through which the callbacks can stop the parse; the unique_ptr keeps the
    // ownership.
    m_parser = parser.get();
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, &TDParserHandlers::startElement, &TDParserHandlers::endElement);
    XML_SetCharacterDataHandler(m_parser, &TDParserHandlers::characters);
    XML_SetCommentHandler(m_parser, &TDParserHandlers::comment);
    XML_SetProcessingInstructionHandler(m_parser, &TDParserHandlers::instruction);
    XML_SetCdataSectionHandler(m_parser, &TDParserHandlers::startCdata, &TDParserHandlers::boundary);
    XML_SetStartDoctypeDeclHandler(m_parser, &TDParserHandlers::doctype);
    XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // XML_Parse takes an int length; a body beyond that goes in slices.
    constexpr qsizetype slice = 1 << 30;
    XML_Status status = XML_STATUS_OK;
    for (qsizetype offset = 0; status == XML_STATUS_OK && offset < m_data.size(); offset += slice) {
        const qsizetype length = std::min(slice, m_data.size() - offset);
        // The last argument tells expat that the input is complete, which is how it notices
        // unclosed elements. A body of 2.5 GiB goes in at offsets 0, 1 and 2 GiB, and only the
        // third call, of 0.5 GiB, sets it.
        status = XML_Parse(m_parser, m_data.constData() + offset, int(length), offset + length == m_data.size());
    }
    m_parser = nullptr;
    // Checked before the status, because stopping for an exception also leaves an error status
    // that would otherwise be reported as a bad reply. The exchange leaves nothing held for a
    // later run.
    if (m_exception)
        std::rethrow_exception(std::exchange(m_exception, nullptr));
    if (status != XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser.get());
        // After a refusal expat's own code says merely that parsing was aborted, so the held
        // sentence takes its place.
        const QString reason = !m_refusal.isEmpty() ? m_refusal : QString::fromUtf8(XML_ErrorString(code));
        // Expat counts lines from 1 but columns from 0, hence the one added to the column.
        m_error = Error(XmlErrorDomain, int(code),
            QCoreApplication::translate("TDParser", "The reply could not be read: %1 (line %2, column %3).")
                .arg(reason)
                .arg(qulonglong(XML_GetCurrentLineNumber(parser.get())))
                .arg(qulonglong(XML_GetCurrentColumnNumber(parser.get())) + 1));
        if (error)
            *error = m_error;
        return false;
    }
    return true;
}

namespace {

// The readers below take the same texts as QStringView (the public readers) and as UTF-8 (the reply's own bytes).
inline char32_t unitAt(QStringView text, qsizetype i)
{
    return text[i].unicode();
}
inline char32_t unitAt(std::string_view text, qsizetype i)
{
    return static_cast<unsigned char>(text[size_t(i)]);
}
inline qsizetype lengthOf(QStringView text)
{
    return text.size();
}
inline qsizetype lengthOf(std::string_view text)
{
    return qsizetype(text.size());
}

// Reads from i on: an optional sign, then digits.
template<typename Text> qint64 signedDigits(Text text, qsizetype i)
{
    // Reading stops at the first character that is not a digit, so "12abc" gives 12, and a text
    // with no digits at this point gives 0.
    const qsizetype n = lengthOf(text);
    bool negative = false;
    if (i < n && (unitAt(text, i) == u'-' || unitAt(text, i) == u'+')) {
        negative = unitAt(text, i) == u'-';
        ++i;
    }
    // Saturate like strtoll rather than wrapping on an absurdly long number.
    quint64 value = 0;
    // The negative range reaches one further than the positive: 9223372036854775808 against
    // 9223372036854775807.
    const quint64 limit
        = negative ? quint64(std::numeric_limits<qint64>::max()) + 1 : quint64(std::numeric_limits<qint64>::max());
    for (; i < n && unitAt(text, i) >= u'0' && unitAt(text, i) <= u'9'; ++i) {
        const unsigned digit = unsigned(unitAt(text, i) - u'0');
        // Tested before multiplying, so value never overflows. With the positive limit and value
        // 922337203685477580, a digit 7 still fits, while 8 makes the right side
        // 922337203685477579 and saturates.
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    // The magnitude of the smallest qint64 does not fit in a qint64, so it cannot be reached by
    // negating and is returned directly.
    if (negative)
        return value == limit ? std::numeric_limits<qint64>::min() : -qint64(value);
    return qint64(value);
}

// Reads exactly count digits. The caller must have checked that the text is long enough; out is
// written only on success.
template<typename Text> bool digitsAt(Text text, qsizetype from, qsizetype count, int *out)
{
    int v = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char32_t c = unitAt(text, i);
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + int(c - u'0');
    }
    *out = v;
    return true;
}

// The parts of a date text as read, with the time left at zero for a date alone. dayStamp() and
// dateTimeStamp() check the ranges before handing one out.
struct Stamp
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    QDate date() const { return QDate(year, month, day); }
    QTime time() const { return QTime(hour, minute, second); }
    // A key for the reply's date cache; date-only and date-and-time texts never share one.
    quint64 key(bool withTime) const
    {
        // Packs the parts as decimal digits: 2024-03-05 becomes 20240305.
        const quint64 date = (quint64(year) * 100 + quint64(month)) * 100 + quint64(day);
        if (!withTime)
            return date;
        // 2024-03-05 14:30:09 becomes 20240305143009 with bit 60 set. Four-digit years keep the
        // number below 10^14, far under 2^60, so the bit stays free as the mark.
        return (quint64(1) << 60) | (date * 1000000 + quint64(hour) * 10000 + quint64(minute) * 100 + quint64(second));
    }
};

// Hand-written for the two fixed patterns: a general format parser per date is what would make a large reply slow.
// Any character outside ASCII fails a digit or separator test, so UTF-8 and UTF-16 texts give the same answer.
template<typename Text> std::optional<Stamp> dayStamp(Text text)
{
    Stamp stamp;
    // The length test must come first, since the others index up to position 9. The calendar check
    // comes last and refuses dates such as 2023-02-30.
    if (lengthOf(text) < 10 || unitAt(text, 4) != u'-' || unitAt(text, 7) != u'-' || !digitsAt(text, 0, 4, &stamp.year)
        || !digitsAt(text, 5, 2, &stamp.month) || !digitsAt(text, 8, 2, &stamp.day) || !stamp.date().isValid())
        return std::nullopt;
    return stamp;
}

template<typename Text> std::optional<Stamp> dateStamp(Text text)
{
    // Exactly ten characters: a date followed by a time is refused here rather than cut short.
    if (lengthOf(text) != 10)
        return std::nullopt;
    return dayStamp(text);
}

template<typename Text> std::optional<Stamp> dateTimeStamp(Text text)
{
    // The layout is "2024-03-05 14:30:09", with separators at 10, 13 and 16. The length test
    // guards those indexes.
    if (lengthOf(text) != 19 || unitAt(text, 10) != u' ' || unitAt(text, 13) != u':' || unitAt(text, 16) != u':')
        return std::nullopt;
    auto stamp = dayStamp(text);
    // A time such as 24:00:00 has the right shape but is no valid QTime, so the whole text is
    // refused.
    if (!stamp || !digitsAt(text, 11, 2, &stamp->hour) || !digitsAt(text, 14, 2, &stamp->minute)
        || !digitsAt(text, 17, 2, &stamp->second) || !stamp->time().isValid())
        return std::nullopt;
    return stamp;
}

} // namespace

// Skips leading white space and reads a signed number. It never fails: text without a number gives
// 0, and one too large is held at the nearest limit.
qint64 TDParser::decimalValue(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    return signedDigits(text, i);
}

// Gives the same answer as decimalValue() without converting the text to UTF-16 in the usual case.
qint64 TDParser::utf8Decimal(std::string_view text)
{
    size_t i = 0;
    // The range from tab to carriage return covers the five ASCII control characters that
    // QChar::isSpace() accepts beside the space.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    // White space beyond ASCII is rare enough to take the long way.
    if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80)
        return decimalValue(utf8String(text.substr(i)));
    return signedDigits(text, qsizetype(i));
}

// Midnight local time of the day, or an invalid QDateTime when the text is not exactly a valid
// yyyy-MM-dd date.
QDateTime TDParser::dateValue(QStringView text)
{
    const auto stamp = dateStamp(text);
    return stamp ? QDateTime(stamp->date(), QTime(0, 0), Qt::LocalTime) : QDateTime();
}

QDateTime TDParser::dateTimeValue(QStringView text)
{
    const auto stamp = dateTimeStamp(text);
    return stamp ? QDateTime(stamp->date(), stamp->time(), Qt::LocalTime) : QDateTime();
}

// The same result as dateValue(), but each distinct day is built once per run. Building a local
// QDateTime involves time-zone work, and the records of a reply tend to repeat their dates.
// Refused texts are not cached.
QDateTime TDParser::cachedDate(std::string_view text)
{
    const auto stamp = dateStamp(text);
    if (!stamp)
        return QDateTime();
    auto it = m_dates.constFind(stamp->key(false));
    if (it == m_dates.constEnd())
        it = m_dates.insert(stamp->key(false), QDateTime(stamp->date(), QTime(0, 0), Qt::LocalTime));
    return *it;
}

QDateTime TDParser::cachedDateTime(std::string_view text)
{
    const auto stamp = dateTimeStamp(text);
    if (!stamp)
        return QDateTime();
    // Shares m_dates with cachedDate(); the mark bit in the key keeps midnight given as a date and
    // time apart from the date alone.
    auto it = m_dates.constFind(stamp->key(true));
    if (it == m_dates.constEnd())
        it = m_dates.insert(stamp->key(true), QDateTime(stamp->date(), stamp->time(), Qt::LocalTime));
    return *it;
}

// --- TDSimpleParser

TDSimpleParser::TDSimpleParser(const QByteArray &data, const QString &tagName)
    : TDParser(data)
    , m_tagName(tagName)
{ }

void TDSimpleParser::startDocument()
{
    m_results.clear();
    // Converted once per run, because endElement() compares it with every closing tag.
    m_tagNameUtf8 = m_tagName.toStdString();
    // A name with a broken surrogate can match no element; its UTF-8 form would carry a replacement character.
    m_tagNameMatchable = !m_tagName.isEmpty() && QString::fromStdString(m_tagNameUtf8) == m_tagName;
}

void TDSimpleParser::endElement(std::string_view name)
{
    // The text of an "error" element goes into the same list as the wanted tag's, in order of
    // closing, so a caller cannot tell the two apart from the list. An element without text adds
    // an empty string, not a null one.
    if (name == "error" || (m_tagNameMatchable && name == m_tagNameUtf8))
        m_results.append(utf8String(currentText()));
}

// std::nullopt means the reply could not be read; an empty body or a reply without the tag gives
// an empty list.
std::optional<QStringList> TDSimpleParser::parseResults(Error *error)
{
    if (!run(error))
        return std::nullopt;
    return m_results;
}

// --- TDUserInfoParser

namespace {
// The elements taken from an account; endElement() ignores the others. Names must match exactly,
// including case.
constexpr std::string_view accountFields[] = {
    "userid",
    "alias",
    "pro",
    "dateformat",
    "timezone",
    "hidemonths",
    "hotlistpriority",
    "hotlistduedate",
    "lastaddedit",
    "lastdelete",
    "lastfolderedit",
    "lastcontextedit",
    "lastgoaledit",
};
} // namespace

TDUserInfoParser::TDUserInfoParser(const QByteArray &data)
    : TDParser(data)
{ }

void TDUserInfoParser::startDocument()
{
    // Each known field starts as an empty text, so an element that the reply leaves out is still
    // present in the map.
    m_results.clear();
    m_userInfos.clear();
    m_holdingMap = true;
    // The prepared key is "dateFormat" while the reply's element is "dateformat"; both end up in the map.
    for (std::string_view field : accountFields)
        m_userInfos.insert(field == "dateformat" ? QStringLiteral("dateFormat") : QString::fromLatin1(field),
            QString(QLatin1String("")));
}

void TDUserInfoParser::startElement(std::string_view name, const Attributes &)
{
    // Only the first account counts: a later one finds m_holdingMap already false.
    if (name == "account" && m_holdingMap && m_results.isEmpty())
        m_results.append(QHash<QString, QString>()); // a placeholder: the map is copied in once the account is complete
}

void TDUserInfoParser::endElement(std::string_view name)
{
    if (!m_holdingMap)
        return;
    if (name == "account") {
        if (!m_results.isEmpty()) {
            // From here on the map is complete, and clearing m_holdingMap makes both handlers
            // ignore the rest of the reply.
            m_results[0] = m_userInfos;
            m_holdingMap = false;
        }
        return;
    }
    if (std::find(std::begin(accountFields), std::end(accountFields), name) == std::end(accountFields))
        return;
    const QString field = QString::fromLatin1(name);
    // An element with no character data at all, such as <alias></alias>, removes its prepared
    // entry, while <alias> </alias> stores an empty text.
    if (hasText())
        m_userInfos.insert(field, currentString());
    else
        m_userInfos.remove(field);
}

// The list holds one map at most, and none when the reply had no account element.
std::optional<QList<QHash<QString, QString>>> TDUserInfoParser::parseResults(Error *error)
{
    if (!run(error))
        return std::nullopt;
    // An account that never closed cannot occur in a well-formed reply, but keep the map it had gathered.
    if (m_holdingMap && !m_results.isEmpty())
        m_results[0] = m_userInfos;
    return m_results;
}

// --- TDFoldersParser

void TDFoldersParser::startElement(std::string_view name, const Attributes &attributes)
{
    if (name != "folder")
        return;
    GtdFolder folder;
    // A missing attribute becomes an empty text, which utf8Decimal() reads as 0; the flags below
    // are then false.
    folder.setFolderId(utf8Decimal(attributes.value("id").value_or(std::string_view())));
    folder.setPrivate(utf8Decimal(attributes.value("private").value_or(std::string_view())) != 0);
    folder.setArchived(utf8Decimal(attributes.value("archived").value_or(std::string_view())) != 0);
    folder.setOrder(utf8Decimal(attributes.value("order").value_or(std::string_view())));
    // Held until the end tag, because the title is the element's text and is not known yet.
    m_currentFolder = folder;
}

void TDFoldersParser::endElement(std::string_view name)
{
    if (name != "folder" || !m_currentFolder)
        return;
    m_currentFolder->setTitle(currentString());
    m_results.append(std::move(*m_currentFolder));
    // Resetting marks that no folder is open, so a stray closing tag cannot append one twice.
    m_currentFolder.reset();
}

std::optional<QList<GtdFolder>> TDFoldersParser::parseResults(Error *error)
{
    if (!run(error))
        return std::nullopt;
    return m_results;
}

// --- TDContextsParser

void TDContextsParser::startElement(std::string_view name, const Attributes &attributes)
{
    if (name != "context")
        return;
    GtdContext context;
    // The id is an attribute and the title the element's text, so a context is completed in two
    // steps as a folder is.
    context.setContextId(utf8Decimal(attributes.value("id").value_or(std::string_view())));
    m_currentContext = context;
}

void TDContextsParser::endElement(std::string_view name)
{
    if (name != "context" || !m_currentContext)
        return;
    m_currentContext->setTitle(currentString());
    m_results.append(std::move(*m_currentContext));
    m_currentContext.reset();
}

std::optional<QList<GtdContext>> TDContextsParser::parseResults(Error *error)
{
    if (!run(error))
        return std::nullopt;
    return m_results;
}

// --- TDNotesParser

void TDNotesParser::startElement(std::string_view name, const Attributes &attributes)
{
    if (name != "note")
        return;
    GtdNote note;
    note.setUid(utf8Decimal(attributes.value("id").value_or(std::string_view())));
    // Stricter than the folder flag: only the exact text "1" counts, and a missing attribute gives
    // false.
    note.setPrivate(attributes.value("private") == "1");
    note.setFolder(utf8Decimal(attributes.value("folder").value_or(std::string_view())));
    // Missing or badly formed stamps give an invalid QDateTime; the note is kept all the same.
    note.setDate_created(cachedDateTime(attributes.value("added").value_or(std::string_view())));
    note.setDate_modified(cachedDateTime(attributes.value("modified").value_or(std::string_view())));
    // Set only when the attribute is there, so a note without one keeps its default text.
    if (const auto text = attributes.value("text"))
        note.setText(utf8String(*text));
    if (const auto title = attributes.value("title"))
        note.setTitle(utf8String(*title));
    m_currentNote = note;
}

void TDNotesParser::endElement(std::string_view name)
{
    if (name != "note" || !m_currentNote)
        return;
    m_currentNote->setTitle(currentString());
    m_results.append(std::move(*m_currentNote));
    m_currentNote.reset();
}

std::optional<QList<GtdNote>> TDNotesParser::parseResults(Error *error)
{
    if (!run(error))
        return std::nullopt;
    return m_results;
}

// --- TDTasksParser

namespace {
// What the closing tags of a task reply can mean to TDTasksParser; None stands for an element that
// is skipped.
enum class TaskField {
    Task,
    Id,
    Parent,
    Children,
    Title,
    Tag,
    Folder,
    Context,
    Goal,
    Added,
    Modified,
    Reminder,
    StartDate,
    DueDate,
    Status,
    Priority,
    Star,
    Repeat,
    Note,
    Completed,
    Length,
    Timer,
    None
};

TaskField taskField(std::string_view name)
{
    // By length first: a task has some thirty elements, and this runs for each of them.
    switch (name.size()) {
    // A new name must go under the case of its exact length, or it will never match.
    case 2:
        return name == "id" ? TaskField::Id : TaskField::None;
    case 3:
        // Both "id" and "uid" set the task id; if a task has both, the later one wins.
        return name == "tag" ? TaskField::Tag : name == "uid" ? TaskField::Id : TaskField::None;
    case 4:
        return name == "star" ? TaskField::Star
            : name == "note"  ? TaskField::Note
            : name == "task"  ? TaskField::Task
            : name == "goal"  ? TaskField::Goal
                              : TaskField::None;
    case 5:
        return name == "title" ? TaskField::Title
            : name == "added"  ? TaskField::Added
            : name == "timer"  ? TaskField::Timer
                               : TaskField::None;
    case 6:
        return name == "parent" ? TaskField::Parent
            : name == "folder"  ? TaskField::Folder
            : name == "repeat"  ? TaskField::Repeat
            : name == "status"  ? TaskField::Status
            : name == "length"  ? TaskField::Length
                                : TaskField::None;
    case 7:
        return name == "context" ? TaskField::Context : name == "duedate" ? TaskField::DueDate : TaskField::None;
    case 8:
        return name == "children" ? TaskField::Children
            : name == "modified"  ? TaskField::Modified
            : name == "reminder"  ? TaskField::Reminder
            : name == "priority"  ? TaskField::Priority
                                  : TaskField::None;
    case 9:
        return name == "startdate" ? TaskField::StartDate
            : name == "completed"  ? TaskField::Completed
                                   : TaskField::None;
    default:
        return TaskField::None;
    }
}
} // namespace

TDTasksParser::TDTasksParser(const QByteArray &data, ContextLookup contextLookup)
    : TDParser(data)
    , m_contextLookup(std::move(contextLookup))
{ }

void TDTasksParser::startElement(std::string_view name, const Attributes &)
{
    // A fresh record, so nothing from the previous task carries over and elements left out keep
    // their defaults.
    if (name == "task")
        m_currentTask = GtdTask();
}

void TDTasksParser::endElement(std::string_view name)
{
    // Closing tags outside a task, such as the root element's, are ignored.
    if (!m_currentTask)
        return;
    const std::string_view text = currentText();
    GtdTask &task = *m_currentTask;
    switch (taskField(name)) {
    case TaskField::Task:
        // The move leaves the optional engaged with an emptied task, so the reset is needed to
        // close it. The reference "task" must not be used after that.
        m_results.append(std::move(task));
        m_currentTask.reset();
        break;
    case TaskField::Id:
        task.setTaskId(utf8Decimal(text));
        break;
    case TaskField::Parent:
        task.setParentId(utf8Decimal(text));
        break;
    case TaskField::Children:
        task.setChildren(utf8Decimal(text));
        break;
    case TaskField::Title:
        task.setTitle(currentString());
        break;
    case TaskField::Tag: {
        // Pieces are kept as they are (not trimmed); a lone empty piece means no tags.
        task.setTags(text.empty() ? QStringList() : utf8String(text).split(u','));
        break;
    }
    case TaskField::Folder:
        task.setFolder(utf8Decimal(text));
        break;
    case TaskField::Context:
        // The lookup runs in the middle of the parse, and only for a title that is not empty. An
        // exception it throws is held by guarded() and comes out of run().
        task.setContext(!text.empty() && m_contextLookup ? m_contextLookup(utf8String(text)) : 0);
        break;
    case TaskField::Goal:
        task.setGoal(utf8Decimal(text));
        break;
    case TaskField::Added:
        // Added, start, due and completed dates are days without a time; only the modified stamp
        // carries one. Text in the other layout gives an invalid date.
        task.setAddedDate(cachedDate(text));
        break;
    case TaskField::Modified:
        task.setModifiedDate(cachedDateTime(text));
        break;
    case TaskField::Reminder:
        task.setReminder(utf8Decimal(text));
        break;
    case TaskField::StartDate:
        task.setStartDate(cachedDate(text));
        break;
    case TaskField::DueDate:
        task.setDueDate(cachedDate(text));
        break;
    case TaskField::Status:
        task.setStatus(utf8Decimal(text));
        break;
    case TaskField::Priority:
        task.setPriority(utf8Decimal(text));
        break;
    case TaskField::Star:
        task.setStar(utf8Decimal(text) != 0);
        break;
    case TaskField::Repeat:
        task.setRepeat(utf8Decimal(text));
        break;
    case TaskField::Note:
        task.setNote(currentString());
        break;
    case TaskField::Completed:
        task.setCompletedDate(cachedDate(text));
        // Any text marks the task completed, even one that yields no valid date; an empty element
        // leaves the flag alone.
        if (!text.empty())
            task.setCompleted(true);
        break;
    case TaskField::Length:
        task.setLength(utf8Decimal(text));
        break;
    case TaskField::Timer:
        task.setTimer(utf8Decimal(text));
        break;
    case TaskField::None:
        break;
    }
}

std::optional<QList<GtdTask>> TDTasksParser::parseResults(Error *error)
{
    // Tasks already gathered before the point of failure are not handed out, so a caller cannot
    // mistake a broken reply for a short list.
    if (!run(error))
        return std::nullopt;
    return m_results;
}
