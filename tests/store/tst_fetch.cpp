// Fetches that run again in the same context: the later runs read only the keys and load the rows they lack, and
// must answer exactly what a first run would, in key order, unsaved changes and other contexts' saves included.
#include "ObjectStoreFixture.h"
#include "common/TestEnvironment.h"
#include "store/ManagedObject.h"
#include "store/Predicate.h"

#include <QTest>

#include <algorithm>

namespace {
QList<qint64> keys(const QList<ManagedObject *> &objects)
{
    QList<qint64> out;
    for (ManagedObject *o : objects)
        out << o->objectID().pk;
    return out;
}

// What the file holds, asked on a connection of its own.
QList<qint64> storedTrash(const ObjectStoreFixture &s)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(s.path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT Z_PK FROM Tasks WHERE deleteOnSync = 1 ORDER BY Z_PK", -1, &stmt, nullptr);
    QList<qint64> out;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        out << sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

ManagedObject *addTask(ManagedObjectContext *moc, const QString &title, bool trashed)
{
    ManagedObject *t = moc->insertNewObject(QStringLiteral("Tasks"));
    t->setValue(QStringLiteral("title"), title);
    t->setValue(QStringLiteral("deleteOnSync"), trashed ? 1 : 0);
    return t;
}
} // namespace

class TestFetch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void repeatedFetchMatchesTheStore();
};

void TestFetch::repeatedFetchMatchesTheStore()
{
    ObjectStoreFixture s(QStringLiteral("fetch"));
    QVERIFY(s.opened);
    for (int i = 0; i < 40; ++i)
        addTask(s.context.get(), QStringLiteral("task %1").arg(i), i % 3 == 0);
    QVERIFY(s.context->save());

    const FetchRequest trash(QStringLiteral("Tasks"), Predicate::parse(QStringLiteral("deleteOnSync == 1")));
    auto fetch = [&] {
        Error error;
        const auto found = s.context->executeFetchRequest(trash, &error);
        if (!error.isNull())
            qWarning() << error.toString();
        return found;
    };
    // The first runs read whole rows; from then on the objects are all here and only keys are read.
    QCOMPARE(keys(fetch()), storedTrash(s));
    const QList<qint64> ours = keys(fetch());
    QCOMPARE(ours, storedTrash(s));

    // Rows this context has never seen, more than one batch of them, saved by another context; and one record
    // of ours turned back into a fault.
    {
        auto other = s.newContext();
        for (int i = 0; i < 450; ++i)
            addTask(other.get(), QStringLiteral("other %1").arg(i), i % 2 == 0);
        const auto theirs = other->executeFetchRequest(trash);
        other->deleteObject(theirs.at(1));
        QVERIFY(other->save());
    }
    // Mostly new rows: read by key in batches, and the next run goes back to whole rows.
    QCOMPARE(keys(fetch()), storedTrash(s));
    const auto before = fetch();
    QCOMPARE(keys(before), storedTrash(s));
    s.context->refreshObject(before.at(2), false);

    const QList<ManagedObject *> found = fetch();
    QCOMPARE(keys(found), storedTrash(s));
    QVERIFY(found.size() > 200);
    for (ManagedObject *o : found) {
        QVERIFY(o->value(QStringLiteral("title"))
                    .toString()
                    .startsWith(QLatin1String(o->objectID().pk <= ours.last() ? "task" : "other")));
        QCOMPARE(o->value(QStringLiteral("deleteOnSync")).toInt(), 1);
    }

    // A record known here only as the destination of a to-one relationship (a fault) gets its row read.
    const FetchRequest folders(QStringLiteral("Folders"));
    s.context->executeFetchRequest(folders);
    const qsizetype folderCount = s.context->executeFetchRequest(folders).size();
    {
        auto other = s.newContext();
        ManagedObject *folder = other->insertNewObject(QStringLiteral("Folders"));
        folder->setValue(QStringLiteral("title"), QStringLiteral("Errands"));
        ManagedObject *task = addTask(other.get(), QStringLiteral("in errands"), false);
        task->setValue(QStringLiteral("folders"), QVariant::fromValue(folder));
        QVERIFY(other->save());
    }
    const auto errands = s.context->executeFetchRequest(
        FetchRequest(QStringLiteral("Tasks"), Predicate::parse(QStringLiteral("title == 'in errands'"))));
    QCOMPARE(errands.size(), 1);
    ManagedObject *errandsFolder = errands.first()->toOne(QStringLiteral("folders"));
    QVERIFY(errandsFolder);
    const auto allFolders = s.context->executeFetchRequest(folders);
    QCOMPARE(allFolders.size(), folderCount + 1);
    QVERIFY(allFolders.contains(errandsFolder));
    QCOMPARE(errandsFolder->value(QStringLiteral("title")).toString(), QStringLiteral("Errands"));

    // Unsaved changes: an edit that takes a record out, and a new record that comes last.
    found.at(0)->setValue(QStringLiteral("deleteOnSync"), 0);
    ManagedObject *added = addTask(s.context.get(), QStringLiteral("new"), true);
    const QList<ManagedObject *> withChanges = fetch();
    QVERIFY(!withChanges.contains(found.at(0)));
    QCOMPARE(withChanges.last(), added);
    QCOMPARE(withChanges.size(), found.size());
    QVERIFY(std::is_sorted(withChanges.begin(), withChanges.end() - 1,
        [](ManagedObject *a, ManagedObject *b) { return a->objectID().pk < b->objectID().pk; }));
}

BREVION_TEST_MAIN_CORE(TestFetch)
#include "tst_fetch.moc"
