// A launch with the main window on a store that does not open: the user is told once why, and nothing seeds, saves
// or otherwise writes to a file that is not the program's to write.
#include "app/KTApplicationDelegate.h"
#include "app/MyDocument.h"
#include "common/RecordingErrorPresenter.h"
#include "common/TestEnvironment.h"
#include "platform/LauncherEntryBadge.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/StoreStack.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTest>

namespace {
// Launches the delegate and the main window on a store path that cannot be opened, once because
// the file holds plain text and once because another coordinator already has it. Each row prepares
// the file, hashes it, runs the launch in an inner scope and hashes it again once the window and
// delegate are gone, so writes made on the way out count as well. The presenter stays outside that
// scope, as its errors are read after it.
class NullBadge : public BadgeSink
{
public:
    void setBadgeText(const QString &) override { }
};

QByteArray digest(const QString &path)
{
    // An unreadable file gives an empty array, which no real digest equals: SHA-256 yields 32
    // bytes even for an empty file.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}
} // namespace

class TestStoreLaunch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void refusedStoreRaisesOneAlert_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::newRow("not a store") << QStringLiteral("garbage") << int(Error::StoreOpenFailed);
        QTest::newRow("held by another coordinator") << QStringLiteral("held") << int(Error::StoreInUse);
    }

    void refusedStoreRaisesOneAlert()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        const QString folder = brevion::test::freshFolder(kind);
        const QString path = folder + QLatin1Char('/') + StoreStack::StoreFileName;
        // Opened only in the "held" row, but declared here so that it keeps the store taken until
        // the last comparison.
        PersistentStoreCoordinator holder;
        if (kind == QLatin1String("garbage")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("my notes, not a store\n").repeated(300));
        } else {
            QVERIFY(holder.addStore(path));
        }
        const QByteArray before = digest(path);

        RecordingErrorPresenter presenter;
        NullBadge badge;
        {
            KTApplicationDelegate delegate(folder);
            delegate.setBadgeSink(&badge);
            MyDocument window;
            window.show();
            delegate.applicationDidFinishLaunching();
            delegate.managedObjectContext()->processPendingChanges();
            QCoreApplication::processEvents();
            QCOMPARE(presenter.errors.size(), 1);
            QCOMPARE(presenter.errors.first().code(), code);
            QVERIFY(!delegate.managedObjectContext()->hasChanges()); // nothing was seeded that a save could try
            QVERIFY(delegate.applicationShouldTerminate());
        }
        // Counted again after the teardown, where a failed save would show up as a second error.
        QCOMPARE(presenter.errors.size(), 1);
        QCOMPARE(digest(path), before);
        if (kind == QLatin1String("garbage"))
            QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList { StoreStack::StoreFileName });
    }
};

BREVION_TEST_MAIN_GUI(TestStoreLaunch)
#include "tst_storelaunch.moc"
