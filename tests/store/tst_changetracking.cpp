// Modification stamping: which announced updates move modifiedDate, and when.
#include "StoreStackFixture.h"

#include "store/Clock.h"
#include "store/Contexts.h"
#include "store/Folders.h"
#include "store/ModificationStamper.h"
#include "store/Tags.h"
#include "store/Tasks.h"
#include "store/UndoManager.h"

#include <QSignalSpy>
#include <QTest>

namespace {
// Runs the modification stamper against a seeded store and a clock set by hand, so that a record's
// modifiedDate shows whether and when it was stamped. A test builds its own Tracked, edits records
// with the clock past t0, and usually calls processPendingChanges to have the edits announced at
// once. A date still at t0 means the stamper left the record alone, while t1 or t2 tells which
// clock reading it used. The clock is shared by all tests, so it is reset after each one.
const QDateTime t0 = QDateTime::fromString(QStringLiteral("2024-05-01T08:00:00.000Z"), Qt::ISODateWithMs);
const QDateTime t1 = t0.addSecs(60);
const QDateTime t2 = t0.addSecs(120);

// A seeded store with one saved task, folder and context made at t0, and the stamper registered.
struct Tracked : StoreStackFixture
{
    // The order matters: the records are made and saved at t0 before the stamper exists, so set-up
    // itself is never stamped. Only then does the clock move to t1, which makes a later stamp
    // differ from the starting date.
    Tracked(const QString &name)
        : StoreStackFixture(name)
    {
        Clock::setNow(t0);
        stack->initializeDataStore();
        task = moc()->insertNew<Tasks>();
        task->setTitle(QStringLiteral("Call Ann"));
        folder = moc()->insertNew<Folders>();
        // Folders and contexts get no modifiedDate on insertion, unlike tasks, which take it from
        // the clock. It is set by hand so that "not stamped" can be compared with t0.
        folder->setModifiedDate(t0);
        folder->setOrder(1);
        context = moc()->insertNew<Contexts>();
        context->setModifiedDate(t0);
        save();
        // Drops the undo steps left by set-up, so that a test finds only the steps of its own
        // edits.
        stack->undoManager()->removeAllActions();
        stamper = std::make_unique<ModificationStamper>(moc());
        stamper->registerForChangeNotifications();
        Clock::setNow(t1);
    }
    Tasks *task = nullptr;
    Folders *folder = nullptr;
    Contexts *context = nullptr;
    // As a member of the derived struct it is destroyed before the fixture's stack and context,
    // which it observes.
    std::unique_ptr<ModificationStamper> stamper;
};
} // namespace

