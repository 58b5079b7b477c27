// The reply readers on reply files shaped like the service's own: tabs between elements, empty elements, the
// context as an attribute, and the hostile or broken bodies a network can hand back.
#include "common/TestEnvironment.h"
#include "sync/TDParser.h"

#include <QFile>
#include <QTest>

namespace {

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(BREVION_SOURCE_DIR "/tests/fixtures/toodledo/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

QString dateText(const QDateTime &d)
{
    return d.isValid() ? d.toString(Qt::ISODate) : QStringLiteral("()");
}

QString dump(const GtdTask &t)
{
    QString tags;
    for (const QString &tag : t.tags())
        tags += u'[' + tag + u']';
    QString note = t.note().isNull() ? QStringLiteral("(none)") : t.note();
    note.replace(u'\n', QStringLiteral("\\n"));
    return QStringLiteral("%1|%2|%3|folder %4|context %5|goal %6|added %7|modified %8|start %9|due %10|completed %11 "
                          "(%12)|reminder %13|repeat %14|status %15|star %16|priority %17|length %18|timer %19|parent "
                          "%20|children %21|note %22")
        .arg(t.taskId())
        .arg(t.title(), tags.isEmpty() ? QStringLiteral("none") : tags)
        .arg(t.folder())
        .arg(t.context())
        .arg(t.goal())
        .arg(dateText(t.addedDate()), dateText(t.modifiedDate()), dateText(t.startDate()), dateText(t.dueDate()),
             t.completed() ? QStringLiteral("yes") : QStringLiteral("no"),
             t.completedDate().isValid() ? t.completedDate().toString(Qt::ISODate) : QString())
        .arg(t.reminder())
        .arg(t.repeat())
        .arg(t.status())
        .arg(t.star() ? QStringLiteral("yes") : QStringLiteral("no"))
        .arg(t.priority())
        .arg(t.length())
        .arg(t.timer())
        .arg(t.parentId())
        .arg(t.children())
        .arg(note);
}

} // namespace

class TestReaders : public QObject
{
    Q_OBJECT

private slots:
    void tasksMatchTheirDump()
    {
        QStringList lookedUp;
        TDTasksParser parser(fixture(QStringLiteral("getTasks.xml")), [&](const QString &title) -> qint64 {
            lookedUp << title;
            return title == u"Shop" ? 1 : 0;
        });
        Error error;
        const auto tasks = parser.parseResults(&error);
        QVERIFY2(tasks, qPrintable(error.toString()));
        QStringList lines;
        for (const GtdTask &t : *tasks)
            lines << dump(t);
        const QString expected = QString::fromUtf8(fixture(QStringLiteral("getTasks.dump"))).trimmed();
        QCOMPARE(lines.join(u'\n'), expected);
        // The empty <context id="0"></context> is not looked up at all; titles are.
        QCOMPARE(lookedUp, QStringList({QStringLiteral("Shop"), QStringLiteral("Nowhere")}));
    }

    void dueTimeDoesNotMoveTheDueDay()
    {
        const QByteArray reply = "<tasks><task><id>1</id><duedate>2011-03-04</duedate><duetime>11:45pm</duetime>"
                                 "<starttime>8:00am</starttime><startdate>2011-03-01</startdate></task></tasks>";
        const auto tasks = TDTasksParser(reply).parseResults();
        QVERIFY(tasks && tasks->size() == 1);
        QCOMPARE(tasks->first().dueDate(), QDateTime(QDate(2011, 3, 4), QTime(0, 0), Qt::LocalTime));
        QCOMPARE(tasks->first().startDate(), QDateTime(QDate(2011, 3, 1), QTime(0, 0), Qt::LocalTime));
        QVERIFY(!tasks->first().hasDueTime());
    }

