// The application delegate's commands that work on the main window: new folders and contexts opening their row for
// renaming, the search, the default task-list filter and the first task-list refresh.
#include "app/KTApplicationDelegate.h"

#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "app/MyDocument.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"

#include <QPointer>
#include <QTimer>

namespace {

// newFolder and newContext do the same for their entity.
void newRecordForRenaming(KTApplicationDelegate *app, const QString &entity)
{
    ManagedObjectContext *moc = app->managedObjectContext();
    if (!moc)
        return;
    // The working context has one store, so a new record always lands in the primary store.
    ManagedObject *record = moc->insertNewObject(entity);
    RROutlineViewExpandedItemsAutosaver *outline = app->outlineModel();
    if (!outline)
        return;
    outline->reloadData();
    outline->refreshOutlineView();
    QPointer<RROutlineViewExpandedItemsAutosaver> guard(outline);
    QTimer::singleShot(0, outline, [app, record, guard] {
        if (guard && guard->indexForItem(OutlineItem(record)).isValid())
            app->editOutlineRow(record);
    });
}

} // namespace

void KTApplicationDelegate::newFolder(QObject *)
{
    newRecordForRenaming(this, QStringLiteral("Folders"));
}

void KTApplicationDelegate::newContext(QObject *)
{
    newRecordForRenaming(this, QStringLiteral("Contexts"));
}

void KTApplicationDelegate::editOutlineRow(ManagedObject *record)
{
    if (RROutlineViewExpandedItemsAutosaver *outline = outlineModel())
        outline->editOutlineRow(record);
}

void KTApplicationDelegate::setSearchBindings(QObject *)
{
    if (MyDocument *doc = document())
        doc->setSearchBindings();
}

QList<ManagedObject *> KTApplicationDelegate::searchTasks() const
{
    MyDocument *doc = document();
    return doc ? doc->searchTasks() : QList<ManagedObject *>();
}

QString KTApplicationDelegate::tasksFilterPredicateFormat() const
{
    return MyDocument::tasksFilterPredicateFormat();
}

void KTApplicationDelegate::updateTableView()
{
    if (MyDocument *doc = document())
        doc->updateTableView();
}
