/*
 * Pins the locale, the time zone, the default platform plug-in and the home folders of a test
 * process and hands out unique folders below one temporary root.
 */
#include "TestEnvironment.h"

#include <QDir>
#include <QLocale>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace brevion::test {

namespace {
std::unique_ptr<QTemporaryDir> &root()
{
    // Null until pinEnvironment() runs, and deleted with all its contents when the process exits.
    static std::unique_ptr<QTemporaryDir> dir;
    return dir;
}
} // namespace

void pinEnvironment()
{
    root() = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/brevion-test-XXXXXX"));
    const QByteArray base = root()->path().toLocal8Bit();
    QDir(root()->path()).mkpath(QStringLiteral("data"));
    QDir(root()->path()).mkpath(QStringLiteral("config"));
    QDir(root()->path()).mkpath(QStringLiteral("cache"));
    qputenv("HOME", base);
    qputenv("XDG_DATA_HOME", base + "/data");
    qputenv("XDG_CONFIG_HOME", base + "/config");
    qputenv("XDG_CACHE_HOME", base + "/cache");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TZ", "Europe/Berlin");
    // The C library may keep the old zone until tzset() reads TZ again.
    tzset();
    qputenv("LANG", "en_US.UTF-8");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QStandardPaths::setTestModeEnabled(true);
}

QString temporaryRoot()
{
    return root() ? root()->path() : QDir::tempPath();
}

QString freshFolder(const QString &name)
{
    // The number keeps two requests for the same name apart: case-1-a, case-2-a.
    static int counter = 0;
    const QString path = temporaryRoot() + QStringLiteral("/case-%1-%2").arg(++counter).arg(name);
    QDir().mkpath(path);
    return path;
}

} // namespace brevion::test
