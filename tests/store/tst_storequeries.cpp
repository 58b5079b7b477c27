// The context's counts and keys-only fetches against executeFetchRequest, on a store with unsaved inserts, edits,
// moves and deletes, and the table scan beneath them: sliced, refused threads, a save landing mid-scan, a failing
// row.
#include "ObjectStoreFixture.h"
#include "common/TestEnvironment.h"
#include "store/FetchOrder.h"
#include "store/ManagedObject.h"
#include "store/ParallelTableScan.h"
#include "store/Predicate.h"

#include <QCollator>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>

#include <sqlite3.h>

using brevion::store::ParallelTableScan;
using brevion::store::ScanStatement;

namespace {
// Enough rows for a scan in four slices at the eight-row minimum that init() sets, and for the
// fixed positions up to 25 that it edits and deletes.
constexpr int storedTasks = 90;

// A pool whose only thread is kept busy, so that it refuses every slice offered to it.
class RefusingPool
{
public:
    // The semaphore starts at zero, so the task blocks in acquire() and occupies the one thread
    // until the destructor releases it. The pool is put in place only after that task has been
    // handed to it.
    RefusingPool()
    {
        m_pool.setMaxThreadCount(1);
        m_pool.start([this] { m_gate.acquire(); });
        ParallelTableScan::setThreadPool(&m_pool);
    }
    ~RefusingPool()
    {
        // The scan must let go of this pool before the pool dies. Then the gate opens and the
        // blocked task is waited for here, because m_gate is declared after m_pool and so is
        // destroyed first, while the task might still be using it.
        ParallelTableScan::setThreadPool(nullptr);
        m_gate.release();
        m_pool.waitForDone();
    }

private:
    QThreadPool m_pool;
    QSemaphore m_gate;
};

// A format that does not parse is only logged; the predicate is returned all the same, and the
// warning explains the failure that follows in the test.
Predicate parsed(const QString &format, const QVariantList &args = {})
{
    Error error;
    Predicate p = Predicate::parse(format, args, &error);
    if (!error.isNull())
        qWarning() << format << error.toString();
    return p;
}

// Keeps the order of the objects, so comparing two such lists checks the sorting as well as the
// content.
QList<ObjectID> idsOf(const QList<ManagedObject *> &objects)
{
    QList<ObjectID> out;
    for (ManagedObject *o : objects)
        out << o->objectID();
    return out;
}
} // namespace

// QTest runs init() and cleanup() around each test function and each of its data rows, so a test
// may save, edit or delete without touching the next. The full fetch serves as the reference for
// counts and keys. The scan tests go to the coordinator directly and so see saved rows only, which
// they compare with plain SQL or with a fresh context.
class TestStoreQueries : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void countsAgreeWithFetch();
    void countsAgreeWithFetch_data();
    void badCountsFailAlone();
    void keysAgreeWithFetch();
    void keysAgreeWithFetch_data();
    void collationKeysOrderAsTheCollator();
    void collationKeysOrderAsTheCollator_data();
    void titlesSortAsTheLocaleDoes();
    void scanWithRefusedThreadsReadsEveryRow();
    void saveDuringScanReadsEveryRowOnce();
    void failingRowLeavesNoThreadBehind();

private:
    void checkCounts(const QList<CountQuery> &queries);
    QList<CountQuery> tableQueries() const;

    // Owns the context, and with it the records the lists below point to; those pointers are dead
    // once cleanup() has reset it.
    std::unique_ptr<ObjectStoreFixture> m_store;
    // After init() these are Inbox, Work, Home and, last, the unsaved Errands. Tests reach the
    // unsaved folder through last().
    QList<ManagedObject *> m_folders;
    QList<ManagedObject *> m_contexts;
    QList<ManagedObject *> m_tags;
    // The slice size found by init(). The setting is shared by the whole process, so cleanup()
    // puts it back.
    qint64 m_sliceRows = 0;
};

