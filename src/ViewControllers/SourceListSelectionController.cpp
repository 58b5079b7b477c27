#include "ViewControllers/SourceListSelectionController.h"

#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "ViewControllers/TaskListController.h"
#include "ViewControllers/TasksTableView.h"

using namespace SourceListItems;

SourceListSelectionController::SourceListSelectionController(RROutlineViewExpandedItemsAutosaver *outline)
    : QObject(outline)
    , m_outline(outline)
{ }

void SourceListSelectionController::setTasksTableView(
    TasksTableView *view, QMenu *tasksContextMenu, QMenu *trashContextMenu)
{
    m_tasksTableView = view;
    m_tasksContextMenu = tasksContextMenu;
    m_trashContextMenu = trashContextMenu;
}

void SourceListSelectionController::selectionDidChange(const OutlineItem &item)
{
    if (!m_tasks)
        return;
    // The filter is cleared together with the new content, so the list is built once.
    Predicate filter;
    if (m_tasksTableView)
        m_tasksTableView->setContextMenu(m_tasksContextMenu);

    // Stores the row's list under its array name and shows it; the list is fetched once, by the task list, and a
    // failing query is presented there.
    auto show = [&](const QString &name, const TaskSource &list) {
        m_outline->storeTaskArray(name, list);
        m_tasks->setContent(list, name, filter);
    };
    const int tipKind = tipKindForItem(item);
    switch (topRowOf(item)) {
    case TodayRow:
        show(QStringLiteral("todayTasks"), TaskSource::fromRequest(m_outline->todayRequest(true)));
        // The Today badge ignores the location filter that the list honours.
        showTopBadge(item, todayImageFileName(),
            m_outline->isFilteringByLocation()
                ? TaskSource::fromRequest(m_outline->todayRequest(false)).count(m_tasks->managedObjectContext())
                : m_tasks->arrangedCount());
        break;
    case InboxRow: {
        ManagedObject *inbox = m_outline->inboxFolder();
        show(QStringLiteral("inboxTasks"),
            inbox ? TaskSource::fromRequest(m_outline->folderRequest(inbox)) : TaskSource::fromObjects({}));
        showTopBadge(item, QStringLiteral("inbox20.png"), m_tasks->arrangedCount());
        break;
    }
    case LocationRow:
        // As the row's redisplay would: the flags are recomputed and the list is taken again.
        m_outline->markTasksForLocation();
        show(QStringLiteral("locationTasks"), TaskSource::fromRequest(m_outline->locationRequest()));
        showTopBadge(item, QStringLiteral("Location20.png"), m_tasks->arrangedCount());
        break;
    case TrashRow:
        show(QStringLiteral("trashTasks"), TaskSource::fromRequest(m_outline->trashRequest()));
        showTopBadge(item, QStringLiteral("Trash20.png"), m_tasks->arrangedCount());
        if (m_tasksTableView)
            m_tasksTableView->setContextMenu(m_trashContextMenu);
        break;
    case FoldersRow:
    case ContextsRow:
    case SmartFoldersRow:
    case ArchivedRow:
        m_tasks->setContent(TaskSource::fromObjects({}), m_tasks->contentBinding(), filter);
        m_outline->repaintOutlineObject(item);
        break;
    default:
        if (isSmartFolder(item)) {
            filter = m_outline->smartFolderPredicate(item.record);
            show(QStringLiteral("smartFolderTasks"), TaskSource::fromRequest(FetchRequest(QStringLiteral("Tasks"))));
            const int counted = m_outline->smartFolderCount(item.record);
            showRecordBadge(item, counted >= 0 ? counted : m_tasks->arrangedCount());
        } else if (isFolder(item)) {
            show(QStringLiteral("selectedFolderTasks"), TaskSource::fromRequest(m_outline->folderRequest(item.record)));
            showRecordBadge(item, m_tasks->arrangedCount());
        } else if (isContext(item)) {
            show(QStringLiteral("selectedContextTasks"),
                TaskSource::fromRequest(m_outline->contextRequest(item.record)));
            showRecordBadge(item, m_tasks->arrangedCount());
        }
        break;
    }
    updateTaskViewVisibility(tipKind);
}

// The selected row's list was just built with the row's own query (and no other filter): its size is the row's
// count, so the row is not counted a second time.
void SourceListSelectionController::showTopBadge(const OutlineItem &item, const QString &imageName, int count)
{
    OutlineCellState &cell = m_outline->cell(item);
    cell.imageName = imageName;
    cell.hasBadge = true;
    cell.badgeCount = count;
    m_outline->emitRowChanged(item);
}

void SourceListSelectionController::showRecordBadge(const OutlineItem &item, int count)
{
    OutlineCellState &cell = m_outline->cell(item);
    cell.imageName = recordImageName(item);
    cell.hasBadge = true;
    cell.badgeCount = count;
    cell.editable = true;
    m_outline->emitRowChanged(item);
}

void SourceListSelectionController::updateTaskViewVisibility(int tipKind)
{
    if (m_tipView) {
        m_tipView->hide();
        m_tipView->deleteLater();
        m_tipView = nullptr;
    }
    m_lastTipKind = -1;
    if (m_tasks->arrangedCount() == 0) {
        if (m_tasksView)
            m_tasksView->hide();
        if (m_tipFactory && m_tasksView) {
            m_tipView = m_tipFactory(tipKind, m_tasksView->parentWidget());
            if (m_tipView) {
                m_lastTipKind = tipKind;
                m_tipView->show();
            }
        }
    } else if (m_tasksView) {
        m_tasksView->show();
    }
}
