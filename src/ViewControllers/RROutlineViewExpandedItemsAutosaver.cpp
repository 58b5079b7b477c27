/*
 * Drives the source list: it supplies the fetch requests behind each row, paints the rows'
 * pictures and badges, and fills the lists that the task list shows. Selection handling and
 * remembered expansion are handed to two helper objects. Context changes arrive in
 * objectsDidChange(), which drops deleted records at once, reloads the groups if needed and puts
 * off the recount to contextChanged(), once per event loop turn. Passes over several rows take
 * their counts together between beginBatchCounts() and endBatchCounts(), and a count that the
 * batch lacks is queried for its row alone. Flags keep these passes from replacing the task list's
 * content or handling a selection that is merely being put back.
 */
#include "RROutlineViewExpandedItemsAutosaver.h"

#include "ViewControllers/ListRules.h"
#include "ViewControllers/OutlineExpansionMemory.h"
#include "ViewControllers/SourceListSelectionController.h"
#include "ViewControllers/ViewsLogging.h"
#include "store/Clock.h"
#include "store/ErrorPresenter.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/NotificationCenter.h"
#include "store/Settings.h"

#include <QItemSelectionModel>
#include <QLineEdit>
#include <QTimer>

using namespace SourceListItems;

namespace {

// A function-local static, so one marker serves every instance and is built on first use. It is
// empty until setLocationMarker() is called, hence the tests before it is run.
std::function<void()> &locationMarker()
{
    static std::function<void()> marker;
    return marker;
}

FetchRequest tasksWhere(const Predicate &predicate)
{
    return FetchRequest(QStringLiteral("Tasks"), predicate);
}

} // namespace

RROutlineViewExpandedItemsAutosaver::RROutlineViewExpandedItemsAutosaver(ManagedObjectContext *moc, QObject *parent)
    : SourceListModel(moc, parent)
    , m_selection(new SourceListSelectionController(this))
    , m_expansion(new OutlineExpansionMemory(this, this))
{
    // Without a context there is nothing to follow, but the notification observers below are still
    // registered.
    if (moc)
        connect(
            moc, &ManagedObjectContext::objectsDidChange, this, &RROutlineViewExpandedItemsAutosaver::objectsDidChange);

    NotificationCenter *nc = NotificationCenter::defaultCenter();
    nc->addObserver(BVNLocationUpdated, this, [this](const QString &, const QVariantMap &) { locationDidUpdate(); });
    nc->addObserver(BVNSyncDidBegin, this, [this](const QString &, const QVariantMap &) { syncDidBegin(); });
    nc->addObserver(BVNSyncDidEnd, this, [this](const QString &, const QVariantMap &) { syncDidEnd(); });
}

RROutlineViewExpandedItemsAutosaver::~RROutlineViewExpandedItemsAutosaver() = default;

void RROutlineViewExpandedItemsAutosaver::setLocationMarker(std::function<void()> marker)
{
    locationMarker() = std::move(marker);
}

void RROutlineViewExpandedItemsAutosaver::markTasksForLocation()
{
    // Does nothing while a sync is running or when no marker is set.
    if (!m_isSyncing && locationMarker())
        locationMarker()();
}

bool RROutlineViewExpandedItemsAutosaver::showCompleted() const
{
    // Read from the settings on each call, so the requests built below follow a changed setting
    // without being told.
    return Settings().showCompletedTasks();
}

// --- the parts it hands work to ---

void RROutlineViewExpandedItemsAutosaver::setTasksArrayController(TaskListController *controller)
{
    m_selection->setTasksArrayController(controller);
}

TaskListController *RROutlineViewExpandedItemsAutosaver::tasksArrayController() const
{
    return m_selection->tasksArrayController();
}

void RROutlineViewExpandedItemsAutosaver::setTasksView(QWidget *view)
{
    m_selection->setTasksView(view);
}

