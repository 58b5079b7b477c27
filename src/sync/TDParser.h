// The readers of the Toodledo service's XML replies. TDParser runs an event-driven XML reader over a reply body and
// keeps the element text by the service's flat-reply rule (each run of character data between two markup items
// trimmed, the runs collected since the last end of an element); each subclass turns the elements it knows into
// its results and ignores the rest.
// Replies are untrusted: namespaces are off, a document type declaration is refused outright (so neither external
// nor internal entities are ever expanded), and a reply that is not well-formed gives no results and an error.
#pragma once

#include "GtdContext.h"
#include "GtdFolder.h"
#include "GtdNote.h"
#include "GtdTask.h"

#include "store/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct XML_ParserStruct;

class TDParser
{
public:
    explicit TDParser(const QByteArray &data);
    virtual ~TDParser();
    TDParser(const TDParser &) = delete;
    TDParser &operator=(const TDParser &) = delete;

    // The reader's parse error of the last run, or a null error.
    Error error() const { return m_error; }

    static inline const QString XmlErrorDomain = QStringLiteral("BrevionXmlParserErrorDomain");

    // Shared value readers of the service's texts. A decimal integer is read from the start of the text (leading
    // spaces, an optional sign, digits up to the first other character); no number gives 0.
    static qint64 decimalValue(QStringView text);
    // "yyyy-MM-dd" and "yyyy-MM-dd HH:mm:ss" in the local time zone; an invalid QDateTime when the text does not match.
    static QDateTime dateValue(QStringView text);
    static QDateTime dateTimeValue(QStringView text);

protected:
    // An element's attributes as the XML reader hands them over: name/value pairs in UTF-8, entities resolved.
    class Attributes
    {
    public:
        explicit Attributes(const char *const *pairs)
            : m_pairs(pairs)
        { }
        // The value of the attribute, or none when the element has no such attribute.
        std::optional<std::string_view> value(std::string_view name) const;

    private:
        const char *const *m_pairs;
    };

    // Runs the XML reader over the body; false (and error() set, and *error filled) on a parse error.
    bool run(Error *error);

    // Element names are the reply's own, in UTF-8 (namespaces are not processed, so a prefix stays in the name).
    virtual void startDocument() { }
    virtual void startElement(std::string_view name, const Attributes &attributes) = 0;
    // Acts on the element; the current text is cleared after it returns.
    virtual void endElement(std::string_view name) = 0;

    // False when no character data came at all since the last end of an element.
    bool hasText() const { return m_hasText; }
    // The text gathered since the last end of an element, in UTF-8; empty when there is none.
    std::string_view currentText() const { return m_text; }
    // The same as a QString: null when no character data came at all.
    QString currentString() const;

    // The value readers over UTF-8, remembering the dates of this reply: the same day recurs over and over in a
    // list of tasks, and building a local date is far dearer than looking one up.
    static qint64 utf8Decimal(std::string_view text);
    QDateTime cachedDate(std::string_view text);
    QDateTime cachedDateTime(std::string_view text);

private:
    friend struct TDParserHandlers;
    void flushPiece();

    QByteArray m_data;
    XML_ParserStruct *m_parser = nullptr; // while run() is in progress
    QString m_refusal;
    // The character data delivered since the last element boundary, not yet trimmed: the XML reader hands over
    // text in several pieces (at line breaks, at entities), and trimming applies to the whole run.
    std::string m_piece;
    bool m_hasPiece = false;
    std::string m_text;
    bool m_hasText = false;
    QHash<quint64, QDateTime> m_dates;
    std::exception_ptr m_exception;
    Error m_error;
};

// Texts of the elements named tagName, and of every `error` element whatever tagName is.
class TDSimpleParser : public TDParser
{
public:
    explicit TDSimpleParser(const QByteArray &data, const QString &tagName = QString());
    void setTagName(const QString &tagName) { m_tagName = tagName; }
    QString tagName() const { return m_tagName; }
    std::optional<QStringList> parseResults(Error *error = nullptr);

private:
    void startDocument() override;
    void startElement(std::string_view, const Attributes &) override { }
    void endElement(std::string_view name) override;
    QString m_tagName;
    std::string m_tagNameUtf8;
    bool m_tagNameMatchable = false;
    QStringList m_results;
};

// The account record of a getAccountInfo reply, as a map of field name to text. Only the first account is read.
class TDUserInfoParser : public TDParser
{
public:
    explicit TDUserInfoParser(const QByteArray &data);
    std::optional<QList<QHash<QString, QString>>> parseResults(Error *error = nullptr);

private:
    void startDocument() override;
    void startElement(std::string_view name, const Attributes &) override;
    void endElement(std::string_view name) override;
    QHash<QString, QString> m_userInfos;
    bool m_holdingMap = true;
    QList<QHash<QString, QString>> m_results;
};

class TDFoldersParser : public TDParser
{
public:
    explicit TDFoldersParser(const QByteArray &data)
        : TDParser(data)
    { }
    std::optional<QList<GtdFolder>> parseResults(Error *error = nullptr);

private:
    void startDocument() override { m_results.clear(); }
    void startElement(std::string_view name, const Attributes &attributes) override;
    void endElement(std::string_view name) override;
    std::optional<GtdFolder> m_currentFolder;
    QList<GtdFolder> m_results;
};

class TDContextsParser : public TDParser
{
public:
    explicit TDContextsParser(const QByteArray &data)
        : TDParser(data)
    { }
    std::optional<QList<GtdContext>> parseResults(Error *error = nullptr);

private:
    void startDocument() override { m_results.clear(); }
    void startElement(std::string_view name, const Attributes &attributes) override;
    void endElement(std::string_view name) override;
    std::optional<GtdContext> m_currentContext;
    QList<GtdContext> m_results;
};

class TDNotesParser : public TDParser
{
public:
    explicit TDNotesParser(const QByteArray &data)
        : TDParser(data)
    { }
    std::optional<QList<GtdNote>> parseResults(Error *error = nullptr);

private:
    void startDocument() override { m_results.clear(); }
    void startElement(std::string_view name, const Attributes &attributes) override;
    void endElement(std::string_view name) override;
    std::optional<GtdNote> m_currentNote;
    QList<GtdNote> m_results;
};

// Tasks of a getTasks or getDeleted reply. The service names a task's context by title; the lookup turns that title
// into a local contextID (0 when no local context has it) and must run in a store context of the reading thread.
class TDTasksParser : public TDParser
{
public:
    using ContextLookup = std::function<qint64(const QString &title)>;
    explicit TDTasksParser(const QByteArray &data, ContextLookup contextLookup = {});
    std::optional<QList<GtdTask>> parseResults(Error *error = nullptr);

private:
    void startDocument() override { m_results.clear(); }
    void startElement(std::string_view name, const Attributes &attributes) override;
    void endElement(std::string_view name) override;
    ContextLookup m_contextLookup;
    std::optional<GtdTask> m_currentTask;
    QList<GtdTask> m_results;
};
