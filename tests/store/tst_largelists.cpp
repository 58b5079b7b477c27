// Lists long enough that filters and repeated fetches split their work across threads: they must answer exactly
// what the record-by-record path answers, faults, unsaved changes, foreign records and errors included.
#include "ObjectStoreFixture.h"
#include "common/TestEnvironment.h"
#include "store/ManagedObject.h"
#include "store/Predicate.h"
#include "store/UnicodeFolding.h"

#include <QTest>

namespace {
constexpr int taskCount = 40000;

QString titleFor(int i)
{
    static const QStringList titles { QStringLiteral("Invoice %1"), QStringLiteral("call about the re-INVOICE %1"),
        QStringLiteral("Invoicé %1"), QStringLiteral("plain task number %1"), QStringLiteral("Zürich invoice %1"),
        QStringLiteral("invoice\u0301 %1"), QStringLiteral("%1 nothing to see here, move along") };
    return titles.at(i % titles.size()).arg(i);
}

QList<qint64> keys(const QList<ManagedObject *> &objects)
{
    QList<qint64> out;
    for (ManagedObject *o : objects)
        out << (o ? o->objectID().pk : -1);
    return out;
}
} // namespace

class TestLargeLists : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void asciiSearchAtEveryPlace();
    void filterAgreesWithEvaluate();
    void repeatedFetchAgreesWithFirstRun();

private:
    std::unique_ptr<ObjectStoreFixture> m_store;
};

void TestLargeLists::initTestCase()
{
    m_store = std::make_unique<ObjectStoreFixture>(QStringLiteral("largelists"));
    QVERIFY(m_store->opened);
    for (int i = 0; i < taskCount; ++i) {
        ManagedObject *t = m_store->context->insertNewObject(QStringLiteral("Tasks"));
        t->setValue(QStringLiteral("title"), titleFor(i));
        if (i % 5 == 0)
            t->setValue(QStringLiteral("notes"), QStringLiteral("see the attached INVOICE before paying"));
        else if (i % 5 == 1)
            t->setValue(QStringLiteral("notes"), QStringLiteral("nothing of note in these notes at all"));
    }
    QVERIFY(m_store->context->save());
}

// The ASCII search compares eight places at a time: a match must be found in every lane, across a block's end
// and in the tail, and characters one bit away from a letter ('@' and '`' beside 'A'-'Z' and 'a'-'z') must not
// pass for it.
void TestLargeLists::asciiSearchAtEveryPlace()
{
    using namespace unicodefolding;
    const QStringList patterns { QStringLiteral("invoice"), QStringLiteral("INVOICE"), QStringLiteral("@x"),
        QStringLiteral("`x"), QStringLiteral("q") };
    const QString filler = QStringLiteral("ab`@Z[{ yQ");
    for (const QString &pattern : patterns)
        for (const QString &word :
            { QStringLiteral("Invoice"), QStringLiteral("`X"), QStringLiteral("@x"), QStringLiteral("Q") })
            for (int length = 0; length <= 40; ++length)
                for (int place = 0; place <= length; ++place) {
                    QString text;
                    for (int i = 0; i < length; ++i)
                        text += filler.at(i % filler.size());
                    text.insert(place, word);
                    for (int flags : { 0, int(CaseInsensitive), int(CaseInsensitive | DiacriticInsensitive) }) {
                        const QString ft = fold(text, flags), fp = fold(pattern, flags);
                        const bool expected[] = { ft.contains(fp), ft.startsWith(fp), ft.endsWith(fp) };
                        for (StringOp op : { StringOp::Contains, StringOp::BeginsWith, StringOp::EndsWith })
                            QVERIFY2(Matcher(op, pattern, flags).matches(text) == expected[int(op)],
                                qPrintable(QStringLiteral("\"%1\" op %2 flags %3 \"%4\"")
                                               .arg(text)
                                               .arg(int(op))
                                               .arg(flags)
                                               .arg(pattern)));
                    }
                }
}

