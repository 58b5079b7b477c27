// Predicates over a real store file: every list query the program uses picks the expected records both in memory
// and in SQL, the empty-value rules hold both ways, values never become SQL text, [c]/[d] fold alike in SQLite and
// in memory, and a randomised cross-check keeps the two evaluators in step.
#include "common/TestEnvironment.h"

#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Predicate.h"
#include "store/UnicodeFolding.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTimeZone>

#include <sqlite3.h>

#include <algorithm>
#include <memory>

namespace {

// Every fixture and generated date is an offset from this fixed UTC instant, so which records
// count as due never depends on the clock or the time zone of the machine.
const QDateTime now(QDate(2024, 3, 1), QTime(12, 0), QTimeZone::utc());

// A store in its own folder, plus a second raw connection on which compiled predicates run as written.
struct Store
{
    // A constructor cannot report failure to its caller, and no test makes sense without a store,
    // so a failed open aborts the run with the store's own error text.
    explicit Store(const QString &name)
    {
        const QString folder = brevion::test::freshFolder(name);
        Error error;
        if (!coordinator.addStore(folder + QStringLiteral("/Brevion.bvn"), &error))
            qFatal("store: %s", qPrintable(error.toString()));
        moc = std::make_unique<ManagedObjectContext>(&coordinator);
    }
    // Closes the raw connection only if sqlMatches or a test opened one. This body runs before the
    // members are destroyed, so the coordinator still exists at that point.
    ~Store()
    {
        if (db)
            sqlite3_close_v2(db);
    }

    // Creates the record in the context and sets its values by key. The hash yields its keys in no
    // fixed order, so no value may depend on another having been set first. The record has no row
    // for the raw connection to see until save() has run.
    ManagedObject *insert(const QString &entity, const QVariantHash &values)
    {
        ManagedObject *o = moc->insertNewObject(entity);
        for (auto it = values.begin(); it != values.end(); ++it)
            o->setValue(it.key(), it.value());
        return o;
    }
    // Has to run between the last insert and the first sqlMatches call, because the raw connection
    // reads the store file and not the context's objects.
    void save()
    {
        Error error;
        if (!moc->save(&error))
            qFatal("save: %s", qPrintable(error.toString()));
        moc->processPendingChanges();
    }
    QList<ManagedObject *> all(const QString &entity) { return moc->executeFetchRequest(FetchRequest(entity)); }

    // The rows the compiled predicate selects, by row id; false with the reason when it does not compile or run.
    bool sqlMatches(const Predicate &p, const QString &entity, QSet<qint64> &rows, QString *sqlText = nullptr)
    {
        // The connection is opened on first use and kept for later calls; the destructor closes
        // it. It comes from the coordinator rather than from a plain sqlite3_open.
        if (!db)
            db = coordinator.openConnection();
        SqlFragment f;
        Error error;
        // When compiling fails, the caller's rows stay as they were and sqlText carries the
        // compile error instead of a query, so a test can print the same variable in both cases.
        if (!p.compileSql(*ManagedObjectModel::shared().entity(entity), f, &error)) {
            if (sqlText)
                *sqlText = error.toString();
            return false;
        }
        // The compiled fragment names the main table t0, so the alias here must stay as it is. The
        // three texts go through one arg() call, which replaces all markers in a single pass; a
        // percent sign followed by a digit inside f.where is therefore not taken for another
        // marker.
        const QString q = QStringLiteral("SELECT t0.\"Z_PK\" FROM \"%1\" t0 %2 WHERE %3")
                              .arg(entity, f.joins.join(QLatin1Char(' ')), f.where);
        if (sqlText)
            *sqlText = q;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare16_v2(db, q.utf16(), -1, &stmt, nullptr) != SQLITE_OK) {
            if (sqlText)
                *sqlText += QLatin1String(" -> ") + QString::fromUtf8(sqlite3_errmsg(db));
            return false;
        }
        // SQLite numbers its parameters from 1 while the list starts at 0, hence i + 1. The binds
        // must be in the order in which the question marks appear in the joins and the condition.
        for (int i = 0; i < f.binds.size(); ++i) {
            const QVariant &v = f.binds.at(i);
            // Only these four types are accepted. An invalid variant or a plain int ends in
            // qFatal, so a compiler change that starts to emit another bind type shows up at once
            // instead of leaving a parameter unbound, which SQLite would treat as NULL.
            switch (v.metaType().id()) {
            case QMetaType::LongLong:
                sqlite3_bind_int64(stmt, i + 1, v.toLongLong());
                break;
            case QMetaType::Double:
                sqlite3_bind_double(stmt, i + 1, v.toDouble());
                break;
            case QMetaType::QString: {
                const QString s = v.toString();
                // The length is in bytes, two for each UTF-16 unit, so an emoji stored as a
                // surrogate pair counts 4. SQLITE_TRANSIENT makes SQLite take its own copy, which
                // is needed because s is gone before the statement is stepped.
                sqlite3_bind_text16(stmt, i + 1, s.utf16(), int(s.size() * 2), SQLITE_TRANSIENT);
                break;
            }
            case QMetaType::QByteArray: {
                const QByteArray b = v.toByteArray();
                sqlite3_bind_blob(stmt, i + 1, b.constData(), int(b.size()), SQLITE_TRANSIENT);
                break;
            }
            default:
                qFatal("unexpected bind type %s", v.typeName());
            }
        }
        rows.clear();
        int rc;
        // The loop stops at the first code that is not a row. Only SQLITE_DONE means the whole
        // result was read; after any other code the function returns false, and rows may then hold
        // part of the answer.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            rows.insert(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE;
    }

