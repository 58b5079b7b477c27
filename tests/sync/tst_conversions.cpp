// The conversions between service tasks and store tasks, on a real store file with the fixed records seeded.
#include "common/TestEnvironment.h"
#include "store/StoreStackFixture.h"
#include "sync/GtdConversions.h"

#include "store/Clock.h"
#include "store/Contexts.h"
#include "store/Folders.h"
#include "store/Priorities.h"
#include "store/States.h"
#include "store/Tags.h"
#include "store/Tasks.h"

#include <QTest>

// Checks the conversions in both directions against a store built fresh for each test. init()
// fixes the clock, opens the store and adds one context and one folder with known service ids; the
// tests then convert between GtdTask values and Tasks records and compare field by field. From
// service to store, ids are resolved to records, so the tests compare the linked objects as well
// as plain values. From store to service, the links are turned back into ids. cleanup() drops the
// store and releases the clock, so no test sees records or time left by another.
class TestConversions : public QObject
{
    Q_OBJECT

    std::unique_ptr<StoreStackFixture> m_store;
    // Set afresh by init() from the current test's own store. Once cleanup() has dropped the
    // fixture these pointers must not be used, and nothing resets them.
    Contexts *m_office = nullptr;
    Folders *m_work = nullptr;

    // Sorted, so that comparisons don't depend on the order in which the task hands out its tags.
    // Expected lists must therefore be written in sorted order: "fresh" before "kept".
    QStringList tagTitles(const Tasks *task)
    {
        QStringList titles;
        for (const Tags *tag : task->tags())
            titles << tag->title();
        titles.sort();
        return titles;
    }

private slots:
    void init()
    {
        // A fixed time lets tests compare stamped dates with Clock::now() for equality; with a
        // running clock the two readings could differ.
        Clock::setNow(QDateTime(QDate(2012, 3, 4), QTime(9, 30), Qt::LocalTime));
        m_store = std::make_unique<StoreStackFixture>(QStringLiteral("conversions"));
        // Seeding comes before the test's own records. The "Inbox" folder and "None" context that
        // unknownFolderGoesToInbox() expects are made by no test here, so they must come from this
        // step.
        m_store->stack->initializeDataStore();
        m_office = m_store->moc()->insertNew<Contexts>();
        m_office->setTitle(QStringLiteral("Office"));
        m_office->setContextID(812);
        m_work = m_store->moc()->insertNew<Folders>();
        m_work->setTitle(QStringLiteral("Work"));
        m_work->setFolderID(7001);
        QVERIFY(m_store->save());
    }

    void cleanup()
    {
        m_store.reset();
        Clock::reset();
    }

    // The ids 812 and 7001 match the records from init(), so the conversion must link those same
    // objects. A completion date alone is enough to make the new task complete, although the
    // service task's flag was never set.
    void newLocalTaskFromService()
    {
        GtdTask service;
        service.setTaskId(4401);
        service.setTitle(QStringLiteral("Call the bank"));
        service.setCompletedDate(QDateTime(QDate(2010, 7, 12), QTime(0, 0), Qt::LocalTime)); // completed stays false
        service.setContext(812);
        service.setFolder(7001);
        service.setPriority(2);
        service.setStatus(1);
        // Four entries give two tags: the repeated "new one" is taken once and the null text makes
        // no tag. The count of stored Tags after saving proves that no spare record was inserted
        // either.
        service.setTags({ QStringLiteral("new one"), QStringLiteral("new two"), QStringLiteral("new one"), QString() });
        service.setModifiedDate(QDateTime(QDate(2010, 7, 12), QTime(18, 20, 57), Qt::LocalTime));
        service.setAddedDate(QDateTime(QDate(2010, 7, 1), QTime(0, 0), Qt::LocalTime));
        service.setRepeat(3);
        service.setNote(QStringLiteral("note"));

        Tasks *local = DataUtilitiesGtd::getToodledoTaskAsLocalTask(service, m_store->moc());
        QVERIFY(local);
        QCOMPARE(local->taskID(), 4401);
        QCOMPARE(local->title(), QStringLiteral("Call the bank"));
        QVERIFY(local->complete());
        QCOMPARE(local->completedDate(), service.completedDate());
        QCOMPARE(local->contexts(), m_office);
        QCOMPARE(local->folders(), m_work);
        QCOMPARE(local->priorities()->priority(), 2);
        QCOMPARE(local->states()->stateID(), 1);
        QCOMPARE(local->modifiedDate(), service.modifiedDate());
        QCOMPARE(local->creationDate(), service.addedDate());
        QCOMPARE(local->repeat(), 3);
        QCOMPARE(local->notes(), QStringLiteral("note"));
        QCOMPARE(tagTitles(local), QStringList({ QStringLiteral("new one"), QStringLiteral("new two") }));
        QVERIFY(m_store->save());
        QCOMPARE(m_store->all(QStringLiteral("Tags")).size(), 2);
    }

    // Neither id exists in the store. The task must still get a folder and a context, falling back
    // to the seeded records instead of being left without links.
    void unknownFolderGoesToInbox()
    {
        GtdTask service;
        service.setTitle(QStringLiteral("Stray"));
        service.setFolder(999999);
        service.setContext(424242);
        Tasks *local = DataUtilitiesGtd::getToodledoTaskAsLocalTask(service, m_store->moc());
        QVERIFY(local->folders());
        QCOMPARE(local->folders()->title(), QStringLiteral("Inbox"));
        QCOMPARE(local->contexts()->title(), QStringLiteral("None"));
        QVERIFY(local->tags().isEmpty());
    }

