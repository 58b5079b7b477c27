// Text searches answered through the search index against the record-by-record answer (evaluate() over every
// task), on a store with unsaved inserts, edits and deletes, after saves of another context, and on a store whose
// index is built in the background.
#include "ObjectStoreFixture.h"
#include "common/TestEnvironment.h"
#include "store/ManagedObject.h"
#include "store/Predicate.h"
#include "store/SearchIndex.h"

#include <QTest>

#include <algorithm>

namespace {
const QString searchFormat = QStringLiteral("(title contains [c] %@) OR (notes contains [c] %@)");

const QStringList titles { QStringLiteral("Résumé for the job"), QStringLiteral("RESUME"), QStringLiteral("resumes"),
    QStringLiteral("Straße fixing"), QStringLiteral("STRASSE"), QStringLiteral("say \"hi\" now"),
    QStringLiteral("stars * and AND more"), QStringLiteral("NEAR(x, y) here"), QStringLiteral("İstanbul trip"),
    QStringLiteral("e\u0301cole"), QStringLiteral("École"), QStringLiteral("ß"), QStringLiteral("Ab"),
    QStringLiteral("plain words"), QStringLiteral("ΣΊΣΥΦΟΣ"), QStringLiteral("\""),
    // A mark between a syllable and a final jamo: without it the two compose, so folding [cd] changes the syllable.
    QStringLiteral("가가가\u0301\u11A8") };

QList<ObjectID> sorted(QList<ObjectID> out)
{
    std::sort(out.begin(), out.end(),
        [](const ObjectID &a, const ObjectID &b) { return a.pk != b.pk ? a.pk < b.pk : a.temporary < b.temporary; });
    return out;
}

QList<ObjectID> sortedIds(const QList<ManagedObject *> &objects)
{
    QList<ObjectID> out;
    for (ManagedObject *o : objects)
        out << o->objectID();
    return sorted(out);
}

// Saves a store of tasks titled and noted from the table above, and none of the index.
void fillStore(ManagedObjectContext *moc, int copies)
{
    for (int c = 0; c < copies; ++c)
        for (int i = 0; i < titles.size(); ++i) {
            ManagedObject *t = moc->insertNewObject(QStringLiteral("Tasks"));
            if ((i + c) % 7)
                t->setValue(QStringLiteral("title"), titles.at(i));
            if ((i + c) % 3 == 0)
                t->setValue(QStringLiteral("notes"), QStringLiteral("note: ") + titles.at((i * 5 + c) % titles.size()));
            t->setValue(QStringLiteral("complete"), (i + c) % 4 == 0);
        }
}

// The index-backed fetch, keys and count must agree with evaluating the predicate on every task.
void checkAgreement(ManagedObjectContext *moc, const QString &format, const QVariantList &args)
{
    const Predicate p = Predicate::parse(format, args);
    QVERIFY2(!p.isNull(), qPrintable(format));
    Error error;
    const QList<ManagedObject *> all = moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")), &error);
    QVERIFY(error.isNull());
    QList<ManagedObject *> expected;
    for (ManagedObject *o : all)
        if (p.evaluate(o))
            expected << o;
    const QList<ManagedObject *> fetched = moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), p), &error);
    QVERIFY2(error.isNull(), qPrintable(error.toString()));
    QCOMPARE(sortedIds(fetched), sortedIds(expected));
    QCOMPARE(moc->countForFetchRequest(FetchRequest(QStringLiteral("Tasks"), p)), int(expected.size()));
    // The keys of a sorted list, as the task list asks for them.
    FetchRequest sortedRequest(QStringLiteral("Tasks"), p, { SortDescriptor { QStringLiteral("title") } });
    const ObjectIDList keys = moc->fetchObjectIDs(sortedRequest, &error);
    QVERIFY2(error.isNull(), qPrintable(error.toString()));
    QCOMPARE(sorted(keys.toList()), sortedIds(expected));
}

void buildIndex(ObjectStoreFixture &store)
{
    searchindex::buildInBackground(store.coordinator.get());
    searchindex::waitForBuild(store.coordinator.get());
}
} // namespace

class TestSearchIndex : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void searchAgreesWithScan_data();
    void searchAgreesWithScan();
    void searchUsesTheIndex();
    void followsSavesOfAnotherContext();
    void existingStoreBuildsInBackground();
    void buildWritesNoBatchWhileASaveWaits();

