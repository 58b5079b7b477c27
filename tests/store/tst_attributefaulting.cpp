// Records that a list fetch read only partly: each one must answer, change, save, merge, undo and delete exactly as
// its twin does, the same record read whole in a context of its own.
#include "ObjectStoreFixture.h"
#include "common/TestEnvironment.h"
#include "store/ManagedObject.h"
#include "store/Predicate.h"
#include "store/UndoManager.h"

#include <QSignalSpy>
#include <QTest>

namespace {
const QString tasks = QStringLiteral("Tasks");

// Every attribute and to-one relationship of a record, to-ones by their key in the store.
QVariantHash allValues(const ManagedObject *o)
{
    QVariantHash out;
    const EntityDescription *e = o->entity();
    for (const auto &a : e->attributes)
        out.insert(a.name, o->value(a.name));
    for (const auto &r : e->relationships) {
        if (r.toMany) {
            QList<qint64> keys;
            for (const ManagedObject *m : o->toMany(r.name))
                keys << m->objectID().pk;
            std::sort(keys.begin(), keys.end());
            out.insert(r.name, QVariant::fromValue(keys));
        } else {
            const ManagedObject *d = o->toOne(r.name);
            out.insert(r.name, d ? d->objectID().pk : qint64(0));
        }
    }
    return out;
}

QList<ManagedObject *> fetchTasks(ManagedObjectContext *moc, bool wholeRows, const QString &format = QString())
{
    FetchRequest request(tasks, format.isEmpty() ? Predicate() : Predicate::parse(format));
    request.wholeRows = wholeRows;
    Error error;
    const auto found = moc->executeFetchRequest(request, &error);
    if (!error.isNull())
        qWarning() << error.toString();
    return found;
}

ManagedObject *byPk(const QList<ManagedObject *> &objects, qint64 pk)
{
    for (ManagedObject *o : objects)
        if (o->objectID().pk == pk)
            return o;
    return nullptr;
}

// A store of tasks with most columns filled, two folders, a state, a context and tags.
struct FaultingFixture : ObjectStoreFixture
{
    FaultingFixture()
        : ObjectStoreFixture(QStringLiteral("faulting"))
    {
        ManagedObjectContext *c = context.get();
        ManagedObject *folderA = c->insertNewObject(QStringLiteral("Folders"));
        folderA->setValue(QStringLiteral("title"), QStringLiteral("A"));
        ManagedObject *folderB = c->insertNewObject(QStringLiteral("Folders"));
        folderB->setValue(QStringLiteral("title"), QStringLiteral("B"));
        ManagedObject *home = c->insertNewObject(QStringLiteral("Contexts"));
        home->setValue(QStringLiteral("title"), QStringLiteral("Home"));
        ManagedObject *tag = c->insertNewObject(QStringLiteral("Tags"));
        tag->setValue(QStringLiteral("title"), QStringLiteral("urgent"));
        const QDateTime base = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
        for (int i = 0; i < 30; ++i) {
            ManagedObject *t = c->insertNewObject(tasks);
            t->setValue(QStringLiteral("title"), QStringLiteral("Task %1").arg(i));
            t->setValue(
                QStringLiteral("notes"), QStringLiteral("Notes of %1 %2").arg(i).arg(i % 2 ? "ünïcode" : "plain"));
            t->setValue(QStringLiteral("dueDate"), base.addDays(i));
            t->setValue(QStringLiteral("startDate"), base.addDays(i - 2));
            t->setValue(QStringLiteral("priority"), i % 4);
            t->setValue(QStringLiteral("length"), i * 5);
            t->setValue(QStringLiteral("repeatAdvanced"), QStringLiteral("every %1 days").arg(i));
            t->setValue(QStringLiteral("star"), i % 2);
            t->setValue(QStringLiteral("complete"), i % 5 == 0 ? 1 : 0);
            t->setToOne(QStringLiteral("folders"), i % 3 == 0 ? folderA : folderB);
            if (i % 2 == 0)
                t->setToOne(QStringLiteral("contexts"), home);
            if (i % 4 == 0)
                t->mutableSet(QStringLiteral("tags")).add(tag);
        }
        saved = c->save();
        context = newContext(); // nothing of the setup stays loaded
    }
    bool saved = false;
};
} // namespace

class TestAttributeFaulting : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { brevion::test::pinEnvironment(); }
    void valuesKeyPathsAndPredicatesMatchTheTwin();
    void otherColumnsAreReadOnFirstUse();
    void editsSaveWholeRowsWithTheirVersion();
    void mergesLeaveNoStaleColumn();
    void recordsReadTogetherKeepSetsInStep();
    void undoAndDelete();
    void rowDeletedMeanwhile();
};