void RROutlineViewExpandedItemsAutosaver::setTasksTableView(
    TasksTableView *view, QMenu *tasksContextMenu, QMenu *trashContextMenu)
{
    m_selection->setTasksTableView(view, tasksContextMenu, trashContextMenu);
}

void RROutlineViewExpandedItemsAutosaver::setTipFactory(TipFactory factory)
{
    m_selection->setTipFactory(std::move(factory));
}

QWidget *RROutlineViewExpandedItemsAutosaver::tipView() const
{
    return m_selection->tipView();
}

int RROutlineViewExpandedItemsAutosaver::lastTipKind() const
{
    return m_selection->lastTipKind();
}

void RROutlineViewExpandedItemsAutosaver::outlineViewSelectionDidChange()
{
    m_selection->selectionDidChange(selectedItem());
}

QString RROutlineViewExpandedItemsAutosaver::persistentObjectForItem(const OutlineItem &item)
{
    return m_expansion->persistentObjectForItem(item);
}

OutlineItem RROutlineViewExpandedItemsAutosaver::itemForPersistentObject(const QString &persistent) const
{
    return m_expansion->itemForPersistentObject(persistent);
}

void RROutlineViewExpandedItemsAutosaver::setAutosaveExpandedItems(bool on)
{
    m_expansion->setAutosaveExpandedItems(on);
}

// --- rows of the view ---

int RROutlineViewExpandedItemsAutosaver::numberOfRows() const
{
    // Row numbers here count the rows in view from top to bottom, not positions within a parent,
    // so expanding or collapsing a group shifts the numbers of the rows below it.
    return int(visibleIndexes().size());
}

OutlineItem RROutlineViewExpandedItemsAutosaver::itemAtRow(int row) const
{
    // value() gives an invalid index for a row out of range, such as -1.
    return itemForIndex(visibleIndexes().value(row));
}

int RROutlineViewExpandedItemsAutosaver::rowForItem(const OutlineItem &item) const
{
    const QModelIndex idx = indexForItem(item);
    // An item the model knows but does not show, such as one in a collapsed group, also gives -1,
    // since indexOf() does not find it.
    return idx.isValid() ? int(visibleIndexes().indexOf(idx)) : -1;
}

int RROutlineViewExpandedItemsAutosaver::selectedRow() const
{
    if (!m_view || !m_view->selectionModel())
        return -1;
    const QModelIndexList rows = m_view->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : int(visibleIndexes().indexOf(rows.first()));
}

OutlineItem RROutlineViewExpandedItemsAutosaver::selectedItem() const
{
    if (!m_view || !m_view->selectionModel())
        return {};
    const QModelIndexList rows = m_view->selectionModel()->selectedRows();
    return rows.isEmpty() ? OutlineItem() : itemForIndex(rows.first());
}

void RROutlineViewExpandedItemsAutosaver::selectRow(int row)
{
    if (!m_view || !m_view->selectionModel())
        return;
    // A row outside the list, such as -1, leaves the selection as it is.
    const QModelIndex idx = visibleIndexes().value(row);
    if (!idx.isValid())
        return;
    // Selecting the row that is already selected alone changes nothing, as in the outline; the selection handling
    // runs only on a change.
    m_view->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void RROutlineViewExpandedItemsAutosaver::setOutlineView(QTreeView *view)
{
    // Stored before the null check, so passing null also detaches this object and the expansion
    // helper from the old view.
    m_view = view;
    m_expansion->setOutlineView(view);
    if (!view)
        return;
    // Must come before the selectionModel() connection below: setModel() gives the view a new
    // selection model, and a connection to the earlier one would never report a change here.
    view->setModel(this);
    view->setHeaderHidden(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::DoubleClicked);
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // reloadData() sets the flag while it puts the same selection back, which is not a new
        // choice by the user.
        if (!m_restoringSelection)
            outlineViewSelectionDidChange();
    });
    connect(view, &QTreeView::expanded, this, [this](const QModelIndex &idx) {
        // Rows that come into view are displayed: their badges are counted now.
        if (m_countsDeferred)
            return;
        // The expanded group's children are counted in one batch rather than with one query per
        // child.
        beginBatchCounts();
        for (int c = 0; c < rowCount(idx); ++c)
            willDisplayItem(itemForIndex(index(c, 0, idx)));
        endBatchCounts();
    });
    displayAllRows();
}