    // Overwrites an existing task twice. The first pass shows which local values survive when the
    // service sends nothing for them: completion date, folder, repeat, reminder, creation date and
    // tags. The second shows tags and completion being replaced.
    void overwriteKeepsWhatTheServiceDoesNotOwn()
    {
        Tasks *local = m_store->moc()->insertNew<Tasks>();
        local->setTitle(QStringLiteral("Old"));
        local->setComplete(true);
        const QDateTime done(QDate(2011, 1, 2), QTime(0, 0), Qt::LocalTime);
        local->setCompletedDate(done);
        local->setFolders(m_work);
        local->setRepeat(5);
        local->setReminder(30);
        Tags *kept = m_store->moc()->insertNew<Tags>();
        kept->setTitle(QStringLiteral("kept"));
        local->setTags({ kept });
        // Taken before the conversion, as the service task carries no added date and the local one
        // must come through unchanged.
        const QDateTime created = local->creationDate();

        GtdTask service;
        service.setTaskId(55);
        service.setTitle(QStringLiteral("New"));
        service.setStatus(2);
        service.setContext(812);
        // Folder 0 means no folder was named, so the task stays in m_work. This differs from an
        // unknown id on a new task, which ends in the Inbox.
        service.setFolder(0);
        DataUtilitiesGtd::copyToodledoTaskToLocalTask(service, local, m_store->moc());
        QCOMPARE(local->title(), QStringLiteral("New"));
        QVERIFY(!local->complete());
        QCOMPARE(local->completedDate(), done);
        QCOMPARE(local->folders(), m_work);
        QCOMPARE(local->state(), 2);
        QCOMPARE(local->states()->stateID(), 2);
        QCOMPARE(local->contexts(), m_office);
        QCOMPARE(local->repeat(), 5);
        QCOMPARE(local->reminder(), 30);
        QCOMPARE(local->creationDate(), created);
        QCOMPARE(tagTitles(local), QStringList { QStringLiteral("kept") });

        // Named tags replace the set; an existing title is reused, not duplicated.
        service.setTags({ QStringLiteral("kept"), QStringLiteral("fresh") });
        // The reverse of the case in newLocalTaskFromService(): here the flag is set without a
        // date, and the flag alone must complete the task.
        service.setCompleted(true);
        service.setCompletedDate(QDateTime());
        DataUtilitiesGtd::copyToodledoTaskToLocalTask(service, local, m_store->moc());
        QCOMPARE(tagTitles(local), QStringList({ QStringLiteral("fresh"), QStringLiteral("kept") }));
        QVERIFY(local->complete());
        QVERIFY(m_store->save());
        QCOMPARE(m_store->all(QStringLiteral("Tags")).size(), 2);
    }

    // Converts one local task twice, first with its links cleared and then with them set. Cleared
    // links must be sent as 0. Repeat 2 and reminder 15 are set locally yet go out as 0, so these
    // fields are not sent from the local task.
    void serviceTaskFromLocal()
    {
        Tasks *local = m_store->moc()->insertNew<Tasks>();
        local->setTitle(QStringLiteral("Local"));
        local->setFolders(nullptr);
        local->setContexts(nullptr);
        local->setStates(nullptr);
        local->setPriorities(nullptr);
        local->setRepeat(2);
        local->setReminder(15);
        local->setComplete(true);
        local->setContextID(812); // the copy on the task is not what is sent
        local->setStar(true);
        const GtdTask service = DataUtilitiesGtd::copyLocalTaskToToodledoTask(local);
        QCOMPARE(service.title(), QStringLiteral("Local"));
        QCOMPARE(service.taskId(), 0);
        QCOMPARE(service.folder(), 0);
        QCOMPARE(service.context(), 0);
        QCOMPARE(service.status(), 0);
        QCOMPARE(service.priority(), 0);
        QCOMPARE(service.repeat(), 0);
        QCOMPARE(service.reminder(), 0);
        QCOMPARE(service.goal(), 0);
        QVERIFY(service.repeatAdvanced().isNull());
        QVERIFY(service.star());
        QVERIFY(service.completed());
        // Equality holds because the clock stands still at the time set in init(); the task was
        // also created at that moment, hence the same value for the added date.
        QCOMPARE(service.completedDate(), Clock::now());
        QCOMPARE(service.addedDate(), Clock::now());
        QVERIFY(!service.modifiedDate().isValid());

        local->setFolders(m_work);
        local->setContexts(m_office);
        // Reopening the task must also take the completion date out of what is sent, which the
        // check on an invalid date below confirms.
        local->setComplete(false);
        Tags *tag = m_store->moc()->insertNew<Tags>();
        tag->setTitle(QStringLiteral("t1"));
        local->setTags({ tag });
        const GtdTask linked = DataUtilitiesGtd::copyLocalTaskToToodledoTask(local);
        QCOMPARE(linked.folder(), 7001);
        QCOMPARE(linked.context(), 812);
        QVERIFY(!linked.completedDate().isValid());
        QCOMPARE(linked.tags(), QStringList { QStringLiteral("t1") });
    }

    // The lookup matches titles exactly, case included, so "office" does not find "Office". A
    // title without a match gives 0, the same value that stands for no context elsewhere in these
    // tests.
    void contextLookupByTitle()
    {
        const auto lookup = DataUtilitiesGtd::contextLookup(m_store->moc());
        QCOMPARE(lookup(QStringLiteral("Office")), 812);
        QCOMPARE(lookup(QStringLiteral("office")), 0);
        QCOMPARE(lookup(QStringLiteral("Nowhere")), 0);
    }
};

BREVION_TEST_MAIN_CORE(TestConversions)
#include "tst_conversions.moc"