    PersistentStoreCoordinator coordinator;
    // Declared after the coordinator so that it is destroyed first, as the context was built on a
    // pointer to the coordinator.
    std::unique_ptr<ManagedObjectContext> moc;
    sqlite3 *db = nullptr;
};

// Evaluates the objects one at a time and collects their pk, the same number sqlMatches reads from
// Z_PK, so both results can be compared as sets. The objects must have been saved for that to
// hold. An object whose evaluation fails counts as not matching, and the reason goes to error.
QSet<qint64> memoryMatches(const Predicate &p, const QList<ManagedObject *> &objects, Error *error = nullptr)
{
    QSet<qint64> rows;
    for (ManagedObject *o : objects)
        if (p.evaluate(o, error))
            rows.insert(o->objectID().pk);
    return rows;
}

// Turns row ids into sorted titles, which makes a failed comparison readable and independent of
// fetch order. Two rows with the same title give two entries. An id that belongs to none of the
// given objects adds nothing, so objects should be the full list of the entity.
QStringList titles(const QSet<qint64> &rows, const QList<ManagedObject *> &objects)
{
    QStringList out;
    for (ManagedObject *o : objects)
        if (rows.contains(o->objectID().pk))
            out << o->value(QStringLiteral("title")).toString();
    std::sort(out.begin(), out.end());
    return out;
}

// Expected lists are written in whatever order reads best and sorted here by the same comparison
// titles() uses.
QStringList sorted(QStringList l)
{
    std::sort(l.begin(), l.end());
    return l;
}

} // namespace

// The slots share one fixture store, built once in initTestCase, so a slot that changes it must
// put it back, as unsavedRecordMatchesNoRow does. The folding and cross-check tests fill stores of
// their own, which keeps their records out of the expected lists of programQueries.
class TestPredicate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void programQueries_data();
    void programQueries();
    void valuesStayValues();
    void foldingAgreesInSqlite();
    void listQueryUsesIndex();
    void unsavedRecordMatchesNoRow();
    void errorsBothWays();
    void crossCheck();
    void matcherAgreesWithFolding();

private:
    std::unique_ptr<Store> m_store;
    // These two records belong to m_store's context and are used as %@ arguments in
    // programQueries_data, so they are usable only between initTestCase and cleanupTestCase.
    ManagedObject *m_inbox = nullptr;
    ManagedObject *m_home = nullptr;
};

void TestPredicate::initTestCase()
{
    m_store = std::make_unique<Store>(QStringLiteral("fixture"));
    Store &s = *m_store;
    // Offsets are in seconds: d(-3600) is an hour before now, d(0) exactly now, d(86400) a day
    // later.
    auto d = [](qint64 secs) { return QVariant(now.addSecs(secs)); };
    m_inbox = s.insert(
        "Folders", { { "title", "Inbox" }, { "folderID", 0 }, { "archived", 0 }, { "markedForDeletion", 0 } });
    ManagedObject *work = s.insert(
        "Folders", { { "title", "Work" }, { "folderID", 17 }, { "archived", 1 }, { "markedForDeletion", 0 } });
    s.insert("Folders", { { "title", "Gone" }, { "folderID", 18 }, { "archived", 0 }, { "markedForDeletion", 1 } });
    m_home = s.insert("Contexts", { { "title", "Home" }, { "contextID", 5 }, { "markedForDeletion", 0 } });
    s.insert("Contexts", { { "title", "Old" }, { "contextID", 6 }, { "markedForDeletion", 1 } });
    auto inbox = QVariant::fromValue(m_inbox);
    auto home = QVariant::fromValue(m_home);
    // Flags are written out in full so each row reads on its own.
    const QVariantHash open { { "complete", 0 }, { "deleteOnSync", 0 }, { "markedDeleted", 0 }, { "isNew", 0 },
        { "reminder", 0 } };
    // The given values replace the default flags, so dueDone turns complete from 0 into 1 and
    // keeps the other four at 0. An invalid QVariant replaces a default as well, which is how
    // emptyFlags ends up with empty flags instead of zeros. The title goes in last and wins over
    // any title in values.
    auto task = [&](const char *title, QVariantHash values) {
        QVariantHash all = open;
        for (auto it = values.begin(); it != values.end(); ++it)
            all.insert(it.key(), it.value());
        all.insert("title", QString::fromUtf8(title));
        s.insert("Tasks", all);
    };
    // Has a start date but no due date, so the today queries can find it only through the
    // startDate half of their condition.
    task("startedHere",
        { { "startDate", d(-3600) }, { "isCurrentLocation", 1 }, { "folders", inbox }, { "contexts", home } });
    task("dueDone",
        { { "dueDate", d(-7200) }, { "complete", 1 }, { "isCurrentLocation", 0 },
            { "folders", QVariant::fromValue(work) } });
    // Due at exactly now, which fails if <= is ever evaluated as < on either side.
    task("dueNow", { { "dueDate", d(0) }, { "folders", inbox }, { "taskID", 901 } });
    task("future",
        { { "startDate", d(86400) }, { "dueDate", d(2 * 86400) }, { "folders", inbox }, { "contexts", home } });
    task("noDates", { { "isNew", 1 }, { "contextID", 5 } });
    // Trashed and emptied both have deleteOnSync 1 and differ in markedDeleted, which separates
    // the "trash" row of the query table from "trash primed". The isNew flag here also shows that
    // a deleted task is kept out of the tasks to send.
    task("trashed", { { "deleteOnSync", 1 }, { "dueDate", d(-86400) }, { "isNew", 1 } });
    task("emptied", { { "deleteOnSync", 1 }, { "markedDeleted", 1 } });
    task("emptyFlags",
        { { "complete", QVariant() }, { "deleteOnSync", QVariant() }, { "isNew", QVariant() },
            { "reminder", QVariant() }, { "markedDeleted", QVariant() } });
    task("reminderDue", { { "dueDate", d(600) }, { "reminder", 15 } });
    task("reminderLater", { { "dueDate", d(3600) }, { "reminder", 15 } });
    task("reminderNoDue", { { "reminder", 15 } });
    task("Buy Milk", { { "notes", "from the STORE" } });
    task("one task", { { "notes", "Task list" } });
    // The first title contains both kinds of quote and a backslash, the second would close a
    // string literal and add a condition of its own if it were pasted into SQL. The third has no
    // isChecked value, so it must not appear among the checked tags.
    s.insert("Tags", { { "title", QString::fromUtf8("a'b\"c\\") }, { "isChecked", 1 } });
    s.insert("Tags", { { "title", "') OR 1=1 --" }, { "isChecked", 0 } });
    s.insert("Tags", { { "title", "plain" } });
    s.save();
}

