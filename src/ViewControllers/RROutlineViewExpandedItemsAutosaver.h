// The source list: model of the left-hand outline (four lists, four groups with their records) and the glue that
// makes the QTreeView behave as the source list: it computes every list's membership as a store query, keeps the
// last result of each special list, fills the task list when the selection changes, and refreshes itself when a
// sync ends, when the location changes and when other parts ask it to.
#pragma once

#include "ViewControllers/ParallelTableScan.h"
#include "ViewControllers/TaskListController.h"

#include <QAbstractItemModel>
#include <QMenu>
#include <QTreeView>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>

class ManagedObject;
class ManagedObjectContext;
class QWidget;
class TasksTableView;

// One row of the source list: a fixed row's display string, or a record.
struct OutlineItem
{
    QString string;
    ManagedObject *record = nullptr;

    OutlineItem() = default;
    OutlineItem(QString s) : string(std::move(s)) { }
    OutlineItem(const char *s) : string(QString::fromUtf8(s)) { }
    OutlineItem(ManagedObject *r) : record(r) { }
    bool isNull() const { return !record && string.isEmpty(); }
    bool isString() const { return !record && !string.isEmpty(); }
    bool operator==(const OutlineItem &o) const { return record == o.record && string == o.string; }
};

// What the cell of a row shows; set by the display and repaint steps.
struct OutlineCellState
{
    QString imageName; // resource file name, empty for none
    bool hasBadge = false;
    int badgeCount = 0;
    bool editable = false;
};

class RROutlineViewExpandedItemsAutosaver : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Role {
        ObjectRole = Qt::UserRole + 1, // the record (ManagedObject*) of a record row
        BadgeCountRole,
        HasBadgeRole,
        ImageNameRole,
        TipKindRole,
        IsGroupRole,
    };
    enum TopRow { TodayRow, InboxRow, LocationRow, TrashRow, FoldersRow, ContextsRow, SmartFoldersRow, ArchivedRow };

    explicit RROutlineViewExpandedItemsAutosaver(ManagedObjectContext *moc, QObject *parent = nullptr);
    ~RROutlineViewExpandedItemsAutosaver() override;

    // The views and the task-list controller this model drives. The tree gets this model, its selection handling
    // and the expansion memory.
    void setOutlineView(QTreeView *view);
    QTreeView *myOutlineView() const { return m_view; }
    void setTasksArrayController(TaskListController *controller) { m_tasks = controller; }
    TaskListController *tasksArrayController() const { return m_tasks; }
    void setTasksView(QWidget *view) { m_tasksView = view; }
    void setTasksTableView(TasksTableView *view, QMenu *tasksContextMenu, QMenu *trashContextMenu);
    // The tip shown in place of an empty task list: given the tip kind, answers the widget to show in the task
    // view's container, or nullptr when the tip is closed for good. Nothing is shown until it is set.
    using TipFactory = std::function<QWidget *(int tipKind, QWidget *container)>;
    void setTipFactory(TipFactory factory) { m_tipFactory = std::move(factory); }
    QWidget *tipView() const { return m_tipView; }
    int lastTipKind() const { return m_lastTipKind; }
    // Recomputes every task's isCurrentLocation flag (the location watcher fills this in).
    static void setLocationMarker(std::function<void()> marker);
    // Whether the task lists are filtered by location (the location toggle sets it).
    void setFilteringByLocation(bool on) { m_filteringByLocation = on; }
    bool isFilteringByLocation() const { return m_filteringByLocation; }

    // --- the fixed rows ---
    static QString todayTitle();
    static QString inboxTitle();
    static QString locationTitle();
    static QString trashTitle();
    static QString foldersTitle();
    static QString contextsTitle();
    static QString smartFoldersTitle();
    static QString archivedFoldersTitle();
    static QStringList topLevelTitles();

    // --- kind tests ---
    static bool isTrash(const OutlineItem &item);
    static bool isFolder(const OutlineItem &item);
    static bool isContext(const OutlineItem &item);
    static bool isSmartFolder(const OutlineItem &item);
    static bool isArchivedFolder(const OutlineItem &item);
    static bool isExpandableGroup(const OutlineItem &item);
    static bool isNonExpandableGroup(const OutlineItem &item);
    static bool isSpecialGroup(const OutlineItem &item);

    // --- items and rows (rows count the view's visible rows, as the outline does) ---
    OutlineItem itemForIndex(const QModelIndex &index) const;
    QModelIndex indexForItem(const OutlineItem &item) const;
    int numberOfRows() const;
    OutlineItem itemAtRow(int row) const;
    int rowForItem(const OutlineItem &item) const;
    int selectedRow() const;
    OutlineItem selectedItem() const;
    void selectRow(int row);
    OutlineCellState cellState(const OutlineItem &item) const;
    int tipKindForItem(const OutlineItem &item) const;
    static QString todayImageFileName();
    static int todayDayNumber();

    // --- the lists ---
    QList<ManagedObject *> todayTasks() const;
    QList<ManagedObject *> inboxTasks() const;
    QList<ManagedObject *> locationTasks() const;
    QList<ManagedObject *> trashTasks() const;
    QList<ManagedObject *> smartFolderTasks() const;
    QList<ManagedObject *> selectedFolderTasks() const;
    QList<ManagedObject *> selectedContextTasks() const;
    // Counts of the last computed Today and Inbox lists (the dock badge), without making their records.
    int todayTasksCount() const;
    int inboxTasksCount() const;
    void setTodayTasks(const TaskSource &tasks);
    void setInboxTasks(const TaskSource &tasks);
    void setLocationTasks(const TaskSource &tasks);
    void setTrashTasks(const TaskSource &tasks);
    void setSmartFolderTasks(const TaskSource &tasks);
    void setSelectedFolderTasks(const TaskSource &tasks);
    void setSelectedContextTasks(const TaskSource &tasks);

    void initializeTodayTasks();
    void initializeInboxTasks();
    void initializeLocationTasks();
    void initializeTrashTasks();
    QList<ManagedObject *> tasksForLocation();

    // The queries of each list (exactly the predicates of the lists; %@ filled in).
    FetchRequest todayRequest(bool forSelection) const;
    FetchRequest folderRequest(ManagedObject *folder) const;
    FetchRequest contextRequest(ManagedObject *context) const;
    FetchRequest trashRequest() const;
    FetchRequest locationRequest() const;
    // The filter of a selected smart folder over all tasks.
    Predicate smartFolderPredicate(ManagedObject *smartFolder) const;
    ManagedObject *inboxFolder() const;

    // --- operations ---
    void refreshOutlineView();
    // Steps 2 to 4 of the refresh: every row repainted (its list recomputed and counted), the view reloaded and the
    // dock badge updated; the selection is left alone.
    void recountAllRows();
    void repaintOutlineObject(const OutlineItem &item, bool withTasks = false);
    void repaintSelectedObject();
    // Reloads the rows: refetches the groups' records and redraws every row (selection and expansion kept).
    void reloadData() { reloadData(true); }
    // As above; without redisplay the badges are left as the caller just computed them.
    void reloadData(bool redisplay);
    // Opens a record's row for renaming with its whole text selected; false when it has no row.
    bool editOutlineRow(ManagedObject *record);
    void outlineViewSelectionDidChange();

    void syncDidBegin();
    void syncDidEnd();
    void locationDidUpdate();
    bool isSyncing() const { return m_isSyncing; }

    // --- expansion memory ---
    QString persistentObjectForItem(const OutlineItem &item);
    OutlineItem itemForPersistentObject(const QString &persistent) const;
    // Restores the expanded rows from the settings and keeps the settings up to date from now on.
    void setAutosaveExpandedItems(bool on);

    // The records of the groups, in title order.
    const QList<ManagedObject *> &folders() const { return m_groups[0]; }
    const QList<ManagedObject *> &contexts() const { return m_groups[1]; }
    const QList<ManagedObject *> &smartFolders() const { return m_groups[2]; }
    const QList<ManagedObject *> &archivedFolders() const { return m_groups[3]; }

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

