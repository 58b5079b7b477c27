// The program's one source of "now". Store, sync, smart-folder and model code ask the Clock, never the system
// directly, so tests can put the program at any instant (midnight included) and move it forward.
#pragma once

#include <QDateTime>

class Clock
{
public:
    // The current instant: the system clock, or the instant a test has set (moved on by advance()).
    static QDateTime now();
    // Seconds since 1970-01-01 UTC, with fractions.
    static double nowSeconds();

    // Test hooks: freeze the clock at an instant, move it, or give it back to the system.
    static void setNow(const QDateTime &instant);
    static void advance(double seconds);
    static void reset();
    static bool isFixed();
};