void TestPredicate::cleanupTestCase()
{
    m_store.reset();
}

void TestPredicate::programQueries_data()
{
    QTest::addColumn<QString>("entity");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariantMap>("variables");
    QTest::addColumn<QStringList>("expected");
    // One value for each of the two %@ markers in the date conditions, which are filled from left
    // to right.
    const QVariantList at { now, now };
    const QVariantMap none;
    // The outer parentheses keep the two date tests together when further && conditions are
    // appended.
    const QString today = QStringLiteral("(startDate <= %@ || dueDate <= %@)");
    auto row = [&](const char *name, const char *entity, const QString &format, const QVariantList &args,
                   QStringList expected, const QVariantMap &vars = {}) {
        QTest::newRow(name) << QString::fromLatin1(entity) << format << args << vars << sorted(expected);
    };
    // dueDone, due two hours ago and complete, appears here but not in the next row. The pair
    // complete==YES or complete==NO is not always true: a record whose complete is empty meets
    // neither half and stays out.
    row("today badge, completed shown", "Tasks",
        today + " && (deleteOnSync==NO) && ((complete==YES) || (complete==NO))", at,
        { "startedHere", "dueDone", "dueNow" });
    row("today badge", "Tasks", today + " && (complete==NO) && (deleteOnSync==NO)", at, { "startedHere", "dueNow" });
    row("today, location, completed shown", "Tasks",
        today + " && (deleteOnSync==0) && (isCurrentLocation==YES) && ((complete==YES) || (complete==NO))", at,
        { "startedHere" });
    row("today, location", "Tasks", today + " && (complete==NO) && (deleteOnSync==0) && (isCurrentLocation==YES)", at,
        { "startedHere" });
    row("inbox folder", "Tasks", "folders==%@ && (complete==NO) && (deleteOnSync==NO)",
        { QVariant::fromValue(m_inbox) }, { "startedHere", "dueNow", "future" });
    row("inbox folder, completed shown", "Tasks",
        "folders==%@ && (deleteOnSync==NO) && ((complete==YES) || (complete==NO))", { QVariant::fromValue(m_inbox) },
        { "startedHere", "dueNow", "future" });
    // The task "future" has the same context, but its isCurrentLocation was never set to 1, so
    // only startedHere remains.
    row("context", "Tasks", "contexts==%@ && (complete==NO) && (deleteOnSync==NO) && (isCurrentLocation==YES)",
        { QVariant::fromValue(m_home) }, { "startedHere" });
    row("no folder", "Tasks", "folders == nil && deleteOnSync == 1", {}, { "trashed", "emptied" });
    row("trash", "Tasks", "(deleteOnSync==1) && (markedDeleted==0)", {}, { "trashed" });
    row("trash primed", "Tasks", "deleteOnSync == YES", {}, { "trashed", "emptied" });
    row("new tasks to send", "Tasks", "(isNew==%@) && (deleteOnSync=NO)", { 1 }, { "noDates" });
    row("location", "Tasks", "(isCurrentLocation==YES) && (deleteOnSync=0)", {}, { "startedHere" });
    // With reminder 15 the subtraction is 900 seconds. reminderDue is due at now + 600, giving now
    // - 300, which has passed; reminderLater gives 3600 - 900, still 2700 seconds ahead.
    // reminderNoDue has no due date, so its result is empty and not ordered.
    row("reminders", "Tasks", "reminder != 0 AND (dueDate - reminder * 60 <= %@ AND deleteOnSync == NO)", { now },
        { "reminderDue" });
    row("search", "Tasks", "(title contains [c] %@) OR (notes contains [c] %@)", { "store", "store" }, { "Buy Milk" });
    row("search both fields", "Tasks", "(title contains [c] %@) OR (notes contains [c] %@)", { "TASK", "TASK" },
        { "one task" });
    // Without [c] the match is case sensitive. "one task" is found by its title; its notes, "Task
    // list", play no part here.
    row("default smart folder", "Tasks", "title CONTAINS 'task'", {}, { "one task" });
    row("smart folder conditions", "Tasks", "deleteOnSync==0 AND complete==%i AND folders.title == %@", { 0, "Inbox" },
        { "startedHere", "dueNow", "future" });
    row("smart folder not in folder", "Tasks",
        "deleteOnSync==0 AND complete==%i AND folders.title != %@ AND star == NO", { 1, "Inbox" },
        { "dueDone" }); // star is 0 by default; an empty folder title differs from "Inbox" too
    // The limit lies three days after now and "future" is due after two. startedHere is in the
    // same context but has no due date, and an empty date is not <= anything.
    row("smart folder context and relative date", "Tasks", "contexts.title == 'Home' AND dueDate <= %@",
        { QVariant::fromValue(
            RelativeDateValue { now.addDays(3).toSecsSinceEpoch() - 978307200.0, 3 * 86400.0, 0, false }) },
        { "future" });
    row("task lookup", "Tasks", "taskID == $TASK_ID", {}, { "dueNow" }, { { "TASK_ID", 901 } });
    // The id is passed as the text "5" while contextID is an integer; both evaluators have to
    // convert it alike and find the record.
    row("context by id", "Contexts", "contextID == $CONTEXT_ID", {}, { "Home" },
        { { "CONTEXT_ID", QStringLiteral("5") } });
    row("folder by id", "Folders", "folderID == $FOLDER_ID", {}, { "Work" }, { { "FOLDER_ID", 17 } });
    row("folders", "Folders", "markedForDeletion=NO && archived=NO", {}, { "Inbox" });
    row("archived folders", "Folders", "markedForDeletion=NO && archived=YES", {}, { "Work" });
    row("deleted contexts", "Contexts", "markedForDeletion==YES", {}, { "Old" });
    row("checked tags", "Tags", "isChecked==YES", {}, { "a'b\"c\\" });
    row("inbox by title", "Folders", "title == %@", { "Inbox" }, { "Inbox" });
    // Empty values: never 0, never ordered, but equal to nil and unequal to any value.
    row("nil == NO is false", "Tasks", "complete == NO AND deleteOnSync == NO AND title BEGINSWITH 'empty'", {}, {});
    // A flag of 0 fails the first half and a flag of 1 fails the second, so only an empty value
    // can pass both.
    row("nil != 0 is true", "Tasks", "complete != 0 AND complete != 1", {}, { "emptyFlags" });
    row("nil == nil", "Tasks", "complete == nil", {}, { "emptyFlags" });
    row("empty date is not ordered", "Tasks", "(dueDate < %@ OR dueDate >= %@) AND title == 'noDates'", at, {});
    // A comparison with an empty date is false, not unknown, so NOT makes it true and noDates is
    // selected. Plain SQL would yield NULL for both and drop the row, so the compiled condition
    // has to treat empty columns explicitly under NOT. emptyFlags is missing because its
    // deleteOnSync is empty and not equal to 0.
    row("not of an empty comparison is true", "Tasks",
        "NOT (dueDate < %@) AND NOT (startDate >= %@) AND folders == nil AND "
        "deleteOnSync == 0",
        at, { "noDates", "reminderDue", "reminderLater", "reminderNoDue", "Buy Milk", "one task" });
    row("empty arithmetic is empty", "Tasks", "dueDate - reminder * 60 == nil AND title ENDSWITH 'Flags'", {},
        { "emptyFlags" });
}

