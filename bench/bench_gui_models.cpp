// The main window's models on a store of 100,000 tasks (100 folders, 50 contexts, 200 tags, a tenth due in the past,
// a fifth complete), driven offscreen through the real window: selecting source-list rows, typing a letter in the
// search field, and refreshing every badge. Each must stay well under 100 ms for the window not to stall.
#include "StoreGenerator.h"

#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "ViewControllers/TaskListController.h"
#include "app/KTApplicationDelegate.h"
#include "app/MyDocument.h"
#include "store/Clock.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Predicate.h"

#include <sqlite3.h>

#include <QApplication>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeView>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using Outline = RROutlineViewExpandedItemsAutosaver;

struct Window
{
    QTemporaryDir dir;
    std::unique_ptr<KTApplicationDelegate> app;
    std::unique_ptr<MyDocument> doc;
    ManagedObject *everything = nullptr;

    Window()
    {
        Clock::setNow(StoreGenerator::referenceNow());
        StoreGenerator::copyOfStore(dir.path());
        app = std::make_unique<KTApplicationDelegate>(dir.path());
        app->initializeDataStore();
        // A smart folder that holds most of the store: the list of 90,000 tasks.
        ManagedObject *smart = app->managedObjectContext()->insertNewObject(QStringLiteral("SmartFolder"));
        smart->setValue(QStringLiteral("title"), QStringLiteral("Everything"));
        smart->setValue(QStringLiteral("predicateData"),
                        Predicate::parse(QStringLiteral("title != 'no such title'")).serialize());
        app->save();
        everything = smart;
        doc = std::make_unique<MyDocument>();
        doc->resize(1100, 700);
        doc->show();
        QCoreApplication::processEvents();
    }
    Outline *outline() const { return doc->outlineModel(); }
    void selectItem(const OutlineItem &item) const { outline()->selectRow(outline()->rowForItem(item)); }
};

std::unique_ptr<Window> &windowSlot()
{
    static std::unique_ptr<Window> w;
    return w;
}

Window &window()
{
    if (!windowSlot())
        windowSlot() = std::make_unique<Window>();
    return *windowSlot();
}

enum Target { Today, Inbox, Location, Trash, FirstFolder, FirstContext, SmartFolder90k, FoldersHeader };

OutlineItem targetItem(Target t)
{
    Window &w = window();
    switch (t) {
    case Today:
        return Outline::todayTitle();
    case Inbox:
        return Outline::inboxTitle();
    case Location:
        return Outline::locationTitle();
    case Trash:
        return Outline::trashTitle();
    case FirstFolder:
        return OutlineItem(w.outline()->folders().first());
    case FirstContext:
        return OutlineItem(w.outline()->contexts().first());
    case SmartFolder90k:
        return OutlineItem(w.everything);
    case FoldersHeader:
        return Outline::foldersTitle();
    }
    return {};
}

void BM_SelectSourceListRow(benchmark::State &state)
{
    Window &w = window();
    const OutlineItem item = targetItem(Target(state.range(0)));
    const OutlineItem away = Target(state.range(0)) == FoldersHeader ? Outline::contextsTitle() : Outline::foldersTitle();
    for (auto _ : state) {
        state.PauseTiming();
        w.selectItem(away);
        state.ResumeTiming();
        w.selectItem(item);
        benchmark::DoNotOptimize(w.doc->tasksArrayController()->arrangedCount());
    }
    state.counters["tasks"] = double(w.doc->tasksArrayController()->arrangedCount());
}
BENCHMARK(BM_SelectSourceListRow)
    ->ArgName("row")
    ->Arg(Today)
    ->Arg(Inbox)
    ->Arg(Location)
    ->Arg(Trash)
    ->Arg(FirstFolder)
    ->Arg(FirstContext)
    ->Arg(SmartFolder90k)
    ->Arg(FoldersHeader)
    ->Unit(benchmark::kMillisecond);

void BM_TypeALetterInSearch(benchmark::State &state)
{
    Window &w = window();
    QLineEdit *search = w.doc->searchField();
    const QString letters = QStringLiteral("aeiour");
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.selectItem(Outline::foldersTitle());
        search->blockSignals(true);
        search->clear();
        search->blockSignals(false);
        const QString letter = letters.at(i++ % letters.size());
        state.ResumeTiming();
        search->setText(letter); // textChanged runs the search, as typing does
        benchmark::DoNotOptimize(w.doc->tasksArrayController()->arrangedCount());
    }
    state.counters["tasks"] = double(w.doc->tasksArrayController()->arrangedCount());
}
BENCHMARK(BM_TypeALetterInSearch)->Unit(benchmark::kMillisecond);

void BM_RefreshAllBadges(benchmark::State &state)
{
    Window &w = window();
    w.selectItem(Outline::todayTitle());
    for (auto _ : state)
        w.outline()->refreshOutlineView();
    state.counters["rows"] = double(w.outline()->numberOfRows());
}
BENCHMARK(BM_RefreshAllBadges)->Unit(benchmark::kMillisecond);

// The recount of every badge alone (refreshOutlineView's repaint pass and reload), without the re-selection.
void BM_RecountAllBadges(benchmark::State &state)
{
    Window &w = window();
    Outline *o = w.outline();
    for (auto _ : state)
        o->recountAllRows();
}
BENCHMARK(BM_RecountAllBadges)->Unit(benchmark::kMillisecond);

// The same job in raw SQLite beside the models: the Today list's rows and every folder's count.
void BM_RawSqlTodayAndFolderCounts(benchmark::State &state)
{
    Window &w = window();
    sqlite3 *db = w.app->persistentStoreCoordinator()->openConnection();
    const double now = double(StoreGenerator::referenceNow().toSecsSinceEpoch());
    sqlite3_stmt *today = nullptr;
    sqlite3_stmt *folders = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT Z_PK, title FROM Tasks WHERE (startDate <= ?1 OR dueDate <= ?1) AND complete = 0 "
                       "AND deleteOnSync = 0",
                       -1, &today, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT folders, COUNT(*) FROM Tasks WHERE complete = 0 AND deleteOnSync = 0 GROUP BY folders",
                       -1, &folders, nullptr);
    for (auto _ : state) {
        sqlite3_bind_double(today, 1, now);
        int rows = 0;
        while (sqlite3_step(today) == SQLITE_ROW)
            ++rows;
        sqlite3_reset(today);
        while (sqlite3_step(folders) == SQLITE_ROW)
            ++rows;
        sqlite3_reset(folders);
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(today);
    sqlite3_finalize(folders);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_RawSqlTodayAndFolderCounts)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true); // settings go to a test folder, never the user's
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    window();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    windowSlot().reset(); // before the application object goes
    return 0;
}