void TestAttributeFaulting::valuesKeyPathsAndPredicatesMatchTheTwin()
{
    FaultingFixture s;
    QVERIFY(s.saved);
    auto whole = s.newContext();
    const auto partly = fetchTasks(s.context.get(), false);
    const auto twins = fetchTasks(whole.get(), true);
    QCOMPARE(partly.size(), 30);
    QCOMPARE(partly.size(), twins.size());

    // Predicates evaluated in memory, over list columns, other columns, key paths and to-many sets.
    const QStringList formats {
        QStringLiteral("priority >= 2 && star == 1"),
        QStringLiteral("notes CONTAINS[cd] 'UNICODE'"),
        QStringLiteral("length > 40 || repeatAdvanced ENDSWITH '7 days'"),
        QStringLiteral("folders.title == 'A' && contexts.title == 'Home'"),
        QStringLiteral("complete == NO && contexts == nil"),
        QStringLiteral("dueDate - reminder * 60 <= %@"),
    };
    const QVariantList dueArgs { QDateTime(QDate(2026, 3, 10), QTime(9, 0), Qt::UTC) };
    for (const QString &format : formats) {
        const Predicate p = Predicate::parse(format, format.contains(QLatin1String("%@")) ? dueArgs : QVariantList {});
        QVERIFY2(!p.isNull(), qPrintable(format));
        int kept = 0;
        for (ManagedObject *twin : twins) {
            ManagedObject *o = byPk(partly, twin->objectID().pk);
            QVERIFY(o);
            const bool answer = p.evaluate(o);
            QCOMPARE(answer, p.evaluate(twin));
            kept += answer ? 1 : 0;
        }
        QVERIFY2(kept > 0 && kept < 30, qPrintable(format)); // each case tells records apart
    }
    // A fresh list fetch for each case, judged in memory first, so that no record was loaded whole before.
    for (const QString &format : formats) {
        auto fresh = s.newContext();
        const auto objects = fetchTasks(fresh.get(), false);
        const Predicate p = Predicate::parse(format, format.contains(QLatin1String("%@")) ? dueArgs : QVariantList {});
        for (ManagedObject *o : objects)
            QCOMPARE(p.evaluate(o), p.evaluate(byPk(twins, o->objectID().pk)));
    }

    for (ManagedObject *twin : twins) {
        ManagedObject *o = byPk(partly, twin->objectID().pk);
        QCOMPARE(o->valueForKeyPath(QStringLiteral("folders.title")),
            twin->valueForKeyPath(QStringLiteral("folders.title")));
        QCOMPARE(o->valueForKeyPath(QStringLiteral("contexts.title")),
            twin->valueForKeyPath(QStringLiteral("contexts.title")));
        QCOMPARE(allValues(o), allValues(twin));
        QVERIFY(!o->isUpdated());
        QVERIFY(o->changedValues().isEmpty());
    }

    // Still one object per record: a second list fetch, a whole-row fetch and a look-up by identity.
    const auto again = fetchTasks(s.context.get(), false);
    const auto wholeAgain = fetchTasks(s.context.get(), true);
    QCOMPARE(again, partly);
    QCOMPARE(wholeAgain, partly);
    QCOMPARE(s.context->existingObjectWithID(partly.first()->objectID()), partly.first());
}

void TestAttributeFaulting::otherColumnsAreReadOnFirstUse()
{
    FaultingFixture s;
    QVERIFY(s.saved);
    const auto partly = fetchTasks(s.context.get(), false, QStringLiteral("title == 'Task 3'"));
    QCOMPARE(partly.size(), 1);
    ManagedObject *o = partly.first();
    // Changed behind the context's back: the list columns were read at the fetch, the rest is read when first
    // asked for, and then all of it at once.
    QVERIFY(s.execRaw(QStringLiteral("UPDATE Tasks SET notes = 'later', length = 99 WHERE title = 'Task 3'")));
    QCOMPARE(o->value(QStringLiteral("title")).toString(), QStringLiteral("Task 3"));
    QCOMPARE(o->value(QStringLiteral("priority")).toLongLong(), 3);
    QCOMPARE(o->value(QStringLiteral("notes")).toString(), QStringLiteral("later"));
    QVERIFY(s.execRaw(QStringLiteral("UPDATE Tasks SET length = 7 WHERE title = 'Task 3'")));
    QCOMPARE(o->value(QStringLiteral("length")).toLongLong(), 99);
}

