// The source list: the model of the left-hand outline and what makes the tree view behave as the source list. It
// keeps the last list of each special row, recomputes rows and badges when the working context changes, when a sync
// ends, when the location changes and when other parts ask it to, and hands the selection to its selection
// controller and the expanded rows to its expansion memory. Which tasks each list holds is ListRules'.
#pragma once

#include "ViewControllers/SourceListBadges.h"
#include "ViewControllers/SourceListModel.h"
#include "ViewControllers/TaskListController.h"

#include <QMenu>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTreeView>

#include <functional>

class ManagedObject;
class ManagedObjectContext;
class OutlineExpansionMemory;
class QWidget;
class SourceListSelectionController;
class TasksTableView;

class RROutlineViewExpandedItemsAutosaver : public SourceListModel
{
    Q_OBJECT
public:
    explicit RROutlineViewExpandedItemsAutosaver(ManagedObjectContext *moc, QObject *parent = nullptr);
    ~RROutlineViewExpandedItemsAutosaver() override;

    // The views and the task-list controller this model drives. The tree gets this model, its selection handling
    // and the expansion memory.
    void setOutlineView(QTreeView *view);
    QTreeView *myOutlineView() const { return m_view; }
    void setTasksArrayController(TaskListController *controller);
    TaskListController *tasksArrayController() const;
    void setTasksView(QWidget *view);
    void setTasksTableView(TasksTableView *view, QMenu *tasksContextMenu, QMenu *trashContextMenu);
    // The tip shown in place of an empty task list: given the tip kind, answers the widget to show in the task
    // view's container, or nullptr when the tip is closed for good. Nothing is shown until it is set.
    using TipFactory = std::function<QWidget *(int tipKind, QWidget *container)>;
    void setTipFactory(TipFactory factory);
    QWidget *tipView() const;
    int lastTipKind() const;
    // Recomputes every task's isCurrentLocation flag (set by whoever watches the location).
    static void setLocationMarker(std::function<void()> marker);
    // Whether the task lists are filtered by location (the location toggle sets it).
    void setFilteringByLocation(bool on) { m_filteringByLocation = on; }
    bool isFilteringByLocation() const { return m_filteringByLocation; }
    // Counts a smart folder's tasks for its badge; a negative answer leaves the count to the folder's own query.
    using SmartFolderCounter = std::function<int(ManagedObject *smartFolder)>;
    void setSmartFolderCounter(SmartFolderCounter counter) { m_smartFolderCounter = std::move(counter); }
    // The counter's answer for a smart folder, or -1 when it has none.
    int smartFolderCount(ManagedObject *smartFolder) const
    {
        return m_smartFolderCounter ? m_smartFolderCounter(smartFolder) : -1;
    }

    // --- the fixed rows and the kind tests (see SourceListItems) ---
    static QString todayTitle() { return SourceListItems::todayTitle(); }
    static QString inboxTitle() { return SourceListItems::inboxTitle(); }
    static QString locationTitle() { return SourceListItems::locationTitle(); }
    static QString trashTitle() { return SourceListItems::trashTitle(); }
    static QString foldersTitle() { return SourceListItems::foldersTitle(); }
    static QString contextsTitle() { return SourceListItems::contextsTitle(); }
    static QString smartFoldersTitle() { return SourceListItems::smartFoldersTitle(); }
    static QString archivedFoldersTitle() { return SourceListItems::archivedFoldersTitle(); }
    static QStringList topLevelTitles() { return SourceListItems::topLevelTitles(); }
    static bool isTrash(const OutlineItem &item) { return SourceListItems::isTrash(item); }
    static bool isFolder(const OutlineItem &item) { return SourceListItems::isFolder(item); }
    static bool isContext(const OutlineItem &item) { return SourceListItems::isContext(item); }
    static bool isSmartFolder(const OutlineItem &item) { return SourceListItems::isSmartFolder(item); }
    static bool isArchivedFolder(const OutlineItem &item) { return SourceListItems::isArchivedFolder(item); }
    static bool isExpandableGroup(const OutlineItem &item) { return SourceListItems::isExpandableGroup(item); }
    static bool isNonExpandableGroup(const OutlineItem &item) { return SourceListItems::isNonExpandableGroup(item); }
    static bool isSpecialGroup(const OutlineItem &item) { return SourceListItems::isSpecialGroup(item); }
    static QString todayImageFileName() { return SourceListItems::todayImageFileName(); }
    static int todayDayNumber() { return SourceListItems::todayDayNumber(); }
    int tipKindForItem(const OutlineItem &item) const { return SourceListItems::tipKindForItem(item); }

