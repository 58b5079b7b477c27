// The main window's life end: destroying it while a field of the detail area has the focus and typed text runs no
// handler on freed parts of the window (run under AddressSanitizer to see the fault), and keeps what was typed.
#include "ViewControllers/MainWindowFixture.h"

#include <QLineEdit>
#include <QTest>

class TestDocumentLifetime : public QObject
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
};

BREVION_TEST_MAIN_GUI(TestDocumentLifetime)
#include "tst_documentlifetime.moc"
