// The readers of the Toodledo service's XML replies. TDParser runs an event-driven XML reader over a reply body and
// keeps the element text by the service's flat-reply rule (character data trimmed piece by piece, collected since the
// last end of an element); each subclass turns the elements it knows into its results and ignores the rest.
// Replies are untrusted: namespaces are off, a document type declaration is refused outright (so neither external
// nor internal entities are ever expanded), and a reply that is not well-formed gives no results and an error.
#pragma once

#include "GtdContext.h"
#include "GtdFolder.h"
#include "GtdNote.h"
#include "GtdTask.h"

#include "store/Error.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QXmlStreamAttributes>

#include <functional>
#include <optional>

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
    // Runs the XML reader over the body; false (and error() set, and *error filled) on a parse error.
    bool run(Error *error);

    virtual void startDocument() { }
    virtual void startElement(QStringView name, const QXmlStreamAttributes &attributes) = 0;
    // Acts on the element; the current text is cleared after it returns.
    virtual void endElement(QStringView name) = 0;

    // The text gathered since the last end of an element; null when no character data came at all.
    const QString &currentString() const { return m_currentString; }

private:
    QByteArray m_data;
    QString m_currentString;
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
    void startDocument() override { m_results.clear(); }
    void startElement(QStringView, const QXmlStreamAttributes &) override { }
    void endElement(QStringView name) override;
    QString m_tagName;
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
    void startElement(QStringView name, const QXmlStreamAttributes &) override;
    void endElement(QStringView name) override;
    QHash<QString, QString> m_userInfos;
    bool m_holdingMap = true;
    QList<QHash<QString, QString>> m_results;
};

class TDFoldersParser : public TDParser
{
public:
    explicit TDFoldersParser(const QByteArray &data) : TDParser(data) { }
    std::optional<QList<GtdFolder>> parseResults(Error *error = nullptr);

private:
    void startDocument() override { m_results.clear(); }
    void startElement(QStringView name, const QXmlStreamAttributes &attributes) override;
    void endElement(QStringView name) override;
    std::optional<GtdFolder> m_currentFolder;
    QList<GtdFolder> m_results;
};

class TDContextsParser : public TDParser
{
public:
    explicit TDContextsParser(const QByteArray &data) : TDParser(data) { }
    std::optional<QList<GtdContext>> parseResults(Error *error = nullptr);

private:
    void startDocument() override { m_results.clear(); }
    void startElement(QStringView name, const QXmlStreamAttributes &attributes) override;
    void endElement(QStringView name) override;
    std::optional<GtdContext> m_currentContext;
    QList<GtdContext> m_results;
};

class TDNotesParser : public TDParser
{
public:
    explicit TDNotesParser(const QByteArray &data) : TDParser(data) { }
    std::optional<QList<GtdNote>> parseResults(Error *error = nullptr);

private:
    void startDocument() override { m_results.clear(); }
    void startElement(QStringView name, const QXmlStreamAttributes &attributes) override;
    void endElement(QStringView name) override;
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
    void startElement(QStringView name, const QXmlStreamAttributes &attributes) override;
    void endElement(QStringView name) override;
    ContextLookup m_contextLookup;
    std::optional<GtdTask> m_currentTask;
    QList<GtdTask> m_results;
};
