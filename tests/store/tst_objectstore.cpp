// The object store against a real SQLite file: opening and refusing files, records and relationships, fetches
// over unsaved changes, announcements, saves, conflicts between contexts, merging across threads, undo.
#include "ObjectStoreFixture.h"
#include "common/TestEnvironment.h"
#include "store/Predicate.h"
#include "store/UndoManager.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimeZone>

namespace {
// Keeps the order of the objects, so it serves the checks of sorting. A record whose title is null
// shows up as an empty string, which the sort test counts on.
QStringList titles(const QList<ManagedObject *> &objects)
{
    QStringList out;
    for (const ManagedObject *o : objects)
        out << o->stringValue(QStringLiteral("title"));
    return out;
}

// Leaves the task unsaved in the context it is given, so the caller decides whether it reaches the
// file. Both values go through setValue and therefore count as ordinary edits for announcements
// and undo.
ManagedObject *task(ManagedObjectContext &context, const QString &title, int complete = 0)
{
    ManagedObject *t = context.insertNewObject(QStringLiteral("Tasks"));
    t->setValue(QStringLiteral("title"), title);
    t->setValue(QStringLiteral("complete"), complete);
    return t;
}

// A format that fails to parse is printed as a warning and the request is still returned, so a
// typo here shows up as a wrong result further down, with the cause in the log.
FetchRequest tasksWhere(const QString &format, const QVariantList &args = {})
{
    Error error;
    FetchRequest request(QStringLiteral("Tasks"), Predicate::parse(format, args, &error));
    if (!error.isNull())
        qWarning() << error.toString();
    return request;
}

// For results whose order does not matter. Equal titles collapse into one entry, so a test that
// has to notice duplicates must compare a count or a list as well.
QSet<QString> titleSet(const QList<ManagedObject *> &objects)
{
    // The list needs a name: both iterators have to come from the same container, and calling
    // titles() twice would pair iterators of two temporaries.
    const QStringList list = titles(objects);
    return QSet<QString>(list.cbegin(), list.cend());
}
} // namespace

// The class has no data members, and the slots build what they need as locals, so nothing is
// handed from one slot to the next through the object.
class TestObjectStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void createsStoreFileAndReopensIt();
    // Qt Test calls the slot with the _data suffix first and then runs the slot of the same name
    // once per row.
    void refusesFilesAndLeavesThemUntouched_data();
    void refusesFilesAndLeavesThemUntouched();
    void refusesFolderThatCannotBeMade();
    void newRecordsTakeModelDefaultsAndValuesAreCoerced();
    void recordsAreUniquedPerContext();
    void relationshipsKeepInverseInStep();
    void deleteNullifiesRelationships();
    void fetchSeesUnsavedInsertsEditsAndDeletes();
    void fetchSortsInSqlAndInMemoryAlike();
    void fetchLimitAcrossStoredAndUnsaved();
    void brokenPredicateIsAnError();
    void changedValuesForgetChangedBack();
    void changesAreAnnouncedOncePerTurn();
    void primitiveValuesAreSavedButNotAnnounced();
    void failedSaveWritesNothingAndKeepsChanges();
    void identitiesBecomePermanentOnSave();
    void objectWithURIOfDeletedRecordIsNull();
    void rollbackPolicyKeepsStoredState();
    void storeTrumpsPropertyMergesPerKey();
    void mergeFromAnotherThread();
    void mergeKeepsOwnUnsavedEdits();
    void undoAndRedoPerTurn();
    void undoOfInsertDeleteAndAfterSave();
};

// Checks the new file with plain SQL beside the coordinator's own answers, then opens it again
// with a second coordinator and finds the saved record by the URI it had before.
void TestObjectStore::createsStoreFileAndReopensIt()
{
    ObjectStoreFixture store;
    QVERIFY(store.opened);
    QVERIFY(QFile::exists(store.path));
    QCOMPARE(store.scalar(QStringLiteral("PRAGMA user_version")).toInt(), ManagedObjectModel::schemaVersion());
    QCOMPARE(store.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    // The store's identifier is the host of its records' URIs. A URI kept from an earlier run
    // resolves only if the same identifier comes back on reopening, which is why it is compared
    // with the metadata row and again further down.
    const QString uuid = store.coordinator->storeUUID();
    QVERIFY(!uuid.isEmpty());
    QCOMPARE(store.scalar(QStringLiteral("SELECT value FROM Z_METADATA WHERE key='uuid'")).toString(), uuid);

    ManagedObject *t = task(*store.context, QStringLiteral("kept"));
    QVERIFY(store.context->save());
    const QUrl uri = t->uriRepresentation();
    QCOMPARE(uri.scheme(), QStringLiteral("x-brevion"));
    QCOMPARE(uri.host(), uuid);

    // The context goes first because it works on the coordinator. uri and uuid are copies held by
    // value, so they outlast both, while t must not be used from here on.
    store.context.reset();
    store.coordinator.reset(); // one coordinator at a time holds a store
    PersistentStoreCoordinator again;
    QVERIFY(again.addStore(store.path));
    QCOMPARE(again.storeUUID(), uuid);
    // Declared after its coordinator, so it is destroyed before it when the test returns.
    ManagedObjectContext context(&again);
    ManagedObject *found = context.objectWithURI(uri);
    QVERIFY(found);
    QCOMPARE(found->stringValue(QStringLiteral("title")), QStringLiteral("kept"));
}

// The code column is an int because Error::code() is compared as one. The first three kinds share
// one code; a wrong schema version and damaged pages have codes of their own.
void TestObjectStore::refusesFilesAndLeavesThemUntouched_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("text file") << "text" << int(Error::StoreOpenFailed);
    QTest::newRow("empty file") << "empty" << int(Error::StoreOpenFailed);
    QTest::newRow("sqlite without our tables") << "foreign" << int(Error::StoreOpenFailed);
    QTest::newRow("another schema version") << "version" << int(Error::StoreSchemaMismatch);
    QTest::newRow("damaged pages") << "damaged" << int(Error::StoreDamaged);
}

