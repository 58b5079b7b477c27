// The 30-second reminder check on a real store, with the alert replaced by a recorder, and the lead-time texts.
#include "app/CLStringNumberValueTransformer.h"
#include "app/KTApplicationDelegate.h"
#include "app/ReminderAlert.h"
#include "app/ReminderTimer.h"
#include "common/TestEnvironment.h"
#include "store/Clock.h"
#include "store/ManagedObjectContext.h"
#include "store/Tasks.h"
#include "store/ValueTransformer.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>

#include <sqlite3.h>

// Drives ReminderTimer against a newly created store, with the time of day supplied by Clock.
// init() opens the store, borrows its context and gives a new timer a presenter that appends to
// alerts. The slots then insert tasks through task(), set the clock and call remindUser()
// themselves, judging the result by the recorded texts, dueTasks() or the fetch counter. Only
// timerFiresTheCheck() waits for the real timer, and only thousandsDueFitTheScreen() opens the
// real dialog. The last slots check the texts of the lead times, which need no reminder at all.
class TestReminders : public QObject
{
    Q_OBJECT
    std::unique_ptr<KTApplicationDelegate> delegate;
    // Borrowed from the delegate, so it is valid only between init() and cleanup().
    ManagedObjectContext *moc = nullptr;
    std::unique_ptr<ReminderTimer> reminder;
    // One entry per alert, holding its whole text, so the size is the number of alerts shown.
    QStringList alerts;

    // Leaves the task unsaved; where a slot does not save it, remindUser() does. The optional
    // keeps an unset reminder (nullopt) apart from an explicit 0.
    Tasks *task(const QString &title, const QDateTime &due, std::optional<int> minutes)
    {
        auto *t = moc->insertNew<Tasks>();
        t->setTitle(title);
        t->setDueDate(due);
        t->setReminder(minutes);
        return t;
    }
    // Puts every moment on the same day, so the tests differ only in the time of day.
    static QDateTime at(int h, int m, int s) { return QDateTime(QDate(2026, 5, 4), QTime(h, m, s)); }

private Q_SLOTS:
    void init()
    {
        delegate = std::make_unique<KTApplicationDelegate>(brevion::test::freshFolder(QStringLiteral("reminders")));
        delegate->initializeDataStore();
        moc = delegate->managedObjectContext();
        QVERIFY(moc);
        // Qt Test runs all slots on one object, so texts of the previous slot would otherwise
        // still be here.
        alerts.clear();
        reminder = std::make_unique<ReminderTimer>();
        reminder->setAlertPresenter([this](const QString &text) { alerts << text; });
    }
    void cleanup()
    {
        // The timer goes first because it holds a pointer to the context that belongs to the
        // delegate.
        reminder.reset();
        delegate.reset();
        // The injected time is shared by the whole process and would leak into the next slot.
        Clock::reset();
    }

    // Due 17:00 less 15 minutes is 16:45:00. Thirty seconds before that nothing shows, and the
    // exact moment already counts as due.
    void fifteenMinutesBeforeFive()
    {
        task(QStringLiteral("Call Anna"), at(17, 0, 0), 15);
        Clock::setNow(at(16, 44, 30));
        reminder->remindUser();
        QVERIFY(alerts.isEmpty());
        Clock::setNow(at(16, 45, 0));
        reminder->remindUser();
        // The heading ends with a space and a line break, and each title is followed by a space;
        // these trailing spaces are part of the expected text.
        QCOMPARE(alerts, QStringList { QStringLiteral("Upcoming event(s): \nCall Anna ") });
        // Nothing is remembered: it comes back at the next check.
        Clock::advance(30);
        reminder->remindUser();
        QCOMPARE(alerts.size(), 2);
    }

    // The reminder moment is 9:00 less 60 minutes, 8:00, and the clock stands at 7:00. So the save
    // has to happen even when the check finds nothing to show.
    void takesTheDelegatesContextAndSaves()
    {
        task(QStringLiteral("A"), at(9, 0, 0), 60);
        QVERIFY(moc->hasChanges());
        Clock::setNow(at(7, 0, 0));
        reminder->remindUser(); // no context given: the working context
        QCOMPARE(reminder->moc(), moc);
        QVERIFY(!moc->hasChanges());
        QVERIFY(alerts.isEmpty());
    }

