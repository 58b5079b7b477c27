// The task table's model and its keeper: TasksTableModel shows the task-list controller's arranged tasks, one
// column per task attribute, reading each cell only when the view asks for it; TasksTableViewController shows and
// hides the columns by the settings (again on every BVNColumnsDidChange), keeps the table's selection and the
// controller's in step, and serves the table as a drag source of "TaskDataType".
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

class ManagedObject;
class TaskListController;
class TasksTableView;

// The MIME type of a task drag: the store URIs of the dragged tasks, in row order.
inline const QString TaskDataType = QStringLiteral("application/x-brevion-taskdatatype");

class TasksTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column {
        TitleColumn,
        FolderColumn,
        ContextColumn,
        StateColumn,
        PriorityColumn,
        StarColumn,
        DueDateColumn,
        StartDateColumn,
        CreationDateColumn,
        ModifiedDateColumn,
        LengthColumn,
        CurrentLocationColumn,
        ColumnCount
    };
    enum Role { ObjectRole = Qt::UserRole + 1, SortKeyRole };

    explicit TasksTableModel(TaskListController *controller, QObject *parent = nullptr);

    TaskListController *controller() const { return m_controller; }
    ManagedObject *taskAt(int row) const;
    // The key path each column shows and sorts by.
    static QString keyPathForColumn(int column);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // Sorting by a column header is a request: the application keeps the task list's order and is handed it here.
    // Without a handler the task-list controller is sorted directly.
    using SortRequest = std::function<void(const QString &keyPath, bool ascending)>;
    void setSortRequest(SortRequest request) { m_sortRequest = std::move(request); }
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // Drag source and drop target of "TaskDataType".
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;
    bool canDropMimeData(
        const QMimeData *data, Qt::DropAction action, int row, int column, const QModelIndex &parent) const override;
    bool dropMimeData(
        const QMimeData *data, Qt::DropAction action, int row, int column, const QModelIndex &parent) override;

    // The drag's data: the tasks' store URIs in the given order, and back (nothing for data that is not such a list).
    static QMimeData *mimeDataForTasks(const QList<ManagedObject *> &tasks);
    static QList<QUrl> taskURIs(const QMimeData *data);

private:
    QPointer<TaskListController> m_controller;
    SortRequest m_sortRequest;
};

class TasksTableViewController : public QObject
{
    Q_OBJECT
public:
    TasksTableViewController(TasksTableView *table, TaskListController *controller, QObject *parent = nullptr);
    ~TasksTableViewController() override;

    TasksTableView *tasksTv() const { return m_table; }
    TaskListController *tasksArrayController() const { return m_controller; }
    TasksTableModel *model() const { return m_model; }

    // Shows each column whose setting is YES and hides it when NO.
    void configureColumns();
    // The setting that decides a column's visibility (empty for the current-location column, which has none).
    static QString settingForColumn(int column);

    // Where a click on a column header sends the new order (see TasksTableModel::setSortRequest).
    void setSortRequest(TasksTableModel::SortRequest request) { m_model->setSortRequest(std::move(request)); }

    // Writes the tasks at the given rows to a drag (always succeeds; no rows gives an empty list).
    QMimeData *writeRowsWithIndexes(const QList<int> &rows) const;

private:
    void tableSelectionChanged();
    void controllerSelectionChanged();

    QPointer<TasksTableView> m_table;
    QPointer<TaskListController> m_controller;
    TasksTableModel *m_model = nullptr;
    bool m_syncingSelection = false;
};
