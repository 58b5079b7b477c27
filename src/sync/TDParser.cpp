#include "TDParser.h"

#include <QCoreApplication>
#include <QXmlStreamReader>

#include <limits>

TDParser::TDParser(const QByteArray &data) : m_data(data) { }

TDParser::~TDParser() = default;

bool TDParser::run(Error *error)
{
    m_error = Error();
    m_currentString = QString();
    startDocument();
    // No body at all (what a failed transfer leaves) is an empty answer, not a malformed one.
    if (m_data.isEmpty())
        return true;

    QXmlStreamReader reader(m_data);
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            // The service never sends one; refusing it keeps entity tricks (expansion bombs, external files) out.
            reader.raiseError(QCoreApplication::translate("TDParser", "A document type declaration is not accepted."));
            break;
        case QXmlStreamReader::StartElement:
            startElement(reader.name(), reader.attributes());
            break;
        case QXmlStreamReader::EndElement:
            endElement(reader.name());
            m_currentString = QString();
            break;
        case QXmlStreamReader::Characters: {
            const QString piece = reader.text().trimmed().toString();
            if (m_currentString.isNull())
                m_currentString = piece.isNull() ? QString(QLatin1String("")) : piece;
            else
                m_currentString += piece;
            break;
        }
        default:
            break;
        }
    }
    if (reader.hasError()) {
        m_error = Error(XmlErrorDomain, int(reader.error()),
                        QCoreApplication::translate("TDParser", "The reply could not be read: %1 (line %2, column %3).")
                            .arg(reader.errorString())
                            .arg(reader.lineNumber())
                            .arg(reader.columnNumber()));
        if (error)
            *error = m_error;
        return false;
    }
    return true;
}

qint64 TDParser::decimalValue(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Saturate like strtoll rather than wrapping on an absurdly long number.
    quint64 value = 0;
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const unsigned digit = text[i].unicode() - u'0';
        if (value > (limit - digit) / 10) {
            value = limit;
            for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) { }
            break;
        }
        value = value * 10 + digit;
    }
    if (negative)
        return value == limit ? std::numeric_limits<qint64>::min() : -qint64(value);
    return qint64(value);
}

namespace {

bool digitsAt(QStringView text, qsizetype from, qsizetype count, int *out)
{
    int v = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + (c.unicode() - u'0');
    }
    *out = v;
    return true;
}

// Hand-written for the two fixed patterns: the task reader meets up to five dates per task, and a general
// format parser per date is what would make a large reply slow.
QDate dayPart(QStringView text)
{
    int y, m, d;
    if (text.size() < 10 || text[4] != u'-' || text[7] != u'-' || !digitsAt(text, 0, 4, &y) || !digitsAt(text, 5, 2, &m)
        || !digitsAt(text, 8, 2, &d))
        return QDate();
    return QDate(y, m, d);
}

} // namespace

QDateTime TDParser::dateValue(QStringView text)
{
    if (text.size() != 10)
        return QDateTime();
    const QDate day = dayPart(text);
    if (!day.isValid())
        return QDateTime();
    return QDateTime(day, QTime(0, 0), Qt::LocalTime);
}

QDateTime TDParser::dateTimeValue(QStringView text)
{
    if (text.size() != 19 || text[10] != u' ' || text[13] != u':' || text[16] != u':')
        return QDateTime();
    const QDate day = dayPart(text);
    int h, m, s;
    if (!day.isValid() || !digitsAt(text, 11, 2, &h) || !digitsAt(text, 14, 2, &m) || !digitsAt(text, 17, 2, &s))
        return QDateTime();
    const QTime time(h, m, s);
    if (!time.isValid())
        return QDateTime();
    return QDateTime(day, time, Qt::LocalTime);
}

// --- TDSimpleParser

TDSimpleParser::TDSimpleParser(const QByteArray &data, const QString &tagName) : TDParser(data), m_tagName(tagName) { }

void TDSimpleParser::endElement(QStringView name)
{
    if (name == u"error" || (!m_tagName.isEmpty() && name == m_tagName))
        m_results.append(currentString().isNull() ? QString(QLatin1String("")) : currentString());
}

std::optional<QStringList> TDSimpleParser::parseResults(Error *error)
{
    if (!run(error))
        return std::nullopt;
    return m_results;
}

// --- TDUserInfoParser

namespace {
const QStringList &accountFields()
{
    static const QStringList fields = {
        QStringLiteral("userid"),        QStringLiteral("alias"),           QStringLiteral("pro"),
        QStringLiteral("dateformat"),    QStringLiteral("timezone"),        QStringLiteral("hidemonths"),
        QStringLiteral("hotlistpriority"), QStringLiteral("hotlistduedate"), QStringLiteral("lastaddedit"),
        QStringLiteral("lastdelete"),    QStringLiteral("lastfolderedit"),  QStringLiteral("lastcontextedit"),
        QStringLiteral("lastgoaledit"),
    };
    return fields;
}
} // namespace