bool RROutlineViewExpandedItemsAutosaver::editOutlineRow(ManagedObject *rec)
{
    if (!m_view || !rec)
        return false;
    const QModelIndex idx = indexForItem(OutlineItem(rec));
    if (!idx.isValid() || rowForItem(OutlineItem(rec)) < 0)
        return false; // no row (a collapsed group, or not listed)
    // Making the row current also selects it, so the selection handling may run before the editor
    // opens.
    m_view->setCurrentIndex(idx);
    m_view->edit(idx);
    // The editor is looked up by its index first, then as any line edit inside the view, so that
    // its text starts out fully selected and typing replaces it.
    if (auto *editor = qobject_cast<QLineEdit *>(m_view->indexWidget(idx)))
        editor->selectAll();
    else if (auto *le = m_view->findChild<QLineEdit *>())
        le->selectAll();
    return true;
}

// --- queries ---

FetchRequest RROutlineViewExpandedItemsAutosaver::todayRequest(bool forSelection) const
{
    // The location filter is applied only for a selection. The badge asks with false and so counts
    // today's tasks wherever they belong, unlike the folder and context requests, which follow the
    // filter in both cases.
    return tasksWhere(ListRules::today(Clock::now(), showCompleted(), forSelection && m_filteringByLocation));
}

FetchRequest RROutlineViewExpandedItemsAutosaver::folderRequest(ManagedObject *folder) const
{
    return tasksWhere(ListRules::folder(folder, showCompleted(), m_filteringByLocation));
}

FetchRequest RROutlineViewExpandedItemsAutosaver::contextRequest(ManagedObject *context) const
{
    return tasksWhere(ListRules::context(context, showCompleted(), m_filteringByLocation));
}

FetchRequest RROutlineViewExpandedItemsAutosaver::trashRequest() const
{
    return tasksWhere(ListRules::trash());
}

FetchRequest RROutlineViewExpandedItemsAutosaver::locationRequest() const
{
    return tasksWhere(ListRules::location(showCompleted()));
}

Predicate RROutlineViewExpandedItemsAutosaver::smartFolderPredicate(ManagedObject *smartFolder) const
{
    // One Settings object supplies both values: whether smart folders heed the completed-tasks
    // setting at all, and that setting itself.
    Settings settings;
    return ListRules::smartFolder(
        smartFolder, settings.smartFoldersApplyShowCompleted(), settings.showCompletedTasks());
}

ManagedObject *RROutlineViewExpandedItemsAutosaver::inboxFolder() const
{
    if (!m_moc)
        return nullptr;
    Error error;
    const QList<ManagedObject *> found
        = m_moc->executeFetchRequest(FetchRequest(QStringLiteral("Folders"), ListRules::inboxFolder()), &error);
    if (!error.isNull())
        ErrorPresenter::present(error);
    // Null when no folder matches, and the first one when several do. Callers have to handle the
    // null.
    return found.value(0);
}

// --- the lists ---

QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::todayTasks() const
{
    // The members hold sources, not records: the records are asked for from the context when a
    // getter like this one is called.
    return m_todayTasks.objects(m_moc);
}
QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::inboxTasks() const
{
    return m_inboxTasks.objects(m_moc);
}
QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::locationTasks() const
{
    return m_locationTasks.objects(m_moc);
}
QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::trashTasks() const
{
    return m_trashTasks.objects(m_moc);
}
QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::smartFolderTasks() const
{
    return m_smartFolderTasks.objects(m_moc);
}
QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::selectedFolderTasks() const
{
    return m_selectedFolderTasks.objects(m_moc);
}
QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::selectedContextTasks() const
{
    return m_selectedContextTasks.objects(m_moc);
}

