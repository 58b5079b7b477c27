// The reply readers. Every reply file in tests/fixtures/toodledo is read and its result compared with the dump
// beside it (NAME.expected): the fixture's name says which reader it is for ("getTasks-….xml" goes to the task
// reader); a fixture named after no method is read by every reader, as the hostile and broken bodies must be
// refused by all of them. Adding a fixture adds a case. To write the dump of a new fixture, run this test with
// BREVION_WRITE_EXPECTED=1 and check the written file by hand against the fixture before committing it.
#include "common/TestEnvironment.h"
#include "sync/TDParser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Turns the readers' results into plain text and compares that text with stored dumps. The name of
// a fixture selects the readers in dumpFixture(); each reader runs on the body, and dumpResults()
// writes either its records, through a function for that record type, or its parse error.
// TestReaders makes one data row per fixture, compares the text with the file beside it and shows
// a line diff when they differ. Smaller tests then pin down single rules on replies written in
// place. Since the dumps are compared as whole texts, a change to the wording, order or layout of
// the output affects the stored files.
const QString kFixtures = QStringLiteral(BREVION_SOURCE_DIR "/tests/fixtures/toodledo/");
const QString kExpectedSuffix = QStringLiteral(".expected");

// Ends the whole test program if the file can't be opened, because a missing fixture would
// otherwise look like an empty reply, which the simple reader accepts without error.
QByteArray fixture(const QString &name)
{
    QFile file(kFixtures + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// A text as a quoted literal, so that white space, line breaks and the difference between none and empty show.
QString quoted(const QString &text)
{
    // Null and empty texts compare equal in Qt, so the null case needs its own check. It is
    // written without quotes, which keeps it apart from a real text "(none)".
    if (text.isNull())
        return QStringLiteral("(none)");
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0))
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + u'"';
}

// An invalid date gets a word of its own, as formatting it would give an empty text. Local times
// are written without an offset and without milliseconds, so the dump doesn't show either.
QString dateText(const QDateTime &d)
{
    return d.isValid() ? d.toString(Qt::ISODate) : QStringLiteral("(none)");
}

QString flag(bool on)
{
    return on ? QStringLiteral("yes") : QStringLiteral("no");
}

// Items are quoted before joining, so a comma inside a tag can't be mistaken for the separator:
// the tag "a, b" gives ["a, b"], two tags give ["a", "b"].
QString listText(const QStringList &items)
{
    QStringList parts;
    for (const QString &item : items)
        parts << quoted(item);
    return u'[' + parts.join(QStringLiteral(", ")) + u']';
}

// One field per line, so that lineDiff() points at the single field that changed. Texts are
// appended with + and not through arg(), which leaves any percent sign in a title or note
// untouched.
void dumpTask(QStringList &out, const GtdTask &t)
{
    out << QStringLiteral("  taskId: %1").arg(t.taskId()) << QStringLiteral("  title: ") + quoted(t.title())
        << QStringLiteral("  tags: ") + listText(t.tags()) << QStringLiteral("  folder: %1").arg(t.folder())
        << QStringLiteral("  context: %1").arg(t.context()) << QStringLiteral("  goal: %1").arg(t.goal())
        << QStringLiteral("  addedDate: ") + dateText(t.addedDate())
        << QStringLiteral("  modifiedDate: ") + dateText(t.modifiedDate())
        << QStringLiteral("  startDate: ") + dateText(t.startDate())
        << QStringLiteral("  dueDate: ") + dateText(t.dueDate())
        << QStringLiteral("  hasDueTime: ") + flag(t.hasDueTime())
        << QStringLiteral("  completed: ") + flag(t.completed())
        << QStringLiteral("  completedDate: ") + dateText(t.completedDate())
        << QStringLiteral("  reminder: %1").arg(t.reminder()) << QStringLiteral("  repeat: %1").arg(t.repeat())
        << QStringLiteral("  repeatAdvanced: ") + quoted(t.repeatAdvanced())
        << QStringLiteral("  status: %1").arg(t.status()) << QStringLiteral("  star: ") + flag(t.star())
        << QStringLiteral("  priority: %1").arg(t.priority()) << QStringLiteral("  length: %1").arg(t.length())
        << QStringLiteral("  timer: %1").arg(t.timer()) << QStringLiteral("  parentId: %1").arg(t.parentId())
        << QStringLiteral("  children: %1").arg(t.children()) << QStringLiteral("  note: ") + quoted(t.note());
}

