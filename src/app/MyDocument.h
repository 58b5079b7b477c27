// The main window: the source list on the left, the task list with its quick new-task field, search field and
// detail area on the right, the toolbar, the menus and the status line. It is the face the rest of the program
// calls: the task commands run in TaskCommands, the detail area in TaskDetailPane and the tips in
// TipPlaceHolderController; this class wires them to the window and keeps the lists and the focus in step.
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
class TaskCommands;
class TaskDetailPane;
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
    TaskCommands *taskCommands() const { return m_commands; }
    TaskDetailPane *detailPane() const { return m_detail.get(); }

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
    ManagedObject *detailTask() const;
    // Whether an editor of the window holds typed text that is not in the store yet.
    bool hasOpenEditor() const;
    // Enables the actions whose work is available now (the sync, the preferences window, the tag explorer) and
    // disables the others, so that no click goes nowhere.
    void updateActionAvailability();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    enum class AddSender { TextField, Task, Other };
    void addTaskFrom(AddSender kind);
    void setUpWindow();
    void setUpMenus();
    void setUpUndo();
    void connectToApplication();
    void applyColours();
    void updateHeadline();
    void outlineContextMenu(const QPoint &pos);

    std::unique_ptr<Ui::MyDocument> ui;
    // Declared after ui so that it goes first: the fields that lose the focus while the window is torn down find no
    // pane to write to.
    std::unique_ptr<TaskDetailPane> m_detail;
    QPointer<KTApplicationDelegate> m_app;
    QPointer<ManagedObjectContext> m_moc;
    TaskListController *m_tasks = nullptr;
    RROutlineViewExpandedItemsAutosaver *m_outline = nullptr;
    TasksTableViewController *m_tableController = nullptr;
    TaskCommands *m_commands = nullptr;
    QMenu *m_tasksContextMenu = nullptr;
    QMenu *m_trashContextMenu = nullptr;
    QMenu *m_outlineTrashMenu = nullptr;
    TaskSource m_searchTasks;
};