void TestStoreQueries::init()
{
    // Slices of a few rows, so that the small store is read on several connections.
    m_sliceRows = ParallelTableScan::minimumRowsPerSlice();
    ParallelTableScan::setMinimumRowsPerSlice(8);
    m_store = std::make_unique<ObjectStoreFixture>(QStringLiteral("storequeries"));
    QVERIFY(m_store->opened);
    ManagedObjectContext *moc = m_store->context.get();
    m_folders.clear();
    m_contexts.clear();
    m_tags.clear();
    for (const char *title : { "Inbox", "Work", "Home" }) {
        ManagedObject *f = moc->insertNewObject(QStringLiteral("Folders"));
        f->setValue(QStringLiteral("title"), QString::fromLatin1(title));
        m_folders << f;
    }
    for (const char *title : { "@phone", "@desk" }) {
        ManagedObject *c = moc->insertNewObject(QStringLiteral("Contexts"));
        c->setValue(QStringLiteral("title"), QString::fromLatin1(title));
        m_contexts << c;
    }
    for (const char *title : { "urgent", "later" }) {
        ManagedObject *t = moc->insertNewObject(QStringLiteral("Tags"));
        t->setValue(QStringLiteral("title"), QString::fromLatin1(title));
        m_tags << t;
    }
    // Chosen to make sorting hard: accents, capitals, words that differ only in case, and two that
    // part only after a space. With 17 words for 90 tasks the titles repeat, so the order among
    // equal titles is tested too.
    const QStringList words { "Émile", "emu", "Zebra", "anemone", "Bee", "eel", "delta", "Echo", "mere", "x", "bee",
        "Zürich Zürich", "Zürich agenda", "éclair", "Eclair", "ÉCLAIR", "zürich" };
    const QDateTime base(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    QList<ManagedObject *> tasks;
    // Each attribute follows its own remainder of i, so that values meet in many combinations,
    // missing ones included. Task 7, for example, is titled Echo, is open, has priority 1, is due
    // on the base day and lies in Work with @desk. Task 0 has no title, due date, folder or
    // context.
    for (int i = 0; i < storedTasks; ++i) {
        ManagedObject *t = moc->insertNewObject(QStringLiteral("Tasks"));
        t->setValue(QStringLiteral("title"), i % 13 == 0 ? QVariant() : QVariant(words.at(i % words.size())));
        t->setValue(QStringLiteral("complete"), i % 4 == 0);
        t->setValue(QStringLiteral("deleteOnSync"), i % 9 == 0);
        // Runs from -1 to 3, so "priority >= 2" matches two tasks in five, and the value 9 is free
        // for titlesSortAsTheLocaleDoes().
        t->setValue(QStringLiteral("priority"), i % 5 - 1);
        if (i % 3)
            t->setValue(QStringLiteral("dueDate"), base.addDays(i % 7));
        if (i % 4 == 1)
            t->setValue(QStringLiteral("notes"), QStringLiteral("a note on ") + words.at((i * 7) % words.size()));
        if (i % 6)
            t->setToOne(QStringLiteral("folders"), m_folders.at(i % 3));
        if (i % 4)
            t->setToOne(QStringLiteral("contexts"), m_contexts.at(i % 2));
        if (i % 5 == 0)
            t->mutableSet(QStringLiteral("tags")).add(m_tags.at(i % 2));
        // Kept by position, so that the edits below can name tasks whose stored values follow from
        // i.
        tasks << t;
    }
    // Divides the data: what comes before is in the file, what follows exists only in the context,
    // and counts and fetches have to merge the two.
    QVERIFY(moc->save());

    // Unsaved changes of every kind: inserts (one into a folder not saved yet), edits, moves and deletes.
    ManagedObject *newFolder = moc->insertNewObject(QStringLiteral("Folders"));
    newFolder->setValue(QStringLiteral("title"), QStringLiteral("Errands"));
    m_folders << newFolder;
    // Tasks 1 and 3 go into the unsaved folder, 0 and 2 into Work.
    for (int i = 0; i < 4; ++i) {
        ManagedObject *t = moc->insertNewObject(QStringLiteral("Tasks"));
        t->setValue(QStringLiteral("title"), words.at(i * 3));
        t->setValue(QStringLiteral("priority"), i);
        t->setToOne(QStringLiteral("folders"), i % 2 ? newFolder : m_folders.at(1));
        t->setToOne(QStringLiteral("contexts"), m_contexts.at(i % 2));
        if (i == 1)
            t->mutableSet(QStringLiteral("tags")).add(m_tags.at(0));
    }
    tasks.at(7)->setValue(QStringLiteral("title"), QStringLiteral("AAA first now"));
    tasks.at(8)->setValue(QStringLiteral("complete"), true);
    tasks.at(10)->setValue(QStringLiteral("complete"), false);
    // Moves between groups: task 11 goes from Home to Inbox, task 13 from Work to the unsaved
    // folder, and task 14 loses its context. A count taken from the file alone would still put
    // them in their old groups.
    tasks.at(11)->setToOne(QStringLiteral("folders"), m_folders.at(0));
    tasks.at(13)->setToOne(QStringLiteral("folders"), newFolder);
    tasks.at(14)->setToOne(QStringLiteral("contexts"), nullptr);
    // Task 15 was stored with NO here, so the file still matches "deleteOnSync==NO" while the
    // context must not.
    tasks.at(15)->setValue(QStringLiteral("deleteOnSync"), true);
    tasks.at(16)->setValue(QStringLiteral("dueDate"), QVariant());
    // Still rows in the file. Tasks 21 and 25 are open and lie in Inbox and Work, so a count has
    // to take them off both the total and the group.
    moc->deleteObject(tasks.at(20));
    moc->deleteObject(tasks.at(21));
    moc->deleteObject(tasks.at(25));
    moc->processPendingChanges();
}

void TestStoreQueries::cleanup()
{
    // The store goes while the small slices still apply; the old setting returns afterwards for
    // whatever runs next in this process.
    m_store.reset();
    ParallelTableScan::setMinimumRowsPerSlice(m_sliceRows);
}

QList<CountQuery> TestStoreQueries::tableQueries() const
{
    const QStringList byList { QStringLiteral("folders"), QStringLiteral("contexts") };
    // A top-level OR is there because "a OR b AND range", without parentheses, would let rows that
    // match a through in every slice. The date limit falls between two tasks' times: 3 March 9:00
    // is before it, 4 March 9:00 after. The empty predicate counts every task.
    return {
        { parsed(QStringLiteral("(deleteOnSync==NO) && (complete==NO)")), byList },
        { parsed(QStringLiteral("complete == YES OR priority >= 2")), {} }, // a top-level OR
        { parsed(QStringLiteral("dueDate <= %@"), QVariantList { QDateTime(QDate(2026, 3, 4), QTime(0, 0), Qt::UTC) }),
            {} },
        { Predicate(), { QStringLiteral("folders") } },
        { parsed(QStringLiteral("contexts.title == '@phone' OR title BEGINSWITH[c] 'e'")), byList }, // a join
        { parsed(QStringLiteral("folders.title == 'Work' OR deleteOnSync == YES")), { QStringLiteral("contexts") } },
    };
}

// Counts and groups as the fetch gives them.
void TestStoreQueries::checkCounts(const QList<CountQuery> &queries)
{
    ManagedObjectContext *moc = m_store->context.get();
    Error error;
    // All queries go in one call, and the results come back in the same order, one for each query.
    const QList<CountResult> results = moc->countObjects(QStringLiteral("Tasks"), queries, &error);
    QVERIFY2(error.isNull(), qPrintable(error.toString()));
    QCOMPARE(results.size(), queries.size());
    for (qsizetype i = 0; i < queries.size(); ++i) {
        // The reference: the same predicate as a full fetch, with the groups counted by hand from
        // the objects.
        const QList<ManagedObject *> fetched
            = moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), queries.at(i).predicate));
        QVERIFY2(results.at(i).error.isNull(), qPrintable(results.at(i).error.toString()));
        QCOMPARE(results.at(i).count, int(fetched.size()));
        for (const QString &key : queries.at(i).groupByKeys) {
            // Tasks without a destination are in no group. As whole hashes are compared, a group
            // that has lost its last task must be absent from the result, not present with zero.
            QHash<ObjectID, int> expected;
            for (ManagedObject *task : fetched)
                if (ManagedObject *destination = task->toOne(key))
                    ++expected[destination->objectID()];
            QCOMPARE(results.at(i).groups.value(key), expected);
        }
    }
}