void TestAttributeFaulting::editsSaveWholeRowsWithTheirVersion()
{
    FaultingFixture s;
    QVERIFY(s.saved);
    const QString row = QStringLiteral("SELECT %1 FROM Tasks WHERE title = 'Task 7'");
    const qlonglong version = s.scalar(row.arg(QStringLiteral("Z_OPT"))).toLongLong();
    auto whole = s.newContext();
    ManagedObject *twin = fetchTasks(whole.get(), true, QStringLiteral("title == 'Task 7'")).value(0);
    QVERIFY(twin);

    // A list column and another one, edited on a partly read record; the file keeps every other column.
    ManagedObject *o = fetchTasks(s.context.get(), false, QStringLiteral("title == 'Task 7'")).value(0);
    QVERIFY(o);
    o->setValue(QStringLiteral("star"), 0);
    QCOMPARE(o->changedValues().keys(), QStringList { QStringLiteral("star") });
    QVERIFY(s.context->save());
    QCOMPARE(s.scalar(row.arg(QStringLiteral("Z_OPT"))).toLongLong(), version + 1);
    QCOMPARE(s.scalar(row.arg(QStringLiteral("star"))).toLongLong(), 0);
    QCOMPARE(s.scalar(row.arg(QStringLiteral("notes"))).toString(), twin->value(QStringLiteral("notes")).toString());
    QCOMPARE(s.scalar(row.arg(QStringLiteral("repeatAdvanced"))).toString(), QStringLiteral("every 7 days"));

    // Another context saves the record after this one read its list columns: the edit here reads the saved row
    // first, so both changes stay and the version follows the file.
    {
        auto other = s.newContext();
        ManagedObject *theirs = fetchTasks(other.get(), true, QStringLiteral("title == 'Task 8'")).value(0);
        ManagedObject *ours = fetchTasks(s.context.get(), false, QStringLiteral("title == 'Task 8'")).value(0);
        QVERIFY(theirs && ours);
        theirs->setValue(QStringLiteral("notes"), QStringLiteral("theirs"));
        QVERIFY(other->save());
        ours->setValue(QStringLiteral("title"), QStringLiteral("Task 8 renamed"));
        QCOMPARE(ours->value(QStringLiteral("notes")).toString(), QStringLiteral("theirs"));
        QVERIFY(s.context->save());
    }
    const QString renamed = QStringLiteral("SELECT %1 FROM Tasks WHERE title = 'Task 8 renamed'");
    QCOMPARE(s.scalar(renamed.arg(QStringLiteral("notes"))).toString(), QStringLiteral("theirs"));
    QCOMPARE(s.scalar(renamed.arg(QStringLiteral("Z_OPT"))).toLongLong(), version + 2);

    // The twin, saved on its stale version, meets the conflict as any loaded record does: the store's row wins.
    twin->setValue(QStringLiteral("length"), 123);
    QVERIFY(whole->save());
    QCOMPARE(s.scalar(row.arg(QStringLiteral("length"))).toLongLong(), 35);
    QCOMPARE(s.scalar(row.arg(QStringLiteral("star"))).toLongLong(), 0);
}