int RROutlineViewExpandedItemsAutosaver::todayTasksCount() const
{
    return m_todayTasks.count(m_moc);
}
int RROutlineViewExpandedItemsAutosaver::inboxTasksCount() const
{
    return m_inboxTasks.count(m_moc);
}

// Returns the slot itself, so callers can assign through it. A name that matches none of the
// others falls through to the selected folder's list instead of failing.
TaskSource &RROutlineViewExpandedItemsAutosaver::array(const QString &name)
{
    if (name == QLatin1String("todayTasks"))
        return m_todayTasks;
    if (name == QLatin1String("inboxTasks"))
        return m_inboxTasks;
    if (name == QLatin1String("locationTasks"))
        return m_locationTasks;
    if (name == QLatin1String("trashTasks"))
        return m_trashTasks;
    if (name == QLatin1String("smartFolderTasks"))
        return m_smartFolderTasks;
    if (name == QLatin1String("selectedContextTasks"))
        return m_selectedContextTasks;
    return m_selectedFolderTasks;
}

void RROutlineViewExpandedItemsAutosaver::storeTaskArray(const QString &name, const TaskSource &tasks)
{
    // Only stores the source; unlike assignArray(), it does not tell the task list.
    array(name) = tasks;
}

void RROutlineViewExpandedItemsAutosaver::assignArray(const QString &name, const TaskSource &tasks)
{
    TaskSource &slot = array(name);
    slot = tasks;
    TaskListController *list = tasksArrayController();
    // The task list is updated only if it is bound to this very slot. contextChanged() sets
    // m_followingChange because its recount assigns these slots again, and without the test each
    // recount would replace the content on screen.
    if (list && !m_followingChange && list->contentBinding() == name)
        list->setContent(slot, name);
}

void RROutlineViewExpandedItemsAutosaver::setTodayTasks(const TaskSource &t)
{
    assignArray(QStringLiteral("todayTasks"), t);
}
void RROutlineViewExpandedItemsAutosaver::setInboxTasks(const TaskSource &t)
{
    assignArray(QStringLiteral("inboxTasks"), t);
}
void RROutlineViewExpandedItemsAutosaver::setLocationTasks(const TaskSource &t)
{
    assignArray(QStringLiteral("locationTasks"), t);
}
void RROutlineViewExpandedItemsAutosaver::setTrashTasks(const TaskSource &t)
{
    assignArray(QStringLiteral("trashTasks"), t);
}
void RROutlineViewExpandedItemsAutosaver::setSmartFolderTasks(const TaskSource &t)
{
    assignArray(QStringLiteral("smartFolderTasks"), t);
}
void RROutlineViewExpandedItemsAutosaver::setSelectedFolderTasks(const TaskSource &t)
{
    assignArray(QStringLiteral("selectedFolderTasks"), t);
}
void RROutlineViewExpandedItemsAutosaver::setSelectedContextTasks(const TaskSource &t)
{
    assignArray(QStringLiteral("selectedContextTasks"), t);
}

void RROutlineViewExpandedItemsAutosaver::pushTasks(const TaskSource &tasks)
{
    // Whatever row the tasks come from, they are stored and bound under the selected folder's
    // name. Today's tasks pushed from here are thus bound to selectedFolderTasks, and a later
    // setTodayTasks() does not reach the list.
    m_selectedFolderTasks = tasks;
    if (TaskListController *list = tasksArrayController())
        list->setContent(m_selectedFolderTasks, QStringLiteral("selectedFolderTasks"));
}