void TestStoreQueries::countsAgreeWithFetch_data()
{
    // Two switches: whether the pool refuses its threads, and whether the queries share one call
    // or go one by one. The answers must not depend on either.
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("together");
    QTest::newRow("one call, pool") << false << true;
    QTest::newRow("one call, threads refused") << true << true;
    QTest::newRow("each alone") << false << false;
}

void TestStoreQueries::countsAgreeWithFetch()
{
    QFETCH(bool, refused);
    QFETCH(bool, together);
    // Holds a pool only in the refused row. Being a local, it also restores the usual pool when a
    // failed check leaves the function early.
    std::optional<RefusingPool> pool;
    if (refused)
        pool.emplace();
    const QList<CountQuery> queries = tableQueries();
    if (together) {
        checkCounts(queries);
    } else {
        for (const CountQuery &query : queries)
            checkCounts({ query });
    }
    // The unsaved folder has its own count under its temporary identity.
    const QList<CountResult> results = m_store->context->countObjects(QStringLiteral("Tasks"), { queries.first() });
    // Three open tasks are in Errands: the unsaved inserts 1 and 3, and stored task 13, which was
    // moved there. Task 13 counts because 13 % 4 and 13 % 9 are both nonzero, so it is neither
    // complete nor marked deleteOnSync.
    QCOMPARE(results.first().countFor(QStringLiteral("folders"), m_folders.last()->objectID()), 3);
}

