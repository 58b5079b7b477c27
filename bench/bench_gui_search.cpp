// Typing in the main window's search field, key by key, as a user types "invoice": each keystroke is a key event
// sent to the real search line edit of MyDocument, timed until the task list has been updated (its
// arrangedObjectsChanged, waited for through the event loop should the list answer later). Keystroke/N types the
// N-th letter into a field that holds the first N-1, so the list starts where the previous key left it;
// FirstKeystroke is the first key typed into the window as it opened.
//
// Beside each key, raw SQLite runs the same search (title or notes containing the text, folded by the store's own
// function, as the store folds) and both must give the same tasks. The store size follows BREVION_BENCH_TASKS.
#include "StoreGenerator.h"

#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "ViewControllers/TaskListController.h"
#include "app/KTApplicationDelegate.h"
#include "app/MyDocument.h"
#include "store/Clock.h"
#include "store/ManagedObject.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Predicate.h"
#include "store/UnicodeFolding.h"

#include <sqlite3.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Outline = RROutlineViewExpandedItemsAutosaver;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

const QString typed = StoreGenerator::searchWord();

double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

struct Window
{
    QTemporaryDir dir;
    std::unique_ptr<KTApplicationDelegate> app;
    std::unique_ptr<MyDocument> doc;
    sqlite3 *raw = nullptr;
    sqlite3_stmt *search = nullptr;
    int updates = 0;
    double openedMiB = 0; // resident size once the window is shown

    Window()
    {
        Clock::setNow(StoreGenerator::referenceNow());
        StoreGenerator::copyOfStore(dir.path());
        app = std::make_unique<KTApplicationDelegate>(dir.path());
        app->initializeDataStore();
        doc = std::make_unique<MyDocument>();
        doc->resize(1100, 700);
        doc->show();
        QCoreApplication::processEvents();
        openedMiB = residentMiB();
        QObject::connect(
            doc->tasksArrayController(), &TaskListController::arrangedObjectsChanged, doc.get(), [this] { ++updates; });
        raw = app->persistentStoreCoordinator()->openConnection();
        Predicate::registerSqlFunctions(raw); // the store's own folding, as its queries use it
        if (sqlite3_prepare_v2(raw,
                "SELECT \"Z_PK\" FROM \"Tasks\" WHERE instr(bvn_fold(\"title\", 1), ?1) > 0 "
                "OR instr(bvn_fold(\"notes\", 1), ?1) > 0",
                -1, &search, nullptr)
            != SQLITE_OK)
            qFatal("raw search does not prepare: %s", sqlite3_errmsg(raw));
    }
    ~Window()
    {
        sqlite3_finalize(search);
        sqlite3_close_v2(raw);
    }
    Outline *outline() const { return doc->outlineModel(); }
    QLineEdit *field() const { return doc->searchField(); }

    // The raw search's row ids, sorted.
    std::vector<qint64> rawSearch(const QString &text) const
    {
        const QByteArray folded = unicodefolding::fold(text, unicodefolding::CaseInsensitive).toUtf8();
        sqlite3_bind_text(search, 1, folded.constData(), int(folded.size()), SQLITE_TRANSIENT);
        std::vector<qint64> out;
        while (sqlite3_step(search) == SQLITE_ROW)
            out.push_back(sqlite3_column_int64(search, 0));
        sqlite3_reset(search);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The row ids the task list shows, sorted.
    std::vector<qint64> listed() const
    {
        TaskListController *list = doc->tasksArrayController();
        std::vector<qint64> out;
        out.reserve(size_t(list->arrangedCount()));
        for (int i = 0; i < list->arrangedCount(); ++i)
            out.push_back(list->arrangedObjectAt(i)->objectID().pk);
        std::sort(out.begin(), out.end());
        return out;
    }

    // One keystroke into the focused search field; returns once the list has been updated (or after a minute).
    bool type(QChar letter)
    {
        const int before = updates;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(letter));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(letter));
        QCoreApplication::sendEvent(field(), &press);
        QCoreApplication::sendEvent(field(), &release);
        QElapsedTimer waited;
        waited.start();
        while (updates == before && waited.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        return updates != before;
    }