// Makes a file of the given kind, records its digest and size, and then expects addStore to refuse
// it with the right code without changing a byte.
void TestObjectStore::refusesFilesAndLeavesThemUntouched()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    const QString path = brevion::test::freshFolder(kind) + QStringLiteral("/Brevion.bvn");
    // Opening for writing creates the file in both cases; for "empty" nothing more happens and it
    // stays at zero bytes. The QFile is destroyed at the end of this block, which flushes and
    // closes it before the digest is taken.
    if (kind == QLatin1String("text") || kind == QLatin1String("empty")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (kind == QLatin1String("text"))
            file.write(QByteArray("these are my notes, not a database\n").repeated(20));
    } else if (kind == QLatin1String("foreign")) {
        // A valid database with a table of its own, written through the SQLite API so that no
        // coordinator adds its tables to it.
        sqlite3 *db = nullptr;
        sqlite3_open(path.toUtf8().constData(), &db);
        sqlite3_exec(db, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x');", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    } else {
        {
            // The last two kinds start as a genuine store, so that the version number or the
            // damaged page is what sets them apart. The inner block destroys context and
            // coordinator before SQLite opens the file directly.
            PersistentStoreCoordinator coordinator;
            QVERIFY(coordinator.addStore(path));
            ManagedObjectContext context(&coordinator);
            // The many long titles are there for size: the damage below is written at a fixed
            // offset and must land inside the file.
            for (int i = 0; i < 400; ++i)
                task(context, QStringLiteral("task number %1 with a longer title to fill pages").arg(i));
            QVERIFY(context.save());
        }
        sqlite3 *db = nullptr;
        sqlite3_open(path.toUtf8().constData(), &db);
        // This row stands for a mismatch as long as ManagedObjectModel::schemaVersion() is not 99
        // itself. The tables stay as they were, so the number alone has to cause the refusal.
        if (kind == QLatin1String("version"))
            sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        // Leaving WAL mode moves the log's contents into the main file and removes the log.
        // Without it, pages damaged below could still have good copies in the log, and a digest of
        // the main file would not cover the whole store.
        sqlite3_exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (kind == QLatin1String("damaged")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // More than 32768 bytes, so the range overwritten next lies well within the file and
            // the write does not extend it.
            QVERIFY(file.size() > 8 * 4096);
            // With pages of 4096 bytes this is offset 12296, eight bytes into the fourth page. The
            // 3000 bytes end at 15296, before the page ends at 16384, so one page is hit and the
            // file header on the first page stays readable.
            file.seek(3 * 4096 + 8); // inside a b-tree page of the tasks table
            file.write(QByteArray(3000, '\x5a'));
        }
    }
    // Taken after the last write of the setup and before the first addStore, so a difference found
    // later can only come from the coordinator or the context.
    const QByteArray before = fileDigest(path);
    const qint64 sizeBefore = QFileInfo(path).size();

    PersistentStoreCoordinator coordinator;
    Error error;
    QVERIFY(!coordinator.addStore(path, &error));
    QCOMPARE(error.domain(), Error::StoreDomain);
    QCOMPARE(error.code(), code);
    QVERIFY(!error.localizedDescription().isEmpty());
    // A refused file must not stay attached: the context below relies on this coordinator having
    // no store.
    QVERIFY(!coordinator.hasStore());
    QCOMPARE(fileDigest(path), before);
    QCOMPARE(QFileInfo(path).size(), sizeBefore);

    // A context on a coordinator without a store fails its queries and saves with NoStore / SaveFailed.
    ManagedObjectContext context(&coordinator);
    Error fetchError;
    QVERIFY(context.executeFetchRequest(FetchRequest(QStringLiteral("Tasks")), &fetchError).isEmpty());
    QCOMPARE(fetchError.code(), int(Error::NoStore));
    // Gives save something to write. A save without changes succeeds, as
    // failedSaveWritesNothingAndKeepsChanges shows, so without this record the failure could not
    // be provoked.
    context.insertNewObject(QStringLiteral("Folders"));
    Error saveError;
    QVERIFY(!context.save(&saveError));
    QCOMPARE(saveError.code(), int(Error::SaveFailed));
    // Compared once more because the failed fetch and the failed save must not have reached the
    // refused file either.
    QCOMPARE(fileDigest(path), before);
}

// Puts a regular file where the path needs a folder, so creating the missing folders fails
// whatever permissions the user running the test has.
void TestObjectStore::refusesFolderThatCannotBeMade()
{
    const QString blocker = brevion::test::freshFolder(QStringLiteral("blocker")) + QStringLiteral("/file");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    PersistentStoreCoordinator coordinator;
    Error error;
    // The path treats the file as a folder with another folder inside it. The error has its own
    // code, distinct from that of a file which exists but cannot be opened.
    QVERIFY(!coordinator.addStore(blocker + QStringLiteral("/Brevion/Brevion.bvn"), &error));
    QCOMPARE(error.code(), int(Error::StoreFolderFailed));
}

// Follows values through three stages: defaults and conversion in memory, the form they take in
// the table, and what a second context reads back.
void TestObjectStore::newRecordsTakeModelDefaultsAndValuesAreCoerced()
{
    ObjectStoreFixture store;
    ManagedObject *t = store.context->insertNewObject(QStringLiteral("Tasks"));
    QVERIFY(t->isInserted());
    QCOMPARE(t->value(QStringLiteral("isNew")), QVariant(1));
    QCOMPARE(t->value(QStringLiteral("complete")), QVariant(0));
    QVERIFY(t->value(QStringLiteral("isCurrentLocation")).isNull()); // empty, not 0
    QVERIFY(t->value(QStringLiteral("taskID")).isNull());

    // Berlin moves its clocks forward at 02:00 on this date, so the time lies half an hour before
    // the gap and is still one hour ahead of UTC: 00:30:15.250 UTC. An offset taken from the wrong
    // side of the change would shift it by an hour, and the 250 shows whether milliseconds
    // survive.
    const QDateTime due(QDate(2026, 3, 29), QTime(1, 30, 15, 250), QTimeZone("Europe/Berlin"));
    t->setValue(QStringLiteral("dueDate"), due);
    // The setter converts to the attribute's type: true becomes 1, the text "15" becomes the
    // number 15, and 2.6 becomes 3, so fractions are rounded and not cut off.
    t->setValue(QStringLiteral("star"), true);
    t->setValue(QStringLiteral("reminder"), QStringLiteral("15"));
    t->setValue(QStringLiteral("length"), 2.6);
    t->setValue(QStringLiteral("title"), QStringLiteral("Ärger ' \" \\ straße"));
    t->setValue(QStringLiteral("complete"), QStringLiteral("not a number")); // refused, keeps 0
    // Setting an unknown key is ignored without stopping the program, and reading it back below
    // gives an invalid QVariant.
    t->setValue(QStringLiteral("nosuchkey"), 5);
    QCOMPARE(t->value(QStringLiteral("star")), QVariant(1));
    QCOMPARE(t->value(QStringLiteral("reminder")), QVariant(qlonglong(15)));
    QCOMPARE(t->value(QStringLiteral("length")), QVariant(qlonglong(3)));
    QCOMPARE(t->value(QStringLiteral("complete")), QVariant(0));
    // QDateTime compares instants, so a value returned in UTC equals the Berlin time it was set
    // from. The time specification is therefore checked on its own further down.
    QCOMPARE(t->dateValue(QStringLiteral("dueDate")), due);
    QVERIFY(!t->value(QStringLiteral("nosuchkey")).isValid());
    QVERIFY(store.context->save());

    // Dates are stored as seconds since the epoch with the milliseconds as a fraction, here ending
    // in .25.
    QCOMPARE(store.scalar(QStringLiteral("SELECT dueDate FROM Tasks")).toDouble(), due.toMSecsSinceEpoch() / 1000.0);
    // typeof tells a real NULL from a stored 0 or an empty text, which reading the value as a
    // number would not.
    QCOMPARE(
        store.scalar(QStringLiteral("SELECT typeof(isCurrentLocation) FROM Tasks")).toString(), QStringLiteral("null"));

    // The first context still holds the values it was given. A second one has to load them from
    // the file, which proves the round trip.
    auto other = store.newContext();
    const auto all = other->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
    QCOMPARE(all.size(), 1);
    ManagedObject *read = all.first();
    QCOMPARE(read->dateValue(QStringLiteral("dueDate")), due);
    QCOMPARE(read->dateValue(QStringLiteral("dueDate")).timeSpec(), Qt::UTC);
    QCOMPARE(read->value(QStringLiteral("star")), QVariant(1));
    QCOMPARE(read->value(QStringLiteral("isNew")), QVariant(1));
    QVERIFY(read->value(QStringLiteral("isCurrentLocation")).isNull());
    QCOMPARE(read->stringValue(QStringLiteral("title")), QStringLiteral("Ärger ' \" \\ straße"));
}