    void thousandsDueFitTheScreen()
    {
        Clock::setNow(at(17, 0, 0));
        for (int i = 0; i < 3000; ++i)
            task(QStringLiteral("Task number %1 with a title of some length").arg(i), at(17, 0, 0), 15);
        QVERIFY(moc->save());
        reminder->setMoc(moc);
        reminder->setAlertPresenter(nullptr); // the real dialog
        QString shown;
        bool fits = false, buttonVisible = false, scrolls = false;
        // remindUser() does not return while the dialog is open, so the inspection is queued
        // beforehand and runs inside the dialog's own event loop. Its findings go into locals that
        // are compared after the return, since a failing check in here would leave only the
        // lambda. The click on OK is what lets remindUser() come back.
        QTimer::singleShot(0, this, [&] {
            auto *alert = qobject_cast<ReminderAlert *>(QApplication::activeModalWidget());
            QVERIFY(alert);
            shown = alert->text();
            const QRect available = alert->screen()->availableGeometry();
            // The frame geometry includes the title bar and borders, so these have to fit as well.
            fits = available.contains(alert->frameGeometry());
            QPushButton *ok = alert->okButton();
            // isVisible() is also true for a button that is clipped, so its rectangle is tested
            // twice: in global coordinates against the screen and in the dialog's coordinates
            // against the dialog.
            buttonVisible = ok->isVisible() && available.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()))
                && alert->rect().contains(QRect(ok->mapTo(alert, QPoint(0, 0)), ok->size()));
            // A label taller than the viewport shows that the text is scrolled, not cut to fit.
            scrolls = alert->scrollArea()->viewport()->height() < alert->textLabel()->height();
            ok->click();
        });
        reminder->remindUser();
        QCOMPARE(shown, ReminderTimer::alertText(reminder->dueTasks()));
        QVERIFY(shown.startsWith(QStringLiteral("Upcoming event(s): \nTask number 0 with a title of some length ")));
        // One line break after the heading and 2999 between the titles make 3000.
        QCOMPARE(shown.count(QLatin1Char('\n')), 3000);
        QVERIFY(fits);
        QVERIFY(buttonVisible);
        QVERIFY(scrolls);
        QVERIFY(!QApplication::activeModalWidget());
    }

    // B's reminder moment (9:30) is before A's (9:45), yet A comes first: the list is not sorted
    // by the moment a reminder falls due.
    void twoTasksInQueryOrder()
    {
        task(QStringLiteral("A"), at(10, 0, 0), 15);
        task(QStringLiteral("B"), at(10, 0, 0), 30);
        Clock::setNow(at(10, 0, 0));
        reminder->remindUser();
        QCOMPARE(alerts, QStringList { QStringLiteral("Upcoming event(s): \nA \nB ") });
    }

    // At noon every reminder moment here is long past, so a task missing from the alert was left
    // out for its own state and not for the time.
    void whatNeverMatches()
    {
        task(QStringLiteral("no due date"), QDateTime(), 60);
        task(QStringLiteral("no reminder"), at(8, 0, 0), 0);
        task(QStringLiteral("reminder unset"), at(8, 0, 0), std::nullopt);
        Tasks *trashed = task(QStringLiteral("in the trash"), at(8, 0, 0), 15);
        trashed->setDeleteOnSync(true);
        Tasks *done = task(QStringLiteral("completed"), at(8, 0, 0), 15);
        done->setComplete(true);
        Clock::setNow(at(12, 0, 0));
        reminder->remindUser();
        // Completed tasks still remind; the others never do.
        QCOMPARE(alerts, QStringList { QStringLiteral("Upcoming event(s): \ncompleted ") });
    }

    // The clock stands still and nothing else is edited, so only the trash flag can silence the
    // second check.
    void movedToTrashIsNotShownAgain()
    {
        Tasks *t = task(QStringLiteral("A"), at(10, 0, 0), 15);
        Clock::setNow(at(10, 0, 0));
        reminder->remindUser();
        QCOMPARE(alerts.size(), 1);
        t->setDeleteOnSync(true);
        reminder->remindUser();
        QCOMPARE(alerts.size(), 1);
    }

    void answerFollowsEditsTimeAndTheClockSetBack()
    {
        Tasks *a = task(QStringLiteral("A"), at(10, 0, 0), 15);
        Clock::setNow(at(10, 0, 0));
        reminder->remindUser();
        QCOMPARE(alerts.size(), 1);
        // Nothing changed: the tasks with a reminder are not read again.
        const int fetches = reminder->candidateFetches();
        reminder->remindUser();
        // The counter tells a reused answer from a new read of the store, which the alert text
        // alone could not show.
        QCOMPARE(reminder->candidateFetches(), fetches);
        QCOMPARE(alerts.size(), 2);

        // A task added after the last check, already due, shows at the next one.
        task(QStringLiteral("B"), at(9, 0, 0), 30);
        // B's moment was 9:00 less 30 minutes, 8:30, so it is overdue from the start.
        reminder->remindUser();
        QCOMPARE(alerts.last(), QStringLiteral("Upcoming event(s): \nA \nB "));
        // "No Reminder" and a later due date take tasks out, judging only the edited task again.
        const int beforeEdits = reminder->candidateFetches();
        a->setReminder(0);
        reminder->remindUser();
        QCOMPARE(reminder->candidateFetches(), beforeEdits);
        QCOMPARE(alerts.last(), QStringLiteral("Upcoming event(s): \nB "));
        // A is out by now, so the first due task can only be B.
        Tasks *b = static_cast<Tasks *>(reminder->dueTasks().first());
        // The new moment is 18:00 less 30 minutes, 17:30, while the clock still says 10:00.
        b->setDueDate(at(18, 0, 0));
        alerts.clear();
        reminder->remindUser();
        QVERIFY(alerts.isEmpty());
        // Time reaching 17:30 brings B back without any edit.
        Clock::setNow(at(17, 30, 0));
        reminder->remindUser();
        QCOMPARE(alerts, QStringList { QStringLiteral("Upcoming event(s): \nB ") });
        // The clock set back before that: not due any more.
        Clock::setNow(at(17, 0, 0));
        alerts.clear();
        reminder->remindUser();
        QVERIFY(alerts.isEmpty());
    }

    // At noon neither task is due at first: B's moment is 17:45 and C has no reminder. After the
    // merge B's is 12:10 less 15 minutes, 11:55, and C's is 9:00 less 60 minutes, 8:00, so both
    // must show.
    void mergedSyncChangeCountsEvenBesideALocalEdit()
    {
        Tasks *b = task(QStringLiteral("B"), at(18, 0, 0), 15);
        Tasks *c = task(QStringLiteral("C"), at(9, 0, 0), 0);
        // The second context finds the tasks by their URIs in the store, so they have to be stored
        // first.
        QVERIFY(moc->save());
        Clock::setNow(at(12, 0, 0));
        // This check forms an answer before the merge, so the merge has to change an existing one.
        reminder->remindUser();
        QVERIFY(alerts.isEmpty());

        // The sync's own context moves B's due date forward and gives C a reminder...
        ManagedObjectContext sync(delegate->persistentStoreCoordinator());
        ManagedObject *syncB = sync.objectWithURI(b->uriRepresentation());
        ManagedObject *syncC = sync.objectWithURI(c->uriRepresentation());
        QVERIFY(syncB && syncC);
        syncB->setValue(QStringLiteral("dueDate"), at(12, 10, 0));
        syncC->setValue(QStringLiteral("reminder"), 60);
        SaveNotification saved;
        // The notification is kept and merged by hand below, which puts the local edits between
        // the sync's save and the merge.
        connect(&sync, &ManagedObjectContext::didSave, this, [&](const SaveNotification &n) { saved = n; });
        QVERIFY(sync.save());
        // ...while the user has unsaved notes on both here.
        b->setNotes(QStringLiteral("typing"));
        c->setNotes(QStringLiteral("typing"));
        moc->processPendingChanges();
        moc->mergeChangesFromContextDidSave(saved);
        // The due date arrives although the same object has an unsaved edit of its notes.
        QCOMPARE(b->dueDate(), at(12, 10, 0));

        reminder->setAlertPresenter([this](const QString &text) { alerts << text; });
        // The answer itself, then the check with its alert.
        QCOMPARE(reminder->dueTasks().size(), 2);
        reminder->remindUser();
        QCOMPARE(alerts, QStringList { QStringLiteral("Upcoming event(s): \nB \nC ") });
    }

    void shownWhileSavesFailAndAfterTheyWorkAgain()
    {
        // Runs the statement over a connection of its own, opened and closed each time, beside the
        // one the store uses.
        auto exec = [this](const char *sql) {
            sqlite3 *db = nullptr;
            sqlite3_open_v2(QFile::encodeName(delegate->url()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
            const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
            sqlite3_close_v2(db);
            return rc == SQLITE_OK;
        };
        QVERIFY(exec("CREATE TRIGGER refuse BEFORE INSERT ON \"Tasks\" BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
        task(QStringLiteral("A"), at(10, 0, 0), 15);
        Clock::setNow(at(10, 0, 0));
        reminder->remindUser(); // the save fails quietly; the unsaved task still reminds
        QCOMPARE(alerts.size(), 1);
        QVERIFY(moc->hasChanges());
        QVERIFY(exec("DROP TRIGGER refuse;"));
        reminder->remindUser(); // saved now: the task has its permanent identity and still reminds
        QVERIFY(!moc->hasChanges());
        QCOMPARE(alerts,
            (QStringList { QStringLiteral("Upcoming event(s): \nA "), QStringLiteral("Upcoming event(s): \nA ") }));
    }

    // Without the guard the presenter and remindUser() would call each other without end. The
    // second outer check shows that the guard is lifted once the alert is over.
    void checkDuringTheAlertDoesNotStack()
    {
        task(QStringLiteral("A"), at(10, 0, 0), 15);
        Clock::setNow(at(10, 0, 0));
        // The alert's event loop lets the timer fire again; that check must not open a second alert.
        reminder->setAlertPresenter([this](const QString &text) {
            alerts << text;
            reminder->remindUser();
        });
        reminder->remindUser();
        QCOMPARE(alerts.size(), 1);
        reminder->remindUser();
        QCOMPARE(alerts.size(), 2);
    }

    // The timer runs on real time while the injected clock stays at 10:00. The 30-second interval
    // is checked first and then cut to a millisecond to keep the test short.
    void timerFiresTheCheck()
    {
        task(QStringLiteral("A"), at(10, 0, 0), 15);
        Clock::setNow(at(10, 0, 0));
        reminder->startTimer();
        QCOMPARE(reminder->timer()->interval(), 30000);
        reminder->timer()->setInterval(1);
        QTRY_VERIFY(!alerts.isEmpty());
        reminder->stopTimer();
        QVERIFY(!reminder->timer()->isActive());
    }

    // Only exact minute values have a text: 43200 is 30 days and reads "4 weeks", while 40320,
    // which is 28 days, falls back to "No Reminder".
    void leadTimeTexts_data()
    {
        QTest::addColumn<QVariant>("minutes");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << QVariant(0) << "No Reminder";
        QTest::newRow("15") << QVariant(15) << "15 minutes";
        QTest::newRow("2 hours") << QVariant(120) << "2 hours";
        QTest::newRow("1 day") << QVariant(1440) << "1 day";
        QTest::newRow("1 week") << QVariant(10080) << "1 week";
        QTest::newRow("4 weeks is 30 days") << QVariant(43200) << "4 weeks";
        QTest::newRow("40320 is not listed") << QVariant(40320) << "No Reminder";
        QTest::newRow("unlisted") << QVariant(100) << "No Reminder";
        QTest::newRow("empty") << QVariant() << "No Reminder";
        QTest::newRow("text is no number") << QVariant(QStringLiteral("abc")) << "No Reminder";
    }
    void leadTimeTexts()
    {
        QFETCH(QVariant, minutes);
        QFETCH(QString, text);
        const auto transformer = ValueTransformer::transformer(QStringLiteral("ReminderStringNumberValueTransformer"));
        QVERIFY(transformer);
        QVERIFY(transformer->allowsReverseTransformation());
        QCOMPARE(transformer->transformedValue(minutes).toString(), text);
    }

    void textsBackToMinutes()
    {
        const auto transformer = ValueTransformer::transformer(QStringLiteral("ReminderStringNumberValueTransformer"));
        QVERIFY(transformer);
        QCOMPARE(CLStringNumberValueTransformer::leadTimes().size(), 18);
        // Every listed text must lead back to its own minutes, so no two rows with different
        // minutes may share a text.
        for (const auto &row : CLStringNumberValueTransformer::leadTimes())
            QCOMPARE(transformer->reverseTransformedValue(QString::fromLatin1(row.text)).toInt(), row.minutes);
        // Matching is exact: a capital letter or a trailing space makes the text unknown, and an
        // unknown text gives 0, the value of "No Reminder".
        QCOMPARE(transformer->reverseTransformedValue(QStringLiteral("4 Weeks")).toInt(), 0);
        QCOMPARE(transformer->reverseTransformedValue(QStringLiteral("15 minutes ")).toInt(), 0);
        QCOMPARE(transformer->reverseTransformedValue(QVariant()).toInt(), 0);
    }
};

BREVION_TEST_MAIN_GUI(TestReminders)
#include "tst_reminders.moc"