// Each row is checked against the same handwritten list three times: in memory, through the raw
// connection, and through the context's fetch. Comparing each with the list, and not with one
// another, shows which evaluator went wrong and catches a mistake they share.
void TestPredicate::programQueries()
{
    QFETCH(QString, entity);
    QFETCH(QString, format);
    QFETCH(QVariantList, args);
    QFETCH(QVariantMap, variables);
    QFETCH(QStringList, expected);
    Error error;
    Predicate p = Predicate::parse(format, args, &error);
    QVERIFY2(!p.isNull(), qPrintable(error.toString()));
    // Substitution returns a new predicate and comes after parsing, so the $ names survive the
    // parse as open variables.
    if (!variables.isEmpty())
        p = p.withSubstitutionVariables(variables);
    const QList<ManagedObject *> objects = m_store->all(entity);
    QCOMPARE(titles(memoryMatches(p, objects), objects), expected);
    QSet<qint64> rows;
    QString sql;
    QVERIFY2(m_store->sqlMatches(p, entity, rows, &sql), qPrintable(sql));
    QCOMPARE(titles(rows, objects), expected);
    // The context's own fetch runs the same SQL.
    QSet<qint64> fetched;
    for (ManagedObject *o : m_store->moc->executeFetchRequest(FetchRequest(entity, p)))
        fetched.insert(o->objectID().pk);
    QCOMPARE(titles(fetched, objects), expected);
}

void TestPredicate::valuesStayValues()
{
    const QList<ManagedObject *> tags = m_store->all(QStringLiteral("Tags"));
    for (const QString &title : { QString::fromUtf8("a'b\"c\\"), QStringLiteral("') OR 1=1 --") }) {
        // If the title were pasted into the query, the second one would select further tags or
        // break the syntax; as a bound value it selects exactly the tag with that title.
        const Predicate p = Predicate::parse(QStringLiteral("title == %@"), { title });
        QSet<qint64> rows;
        QString sql;
        QVERIFY(m_store->sqlMatches(p, QStringLiteral("Tags"), rows, &sql));
        QCOMPARE(titles(rows, tags), QStringList { title });
        QCOMPARE(titles(memoryMatches(p, tags), tags), QStringList { title });
        // A right result alone could also come from careful quoting, so the query text is searched
        // for a piece of each title; neither piece may occur in it.
        QVERIFY2(!sql.contains(QLatin1String("1=1")) && !sql.contains(QLatin1String("b\"c")), qPrintable(sql));
    }
}