// Within one context a record is represented by one object, however it is reached: by fetch,
// relationship, URI or identity. The comparisons are of pointers, not of values.
void TestObjectStore::recordsAreUniquedPerContext()
{
    ObjectStoreFixture store;
    ManagedObject *folder = store.context->insertNewObject(QStringLiteral("Folders"));
    folder->setValue(QStringLiteral("title"), QStringLiteral("Inbox"));
    ManagedObject *t = task(*store.context, QStringLiteral("a"));
    t->setToOne(QStringLiteral("folders"), folder);
    QVERIFY(store.context->save());

    auto other = store.newContext();
    const auto first = other->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
    const auto second = other->executeFetchRequest(FetchRequest(QStringLiteral("Tasks")));
    QCOMPARE(first.size(), 1);
    QCOMPARE(first.first(), second.first());
    // The same record in another context is a different object. This separation is what lets two
    // contexts hold different unsaved edits.
    QVERIFY(first.first() != t);
    ManagedObject *otherFolder = other->executeFetchRequest(FetchRequest(QStringLiteral("Folders"))).first();
    QCOMPARE(first.first()->toOne(QStringLiteral("folders")), otherFolder);
    QCOMPARE(other->objectWithURI(t->uriRepresentation()), first.first());
    QCOMPARE(other->existingObjectWithID(folder->objectID()), otherFolder);
    QCOMPARE(first.first()->valueForKeyPath(QStringLiteral("folders.title")).toString(), QStringLiteral("Inbox"));
    // The task has no link under "contexts", so the key path ends at an empty relationship and
    // yields null instead of failing.
    QVERIFY(first.first()->valueForKeyPath(QStringLiteral("contexts.title")).isNull());
}

// Edits links from either end and expects the other end to follow at once, first among unsaved
// records and then in a context that reads the links from the file.
void TestObjectStore::relationshipsKeepInverseInStep()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    ManagedObject *inbox = c.insertNewObject(QStringLiteral("Folders"));
    ManagedObject *work = c.insertNewObject(QStringLiteral("Folders"));
    ManagedObject *t = task(c, QStringLiteral("t"));
    ManagedObject *red = c.insertNewObject(QStringLiteral("Tags"));
    ManagedObject *blue = c.insertNewObject(QStringLiteral("Tags"));

    QCOMPARE(inbox->toMany(QStringLiteral("tasks")).size(), 0); // loaded before the link: must follow it
    t->setToOne(QStringLiteral("folders"), inbox);
    QVERIFY(inbox->mutableSet(QStringLiteral("tasks")).contains(t));
    // A task has one folder, so adding it to this set is a move: its to-one link changes to work
    // and it leaves the set of inbox, which was not touched directly.
    work->mutableSet(QStringLiteral("tasks")).add(t);
    QCOMPARE(t->toOne(QStringLiteral("folders")), work);
    QVERIFY(!inbox->mutableSet(QStringLiteral("tasks")).contains(t));
    QCOMPARE(work->mutableSet(QStringLiteral("tasks")).count(), 1);

    t->mutableSet(QStringLiteral("tags")).add(red);
    t->mutableSet(QStringLiteral("tags")).add(blue);
    QVERIFY(red->toMany(QStringLiteral("tasks")).contains(t));
    // The tag is removed from its own side although it was added from the task's side; the task's
    // set must lose it all the same.
    blue->mutableSet(QStringLiteral("tasks")).remove(t);
    QCOMPARE(t->toMany(QStringLiteral("tags")), QList<ManagedObject *> { red });

    // Folders link to folders, so both ends of this pair belong to the same entity and differ only
    // by key.
    ManagedObject *child = c.insertNewObject(QStringLiteral("Folders"));
    child->setToOne(QStringLiteral("parent"), work);
    QCOMPARE(work->toMany(QStringLiteral("children")), QList<ManagedObject *> { child });
    QVERIFY(c.save());
    // Tag links live in a table of their own, one row for each pair. The pair with blue was undone
    // before the save, so only the one with red is written.
    QCOMPARE(store.scalar(QStringLiteral("SELECT COUNT(*) FROM Tags_tasks")).toInt(), 1);

    // A fresh context reads the sets from the file, then keeps them in step with unsaved edits.
    auto other = store.newContext();
    ManagedObject *t2 = other->objectWithURI(t->uriRepresentation());
    ManagedObject *work2 = other->objectWithURI(work->uriRepresentation());
    ManagedObject *inbox2 = other->objectWithURI(inbox->uriRepresentation());
    ManagedObject *red2 = other->objectWithURI(red->uriRepresentation());
    ManagedObject *blue2 = other->objectWithURI(blue->uriRepresentation());
    QCOMPARE(t2->toMany(QStringLiteral("tags")).size(), 1);
    QCOMPARE(t2->toMany(QStringLiteral("tags")).first(), red2);
    t2->setToOne(QStringLiteral("folders"), inbox2); // work2's set is not loaded yet
    // The file still lists the task under work. Loading the set now has to leave it out because of
    // the unsaved move, otherwise the task would appear in two folders.
    QCOMPARE(work2->toMany(QStringLiteral("tasks")).size(), 0);
    QCOMPARE(inbox2->toMany(QStringLiteral("tasks")), QList<ManagedObject *> { t2 });
    blue2->mutableSet(QStringLiteral("tasks")).add(t2); // t2's tags set is loaded: it must follow
    QCOMPARE(t2->toMany(QStringLiteral("tags")).size(), 2);
    // Replacing the whole set with an empty one must unlink each former member, so the task loses
    // red and keeps blue.
    red2->mutableSet(QStringLiteral("tasks")).setMembers({});
    QCOMPARE(t2->toMany(QStringLiteral("tags")), QList<ManagedObject *> { blue2 });
    QVERIFY(other->save());
    // One pair is left and it names blue: the save removed the row for red as well as adding the
    // new one.
    QCOMPARE(store.scalar(QStringLiteral("SELECT Tags FROM Tags_tasks")).toLongLong(), blue->objectID().pk);
    QCOMPARE(store.scalar(QStringLiteral("SELECT folders FROM Tasks")).toLongLong(), inbox->objectID().pk);
}

