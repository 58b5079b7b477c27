// One place that pins what every test program runs under: offscreen platform, en_US, a fixed time zone and
// temporary home and XDG folders, so no test sees the user's files or the machine's locale.
#pragma once

#include <QString>
#include <QTest>

namespace brevion::test {

// Call first thing in main(), before the application object exists.
void pinEnvironment();

// The temporary folder that HOME and every XDG_* variable point into for this test program.
QString temporaryRoot();

// A fresh empty folder below temporaryRoot(), for a test case that wants its own store file.
QString freshFolder(const QString &name);

} // namespace brevion::test

// Test main for programs that need no widgets.
#define BREVION_TEST_MAIN_CORE(TestObject)                                                                             \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        brevion::test::pinEnvironment();                                                                               \
        QCoreApplication app(argc, argv);                                                                              \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }

// Test main for programs that create widgets (offscreen unless QT_QPA_PLATFORM says otherwise).
#define BREVION_TEST_MAIN_GUI(TestObject)                                                                              \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        brevion::test::pinEnvironment();                                                                               \
        QApplication app(argc, argv);                                                                                  \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