void TestStoreQueries::badCountsFailAlone()
{
    // Good and bad queries alternate, so that an error spoiling its neighbours on either side
    // would show.
    const QList<CountResult> results = m_store->context->countObjects(QStringLiteral("Tasks"),
        { { parsed(QStringLiteral("complete == NO")), {} }, { parsed(QStringLiteral("noSuchKey == 1")), {} },
            { Predicate(), { QStringLiteral("tags") } }, // to-many: no grouping
            { parsed(QStringLiteral("complete == YES")), { QStringLiteral("folders") } } });
    QCOMPARE(results.size(), 4);
    QCOMPARE(results.at(0).count,
        int(m_store->context->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), parsed("complete == NO")))
                .size()));
    // A failed query is marked by -1 and an error of its own, which keeps it apart from a true
    // count of zero.
    QCOMPARE(results.at(1).count, -1);
    QVERIFY(!results.at(1).error.isNull());
    QCOMPARE(results.at(2).count, -1);
    QVERIFY(!results.at(2).error.isNull());
    QVERIFY(results.at(3).count > 0);
    QVERIFY(results.at(3).error.isNull());

    Error error;
    const QList<CountResult> none = m_store->context->countObjects(QStringLiteral("NoSuchEntity"), { {} }, &error);
    QVERIFY(!error.isNull());
    // With an unknown entity the whole call fails, yet there is still one result for each query,
    // so a caller may index the list without checking its size.
    QCOMPARE(none.first().count, -1);
}