// Deleting a folder or a tag keeps the tasks and empties their links, in memory straight away and
// in the file on save.
void TestObjectStore::deleteNullifiesRelationships()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    ManagedObject *folder = c.insertNewObject(QStringLiteral("Folders"));
    ManagedObject *tag = c.insertNewObject(QStringLiteral("Tags"));
    ManagedObject *a = task(c, QStringLiteral("a"));
    ManagedObject *b = task(c, QStringLiteral("b"));
    a->setToOne(QStringLiteral("folders"), folder);
    b->setToOne(QStringLiteral("folders"), folder);
    a->mutableSet(QStringLiteral("tags")).add(tag);
    QVERIFY(c.save());

    // The deletion runs in a context that did not create these links, so they have to be found
    // through the file.
    auto other = store.newContext();
    ManagedObject *folder2 = other->objectWithURI(folder->uriRepresentation());
    ManagedObject *a2 = other->objectWithURI(a->uriRepresentation());
    other->deleteObject(folder2);
    other->deleteObject(other->objectWithURI(tag->uriRepresentation()));
    QVERIFY(folder2->isDeleted());
    // Checked before the save: the links must already be empty while the deletion is still
    // pending.
    QCOMPARE(a2->toOne(QStringLiteral("folders")), nullptr);
    QVERIFY(a2->toMany(QStringLiteral("tags")).isEmpty());
    QVERIFY(other->save());
    QCOMPARE(store.scalar(QStringLiteral("SELECT COUNT(*) FROM Folders")).toInt(), 0);
    QCOMPARE(store.scalar(QStringLiteral("SELECT COUNT(*) FROM Tasks WHERE folders IS NOT NULL")).toInt(), 0);
    // Rows of the link table have to go with the tag, or they would point to a record that no
    // longer exists.
    QCOMPARE(store.scalar(QStringLiteral("SELECT COUNT(*) FROM Tags_tasks")).toInt(), 0);
    // The context lets go of a deleted record once the save has gone through.
    QVERIFY(!other->registeredObjects().contains(folder2));
}

// A fetch has to answer for the file with this context's pending changes laid over it. Each kind
// of change is tried: records that enter the result, leave it or disappear.
void TestObjectStore::fetchSeesUnsavedInsertsEditsAndDeletes()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    task(c, QStringLiteral("stored open"));
    ManagedObject *edited = task(c, QStringLiteral("stored edited"));
    ManagedObject *gone = task(c, QStringLiteral("stored deleted"));
    task(c, QStringLiteral("stored done"), 1);
    QVERIFY(c.save());

    const FetchRequest open = tasksWhere(QStringLiteral("(complete==NO) && (deleteOnSync==NO)"));
    QCOMPARE(
        titleSet(c.executeFetchRequest(open)), (QSet<QString> { "stored open", "stored edited", "stored deleted" }));
    QCOMPARE(c.countForFetchRequest(open), 3);

    // Of the three open tasks, the edited one stops matching and the deleted one goes; the new
    // task and the reopened one come in. That makes three again, so the count alone would not
    // reveal a missed change and the titles are compared too.
    task(c, QStringLiteral("unsaved new"));
    edited->setValue(QStringLiteral("complete"), 1);
    c.deleteObject(gone);
    ManagedObject *reopened
        = c.executeFetchRequest(tasksWhere(QStringLiteral("title == %@"), { "stored done" })).first();
    reopened->setValue(QStringLiteral("complete"), 0);

    const QSet<QString> expected { "stored open", "unsaved new", "stored done" };
    QCOMPARE(titleSet(c.executeFetchRequest(open)), expected);
    QCOMPARE(c.countForFetchRequest(open), 3);
    // Four tasks are stored; one is deleted and one inserted without saving, which gives four.
    QCOMPARE(c.countForFetchRequest(FetchRequest(QStringLiteral("Tasks"))), 4);
    QVERIFY(c.executeFetchRequest(tasksWhere(QStringLiteral("title == %@"), { "stored deleted" })).isEmpty());
    // A pending deletion hides the record from lookup by URI too, before anything is saved.
    QVERIFY(!c.objectWithURI(gone->uriRepresentation()));

    // Another context still sees the file's state.
    auto other = store.newContext();
    QCOMPARE(titleSet(other->executeFetchRequest(open)),
        (QSet<QString> { "stored open", "stored edited", "stored deleted" }));
    QVERIFY(c.save());
    // Nothing connects these two contexts, so no merge takes place. The second one already has the
    // records registered and must still pick up the saved state when it fetches again.
    QCOMPARE(titleSet(other->executeFetchRequest(open)), expected);

    // A key path into another entity sees that record's unsaved edit too.
    ManagedObject *folder = c.insertNewObject(QStringLiteral("Folders"));
    folder->setValue(QStringLiteral("title"), QStringLiteral("Work"));
    reopened->setToOne(QStringLiteral("folders"), folder);
    QVERIFY(c.save());
    folder->setValue(QStringLiteral("title"), QStringLiteral("Home"));
    // In the file the folder is still called Work. Matching in SQL alone would find the task under
    // the old name and miss it under the new one, so both names are asked for.
    const FetchRequest byFolder = tasksWhere(QStringLiteral("folders.title == %@"), { "Home" });
    QCOMPARE(titles(c.executeFetchRequest(byFolder)), QStringList { "stored done" });
    QCOMPARE(c.countForFetchRequest(byFolder), 1);
    QVERIFY(c.executeFetchRequest(tasksWhere(QStringLiteral("folders.title == %@"), { "Work" })).isEmpty());
}

// The same request runs once with nothing unsaved and once with an unsaved record, and both paths
// must agree on the order, including where the empty title goes.
void TestObjectStore::fetchSortsInSqlAndInMemoryAlike()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    ManagedObject *zulu = c.insertNewObject(QStringLiteral("Folders"));
    zulu->setValue(QStringLiteral("title"), QStringLiteral("zulu"));
    ManagedObject *alpha = c.insertNewObject(QStringLiteral("Folders"));
    alpha->setValue(QStringLiteral("title"), QStringLiteral("Alpha"));
    task(c, QStringLiteral("cherry"))->setToOne(QStringLiteral("folders"), alpha);
    task(c, QStringLiteral("Banana"))->setToOne(QStringLiteral("folders"), zulu);
    task(c, QStringLiteral("apple"))->setToOne(QStringLiteral("folders"), zulu);
    c.insertNewObject(QStringLiteral("Tasks"))->setValue(QStringLiteral("title"), QVariant()); // empty sorts first
    QVERIFY(c.save());

    // Pairs a sort with the titles it must give for the four stored tasks.
    struct Case
    {
        SortDescriptor sort;
        QStringList expected;
    };
    // The default comparison goes by character code, which puts "Banana" (B is 66) before "apple"
    // (a is 97). The other two ignore case and put "apple" first. Descending order is the exact
    // reverse, with the empty title last.
    const QList<Case> cases {
        { { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive },
            { "", "apple", "Banana", "cherry" } },
        { { QStringLiteral("title"), false, SortDescriptor::LocalizedCaseInsensitive },
            { "cherry", "Banana", "apple", "" } },
        { { QStringLiteral("title"), true, SortDescriptor::CaseInsensitive }, { "", "apple", "Banana", "cherry" } },
        { { QStringLiteral("title"), true, SortDescriptor::Default }, { "", "Banana", "apple", "cherry" } },
    };
    for (const Case &testCase : cases) {
        FetchRequest request(QStringLiteral("Tasks"), {}, { testCase.sort });
        QCOMPARE(titles(c.executeFetchRequest(request)), testCase.expected); // in SQL: nothing unsaved
        // A new context for each case, and it is not saved, so the extra task reaches neither the
        // file nor the next case.
        auto other = store.newContext();
        task(*other, QStringLiteral("Apricot"));
        QStringList withNew = testCase.expected;
        // Where "Apricot" belongs. Ignoring case and ascending it follows "" and "apple", at index
        // 2; descending it follows "cherry" and "Banana", again at 2. By character code it stands
        // right after "", at 1, since A comes before B.
        const int at = testCase.sort.comparison == SortDescriptor::Default ? 1 : (testCase.sort.ascending ? 2 : 2);
        withNew.insert(at, QStringLiteral("Apricot"));
        QCOMPARE(titles(other->executeFetchRequest(request)), withNew); // merged with an unsaved insert
    }

    // A key path is sorted in memory: folder title, then title.
    FetchRequest byFolder(QStringLiteral("Tasks"), tasksWhere(QStringLiteral("title != nil")).predicate,
        { { QStringLiteral("folders.title"), true, SortDescriptor::LocalizedCaseInsensitive },
            { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive } });
    // "cherry" is in Alpha, which sorts before zulu; the other two share zulu and are ordered by
    // their own titles. The predicate leaves out the task without a title, and with it a record
    // without a folder.
    QCOMPARE(titles(c.executeFetchRequest(byFolder)), (QStringList { "cherry", "apple", "Banana" }));
}

