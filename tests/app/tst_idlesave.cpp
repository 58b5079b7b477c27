// The save after a second of idleness: one save per burst of edits, timed by the injected clock; none while an
// editor holds typed text, then one as soon as it closes; a failing save shown once; and a process killed after an
// edit and a second of idleness keeps the edit. The killed child is this program started with --edit-and-idle.
#include "ViewControllers/MainWindowFixture.h"
#include "app/IdleSaver.h"
#include "store/PersistentStoreCoordinator.h"

#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <sqlite3.h>

namespace {
const QString StarMe = QStringLiteral("star me");

bool refuseTaskUpdates(const QString &storePath)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return false;
    const int rc = sqlite3_exec(db,
        "CREATE TRIGGER refuse BEFORE UPDATE ON \"Tasks\" BEGIN SELECT RAISE(ABORT, 'refused'); END;", nullptr, nullptr,
        nullptr);
    sqlite3_close_v2(db);
    return rc == SQLITE_OK;
}

// The star of the task "star me" as the file holds it now (-1 when the file cannot be read).
// Read straight from the file: the child holds the store's lock while it runs, and a reader needs none.
int storedStar(const QString &storePath)
{
    sqlite3 *db = nullptr;
    int star = -1;
    if (sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        const QByteArray title = StarMe.toUtf8();
        if (sqlite3_prepare_v2(db, "SELECT \"star\" FROM \"Tasks\" WHERE \"title\" = ?1", -1, &stmt, nullptr)
            == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, title.constData(), int(title.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW)
                star = sqlite3_column_int(stmt, 0);
            if (sqlite3_step(stmt) != SQLITE_DONE)
                star = -1; // more than one such task
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return star;
}

// The child: a launched program that stars the task, says so, and then only waits.
int editAndIdle(const QString &folder)
{
    KTApplicationDelegate delegate(folder);
    delegate.applicationDidFinishLaunching();
    ManagedObjectContext *moc = delegate.managedObjectContext();
    const auto tasks = moc->executeFetchRequest(
        FetchRequest(QStringLiteral("Tasks"), Predicate::parse(QStringLiteral("title == %@"), { StarMe })));
    if (tasks.size() != 1)
        return 3;
    tasks.first()->setValue(QStringLiteral("star"), 1);
    std::printf("starred\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
} // namespace

class TestIdleSave : public QObject
{
    Q_OBJECT
    std::unique_ptr<KTApplicationDelegate> app;
    ManagedObjectContext *moc = nullptr;

    ManagedObject *savedTask()
    {
        ManagedObject *t = moc->insertNewObject(QStringLiteral("Tasks"));
        t->setValue(QStringLiteral("title"), QStringLiteral("t"));
        return moc->save() ? t : nullptr;
    }

private Q_SLOTS:
    void init()
    {
        app = std::make_unique<KTApplicationDelegate>(brevion::test::freshFolder(QStringLiteral("idle")));
        app->initializeDataStore();
        moc = app->managedObjectContext();
        QVERIFY(moc);
    }
    void cleanup()
    {
        app.reset();
        Clock::reset();
    }

    void oneSaveASecondAfterTheLastEdit()
    {
        Clock::setNow(QDateTime(QDate(2026, 3, 10), QTime(9, 0)));
        ManagedObject *task = savedTask();
        QVERIFY(task);
        IdleSaver saver(moc);
        // A burst: an edit every 0.6 s never leaves a second of quiet.
        for (int i = 1; i <= 4; ++i) {
            task->setValue(QStringLiteral("length"), i);
            moc->processPendingChanges();
            QVERIFY(saver.timer()->isActive());
            QVERIFY(!saver.saveIfIdle());
            Clock::advance(0.6);
            QVERIFY(!saver.saveIfIdle());
        }
        QCOMPARE(saver.saves(), 0);
        QVERIFY(moc->hasChanges());
        Clock::advance(0.4); // a second after the last edit
        QVERIFY(saver.saveIfIdle());
        QCOMPARE(saver.saves(), 1);
        QVERIFY(!moc->hasChanges());
        // Nothing new: nothing to save.
        Clock::advance(5);
        QVERIFY(!saver.saveIfIdle());
        QCOMPARE(saver.saves(), 1);
    }

    void theTimerSavesOncePerBurst()
    {
        ManagedObject *task = savedTask();
        QVERIFY(task);
        app->initTimers();
        IdleSaver *saver = app->idleSaver();
        QVERIFY(saver);
        QCOMPARE(saver->timer()->interval(), 1000);
        QSignalSpy saved(saver, &IdleSaver::saved);
        for (int i = 1; i <= 5; ++i) {
            task->setValue(QStringLiteral("length"), i);
            QCoreApplication::processEvents(); // the end of a turn announces the edit
        }
        QVERIFY(saved.wait(5000));
        QCOMPARE(saved.size(), 1);
        QVERIFY(!moc->hasChanges());
    }

    void waitsForTheEditorToClose()
    {
        Clock::setNow(QDateTime(QDate(2026, 3, 10), QTime(9, 0)));
        ManagedObject *task = savedTask();
        QVERIFY(task);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *editor = new QLineEdit(&window);
        auto *other = new QLineEdit(&window);
        layout->addWidget(editor);
        layout->addWidget(other);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        editor->setFocus();
        QTRY_VERIFY(editor->hasFocus());

        IdleSaver saver(moc);
        saver.setEditorOpenQuery([editor] { return editor->hasFocus(); });
        task->setValue(QStringLiteral("star"), 1);
        moc->processPendingChanges();
        Clock::advance(1.5);
        QVERIFY(!saver.saveIfIdle()); // as the timer would have done: it does not come back by itself
        saver.timer()->stop();
        QVERIFY(saver.isWaitingForEditor());
        QVERIFY(moc->hasChanges());

        other->setFocus(); // the editor closes
        QTRY_COMPARE(saver.saves(), 1);
        QVERIFY(!saver.isWaitingForEditor());
        QVERIFY(!moc->hasChanges());
    }

    void anItemEditorCountsAsOpen()
    {
        QTableWidget table(1, 1);
        table.setItem(0, 0, new QTableWidgetItem(QStringLiteral("cell")));
        table.show();
        QApplication::setActiveWindow(&table);
        QVERIFY(QTest::qWaitForWindowActive(&table));
        table.setFocus();
        QTRY_VERIFY(table.hasFocus());
        QVERIFY(!IdleSaver::itemEditorHasFocus()); // the view itself is no editor
        table.editItem(table.item(0, 0));
        QTRY_VERIFY(IdleSaver::itemEditorHasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!IdleSaver::itemEditorHasFocus());
    }

    void theDetailAreasTypedTitleHoldsTheSave()
    {
        MainWindowFixture w(QStringLiteral("idle-window"));
        ManagedObject *task = TaskBuilder(w.moc(), QStringLiteral("before"));
        QVERIFY(w.app->save());
        w.app->initTimers();
        IdleSaver *saver = w.app->idleSaver();
        w.select(OutlineItem(RROutlineViewExpandedItemsAutosaver::inboxTitle()));
        w.tasks()->setSelectedObjects({ task });
        w.doc->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.doc.get()));
        QLineEdit *title = w.doc->taskTitle();
        title->setFocus();
        QTRY_VERIFY(title->hasFocus());
        QVERIFY(!w.doc->hasOpenEditor()); // focus alone is no uncommitted text
        title->selectAll();
        QTest::keyClicks(title, QStringLiteral("typed"));
        QVERIFY(w.doc->hasOpenEditor());

        Clock::setNow(QDateTime::currentDateTime());
        task->setValue(QStringLiteral("star"), 1); // an edit elsewhere makes a save due
        w.moc()->processPendingChanges();
        Clock::advance(1.5);
        QVERIFY(!saver->saveIfIdle());
        QVERIFY(saver->isWaitingForEditor());

        Clock::reset(); // the commit below is timed by the real clock
        w.table()->setFocus(); // leaving the field commits it, and the save follows a second later
        QTRY_VERIFY(saver->saves() >= 1);
        QVERIFY(!w.moc()->hasChanges());
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("typed"));
        QCOMPARE(task->value(QStringLiteral("star")).toInt(), 1);
    }

    void aFailingSaveIsShownOnce()
    {
        RecordingErrorPresenter presenter;
        Clock::setNow(QDateTime(QDate(2026, 3, 10), QTime(9, 0)));
        ManagedObject *task = savedTask();
        QVERIFY(task);
        QVERIFY(refuseTaskUpdates(app->url()));
        IdleSaver saver(moc);
        for (int i = 1; i <= 3; ++i) {
            task->setValue(QStringLiteral("length"), i);
            moc->processPendingChanges();
            Clock::advance(1.5);
            QVERIFY(!saver.saveIfIdle());
        }
        QCOMPARE(presenter.errors.size(), 1);
        QVERIFY(moc->hasChanges());
    }

    void killedAfterASecondOfIdlenessKeepsTheEdit()
    {
        const QString folder = brevion::test::freshFolder(QStringLiteral("idle-kill"));
        {
            KTApplicationDelegate setUp(folder);
            setUp.initializeDataStore();
            ManagedObject *t = setUp.managedObjectContext()->insertNewObject(QStringLiteral("Tasks"));
            t->setValue(QStringLiteral("title"), StarMe);
            QVERIFY(setUp.save());
        }
        const QString path = QDir(folder).filePath(QStringLiteral("Brevion.bvn"));
        QCOMPARE(storedStar(path), 0);

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--edit-and-idle"), folder });
        QByteArray output;
        connect(&child, &QProcess::readyReadStandardOutput, this, [&] { output += child.readAllStandardOutput(); });
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(output.contains("starred") || child.state() == QProcess::NotRunning, 20000);
        QCOMPARE(child.state(), QProcess::Running);
        // No quit and no Save: only the idle save can write the star (the reminder check comes after 30 s).
        QTRY_COMPARE_WITH_TIMEOUT(storedStar(path), 1, 10000);
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished());
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(storedStar(path), 1);
    }
};

int main(int argc, char **argv)
{
    brevion::test::pinEnvironment();
    QApplication application(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--edit-and-idle") == 0)
        return editAndIdle(QString::fromLocal8Bit(argv[2]));
    TestIdleSave tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_idlesave.moc"