Q_SIGNALS:
    // After every refresh (the dock badge listens).
    void outlineRefreshed();

private:
    struct Groups;
    void fetchGroups();
    void willDisplayItem(const OutlineItem &item);
    void repaintCore(const OutlineItem &item, bool push);
    void pushTasks(const TaskSource &tasks);
    void bindContent(const QString &name);
    void updateTaskViewVisibility(int tipKind);
    void showRecordBadge(const OutlineItem &item, int count);
    void emitRowChanged(const OutlineItem &item);
    void contextChanged();
    // Counts every list of a pass over all rows (Today, Location, Trash, each folder, context and smart folder) in
    // one scan of the tasks, each list by its own compiled predicate; per-row queries are the fallback (unsaved task
    // changes, records not saved yet, a predicate that needs a join).
    void beginBatchCounts();
    void endBatchCounts();
    void displayAllRows();
    void saveExpansion();
    void restoreExpansion();
    bool showCompleted() const;
    int groupOf(ManagedObject *record) const;
    QList<QModelIndex> visibleIndexes() const;
    TaskSource &array(const QString &name);
    const TaskSource *arrayNamed(const QString &name) const;

    QPointer<ManagedObjectContext> m_moc;
    QPointer<QTreeView> m_view;
    QPointer<TaskListController> m_tasks;
    QPointer<QWidget> m_tasksView;
    QPointer<TasksTableView> m_tasksTableView;
    QPointer<QMenu> m_tasksContextMenu;
    QPointer<QMenu> m_trashContextMenu;
    QPointer<QWidget> m_tipView;
    TipFactory m_tipFactory;
    int m_lastTipKind = -1;

    std::array<QList<ManagedObject *>, 4> m_groups; // FOLDERS, CONTEXTS, SMART FOLDERS, ARCHIVED FOLDERS
    QHash<ManagedObject *, int> m_groupOf;
    std::array<OutlineCellState, 8> m_topCells;
    QHash<ManagedObject *, OutlineCellState> m_recordCells;

    TaskSource m_todayTasks, m_inboxTasks, m_locationTasks, m_trashTasks, m_smartFolderTasks, m_selectedFolderTasks,
        m_selectedContextTasks;
    bool m_isSyncing = false;
    bool m_filteringByLocation = false;
    bool m_autosave = false;
    bool m_restoringSelection = false;
    bool m_changePending = false;
    struct BatchCounts
    {
        bool valid = false;
        QHash<qint64, int> folders;
        QHash<qint64, int> contexts;
        int today = -1; // -1: not counted in the batch
        int location = -1;
        int trash = -1;
        QHash<ManagedObject *, int> smartFolders;
    } m_batch;
    ParallelTableScan m_scan;
};

Q_DECLARE_METATYPE(OutlineItem)