void TestAttributeFaulting::mergesLeaveNoStaleColumn()
{
    FaultingFixture s;
    QVERIFY(s.saved);
    auto whole = s.newContext();
    auto sync = s.newContext();
    connect(sync.get(), &ManagedObjectContext::didSave, s.context.get(),
        &ManagedObjectContext::mergeChangesFromContextDidSave);
    connect(
        sync.get(), &ManagedObjectContext::didSave, whole.get(), &ManagedObjectContext::mergeChangesFromContextDidSave);
    const auto partly = fetchTasks(s.context.get(), false);
    const auto twins = fetchTasks(whole.get(), true);
    auto folder = [&](ManagedObjectContext *moc, const QString &title) {
        FetchRequest r(QStringLiteral("Folders"), Predicate::parse(QStringLiteral("title == %@"), { title }));
        return moc->executeFetchRequest(r).value(0);
    };
    // Folder A's task set is loaded here (its members read whole); those of B are still partly read.
    ManagedObject *a = folder(s.context.get(), QStringLiteral("A"));
    ManagedObject *b = folder(s.context.get(), QStringLiteral("B"));
    QVERIFY(a && b);
    QCOMPARE(a->toMany(QStringLiteral("tasks")).size(), 10);

    // Tasks 7 and 8 move from B to A, task 6 from A to B; task 10 of B is deleted.
    const auto theirs = fetchTasks(sync.get(), true, QStringLiteral("title IN {'Task 6', 'Task 7', 'Task 8'}"));
    QCOMPARE(theirs.size(), 3);
    ManagedObject *theirA = folder(sync.get(), QStringLiteral("A"));
    ManagedObject *theirB = folder(sync.get(), QStringLiteral("B"));
    for (ManagedObject *t : theirs) {
        const bool six = t->value(QStringLiteral("title")).toString() == QLatin1String("Task 6");
        t->setValue(QStringLiteral("title"), t->value(QStringLiteral("title")).toString() + QStringLiteral(" moved"));
        t->setValue(QStringLiteral("notes"), QStringLiteral("merged notes"));
        t->setValue(QStringLiteral("priority"), 0);
        t->setToOne(QStringLiteral("folders"), six ? theirB : theirA);
        t->setToOne(QStringLiteral("contexts"), nullptr);
    }
    ManagedObject *gone = fetchTasks(sync.get(), true, QStringLiteral("title == 'Task 10'")).value(0);
    QVERIFY(gone);
    sync->deleteObject(gone);
    // And the context that half of the partly read tasks name.
    FetchRequest home(QStringLiteral("Contexts"), Predicate::parse(QStringLiteral("title == 'Home'")));
    sync->deleteObject(sync->executeFetchRequest(home).value(0));
    QVERIFY(sync->save());

    for (ManagedObject *twin : twins) {
        ManagedObject *o = byPk(partly, twin->objectID().pk);
        QCOMPARE(o->isDeleted(), twin->isDeleted());
        if (!twin->isDeleted())
            QCOMPARE(allValues(o), allValues(twin));
    }
    QVERIFY(byPk(partly, gone->objectID().pk)->isDeleted());
    QStringList inA;
    for (ManagedObject *t : a->toMany(QStringLiteral("tasks")))
        inA << t->value(QStringLiteral("title")).toString();
    inA.sort();
    QCOMPARE(inA,
        QStringList({ QStringLiteral("Task 0"), QStringLiteral("Task 12"), QStringLiteral("Task 15"),
            QStringLiteral("Task 18"), QStringLiteral("Task 21"), QStringLiteral("Task 24"), QStringLiteral("Task 27"),
            QStringLiteral("Task 3"), QStringLiteral("Task 7 moved"), QStringLiteral("Task 8 moved"),
            QStringLiteral("Task 9") }));
    const auto inB = b->toMany(QStringLiteral("tasks"));
    QCOMPARE(inB.size(), 20 - 2 - 1 + 1);
    QCOMPARE(std::count_if(inB.begin(), inB.end(),
                 [](ManagedObject *t) { return t->value(QStringLiteral("title")) == QStringLiteral("Task 6 moved"); }),
        1);
    QCOMPARE(fetchTasks(s.context.get(), false, QStringLiteral("folders.title == 'A'")).size(), 11);
    QCOMPARE(fetchTasks(s.context.get(), false, QStringLiteral("notes == 'merged notes'")).size(), 3);
    for (ManagedObject *o : partly)
        QVERIFY(o->isDeleted() || !o->toOne(QStringLiteral("contexts")));
}

void TestAttributeFaulting::recordsReadTogetherKeepSetsInStep()
{
    FaultingFixture s;
    QVERIFY(s.saved);
    const auto partly = fetchTasks(s.context.get(), false);
    ManagedObject *one = fetchTasks(s.context.get(), false, QStringLiteral("title == 'Task 1'")).value(0);
    ManagedObject *two = fetchTasks(s.context.get(), false, QStringLiteral("title == 'Task 2'")).value(0);
    QVERIFY(one && two && two->objectID().pk == one->objectID().pk + 1);
    FetchRequest folderA(QStringLiteral("Folders"), Predicate::parse(QStringLiteral("title == 'A'")));
    ManagedObject *a = s.context->executeFetchRequest(folderA).value(0);
    QVERIFY(a);
    QCOMPARE(a->toMany(QStringLiteral("tasks")).size(), 10);

    // Another context moves task 2 into A; its announcement has not come here yet.
    auto other = s.newContext();
    QSignalSpy saved(other.get(), &ManagedObjectContext::didSave);
    ManagedObject *theirs = fetchTasks(other.get(), true, QStringLiteral("title == 'Task 2'")).value(0);
    theirs->setToOne(QStringLiteral("folders"), other->executeFetchRequest(folderA).value(0));
    theirs->setValue(QStringLiteral("notes"), QStringLiteral("moved"));
    QVERIFY(other->save());
    QCOMPARE(saved.size(), 1);

    // Reading task 1 whole reads task 2 with it: A's loaded set takes it in as the row says.
    QVERIFY(!one->value(QStringLiteral("notes")).toString().isEmpty());
    QCOMPARE(two->toOne(QStringLiteral("folders")), a);
    QCOMPARE(two->value(QStringLiteral("notes")).toString(), QStringLiteral("moved"));
    QVERIFY(a->toMany(QStringLiteral("tasks")).contains(two));
    s.context->mergeChangesFromContextDidSave(saved.at(0).at(0).value<SaveNotification>());
    QCOMPARE(a->toMany(QStringLiteral("tasks")).size(), 11);
    QCOMPARE(a->toMany(QStringLiteral("tasks")).count(two), 1);
    QCOMPARE(two->toOne(QStringLiteral("folders")), a);
}

