// Seeding of the fixed records, lookups by title, id and URI, and linking tasks by number.
#include "StoreStackFixture.h"

#include "store/Clock.h"
#include "store/Contexts.h"
#include "store/DataUtilities.h"
#include "store/Folders.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Priorities.h"
#include "store/SmartFolder.h"
#include "store/States.h"
#include "store/Tasks.h"

#include <QFile>
#include <QTest>

#include <algorithm>

namespace {
// Checks the fixed records a store is seeded with, and the lookups and link calls that rely on
// them. A test opens its own store through the fixture, usually seeds it with initializeDataStore,
// and then reads records back through the context. The fixture's presenter collects the errors
// shown to the user, which lets a test tell "nothing found" from "failed and reported". States and
// priorities are sorted before they are compared, because the fetch asks for no order. A missing
// number is read as -99, which no expected list contains.
QList<QPair<int, QString>> statesOf(StoreStackFixture &f)
{
    QList<QPair<int, QString>> out;
    for (ManagedObject *o : f.all(QStringLiteral("States"))) {
        auto *s = recordCast<States>(o);
        out.append({ s->stateID().value_or(-99), s->state() });
    }
    std::sort(out.begin(), out.end());
    return out;
}

QList<int> prioritiesOf(StoreStackFixture &f)
{
    QList<int> out;
    for (ManagedObject *o : f.all(QStringLiteral("Priorities")))
        out.append(recordCast<Priorities>(o)->priority().value_or(-99));
    std::sort(out.begin(), out.end());
    return out;
}

// Sorted by number, as statesOf returns them. The numbers run from 0 to 10 without a gap, so a
// state's number is also its index in the list.
const QList<QPair<int, QString>> expectedStates = {
    { 0, QStringLiteral("") },
    { 1, QStringLiteral("Next Action") },
    { 2, QStringLiteral("Active") },
    { 3, QStringLiteral("Planning") },
    { 4, QStringLiteral("Delegated") },
    { 5, QStringLiteral("Waiting") },
    { 6, QStringLiteral("Hold") },
    { 7, QStringLiteral("Postponed") },
    { 8, QStringLiteral("Someday") },
    { 9, QStringLiteral("Cancelled") },
    { 10, QStringLiteral("Reference") },
};
// The ends of this range, -1 and 5, are the limits that the linking test probes.
const QList<int> expectedPriorities = { -1, 0, 1, 2, 3, 4, 5 };
} // namespace

