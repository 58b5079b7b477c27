// The working context's rollback merge policy drops its own changes to a record that another context saved
// meanwhile: the dropped keys and values are logged with the record's identity, so a lost edit leaves a trace.
#include "ObjectStoreFixture.h"
#include "common/TestEnvironment.h"
#include "store/ManagedObject.h"

#include <QTest>

namespace {
// Held outside the test class because a Qt message handler is a plain function and has no object
// to keep its state in.
QStringList captured;
QtMessageHandler previous = nullptr;

// Keeps warnings of the store's category and passes each message on to the handler installed
// before, so normal test output goes on.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "brevion.store") == 0 && type == QtWarningMsg)
        captured << message;
    if (previous)
        previous(type, context, message);
}

// The captured warnings may concern other matters, so they are narrowed by wording. The text must
// match the store's log message, as the rows that expect no line depend on it too.
QStringList dropLines()
{
    return captured.filter(QStringLiteral("were dropped"));
}
} // namespace

// Each row plays one conflict: the working context loads and edits a task, a second context saves
// the same task, then the working context saves and the captured warnings are examined.
class TestRollbackLosses : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        captured.clear();
        previous = qInstallMessageHandler(capture);
        m_store = std::make_unique<ObjectStoreFixture>(QStringLiteral("rollbacklosses"));
        QVERIFY(m_store->opened);
        ManagedObject *task = m_store->context->insertNewObject(QStringLiteral("Tasks"));
        task->setValue(QStringLiteral("title"), QStringLiteral("original"));
        task->setValue(QStringLiteral("priority"), 1);
        QVERIFY(m_store->context->save());
        // Read after the save, as both contexts later look the stored record up by this key.
        m_pk = task->objectID().pk;
        m_store->context->reset();
    }
    void cleanup()
    {
        // Put back before the store is torn down, so messages from the teardown no longer reach
        // captured.
        qInstallMessageHandler(previous);
        m_store.reset();
    }

    void droppedChangesAreLogged_data()
    {
        QTest::addColumn<int>("policy");
        QTest::addColumn<QString>("ours");
        QTest::addColumn<QStringList>("expected"); // texts the log line holds; empty: no line
        // The other context touches neither star nor the folder, yet both are expected: the whole
        // own change set goes, not just the conflicting title.
        QTest::newRow("rollback drops every own change")
            << int(ManagedObjectContext::MergePolicy::Rollback) << QStringLiteral("mine")
            << QStringList { QStringLiteral("Tasks/p"), QStringLiteral("title="), QStringLiteral("\"mine\""),
                   QStringLiteral("star="), QStringLiteral("Folders/p") };
        // Both sides write "theirs", so the record still conflicts but no edit is lost.
        QTest::newRow("an own change equal to the stored value loses nothing")
            << int(ManagedObjectContext::MergePolicy::Rollback) << QStringLiteral("theirs") << QStringList {};
        QTest::newRow("the sync context's policy keeps its own changes")
            << int(ManagedObjectContext::MergePolicy::StoreTrumpsProperty) << QStringLiteral("mine") << QStringList {};
    }

    void droppedChangesAreLogged()
    {
        QFETCH(int, policy);
        QFETCH(QString, ours);
        QFETCH(QStringList, expected);
        ManagedObjectContext *working = m_store->context.get();
        working->setMergePolicy(ManagedObjectContext::MergePolicy(policy));
        ManagedObject *task = working->existingObjectWithID(ObjectID { QStringLiteral("Tasks"), m_pk, 0 });
        QVERIFY(task);
        ManagedObject *folder = nullptr;
        if (policy == int(ManagedObjectContext::MergePolicy::Rollback) && ours == QLatin1String("mine")) {
            // Saved before the task is edited, so this save does not carry the task's changes and
            // the later one meets the conflict.
            folder = working->insertNewObject(QStringLiteral("Folders"));
            QVERIFY(working->save());
            task->setToOne(QStringLiteral("folders"), folder);
            task->setValue(QStringLiteral("star"), true);
        }
        task->setValue(QStringLiteral("title"), ours);

        // The other context must save after the working one has loaded and edited the task;
        // otherwise there would be no conflict.
        auto other = m_store->newContext();
        ManagedObject *theirs = other->existingObjectWithID(ObjectID { QStringLiteral("Tasks"), m_pk, 0 });
        QVERIFY(theirs);
        theirs->setValue(QStringLiteral("title"), QStringLiteral("theirs"));
        theirs->setValue(QStringLiteral("priority"), 3);
        QVERIFY(other->save());

        captured.clear();
        // The conflict is settled by the policy, so the save still succeeds.
        QVERIFY(working->save());
        const QStringList lines = dropLines();
        if (expected.isEmpty()) {
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
            return;
        }
        // Title, star and folder share one line for the record.
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().contains(QStringLiteral("Tasks/p%1").arg(m_pk)));
        for (const QString &text : std::as_const(expected))
            QVERIFY2(lines.first().contains(text), qPrintable(lines.first()));
        // Keys this context did not change are not listed.
        QVERIFY(!lines.first().contains(QStringLiteral("priority=")));
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("theirs"));
    }

private:
    std::unique_ptr<ObjectStoreFixture> m_store;
    qint64 m_pk = 0;
};

BREVION_TEST_MAIN_CORE(TestRollbackLosses)
#include "tst_rollbacklosses.moc"