void TestAttributeFaulting::undoAndDelete()
{
    FaultingFixture s;
    QVERIFY(s.saved);
    UndoManager undo;
    s.context->setUndoManager(&undo);
    auto whole = s.newContext();
    const auto twins = fetchTasks(whole.get(), true);
    const auto partly = fetchTasks(s.context.get(), false);
    ManagedObject *o = byPk(partly, twins.at(4)->objectID().pk);
    const QVariantHash before = allValues(twins.at(4));

    o->setValue(QStringLiteral("title"), QStringLiteral("changed"));
    s.context->processPendingChanges();
    undo.undo();
    QCOMPARE(allValues(o), before);

    // A deletion of a partly read record clears its links, and its undo brings back every column.
    ManagedObject *d = byPk(partly, twins.at(5)->objectID().pk);
    const QVariantHash deleted = allValues(twins.at(5));
    s.context->processPendingChanges();
    s.context->deleteObject(d);
    s.context->processPendingChanges();
    undo.undo();
    QVERIFY(!d->isDeleted());
    QCOMPARE(allValues(d), deleted);

    // A deleted folder leaves its partly read tasks without one, and its undo gives it back to them.
    FetchRequest folderB(QStringLiteral("Folders"), Predicate::parse(QStringLiteral("title == 'B'")));
    ManagedObject *b = s.context->executeFetchRequest(folderB).value(0);
    QVERIFY(b);
    QList<ManagedObject *> inB;
    for (ManagedObject *twin : twins)
        if (twin->valueForKeyPath(QStringLiteral("folders.title")) == QStringLiteral("B"))
            inB << byPk(partly, twin->objectID().pk);
    QCOMPARE(inB.size(), 20);
    s.context->processPendingChanges();
    s.context->deleteObject(b);
    for (ManagedObject *t : std::as_const(inB))
        QVERIFY(!t->toOne(QStringLiteral("folders")));
    s.context->processPendingChanges();
    undo.undo();
    for (ManagedObject *t : std::as_const(inB))
        QCOMPARE(t->toOne(QStringLiteral("folders")), b);

    s.context->deleteObject(d);
    QVERIFY(s.context->save());
    QCOMPARE(s.scalar(QStringLiteral("SELECT COUNT(*) FROM Tasks WHERE Z_PK = %1").arg(twins.at(5)->objectID().pk))
                 .toLongLong(),
        0);
    QCOMPARE(s.scalar(QStringLiteral("SELECT COUNT(*) FROM Tasks")).toLongLong(), 29);
}

void TestAttributeFaulting::rowDeletedMeanwhile()
{
    FaultingFixture s;
    QVERIFY(s.saved);
    const auto partly = fetchTasks(s.context.get(), false, QStringLiteral("title BEGINSWITH 'Task 2'"));
    QVERIFY(partly.size() > 2);
    ManagedObject *o = partly.first();
    const ObjectID id = o->objectID();
    QVERIFY(s.execRaw(QStringLiteral("DELETE FROM Tasks WHERE Z_PK = %1").arg(id.pk)));

    // The first use of a column that was not read finds no row: an empty value and a warning, no crash; the
    // record is gone for a look-up by identity.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is no longer in the store")));
    QVERIFY(!o->value(QStringLiteral("notes")).isValid());
    QVERIFY(!o->value(QStringLiteral("title")).isValid());
    QVERIFY(!o->toOne(QStringLiteral("folders")));
    Error error;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no such record")));
    QVERIFY(!s.context->existingObjectWithID(id, &error));
    QVERIFY(!error.isNull());
    // The others are still whole.
    QVERIFY(!partly.at(1)->value(QStringLiteral("notes")).toString().isEmpty());
}

QTEST_GUILESS_MAIN(TestAttributeFaulting)
#include "tst_attributefaulting.moc"
