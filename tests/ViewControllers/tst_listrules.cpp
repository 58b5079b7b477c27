// The list rules on records of a real store, without a window: which tasks each list holds by the settings that
// decide it, asked of the store (a fetch) and of each record (in memory), which must agree.
#include "ViewControllers/ListRules.h"
#include "common/TestEnvironment.h"
#include "store/StoreStackFixture.h"

#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"

#include <QTest>

#include <functional>

// Checks the predicates that ListRules builds against tasks placed on both sides of each
// condition. The table-driven test fills a new store for each row, turns the row's key into a
// predicate and passes it to listed(), which applies it twice: as a fetch and record by record.
// Two further tests compare the default filter with its parsed text and run a smart folder's
// stored query. Records are saved before the rules are first applied to them.
class TestListRules : public QObject
{
    Q_OBJECT

    const QDateTime now = QDateTime(QDate(2026, 3, 7), QTime(12, 0));

    // The titles of the tasks a rule lists, by the store and by each record alone; fails when the two differ.
    static QStringList listed(StoreStackFixture &s, const Predicate &rule)
    {
        // The first list comes from a fetch that carries the rule. The second fetches every task
        // without a rule and lets evaluate() decide, so an error in either way of applying it
        // shows up as a difference.
        QStringList stored;
        for (ManagedObject *t : s.moc()->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), rule)))
            stored << t->value(QStringLiteral("title")).toString();
        QStringList judged;
        for (ManagedObject *t : s.moc()->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"))))
            if (rule.evaluate(t))
                judged << t->value(QStringLiteral("title")).toString();
        // Neither fetch asks for an order, so both lists are sorted before they are compared.
        // Duplicates stay in, and a task returned twice by one side counts as a difference.
        stored.sort();
        judged.sort();
        if (stored != judged)
            qWarning() << "store and records disagree:" << stored << judged;
        // The marker is no task's title, so a disagreement fails the caller's comparison even
        // where the expected list is empty.
        return stored == judged ? stored : QStringList { QStringLiteral("<disagree>") };
    }