class TestDataUtilities : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The clock is set through static calls, so an instant set by one test would otherwise stay
    // for the next.
    void cleanup() { Clock::reset(); }

    void firstStartSeedsFixedRecordsAndNewTasksLinkToThem()
    {
        StoreStackFixture f(QStringLiteral("first-start"));
        // Read before seeding; asking for the number does not use it up. If it is 3, the Inbox
        // takes 3 and the two folders made below are called "New Folder #4" and "New Folder #5".
        const int folderNumber = Folders::nextFolderNumber();
        f.stack->initializeDataStore();
        // The message is built from value(0), which gives a default Error when the list is empty,
        // so it needs no check of its own.
        QVERIFY2(f.presenter.errors.isEmpty(), qPrintable(f.presenter.errors.value(0).toString()));

        const auto folders = f.all(QStringLiteral("Folders"));
        QCOMPARE(folders.size(), 1);
        auto *inbox = recordCast<Folders>(folders.first());
        QCOMPARE(inbox->title(), QStringLiteral("Inbox"));
        // Comparing with an optional holding 0 also fails when the number was never set, which a
        // plain 0 could hide.
        QCOMPARE(inbox->folderID(), std::optional<qint64>(0));
        const auto contexts = f.all(QStringLiteral("Contexts"));
        QCOMPARE(contexts.size(), 1);
        auto *none = recordCast<Contexts>(contexts.first());
        QCOMPARE(none->title(), QStringLiteral("None"));
        QCOMPARE(none->contextID(), std::optional<qint64>(0));
        QCOMPARE(statesOf(f), expectedStates);
        QCOMPARE(prioritiesOf(f), expectedPriorities);
        QVERIFY(!f.moc()->hasChanges()); // seeding saved

        // The seeded Inbox used up one folder number, so the user's first folder of this run carries the next one.
        auto *folder = f.moc()->insertNew<Folders>();
        QCOMPARE(folder->title(), QStringLiteral("New Folder #%1").arg(folderNumber + 1));
        // Read after seeding, unlike the folder number, so the next new context carries exactly
        // this number with nothing added.
        const int contextNumber = Contexts::nextContextNumber();
        QCOMPARE(f.moc()->insertNew<Contexts>()->title(), QStringLiteral("New Context #%1").arg(contextNumber));
        QCOMPARE(f.moc()->insertNew<Folders>()->title(), QStringLiteral("New Folder #%1").arg(folderNumber + 2));

        // The 250 milliseconds make the comparisons below fail if a date is cut to whole seconds.
        const QDateTime instant = QDateTime::fromString(QStringLiteral("2024-03-01T09:30:00.250Z"), Qt::ISODateWithMs);
        Clock::setNow(instant);
        auto *task = f.moc()->insertNew<Tasks>();
        QCOMPARE(task->title(), QStringLiteral("New Task"));
        QCOMPARE(task->creationDate(), instant);
        QCOMPARE(task->modifiedDate(), instant);
        // A new task is linked on insertion to the seeded records: the Inbox, the context None,
        // state 0 and priority 0.
        QCOMPARE(task->folders(), inbox);
        QCOMPARE(task->contexts(), none);
        QVERIFY(task->states());
        QCOMPARE(task->states()->stateID(), std::optional<int>(0));
        QVERIFY(task->priorities());
        QCOMPARE(task->priorities()->priority(), std::optional<int>(0));
        QCOMPARE(task->isNew(), std::optional<bool>(true));
        // The folder's side of the relationship is filled in at once, before any save.
        QVERIFY(inbox->tasks().contains(task));
        // Runs before the save, so the query has to take in unsaved records. It also shows that a
        // new task counts as neither complete nor marked for deletion.
        QCOMPARE(f.all(QStringLiteral("Tasks"), QStringLiteral("(complete==NO) && (deleteOnSync==NO)")).size(), 1);
        QVERIFY(f.save());
        QVERIFY(f.presenter.errors.isEmpty());
    }

    void secondStartAddsNothingAndResetsNoneContextID()
    {
        StoreStackFixture f(QStringLiteral("second-start"));
        f.stack->initializeDataStore();
        // A wrong number is saved on purpose, so that the 0 found after reopening can only come
        // from the second start.
        recordCast<Contexts>(f.all(QStringLiteral("Contexts")).first())->setContextID(42);
        QVERIFY(f.save());

        f.reopen();
        f.stack->initializeDataStore();
        QCOMPARE(f.all(QStringLiteral("Folders")).size(), 1);
        const auto contexts = f.all(QStringLiteral("Contexts"));
        QCOMPARE(contexts.size(), 1);
        QCOMPARE(recordCast<Contexts>(contexts.first())->contextID(), std::optional<qint64>(0));
        QCOMPARE(statesOf(f).size(), 11);
        QCOMPARE(prioritiesOf(f), expectedPriorities);
        // The second start changed the context's number, so a clean context here means that it
        // also saved that repair.
        QVERIFY(!f.moc()->hasChanges());
        QVERIFY(f.presenter.errors.isEmpty());
    }

    void seedingRepairsALostEmptyStateAndAMissingPriority()
    {
        StoreStackFixture f(QStringLiteral("repair"));
        f.stack->initializeDataStore();
        for (ManagedObject *o : f.all(QStringLiteral("States"), QStringLiteral("state == %@"), { QString("") }))
            f.moc()->deleteObject(o);
        for (ManagedObject *o : f.all(QStringLiteral("Priorities"), QStringLiteral("priority == 3")))
            f.moc()->deleteObject(o);
        // Renames a state that is not missing, to show that the repair adds what is lost without
        // writing the standard titles over existing ones.
        auto *waiting = recordCast<States>(f.all(QStringLiteral("States"), QStringLiteral("stateID == 5")).first());
        waiting->setState(QStringLiteral("Waiting for"));
        QVERIFY(f.save());
        // Makes sure that the deletion took effect: 11 states less one. Otherwise the 11 counted
        // after the second start would prove nothing.
        QCOMPARE(statesOf(f).size(), 10);

        f.reopen();
        f.stack->initializeDataStore();
        const auto states = statesOf(f);
        QCOMPARE(states.size(), 11);
        // The list is sorted by number, so the restored state 0 must come first.
        QCOMPARE(states.first().first, 0);
        QCOMPARE(states.first().second, QString(""));
        QCOMPARE(f.all(QStringLiteral("States"), QStringLiteral("state == %@"), { QString("") }).size(), 1);
        // The ten others are left alone, the edited title included.
        QCOMPARE(states.at(5).second, QStringLiteral("Waiting for"));
        // Priority 3 is back, and the comparison of whole lists also rules out a duplicate of the
        // other six.
        QCOMPARE(prioritiesOf(f), expectedPriorities);
    }

    void titleLookupsAreExact()
    {
        StoreStackFixture f(QStringLiteral("titles"));
        f.stack->initializeDataStore();
        auto *office = f.moc()->insertNew<Contexts>();
        office->setTitle(QStringLiteral("Büro"));

        QVERIFY(DataUtilities::getFolderByTitle(QStringLiteral("Inbox")));
        QVERIFY(DataUtilities::getFolderByTitle(QStringLiteral("Inbox"), f.moc()));
        // The near misses differ from the real title only in case or by a trailing space; the last
        // one is a null string. None may match.
        for (const QString &miss :
            { QStringLiteral("inbox"), QStringLiteral("Inbox "), QStringLiteral("INBOX"), QString() })
            QVERIFY2(!DataUtilities::getFolderByTitle(miss), qPrintable(miss));
        // Unsaved records are found; accents must match.
        QCOMPARE(DataUtilities::getContextByTitle(QStringLiteral("Büro"), f.moc()), office);
        QVERIFY(!DataUtilities::getContextByTitle(QStringLiteral("Buro")));
        // The seeded None and the unsaved new context, so this list takes in unsaved records as
        // well.
        QCOMPARE(DataUtilities::getLocalContexts().size(), 2);
        QVERIFY(f.presenter.errors.isEmpty());
    }

    void getTaskByIdAnswersTheLastMatch()
    {
        StoreStackFixture f(QStringLiteral("by-id"));
        f.stack->initializeDataStore();
        auto *a = f.moc()->insertNew<Tasks>();
        // Nothing keeps task numbers unique, so two tasks may share 777. The test fixes which one
        // is answered: the one saved later.
        a->setTaskID(777);
        QVERIFY(f.save());
        auto *b = f.moc()->insertNew<Tasks>();
        b->setTaskID(777);
        QVERIFY(f.save());
        // Each call starts with this old error in the variable, so a null error afterwards proves
        // that the call cleared it.
        const Error stale(Error::StoreDomain, Error::QueryFailed, QStringLiteral("left from an earlier call"));
        Error error = stale;
        QCOMPARE(DataUtilities::getTaskById(777, f.moc(), &error), b);
        QVERIFY(error.isNull());
        // Not found is no failure: nullptr with the error cleared.
        for (const QVariant &number : { QVariant(778), QVariant() }) {
            error = stale;
            QVERIFY(!DataUtilities::getTaskById(number, f.moc(), &error));
            QVERIFY2(error.isNull(), qPrintable(error.toString()));
        }
        QCOMPARE(DataUtilities::getTaskById(777, f.moc(), nullptr), b); // an error is not required
    }

    void getTaskByIdTellsAFailureFromNotFound()
    {
        RecordingErrorPresenter presenter;
        Error error;
        // A null context is answered with nullptr and NoStore instead of being dereferenced.
        QVERIFY(!DataUtilities::getTaskById(777, nullptr, &error));
        QCOMPARE(error.code(), int(Error::NoStore));

        // A context whose coordinator has no store: the query fails, and the caller is told so, not "not found".
        PersistentStoreCoordinator coordinator;
        ManagedObjectContext moc(&coordinator);
        // Emptied first, so that the NoStore checked below cannot be left over from the call
        // before.
        error = Error();
        QVERIFY(!DataUtilities::getTaskById(777, &moc, &error));
        QCOMPARE(error.domain(), Error::StoreDomain);
        QCOMPARE(error.code(), int(Error::NoStore));
        QVERIFY(presenter.errors.isEmpty()); // the caller decides what to show
    }

    void linksByNumber()
    {
        StoreStackFixture f(QStringLiteral("links"));
        f.stack->initializeDataStore();
        auto *work = f.moc()->insertNew<Folders>();
        work->setFolderID(12);
        auto *task = f.moc()->insertNew<Tasks>();
        // A new task starts in the Inbox. Taking it out lets the failed calls below show that they
        // set no link at all.
        task->setFolders(nullptr);

        // An unknown number, a null task and an invalid number each answer false. The task is
        // checked after the first one to have stayed without a folder.
        QVERIFY(!DataUtilities::addTaskToFolder(999, task, f.moc()));
        QVERIFY(!task->folders());
        QVERIFY(!DataUtilities::addTaskToFolder(12, nullptr, f.moc()));
        QVERIFY(!DataUtilities::addTaskToFolder(QVariant(), task, f.moc()));
        QVERIFY(DataUtilities::addTaskToFolder(12, task, f.moc()));
        QCOMPARE(task->folders(), work);
        QVERIFY(DataUtilities::addTaskToFolder(0, task)); // working context form
        QCOMPARE(task->folders()->title(), QStringLiteral("Inbox"));
        // A task has one folder, so linking it to the Inbox must also take it out of the old
        // folder's set.
        QVERIFY(!work->tasks().contains(task));

        QVERIFY(DataUtilities::addTaskToState(8, task, f.moc()));
        QCOMPARE(task->states()->state(), QStringLiteral("Someday"));
        // 11 is one past the highest seeded state.
        QVERIFY(!DataUtilities::addTaskToState(11, task));
        QVERIFY(DataUtilities::addTaskToPriority(-1, task));
        QCOMPARE(task->priorities()->priority(), std::optional<int>(-1));
        // 6 is one past the highest priority. The refused call must leave the earlier link to -1
        // in place, as the next line checks.
        QVERIFY(!DataUtilities::addTaskToPriority(6, task, f.moc()));
        QCOMPARE(task->priorities()->priority(), std::optional<int>(-1));

        auto *shop = f.moc()->insertNew<Contexts>();
        // No context here has the number 5, and the new one does not get it by being made. It is
        // linked as an object instead.
        QVERIFY(!DataUtilities::addTaskToContextId(5, task));
        QVERIFY(DataUtilities::addTaskToContextObject(shop, task));
        QCOMPARE(DataUtilities::getContextForTask(task), shop);
        // A null on either side, record or task, is answered with false and changes nothing.
        QVERIFY(!DataUtilities::addTaskToContextObject(nullptr, task));
        QVERIFY(!DataUtilities::addTaskToFolderByObject(work, nullptr));
        QVERIFY(DataUtilities::addTaskToFolderByObject(work, task));
        QCOMPARE(DataUtilities::getFolderForTask(task), work);
        QVERIFY(f.presenter.errors.isEmpty());
    }

    void taskMadeBeforeSeedingHasNoLinksAndNoError()
    {
        StoreStackFixture f(QStringLiteral("unseeded"));
        // initializeDataStore is left out on purpose, so the records a new task links to do not
        // exist. Insertion must then leave the four links empty without an error, and the task
        // must still save.
        auto *task = f.moc()->insertNew<Tasks>();
        QVERIFY(!task->folders());
        QVERIFY(!task->contexts());
        QVERIFY(!task->states());
        QVERIFY(!task->priorities());
        QCOMPARE(task->title(), QStringLiteral("New Task"));
        QVERIFY(f.presenter.errors.isEmpty());
        QVERIFY(f.save());
    }

    void objectWithURIOfADeletedTaskAnswersNothing()
    {
        StoreStackFixture f(QStringLiteral("uri"));
        f.stack->initializeDataStore();
        auto *kept = f.moc()->insertNew<Tasks>();
        auto *gone = f.moc()->insertNew<Tasks>();
        QVERIFY(f.save());
        // Both addresses are taken while the records exist, so they can be asked for after one of
        // them is deleted.
        const QUrl keptUri = kept->uriRepresentation();
        const QUrl goneUri = gone->uriRepresentation();
        f.moc()->deleteObject(gone);
        QVERIFY(f.save());
        // Compares pointers: the context answers the object it already holds, not a second one for
        // the same row.
        QCOMPARE(f.moc()->objectWithURI(keptUri), kept);
        QVERIFY(!f.moc()->objectWithURI(goneUri));

        // In a fresh context nothing is loaded yet, so the answer comes from the query.
        f.reopen();
        QVERIFY(!f.moc()->objectWithURI(goneUri));
        ManagedObject *again = f.moc()->objectWithURI(keptUri);
        QVERIFY(again);
        QCOMPARE(again->uriRepresentation(), keptUri);
        // Only the host part is changed, so the refusal shows that the host must match the store
        // even when the rest of the address names a real record.
        QUrl foreign = keptUri;
        foreign.setHost(QStringLiteral("00000000-0000-0000-0000-000000000000"));
        QVERIFY(!f.moc()->objectWithURI(foreign));
        QVERIFY(!f.moc()->objectWithURI(QUrl(QStringLiteral("https://example.invalid/Tasks/p1"))));
    }

    void subfolderChangesAreAnnouncedAroundTheChange()
    {
        StoreStackFixture f(QStringLiteral("children"));
        auto *parent = f.moc()->insertNew<Folders>();
        auto *child = f.moc()->insertNew<Folders>();
        QStringList seen;
        // The observer is registered for the whole class, not for one folder, and its lambda
        // refers to locals of this test. It must be removed before they go out of scope.
        const int handle = Folders::addChildrenObserver(
            [&](Folders *folder, Folders::SetMutation kind, Folders *member, bool prior) {
                // A failing QCOMPARE here returns only from the lambda. The test runs on, but is
                // marked as failed and lacks an entry in seen.
                QCOMPARE(folder, parent);
                QCOMPARE(member, child);
                // Notes the size of the set at the moment of the call, which shows whether the
                // change has already been made.
                seen << QStringLiteral("%1 %2 %3")
                            .arg(kind == Folders::SetMutation::Union ? "union" : "minus", prior ? "will" : "did")
                            .arg(folder->children().size());
            });
        parent->addChildrenObject(child);
        QCOMPARE(child->parent(), parent);
        parent->removeChildrenObject(child);
        QVERIFY(!child->parent());
        Folders::removeChildrenObserver(handle);
        // Made after the observer is gone, so it must add no entry to the four expected below.
        parent->addChildrenObject(child);
        // Adding is announced with 0 members and then with 1, removing with 1 and then with 0:
        // "will" comes before the set changes and "did" after it.
        QCOMPARE(seen, QStringList({ "union will 0", "union did 1", "minus will 1", "minus did 0" }));
    }

    void smartFolderPriorityIsTwoWhenMadeAndWhenLoaded()
    {
        StoreStackFixture f(QStringLiteral("smart"));
        auto *plain = f.moc()->insertNew<SmartFolder>();
        QCOMPARE(plain->priority(), std::optional<int>(2));
        plain->setTitle(QStringLiteral("plain"));
        auto *changed = f.moc()->insertNew<SmartFolder>();
        changed->setTitle(QStringLiteral("changed"));
        // The 9 is saved but does not survive loading: the check after reopening expects 2 for
        // both records.
        changed->setPriority(9);
        QVERIFY(f.save());
        f.reopen();
        for (ManagedObject *o : f.all(QStringLiteral("SmartFolder"))) {
            auto *loaded = recordCast<SmartFolder>(o);
            QCOMPARE(loaded->priority(), std::optional<int>(2));
            // Loading a record that already holds 2 leaves it clean.
            if (loaded->title() == QLatin1String("plain"))
                QVERIFY(!f.moc()->updatedObjects().contains(loaded));
        }
    }

    void queriesWithoutAStoreAnswerNothingAndAreNotPresentedAgain()
    {
        const QString folder = brevion::test::freshFolder(QStringLiteral("damaged"));
        QFile file(folder + QStringLiteral("/Brevion.bvn"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is not a database, just some bytes that look nothing like one");
        file.close();
        // Made before the stack, so that it is there to catch the error raised when the store is
        // opened.
        RecordingErrorPresenter presenter;
        StoreStack stack(folder);
        // The calls below that pass no context need a shared stack. This one is a local, so the
        // pointer is cleared again at the end of the test.
        StoreStack::setShared(&stack);
        // A context is returned even though the file was refused, so callers get an object whose
        // queries fail and not a null pointer.
        ManagedObjectContext *moc = stack.managedObjectContext();
        QVERIFY(moc);
        QCOMPARE(presenter.errors.size(), 1); // the refused store, with its reason

        // Each lookup fails and says so in its answer; the user is not told "there is no store" again for each.
        QVERIFY(!DataUtilities::getFolderByTitle(QStringLiteral("Inbox")));
        // Inserting works without a store, since it only touches memory. The four link lookups run
        // and fail without showing anything.
        auto *task = moc->insertNew<Tasks>(); // every link fails
        QVERIFY(!task->folders());
        QVERIFY(!DataUtilities::getContextByTitle(QStringLiteral("None")));
        // An answer without a value means that the query failed; a query that ran and found
        // nothing would give an empty list.
        QVERIFY(!DataUtilities::getTagsBySubstring(QStringLiteral("x")).has_value());
        QVERIFY(!DataUtilities::getRecordsWithPredicate(
            QStringLiteral("Tasks"), QStringLiteral("title == %@"), { QStringLiteral("x") }, moc)
                     .has_value());
        // Still only the refused store: none of the lookups above has added a message.
        QCOMPARE(presenter.errors.size(), 1);
        // A save the user asks for is still told to fail.
        QVERIFY(!stack.saveAction());
        // Exactly one more error, because a save that was asked for must not fail silently.
        QCOMPARE(presenter.errors.size(), 2);
        QCOMPARE(presenter.errors.last().code(), int(Error::SaveFailed));
        StoreStack::setShared(nullptr);
    }

    void malformedPredicateIsAnErrorNotACrash()
    {
        StoreStackFixture f(QStringLiteral("bad-predicate"));
        // The bracket is never closed, so the predicate cannot be parsed. The caller gets no
        // value, and one error is shown, unlike for queries that fail for want of a store.
        const auto r = DataUtilities::getRecordsWithPredicate(
            QStringLiteral("Tasks"), QStringLiteral("title == ("), {}, f.moc());
        QVERIFY(!r.has_value());
        QCOMPARE(f.presenter.errors.size(), 1);
        // A value with no argument to take it.
        QVERIFY(
            !DataUtilities::getRecordsWithPredicate(QStringLiteral("Tasks"), QStringLiteral("title == %@"), {}, f.moc())
                 .has_value());
    }
};

BREVION_TEST_MAIN_CORE(TestDataUtilities)
#include "tst_datautilities.moc"
