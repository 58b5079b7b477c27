// A real main window on a real, freshly seeded store in its own folder, and a small builder for tasks, shared by
// the source-list, task-list and task-command tests.
#pragma once

#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "ViewControllers/TaskListController.h"
#include "ViewControllers/TasksTableView.h"
#include "app/KTApplicationDelegate.h"
#include "app/MyDocument.h"
#include "common/RecordingErrorPresenter.h"
#include "common/TestEnvironment.h"
#include "store/Clock.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/Settings.h"

#include <QAbstractItemModelTester>
#include <QTreeView>

#include <memory>

// Builds the data and the window that the view tests work on. TaskBuilder inserts a task into the
// context at once and fills it through chained setters. MainWindowFixture starts the application,
// its store and the window in that order, then hands out pointers to their parts. A test inserts
// records, calls settle() or select() so that the window takes them in, and then reads
// listedTitles() and badge().
class TaskBuilder
{
public:
    // The task is in the context as soon as the builder exists, so a temporary builder leaves its
    // task behind.
    TaskBuilder(ManagedObjectContext *moc, const QString &title)
        : m_task(moc->insertNewObject(QStringLiteral("Tasks")))
    {
        m_task->setValue(QStringLiteral("title"), title);
    }
    // The entity name picks the relationship: "Folders" sets folders, and any other entity is
    // taken for a context.
    TaskBuilder &in(ManagedObject *folderOrContext)
    {
        const bool folder = folderOrContext->entityName() == QLatin1String("Folders");
        m_task->setToOne(folder ? QStringLiteral("folders") : QStringLiteral("contexts"), folderOrContext);
        return *this;
    }
    TaskBuilder &starting(const QDateTime &when) { return set(QStringLiteral("startDate"), when); }
    TaskBuilder &due(const QDateTime &when) { return set(QStringLiteral("dueDate"), when); }
    TaskBuilder &complete() { return set(QStringLiteral("complete"), 1); }
    TaskBuilder &trashed() { return set(QStringLiteral("deleteOnSync"), 1); }
    TaskBuilder &here() { return set(QStringLiteral("isCurrentLocation"), 1); }
    TaskBuilder &starred() { return set(QStringLiteral("star"), 1); }
    TaskBuilder &notes(const QString &text) { return set(QStringLiteral("notes"), text); }
    TaskBuilder &set(const QString &key, const QVariant &value)
    {
        m_task->setValue(key, value);
        return *this;
    }
    // Lets a finished chain be assigned straight to a ManagedObject pointer; the builder does not
    // delete the task.
    operator ManagedObject *() const { return m_task; }
    ManagedObject *task() const { return m_task; }

private:
    ManagedObject *m_task;
};

struct MainWindowFixture
{
    // The store is set up before the window is made. The model tester comes last and reports
    // through Qt Test, so a broken model rule fails the running test.
    explicit MainWindowFixture(const QString &name)
    {
        app = std::make_unique<KTApplicationDelegate>(brevion::test::freshFolder(name));
        app->initializeDataStore();
        doc = std::make_unique<MyDocument>();
        doc->resize(1100, 700);
        doc->show();
        modelTester = std::make_unique<QAbstractItemModelTester>(
            outline(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    }
    // Tears down in the reverse order of construction: the tester before the window that supplies
    // its model, the window before the application that supplies its context.
    ~MainWindowFixture()
    {
        modelTester.reset();
        doc.reset();
        app.reset();
    }

    ManagedObjectContext *moc() const { return app->managedObjectContext(); }
    RROutlineViewExpandedItemsAutosaver *outline() const { return doc->outlineModel(); }
    TaskListController *tasks() const { return doc->tasksArrayController(); }
    TasksTableView *table() const { return doc->tasksTableview(); }
    QTreeView *tree() const { return doc->foldersOutlineView(); }

    ManagedObject *folder(const QString &title, bool archived = false) const
    {
        ManagedObject *f = moc()->insertNewObject(QStringLiteral("Folders"));
        f->setValue(QStringLiteral("title"), title);
        f->setValue(QStringLiteral("archived"), archived ? 1 : 0);
        return f;
    }
    ManagedObject *context(const QString &title) const
    {
        ManagedObject *c = moc()->insertNewObject(QStringLiteral("Contexts"));
        c->setValue(QStringLiteral("title"), title);
        return c;
    }
    // Announces what the test built and lets the window catch up, as the end of an event-loop turn would.
    void settle() const
    {
        moc()->processPendingChanges();
        QCoreApplication::processEvents();
    }
    // Settles first, so that a record inserted just before has its row. A failed check returns
    // only from this function; the calling test goes on.
    void select(const OutlineItem &item) const
    {
        settle();
        const int row = outline()->rowForItem(item);
        QVERIFY2(row >= 0, "the item has no row");
        outline()->selectRow(row);
    }
    // Sorted by title, so expected lists are written in sorted order, whatever order the table
    // shows.
    QStringList listedTitles() const
    {
        QStringList titles;
        for (ManagedObject *t : tasks()->arrangedObjects())
            titles.append(t->value(QStringLiteral("title")).toString());
        titles.sort();
        return titles;
    }
    // Gives -1 for a row without a badge, which keeps it apart from a badge that shows 0.
    int badge(const OutlineItem &item) const
    {
        const OutlineCellState cell = outline()->cellState(item);
        return cell.hasBadge ? cell.badgeCount : -1;
    }

    // Declared first, so it exists before the application is created and outlives it.
    RecordingErrorPresenter presenter;
    std::unique_ptr<KTApplicationDelegate> app;
    std::unique_ptr<MyDocument> doc;
    std::unique_ptr<QAbstractItemModelTester> modelTester;
};
