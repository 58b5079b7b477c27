// The main window's models on a store of 100,000 tasks (100 folders, 50 contexts, 200 tags, a tenth due in the past,
// a fifth complete), driven offscreen through the real window: selecting source-list rows, typing a letter in the
// search field, and refreshing every badge. Each must stay well under 100 ms for the window not to stall. Beside
// them, raw SQLite doing the same work (every badge; the search folded as the store folds), checked first to give
// the same counts as the window.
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
#include "store/UnicodeFolding.h"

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
        smart->setValue(
            QStringLiteral("predicateData"), Predicate::parse(QStringLiteral("title != 'no such title'")).serialize());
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
    const OutlineItem away
        = Target(state.range(0)) == FoldersHeader ? Outline::contextsTitle() : Outline::foldersTitle();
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

// One edit that moves a task between lists (completed, then open again), and the window following it: every
// shown badge recounted and the task list (Today) updated, as at the end of the event-loop turn of the edit.
void BM_EditATaskAndFollow(benchmark::State &state)
{
    Window &w = window();
    w.selectItem(Outline::todayTitle());
    ManagedObject *task = w.doc->tasksArrayController()->arrangedObjectAt(0);
    if (!task) {
        state.SkipWithError("Today lists no task");
        return;
    }
    int flag = 1;
    for (auto _ : state) {
        task->setValue(QStringLiteral("complete"), flag);
        flag = 1 - flag;
        w.app->managedObjectContext()->processPendingChanges();
        QCoreApplication::processEvents();
    }
    task->setValue(QStringLiteral("complete"), 0);
    w.app->managedObjectContext()->processPendingChanges();
    QCoreApplication::processEvents();
    state.counters["today"] = double(w.outline()->todayTasksCount());
}
BENCHMARK(BM_EditATaskAndFollow)->Unit(benchmark::kMillisecond);

// The same jobs in raw SQLite beside the models, on a connection of the store (with its SQL functions).
struct RawConnection
{
    sqlite3 *db = nullptr;
    RawConnection()
    {
        db = window().app->persistentStoreCoordinator()->openConnection();
        Predicate::registerSqlFunctions(db); // the store's own folding, as its queries use it
    }
    ~RawConnection() { sqlite3_close_v2(db); }
    sqlite3_stmt *prepare(const char *sql) const
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            qFatal("raw statement does not prepare: %s", sqlite3_errmsg(db));
        return stmt;
    }
};

// Every badge the source list shows: each folder's and context's open tasks, Today, Location, Trash and the smart
// folder "Everything" (not trashed, open, and its own query, where an empty title differs from any text).
struct RawBadges
{
    QHash<qint64, int> folders;
    QHash<qint64, int> contexts;
    int today = 0;
    int location = 0;
    int trash = 0;
    int everything = 0;
};

// One pass over the table, each list's rule as a column, summed as the rows come (the best plan SQLite has for
// these rules: grouped counts through the folder index read every row twice).
class RawBadgeQueries
{
public:
    explicit RawBadgeQueries(const RawConnection &raw)
        : m_scan(raw.prepare(
            "SELECT \"folders\", \"contexts\", \"complete\" = 0 AND \"deleteOnSync\" = 0, "
            "(\"startDate\" <= ?1 OR \"dueDate\" <= ?1) AND \"complete\" = 0 AND \"deleteOnSync\" = 0, "
            "\"isCurrentLocation\" = 1 AND \"complete\" = 0 AND \"deleteOnSync\" = 0, "
            "\"deleteOnSync\" = 1 AND \"markedDeleted\" = 0, "
            "\"deleteOnSync\" = 0 AND \"complete\" = 0 AND (\"title\" IS NULL OR \"title\" <> 'no such title') "
            "FROM \"Tasks\""))
    { }
    ~RawBadgeQueries() { sqlite3_finalize(m_scan); }
    RawBadges run(double now) const
    {
        RawBadges out;
        sqlite3_bind_double(m_scan, 1, now);
        while (sqlite3_step(m_scan) == SQLITE_ROW) {
            if (sqlite3_column_int(m_scan, 2)) {
                if (sqlite3_column_type(m_scan, 0) != SQLITE_NULL)
                    ++out.folders[sqlite3_column_int64(m_scan, 0)];
                if (sqlite3_column_type(m_scan, 1) != SQLITE_NULL)
                    ++out.contexts[sqlite3_column_int64(m_scan, 1)];
            }
            out.today += sqlite3_column_int(m_scan, 3);
            out.location += sqlite3_column_int(m_scan, 4);
            out.trash += sqlite3_column_int(m_scan, 5);
            out.everything += sqlite3_column_int(m_scan, 6);
        }
        sqlite3_reset(m_scan);
        return out;
    }

private:
    sqlite3_stmt *m_scan;
};