    void deletedTasksGiveTheirIds()
    {
        const auto tasks = TDTasksParser(fixture(QStringLiteral("getDeleted.xml"))).parseResults();
        QVERIFY(tasks);
        QCOMPARE(tasks->size(), 2);
        QCOMPARE(tasks->at(0).taskId(), 12345);
        QCOMPARE(tasks->at(1).taskId(), 67890);
    }

    void folders()
    {
        const auto folders = TDFoldersParser(fixture(QStringLiteral("getFolders.xml"))).parseResults();
        QVERIFY(folders);
        QCOMPARE(folders->size(), 4);
        const GtdFolder &shopping = folders->at(0);
        QCOMPARE(shopping.folderId(), 123);
        QCOMPARE(shopping.title(), QStringLiteral("Shopping"));
        QCOMPARE(shopping.order(), 1);
        // private="1" with no archived and no order attribute
        const GtdFolder &work = folders->at(1);
        QVERIFY(work.isPrivate());
        QVERIFY(!work.archived());
        QCOMPARE(work.order(), 0);
        QCOMPARE(folders->at(2).title(), QStringLiteral("Old <stuff>"));
        QVERIFY(folders->at(2).archived());
        QVERIFY(folders->at(3).title().isEmpty());
    }

    void contextsAreTrimmed()
    {
        const auto contexts = TDContextsParser(fixture(QStringLiteral("getContexts.xml"))).parseResults();
        QVERIFY(contexts);
        QCOMPARE(contexts->size(), 2);
        QCOMPARE(contexts->at(1).contextId(), 456);
        QCOMPARE(contexts->at(1).title(), QStringLiteral("Home"));
    }

    void notes()
    {
        const auto notes = TDNotesParser(fixture(QStringLiteral("getNotes.xml"))).parseResults();
        QVERIFY(notes);
        QCOMPARE(notes->size(), 2);
        const GtdNote &n = notes->first();
        QCOMPARE(n.uid(), 31);
        QVERIFY(n.isPrivate());
        QCOMPARE(n.folder(), 7001);
        QCOMPARE(n.text(), QStringLiteral("Body text"));
        QCOMPARE(n.title(), QStringLiteral("Element title"));
        QCOMPARE(n.date_modified(), QDateTime(QDate(2010, 7, 2), QTime(11, 30), Qt::LocalTime));
        QVERIFY(!notes->at(1).isPrivate()); // only "1" is private
    }

    void accountReadsOnlyTheFirstAccount()
    {
        const auto accounts = TDUserInfoParser(fixture(QStringLiteral("getAccountInfo.xml"))).parseResults();
        QVERIFY(accounts);
        QCOMPARE(accounts->size(), 1);
        const auto &a = accounts->first();
        QCOMPARE(a.value(QStringLiteral("userid")), QStringLiteral("td12345abcdef"));
        QCOMPARE(a.value(QStringLiteral("pro")), QStringLiteral("1"));
        QCOMPARE(a.value(QStringLiteral("timezone")), QStringLiteral("-4"));
        QCOMPARE(a.value(QStringLiteral("dateformat")), QStringLiteral("0"));
        QVERIFY(a.contains(QStringLiteral("dateFormat")));
        QCOMPARE(a.value(QStringLiteral("lastcontextedit")), QStringLiteral("2010-07-11 09:00:00"));
    }

    void accountElementWithoutTextRemovesTheEntry()
    {
        const auto accounts
            = TDUserInfoParser("<account><userid>u1</userid><alias></alias></account>").parseResults();
        QVERIFY(accounts && accounts->size() == 1);
        QVERIFY(!accounts->first().contains(QStringLiteral("alias")));
        QCOMPARE(accounts->first().value(QStringLiteral("pro")), QString(QLatin1String("")));
        // No <account> element at all: no record.
        const auto none = TDUserInfoParser(fixture(QStringLiteral("error-key.xml"))).parseResults();
        QVERIFY(none && none->isEmpty());
    }

