// The two periodic checks on a store of 100,000 tasks: the 30-second reminder check (a save with nothing to write,
// then the reminder query) and the 2-second day check. Both run on the main thread, so each must stay far below a
// frame (the goal is 5 ms). The raw SQLite query that answers the same question is timed beside the reminder check.
// Beside them: the save after a second of idleness following one edit, and laying out the reminder alert for every
// due task of the store.
#include "StoreGenerator.h"

#include "app/IdleSaver.h"
#include "app/KTApplicationDelegate.h"
#include "app/ReminderAlert.h"
#include "app/ReminderTimer.h"
#include "store/Clock.h"
#include "store/ManagedObjectContext.h"

#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Shell
{
    QTemporaryDir dir;
    std::unique_ptr<KTApplicationDelegate> app;
    std::unique_ptr<ReminderTimer> reminder;
    int alerts = 0;

    Shell()
    {
        Clock::setNow(StoreGenerator::referenceNow());
        StoreGenerator::copyOfStore(dir.path());
        app = std::make_unique<KTApplicationDelegate>(dir.path());
        app->initializeDataStore();
        app->initTimers();
        app->secondsTimer()->stop(); // driven by the benchmark
        app->reminderTimer()->stopTimer();
        app->idleSaver()->timer()->stop();
        reminder = std::make_unique<ReminderTimer>();
        reminder->setMoc(app->managedObjectContext());
        reminder->setAlertPresenter([this](const QString &) { ++alerts; });
    }
};

Shell &shell()
{
    static Shell s;
    return s;
}

void BM_ReminderCheck(benchmark::State &state)
{
    Shell &s = shell();
    for (auto _ : state)
        s.reminder->remindUser();
    state.counters["due"] = double(s.reminder->dueTasks().size());
}
BENCHMARK(BM_ReminderCheck)->Unit(benchmark::kMillisecond);

void BM_ReminderCheckAfterAnEdit(benchmark::State &state)
{
    Shell &s = shell();
    ManagedObject *task = s.reminder->dueTasks().value(0);
    if (!task) {
        state.SkipWithError("no task with a due reminder in the generated store");
        return;
    }
    int n = 0;
    // The worst case: a task was edited since the last check, so it saves one change and reads the tasks with a
    // reminder again.
    for (auto _ : state) {
        task->setValue(QStringLiteral("notes"), QStringLiteral("edit %1").arg(++n));
        s.reminder->remindUser();
    }
}
BENCHMARK(BM_ReminderCheckAfterAnEdit)->Unit(benchmark::kMillisecond);

void BM_ReminderCheckAfterADueDateEdit(benchmark::State &state)
{
    Shell &s = shell();
    ManagedObject *task = s.reminder->dueTasks().value(0);
    if (!task) {
        state.SkipWithError("no task with a due reminder in the generated store");
        return;
    }
    const QDateTime due = task->value(QStringLiteral("dueDate")).toDateTime();
    int n = 0;
    // An edit of the rule's own keys: the tasks with a reminder are read again from the store.
    for (auto _ : state) {
        task->setValue(QStringLiteral("dueDate"), due.addSecs(++n % 2));
        s.reminder->remindUser();
    }
    state.counters["reads"] = s.reminder->candidateFetches();
}
BENCHMARK(BM_ReminderCheckAfterADueDateEdit)->Unit(benchmark::kMillisecond);

void BM_ReminderFirstCheck(benchmark::State &state)
{
    Shell &s = shell();
    // The first check after launch reads every task with a reminder once.
    for (auto _ : state) {
        ReminderTimer fresh;
        fresh.setMoc(s.app->managedObjectContext());
        fresh.setAlertPresenter([](const QString &) {});
        fresh.remindUser();
    }
}
BENCHMARK(BM_ReminderFirstCheck)->Unit(benchmark::kMillisecond);

void BM_ReminderQueryOnly(benchmark::State &state)
{
    Shell &s = shell();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.reminder->dueTasks());
}
BENCHMARK(BM_ReminderQueryOnly)->Unit(benchmark::kMillisecond);

void BM_ReminderQueryRawSqlite(benchmark::State &state)
{
    Shell &s = shell();
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(s.app->url()).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    // The same rule, written by hand against the table mapping (dates are stored as seconds since 1970).
    const int rc = sqlite3_prepare_v2(db,
        "SELECT Z_PK, title, startDate FROM Tasks WHERE reminder != 0 AND "
        "dueDate - reminder * 60 <= ?1 AND deleteOnSync = 0",
        -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return;
    }
    int rows = 0;
    for (auto _ : state) {
        sqlite3_bind_double(stmt, 1, Clock::nowSeconds());
        rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            ++rows;
        sqlite3_reset(stmt);
    }
    state.counters["due"] = rows;
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_ReminderQueryRawSqlite)->Unit(benchmark::kMillisecond);

void BM_IdleSaveAfterAnEdit(benchmark::State &state)
{
    Shell &s = shell();
    ManagedObject *task = s.reminder->dueTasks().value(0);
    IdleSaver *saver = s.app->idleSaver();
    if (!task || !saver) {
        state.SkipWithError("no task with a due reminder in the generated store");
        return;
    }
    static int n = 0; // across the runs of the benchmark, so that every edit changes the task
    // One edit, a second of quiet, one save: the work the idle save adds to the main thread.
    for (auto _ : state) {
        task->setValue(QStringLiteral("notes"), QStringLiteral("idle edit %1").arg(++n));
        s.app->managedObjectContext()->processPendingChanges();
        Clock::advance(1.0);
        if (!saver->saveIfIdle()) {
            state.SkipWithError("the idle save did not save");
            break;
        }
    }
    saver->timer()->stop();
    Clock::setNow(StoreGenerator::referenceNow());
}
BENCHMARK(BM_IdleSaveAfterAnEdit)->Unit(benchmark::kMillisecond);

void BM_ReminderAlertLayout(benchmark::State &state)
{
    Shell &s = shell();
    const QList<ManagedObject *> due = s.reminder->dueTasks();
    const QString text = ReminderTimer::alertText(due);
    // The alert for every due task of the store, made, fitted to the screen and shown.
    for (auto _ : state) {
        ReminderAlert alert(text);
        alert.show();
        benchmark::DoNotOptimize(alert.geometry());
        alert.hide();
    }
    state.counters["due"] = double(due.size());
}
BENCHMARK(BM_ReminderAlertLayout)->Unit(benchmark::kMillisecond);

void BM_DayCheckSameDay(benchmark::State &state)
{
    Shell &s = shell();
    s.app->checkSecondActions();
    for (auto _ : state)
        s.app->checkSecondActions();
}
BENCHMARK(BM_DayCheckSameDay)->Unit(benchmark::kMicrosecond);

void BM_DayCheckNewDay(benchmark::State &state)
{
    Shell &s = shell();
    // Every check crosses midnight and posts the notification.
    for (auto _ : state) {
        Clock::advance(24 * 3600);
        s.app->checkSecondActions();
    }
    Clock::setNow(StoreGenerator::referenceNow());
}
BENCHMARK(BM_DayCheckNewDay)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    shell();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
