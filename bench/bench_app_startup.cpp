// Start-up of the real program on a generated store: build/src/brevion, offscreen, with XDG folders of its own that
// hold a copy of the store, timed from the launch until its main thread is idle, and its resident size then.
//
// The program is asked to quit once idle (BREVION_EXIT_WHEN_IDLE=1); where it does so, the exit is the end of the
// start. Whether or not it does, the main thread is watched from outside through /proc: the start ends with the
// last moment the thread was seen running or using CPU before it slept for a quiet spell (its CPU clock unchanged
// and its state sleeping). The raw side opens a connection and reads Today with one prepared statement, as in the
// store benchmark. The store size follows BREVION_BENCH_TASKS.
#include "StoreGenerator.h"

#include "store/StoreStack.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// How long the main thread must stay asleep, its CPU clock unchanged, to count as idle.
constexpr double quietSpell = 0.3;

struct ThreadSample
{
    char state = '?';
    unsigned long long cpuTicks = 0;
};

// The state and CPU ticks (user + system) of the process's main thread, or nothing once it has gone.
std::optional<ThreadSample> sampleMainThread(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/task/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // The command name is in parentheses and may hold spaces: the fields start after the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    ThreadSample s;
    s.state = fields.at(0).isEmpty() ? '?' : fields.at(0).at(0);
    s.cpuTicks = fields.at(11).toULongLong() + fields.at(12).toULongLong(); // utime, stime
    return s;
}

double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

struct Start
{
    double seconds = 0; // launch to idle
    double residentMiB = -1; // at idle
    bool exitedWhenIdle = false;
    QString error;
};

// One start of the program in home (a folder with data/Brevion/Brevion.bvn and config/).
Start runOnce(const QString &home)
{
    Start out;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    // No session bus: the start neither hands over to a Brevion of the user's nor waits on a keyring.
    env.insert(
        QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home + QStringLiteral("/no-bus"));
    env.insert(QStringLiteral("BREVION_EXIT_WHEN_IDLE"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());

    const auto launched = SteadyClock::now();
    process.start(QStringLiteral(BREVION_BINARY), {});
    if (!process.waitForStarted(10000)) {
        out.error = QStringLiteral("the program did not start: ") + process.errorString();
        return out;
    }
    const qint64 pid = process.processId();
    ThreadSample last;
    double lastBusy = 0; // seconds since launch at which the thread was last seen busy
    double lastResident = -1;
    for (;;) {
        const double now = secondsSince(launched);
        const auto sample = sampleMainThread(pid);
        if (!sample) {
            process.waitForFinished(5000);
            out.exitedWhenIdle = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
            out.seconds = out.exitedWhenIdle ? now : lastBusy;
            out.residentMiB = lastResident;
            if (!out.exitedWhenIdle)
                out.error = QStringLiteral("the program ended with status %1").arg(process.exitCode());
            return out;
        }
        if (sample->state == 'R' || sample->cpuTicks != last.cpuTicks) {
            lastBusy = now;
        } else if (now - lastBusy >= quietSpell) {
            out.seconds = lastBusy;
            out.residentMiB = residentMiB(pid);
            break;
        }
        if (sample->state != 'Z')
            lastResident = residentMiB(pid);
        last = *sample;
        if (now > 120) {
            out.error = QStringLiteral("the program was still busy after two minutes");
            break;
        }
        QThread::usleep(1000);
    }
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    return out;
}

// Today by hand: a raw connection, one prepared statement over the indexed columns, each row read.
int rawToday(const QString &path, double now)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return -1;
    }
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db,
        "SELECT \"Z_PK\", \"title\", \"star\", \"complete\", \"dueDate\", \"startDate\", \"priority\", \"folders\", "
        "\"contexts\", \"states\" FROM \"Tasks\" WHERE (\"startDate\" <= ?1 OR \"dueDate\" <= ?1) "
        "AND \"complete\" = 0 AND \"deleteOnSync\" = 0",
        -1, &stmt, nullptr);
    sqlite3_bind_double(stmt, 1, now);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
        ++rows;
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return rows;
}

void BM_StartToIdle(benchmark::State &state)
{
    const QString source = StoreGenerator::storePath();
    double total = 0, raw = 0, resident = 0;
    qint64 iterations = 0;
    bool exited = false;
    int todayRows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir home;
        const QString data = home.path() + QStringLiteral("/data/Brevion");
        QDir().mkpath(data);
        QDir().mkpath(home.path() + QStringLiteral("/config"));
        QDir().mkpath(home.path() + QStringLiteral("/runtime"));
        QFile::setPermissions(
            home.path() + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        StoreGenerator::copyOfStore(data);
        state.ResumeTiming();
        const Start start = runOnce(home.path());
        state.PauseTiming();
        if (!start.error.isEmpty()) {
            state.SkipWithError(start.error.toStdString().c_str());
            break;
        }
        const auto t0 = SteadyClock::now();
        todayRows
            = rawToday(data + QLatin1Char('/') + StoreStack::StoreFileName, double(QDateTime::currentSecsSinceEpoch()));
        raw += secondsSince(t0);
        total += start.seconds;
        resident += start.residentMiB;
        exited = start.exitedWhenIdle;
        ++iterations;
        state.SetIterationTime(start.seconds);
        state.ResumeTiming();
    }
    if (iterations) {
        state.counters["store_ms"] = total / double(iterations) * 1000;
        state.counters["raw_ms"] = raw / double(iterations) * 1000;
        state.counters["ratio"] = raw > 0 ? total / raw : 0;
        state.counters["rss_MiB"] = resident / double(iterations);
        state.counters["exited_when_idle"] = exited ? 1 : 0;
        state.counters["raw_today_rows"] = todayRows;
    }
}
BENCHMARK(BM_StartToIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        StoreGenerator::storePath(); // built before the first start is timed
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