TDUserInfoParser::TDUserInfoParser(const QByteArray &data) : TDParser(data) { }

void TDUserInfoParser::startDocument()
{
    m_results.clear();
    m_userInfos.clear();
    m_holdingMap = true;
    // The prepared key is "dateFormat" while the reply's element is "dateformat"; both end up in the map.
    for (const QString &field : accountFields())
        m_userInfos.insert(field == u"dateformat" ? QStringLiteral("dateFormat") : field, QString(QLatin1String("")));
}

void TDUserInfoParser::startElement(QStringView name, const QXmlStreamAttributes &)
{
    if (name == u"account" && m_holdingMap && m_results.isEmpty())
        m_results.append(QHash<QString, QString>()); // a placeholder: the map is copied in once the account is complete
}

void TDUserInfoParser::endElement(QStringView name)
{
    if (!m_holdingMap)
        return;
    if (name == u"account") {
        if (!m_results.isEmpty()) {
            m_results[0] = m_userInfos;
            m_holdingMap = false;
        }
        return;
    }
    for (const QString &field : accountFields()) {
        if (name == field) {
            if (currentString().isNull())
                m_userInfos.remove(field);
            else
                m_userInfos.insert(field, currentString());
            return;
        }
    }
}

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

namespace {
bool flagValue(QStringView text)
{
    return TDParser::decimalValue(text) != 0;
}
} // namespace

void TDFoldersParser::startElement(QStringView name, const QXmlStreamAttributes &attributes)
{
    if (name != u"folder")
        return;
    GtdFolder folder;
    folder.setFolderId(TDParser::decimalValue(attributes.value(QLatin1StringView("id"))));
    folder.setPrivate(flagValue(attributes.value(QLatin1StringView("private"))));
    folder.setArchived(flagValue(attributes.value(QLatin1StringView("archived"))));
    folder.setOrder(TDParser::decimalValue(attributes.value(QLatin1StringView("order"))));
    m_currentFolder = folder;
}

void TDFoldersParser::endElement(QStringView name)
{
    if (name != u"folder" || !m_currentFolder)
        return;
    m_currentFolder->setTitle(currentString());
    m_results.append(*m_currentFolder);
    m_currentFolder.reset();
}

std::optional<QList<GtdFolder>> TDFoldersParser::parseResults(Error *error)
{
    if (!run(error))
        return std::nullopt;
    return m_results;
}

// --- TDContextsParser

void TDContextsParser::startElement(QStringView name, const QXmlStreamAttributes &attributes)
{
    if (name != u"context")
        return;
    GtdContext context;
    context.setContextId(TDParser::decimalValue(attributes.value(QLatin1StringView("id"))));
    m_currentContext = context;
}

void TDContextsParser::endElement(QStringView name)
{
    if (name != u"context" || !m_currentContext)
        return;
    m_currentContext->setTitle(currentString());
    m_results.append(*m_currentContext);
    m_currentContext.reset();
}

std::optional<QList<GtdContext>> TDContextsParser::parseResults(Error *error)
{
    if (!run(error))
        return std::nullopt;
    return m_results;
}

// --- TDNotesParser

void TDNotesParser::startElement(QStringView name, const QXmlStreamAttributes &attributes)
{
    if (name != u"note")
        return;
    GtdNote note;
    note.setUid(TDParser::decimalValue(attributes.value(QLatin1StringView("id"))));
    note.setPrivate(attributes.value(QLatin1StringView("private")) == u"1");
    note.setFolder(TDParser::decimalValue(attributes.value(QLatin1StringView("folder"))));
    note.setDate_created(TDParser::dateTimeValue(attributes.value(QLatin1StringView("added"))));
    note.setDate_modified(TDParser::dateTimeValue(attributes.value(QLatin1StringView("modified"))));
    if (attributes.hasAttribute(QLatin1StringView("text")))
        note.setText(attributes.value(QLatin1StringView("text")).toString());
    if (attributes.hasAttribute(QLatin1StringView("title")))
        note.setTitle(attributes.value(QLatin1StringView("title")).toString());
    m_currentNote = note;
}