private Q_SLOTS:
    // One store of tasks at the edges of every rule; each row names a rule and the tasks it must list.
    void rulesList_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<bool>("showCompleted");
        QTest::addColumn<bool>("byLocation");
        QTest::addColumn<QStringList>("expected");
        // The second argument is a key that rulesList() turns into a ListRules call; the two flags
        // are handed on to the rules that take them.
        auto row = [](const char *name, const char *rule, bool completed, bool location, QStringList expected) {
            QTest::newRow(name) << QString::fromLatin1(rule) << completed << location << expected;
        };
        // Default filter: never the Trash; completed only while shown.
        row("default", "default", false, false, { "due now", "future", "here", "undated", "work open" });
        // Showing completed tasks adds "done" and "work done" to the open ones; "trashed" and
        // "emptied" stay out.
        row("default, completed shown", "default", true, false,
            { "done", "due now", "future", "here", "undated", "work done", "work open" });
        // Today: started or due at or before now; a task with neither date never is.
        row("today", "today", false, false, { "due now", "here" });
        row("today, completed shown", "today", true, false, { "done", "due now", "here" });
        // "due now" passes the date test but has no location flag, so only "here" is left.
        row("today by location", "today", false, true, { "here" });
        row("folder", "folder", false, false, { "work open" });
        row("folder, completed shown", "folder", true, false, { "work done", "work open" });
        // Neither task in Work has isCurrentLocation set, so the location filter leaves nothing.
        row("folder by location", "folder", false, true, QStringList {});
        row("context", "context", false, false, { "work open" });
        row("location", "location", false, false, { "here" });
        // location() takes no such flag, so this row expects the same list as the one above.
        row("location ignores the flag", "location", false, true, { "here" });
        // Trash: moved there and not emptied; everything ever moved there for the first display.
        row("trash", "trash", false, false, { "trashed" });
        row("moved to trash", "movedToTrash", false, false, { "emptied", "trashed" });
    }
    void rulesList()
    {
        QFETCH(QString, rule);
        QFETCH(bool, showCompleted);
        QFETCH(bool, byLocation);
        QFETCH(QStringList, expected);
        StoreStackFixture s(QStringLiteral("rules"));
        ManagedObjectContext *moc = s.moc();
        ManagedObject *work = moc->insertNewObject(QStringLiteral("Folders"));
        work->setValue(QStringLiteral("title"), QStringLiteral("Work"));
        ManagedObject *office = moc->insertNewObject(QStringLiteral("Contexts"));
        office->setValue(QStringLiteral("title"), QStringLiteral("office"));
        // Inserts a titled task and lets the callback set only what matters for its case;
        // everything else keeps the value a new record has.
        auto task = [&](const char *title, const std::function<void(ManagedObject *)> &set) {
            ManagedObject *t = moc->insertNewObject(QStringLiteral("Tasks"));
            t->setValue(QStringLiteral("title"), QString::fromLatin1(title));
            set(t);
        };
        // Exactly at the limit: a comparison with "before now" instead of "at or before now" would
        // lose this task.
        task("due now", [&](ManagedObject *t) { t->setValue(QStringLiteral("dueDate"), now); });
        // Starts one second past the limit, and its due date is later still, so neither date may
        // bring it into Today.
        task("future", [&](ManagedObject *t) {
            t->setValue(QStringLiteral("startDate"), now.addSecs(1));
            t->setValue(QStringLiteral("dueDate"), now.addDays(1));
        });
        task("undated", [](ManagedObject *) {});
        // Has a start date and no due date, which shows that a start in the past is enough for
        // Today.
        task("here", [&](ManagedObject *t) {
            t->setValue(QStringLiteral("startDate"), now.addDays(-1));
            t->setValue(QStringLiteral("isCurrentLocation"), 1);
        });
        task("done", [&](ManagedObject *t) {
            t->setValue(QStringLiteral("dueDate"), now.addDays(-1));
            t->setValue(QStringLiteral("complete"), 1);
        });
        // Overdue on purpose: only the deleteOnSync flag keeps it out of Today.
        task("trashed", [&](ManagedObject *t) {
            t->setValue(QStringLiteral("dueDate"), now.addDays(-1));
            t->setValue(QStringLiteral("deleteOnSync"), 1);
        });
        // Carries both flags. trash() must drop it because of markedDeleted, while movedToTrash()
        // still finds it by deleteOnSync.
        task("emptied", [&](ManagedObject *t) {
            t->setValue(QStringLiteral("deleteOnSync"), 1);
            t->setValue(QStringLiteral("markedDeleted"), 1);
        });
        task("work open", [&](ManagedObject *t) {
            t->setToOne(QStringLiteral("folders"), work);
            t->setToOne(QStringLiteral("contexts"), office);
        });
        // In the folder but in no context, so the folder rule with completed tasks shown lists two
        // tasks and the context rule one.
        task("work done", [&](ManagedObject *t) {
            t->setToOne(QStringLiteral("folders"), work);
            t->setValue(QStringLiteral("complete"), 1);
        });
        QVERIFY(s.save());

        // A key that matches no branch leaves p as it was constructed; the check after the chain
        // refuses a null predicate before it is used.
        Predicate p;
        if (rule == QLatin1String("default"))
            p = ListRules::defaultFilter(showCompleted);
        else if (rule == QLatin1String("today"))
            p = ListRules::today(now, showCompleted, byLocation);
        else if (rule == QLatin1String("folder"))
            p = ListRules::folder(work, showCompleted, byLocation);
        else if (rule == QLatin1String("context"))
            p = ListRules::context(office, showCompleted, byLocation);
        else if (rule == QLatin1String("location"))
            p = ListRules::location(showCompleted);
        else if (rule == QLatin1String("trash"))
            p = ListRules::trash();
        else if (rule == QLatin1String("movedToTrash"))
            p = ListRules::movedToTrash();
        QVERIFY(!p.isNull());
        QCOMPARE(listed(s, p), expected);
    }

    // The default filter's text is the one the application's task list parses.
    void defaultFilterFormatParses()
    {
        // The text is parsed with an empty argument list, so it must be complete in itself for
        // both settings, and the result must equal the predicate built directly.
        for (bool completed : { false, true }) {
            Error error;
            const Predicate p = Predicate::parse(ListRules::defaultFilterFormat(completed), {}, &error);
            QVERIFY(error.isNull());
            QCOMPARE(p, ListRules::defaultFilter(completed));
        }
    }

    void smartFolderRule()
    {
        StoreStackFixture s(QStringLiteral("smart"));
        ManagedObjectContext *moc = s.moc();
        // The numbers are star, complete and deleteOnSync. Three tasks match the stored query
        // "star == 1", and the rule has to sort out the completed and the trashed one.
        for (const auto &[title, star, complete, trashed] : { std::tuple { "open star", 1, 0, 0 },
                 { "done star", 1, 1, 0 }, { "trashed star", 1, 0, 1 }, { "plain", 0, 0, 0 } }) {
            ManagedObject *t = moc->insertNewObject(QStringLiteral("Tasks"));
            t->setValue(QStringLiteral("title"), QString::fromLatin1(title));
            t->setValue(QStringLiteral("star"), star);
            t->setValue(QStringLiteral("complete"), complete);
            t->setValue(QStringLiteral("deleteOnSync"), trashed);
        }
        ManagedObject *smart = moc->insertNewObject(QStringLiteral("SmartFolder"));
        smart->setValue(QStringLiteral("title"), QStringLiteral("Starred"));
        smart->setValue(QStringLiteral("predicateData"), Predicate::parse(QStringLiteral("star == 1")).serialize());
        QVERIFY(s.save());

        // With the second argument true, the third selects one state: false lists the open task,
        // true lists the completed one alone, unlike the default filter, which adds completed
        // tasks to the open ones. With the second argument false both are listed. The trashed task
        // is in none of the results.
        QCOMPARE(listed(s, ListRules::smartFolder(smart, true, false)), QStringList { "open star" });
        QCOMPARE(listed(s, ListRules::smartFolder(smart, true, true)), QStringList { "done star" });
        QCOMPARE(listed(s, ListRules::smartFolder(smart, false, false)), (QStringList { "done star", "open star" }));
        // A stored query that cannot be read lists nothing rather than everything.
        smart->setValue(QStringLiteral("predicateData"), QByteArray("\x01not a predicate"));
        // The unreadable bytes are set without a save, so the rule has to take them from the
        // record in memory.
        QCOMPARE(listed(s, ListRules::smartFolder(smart, false, false)), QStringList {});
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included at
// the end.
BREVION_TEST_MAIN_CORE(TestListRules)
#include "tst_listrules.moc"