// The limit applies to the final order, after unsaved changes are taken in. Stored are b, d, f and
// h; with "a" inserted and "b" renamed to "z" the order is a, d, f, h, z, and the first three are
// returned.
void TestObjectStore::fetchLimitAcrossStoredAndUnsaved()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    for (const char *t : { "b", "d", "f", "h" })
        task(c, QString::fromLatin1(t));
    QVERIFY(c.save());
    task(c, QStringLiteral("a"));
    c.executeFetchRequest(tasksWhere(QStringLiteral("title == 'b'")))
        .first()
        ->setValue(QStringLiteral("title"), QStringLiteral("z"));
    FetchRequest request(QStringLiteral("Tasks"), {}, { { QStringLiteral("title"), true, SortDescriptor::Default } });
    request.fetchLimit = 3;
    QCOMPARE(titles(c.executeFetchRequest(request)), (QStringList { "a", "d", "f" }));
    // A count honours the limit as well: five tasks match, and the answer is 3.
    QCOMPARE(c.countForFetchRequest(request), 3);
}

// A request that cannot be run must be told apart from one that finds nothing, so each failure is
// checked through the error and not by the empty list alone.
void TestObjectStore::brokenPredicateIsAnError()
{
    ObjectStoreFixture store;
    task(*store.context, QStringLiteral("x"));
    QVERIFY(store.context->save());
    Error error;
    // Built directly instead of parsed, so the unknown key comes to light when the request runs.
    const FetchRequest request(QStringLiteral("Tasks"), Predicate::equals(QStringLiteral("noSuchKey"), 1));
    QVERIFY(store.context->executeFetchRequest(request, &error).isEmpty());
    QVERIFY(!error.isNull());
    Error countError;
    // A failed count returns -1, because 0 would be a valid answer.
    QCOMPARE(store.context->countForFetchRequest(request, &countError), -1);
    QVERIFY(!countError.isNull());
    Error entityError;
    QVERIFY(store.context->executeFetchRequest(FetchRequest(QStringLiteral("Nope")), &entityError).isEmpty());
    QCOMPARE(entityError.code(), int(Error::QueryFailed));
}

// A record's changes are measured against its last saved state. Setting a value back removes its
// entry, which matters to whoever uses changedValues to decide whether there is something to save.
void TestObjectStore::changedValuesForgetChangedBack()
{
    ObjectStoreFixture store;
    ManagedObject *folder = store.context->insertNewObject(QStringLiteral("Folders"));
    ManagedObject *t = task(*store.context, QStringLiteral("original"));
    QVERIFY(store.context->save());
    QVERIFY(t->changedValues().isEmpty());

    t->setValue(QStringLiteral("title"), QStringLiteral("renamed"));
    t->setToOne(QStringLiteral("folders"), folder);
    QCOMPARE(t->changedValues().keys().size(), 2);
    QCOMPARE(t->changedValues().value(QStringLiteral("title")).toString(), QStringLiteral("renamed"));
    QCOMPARE(t->committedValue(QStringLiteral("title")).toString(), QStringLiteral("original"));
    // Both an attribute and a link are put back, since both must be compared with the saved state.
    t->setValue(QStringLiteral("title"), QStringLiteral("original"));
    t->setToOne(QStringLiteral("folders"), nullptr);
    QVERIFY(t->changedValues().isEmpty());

    // After a save the new value is the base: nothing counts as changed and committedValue returns
    // what was just written.
    t->setValue(QStringLiteral("notes"), QStringLiteral("n"));
    QVERIFY(store.context->save());
    QVERIFY(t->changedValues().isEmpty());
    QCOMPARE(t->committedValue(QStringLiteral("notes")).toString(), QStringLiteral("n"));
}

// Changes made between two passes of the event loop are gathered and announced together, with one
// entry for each record however often it was edited.
void TestObjectStore::changesAreAnnouncedOncePerTurn()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    ManagedObject *kept = task(c, QStringLiteral("kept"));
    ManagedObject *removed = task(c, QStringLiteral("removed"));
    QVERIFY(c.save());
    QSignalSpy spy(&c, &ManagedObjectContext::objectsDidChange);
    // Lets the announcement of the setup go out and discards it, so that the counts below start at
    // zero.
    QCoreApplication::processEvents();
    spy.clear();

    kept->setValue(QStringLiteral("title"), QStringLiteral("k1"));
    kept->setValue(QStringLiteral("star"), 1);
    ManagedObject *fresh = task(c, QStringLiteral("fresh"));
    c.deleteObject(removed);
    ManagedObject *transient = task(c, QStringLiteral("transient"));
    c.deleteObject(transient); // inserted and deleted in one turn: never announced
    // Nothing is sent while the edits are being made. The next line runs the event loop, which is
    // what delivers the announcement.
    QCOMPARE(spy.count(), 0);
    QTRY_COMPARE(spy.count(), 1);
    const auto changes = spy.at(0).at(0).value<ObjectsDidChange>();
    QCOMPARE(changes.updated, QSet<ManagedObject *> { kept });
    QCOMPARE(changes.inserted, QSet<ManagedObject *> { fresh });
    QCOMPARE(changes.deleted, QSet<ManagedObject *> { removed });

    kept->setValue(QStringLiteral("title"), QStringLiteral("k2"));
    // Sends the gathered changes immediately, for callers that cannot wait for the event loop.
    c.processPendingChanges();
    QCOMPARE(spy.count(), 2);
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 2); // the posted event finds nothing left

    // A new record whose insertion has been announced reports its later edits as updates, before any save.
    fresh->setValue(QStringLiteral("title"), QStringLiteral("renamed before saving"));
    c.processPendingChanges();
    QCOMPARE(spy.count(), 3);
    const auto later = spy.at(2).at(0).value<ObjectsDidChange>();
    QCOMPARE(later.updated, QSet<ManagedObject *> { fresh });
    QVERIFY(later.inserted.isEmpty());
}

// A primitive value skips the announcement and the undo step but still marks the record as
// changed, so the next save writes it.
void TestObjectStore::primitiveValuesAreSavedButNotAnnounced()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    UndoManager undo;
    c.setUndoManager(&undo);
    ManagedObject *t = task(c, QStringLiteral("t"));
    QVERIFY(c.save());
    // The insertion of the task was undoable. Clearing it makes canUndo() below answer for the
    // primitive value alone.
    undo.removeAllActions();
    QSignalSpy spy(&c, &ManagedObjectContext::objectsDidChange);
    QCoreApplication::processEvents();
    spy.clear();

    const QDateTime stamp(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    t->setPrimitiveValue(QStringLiteral("modifiedDate"), stamp);
    // Both ways of sending changes are tried, at once and through the event loop, so a late
    // announcement would be caught as well.
    c.processPendingChanges();
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 0);
    QVERIFY(!undo.canUndo());
    QVERIFY(c.hasChanges());
    QVERIFY(c.save());
    QCOMPARE(
        store.scalar(QStringLiteral("SELECT modifiedDate FROM Tasks")).toDouble(), double(stamp.toSecsSinceEpoch()));
}

