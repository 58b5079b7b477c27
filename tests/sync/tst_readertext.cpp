// How the readers gather an element's text and values when the XML reader hands them over in pieces (at entities,
// line breaks, comments, CDATA sections), and the dates they remember within one reply.
#include "common/TestEnvironment.h"
#include "sync/TDParser.h"

#include <QTest>

#include <stdexcept>

class TestReaderText : public QObject
{
    Q_OBJECT

private slots:
    void textRunsAreJoinedBeforeTrimming_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QString>("expected");
        QTest::newRow("entity inside") << QByteArray("<title>  milk &amp; bread  </title>") << "milk & bread";
        QTest::newRow("entity at the edge") << QByteArray("<title>&amp; more </title>") << "& more";
        QTest::newRow("line breaks inside") << QByteArray("<title>\n one\r\n two \n</title>") << "one\n two";
        QTest::newRow("character references") << QByteArray("<title>a&#32;&#32;b</title>") << "a  b";
        QTest::newRow("unicode spaces trimmed") << QByteArray("<title>&#160;\xe3\x80\x80"
                                                              "caf\xc3\xa9&#x2003;</title>")
                                                << QString::fromUtf8("caf\xc3\xa9");
        QTest::newRow("inner unicode space kept") << QByteArray("<title>a&#160;b</title>")
                                                  << QString::fromUtf8("a\xc2\xa0"
                                                                       "b");
        // Comments and CDATA sections end a run: each run is trimmed on its own.
        QTest::newRow("comment") << QByteArray("<title> a <!-- x --> b </title>") << "ab";
        QTest::newRow("cdata") << QByteArray("<title> x <![CDATA[ <y> ]]> z</title>") << "x<y>z";
        QTest::newRow("only white space") << QByteArray("<title> \t\n </title>") << "";
    }

    void textRunsAreJoinedBeforeTrimming()
    {
        QFETCH(QByteArray, element);
        QFETCH(QString, expected);
        Error error;
        const auto texts = TDSimpleParser("<r>" + element + "</r>", QStringLiteral("title")).parseResults(&error);
        QVERIFY2(texts, qPrintable(error.toString()));
        QCOMPARE(*texts, QStringList { expected });
        // The record readers see the same text.
        const auto tasks = TDTasksParser("<tasks><task>" + element + "</task></tasks>").parseResults();
        QVERIFY(tasks && tasks->size() == 1);
        QCOMPARE(tasks->first().title(), expected);
    }

    // An empty CDATA section is character data; an empty element is none (the account reader drops its entry).
    void emptyCdataIsText()
    {
        const auto accounts
            = TDUserInfoParser("<account><alias><![CDATA[]]></alias><pro></pro></account>").parseResults();
        QVERIFY(accounts && accounts->size() == 1);
        QVERIFY(accounts->first().contains(QStringLiteral("alias")));
        QVERIFY(!accounts->first().contains(QStringLiteral("pro")));
    }

    void namesAndValuesBeyondAscii()
    {
        const QByteArray reply = "<r><donn\xc3\xa9"
                                 "es> 1 </donn\xc3\xa9"
                                 "es><donnees>2</donnees></r>";
        const auto texts = TDSimpleParser(reply,
            QString::fromUtf8("donn\xc3\xa9"
                              "es"))
                               .parseResults();
        QVERIFY(texts);
        QCOMPARE(*texts, QStringList { QStringLiteral("1") });
        // Leading white space in an attribute, ASCII or not, is skipped by the number reader.
        const auto folders = TDFoldersParser("<folders><folder id=\" 7\" order=\"&#160;3\" private=\"x\">f</folder>"
                                             "</folders>")
                                 .parseResults();
        QVERIFY(folders && folders->size() == 1);
        QCOMPARE(folders->first().folderId(), 7);
        QCOMPARE(folders->first().order(), 3);
        QVERIFY(!folders->first().isPrivate());
    }

    // Namespaces are not processed: a prefixed element is another element, not the field of its local name.
    void prefixedNamesAreOtherElements()
    {
        const auto tasks
            = TDTasksParser("<tasks><task><x:title xmlns:x=\"urn:x\">no</x:title><id>5</id></task></tasks>")
                  .parseResults();
        QVERIFY(tasks && tasks->size() == 1);
        QVERIFY(tasks->first().title().isNull());
        QCOMPARE(tasks->first().taskId(), 5);
    }

    // The reply's dates are remembered per reply; a remembered date must be the one a fresh reading gives, for
    // days and times that differ in any one part, across the daylight-saving changes of the test time zone.
    void repeatedDatesReadAsFresh()
    {
        const QStringList days = { QStringLiteral("2010-07-12"), QStringLiteral("2010-12-07"),
            QStringLiteral("2010-07-13"), QStringLiteral("2011-07-12"), QStringLiteral("2010-03-28"),
            QStringLiteral("2010-10-31"), QStringLiteral("2010-02-30") };
        const QStringList times = { QStringLiteral("2010-03-28 02:30:00"), QStringLiteral("2010-10-31 02:30:00"),
            QStringLiteral("2010-07-12 18:20:57"), QStringLiteral("2010-07-12 18:20:58"),
            QStringLiteral("2010-07-12 18:21:57"), QStringLiteral("2010-07-12 00:00:00"),
            QStringLiteral("2010-07-12 24:00:00") };
        QByteArray reply = "<tasks>";
        // Every text twice, so that the second task of each pair is read from what the first left behind.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < days.size(); ++i) {
                reply += "<task><added>" + days[i].toLatin1() + "</added><modified>" + times[i].toLatin1()
                    + "</modified><duedate>" + times[i].left(10).toLatin1() + "</duedate></task>";
            }
        }
        reply += "</tasks>";
        const auto tasks = TDTasksParser(reply).parseResults();
        QVERIFY(tasks);
        QCOMPARE(tasks->size(), 2 * days.size());
        for (int k = 0; k < tasks->size(); ++k) {
            const GtdTask &task = tasks->at(k);
            const int i = k % days.size();
            const QDateTime added = TDParser::dateValue(days[i]);
            const QDateTime modified = TDParser::dateTimeValue(times[i]);
            QCOMPARE(task.addedDate(), added);
            QCOMPARE(task.addedDate().timeSpec(), Qt::LocalTime);
            QCOMPARE(task.modifiedDate(), modified);
            QCOMPARE(task.modifiedDate().toString(Qt::ISODate), modified.toString(Qt::ISODate));
            QCOMPARE(task.dueDate(), TDParser::dateValue(times[i].left(10)));
        }
        QVERIFY(!tasks->at(6).addedDate().isValid());
        QVERIFY(!tasks->at(6).modifiedDate().isValid());
    }

    // A failing context lookup reaches the caller; the reader can be run again afterwards.
    void lookupFailureReachesTheCaller()
    {
        int calls = 0;
        TDTasksParser parser("<tasks><task><context>Shop</context></task><task><id>2</id></task></tasks>",
            [&](const QString &) -> qint64 {
                if (++calls == 1)
                    throw std::runtime_error("store gone");
                return 4;
            });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, parser.parseResults());
        const auto tasks = parser.parseResults();
        QVERIFY(tasks && tasks->size() == 2);
        QCOMPARE(tasks->first().context(), 4);
        QCOMPARE(tasks->last().taskId(), 2);
    }

    void doctypeIsRefusedWithItsReason()
    {
        Error error;
        QVERIFY(!TDSimpleParser("<!DOCTYPE r><r><token>t</token></r>", QStringLiteral("token")).parseResults(&error));
        QCOMPARE(error.domain(), TDParser::XmlErrorDomain);
        QVERIFY2(error.localizedDescription().contains(QStringLiteral("document type declaration")),
            qPrintable(error.localizedDescription()));
    }
};

BREVION_TEST_MAIN_CORE(TestReaderText)
#include "tst_readertext.moc"