void TestStoreQueries::keysAgreeWithFetch_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QList<SortDescriptor>>("sort");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("refused");
    // The second value says whether the order is ascending, so caseless and priority run
    // downwards.
    const SortDescriptor localized { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive };
    const SortDescriptor caseless { QStringLiteral("title"), false, SortDescriptor::CaseInsensitive };
    const SortDescriptor plainTitle { QStringLiteral("title"), true, SortDescriptor::Default };
    const SortDescriptor due { QStringLiteral("dueDate"), true, SortDescriptor::Default };
    const SortDescriptor priority { QStringLiteral("priority"), false, SortDescriptor::Default };
    const SortDescriptor folderTitle { QStringLiteral("folders.title"), true, SortDescriptor::Default };
    // The number is the fetch limit, 0 for none; the last value makes the pool refuse its threads.
    QTest::newRow("everything, key order") << QString() << QList<SortDescriptor> {} << 0 << false;
    QTest::newRow("open, by title") << "complete == NO" << QList<SortDescriptor> { localized } << 0 << false;
    QTest::newRow("open, by title, refused") << "complete == NO" << QList<SortDescriptor> { localized } << 0 << true;
    QTest::newRow("top-level OR, caseless descending")
        << "complete == YES OR priority >= 2" << QList<SortDescriptor> { caseless } << 0 << false;
    QTest::newRow("due then title") << "deleteOnSync == NO" << QList<SortDescriptor> { due, localized } << 0 << false;
    QTest::newRow("priority then plain title")
        << QString() << QList<SortDescriptor> { priority, plainTitle } << 0 << true;
    // Two text keys ranked by one table: learning for one moves the other's ranks too.
    QTest::newRow("notes then title") << QString()
                                      << QList<SortDescriptor> { SortDescriptor { QStringLiteral("notes"), true,
                                                                     SortDescriptor::LocalizedCaseInsensitive },
                                             localized }
                                      << 0 << false;
    QTest::newRow("a join") << "folders.title == 'Home' OR complete == YES" << QList<SortDescriptor> { localized } << 0
                            << false;
    QTest::newRow("through a relationship")
        << "complete == NO" << QList<SortDescriptor> { folderTitle, localized } << 0 << false;
    // The limit has to cut after sorting and after the unsaved changes are merged in; a cut in the
    // file or in each slice would give other tasks.
    QTest::newRow("with a limit") << "complete == NO" << QList<SortDescriptor> { localized } << 7 << false;
}

void TestStoreQueries::keysAgreeWithFetch()
{
    QFETCH(QString, format);
    QFETCH(QList<SortDescriptor>, sort);
    QFETCH(int, limit);
    QFETCH(bool, refused);
    std::optional<RefusingPool> pool;
    if (refused)
        pool.emplace();
    // An empty format stands for no predicate at all and is not handed to the parser.
    FetchRequest request(QStringLiteral("Tasks"), format.isEmpty() ? Predicate() : parsed(format), sort);
    request.fetchLimit = limit;
    ManagedObjectContext *moc = m_store->context.get();
    // Some titles ranked first, so that the texts this request meets anew move ranks already handed out.
    moc->fetchObjectIDs(FetchRequest(QStringLiteral("Tasks"), parsed(QStringLiteral("title BEGINSWITH[c] 'e'")),
        { SortDescriptor { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive } }));
    // Twice: the second run knows every text's rank already.
    for (int run = 0; run < 2; ++run) {
        Error error;
        const ObjectIDList ids = moc->fetchObjectIDs(request, &error);
        QVERIFY2(error.isNull(), qPrintable(error.toString()));
        // Compares identities in order, so a wrong rank fails just as a missing row does.
        QCOMPARE(ids.toList(), idsOf(moc->executeFetchRequest(request)));
    }
    // Every identity loads its record.
    const ObjectIDList ids = moc->fetchObjectIDs(request);
    // Covers unsaved tasks as well, whose temporary identities must be found in the context
    // because they have no row.
    for (qsizetype i = 0; i < ids.size(); ++i)
        QVERIFY(moc->existingObjectWithID(ids.at(i)));
}