// A save is all or nothing: if one record is refused, the others must not be written either, and
// the context must keep its changes so that the save can be repeated.
void TestObjectStore::failedSaveWritesNothingAndKeepsChanges()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    ManagedObject *existing = task(c, QStringLiteral("existing"));
    QVERIFY(c.save());
    // The trigger makes SQLite itself refuse one particular insert in the middle of a save, while
    // the edit and the other insert are acceptable. Its message is searched for in the error
    // below.
    QVERIFY(store.execRaw(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Tasks WHEN NEW.title = 'boom' "
                                         "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")));
    existing->setValue(QStringLiteral("title"), QStringLiteral("edited"));
    ManagedObject *ok = task(c, QStringLiteral("fine"));
    ManagedObject *bad = task(c, QStringLiteral("boom"));
    QSignalSpy saved(&c, &ManagedObjectContext::didSave);

    Error error;
    QVERIFY(!c.save(&error));
    QCOMPARE(error.code(), int(Error::SaveFailed));
    QVERIFY(error.localizedDescription().contains(QStringLiteral("refused by trigger")));
    QCOMPARE(saved.count(), 0);
    // One row with its old title: neither the valid insert nor the edit of the existing task is
    // left behind.
    QCOMPARE(store.scalar(QStringLiteral("SELECT COUNT(*) FROM Tasks")).toInt(), 1);
    QCOMPARE(store.scalar(QStringLiteral("SELECT title FROM Tasks")).toString(), QStringLiteral("existing"));
    // The new records keep their temporary identities. Had one become permanent, it would name a
    // row that was rolled back.
    QVERIFY(ok->objectID().isTemporary() && bad->isInserted());
    QVERIFY(existing->isUpdated());
    QCOMPARE(c.insertedObjects().size(), 2);

    // Removing the cause is enough; the same pending changes then go through and make three rows
    // out of one.
    bad->setValue(QStringLiteral("title"), QStringLiteral("defused"));
    QVERIFY(c.save());
    QCOMPARE(saved.count(), 1);
    QCOMPARE(store.scalar(QStringLiteral("SELECT COUNT(*) FROM Tasks")).toInt(), 3);
    QCOMPARE(
        store.scalar(QStringLiteral("SELECT title FROM Tasks WHERE Z_PK = %1").arg(existing->objectID().pk)).toString(),
        QStringLiteral("edited"));
    QVERIFY(!c.hasChanges());
    QVERIFY(c.save()); // nothing to do
    // Still 1: a save without changes reports success but sends no didSave.
    QCOMPARE(saved.count(), 1);
}

// A new record has a temporary identity until it is saved. The object stays the same across the
// save, but its identity and URI change.
void TestObjectStore::identitiesBecomePermanentOnSave()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    ManagedObject *folder = c.insertNewObject(QStringLiteral("Folders"));
    ManagedObject *t = task(c, QStringLiteral("t"));
    t->setToOne(QStringLiteral("folders"), folder); // both temporary: the link is written after both rows
    const QUrl temporary = t->uriRepresentation();
    QVERIFY(t->objectID().isTemporary());
    // The path tells the two kinds apart: "t" before the identifier while it is temporary, "p"
    // before the primary key once it is stored.
    QVERIFY(temporary.path().contains(QStringLiteral("/Tasks/t")));
    QCOMPARE(c.objectWithURI(temporary), t);
    QSignalSpy saved(&c, &ManagedObjectContext::didSave);
    QVERIFY(c.save());

    // Read after the save on purpose, as a copy taken earlier would hold the temporary identity.
    const ObjectID id = t->objectID();
    QVERIFY(!id.isTemporary() && id.pk > 0);
    QCOMPARE(t->uriRepresentation().path(), QStringLiteral("/Tasks/p%1").arg(id.pk));
    QCOMPARE(c.objectWithURI(t->uriRepresentation()), t);
    // The temporary URI stops resolving, so a URI that is to be kept has to be taken after the
    // save.
    QVERIFY(!c.objectWithURI(temporary));
    QCOMPARE(store.scalar(QStringLiteral("SELECT folders FROM Tasks")).toLongLong(), folder->objectID().pk);
    const auto note = saved.at(0).at(0).value<SaveNotification>();
    QCOMPARE(note.inserted.size(), 2);
    // One entry for the folder and one for the task, so a receiver can replace the temporary
    // identities it knows.
    QCOMPARE(note.permanentIDs.size(), 2);
    // The record is looked up by identity instead of position. Its link must already carry the
    // folder's permanent identity, since another context could make nothing of a temporary one.
    for (const auto &record : note.inserted)
        if (record.id == id)
            QCOMPARE(record.values.value(QStringLiteral("folders")).value<ObjectID>(), folder->objectID());
}

// A URI that leads nowhere gives null, whether the record was deleted, the store is another one,
// the URI is malformed or the entity is unknown.
void TestObjectStore::objectWithURIOfDeletedRecordIsNull()
{
    ObjectStoreFixture store;
    ManagedObject *t = task(*store.context, QStringLiteral("doomed"));
    QVERIFY(store.context->save());
    const QUrl uri = t->uriRepresentation();
    auto other = store.newContext();
    // Shows that the URI did resolve before the deletion, so the nulls below mean something.
    QVERIFY(other->objectWithURI(uri));
    store.context->deleteObject(t);
    QVERIFY(store.context->save());

    QVERIFY(!store.context->objectWithURI(uri));
    QVERIFY(!store.newContext()->objectWithURI(uri));
    // Entity and key stay valid and only the store's identifier differs, so the host has to be
    // checked as well as the path.
    QUrl foreign = uri;
    foreign.setHost(QStringLiteral("00000000-0000-0000-0000-000000000000"));
    QVERIFY(!store.context->objectWithURI(foreign));
    QVERIFY(!store.context->objectWithURI(QUrl(QStringLiteral("x-brevion://nonsense"))));
    QVERIFY(!store.context->objectWithURI(QUrl(QStringLiteral("https://example.org/Tasks/p1"))));
    QUrl wrongEntity = uri;
    wrongEntity.setPath(QStringLiteral("/Nope/p1"));
    QVERIFY(!store.context->objectWithURI(wrongEntity));
}