void TDNotesParser::endElement(QStringView name)
{
    if (name != u"note" || !m_currentNote)
        return;
    m_currentNote->setTitle(currentString());
    m_results.append(*m_currentNote);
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
enum class TaskField {
    Task, Id, Parent, Children, Title, Tag, Folder, Context, Goal, Added, Modified, Reminder, StartDate, DueDate,
    Status, Priority, Star, Repeat, Note, Completed, Length, Timer, None
};

TaskField taskField(QStringView name)
{
    struct Entry
    {
        QLatin1StringView name;
        TaskField field;
    };
    // In the order the service writes a task's elements, so the usual lookup ends early.
    static const Entry table[] = {
        {QLatin1StringView("id"), TaskField::Id},           {QLatin1StringView("parent"), TaskField::Parent},
        {QLatin1StringView("children"), TaskField::Children}, {QLatin1StringView("title"), TaskField::Title},
        {QLatin1StringView("tag"), TaskField::Tag},         {QLatin1StringView("folder"), TaskField::Folder},
        {QLatin1StringView("context"), TaskField::Context}, {QLatin1StringView("goal"), TaskField::Goal},
        {QLatin1StringView("added"), TaskField::Added},     {QLatin1StringView("modified"), TaskField::Modified},
        {QLatin1StringView("startdate"), TaskField::StartDate}, {QLatin1StringView("duedate"), TaskField::DueDate},
        {QLatin1StringView("reminder"), TaskField::Reminder}, {QLatin1StringView("completed"), TaskField::Completed},
        {QLatin1StringView("repeat"), TaskField::Repeat},   {QLatin1StringView("status"), TaskField::Status},
        {QLatin1StringView("star"), TaskField::Star},       {QLatin1StringView("priority"), TaskField::Priority},
        {QLatin1StringView("length"), TaskField::Length},   {QLatin1StringView("timer"), TaskField::Timer},
        {QLatin1StringView("note"), TaskField::Note},       {QLatin1StringView("task"), TaskField::Task},
        {QLatin1StringView("uid"), TaskField::Id},
    };
    for (const Entry &entry : table) {
        if (name == entry.name)
            return entry.field;
    }
    return TaskField::None;
}
} // namespace

TDTasksParser::TDTasksParser(const QByteArray &data, ContextLookup contextLookup)
    : TDParser(data), m_contextLookup(std::move(contextLookup))
{
}

void TDTasksParser::startElement(QStringView name, const QXmlStreamAttributes &)
{
    if (name == u"task")
        m_currentTask = GtdTask();
}

void TDTasksParser::endElement(QStringView name)
{
    if (!m_currentTask)
        return;
    const QString &text = currentString();
    GtdTask &task = *m_currentTask;
    switch (taskField(name)) {
    case TaskField::Task:
        m_results.append(task);
        m_currentTask.reset();
        break;
    case TaskField::Id: task.setTaskId(decimalValue(text)); break;
    case TaskField::Parent: task.setParentId(decimalValue(text)); break;
    case TaskField::Children: task.setChildren(decimalValue(text)); break;
    case TaskField::Title: task.setTitle(text); break;
    case TaskField::Tag: {
        // Pieces are kept as they are (not trimmed); a lone empty piece means no tags.
        const QStringList pieces = text.split(u',');
        task.setTags(pieces.size() == 1 && pieces.first().isEmpty() ? QStringList() : pieces);
        break;
    }
    case TaskField::Folder: task.setFolder(decimalValue(text)); break;
    case TaskField::Context:
        task.setContext(!text.isEmpty() && m_contextLookup ? m_contextLookup(text) : 0);
        break;
    case TaskField::Goal: task.setGoal(decimalValue(text)); break;
    case TaskField::Added: task.setAddedDate(dateValue(text)); break;
    case TaskField::Modified: task.setModifiedDate(dateTimeValue(text)); break;
    case TaskField::Reminder: task.setReminder(decimalValue(text)); break;
    case TaskField::StartDate: task.setStartDate(dateValue(text)); break;
    case TaskField::DueDate: task.setDueDate(dateValue(text)); break;
    case TaskField::Status: task.setStatus(decimalValue(text)); break;
    case TaskField::Priority: task.setPriority(decimalValue(text)); break;
    case TaskField::Star: task.setStar(decimalValue(text) != 0); break;
    case TaskField::Repeat: task.setRepeat(decimalValue(text)); break;
    case TaskField::Note: task.setNote(text); break;
    case TaskField::Completed:
        task.setCompletedDate(dateValue(text));
        if (!text.isEmpty())
            task.setCompleted(true);
        break;
    case TaskField::Length: task.setLength(decimalValue(text)); break;
    case TaskField::Timer: task.setTimer(decimalValue(text)); break;
    case TaskField::None: break;
    }
}

std::optional<QList<GtdTask>> TDTasksParser::parseResults(Error *error)
{
    if (!run(error))
        return std::nullopt;
    return m_results;
}