// The special lists are counted, not made: their records are fetched only when the task list shows them.
void RROutlineViewExpandedItemsAutosaver::initializeTodayTasks()
{
    const FetchRequest request = todayRequest(false);
    // A negative count means the batch has no figure for this row; the source is then made without
    // one and counted when asked.
    setTodayTasks(
        m_batch.today >= 0 ? TaskSource::fromRequest(request, m_batch.today) : TaskSource::fromRequest(request));
}

void RROutlineViewExpandedItemsAutosaver::initializeInboxTasks()
{
    ManagedObject *inbox = inboxFolder();
    if (!inbox)
        return; // no Inbox: the badge keeps its last list
    const FetchRequest request = folderRequest(inbox);
    const int known = m_batch.folder(inbox);
    setInboxTasks(known >= 0 ? TaskSource::fromRequest(request, known) : TaskSource::fromRequest(request));
}

void RROutlineViewExpandedItemsAutosaver::initializeLocationTasks()
{
    // The marker has to run before the request is made, since it can change the flags that decide
    // which tasks match.
    if (locationMarker())
        locationMarker()();
    setLocationTasks(TaskSource::fromRequest(tasksWhere(ListRules::atCurrentLocation())));
}

void RROutlineViewExpandedItemsAutosaver::initializeTrashTasks()
{
    setTrashTasks(TaskSource::fromRequest(tasksWhere(ListRules::movedToTrash())));
}

QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::tasksForLocation()
{
    // Marks first, then stores the request and reads it, so the returned records reflect the new
    // marks.
    markTasksForLocation();
    setLocationTasks(TaskSource::fromRequest(locationRequest()));
    return locationTasks();
}

// --- display and repaint ---

void RROutlineViewExpandedItemsAutosaver::willDisplayItem(const OutlineItem &item)
{
    // Folders, contexts and smart folders can be renamed in place; the fixed rows are set to not
    // editable further down.
    if (item.record) {
        cell(item).editable = true;
        repaintCore(item, false);
        return;
    }
    // A text that is not one of the top rows has no place in the list and is ignored.
    const int row = topRowOf(item);
    if (row < 0)
        return;
    OutlineCellState &c = cell(item);
    switch (row) {
    case LocationRow:
        repaintCore(item, false);
        break;
    case TodayRow:
        // An existing source is kept when a row is merely displayed; only a missing one is made.
        // repaintSpecialRow() differs in that it makes a new one each time.
        if (!m_todayTasks.isSet())
            initializeTodayTasks();
        c.imageName = todayImageFileName();
        c.hasBadge = true;
        c.badgeCount = m_todayTasks.count(m_moc);
        break;
    case InboxRow:
        if (!m_inboxTasks.isSet())
            initializeInboxTasks();
        c.imageName = QStringLiteral("inbox20.png");
        c.hasBadge = true;
        c.badgeCount = m_inboxTasks.count(m_moc);
        break;
    case TrashRow:
        if (!m_trashTasks.isSet())
            initializeTrashTasks();
        repaintCore(item, false);
        break;
    // The remaining top rows are plain headings, with neither picture nor badge.
    default:
        c.imageName.clear();
        c.hasBadge = false;
        break;
    }
    c.editable = false;
    emitRowChanged(item);
}

void RROutlineViewExpandedItemsAutosaver::repaintOutlineObject(const OutlineItem &item, bool withTasks)
{
    repaintCore(item, withTasks);
}

void RROutlineViewExpandedItemsAutosaver::repaintSelectedObject()
{
    repaintCore(selectedItem(), true);
}