// The fixture's context keeps the policy it came with: when another context has saved the same
// record in between, the stored record wins as a whole and the unsaved edits to it are dropped.
void TestObjectStore::rollbackPolicyKeepsStoredState()
{
    ObjectStoreFixture store;
    ManagedObject *t = task(*store.context, QStringLiteral("start"));
    t->setValue(QStringLiteral("notes"), QStringLiteral("start notes"));
    QVERIFY(store.context->save());

    auto sync = store.newContext();
    sync->setMergePolicy(ManagedObjectContext::MergePolicy::StoreTrumpsProperty);
    ManagedObject *s = sync->objectWithURI(t->uriRepresentation());
    QCOMPARE(s->stringValue(QStringLiteral("title")), QStringLiteral("start"));

    s->setValue(QStringLiteral("title"), QStringLiteral("from sync"));
    QVERIFY(sync->save());
    t->setValue(QStringLiteral("title"), QStringLiteral("from user"));
    // The other context did not touch the notes. They go back to the stored text all the same,
    // which shows that this policy works by record and not by key.
    t->setValue(QStringLiteral("notes"), QStringLiteral("user notes"));
    QVERIFY(store.context->save()); // rollback: the user's edits to that record are dropped
    QCOMPARE(t->stringValue(QStringLiteral("title")), QStringLiteral("from sync"));
    QCOMPARE(t->stringValue(QStringLiteral("notes")), QStringLiteral("start notes"));
    QVERIFY(t->changedValues().isEmpty());
    QCOMPARE(store.scalar(QStringLiteral("SELECT title FROM Tasks")).toString(), QStringLiteral("from sync"));
    QCOMPARE(store.scalar(QStringLiteral("SELECT notes FROM Tasks")).toString(), QStringLiteral("start notes"));

    // Having taken the stored state, the next edit saves without a conflict.
    t->setValue(QStringLiteral("title"), QStringLiteral("second try"));
    QVERIFY(store.context->save());
    QCOMPARE(store.scalar(QStringLiteral("SELECT title FROM Tasks")).toString(), QStringLiteral("second try"));
}

// With this policy a conflict is settled key by key: the stored value wins where both sides
// changed something, and edits to other keys are kept.
void TestObjectStore::storeTrumpsPropertyMergesPerKey()
{
    ObjectStoreFixture store;
    ManagedObject *t = task(*store.context, QStringLiteral("start"));
    QVERIFY(store.context->save());
    auto sync = store.newContext();
    sync->setMergePolicy(ManagedObjectContext::MergePolicy::StoreTrumpsProperty);
    // Resolved before the user's save, so that s rests on the older state and its own save meets a
    // conflict.
    ManagedObject *s = sync->objectWithURI(t->uriRepresentation());
    QVERIFY(s);

    t->setValue(QStringLiteral("title"), QStringLiteral("user title"));
    QVERIFY(store.context->save());
    s->setValue(QStringLiteral("title"), QStringLiteral("sync title"));
    // Only this side changed the star, so it survives the merge, while the title changed on both
    // sides goes to the stored value.
    s->setValue(QStringLiteral("star"), 1);
    QVERIFY(sync->save());
    QCOMPARE(s->stringValue(QStringLiteral("title")), QStringLiteral("user title"));
    QCOMPARE(store.scalar(QStringLiteral("SELECT title FROM Tasks")).toString(), QStringLiteral("user title"));
    QCOMPARE(store.scalar(QStringLiteral("SELECT star FROM Tasks")).toInt(), 1);
    // The row's version after three writes: 1 for the insert, 2 for the user's title and 3 for the
    // merged save.
    QCOMPARE(store.scalar(QStringLiteral("SELECT Z_OPT FROM Tasks")).toInt(), 3);
}

namespace {
// Runs a context on its own thread, as the sync does: it edits, inserts and deletes, then saves.
class SyncWorker : public QObject
{
    Q_OBJECT
public:
    // Records are passed as URIs because objects belong to their context; the worker looks up its
    // own. The two pointers are borrowed and must stay valid until the thread has ended.
    SyncWorker(PersistentStoreCoordinator *coordinator, ManagedObjectContext *working, QUrl edit, QUrl remove)
        : m_coordinator(coordinator)
        , m_working(working)
        , m_edit(std::move(edit))
        , m_remove(std::move(remove))
    { }
    // Written on the worker's thread without a lock, so the test reads it only after waiting for
    // that thread to end.
    bool ok = false;

public Q_SLOTS:
    void run()
    {
        // Created inside run() so that it belongs to the thread that uses it; the constructor
        // still runs on the test's thread.
        ManagedObjectContext context(m_coordinator);
        context.setMergePolicy(ManagedObjectContext::MergePolicy::StoreTrumpsProperty);
        // The working context lives on the test's thread and the signal is sent from this one, so
        // Qt queues the call and the merge runs where its objects are used. It has to be connected
        // before save, which sends the signal.
        connect(
            &context, &ManagedObjectContext::didSave, m_working, &ManagedObjectContext::mergeChangesFromContextDidSave);
        ManagedObject *edited = context.objectWithURI(m_edit);
        ManagedObject *removed = context.objectWithURI(m_remove);
        // value(0) gives null for an empty list, where first() would require an element; the next
        // check covers it.
        ManagedObject *folder = context.executeFetchRequest(FetchRequest(QStringLiteral("Folders"))).value(0);
        if (!edited || !removed || !folder)
            return;
        edited->setValue(QStringLiteral("title"), QStringLiteral("renamed by sync"));
        context.deleteObject(removed);
        ManagedObject *added = context.insertNewObject(QStringLiteral("Tasks"));
        added->setValue(QStringLiteral("title"), QStringLiteral("downloaded"));
        added->setToOne(QStringLiteral("folders"), folder);
        // The test may see the merged title before this assignment happens, because didSave goes
        // out during save.
        ok = context.save();
        Q_EMIT finished();
    }
Q_SIGNALS:
    void finished();

private:
    PersistentStoreCoordinator *m_coordinator;
    ManagedObjectContext *m_working;
    QUrl m_edit, m_remove;
};
} // namespace

// A save on another thread must reach this context's objects, sets and fetches, without counting
// as an unsaved change or an undo step here.
void TestObjectStore::mergeFromAnotherThread()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    UndoManager undo;
    c.setUndoManager(&undo);
    ManagedObject *folder = c.insertNewObject(QStringLiteral("Folders"));
    ManagedObject *edit = task(c, QStringLiteral("edit me"));
    ManagedObject *remove = task(c, QStringLiteral("remove me"));
    edit->setToOne(QStringLiteral("folders"), folder);
    remove->setToOne(QStringLiteral("folders"), folder);
    QVERIFY(c.save());
    // Also loads the set, so the merge has to update members already in memory and cannot leave
    // that to a later read.
    QCOMPARE(folder->toMany(QStringLiteral("tasks")).size(), 2);
    QCoreApplication::processEvents();
    undo.removeAllActions();
    QSignalSpy spy(&c, &ManagedObjectContext::objectsDidChange);

    QThread thread;
    SyncWorker worker(store.coordinator.get(), &c, edit->uriRepresentation(), remove->uriRepresentation());
    // Must happen before the thread starts: run() is then called on the new thread, because that
    // is where the worker lives.
    worker.moveToThread(&thread);
    connect(&thread, &QThread::started, &worker, &SyncWorker::run);
    thread.start();
    // Waits by running this thread's event loop, which the queued merge needs in order to be
    // delivered. Blocking in thread.wait() at this point would hold the merge back.
    QTRY_VERIFY(edit->stringValue(QStringLiteral("title")) == QLatin1String("renamed by sync"));
    thread.quit();
    QVERIFY(thread.wait(10000));
    QVERIFY(worker.ok);

    // The object is still valid to ask after the merge, although the context no longer lists it.
    QVERIFY(remove->isDeleted());
    QVERIFY(!c.registeredObjects().contains(remove));
    const auto members = folder->toMany(QStringLiteral("tasks"));
    QCOMPARE(titleSet(members), (QSet<QString> { "renamed by sync", "downloaded" }));
    QCOMPARE(titleSet(c.executeFetchRequest(FetchRequest(QStringLiteral("Tasks")))),
        (QSet<QString> { "renamed by sync", "downloaded" }));
    QVERIFY(!c.hasChanges());
    QVERIFY(edit->changedValues().isEmpty());
    QVERIFY(!undo.canUndo());

    QTRY_VERIFY(!spy.isEmpty());
    // The merge may be announced in more than one signal, so the sets are joined before they are
    // checked.
    ObjectsDidChange all;
    for (const auto &args : spy) {
        const auto changes = args.at(0).value<ObjectsDidChange>();
        all.inserted |= changes.inserted;
        all.updated |= changes.updated;
        all.deleted |= changes.deleted;
    }
    QVERIFY(all.updated.contains(edit));
    QVERIFY(all.deleted.contains(remove));
    QCOMPARE(titles(QList<ManagedObject *>(all.inserted.cbegin(), all.inserted.cend())), QStringList { "downloaded" });

    // The merged state is this context's new base: its next save meets no conflict.
    edit->setValue(QStringLiteral("notes"), QStringLiteral("after merge"));
    QVERIFY(c.save());
    QCOMPARE(store.scalar(QStringLiteral("SELECT title FROM Tasks WHERE notes = 'after merge'")).toString(),
        QStringLiteral("renamed by sync"));
}