private:
    std::unique_ptr<ObjectStoreFixture> m_store;
};

void TestSearchIndex::init()
{
    m_store = std::make_unique<ObjectStoreFixture>(QStringLiteral("searchindex"));
    QVERIFY(m_store->opened);
    fillStore(m_store->context.get(), 3);
    QVERIFY(m_store->context->save());
    buildIndex(*m_store);
    QCOMPARE(m_store->scalar(QStringLiteral("SELECT complete FROM Z_TASKSEARCHSTATE")).toInt(), 1);
}

void TestSearchIndex::cleanup()
{
    m_store.reset();
}

void TestSearchIndex::searchAgreesWithScan_data()
{
    QTest::addColumn<QString>("text");
    for (const char *text : { "resume", "RÉSUMÉ", "résumé", "Straße", "STRASSE", "strasse", "ss", "e", "É", "ab",
             "\"hi\"", "\"", "* and", "AND", "NEAR(", "NEAR(x", "istanbul", "İSTANBUL", "école", "ecole", "ÉCOLE",
             "σίσυφος", "가가가", "note: ", "nothing like it", "" })
        QTest::newRow(text) << QString::fromUtf8(text);
}

void TestSearchIndex::searchAgreesWithScan()
{
    QFETCH(QString, text);
    ManagedObjectContext *moc = m_store->context.get();
    // Unsaved changes of every kind: they are judged in memory, the stored rows through the index.
    const QList<ManagedObject *> stored = moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
    QVERIFY(stored.size() > 20);
    ManagedObject *added = moc->insertNewObject(QStringLiteral("Tasks"));
    added->setValue(QStringLiteral("title"), QStringLiteral("new RÉSUMÉ and Strasse"));
    stored.at(1)->setValue(QStringLiteral("title"), QStringLiteral("edited, no match"));
    stored.at(3)->setValue(QStringLiteral("notes"), QStringLiteral("ECOLE NEAR( \"hi\" straße"));
    moc->deleteObject(stored.at(0));
    moc->deleteObject(stored.at(4));
    moc->processPendingChanges();

    checkAgreement(moc, searchFormat, { text, text });
    checkAgreement(moc, QStringLiteral("title contains[cd] %@"), { text });
    checkAgreement(moc, QStringLiteral("notes CONTAINS[cd] %@ AND complete == NO"), { text });
    checkAgreement(moc, QStringLiteral("title contains[c] %@ OR priority > 5"), { text });
}

void TestSearchIndex::searchUsesTheIndex()
{
    // A stored match missing from the index drops out of the answer: the fetch reads its candidates there.
    const Predicate p = Predicate::parse(searchFormat, { QStringLiteral("plain"), QStringLiteral("plain") });
    ManagedObjectContext *moc = m_store->context.get();
    const int before = int(moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), p)).size());
    QVERIFY(before > 1);
    QVERIFY(m_store->execRaw(QStringLiteral(
        "DELETE FROM Z_TASKSEARCH WHERE rowid = (SELECT min(Z_PK) FROM Tasks WHERE title = 'plain words')")));
    auto fresh = m_store->newContext();
    QCOMPARE(int(fresh->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), p)).size()), before - 1);
    QCOMPARE(int(fresh->fetchObjectIDs(FetchRequest(QStringLiteral("Tasks"), p)).size()), before - 1);
    // A search of two letters cannot use a trigram index and still finds every match.
    const Predicate two = Predicate::parse(searchFormat, { QStringLiteral("PL"), QStringLiteral("PL") });
    QCOMPARE(int(fresh->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), two)).size()), before);
}