void TestLargeLists::filterAgreesWithEvaluate()
{
    auto context = m_store->newContext();
    QList<ManagedObject *> tasks = context->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
    QCOMPARE(tasks.size(), taskCount);
    // Unsaved edits, faults and a record of another entity spread over the whole list.
    for (qsizetype i = 3; i < tasks.size(); i += 11)
        tasks.at(i)->setValue(QStringLiteral("title"), QStringLiteral("edited to INVOICE"));
    ManagedObject *folder = context->insertNewObject(QStringLiteral("Folders"));
    folder->setValue(QStringLiteral("title"), QStringLiteral("invoice folder"));
    tasks.insert(tasks.size() * 3 / 4, folder);

    for (const char *format : { "(title contains [c] %@) OR (notes contains [c] %@)",
             "(title contains [cd] %@) AND NOT (notes contains %@)" }) {
        const Predicate p
            = Predicate::parse(QString::fromLatin1(format), { QStringLiteral("invoice"), QStringLiteral("invoice") });
        for (qsizetype i = 0; i < tasks.size(); i += 7)
            context->refreshObject(tasks.at(i), false);
        Error error;
        const QList<ManagedObject *> kept = p.filter(tasks, &error);
        QList<ManagedObject *> expected;
        Error expectedError;
        for (ManagedObject *o : std::as_const(tasks)) {
            Error e;
            if (p.evaluate(o, &e))
                expected << o;
            if (expectedError.isNull())
                expectedError = e;
        }
        // Folders have no notes: the folder is an error both ways.
        QCOMPARE(error.localizedDescription(), expectedError.localizedDescription());
        QCOMPARE(keys(kept), keys(expected));
        QCOMPARE(kept, expected);
        QVERIFY(kept.size() > taskCount / 10 && kept.size() < taskCount);
    }

    // A missing record anywhere in the list is reported, and the others are still judged.
    const Predicate search = Predicate::parse(QStringLiteral("title contains [c] %@"), { QStringLiteral("invoice") });
    const QList<ManagedObject *> expected = search.filter(tasks);
    QList<ManagedObject *> withHole = tasks;
    withHole.insert(withHole.size() / 2, nullptr);
    Error error;
    QCOMPARE(search.filter(withHole, &error), expected);
    QVERIFY(!error.isNull());
}

void TestLargeLists::repeatedFetchAgreesWithFirstRun()
{
    auto context = m_store->newContext();
    const FetchRequest all(QStringLiteral("Tasks"));
    const QList<ManagedObject *> first = context->executeFetchRequest(all);
    QCOMPARE(first.size(), taskCount);
    QCOMPARE(context->executeFetchRequest(all), first);

    // Unsaved deletions, edits and inserts, faults, and rows another context added and removed.
    for (qsizetype i = 5; i < first.size(); i += 13)
        context->deleteObject(first.at(i));
    for (qsizetype i = 8; i < first.size(); i += 17)
        if (!first.at(i)->isDeleted())
            first.at(i)->setValue(QStringLiteral("notes"), QStringLiteral("changed here"));
    for (qsizetype i = 2; i < first.size(); i += 19)
        context->refreshObject(first.at(i), false);
    ManagedObject *added = context->insertNewObject(QStringLiteral("Tasks"));
    added->setValue(QStringLiteral("title"), QStringLiteral("new here"));
    {
        auto other = m_store->newContext();
        const auto theirs = other->executeFetchRequest(all);
        for (qsizetype i = 1; i < theirs.size(); i += 23)
            other->deleteObject(theirs.at(i));
        for (int i = 0; i < 300; ++i)
            other->insertNewObject(QStringLiteral("Tasks"))
                ->setValue(QStringLiteral("title"), QStringLiteral("theirs"));
        QVERIFY(other->save());
    }

    // The same fetch as a query this context has never run reads whole rows, record by record.
    const QList<ManagedObject *> byRows = context->executeFetchRequest(
        FetchRequest(QStringLiteral("Tasks"), Predicate::parse(QStringLiteral("title == title"))));
    Error error;
    const QList<ManagedObject *> byKeys = context->executeFetchRequest(all, &error);
    QVERIFY(error.isNull());
    QCOMPARE(keys(byKeys), keys(byRows));
    QCOMPARE(byKeys, byRows);
    QVERIFY(byKeys.contains(added));
    QVERIFY(!byKeys.contains(first.at(5))); // deleted here
    QVERIFY(!byKeys.contains(first.at(1))); // deleted there
    QVERIFY(byKeys.contains(first.at(8))); // edited here
    QVERIFY(byKeys.contains(first.at(2))); // a fault again
    QCOMPARE(byKeys.count(nullptr), 0);
}

BREVION_TEST_MAIN_CORE(TestLargeLists)
#include "tst_largelists.moc"