// A merge takes the saved values for keys this context has not edited and leaves its own unsaved
// edits alone.
void TestObjectStore::mergeKeepsOwnUnsavedEdits()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    ManagedObject *t = task(c, QStringLiteral("title"));
    QVERIFY(c.save());
    auto sync = store.newContext();
    // Both contexts live on this thread, so the merge runs inside sync->save() and the results can
    // be checked right after it.
    connect(sync.get(), &ManagedObjectContext::didSave, &c, &ManagedObjectContext::mergeChangesFromContextDidSave);
    ManagedObject *s = sync->objectWithURI(t->uriRepresentation());

    t->setValue(QStringLiteral("notes"), QStringLiteral("typed by user"));
    s->setValue(QStringLiteral("title"), QStringLiteral("from service"));
    s->setValue(QStringLiteral("notes"), QStringLiteral("service notes"));
    QVERIFY(sync->save());
    QCOMPARE(t->stringValue(QStringLiteral("title")), QStringLiteral("from service"));
    QCOMPARE(t->stringValue(QStringLiteral("notes")), QStringLiteral("typed by user"));
    QCOMPARE(t->changedValues().keys(), QStringList { "notes" });
    // The user's text stays, but the value it is compared with is now the service's. The edit
    // therefore remains pending against the new base.
    QCOMPARE(t->committedValue(QStringLiteral("notes")).toString(), QStringLiteral("service notes"));
}

// Each pass of the event loop closes one undo step, so processEvents() below marks where one step
// ends and the next begins.
void TestObjectStore::undoAndRedoPerTurn()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    UndoManager undo;
    c.setUndoManager(&undo);
    ManagedObject *folder = c.insertNewObject(QStringLiteral("Folders"));
    ManagedObject *tag = c.insertNewObject(QStringLiteral("Tags"));
    ManagedObject *t = task(c, QStringLiteral("one"));
    QVERIFY(c.save());
    undo.removeAllActions();

    // Turn 1: two edits; turn 2: relationship edits.
    t->setValue(QStringLiteral("title"), QStringLiteral("two"));
    t->setValue(QStringLiteral("star"), 1);
    QCoreApplication::processEvents();
    t->setToOne(QStringLiteral("folders"), folder);
    t->mutableSet(QStringLiteral("tags")).add(tag);
    QCoreApplication::processEvents();
    QVERIFY(undo.canUndo());

    // Takes back the folder and the tag together, on both ends of each link, and leaves the
    // earlier step with the title alone.
    undo.undo();
    QCOMPARE(t->toOne(QStringLiteral("folders")), nullptr);
    QVERIFY(folder->toMany(QStringLiteral("tasks")).isEmpty());
    QVERIFY(t->toMany(QStringLiteral("tags")).isEmpty());
    QCOMPARE(t->stringValue(QStringLiteral("title")), QStringLiteral("two"));
    undo.undo();
    QCOMPARE(t->stringValue(QStringLiteral("title")), QStringLiteral("one"));
    QCOMPARE(t->value(QStringLiteral("star")), QVariant(0));
    QVERIFY(!undo.canUndo());
    // Undoing back to the saved state leaves nothing to save.
    QVERIFY(t->changedValues().isEmpty());

    undo.redo();
    QCOMPARE(t->stringValue(QStringLiteral("title")), QStringLiteral("two"));
    undo.redo();
    QCOMPARE(t->toOne(QStringLiteral("folders")), folder);
    QCOMPARE(tag->toMany(QStringLiteral("tasks")), QList<ManagedObject *> { t });
    QVERIFY(!undo.canRedo());
    undo.undo();
    // Takes effect at once: the redo step is gone before the event loop has run.
    t->setValue(QStringLiteral("notes"), QStringLiteral("new edit clears redo"));
    QVERIFY(!undo.canRedo());
}

// Undo of an insertion deletes the record and undo of a deletion brings it back, in both cases as
// the same object, so pointers held by the test stay usable.
void TestObjectStore::undoOfInsertDeleteAndAfterSave()
{
    ObjectStoreFixture store;
    auto &c = *store.context;
    UndoManager undo;
    c.setUndoManager(&undo);
    ManagedObject *kept = task(c, QStringLiteral("kept"));
    QVERIFY(c.save());
    QCoreApplication::processEvents();
    undo.removeAllActions();

    ManagedObject *fresh = task(c, QStringLiteral("fresh"));
    QCoreApplication::processEvents();
    undo.undo();
    QVERIFY(fresh->isDeleted());
    QCOMPARE(titles(c.executeFetchRequest(FetchRequest(QStringLiteral("Tasks")))), QStringList { "kept" });
    undo.redo();
    QVERIFY(!fresh->isDeleted());
    QCOMPARE(c.countForFetchRequest(FetchRequest(QStringLiteral("Tasks"))), 2);

    c.deleteObject(kept);
    QCoreApplication::processEvents();
    undo.undo();
    QVERIFY(!kept->isDeleted());
    // Both the re-inserted task and the restored one must be fit to save after going back and
    // forth, which gives two rows.
    QVERIFY(c.save());
    QCOMPARE(store.scalar(QStringLiteral("SELECT COUNT(*) FROM Tasks")).toInt(), 2);

    // Undo after a save is a new change of its own.
    kept->setValue(QStringLiteral("title"), QStringLiteral("saved edit"));
    QCoreApplication::processEvents();
    // Saving keeps the undo steps. Undoing the saved edit puts the old title back in memory, and a
    // second save is needed to write it.
    QVERIFY(c.save());
    undo.undo();
    QVERIFY(c.hasChanges());
    QCOMPARE(kept->stringValue(QStringLiteral("title")), QStringLiteral("kept"));
    QVERIFY(c.save());
    QCOMPARE(
        store.scalar(QStringLiteral("SELECT title FROM Tasks WHERE Z_PK = %1").arg(kept->objectID().pk)).toString(),
        QStringLiteral("kept"));
}

// Classes with Q_OBJECT that are declared in a .cpp file need their moc output included in that
// same file, after the declarations, as done right below.
BREVION_TEST_MAIN_CORE(TestObjectStore)
#include "tst_objectstore.moc"