void TestSearchIndex::followsSavesOfAnotherContext()
{
    auto other = m_store->newContext();
    const QList<ManagedObject *> tasks = other->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"),
        Predicate::parse(QStringLiteral("title == %@ OR title == %@"),
            { QStringLiteral("plain words"), QStringLiteral("RESUME") })));
    QVERIFY(tasks.size() >= 3);
    int edited = 0;
    for (ManagedObject *t : tasks) {
        if (t->value(QStringLiteral("title")).toString() == QLatin1String("RESUME")) {
            other->deleteObject(t);
        } else {
            ++edited;
            t->setValue(QStringLiteral("title"), QStringLiteral("Zanzibar"));
            t->setValue(QStringLiteral("notes"), QStringLiteral("Résumé in the notes"));
        }
    }
    for (int i = 0; i < 3; ++i)
        other->insertNewObject(QStringLiteral("Tasks"))
            ->setValue(QStringLiteral("title"), QStringLiteral("ZANZÍBAR %1").arg(i));
    QVERIFY(other->save());

    auto reader = m_store->newContext();
    for (const char *text : { "zanzibar", "Résumé", "RESUME", "plain words", "ZANZÍBAR 2" }) {
        checkAgreement(reader.get(), searchFormat, { QString::fromUtf8(text), QString::fromUtf8(text) });
        checkAgreement(reader.get(), QStringLiteral("title contains[cd] %@"), { QString::fromUtf8(text) });
    }
    const Predicate zanzibar = Predicate::parse(QStringLiteral("title contains[cd] 'zanzibar'"));
    QCOMPARE(int(reader->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), zanzibar)).size()), edited + 3);
    QCOMPARE(m_store->scalar(QStringLiteral("SELECT count(*) FROM Z_TASKSEARCH")),
        m_store->scalar(QStringLiteral("SELECT count(*) FROM Tasks")));
}

void TestSearchIndex::existingStoreBuildsInBackground()
{
    // A store from before the index: the tables are gone; it still opens and searches by scanning.
    m_store.reset();
    auto store = std::make_unique<ObjectStoreFixture>(QStringLiteral("searchindex-existing"));
    QVERIFY(store->opened);
    fillStore(store->context.get(), 400);
    QVERIFY(store->context->save());
    QVERIFY(store->scalar(QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'Z_TASKSEARCH'")).isNull());
    const QString path = store->path;
    store.reset();

    ObjectStoreFixture reopened(QStringLiteral("searchindex-existing-reopened"));
    reopened.context.reset();
    reopened.coordinator = std::make_unique<PersistentStoreCoordinator>();
    QVERIFY(reopened.coordinator->addStore(path));
    reopened.path = path;
    reopened.context = reopened.newContext();
    ManagedObjectContext *moc = reopened.context.get();
    // The first search answers by the scan and starts the build; searches agree while it runs and after.
    checkAgreement(moc, searchFormat, { QStringLiteral("straße"), QStringLiteral("straße") });
    ManagedObject *added = moc->insertNewObject(QStringLiteral("Tasks"));
    added->setValue(QStringLiteral("title"), QStringLiteral("saved during the build: STRASSE"));
    QVERIFY(moc->save());
    checkAgreement(moc, searchFormat, { QStringLiteral("résumé"), QStringLiteral("résumé") });
    searchindex::waitForBuild(reopened.coordinator.get());
    QCOMPARE(reopened.scalar(QStringLiteral("SELECT complete FROM Z_TASKSEARCHSTATE")).toInt(), 1);
    QCOMPARE(reopened.scalar(QStringLiteral("SELECT count(*) FROM Z_TASKSEARCH")),
        reopened.scalar(QStringLiteral("SELECT count(*) FROM Tasks")));
    auto fresh = reopened.newContext();
    for (const char *text : { "straße", "résumé", "saved during", "\"hi\" now" })
        checkAgreement(fresh.get(), searchFormat, { QString::fromUtf8(text), QString::fromUtf8(text) });
}

void TestSearchIndex::buildWritesNoBatchWhileASaveWaits()
{
    // Batch after batch taking the write lock first would keep a waiting save out until the whole build is done.
    m_store.reset();
    ObjectStoreFixture store(QStringLiteral("searchindex-yield"));
    QVERIFY(store.opened);
    fillStore(store.context.get(), 50);
    QVERIFY(store.context->save());
    {
        const searchindex::SaveTurn waiting;
        searchindex::buildInBackground(store.coordinator.get());
        QTest::qWait(300); // what must not happen meanwhile: any row written by the build
        QCOMPARE(store.scalar(QStringLiteral("SELECT count(*) FROM Z_TASKSEARCH")).toInt(), 0);
    }
    searchindex::waitForBuild(store.coordinator.get());
    QCOMPARE(store.scalar(QStringLiteral("SELECT complete FROM Z_TASKSEARCHSTATE")).toInt(), 1);
    QCOMPARE(store.scalar(QStringLiteral("SELECT count(*) FROM Z_TASKSEARCH")),
        store.scalar(QStringLiteral("SELECT count(*) FROM Tasks")));
}

BREVION_TEST_MAIN_CORE(TestSearchIndex)
#include "tst_searchindex.moc"