void RROutlineViewExpandedItemsAutosaver::repaintSpecialRow(const OutlineItem &item, int row, bool push)
{
    OutlineCellState &c = cell(item);
    switch (row) {
    case LocationRow: {
        c.imageName = QStringLiteral("Location20.png");
        initializeLocationTasks();
        c.hasBadge = true;
        markTasksForLocation();
        // A count of the pass holds only while no marker has changed the flags since.
        const TaskSource list = m_batch.location >= 0 && !locationMarker()
            ? TaskSource::fromRequest(locationRequest(), m_batch.location)
            : TaskSource::fromRequest(locationRequest());
        // Replaces the source that initializeLocationTasks() has just stored, so the slot ends up
        // with the same request that the badge counts.
        m_locationTasks = list;
        if (push)
            pushTasks(list);
        c.badgeCount = list.count(m_moc);
        break;
    }
    case TodayRow:
        c.imageName = todayImageFileName();
        initializeTodayTasks();
        if (push)
            pushTasks(m_todayTasks);
        c.hasBadge = true;
        c.badgeCount = m_todayTasks.count(m_moc);
        break;
    case InboxRow:
        c.imageName = QStringLiteral("inbox20.png");
        initializeInboxTasks();
        if (push)
            pushTasks(m_inboxTasks);
        c.hasBadge = true;
        c.badgeCount = m_inboxTasks.count(m_moc);
        break;
    case TrashRow: {
        const TaskSource list = m_batch.trash >= 0 ? TaskSource::fromRequest(trashRequest(), m_batch.trash)
                                                   : TaskSource::fromRequest(trashRequest());
        // When the count fails, the error is presented and the row keeps its earlier picture and
        // badge. The list is pushed all the same if asked for.
        Error error;
        const int n = list.count(m_moc, &error);
        if (error.isNull()) {
            c.imageName = QStringLiteral("Trash20.png");
            c.hasBadge = true;
            c.badgeCount = n;
        } else {
            ErrorPresenter::present(error);
        }
        if (push)
            pushTasks(list);
        break;
    }
    default:
        c.imageName.clear();
        c.hasBadge = false;
        break;
    }
    emitRowChanged(item);
}

void RROutlineViewExpandedItemsAutosaver::repaintCore(const OutlineItem &item, bool push)
{
    // Reached with a null item when, for example, repaintSelectedObject() finds nothing selected.
    if (item.isNull())
        return;
    if (item.isString()) {
        const int row = topRowOf(item);
        if (row >= 0)
            repaintSpecialRow(item, row, push);
        return;
    }

    OutlineCellState &c = cell(item);
    c.imageName = recordImageName(item);
    TaskSource list;
    // -1 stands for not known yet. Smart folders try smartFolderCount() and then the batch;
    // folders and contexts go straight to the batch. If the batch answers 12, the badge shows 12
    // without a query; if it answers -1, the list is counted below.
    int count = -1;
    if (isSmartFolder(item)) {
        list = TaskSource::fromRequest(tasksWhere(smartFolderPredicate(item.record)));
        count = smartFolderCount(item.record);
        if (count < 0)
            count = m_batch.smartFolder(item.record);
    } else {
        list = TaskSource::fromRequest(isContext(item) ? contextRequest(item.record) : folderRequest(item.record));
        count = isContext(item) ? m_batch.context(item.record) : m_batch.folder(item.record);
    }
    if (count < 0) {
        Error error;
        count = list.count(m_moc, &error);
        if (!error.isNull())
            ErrorPresenter::present(error);
    }
    if (push)
        pushTasks(list);
    c.hasBadge = true;
    c.badgeCount = count;
    emitRowChanged(item);
}

void RROutlineViewExpandedItemsAutosaver::beginBatchCounts()
{
    // The time and the settings are read once for the pass, so every row in the batch is judged by
    // the same moment and the same rules. The callers walk their rows next and finish with
    // endBatchCounts().
    Settings settings;
    SourceListBadges::Options options;
    options.now = Clock::now();
    options.showCompleted = settings.showCompletedTasks();
    options.filteringByLocation = m_filteringByLocation;
    options.smartFoldersApplyShowCompleted = settings.smartFoldersApplyShowCompleted();
    m_batch = SourceListBadges::count(m_moc, options, smartFolders());
    qCDebug(lcViews) << "Source list badges counted";
}

// --- following the context ---

