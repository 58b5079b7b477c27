// A start of the real main window against a store counts the source list's badges once (each count of all badges
// reads the whole task table, and at start nothing changes between the window being built and the launch ending),
// and leaves the check of a cleanly closed store to a thread after the launch.
#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "app/KTApplicationDelegate.h"
#include "app/MyDocument.h"
#include "common/RecordingErrorPresenter.h"
#include "common/TestEnvironment.h"
#include "platform/LauncherEntryBadge.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/StoreStack.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

namespace {
class NullBadge : public BadgeSink
{
public:
    void setBadgeText(const QString &) override { }
};

int countsLogged = 0;
QtMessageHandler previousHandler = nullptr;

void countBadgeCounts(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message == QLatin1String("Source list badges counted"))
        ++countsLogged;
    else if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

class TestStartCounts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("brevion.views.debug=true"));
        previousHandler = qInstallMessageHandler(countBadgeCounts);
    }

    void startCountsTheBadgesOnce()
    {
        const QString folder = brevion::test::freshFolder(QStringLiteral("start"));
        {
            // A store of an earlier run: seeded, with tasks in a folder of their own.
            KTApplicationDelegate earlier(folder);
            earlier.initializeDataStore();
            ManagedObjectContext *moc = earlier.managedObjectContext();
            ManagedObject *f = moc->insertNewObject(QStringLiteral("Folders"));
            f->setValue(QStringLiteral("title"), QStringLiteral("Errands"));
            for (int i = 0; i < 5; ++i) {
                ManagedObject *t = moc->insertNewObject(QStringLiteral("Tasks"));
                t->setValue(QStringLiteral("title"), QStringLiteral("task %1").arg(i));
                t->setToOne(QStringLiteral("folders"), f);
            }
            QVERIFY(moc->save());
        }

        RecordingErrorPresenter presenter;
        NullBadge badge;
        {
            KTApplicationDelegate delegate(folder);
            delegate.setBadgeSink(&badge);
            countsLogged = 0;
            // The earlier run closed the store cleanly: it is checked on a thread once the launch is over.
            QSignalSpy checked(delegate.storeStack(), &StoreStack::storeCheckFinished);
            QVERIFY(delegate.storeStack()->primaryStore());
            QVERIFY(!delegate.storeStack()->primaryStore()->checkedAtOpen());
            delegate.scheduleLaunch(); // as the program's main does it
            MyDocument window;
            window.show();
            QTRY_VERIFY(!delegate.isLaunchPending());
            QTRY_COMPARE_WITH_TIMEOUT(checked.count(), 1, 30000);
            QCOMPARE(checked.first().first().toBool(), true);
            for (int turn = 0; turn < 5; ++turn)
                QCoreApplication::processEvents();
            QCOMPARE(countsLogged, 1);
            QVERIFY(presenter.errors.isEmpty());
            // The one count holds what the store holds.
            RROutlineViewExpandedItemsAutosaver *outline = window.outlineModel();
            QVERIFY(outline);
            ManagedObject *errands = nullptr;
            for (ManagedObject *f :
                delegate.managedObjectContext()->executeFetchRequest(FetchRequest(QStringLiteral("Folders"))))
                if (f->value(QStringLiteral("title")).toString() == QLatin1String("Errands"))
                    errands = f;
            QVERIFY(errands);
            const OutlineCellState cell = outline->cellState(OutlineItem(errands));
            QVERIFY(cell.hasBadge);
            QCOMPARE(cell.badgeCount, 5);
        }
        // A launched run that quits closes the store cleanly too.
        PersistentStoreCoordinator next;
        QVERIFY(next.addStore(folder + QLatin1Char('/') + StoreStack::StoreFileName));
        QVERIFY(!next.checkedAtOpen());
        QVERIFY(presenter.errors.isEmpty());
    }
};

BREVION_TEST_MAIN_GUI(TestStartCounts)
#include "tst_startcounts.moc"