    // --- items and rows (rows count the view's visible rows, as the outline does) ---
    int numberOfRows() const;
    OutlineItem itemAtRow(int row) const;
    int rowForItem(const OutlineItem &item) const;
    int selectedRow() const;
    OutlineItem selectedItem() const;
    void selectRow(int row);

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
    // Replace a named array; a task list bound to that name shows the new one.
    void setTodayTasks(const TaskSource &tasks);
    void setInboxTasks(const TaskSource &tasks);
    void setLocationTasks(const TaskSource &tasks);
    void setTrashTasks(const TaskSource &tasks);
    void setSmartFolderTasks(const TaskSource &tasks);
    void setSelectedFolderTasks(const TaskSource &tasks);
    void setSelectedContextTasks(const TaskSource &tasks);
    // Stores a named array without touching the task list (its caller shows it).
    void storeTaskArray(const QString &name, const TaskSource &tasks);

    void initializeTodayTasks();
    void initializeInboxTasks();
    void initializeLocationTasks();
    void initializeTrashTasks();
    QList<ManagedObject *> tasksForLocation();
    // Recomputes the location flags, unless a sync is running.
    void markTasksForLocation();

    // The queries of each list, by the current settings (see ListRules).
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
    // Rows that come into view are not counted until the next recountAllRows(): a window built just before the
    // launch would otherwise count every badge once for itself and once for each group it opens, and the launch's
    // refresh counts them all again right after.
    void deferCountsToNextRecount() { m_countsDeferred = true; }
    // Every row repainted (its list recomputed and counted), the view reloaded and outlineRefreshed announced; the
    // selection is left alone.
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

    // --- expansion memory (see OutlineExpansionMemory) ---
    QString persistentObjectForItem(const OutlineItem &item);
    OutlineItem itemForPersistentObject(const QString &persistent) const;
    void setAutosaveExpandedItems(bool on);

Q_SIGNALS:
    // After every recount of all rows by a refresh.
    void outlineRefreshed();
    // After the badges were counted again, by a refresh or after a change of the context (the dock badge listens).
    void badgesRecounted();

private:
    void willDisplayItem(const OutlineItem &item);
    void repaintCore(const OutlineItem &item, bool push);
    void repaintSpecialRow(const OutlineItem &item, int row, bool push);
    void pushTasks(const TaskSource &tasks);
    void contextChanged();
    void objectsDidChange(const ObjectsDidChange &changes);
    // Whether a change leaves the task list showing a task its content and filter no longer pass, or missing one
    // they now pass.
    bool changeMovesListedTasks(const ObjectsDidChange &changes) const;
    void beginBatchCounts();
    void endBatchCounts() { m_batch = SourceListBadgeCounts(); }
    void displayAllRows();
    bool showCompleted() const;
    QList<QModelIndex> visibleIndexes() const { return SourceListModel::visibleIndexes(m_view); }
    TaskSource &array(const QString &name);
    void assignArray(const QString &name, const TaskSource &tasks);

    QPointer<QTreeView> m_view;
    SourceListSelectionController *m_selection;
    OutlineExpansionMemory *m_expansion;
    SmartFolderCounter m_smartFolderCounter;

    TaskSource m_todayTasks, m_inboxTasks, m_locationTasks, m_trashTasks, m_smartFolderTasks, m_selectedFolderTasks,
        m_selectedContextTasks;
    bool m_isSyncing = false;
    bool m_filteringByLocation = false;
    bool m_restoringSelection = false;
    bool m_changePending = false;
    bool m_listMoved = false;
    // While a change is followed the task list keeps its content (its membership is checked on its own): the
    // arrays recomputed for the badges are stored, not shown.
    bool m_followingChange = false;
    bool m_countsDeferred = false;
    // Counts of the pass over all rows now running (invalid outside one): each row takes its count from here
    // rather than running a query of its own.
    SourceListBadgeCounts m_batch;
};