namespace {
// Not in sorted order, with two pairs that differ little. Banana and banana are equal without case
// and must keep this order; Éclair stands before eclair here but must come out after it, so the
// accent has to count.
const QStringList collationTitles { "apple", "Banana", "banana", "Zürich agenda", "Zürich Zürich", "zebra", "Éclair",
    "eclair", "10", "9" };
} // namespace

void TestStoreQueries::collationKeysOrderAsTheCollator_data()
{
    // In en_US the accented letter sorts beside its plain one. In the C locale letters go by their
    // code, so Éclair moves behind everything that begins with z. In both, "10" comes before "9",
    // as text and not as a number.
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates)
                           << QStringList { "10", "9", "apple", "Banana", "banana", "eclair", "Éclair", "zebra",
                                  "Zürich agenda", "Zürich Zürich" };
    // Qt's own keys in the C locale ignore the case sensitivity; ours must not.
    QTest::newRow("C") << QLocale::c()
                       << QStringList { "10", "9", "apple", "Banana", "banana", "eclair", "zebra", "Zürich agenda",
                              "Zürich Zürich", "Éclair" };
}

// The keys that rank texts give the case-insensitive collator's own order (equal texts keep their places).
void TestStoreQueries::collationKeysOrderAsTheCollator()
{
    QFETCH(QLocale, locale);
    QFETCH(QStringList, expected);
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    QStringList byCompare = collationTitles;
    // The collator itself is held to the expected order first. A failure here points to the
    // platform's collation or the list, a failure in the second sort to the keys.
    std::stable_sort(byCompare.begin(), byCompare.end(),
        [&](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    QCOMPARE(byCompare, expected);
    QStringList byKey = collationTitles;
    std::stable_sort(byKey.begin(), byKey.end(), [&](const QString &a, const QString &b) {
        return brevion::store::caselessSortKey(collator, a).compare(brevion::store::caselessSortKey(collator, b)) < 0;
    });
    QCOMPARE(byKey, expected);
    // Letters beyond the first plane and final sigma fold as the collator folds them.
    const std::pair<const char *, const char *> pairs[] = { { "\U00010400b", "\U00010428a" },
        { "\U00010400", "\U00010428" }, { "ΣΑΣ", "σας" }, { "Straße", "STRASSE" }, { "", "a" } };
    // The first pair is a capital and its small letter, followed by b and a: only if the letters
    // fold to the same key does the last letter decide and put the first text behind the second.
    for (const auto &[a, b] : pairs) {
        const QString x = QString::fromUtf8(a), y = QString::fromUtf8(b);
        const int byCollator = collator.compare(x, y);
        const int byKeys
            = brevion::store::caselessSortKey(collator, x).compare(brevion::store::caselessSortKey(collator, y));
        // Only the signs are compared, since the size of a compare() result means nothing: -5
        // gives 0 - 1 = -1, and so does -1.
        QVERIFY2((byCollator > 0) - (byCollator < 0) == (byKeys > 0) - (byKeys < 0), a);
    }
}

// Titles sorted in the user's locale (en_US here) without regard to case, equal ones by row id and unsaved ones
// after them, the same from the full fetch and the keys-only fetch, before and after the texts are ranked.
void TestStoreQueries::titlesSortAsTheLocaleDoes()
{
    ManagedObjectContext *moc = m_store->context.get();
    for (const char *t :
        { "zebra", "banana", "Zürich Zürich", "9", "Éclair", "apple", "Zürich agenda", "eclair", "Banana", "10" }) {
        // Priority 9 occurs nowhere in the data of init(), so the request below finds these tasks
        // alone.
        ManagedObject *task = moc->insertNewObject(QStringLiteral("Tasks"));
        task->setValue(QStringLiteral("title"), QString::fromUtf8(t));
        task->setValue(QStringLiteral("priority"), 9);
    }
    // Also writes what init() left unsaved, so BANANA below is then the one unsaved task with this
    // priority.
    QVERIFY(moc->save());
    ManagedObject *unsaved = moc->insertNewObject(QStringLiteral("Tasks"));
    unsaved->setValue(QStringLiteral("title"), QStringLiteral("BANANA"));
    unsaved->setValue(QStringLiteral("priority"), 9);
    moc->processPendingChanges();

    const FetchRequest request(QStringLiteral("Tasks"), parsed(QStringLiteral("priority == 9")),
        { SortDescriptor { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive } });
    const QList<ManagedObject *> fetched = moc->executeFetchRequest(request);
    QStringList titles;
    for (ManagedObject *t : fetched)
        titles << t->value(QStringLiteral("title")).toString();
    // The three bananas show the rule for equal titles: banana was inserted before Banana, and
    // BANANA comes last because it has no row yet.
    QCOMPARE(titles,
        (QStringList { "10", "9", "apple", "banana", "Banana", "BANANA", "eclair", "Éclair", "zebra", "Zürich agenda",
            "Zürich Zürich" }));
    // The first run may still have to rank the texts; the second finds them ranked and must give
    // the same order.
    for (int run = 0; run < 2; ++run)
        QCOMPARE(moc->fetchObjectIDs(request).toList(), idsOf(fetched));
}

void TestStoreQueries::scanWithRefusedThreadsReadsEveryRow()
{
    // Built before the scan starts and alive until the end, so each slice offered to a pool thread
    // is turned down and has to be read by the calling thread.
    RefusingPool pool;
    ParallelTableScan scan(4);
    ScanStatement statement;
    statement.table = QStringLiteral("Tasks");
    statement.columns = QStringLiteral("t0.\"Z_PK\"");
    // An OR on purpose: the scan must keep its own limits for each slice apart from it, or rows
    // would be read more than once.
    statement.where = QStringLiteral("t0.\"complete\" = ? OR t0.\"priority\" >= ?");
    statement.binds = { 1, 2 };
    // One vector for each slice. No two slices write to the same one, so the callback needs no
    // lock, even when slices run on several threads.
    std::vector<std::vector<qint64>> perSlice(4);
    QVERIFY(scan.run(m_store->coordinator.get(), statement,
        [&](int slice, sqlite3_stmt *stmt) { perSlice[size_t(slice)].push_back(sqlite3_column_int64(stmt, 0)); }));
    QList<qint64> scanned;
    int slicesUsed = 0;
    for (const auto &slice : perSlice) {
        slicesUsed += slice.empty() ? 0 : 1;
        scanned.append(QList<qint64>(slice.begin(), slice.end()));
    }
    // Shows that the table really was divided. With everything in one slice the comparison below
    // would pass without testing the refusal.
    QVERIFY(slicesUsed > 1);
    // The rows are in order within a slice at best, so they are sorted before being compared with
    // the ordered list from SQL. A row read twice would still show as a repeated key.
    std::sort(scanned.begin(), scanned.end());
    // Plain SQL sees only the saved rows, as the scan does, so the unsaved changes of init() play
    // no part on either side.
    const QVariant expected = m_store->scalar(QStringLiteral(
        "SELECT group_concat(Z_PK) FROM (SELECT Z_PK FROM Tasks WHERE complete = 1 OR priority >= 2 ORDER BY Z_PK)"));
    QStringList keys;
    for (qint64 pk : std::as_const(scanned))
        keys << QString::number(pk);
    QCOMPARE(keys.join(QLatin1Char(',')), expected.toString());
}

void TestStoreQueries::saveDuringScanReadsEveryRowOnce()
{
    // The keys stored before the scan, read through a context of its own: the main context would
    // mix in the unsaved inserts and deletes.
    QSet<qint64> before;
    const auto reader = m_store->newContext(); // the records live as long as their context
    for (ManagedObject *o : reader->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"))))
        before.insert(o->objectID().pk);
    // Made on this thread and used only on it, which is why the save in the callback waits for a
    // row that the calling thread reads.
    auto writer = m_store->newContext();
    ParallelTableScan scan(4);
    ScanStatement statement;
    statement.table = QStringLiteral("Tasks");
    statement.columns = QStringLiteral("t0.\"Z_PK\"");
    std::vector<std::vector<qint64>> perSlice(4);
    // Lets the save happen once. It is set before the save begins, so later rows on this thread
    // skip it.
    std::atomic<bool> saved { false };
    QThread *caller = QThread::currentThread();
    QVERIFY(scan.run(m_store->coordinator.get(), statement, [&](int slice, sqlite3_stmt *stmt) {
        perSlice[size_t(slice)].push_back(sqlite3_column_int64(stmt, 0));
        // The first row read on this thread: another context saves new tasks and edits stored ones.
        if (QThread::currentThread() == caller && !saved.exchange(true)) {
            // New rows at the end of the table and edits of stored ones, while other slices may be
            // at any point of their part. Slices that each saw their own state of the file could
            // miss or repeat rows.
            for (int i = 0; i < 20; ++i)
                writer->insertNewObject(QStringLiteral("Tasks"))
                    ->setValue(QStringLiteral("title"), QStringLiteral("late"));
            for (ManagedObject *t : writer->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"))))
                t->setValue(QStringLiteral("priority"), 9);
            QVERIFY(writer->save());
        }
    }));
    // Guards the test itself: if the calling thread had read no row, nothing would have been saved
    // and the checks below would prove little.
    QVERIFY(saved);
    QMultiHash<qint64, int> seen;
    for (const auto &slice : perSlice)
        for (qint64 pk : slice)
            seen.insert(pk, 1);
    // A row stored before the scan must turn up exactly once, whatever the save did to it
    // meanwhile.
    for (qint64 pk : std::as_const(before))
        QCOMPARE(seen.count(pk), 1);
    // The late rows may be seen or not, depending on when the save landed, but none may be seen
    // twice.
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        QCOMPARE(seen.count(it.key()), 1);
}

void TestStoreQueries::failingRowLeavesNoThreadBehind()
{
    ParallelTableScan scan(4);
    ScanStatement statement;
    statement.table = QStringLiteral("Tasks");
    statement.columns = QStringLiteral("t0.\"Z_PK\"");
    QThread *caller = QThread::currentThread();
    std::atomic<int> rows { 0 };
    std::atomic<int> inFlight { 0 };
    bool thrown = false;
    try {
        scan.run(m_store->coordinator.get(), statement, [&](int, sqlite3_stmt *) {
            // Counts the callbacks running at this moment on all threads. The guard lowers the
            // count on every way out, the throw included, so zero after the scan means no slice is
            // still inside.
            ++inFlight;
            auto leave = qScopeGuard([&] { --inFlight; });
            ++rows;
            // Fails at the first row on a helper thread, or at the 21st row in all if the calling
            // thread is reading alone. With 90 rows stored, one of the two is sure to happen.
            if (QThread::currentThread() != caller || rows > 20)
                throw std::runtime_error("row failed");
        });
    } catch (const std::runtime_error &) {
        thrown = true;
    }
    // The exception has to come out of run() on the calling thread, with its type kept, even if a
    // helper thread threw it.
    QVERIFY(thrown);
    // Every slice has stopped before the failure is passed on, and the same scan runs again in full.
    QCOMPARE(inFlight.load(), 0);
    std::atomic<int> again { 0 };
    // The same scan object is used again on purpose: a failed run must leave no state, connection
    // or stop mark that would shorten the next one.
    QVERIFY(scan.run(m_store->coordinator.get(), statement, [&](int, sqlite3_stmt *) { ++again; }));
    QCOMPARE(again.load(), m_store->scalar(QStringLiteral("SELECT count(*) FROM Tasks")).toInt());
}

BREVION_TEST_MAIN_CORE(TestStoreQueries)
#include "tst_storequeries.moc"