void dumpFolder(QStringList &out, const GtdFolder &f)
{
    out << QStringLiteral("  folderId: %1").arg(f.folderId()) << QStringLiteral("  title: ") + quoted(f.title())
        << QStringLiteral("  private: ") + flag(f.isPrivate()) << QStringLiteral("  archived: ") + flag(f.archived())
        << QStringLiteral("  order: %1").arg(f.order());
}

void dumpContext(QStringList &out, const GtdContext &c)
{
    out << QStringLiteral("  contextId: %1").arg(c.contextId()) << QStringLiteral("  title: ") + quoted(c.title());
}

void dumpNote(QStringList &out, const GtdNote &n)
{
    out << QStringLiteral("  uid: %1").arg(n.uid()) << QStringLiteral("  title: ") + quoted(n.title())
        << QStringLiteral("  text: ") + quoted(n.text()) << QStringLiteral("  folder: %1").arg(n.folder())
        << QStringLiteral("  private: ") + flag(n.isPrivate())
        << QStringLiteral("  date_created: ") + dateText(n.date_created())
        << QStringLiteral("  date_modified: ") + dateText(n.date_modified());
}

void dumpAccount(QStringList &out, const QHash<QString, QString> &account)
{
    // A QHash has no fixed order and may list its keys differently from run to run. Sorting keeps
    // the dump stable.
    QStringList keys = account.keys();
    keys.sort();
    for (const QString &key : std::as_const(keys))
        out << QStringLiteral("  ") + key + QStringLiteral(": ") + quoted(account.value(key));
}

// The reader's answer: its records, each under a numbered heading, or the parse error it handed out.
template<typename Record>
void dumpResults(QStringList &out, const QString &reader, const std::optional<QList<Record>> &results,
    const Error &error, const QString &recordName, void (*dumpRecord)(QStringList &, const Record &))
{
    out << QStringLiteral("# ") + reader;
    // No value means that the reader refused the body, and only then is the error meaningful. An
    // empty list is a different answer: the body was read and held no records, which is dumped as
    // "results: 0".
    if (!results) {
        out << QStringLiteral("error: %1 %2: %3")
                   .arg(error.domain())
                   .arg(error.code())
                   .arg(error.localizedDescription());
        return;
    }
    out << QStringLiteral("results: %1").arg(results->size());
    for (qsizetype i = 0; i < results->size(); ++i) {
        out << QStringLiteral("%1 %2").arg(recordName).arg(i + 1);
        dumpRecord(out, results->at(i));
    }
}

void dumpText(QStringList &out, const QString &text)
{
    out << QStringLiteral("  ") + quoted(text);
}

// The tag goes into the heading because one reader serves many methods. A null tag shows there as
// (none).
void simple(QStringList &out, const QByteArray &body, const QString &tagName)
{
    Error error;
    const auto results = TDSimpleParser(body, tagName).parseResults(&error);
    dumpResults<QString>(out, QStringLiteral("TDSimpleParser tagName ") + quoted(tagName), results, error,
        QStringLiteral("text"), dumpText);
}

void tasks(QStringList &out, const QByteArray &body)
{
    // Titles the lookup was asked for, in order: an empty context element is never looked up.
    QStringList lookedUp;
    TDTasksParser parser(body, [&](const QString &title) -> qint64 {
        lookedUp << title;
        return title == u"Shop" ? 1 : title == u"Home" ? 2 : 0;
    });
    Error error;
    const auto results = parser.parseResults(&error);
    dumpResults<GtdTask>(out, QStringLiteral("TDTasksParser (contexts \"Shop\" = 1, \"Home\" = 2)"), results, error,
        QStringLiteral("task"), dumpTask);
    // Written after the results and also after a parse error, so the dump of a broken reply still
    // shows which titles were looked up before the reader stopped.
    out << QStringLiteral("context look-ups: ") + listText(lookedUp);
}

void folders(QStringList &out, const QByteArray &body)
{
    Error error;
    const auto results = TDFoldersParser(body).parseResults(&error);
    dumpResults<GtdFolder>(
        out, QStringLiteral("TDFoldersParser"), results, error, QStringLiteral("folder"), dumpFolder);
}

void contexts(QStringList &out, const QByteArray &body)
{
    Error error;
    const auto results = TDContextsParser(body).parseResults(&error);
    dumpResults<GtdContext>(
        out, QStringLiteral("TDContextsParser"), results, error, QStringLiteral("context"), dumpContext);
}

void notes(QStringList &out, const QByteArray &body)
{
    Error error;
    const auto results = TDNotesParser(body).parseResults(&error);
    dumpResults<GtdNote>(out, QStringLiteral("TDNotesParser"), results, error, QStringLiteral("note"), dumpNote);
}