    void simpleReader_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("tagName");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("token") << fixture(QStringLiteral("getToken.xml")) << "token"
                               << QStringList{QStringLiteral("td4a1b2c3d4e5f6")};
        QTest::newRow("error under any tag") << fixture(QStringLiteral("error-key.xml")) << "token"
                                             << QStringList{QStringLiteral("key did not validate")};
        QTest::newRow("no tag: only errors") << fixture(QStringLiteral("getToken.xml")) << QString() << QStringList();
        QTest::newRow("no tag, error") << fixture(QStringLiteral("error-key.xml")) << QString()
                                       << QStringList{QStringLiteral("key did not validate")};
        QTest::newRow("added") << QByteArray("<?xml version=\"1.0\"?><added>4711</added>") << "added"
                               << QStringList{QStringLiteral("4711")};
        QTest::newRow("empty element") << QByteArray("<success></success>") << "success" << QStringList{QString()};
        QTest::newRow("two userids") << QByteArray("<r><userid>a</userid>\t<userid>b</userid></r>") << "userid"
                                     << QStringList{QStringLiteral("a"), QStringLiteral("b")};
        QTest::newRow("no body") << QByteArray() << "token" << QStringList();
    }

    void simpleReader()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, tagName);
        QFETCH(QStringList, expected);
        Error error;
        const auto results = TDSimpleParser(reply, tagName).parseResults(&error);
        QVERIFY2(results, qPrintable(error.toString()));
        QCOMPARE(*results, expected);
        QVERIFY(error.isNull());
    }

    // Every reader refuses a broken or hostile body with an error and no results, even after complete records.
    void brokenBodies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("cut mid-element") << fixture(QStringLiteral("getTasks-cut.xml"));
        QTest::newRow("not xml") << fixture(QStringLiteral("not-xml.txt"));
        QTest::newRow("html") << fixture(QStringLiteral("html-error.html"));
        QTest::newRow("entity bomb") << fixture(QStringLiteral("entity-bomb.xml"));
        QTest::newRow("external entity") << fixture(QStringLiteral("external-entity.xml"));
        QTest::newRow("two roots") << QByteArray("<token>a</token><token>b</token>");
        QTest::newRow("bad utf-8") << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><title>\xff\xfe</title>");
    }

    void brokenBodies()
    {
        QFETCH(QByteArray, reply);
        Error error;
        TDTasksParser tasks(reply);
        QVERIFY(!tasks.parseResults(&error));
        QCOMPARE(error.domain(), TDParser::XmlErrorDomain);
        QVERIFY(!error.localizedDescription().isEmpty());
        QVERIFY(!TDSimpleParser(reply, QStringLiteral("token")).parseResults());
        QVERIFY(!TDFoldersParser(reply).parseResults());
        QVERIFY(!TDContextsParser(reply).parseResults());
        QVERIFY(!TDNotesParser(reply).parseResults());
        QVERIFY(!TDUserInfoParser(reply).parseResults());
    }

    void errorReplyGivesEmptyListsToRecordReaders()
    {
        const QByteArray reply = fixture(QStringLiteral("error-key.xml"));
        Error error;
        const auto tasks = TDTasksParser(reply).parseResults(&error);
        QVERIFY(tasks && tasks->isEmpty());
        QVERIFY(error.isNull());
        QVERIFY(TDFoldersParser(reply).parseResults()->isEmpty());
    }

    void valueReaders()
    {
        QCOMPARE(TDParser::decimalValue(u"  -42abc"), -42);
        QCOMPARE(TDParser::decimalValue(u"+7"), 7);
        QCOMPARE(TDParser::decimalValue(u"abc"), 0);
        QCOMPARE(TDParser::decimalValue(u""), 0);
        QCOMPARE(TDParser::decimalValue(u"99999999999999999999999"), std::numeric_limits<qint64>::max());
        QCOMPARE(TDParser::decimalValue(u"-99999999999999999999999"), std::numeric_limits<qint64>::min());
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
