/*
 * Answers the time either from the system or from a fixed millisecond count, with one mutex
 * guarding the flag and the count together. Once fixed, time stands still until setNow, advance or
 * reset is called.
 */
#include "Clock.h"

#include <QMutex>

namespace {
QMutex clockMutex;
bool fixed = false;
qint64 fixedMsecs = 0;
} // namespace

QDateTime Clock::now()
{
    QMutexLocker lock(&clockMutex);
    if (fixed)
        return QDateTime::fromMSecsSinceEpoch(fixedMsecs);
    return QDateTime::currentDateTime();
}

double Clock::nowSeconds()
{
    return double(now().toMSecsSinceEpoch()) / 1000.0;
}

void Clock::setNow(const QDateTime &instant)
{
    QMutexLocker lock(&clockMutex);
    fixed = true;
    fixedMsecs = instant.toMSecsSinceEpoch();
}

void Clock::advance(double seconds)
{
    QMutexLocker lock(&clockMutex);
    // A running clock is first frozen at the present, so advance(1.5) on it fixes the time 1500 ms
    // ahead.
    if (!fixed) {
        fixed = true;
        fixedMsecs = QDateTime::currentMSecsSinceEpoch();
    }
    fixedMsecs += qint64(seconds * 1000.0);
}

void Clock::reset()
{
    QMutexLocker lock(&clockMutex);
    fixed = false;
}

bool Clock::isFixed()
{
    QMutexLocker lock(&clockMutex);
    return fixed;
}