void accounts(QStringList &out, const QByteArray &body)
{
    Error error;
    const auto results = TDUserInfoParser(body).parseResults(&error);
    dumpResults<QHash<QString, QString>>(
        out, QStringLiteral("TDUserInfoParser"), results, error, QStringLiteral("account"), dumpAccount);
}

// The dump of a fixture by the readers its name calls for.
QString dumpFixture(const QString &name, const QByteArray &body)
{
    // Cuts at the first dot and then at the first hyphen: "getTasks-empty.xml" becomes
    // "getTasks-empty" and then "getTasks". The part after the hyphen is free for telling fixtures
    // of one method apart.
    const QString method = name.section(u'.', 0, 0).section(u'-', 0, 0);
    QStringList out;
    if (method == u"getTasks" || method == u"getDeleted") {
        tasks(out, body);
    } else if (method == u"getFolders") {
        folders(out, body);
    } else if (method == u"getContexts") {
        contexts(out, body);
    } else if (method == u"getNotes") {
        notes(out, body);
    } else if (method == u"getAccountInfo") {
        accounts(out, body);
    } else if (method == u"getToken") {
        simple(out, body, QStringLiteral("token"));
    } else if (method == u"getUserid") {
        simple(out, body, QStringLiteral("userid"));
    } else if (method == u"getServerInfo") {
        simple(out, body, QStringLiteral("unixtime"));
    } else if (method.startsWith(u"add") || method == u"createAccount") {
        simple(out, body, QStringLiteral("added"));
    } else if (method.startsWith(u"edit") || method.startsWith(u"delete")) {
        simple(out, body, QStringLiteral("success"));
    } else {
        // With a null tag the simple reader collects error elements only, as the simpleReader()
        // rows show. The order of these six calls is the order of the sections in the dump, so
        // changing it changes the expected files.
        simple(out, body, QString());
        tasks(out, body);
        folders(out, body);
        contexts(out, body);
        notes(out, body);
        accounts(out, body);
    }
    return out.join(u'\n') + u'\n';
}

// A line diff of the two dumps (longest common subsequence), "-" for expected lines, "+" for what the reader gave,
// with two lines of context around each change.
QString lineDiff(const QString &expected, const QString &actual)
{
    const QStringList a = expected.split(u'\n');
    const QStringList b = actual.split(u'\n');
    const qsizetype n = a.size(), m = b.size();
    // lcs[i][j] holds the length of the longest common subsequence of a from i on and b from j on.
    // The extra row and column stay 0 and serve as the end of either text, so the fill needs no
    // bounds checks.
    std::vector<std::vector<int>> lcs(size_t(n + 1), std::vector<int>(size_t(m + 1), 0));
    // Filled from the end backwards, because each cell needs the ones below and to the right. For
    // a = x, y and b = y, lcs[1][0] is 1 and so is lcs[0][0].
    for (qsizetype i = n - 1; i >= 0; --i)
        for (qsizetype j = m - 1; j >= 0; --j)
            lcs[size_t(i)][size_t(j)] = a[i] == b[j]
                ? lcs[size_t(i + 1)][size_t(j + 1)] + 1
                : std::max(lcs[size_t(i + 1)][size_t(j)], lcs[size_t(i)][size_t(j + 1)]);
    QList<QPair<QChar, QString>> lines;
    qsizetype i = 0, j = 0;
    // Walks both texts from the start, following the larger remaining length. For a = x, y and b =
    // y, dropping x keeps 1 line in common and skipping y keeps 0, so the output is "-x" and then
    // the shared y. A tie takes the expected line first, which puts "-" before "+" for a changed
    // line. The test for j == m comes before the table is read at j + 1, which would lie outside
    // it.
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            lines.append({ u' ', a[i++] });
            ++j;
        } else if (i < n && (j == m || lcs[size_t(i + 1)][size_t(j)] >= lcs[size_t(i)][size_t(j + 1)])) {
            lines.append({ u'-', a[i++] });
        } else {
            lines.append({ u'+', b[j++] });
        }
    }
    QStringList out;
    for (qsizetype k = 0; k < lines.size(); ++k) {
        bool nearChange = false;
        // The window is clipped to the list at both ends, so a change in the first or last line
        // still gets the context there is.
        for (qsizetype d = std::max<qsizetype>(0, k - 2); d <= std::min(lines.size() - 1, k + 2); ++d)
            nearChange = nearChange || lines[d].first != u' ';
        if (nearChange)
            out << QString(lines[k].first) + u' ' + lines[k].second;
        else if (out.isEmpty() || out.last() != u"...")
            out << QStringLiteral("...");
    }
    return out.join(u'\n');
}

