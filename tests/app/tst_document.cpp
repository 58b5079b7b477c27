// The main window as a whole: destroying it while a field of the detail area has the focus and typed text runs no
// handler on freed parts of the window (run under AddressSanitizer to see the fault) and keeps what was typed; and
// every action of its menus and toolbar that can be clicked does something.
#include "ViewControllers/MainWindowFixture.h"

#include <QLineEdit>
#include <QMenuBar>
#include <QSplitter>
#include <QTest>
#include <QToolBar>

namespace {
// QObject::receivers is protected; a member pointer named through a subclass may be used on any object.
struct ReceiverCount : QObject
{
    static int of(const QObject *object, const char *signal) { return (object->*(&ReceiverCount::receivers))(signal); }
};

QList<QAction *> clickableActions(MyDocument *doc)
{
    QList<QAction *> found;
    std::function<void(const QList<QAction *> &)> walk = [&](const QList<QAction *> &actions) {
        for (QAction *a : actions) {
            if (a->menu())
                walk(a->menu()->actions());
            else if (!a->isSeparator() && !found.contains(a))
                found << a;
        }
    };
    walk(doc->menuBar()->actions());
    for (QToolBar *bar : doc->findChildren<QToolBar *>())
        walk(bar->actions());
    return found;
}

QStringList unconnectedEnabled(MyDocument *doc)
{
    QStringList names;
    for (QAction *a : clickableActions(doc)) {
        // As the user meets them: a menu shows its state of the moment when it opens.
        for (QMenu *menu : doc->menuBar()->findChildren<QMenu *>())
            Q_EMIT menu->aboutToShow();
        if (a->isEnabled()
            && ReceiverCount::of(a, SIGNAL(triggered(bool))) + ReceiverCount::of(a, SIGNAL(toggled(bool))) == 0)
            names << a->objectName();
    }
    return names;
}
} // namespace

class TestDocument : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void destroyedWhileTheTitleFieldHasFocus()
    {
        MainWindowFixture w(QStringLiteral("title-focus"));
        ManagedObject *task = TaskBuilder(w.moc(), QStringLiteral("before"));
        w.select(OutlineItem(RROutlineViewExpandedItemsAutosaver::inboxTitle()));
        w.tasks()->setSelectedObjects({ task });
        w.doc->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.doc.get()));
        QLineEdit *title = w.doc->taskTitle();
        title->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(title->hasFocus());
        title->selectAll();
        QTest::keyClicks(title, QStringLiteral("typed at quit"));

        w.doc.reset(); // hides the window, which takes the focus from the field
        QCOMPARE(task->value(QStringLiteral("title")).toString(), QStringLiteral("typed at quit"));
    }

    void everyEnabledActionDoesSomething()
    {
        MainWindowFixture w(QStringLiteral("actions"));
        QVERIFY(clickableActions(w.doc.get()).size() > 15);
        QCOMPARE(unconnectedEnabled(w.doc.get()), QStringList());
        auto action = [&](const char *name) { return w.doc->findChild<QAction *>(QLatin1String(name)); };
        // Nothing behind them yet: the sync, the preferences window, the location watcher and the tag explorer.
        for (const char *name : { "actionSync", "actionPreferences", "actionLocation", "actionTagBrowser" })
            QVERIFY2(!action(name)->isEnabled(), name);
        QVERIFY(action("actionNewTask")->isEnabled());

        // Once the services are there, their actions can be used.
        int syncs = 0;
        w.app->launchServices().synchronizeTasks = [&] { ++syncs; };
        w.app->launchServices().openPreferences = [] {};
        w.app->launchServices().startLocation = [] {};
        w.app->noteLaunchServicesChanged();
        for (const char *name : { "actionSync", "actionPreferences", "actionLocation" })
            QVERIFY2(action(name)->isEnabled(), name);
        action("actionSync")->trigger();
        QCOMPARE(syncs, 1);
        QCOMPARE(unconnectedEnabled(w.doc.get()), QStringList());

        // A window without the application: only what it can do alone is offered.
        w.doc.reset();
        w.modelTester.reset();
        w.app.reset();
        MyDocument alone;
        QCOMPARE(unconnectedEnabled(&alone), QStringList());
        QVERIFY(!alone.findChild<QAction *>(QStringLiteral("actionSave"))->isEnabled());
    }
};

BREVION_TEST_MAIN_GUI(TestDocument)
#include "tst_document.moc"
