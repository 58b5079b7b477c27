// What selecting a source-list row does: the task list shows the row's list (with the Trash's own context menu
// while Trash is selected), the row's badge takes the number of tasks listed, and an empty list gives way to the
// tip of the row's kind.
#pragma once

#include "ViewControllers/SourceListItem.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class RROutlineViewExpandedItemsAutosaver;
class TaskListController;
class TasksTableView;

class SourceListSelectionController : public QObject
{
    Q_OBJECT
public:
    explicit SourceListSelectionController(RROutlineViewExpandedItemsAutosaver *outline);

    void setTasksArrayController(TaskListController *controller) { m_tasks = controller; }
    TaskListController *tasksArrayController() const { return m_tasks; }
    void setTasksView(QWidget *view) { m_tasksView = view; }
    void setTasksTableView(TasksTableView *view, QMenu *tasksContextMenu, QMenu *trashContextMenu);
    // Given the tip kind, answers the widget to show in the task view's container, or nullptr when the tip is closed
    // for good.
    using TipFactory = std::function<QWidget *(int tipKind, QWidget *container)>;
    void setTipFactory(TipFactory factory) { m_tipFactory = std::move(factory); }
    QWidget *tipView() const { return m_tipView; }
    int lastTipKind() const { return m_lastTipKind; }

    // Fills the task list with the list of the selected item.
    void selectionDidChange(const OutlineItem &item);

private:
    void showRecordBadge(const OutlineItem &item, int count);
    void showTopBadge(const OutlineItem &item, const QString &imageName, int count);
    void updateTaskViewVisibility(int tipKind);

    RROutlineViewExpandedItemsAutosaver *m_outline;
    QPointer<TaskListController> m_tasks;
    QPointer<QWidget> m_tasksView;
    QPointer<TasksTableView> m_tasksTableView;
    QPointer<QMenu> m_tasksContextMenu;
    QPointer<QMenu> m_trashContextMenu;
    QPointer<QWidget> m_tipView;
    TipFactory m_tipFactory;
    int m_lastTipKind = -1;
};