    // The field holding text, the list following it, and nothing left pending; an empty field starts from Today, as
    // the window opens, without running a search of everything.
    void prepare(const QString &text)
    {
        if (text.isEmpty()) {
            outline()->selectRow(outline()->rowForItem(Outline::todayTitle()));
            field()->blockSignals(true);
            field()->clear();
            field()->blockSignals(false);
        } else {
            field()->setText(text);
        }
        field()->setFocus();
        field()->end(false);
        QCoreApplication::processEvents();
    }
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

// Checks the list against the raw search of text; empty when they agree.
std::string difference(Window &w, const QString &text, const std::vector<qint64> &expected)
{
    if (w.field()->text() != text)
        return "the field does not hold the typed text";
    if (w.listed() == expected)
        return {};
    return QStringLiteral("'%1': the list shows %2 tasks, the raw search finds %3")
        .arg(text)
        .arg(w.doc->tasksArrayController()->arrangedCount())
        .arg(expected.size())
        .toStdString();
}

void report(benchmark::State &state, double store, double raw, qint64 iterations, size_t rows)
{
    if (!iterations)
        return;
    state.counters["store_ms"] = store / double(iterations) * 1000;
    state.counters["raw_ms"] = raw / double(iterations) * 1000;
    state.counters["ratio"] = raw > 0 ? store / raw : 0;
    state.counters["rows"] = double(rows);
}

// The first key typed into the window as it opened: nothing searched, no statement prepared, no text ranked
// before. Runs once, before every other case, on the window main() opened.
void BM_FirstKeystroke(benchmark::State &state)
{
    Window &w = window();
    double store = 0, raw = 0, typedMiB = 0;
    qint64 iterations = 0;
    size_t rows = 0;
    for (auto _ : state) {
        if (w.updates != 0) {
            state.SkipWithError("the window has searched before");
            break;
        }
        w.field()->setFocus();
        auto t0 = SteadyClock::now();
        const bool updated = w.type(typed.front());
        store += secondsSince(t0);
        state.PauseTiming();
        typedMiB = residentMiB(); // before the check below brings every listed record in

        t0 = SteadyClock::now();
        const std::vector<qint64> expected = w.rawSearch(typed.left(1));
        raw += secondsSince(t0);
        const std::string wrong = updated ? difference(w, typed.left(1), expected) : "the list did not follow";
        if (!wrong.empty()) {
            state.SkipWithError(wrong.c_str());
            break;
        }
        rows = expected.size();
        ++iterations;
        state.ResumeTiming();
    }
    report(state, store, raw, iterations, rows);
    state.counters["opened_MiB"] = w.openedMiB;
    state.counters["typed_MiB"] = typedMiB;
}
BENCHMARK(BM_FirstKeystroke)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Keystroke(benchmark::State &state)
{
    Window &w = window();
    const int n = int(state.range(0));
    const QString before = typed.left(n - 1);
    const QString after = typed.left(n);
    double store = 0, raw = 0;
    qint64 iterations = 0;
    size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.prepare(before);
        state.ResumeTiming();
        auto t0 = SteadyClock::now();
        const bool updated = w.type(after.back());
        const double storeTime = secondsSince(t0);
        state.PauseTiming();
        t0 = SteadyClock::now();
        const std::vector<qint64> expected = w.rawSearch(after);
        raw += secondsSince(t0);
        const std::string wrong = updated ? difference(w, after, expected) : "the list did not follow";
        if (!wrong.empty()) {
            state.SkipWithError(wrong.c_str());
            break;
        }
        rows = expected.size();
        store += storeTime;
        ++iterations;
        state.ResumeTiming();
    }
    report(state, store, raw, iterations, rows);
}
BENCHMARK(BM_Keystroke)->ArgName("letter")->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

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