// Where the model's badges and the raw counts differ, one line per row; empty when they agree.
QString badgeDifferences(const RawBadges &raw)
{
    Window &w = window();
    Outline *o = w.outline();
    QStringList out;
    auto check = [&](const QString &row, const OutlineItem &item, int expected) {
        const OutlineCellState cell = o->cellState(item);
        if (!cell.hasBadge || cell.badgeCount != expected)
            out << QStringLiteral("%1: model %2, raw %3").arg(row).arg(cell.badgeCount).arg(expected);
    };
    check(QStringLiteral("Today"), Outline::todayTitle(), raw.today);
    check(QStringLiteral("Location"), Outline::locationTitle(), raw.location);
    check(QStringLiteral("Trash"), Outline::trashTitle(), raw.trash);
    check(QStringLiteral("Everything"), OutlineItem(w.everything), raw.everything);
    if (ManagedObject *inbox = o->inboxFolder())
        check(QStringLiteral("Inbox"), Outline::inboxTitle(), raw.folders.value(inbox->objectID().pk));
    for (ManagedObject *f : o->folders() + o->archivedFolders())
        check(f->value(QStringLiteral("title")).toString(), OutlineItem(f), raw.folders.value(f->objectID().pk));
    for (ManagedObject *c : o->contexts())
        check(c->value(QStringLiteral("title")).toString(), OutlineItem(c), raw.contexts.value(c->objectID().pk));
    return out.join(QStringLiteral("; "));
}

void BM_RawSqlAllBadges(benchmark::State &state)
{
    Window &w = window();
    RawConnection raw;
    RawBadgeQueries queries(raw);
    const double now = double(StoreGenerator::referenceNow().toSecsSinceEpoch());
    w.outline()->recountAllRows();
    const QString differences = badgeDifferences(queries.run(now));
    if (!differences.isEmpty()) {
        state.SkipWithError(("raw counts differ from the model's badges: " + differences).toStdString().c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(queries.run(now));
    state.counters["rows"] = double(w.outline()->numberOfRows());
}
BENCHMARK(BM_RawSqlAllBadges)->Unit(benchmark::kMillisecond);

// The search of one letter in raw SQLite: title or notes containing it, folded by the store's own function, in
// title order.
void BM_RawSqlSearchALetter(benchmark::State &state)
{
    Window &w = window();
    RawConnection raw;
    sqlite3_stmt *search = raw.prepare("SELECT \"Z_PK\" FROM \"Tasks\" WHERE instr(bvn_fold(\"title\", 1), ?1) > 0 "
                                       "OR instr(bvn_fold(\"notes\", 1), ?1) > 0 ORDER BY \"title\"");
    const QString letters = QStringLiteral("aeiour");
    auto run = [&](const QString &letter) {
        const QByteArray folded = unicodefolding::fold(letter, unicodefolding::CaseInsensitive).toUtf8();
        sqlite3_bind_text(search, 1, folded.constData(), int(folded.size()), SQLITE_TRANSIENT);
        int rows = 0;
        while (sqlite3_step(search) == SQLITE_ROW)
            ++rows;
        sqlite3_reset(search);
        return rows;
    };
    // The same lists as the window's search field gives.
    QLineEdit *field = w.doc->searchField();
    for (const QChar letter : letters) {
        field->setText(QString(letter));
        const int listed = w.doc->tasksArrayController()->arrangedCount();
        const int counted = run(QString(letter));
        if (listed != counted) {
            state.SkipWithError(QStringLiteral("search '%1': model %2, raw %3")
                                    .arg(letter)
                                    .arg(listed)
                                    .arg(counted)
                                    .toStdString()
                                    .c_str());
            sqlite3_finalize(search);
            return;
        }
    }
    field->clear();
    int i = 0;
    int rows = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(rows = run(letters.at(i++ % letters.size())));
    state.counters["tasks"] = double(rows);
    sqlite3_finalize(search);
}
BENCHMARK(BM_RawSqlSearchALetter)->Unit(benchmark::kMillisecond);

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