void RROutlineViewExpandedItemsAutosaver::objectsDidChange(const ObjectsDidChange &changes)
{
    // Deleted records must leave every list before their objects go away.
    for (TaskSource *list : { &m_todayTasks, &m_inboxTasks, &m_locationTasks, &m_trashTasks, &m_smartFolderTasks,
             &m_selectedFolderTasks, &m_selectedContextTasks })
        list->forget(changes.deleted);
    // Done before reloadData() can run below, so the model has already let go of the deleted
    // records when it looks for the selected item again.
    forgetRecords(changes.deleted);
    bool tasks = false;
    bool groups = false;
    // A change to any of the three kinds of group needs their rows reloaded; a change to tasks
    // needs only a recount. One announcement can carry both.
    for (const QSet<ManagedObject *> *set : { &changes.inserted, &changes.updated, &changes.deleted })
        for (ManagedObject *o : *set) {
            const QString entity = o->entityName();
            if (entity == QLatin1String("Tasks"))
                tasks = true;
            else if (entity == QLatin1String("Folders") || entity == QLatin1String("Contexts")
                || entity == QLatin1String("SmartFolder"))
                groups = true;
        }
    // Keep the groups' rows in step at once: a row must never point at a record that is gone. Their reload counts
    // every row again.
    if (groups)
        reloadData();
    if (!tasks)
        return;
    // The records are judged now, while every announced one is sure to exist; the recount is done once per turn.
    if (!m_listMoved)
        m_listMoved = changeMovesListedTasks(changes);
    // Several announcements in one turn share a single timer: three saves in a row lead to one
    // recount. m_listMoved stays true once any of them has set it.
    if (!m_changePending) {
        m_changePending = true;
        QTimer::singleShot(0, this, &RROutlineViewExpandedItemsAutosaver::contextChanged);
    }
}

bool RROutlineViewExpandedItemsAutosaver::changeMovesListedTasks(const ObjectsDidChange &changes) const
{
    // Compares, for each inserted or updated task, whether it is in the task list with whether it
    // belongs there. Any difference means the list must be fetched again. Without a list or a
    // content there is nothing to move.
    TaskListController *list = tasksArrayController();
    if (!list || !list->contentSource().isSet())
        return false;
    const TaskSource &content = list->contentSource();
    const Predicate filter = list->filterPredicate();
    auto passes = [&](ManagedObject *task, bool listed) {
        if (task->isDeleted() || (!filter.isNull() && !filter.evaluate(task)))
            return false;
        // For a request, the entity and the predicate are evaluated on the record in memory, so no
        // fetch is needed to find out.
        if (content.isRequest()) {
            const FetchRequest &request = content.request();
            return task->entityName() == request.entityName
                && (request.predicate.isNull() || request.predicate.evaluate(task));
        }
        // A fixed content lists what it holds; only the filter can move its tasks.
        return listed || content.objects(m_moc).contains(task);
    };
    for (const QSet<ManagedObject *> *set : { &changes.inserted, &changes.updated })
        for (ManagedObject *o : *set) {
            if (o->entityName() != QLatin1String("Tasks"))
                continue;
            const bool listed = list->rowOf(o) >= 0;
            // A listed task that was just completed and no longer matches gives false against
            // true, so the list has moved. One that still matches gives true against true and
            // leaves the list alone.
            if (passes(o, listed) != listed)
                return true;
        }
    return false;
}

void RROutlineViewExpandedItemsAutosaver::contextChanged()
{
    // Cleared first, so a change announced while this runs can schedule another pass instead of
    // being swallowed.
    m_changePending = false;
    if (m_listMoved) {
        m_listMoved = false;
        if (TaskListController *list = tasksArrayController())
            list->fetch();
    }
    // Every shown row is counted again; the task list keeps what it shows.
    m_followingChange = true;
    // Only rows in view are recounted. Those in a collapsed group get their badges when the group
    // is expanded.
    beginBatchCounts();
    for (const QModelIndex &idx : visibleIndexes())
        repaintCore(itemForIndex(idx), false);
    endBatchCounts();
    m_followingChange = false;
    Q_EMIT badgesRecounted();
}

