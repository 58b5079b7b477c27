// Reading a getTasks reply of 10,000 tasks in the service's own shape (tabs between elements, empty elements for
// unset fields, the context as an attribute), as the sync does for a large account. The second reply gives every
// task its own modification second and spreads the days over three years, as a long-used account does: dates
// there cannot come from the reader's cache of repeated values.
#include "sync/TDParser.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDate>
#include <QTime>

namespace {

QByteArray dayText(int dayOffset)
{
    return QDate(2008, 1, 1).addDays(dayOffset).toString(Qt::ISODate).toLatin1();
}

QByteArray tasksReply(int count, bool distinctDates)
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tasks num=\"" + QByteArray::number(count)
        + "\" total=\"" + QByteArray::number(count) + "\" start=\"0\" end=\"" + QByteArray::number(count) + "\">\t";
    for (int i = 0; i < count; ++i) {
        const QByteArray n = QByteArray::number(i);
        out += "\t<task>\t<id>" + QByteArray::number(100000 + i)
            + "</id>\t<parent>0</parent>\t<children>0</children>"
              "\t<title>Task number "
            + n + " &amp; more</title>\t<tag>work,home</tag>\t<folder>" + QByteArray::number(i % 20)
            + "</folder>\t<context id=\"" + QByteArray::number(i % 5) + "\">" + (i % 5 ? "Office" : "")
            + "</context>\t<goal id=\"0\"></goal>\t<added>" + (distinctDates ? dayText(i % 1000) : "2010-07-12")
            + "</added>\t<modified>"
            + (distinctDates
                    ? dayText(i % 1000) + ' ' + QTime(0, 0).addSecs(i * 7 % 86400).toString(u"HH:mm:ss").toLatin1()
                    : "2010-07-12 18:20:57")
            + "</modified>\t<startdate></startdate>\t<duedate modifier=\"\">"
            + (distinctDates ? dayText(i % 1000 + 30) : "2010-08-01")
            + "</duedate>\t<duetime></duetime>\t<starttime></starttime>\t<reminder>0</reminder>\t<completed>"
            + (i % 3                ? QByteArray()
                    : distinctDates ? dayText(i % 1000 + 1)
                                    : QByteArray("2010-07-13"))
            + "</completed>\t<repeat>0</repeat>\t<rep_advanced></rep_advanced>\t<status>1</status>\t<star>0</star>"
              "\t<priority>2</priority>\t<length>30</length>\t<timer onfor=\"0\">0</timer>\t<note>A note for task "
            + n + "</note>\t</task>";
    }
    out += "\t</tasks>";
    return out;
}

void readTasksReply(benchmark::State &state, bool distinctDates)
{
    const QByteArray reply = tasksReply(int(state.range(0)), distinctDates);
    for (auto _ : state) {
        TDTasksParser parser(reply, [](const QString &title) -> qint64 { return title == u"Office" ? 3 : 0; });
        auto tasks = parser.parseResults();
        if (!tasks || tasks->size() != state.range(0))
            state.SkipWithError("the reply did not read");
        benchmark::DoNotOptimize(tasks);
    }
    state.SetLabel(QByteArray::number(reply.size() / 1024).toStdString() + " KiB");
}

void BM_ReadTasksReply(benchmark::State &state)
{
    readTasksReply(state, false);
}

void BM_ReadTasksReplyDistinctDates(benchmark::State &state)
{
    readTasksReply(state, true);
}

} // namespace

BENCHMARK(BM_ReadTasksReply)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTasksReplyDistinctDates)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
