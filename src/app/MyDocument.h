// The main window: the source list on the left, the task list with its quick new-task field, search field and
// detail area on the right, the toolbar, the menus and the status line. It carries out the task commands (add,
// clone, remove, undelete, new folders) and the detail area's and task menus' actions.
#pragma once

#include "ViewControllers/TaskListController.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>

class KTApplicationDelegate;
class ManagedObject;
class ManagedObjectContext;
class QMenu;
class QLineEdit;
class QTreeView;
class RROutlineViewExpandedItemsAutosaver;
class TasksTableView;
class TasksTableViewController;

namespace Ui {
class MyDocument;
}

class MyDocument : public QMainWindow
{
    Q_OBJECT
public:
    explicit MyDocument(QWidget *parent = nullptr);
    ~MyDocument() override;

    // --- connections ---
    QTreeView *foldersOutlineView() const;
    TasksTableView *tasksTableview() const;
    QLineEdit *newTaskTextField() const;
    QLineEdit *taskTitle() const;
    QLineEdit *searchField() const;
    TaskListController *tasksArrayController() const { return m_tasks; }
    RROutlineViewExpandedItemsAutosaver *outlineModel() const { return m_outline; }
    TasksTableViewController *tasksTableViewController() const { return m_tableController; }
    QMenu *tasksContextMenu() const { return m_tasksContextMenu; }
    QMenu *trashContextMenu() const { return m_trashContextMenu; }
    QMenu *outlineTrashMenu() const { return m_outlineTrashMenu; }

    // --- task commands ---
    void addTask(QObject *sender = nullptr);
    void cloneTask(QObject *sender = nullptr);
    void removeTask(QObject *sender = nullptr);
    void undeleteTask(QObject *sender = nullptr);
    void createFolder(QObject *sender = nullptr);
    void createSubFolder(QObject *sender = nullptr);

    // --- task list and detail actions ---
    void contextMenuActionForTasks(const QString &itemTitle);
    // The Trash row's "Empty Trash": the trashed tasks leave the Trash list and stay in the store for the sync.
    void markTrashEmptied();
    // Deletes the trashed tasks from the store for good and saves.
    void emptyTrash(QObject *sender = nullptr);
    void clearDueDate(QObject *sender = nullptr);
    void clearStartDate(QObject *sender = nullptr);
    void popupValueSelected(QObject *sender);

    // --- search and filters (the delegate's setSearchBindings and tasksFilterPredicate come here) ---
    void setSearchBindings();
    QList<ManagedObject *> searchTasks() const;
    static QString tasksFilterPredicateFormat();
    void setTaskListFilter(const QString &format);
    void updateTableView();
    void filterTasks(bool on);

    // The task the detail area edits (nullptr with no or several tasks selected).
    ManagedObject *detailTask() const { return m_detailTask; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    enum class AddSender { TextField, Task, Other };
    void addTaskFrom(AddSender kind);
    void setUpWindow();
    void setUpMenus();
    void setUpDetailArea();
    void applyColours();
    void fillPopups();
    void loadDetail();
    void updateHeadline();
    void setTaskValue(const QString &key, const QVariant &value);
    void outlineContextMenu(const QPoint &pos);
    QWidget *makeTip(int kind, QWidget *container);

    std::unique_ptr<Ui::MyDocument> ui;
    QPointer<KTApplicationDelegate> m_app;
    QPointer<ManagedObjectContext> m_moc;
    TaskListController *m_tasks = nullptr;
    RROutlineViewExpandedItemsAutosaver *m_outline = nullptr;
    TasksTableViewController *m_tableController = nullptr;
    QMenu *m_tasksContextMenu = nullptr;
    QMenu *m_trashContextMenu = nullptr;
    QMenu *m_outlineTrashMenu = nullptr;
    TaskSource m_searchTasks;
    ManagedObject *m_detailTask = nullptr;
    bool m_loadingDetail = false;
};