void RROutlineViewExpandedItemsAutosaver::displayAllRows()
{
    // While counts are deferred, neither this nor the expanded handler counts anything;
    // recountAllRows() ends that state.
    if (m_countsDeferred)
        return;
    beginBatchCounts();
    for (const QModelIndex &idx : visibleIndexes())
        willDisplayItem(itemForIndex(idx));
    endBatchCounts();
}

// --- refresh ---

void RROutlineViewExpandedItemsAutosaver::refreshOutlineView()
{
    const int remembered = selectedRow();
    recountAllRows();
    if (remembered < 0)
        return; // nothing to return to: the selection stays empty
    // Selecting the same row again would not count as a change, so the selection goes to a
    // neighbour and back to make the handling run: row 3 goes to 2 and back to 3, and row 0, with
    // nothing above it, goes to 1 and back.
    selectRow(remembered > 0 ? remembered - 1 : remembered + 1);
    selectRow(remembered);
}

void RROutlineViewExpandedItemsAutosaver::recountAllRows()
{
    m_countsDeferred = false;
    const int rows = numberOfRows();
    beginBatchCounts();
    // m_followingChange is not set here, so a task list bound to one of the fixed lists is given
    // the new source, unlike in contextChanged().
    for (int r = 0; r < rows; ++r)
        repaintCore(itemAtRow(r), false);
    endBatchCounts();
    // Passes false because the rows have just been counted; a full redisplay would do that work
    // twice.
    reloadData(false);
    Q_EMIT outlineRefreshed();
    Q_EMIT badgesRecounted();
}

void RROutlineViewExpandedItemsAutosaver::reloadData(bool redisplay)
{
    // Selection and expansion are noted before setGroups(), since a model reset makes the view
    // forget both. The selection is kept as an item because its position may change; the groups
    // are kept as row numbers because the top rows stay where they are.
    const OutlineItem selected = selectedItem();
    QList<int> expanded;
    if (m_view)
        for (int r = FoldersRow; r < TopRowCount; ++r)
            if (m_view->isExpanded(index(r, 0)))
                expanded.append(r);

    // The groups' records are refetched; the model is reset only when a group's rows changed.
    if (setGroups(fetchGroups()) && m_view) {
        // Covers the expansions as well as the selection, so putting the old row back does not run
        // the selection handling a second time.
        m_restoringSelection = true;
        for (int r : std::as_const(expanded))
            m_view->expand(index(r, 0));
        const QModelIndex idx = indexForItem(selected);
        if (idx.isValid())
            m_view->selectionModel()->setCurrentIndex(
                idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_restoringSelection = false;
        // The restoring code reports nothing itself, so a selection that could not be put back is
        // announced here, once. If nothing was selected before, nothing has changed.
        if (!idx.isValid() && !selected.isNull())
            outlineViewSelectionDidChange(); // the selected record left the list
    }
    if (redisplay)
        displayAllRows();
    else
        Q_EMIT dataChanged(index(0, 0), index(TopRowCount - 1, 0));
}

// --- notifications ---

void RROutlineViewExpandedItemsAutosaver::syncDidBegin()
{
    m_isSyncing = true;
}

void RROutlineViewExpandedItemsAutosaver::syncDidEnd()
{
    // The refresh runs while the syncing flag is still set, so the calls it makes to
    // markTasksForLocation() do nothing.
    refreshOutlineView();
    m_isSyncing = false;
}

void RROutlineViewExpandedItemsAutosaver::locationDidUpdate()
{
    // The fixed rows are identified by their title, so an item made from it stands for the
    // Location row. Its source and badge are renewed without pushing the list to the task list.
    repaintCore(OutlineItem(locationTitle()), false);
}