class TestChangeTracking : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this after each test function and each data row, also after a failure, so a
    // clock left at t1 cannot leak into the next test.
    void cleanup() { Clock::reset(); }

    void renameStampsOnceUntilTheNextSave()
    {
        Tracked f(QStringLiteral("rename"));
        f.task->setTitle(QStringLiteral("Call Ann today"));
        f.moc()->processPendingChanges();
        QCOMPARE(f.task->modifiedDate(), t1);

        // The clock moves on so that a second stamp would show as t2 instead of passing unnoticed
        // as t1.
        Clock::setNow(t2);
        f.task->setTitle(QStringLiteral("Call Ann tomorrow"));
        f.moc()->processPendingChanges();
        QCOMPARE(f.task->modifiedDate(), t1); // the stamp is already among the changes

        // The stamp is saved with the edit, and after the save the next edit stamps again.
        QVERIFY(f.save());
        f.task->setNotes(QStringLiteral("number in the address book"));
        f.moc()->processPendingChanges();
        QCOMPARE(f.task->modifiedDate(), t2);
        QVERIFY(f.save());
        // Reading the task back from the reopened store proves that t2 was written to the file,
        // not just held in memory.
        f.reopen();
        auto *reloaded = recordCast<Tasks>(f.all(QStringLiteral("Tasks")).first());
        QCOMPARE(reloaded->modifiedDate(), t2);
    }

    void stampIsNotAnnouncedAndNotUndone()
    {
        Tracked f(QStringLiteral("silent"));
        QSignalSpy announcements(f.moc(), &ManagedObjectContext::objectsDidChange);
        f.task->setStar(true);
        f.moc()->processPendingChanges();
        QCOMPARE(announcements.size(), 1);
        QCOMPARE(f.task->modifiedDate(), t1);
        // A second pass and a turn of the event loop give the stamp every chance to be announced
        // as a change of its own. The count must stay at 1.
        f.moc()->processPendingChanges();
        QCoreApplication::processEvents();
        QCOMPARE(announcements.size(), 1);

        UndoManager *undo = f.stack->undoManager();
        QVERIFY(undo->canUndo());
        // One undo has to take back the star and empty the stack. If the stamp had been recorded
        // as a step, canUndo would still be true below.
        undo->undo();
        f.moc()->processPendingChanges();
        QCOMPARE(f.task->star(), false);
        QVERIFY(!undo->canUndo()); // the stamp left no undo step of its own
    }

    void whatDoesNotCountAsAnEdit_data()
    {
        QTest::addColumn<QString>("entity");
        QTest::addColumn<bool>("changeTitle");
        QTest::addColumn<bool>("changeOrder");
        QTest::addColumn<bool>("stamped");
        QTest::newRow("folder title") << "Folders" << true << false << true;
        QTest::newRow("folder order only") << "Folders" << false << true << false;
        // The telling row: a title edit alone is stamped, but the same edit together with an order
        // change is not. A change of order therefore blocks the stamp instead of merely failing to
        // cause one.
        QTest::newRow("folder title and order") << "Folders" << true << true << false;
        QTest::newRow("context title") << "Contexts" << true << false << true;
    }
    void whatDoesNotCountAsAnEdit()
    {
        QFETCH(QString, entity);
        QFETCH(bool, changeTitle);
        QFETCH(bool, changeOrder);
        QFETCH(bool, stamped);
        Tracked f(QStringLiteral("edit-kind"));
        // The cast gives both branches of the conditional a common type, since Folders and
        // Contexts pointers do not convert to each other.
        ManagedObject *record = entity == QLatin1String("Folders") ? static_cast<ManagedObject *>(f.folder) : f.context;
        if (changeTitle)
            record->setValue(QStringLiteral("title"), QStringLiteral("Renamed"));
        if (changeOrder)
            record->setValue(QStringLiteral("order"), 7);
        f.moc()->processPendingChanges();
        QCOMPARE(record->value(QStringLiteral("modifiedDate")).toDateTime(), stamped ? t1 : t0);
    }

    void changedBackIsNotStamped()
    {
        Tracked f(QStringLiteral("changed-back"));
        f.task->setTitle(QStringLiteral("Something else"));
        // Both edits fall before the announcement and the title ends at its saved value, so there
        // is no net change to stamp.
        f.task->setTitle(QStringLiteral("Call Ann"));
        f.moc()->processPendingChanges();
        QCOMPARE(f.task->modifiedDate(), t0);
    }

    void insertedAndOtherEntitiesAreLeftAlone()
    {
        Tracked f(QStringLiteral("inserted"));
        // Five seconds after t0 matches none of the three named instants, so finding it later
        // proves that the date came from the insertion.
        Clock::setNow(t0.addSecs(5));
        auto *fresh = f.moc()->insertNew<Tasks>();
        auto *tag = f.moc()->insertNew<Tags>();
        Clock::setNow(t2);
        fresh->setTitle(QStringLiteral("still inserted"));
        tag->setTitle(QStringLiteral("errand"));
        f.moc()->processPendingChanges();
        QCOMPARE(fresh->modifiedDate(), t0.addSecs(5));
        QVERIFY(!tag->changedValues().contains(QStringLiteral("modifiedDate")));

        // Edited again in a later turn, still unsaved: announced as an update, and still not stamped.
        auto *folder = f.moc()->insertNew<Folders>();
        // Announces the insertions first. The title edits below then arrive as updates of records
        // that have never been saved, which is a different path from an edit made before this
        // call.
        f.moc()->processPendingChanges();
        Clock::setNow(t2.addSecs(60));
        fresh->setTitle(QStringLiteral("edited after its insertion was announced"));
        folder->setTitle(QStringLiteral("renamed new folder"));
        f.moc()->processPendingChanges();
        QCOMPARE(fresh->modifiedDate(), t0.addSecs(5));
        // The folder had no date when it was made, so an invalid value shows that the later update
        // did not give it one either.
        QVERIFY(!folder->value(QStringLiteral("modifiedDate")).isValid());
    }

    void stampedWhenAnnouncedNotWhenMade()
    {
        Tracked f(QStringLiteral("announce"));
        // Announced while unregistered: never stamped.
        f.stamper->unregisterForChangeNotifications();
        f.task->setStar(true);
        f.moc()->processPendingChanges();
        f.stamper->registerForChangeNotifications();
        // The star edit was already announced above, so this pass has nothing to hand to the newly
        // registered stamper.
        f.moc()->processPendingChanges();
        QCOMPARE(f.task->modifiedDate(), t0);

        // Made while unregistered, announced after registering again: stamped.
        f.stamper->unregisterForChangeNotifications();
        f.folder->setTitle(QStringLiteral("Errands"));
        f.stamper->registerForChangeNotifications();
        f.stamper->registerForChangeNotifications(); // twice is still one observation
        f.moc()->processPendingChanges();
        QCOMPARE(f.folder->modifiedDate(), t1);
    }

    void endOfEventLoopTurnAnnouncementStamps()
    {
        Tracked f(QStringLiteral("turn"));
        f.context->setNotes(QStringLiteral("second floor"));
        // No processPendingChanges here: QTRY_COMPARE keeps the event loop running until the date
        // matches or its time runs out, so the context has to announce the edit by itself.
        QTRY_COMPARE(f.context->modifiedDate(), t1);
    }
};

BREVION_TEST_MAIN_CORE(TestChangeTracking)
#include "tst_changetracking.moc"