void TestPredicate::foldingAgreesInSqlite()
{
    Store s(QStringLiteral("folding"));
    // The accented e appears as one character and as e plus a combining mark, written as an escape
    // so the two stay distinguishable. Keep the first one precomposed when editing: if an editor
    // decomposed it, the two tags would become equal and the plain == check below would find both.
    const QStringList words { "Ärger", "ärger", "Arger", "straße", "STRASSE", "Straße", "ǅ", "ǆ", "Ǆ", "é", "e\u0301",
        "É", "İstanbul", "istanbul", "ﬁle", "Ωmega", "ωmega", "😀x", "task" };
    for (const QString &w : words)
        s.insert("Tags", { { "title", w } });
    s.save();
    const QList<ManagedObject *> tags = s.all(QStringLiteral("Tags"));
    const QStringList formats { "title ==[c] %@", "title ==[d] %@", "title ==[cd] %@", "title BEGINSWITH[cd] %@",
        "title CONTAINS[c] %@", "title LIKE[cd] %@", "title < %@", "title >=[c] %@", "title IN[cd] {%@}" };
    // All 9 formats run with all 19 words, 171 predicates in total, each over all 19 tags.
    for (const QString &format : formats) {
        for (const QString &w : words) {
            const Predicate p = Predicate::parse(format, { w });
            QSet<qint64> rows;
            QString sql;
            QVERIFY2(s.sqlMatches(p, QStringLiteral("Tags"), rows, &sql), qPrintable(sql));
            QCOMPARE(titles(rows, tags), titles(memoryMatches(p, tags), tags));
        }
    }
    // A few answers spelled out, so that agreeing on something wrong does not pass.
    auto pick = [&](const QString &format, const QString &w) {
        QSet<qint64> rows;
        s.sqlMatches(Predicate::parse(format, { w }), QStringLiteral("Tags"), rows);
        return titles(rows, tags);
    };
    QCOMPARE(pick("title ==[cd] %@", "arger"), sorted({ "Ärger", "ärger", "Arger" }));
    QCOMPARE(pick("title ==[c] %@", "ärger"), sorted({ "Ärger", "ärger" }));
    QCOMPARE(pick("title ==[c] %@", "ǆ"), sorted({ "ǅ", "ǆ", "Ǆ" }));
    // [d] alone drops the accent but keeps the case, so É is not found here and joins only in the
    // next check, with [cd].
    QCOMPARE(pick("title ==[d] %@", "e"), sorted({ "é", "e\u0301" }));
    QCOMPARE(pick("title ==[cd] %@", "E"), sorted({ "é", "e\u0301", "É" }));
    QCOMPARE(pick("title ==[c] %@", "STRASSE"), QStringList { "STRASSE" }); // simple folding keeps ß apart from ss
    // Without a modifier the composed and the decomposed spelling are different texts.
    QCOMPARE(pick("title == %@", "é"), QStringList { "é" });
    QCOMPARE(pick("title LIKE %@", "?x"), QStringList { "😀x" }); // ? is one character, even outside the BMP
    QCOMPARE(pick("title LIKE[c] %@", "T*K"), QStringList { "task" });
}