// Lists files directly in the fixture directory, not in subdirectories, sorted by name so that the
// rows run in a steady order. Anything that isn't a dump counts as a fixture, whatever its suffix.
QStringList fixtureNames()
{
    QStringList names;
    for (const QString &name : QDir(kFixtures).entryList(QDir::Files, QDir::Name)) {
        if (!name.endsWith(kExpectedSuffix))
            names << name;
    }
    return names;
}

} // namespace

class TestReaders : public QObject
{
    Q_OBJECT

private slots:
    void fixturesMatchTheirExpectedDumps_data()
    {
        QTest::addColumn<QString>("name");
        const QStringList names = fixtureNames();
        // A wrong source path gives an empty list, not an error. This check turns that into a
        // failure, where otherwise no fixture would be tested.
        QVERIFY(!names.isEmpty());
        for (const QString &name : names)
            QTest::newRow(qPrintable(name)) << name;
    }

    void fixturesMatchTheirExpectedDumps()
    {
        QFETCH(QString, name);
        const QString actual = dumpFixture(name, fixture(name));
        // completeBaseName() cuts only the last suffix, so "getTasks-a.b.xml" has its dump in
        // "getTasks-a.b.expected".
        const QString expectedPath = kFixtures + QFileInfo(name).completeBaseName() + kExpectedSuffix;
        // Only the presence of the variable counts, so a value of 0 switches writing on as well.
        // In this mode the old dump is overwritten and nothing is compared, hence the warning and
        // the early return.
        if (qEnvironmentVariableIsSet("BREVION_WRITE_EXPECTED")) {
            QFile out(expectedPath);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(actual.toUtf8());
            qWarning("wrote %s: check it by hand against the fixture", qPrintable(QFileInfo(expectedPath).fileName()));
            return;
        }
        QFile file(expectedPath);
        if (!file.open(QIODevice::ReadOnly)) {
            // The three texts are passed to arg() in one call, which fills the markers in a single
            // pass. Chained calls would also replace a "%2" that happens to stand in the dump
            // text. QFAIL leaves the function, so the code below runs with an open file.
            QFAIL(qPrintable(QStringLiteral("%1 has no expected dump %2. The readers gave:\n%3\nRun with "
                                            "BREVION_WRITE_EXPECTED=1 to write it, then check it by hand.")
                                 .arg(name, QFileInfo(expectedPath).fileName(), actual)));
        }
        const QString expected = QString::fromUtf8(file.readAll());
        // Compares the complete texts, including the final newline that dumpFixture() adds, so an
        // expected file saved without it fails.
        if (expected != actual)
            QFAIL(qPrintable(QStringLiteral("%1 does not match %2 (- expected, + read):\n%3")
                                 .arg(name, QFileInfo(expectedPath).fileName(), lineDiff(expected, actual))));
    }

    // A dump whose fixture is gone (or was renamed) would silently test nothing.
    void everyExpectedDumpHasItsFixture()
    {
        QSet<QString> stems;
        for (const QString &name : fixtureNames())
            stems.insert(QFileInfo(name).completeBaseName());
        // For example, "getToken.xml" and "getToken.txt" both have the stem "getToken": one stem
        // against two names, so the sizes differ.
        QCOMPARE(stems.size(), fixtureNames().size()); // two fixtures of one name would share a dump
        for (const QString &dump : QDir(kFixtures).entryList({ QStringLiteral("*.expected") }, QDir::Files))
            QVERIFY2(stems.contains(QFileInfo(dump).completeBaseName()),
                qPrintable(dump + QStringLiteral(" has no fixture")));
    }

    void dueTimeDoesNotMoveTheDueDay()
    {
        // The due time follows its date while the start time comes before its own, so both orders
        // are covered. In either case the date must stay at midnight of the day named, and the due
        // time must not set hasDueTime.
        const QByteArray reply = "<tasks><task><id>1</id><duedate>2011-03-04</duedate><duetime>11:45pm</duetime>"
                                 "<starttime>8:00am</starttime><startdate>2011-03-01</startdate></task></tasks>";
        const auto tasks = TDTasksParser(reply).parseResults();
        QVERIFY(tasks && tasks->size() == 1);
        QCOMPARE(tasks->first().dueDate(), QDateTime(QDate(2011, 3, 4), QTime(0, 0), Qt::LocalTime));
        QCOMPARE(tasks->first().startDate(), QDateTime(QDate(2011, 3, 1), QTime(0, 0), Qt::LocalTime));
        QVERIFY(!tasks->first().hasDueTime());
    }