void TestPredicate::listQueryUsesIndex()
{
    SqlFragment f;
    QVERIFY(Predicate::parse(QStringLiteral("deleteOnSync==0"))
                .compileSql(*ManagedObjectModel::shared().entity("Tasks"), f));
    // The column has to stand bare on the left. Wrapped in a function or another expression it
    // would still give the right rows, but SQLite could no longer use an ordinary index on that
    // column.
    QCOMPARE(f.where, QStringLiteral("t0.\"deleteOnSync\" = ?"));
    QCOMPARE(f.binds, QVariantList { QVariant(qint64(0)) });
    QVERIFY(Predicate::parse(QStringLiteral("(complete==NO) && (deleteOnSync==NO)"))
                .compileSql(*ManagedObjectModel::shared().entity("Tasks"), f));
    if (!m_store->db)
        m_store->db = m_store->coordinator.openConnection();
    const QString plan = QStringLiteral("EXPLAIN QUERY PLAN SELECT t0.\"Z_PK\" FROM \"Tasks\" t0 WHERE ") + f.where;
    sqlite3_stmt *stmt = nullptr;
    QCOMPARE(sqlite3_prepare16_v2(m_store->db, plan.utf16(), -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, 0);
    sqlite3_bind_int64(stmt, 2, 0);
    QString detail;
    // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step, which names the index
    // in use. The steps are joined into one text, since only the occurrence of the name matters.
    while (sqlite3_step(stmt) == SQLITE_ROW)
        detail += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
    QVERIFY2(detail.contains(QLatin1String("Tasks_lists")), qPrintable(detail));

    // A to-one key path is one LEFT JOIN on the foreign key, shared by both uses.
    QVERIFY(Predicate::parse(QStringLiteral("folders.title == 'a' OR folders.title == 'b'"))
                .compileSql(*ManagedObjectModel::shared().entity("Tasks"), f));
    // The exact comparison proves that the second use of folders.title adds no second join. It
    // must be a LEFT JOIN so that tasks without a folder stay in the result with an empty title;
    // an inner join would drop them from queries such as folders.title != 'Inbox'.
    QCOMPARE(f.joins, QStringList { QStringLiteral("LEFT JOIN \"Folders\" j1 ON j1.\"Z_PK\" = t0.\"folders\"") });
}

// An unsaved folder has only a temporary id, which no row can refer to. So == and IN must select
// nothing, while != must select tasks, and SQL has to give the same rows as memory instead of
// failing to compile.
void TestPredicate::unsavedRecordMatchesNoRow()
{
    ManagedObject *unsaved = m_store->moc->insertNewObject(QStringLiteral("Folders"));
    QVERIFY(unsaved->objectID().isTemporary());
    for (const char *format : { "folders == %@", "folders != %@", "folders IN {%@}" }) {
        const Predicate p = Predicate::parse(QString::fromLatin1(format), { QVariant::fromValue(unsaved) });
        QSet<qint64> rows;
        QVERIFY(m_store->sqlMatches(p, QStringLiteral("Tasks"), rows));
        const QList<ManagedObject *> tasks = m_store->all(QStringLiteral("Tasks"));
        QCOMPARE(rows, memoryMatches(p, tasks));
        // Reads as: the result is empty for every format except the != one.
        QCOMPARE(rows.isEmpty(), QByteArray(format) != "folders != %@");
    }
    // Takes the extra folder out of the shared context again, so later slots see the fixture as
    // initTestCase built it.
    m_store->moc->deleteObject(unsaved);
    m_store->moc->processPendingChanges();
}

void TestPredicate::errorsBothWays()
{
    ManagedObject *task = m_store->all(QStringLiteral("Tasks")).first();
    const EntityDescription &tasks = *ManagedObjectModel::shared().entity("Tasks");
    // All of these parse, since the parser knows neither the entity nor the variable values; the
    // mistakes surface on evaluating or compiling. In the last one a task with complete 0 already
    // satisfies the left half, yet the unknown key on the right must still be reported rather than
    // hidden by short-circuiting.
    for (const char *format : { "contextID == $CONTEXT_ID", "nosuchkey == 1", "tags.title == 'x'", "title.length == 1",
             "complete == NO OR folders.nosuch == 1" }) {
        const Predicate p = Predicate::parse(QString::fromLatin1(format));
        QVERIFY(!p.isNull());
        Error memoryError, sqlError;
        QVERIFY(!p.evaluate(task, &memoryError));
        QCOMPARE(memoryError.code(), int(Error::PredicateInvalid));
        Error filterError;
        // filter() must return nothing on an error, not the objects handled so far, and must
        // report the same message as evaluate().
        QVERIFY(p.filter({ task, task }, &filterError).isEmpty());
        QCOMPARE(filterError.localizedDescription(), memoryError.localizedDescription());
        SqlFragment f;
        QVERIFY(!p.compileSql(tasks, f, &sqlError));
        QCOMPARE(sqlError.code(), int(Error::PredicateInvalid));
    }
}

namespace {
// Random records and predicates over every attribute kind of Tasks, with empty values, relationships and texts
// that need quoting or folding.
struct Generator
{
    // The fixed seed repeats the same draws on every run of a build, so a failing predicate comes
    // back when debugging. Adding or removing one draw changes all records and predicates after
    // it.
    QRandomGenerator rng { 0xB7E5 };
    QStringList texts { "", "task", "Task list", "a'b\"c\\", "') OR 1=1 --", "Ärger", "ärger", "AERGER", "straße",
        "STRASSE", "ǅ", "ǆ", "é", "e\u0301", "😀", "50", "*", "%_", "x?y" };
    // The pool is small on purpose of matching: records and predicates draw from the same few
    // values, so equality often holds. It includes 0, which also makes the divisions below run
    // into a zero divisor.
    QList<qint64> integers { -1, 0, 1, 2, 15, 60, 1000 };
    QList<QDateTime> dates { now.addSecs(-90000), now.addSecs(-3600), now, now.addSecs(900), now.addSecs(86400),
        now.addMSecs(1500) };
    QStringList stringKeys { "title", "notes", "repeatAdvanced", "folders.title", "contexts.title",
        "folders.parent.title" };
    QStringList integerKeys { "length", "reminder", "priority", "taskID", "contextID", "folders.folderID" };
    QStringList boolKeys { "complete", "star", "isNew", "deleteOnSync", "markedDeleted", "isCurrentLocation",
        "folders.archived" };
    QStringList dateKeys { "startDate", "dueDate", "completedDate", "modifiedDate", "folders.modifiedDate" };

    // The list must not be empty. The result refers into the list, so it is valid only as long as
    // the list lives and is not changed.
    template<class T> const T &any(const QList<T> &l) { return l.at(rng.bounded(int(l.size()))); }
    // bounded(100) yields 0 to 99, so chance(15) is true for the 15 values 0 to 14.
    bool chance(int percent) { return int(rng.bounded(100)) < percent; }

    QVariant text() { return chance(15) ? QVariant() : QVariant(any(texts)); }
    QVariant integer() { return chance(15) ? QVariant() : QVariant(any(integers)); }
    QVariant boolean() { return chance(15) ? QVariant() : QVariant(int(rng.bounded(2))); }
    QVariant date() { return chance(20) ? QVariant() : QVariant(any(dates)); }

    // A comparison as format text, filling args.
    QString comparison(QVariantList &args, const QList<ManagedObject *> &folders)
    {
        // Stores the value and returns its marker in one step, which keeps the number of markers
        // equal to the number of arguments. A whole IN list also passes through here as one value
        // and one %@.
        auto arg = [&](const QVariant &v) {
            args << v;
            return QStringLiteral("%@");
        };
        // Draws 0 to 8; the default branch takes 8, so each kind of comparison is equally likely.
        switch (rng.bounded(9)) {
        case 0: { // strings
            // A repeated entry is drawn more often: == has two chances in nine, and no modifier
            // two in six. The modifier with a leading space is the spelling the program's search
            // query uses.
            static const QStringList ops { "==", "!=", "<", ">=", "CONTAINS", "BEGINSWITH", "ENDSWITH", "LIKE", "==" };
            static const QStringList mods { "", "", "[c]", "[d]", "[cd]", " [c]" };
            const QString op = any(ops) + any(mods);
            if (chance(15))
                return any(stringKeys) + " " + op + " " + any(stringKeys);
            return any(stringKeys) + " " + op + " " + arg(chance(10) ? QVariant() : QVariant(any(texts)));
        }
        case 1: { // integers, sometimes against doubles, numeric texts or other keys
            static const QStringList ops { "==", "!=", "<", "<=", ">", ">=", "=" };
            QVariant v = any(integers);
            // The chances chain: 20 percent become a half such as 1.5, which equals no integer and
            // tests ordering between 1 and 2; 10 percent of the rest, 8 overall, become numeric
            // text; 10 percent of what then remains become empty.
            if (chance(20))
                v = double(any(integers)) + 0.5;
            else if (chance(10))
                v = QString::number(any(integers));
            else if (chance(10))
                v = QVariant();
            if (chance(15))
                return any(integerKeys) + " " + any(ops) + " " + any(integerKeys);
            return any(integerKeys) + " " + any(ops) + " " + arg(v);
        }
        case 2: { // booleans as YES/NO, 0/1 and nil
            static const QStringList rhs { "YES", "NO", "0", "1", "nil", "TRUE", "2" };
            static const QStringList ops { "==", "!=", "=", "<>", "<" };
            return any(boolKeys) + " " + any(ops) + " " + any(rhs);
        }
        case 3: { // dates against instants, relative dates and nil
            static const QStringList ops { "==", "!=", "<", "<=", ">", ">=" };
            QVariant v = any(dates);
            if (chance(25)) {
                const QDateTime d = any(dates);
                v = QVariant::fromValue(
                    RelativeDateValue { double(d.toMSecsSinceEpoch()) / 1000.0 - 978307200.0, 3600, 0, chance(50) });
            } else if (chance(10)) {
                v = QVariant();
            }
            if (chance(15))
                return any(dateKeys) + " " + any(ops) + " " + any(dateKeys);
            return any(dateKeys) + " " + any(ops) + " " + arg(v);
        }
        case 4: { // date arithmetic, as the reminder query does it
            static const QStringList ops { "<=", ">", "==", "!=" };
            // These include awkward cases in which the two evaluators could easily drift apart:
            // division by a length that is 0 or empty, and arithmetic on a text.
            static const QStringList forms { "dueDate - reminder * 60", "startDate + length", "dueDate - startDate",
                "reminder / length", "(length + reminder) * 2", "title + 1", "-reminder" };
            QVariant v = chance(50) ? QVariant(any(dates)) : QVariant(any(integers));
            return any(forms) + " " + any(ops) + " " + arg(v);
        }
        case 5: { // to-one identity
            static const QStringList ops { "==", "!=" };
            QVariant v = chance(20) ? QVariant() : QVariant::fromValue(any(folders));
            return QStringLiteral("folders ") + any(ops) + " " + arg(v);
        }
        case 6: { // IN lists
            QVariantList list;
            // Gives 0 to 3 elements, so the empty list is covered too, and single elements may be
            // empty values.
            const int n = rng.bounded(4);
            const bool strings = chance(50);
            for (int i = 0; i < n; ++i)
                list << (chance(10) ? QVariant() : strings ? QVariant(any(texts)) : QVariant(any(integers)));
            const QString key = strings ? any(stringKeys) : any(integerKeys);
            return key + (strings && chance(40) ? " IN[cd] " : " IN ") + arg(list);
        }
        case 7: // mixed kinds: a text against a number, a date against a text
            return chance(50) ? any(stringKeys) + " == " + arg(any(integers))
                              : any(dateKeys) + " != " + arg(any(texts));
        default:
            return chance(50) ? QStringLiteral("TRUEPREDICATE") : any(boolKeys) + " == " + any(integerKeys);
        }
    }

    QString predicate(QVariantList &args, const QList<ManagedObject *> &folders, int depth = 0)
    {
        // Nesting ends at depth 3 at the latest, so a predicate has at most 8 comparisons. Every
        // operand is put in parentheses, which leaves operator precedence out of this test.
        if (depth >= 3 || chance(40))
            return comparison(args, folders);
        switch (rng.bounded(3)) {
        case 0:
            return "(" + predicate(args, folders, depth + 1) + ") AND (" + predicate(args, folders, depth + 1) + ")";
        case 1:
            return "(" + predicate(args, folders, depth + 1) + ") OR (" + predicate(args, folders, depth + 1) + ")";
        default:
            return "NOT (" + predicate(args, folders, depth + 1) + ")";
        }
    }
};
} // namespace

void TestPredicate::crossCheck()
{
    Store s(QStringLiteral("crosscheck"));
    Generator g;
    QList<ManagedObject *> folders;
    for (int i = 0; i < 4; ++i) {
        ManagedObject *f = s.insert("Folders",
            { { "title", g.text() }, { "folderID", g.integer() }, { "archived", g.boolean() },
                { "modifiedDate", g.date() } });
        // A parent is picked only from folders made earlier, so no cycle can arise and the first
        // folder has none. That leaves some folders.parent.title paths ending in an empty value.
        if (!folders.isEmpty() && g.chance(60))
            f->setValue(QStringLiteral("parent"), QVariant::fromValue(g.any(folders)));
        folders << f;
    }
    QList<ManagedObject *> contexts;
    for (int i = 0; i < 2; ++i)
        contexts << s.insert("Contexts", { { "title", g.text() } });
    for (int i = 0; i < 80; ++i) {
        ManagedObject *t = s.insert("Tasks", {});
        for (const char *k : { "title", "notes", "repeatAdvanced" })
            t->setValue(QString::fromLatin1(k), g.text());
        for (const char *k : { "length", "reminder", "priority", "taskID", "contextID" })
            t->setValue(QString::fromLatin1(k), g.integer());
        for (const char *k : { "complete", "star", "isNew", "deleteOnSync", "markedDeleted", "isCurrentLocation" })
            t->setValue(QString::fromLatin1(k), g.boolean());
        for (const char *k : { "startDate", "dueDate", "completedDate", "modifiedDate" })
            t->setValue(QString::fromLatin1(k), g.date());
        if (g.chance(75))
            t->setValue(QStringLiteral("folders"), QVariant::fromValue(g.any(folders)));
        if (g.chance(50))
            t->setValue(QStringLiteral("contexts"), QVariant::fromValue(g.any(contexts)));
    }
    // Saving comes before any predicate is generated, because the folders passed as arguments need
    // a permanent id; an unsaved one would match no row.
    s.save();
    const QList<ManagedObject *> tasks = s.all(QStringLiteral("Tasks"));
    QCOMPARE(tasks.size(), 80);

    int nonTrivial = 0;
    for (int i = 0; i < 3000; ++i) {
        QVariantList args;
        const QString format = g.predicate(args, folders);
        Error error;
        const Predicate p = Predicate::parse(format, args, &error);
        QVERIFY2(!p.isNull(), qPrintable(format + QLatin1String(": ") + error.toString()));
        const QSet<qint64> memory = memoryMatches(p, tasks, &error);
        // The generator builds only predicates that are valid for Tasks, so even odd mixes such as
        // a date against a text must give an answer and not an error.
        QVERIFY2(error.isNull(), qPrintable(error.toString()));
        QList<ManagedObject *> evaluated;
        for (ManagedObject *o : tasks)
            if (p.evaluate(o))
                evaluated << o;
        Error filterError;
        // filter() has to return the same objects in the same order as calling evaluate() on each
        // one.
        QVERIFY2(p.filter(tasks, &filterError) == evaluated, qPrintable(p.predicateFormat()));
        QVERIFY(filterError.isNull());
        QSet<qint64> sql;
        QString text;
        QVERIFY2(s.sqlMatches(p, QStringLiteral("Tasks"), sql, &text), qPrintable(text));
        if (memory != sql) {
            const QSet<qint64> onlyMemory = memory - sql, onlySql = sql - memory;
            QFAIL(qPrintable(QStringLiteral("%1\n%2\nonly in memory: %3\nonly in SQL: %4")
                                 .arg(p.predicateFormat(), text, titles(onlyMemory, tasks).join(QLatin1String(" | ")),
                                     titles(onlySql, tasks).join(QLatin1String(" | ")))));
        }
        // Counts predicates that select some tasks but not all. Those that select none or all
        // would agree even between two poor evaluators.
        if (!memory.isEmpty() && memory.size() != tasks.size())
            ++nonTrivial;
    }
    QVERIFY2(nonTrivial > 1000, qPrintable(QString::number(nonTrivial))); // the cases must actually discriminate
}

// The matcher skips folding for ASCII texts, and for texts whose other characters cannot fold into or join ASCII
// ones; texts where they can must still be folded.
void TestPredicate::matcherAgreesWithFolding()
{
    using namespace unicodefolding;
    // Several of these hold non-ASCII characters with ASCII counterparts: ſ case-folds to s, and
    // U+037E is canonically equivalent to the semicolon, which is why "sun" and "x;y" are among
    // the patterns. The combining marks sit after a letter that would match on its own.
    const QStringList texts { "Invoice", "INVOICE due", "re-invoice", "Invoicé", "invoice\u0301", "invoic\u0301e",
        "\u212Aelvin", "kelvin", "Zürich invoice", "ſun", "İnvoice", "ﬁle", "Straße", "a\u0338b", "x\u037Ey",
        "😀invoice", "", "ü" };
    const QStringList patterns { "invoice", "INVOICE", "kelvin", "k", "sun", "file", "i", "ss", "e", "a", "x;y", "",
        "ü", "é" };
    for (const QString &t : texts)
        for (const QString &p : patterns)
            for (int flags :
                { 0, int(CaseInsensitive), int(DiacriticInsensitive), int(CaseInsensitive | DiacriticInsensitive) }) {
                // The reference result folds both texts in full and then applies the plain
                // operation, so any shortcut inside Matcher is measured against the slow way, also
                // with flags 0.
                const QString ft = fold(t, flags), fp = fold(p, flags);
                // Indexed by int(op) below, so the order must follow the numbering of StringOp:
                // Contains 0, BeginsWith 1, EndsWith 2, Like 3.
                const bool expected[] = { ft.contains(fp), ft.startsWith(fp), ft.endsWith(fp), likeMatch(ft, fp) };
                for (StringOp op : { StringOp::Contains, StringOp::BeginsWith, StringOp::EndsWith, StringOp::Like })
                    QVERIFY2(Matcher(op, p, flags).matches(t) == expected[int(op)],
                        qPrintable(QStringLiteral("%1 op %2 flags %3 %4").arg(t).arg(int(op)).arg(flags).arg(p)));
            }
    // Spelled out: the Kelvin sign folds to k; a following mark joins the e; only [d] drops the accent.
    const QString kelvin = QStringLiteral("\u212Aelvin");
    QVERIFY(Matcher(StringOp::Contains, QStringLiteral("kelvin"), CaseInsensitive).matches(kelvin));
    QVERIFY(!Matcher(StringOp::EndsWith, QStringLiteral("invoice"), CaseInsensitive)
                 .matches(QStringLiteral("invoice\u0301")));
    const QString accented = QStringLiteral("Invoicé");
    QVERIFY(Matcher(StringOp::Contains, QStringLiteral("invoice"), CaseInsensitive | DiacriticInsensitive)
                .matches(accented));
    QVERIFY(!Matcher(StringOp::Contains, QStringLiteral("invoice"), CaseInsensitive).matches(accented));
}

// The test class is declared in this source file and not in a header, so its moc output has to be
// included here, after the class.
BREVION_TEST_MAIN_CORE(TestPredicate)
#include "tst_predicate.moc"