    void accountElementWithoutTextRemovesTheEntry()
    {
        const auto accounts = TDUserInfoParser("<account><userid>u1</userid><alias></alias></account>").parseResults();
        QVERIFY(accounts && accounts->size() == 1);
        // Checks with contains(), because value() returns an empty text both for a missing key and
        // for one stored with empty text.
        QVERIFY(!accounts->first().contains(QStringLiteral("alias")));
        QCOMPARE(accounts->first().value(QStringLiteral("pro")), QString(QLatin1String("")));
        // No <account> element at all: no record.
        const auto none = TDUserInfoParser(fixture(QStringLiteral("error-key.xml"))).parseResults();
        // The list must be present and empty: an error reply is well-formed XML, so the account
        // reader reports no records instead of a parse error.
        QVERIFY(none && none->isEmpty());
    }

    void simpleReader_data()
    {
        // A bare literal streamed into a row is stored as a QString. That suits the tagName
        // column, but a reply has to be wrapped in QByteArray or the column type would not match.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("tagName");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("token") << fixture(QStringLiteral("getToken.xml")) << "token"
                               << QStringList { QStringLiteral("td4a1b2c3d4e5f6") };
        // The reply has no token element, yet the error text comes back as a result. A caller
        // therefore gets a service error in the same list as a normal answer, not through the
        // Error object.
        QTest::newRow("error under any tag") << fixture(QStringLiteral("error-key.xml")) << "token"
                                             << QStringList { QStringLiteral("key did not validate") };
        QTest::newRow("no tag: only errors") << fixture(QStringLiteral("getToken.xml")) << QString() << QStringList();
        QTest::newRow("no tag, error") << fixture(QStringLiteral("error-key.xml")) << QString()
                                       << QStringList { QStringLiteral("key did not validate") };
        QTest::newRow("added") << QByteArray("<?xml version=\"1.0\"?><added>4711</added>") << "added"
                               << QStringList { QStringLiteral("4711") };
        // An element without text still counts as found and gives one empty entry. Compare the "no
        // body" row, where an empty reply gives an empty list and is not a parse error.
        QTest::newRow("empty element") << QByteArray("<success></success>") << "success" << QStringList { QString() };
        QTest::newRow("two userids") << QByteArray("<r><userid>a</userid>\t<userid>b</userid></r>") << "userid"
                                     << QStringList { QStringLiteral("a"), QStringLiteral("b") };
        QTest::newRow("no body") << QByteArray() << "token" << QStringList();
    }

    void simpleReader()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, tagName);
        QFETCH(QStringList, expected);
        Error error;
        const auto results = TDSimpleParser(reply, tagName).parseResults(&error);
        // Must come before the list is dereferenced. On failure it prints the reader's own error,
        // which the comparison below could not show.
        QVERIFY2(results, qPrintable(error.toString()));
        QCOMPARE(*results, expected);
        QVERIFY(error.isNull());
    }

    void valueReaders()
    {
        // Reading skips leading blanks, takes an optional sign and stops at the first character
        // that is no digit, so "  -42abc" gives -42. Without any digits the result is 0, which a
        // caller can't tell from a written 0.
        QCOMPARE(TDParser::decimalValue(u"  -42abc"), -42);
        QCOMPARE(TDParser::decimalValue(u"+7"), 7);
        QCOMPARE(TDParser::decimalValue(u"abc"), 0);
        QCOMPARE(TDParser::decimalValue(u""), 0);
        // Numbers too large for 64 bits stop at the nearest limit instead of wrapping round to an
        // unrelated value.
        QCOMPARE(TDParser::decimalValue(u"99999999999999999999999"), std::numeric_limits<qint64>::max());
        QCOMPARE(TDParser::decimalValue(u"-99999999999999999999999"), std::numeric_limits<qint64>::min());
        // Dates must exist in the calendar and have the full width: 30 February and the all-zero
        // date are refused, and so is "2010-7-1" for its single-digit month and day. The result is
        // an invalid date, not a corrected one.
        QVERIFY(!TDParser::dateValue(u"2010-02-30").isValid());
        QVERIFY(!TDParser::dateValue(u"0000-00-00").isValid());
        QVERIFY(!TDParser::dateValue(u"2010-7-1").isValid());
        QVERIFY(!TDParser::dateTimeValue(u"2010-07-01 25:00:00").isValid());
        QCOMPARE(TDParser::dateTimeValue(u"2010-07-01 23:59:59"),
            QDateTime(QDate(2010, 7, 1), QTime(23, 59, 59), Qt::LocalTime));
    }
};

BREVION_TEST_MAIN_CORE(TestReaders)
#include "tst_readers.moc"
