#include "RROutlineViewExpandedItemsAutosaver.h"

#include "ViewControllers/TasksTableView.h"
#include "app/AppLogging.h"
#include "app/KTApplicationDelegate.h"
#include "app/LaunchServices.h"
#include "store/NotificationCenter.h"
#include "store/Clock.h"
#include "store/ErrorPresenter.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Settings.h"
#include "store/SqlStore.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QTreeView>

namespace {

std::function<void()> &locationMarker()
{
    static std::function<void()> marker;
    return marker;
}

const QString ExpandedItemsKey = QStringLiteral("NSOutlineView Items FoldersOutlineView");

Predicate parsed(const QString &format, const QVariantList &args = {})
{
    Error error;
    Predicate p = Predicate::parse(format, args, &error);
    if (!error.isNull())
        qCWarning(lcUi) << "List predicate does not parse:" << format << error.toString();
    return p;
}

QVariant record(ManagedObject *o)
{
    return QVariant::fromValue<ManagedObject *>(o);
}

SortDescriptor titleOrder()
{
    return SortDescriptor{QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive};
}

// Keys whose change can move a task between lists.
const QStringList &listKeys()
{
    static const QStringList keys{QStringLiteral("folders"),      QStringLiteral("contexts"),
                                  QStringLiteral("complete"),     QStringLiteral("deleteOnSync"),
                                  QStringLiteral("markedDeleted"), QStringLiteral("startDate"),
                                  QStringLiteral("dueDate"),      QStringLiteral("isCurrentLocation")};
    return keys;
}

} // namespace

RROutlineViewExpandedItemsAutosaver::RROutlineViewExpandedItemsAutosaver(ManagedObjectContext *moc, QObject *parent)
    : QAbstractItemModel(parent), m_moc(moc)
{
    if (moc)
        connect(moc, &ManagedObjectContext::objectsDidChange, this, [this](const ObjectsDidChange &changes) {
            // Deleted records must leave every list before their objects go away.
            m_todayTasks.forget(changes.deleted);
            m_inboxTasks.forget(changes.deleted);
            m_locationTasks.forget(changes.deleted);
            m_trashTasks.forget(changes.deleted);
            m_smartFolderTasks.forget(changes.deleted);
            m_selectedFolderTasks.forget(changes.deleted);
            m_selectedContextTasks.forget(changes.deleted);
            bool lists = false;
            bool groups = false;
            auto look = [&](const QSet<ManagedObject *> &set, bool updated) {
                for (ManagedObject *o : set) {
                    const QString entity = o->entityName();
                    if (entity == QLatin1String("Tasks")) {
                        if (!updated) {
                            lists = true;
                            continue;
                        }
                        const QVariantHash changed = o->changedValues();
                        for (const QString &k : listKeys())
                            if (changed.contains(k)) {
                                lists = true;
                                break;
                            }
                    } else if (entity == QLatin1String("Folders") || entity == QLatin1String("Contexts")
                               || entity == QLatin1String("SmartFolder")) {
                        groups = true;
                    }
                    if (lists && groups)
                        return;
                }
            };
            look(changes.inserted, false);
            look(changes.deleted, false);
            look(changes.updated, true);
            if (!changes.deleted.isEmpty()) {
                for (ManagedObject *o : changes.deleted)
                    m_recordCells.remove(o);
            }
            if (groups) {
                // Keep the groups' rows in step at once: a row must never point at a record that is gone.
                reloadData();
            } else if (lists && !m_changePending) {
                m_changePending = true;
                QTimer::singleShot(0, this, &RROutlineViewExpandedItemsAutosaver::contextChanged);
            }
        });

    NotificationCenter *nc = NotificationCenter::defaultCenter();
    nc->addObserver(BVNLocationUpdated, this, [this](const QString &, const QVariantMap &) { locationDidUpdate(); });
    nc->addObserver(BVNSyncDidBegin, this, [this](const QString &, const QVariantMap &) { syncDidBegin(); });
    nc->addObserver(BVNSyncDidEnd, this, [this](const QString &, const QVariantMap &) { syncDidEnd(); });

    fetchGroups();
}

RROutlineViewExpandedItemsAutosaver::~RROutlineViewExpandedItemsAutosaver()
{
}

void RROutlineViewExpandedItemsAutosaver::setLocationMarker(std::function<void()> marker)
{
    locationMarker() = std::move(marker);
}

// --- fixed rows ---

QString RROutlineViewExpandedItemsAutosaver::todayTitle() { return tr("Today"); }
QString RROutlineViewExpandedItemsAutosaver::inboxTitle() { return tr("Inbox"); }
QString RROutlineViewExpandedItemsAutosaver::locationTitle() { return tr("Location"); }
QString RROutlineViewExpandedItemsAutosaver::trashTitle() { return tr("Trash"); }
QString RROutlineViewExpandedItemsAutosaver::foldersTitle() { return tr("FOLDERS"); }
QString RROutlineViewExpandedItemsAutosaver::contextsTitle() { return tr("CONTEXTS"); }
QString RROutlineViewExpandedItemsAutosaver::smartFoldersTitle() { return tr("SMART FOLDERS"); }
QString RROutlineViewExpandedItemsAutosaver::archivedFoldersTitle() { return tr("ARCHIVED FOLDERS"); }

QStringList RROutlineViewExpandedItemsAutosaver::topLevelTitles()
{
    return {todayTitle(),   inboxTitle(),    locationTitle(),     trashTitle(),
            foldersTitle(), contextsTitle(), smartFoldersTitle(), archivedFoldersTitle()};
}

// --- kind tests ---

bool RROutlineViewExpandedItemsAutosaver::isTrash(const OutlineItem &item)
{
    return item.isString() && item.string == trashTitle();
}

bool RROutlineViewExpandedItemsAutosaver::isFolder(const OutlineItem &item)
{
    return item.record && item.record->entityName() == QLatin1String("Folders");
}

bool RROutlineViewExpandedItemsAutosaver::isContext(const OutlineItem &item)
{
    return item.record && item.record->entityName() == QLatin1String("Contexts");
}

bool RROutlineViewExpandedItemsAutosaver::isSmartFolder(const OutlineItem &item)
{
    return item.record && item.record->entityName() == QLatin1String("SmartFolder");
}

bool RROutlineViewExpandedItemsAutosaver::isArchivedFolder(const OutlineItem &item)
{
    return isFolder(item) && item.record->value(QStringLiteral("archived")).toInt() == 1;
}

bool RROutlineViewExpandedItemsAutosaver::isExpandableGroup(const OutlineItem &item)
{
    if (!item.isString())
        return false;
    return item.string == foldersTitle() || item.string == contextsTitle() || item.string == smartFoldersTitle()
        || item.string == archivedFoldersTitle();
}

bool RROutlineViewExpandedItemsAutosaver::isNonExpandableGroup(const OutlineItem &item)
{
    if (!item.isString())
        return false;
    return item.string == todayTitle() || item.string == inboxTitle() || item.string == locationTitle()
        || item.string == trashTitle();
}

bool RROutlineViewExpandedItemsAutosaver::isSpecialGroup(const OutlineItem &item)
{
    return item.isNull() || isExpandableGroup(item);
}

// --- settings ---

bool RROutlineViewExpandedItemsAutosaver::showCompleted() const
{
    return Settings().showCompletedTasks();
}

// --- groups ---

void RROutlineViewExpandedItemsAutosaver::fetchGroups()
{
    for (auto &g : m_groups)
        g.clear();
    m_groupOf.clear();
    if (!m_moc)
        return;
    const QList<SortDescriptor> order{titleOrder()};
    const std::array<FetchRequest, 4> requests{
        FetchRequest(QStringLiteral("Folders"), parsed(QStringLiteral("markedForDeletion=NO && archived=NO")), order),
        // A deleted context is only flagged until the next sync; like a deleted folder it leaves the list at once.
        FetchRequest(QStringLiteral("Contexts"), parsed(QStringLiteral("markedForDeletion=NO")), order),
        FetchRequest(QStringLiteral("SmartFolder"), Predicate(), order),
        FetchRequest(QStringLiteral("Folders"), parsed(QStringLiteral("markedForDeletion=NO && archived=YES")), order),
    };
    for (int g = 0; g < 4; ++g) {
        Error error;
        m_groups[g] = m_moc->executeFetchRequest(requests[g], &error);
        if (!error.isNull())
            ErrorPresenter::present(error);
        for (ManagedObject *o : std::as_const(m_groups[g]))
            m_groupOf.insert(o, g);
    }
}

int RROutlineViewExpandedItemsAutosaver::groupOf(ManagedObject *rec) const
{
    return m_groupOf.value(rec, -1);
}

// --- model ---

QModelIndex RROutlineViewExpandedItemsAutosaver::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid())
        return row < 8 ? createIndex(row, 0, nullptr) : QModelIndex();
    if (parent.internalPointer() || parent.row() < FoldersRow)
        return {};
    const auto &g = m_groups[parent.row() - FoldersRow];
    return row < g.size() ? createIndex(row, 0, g.at(row)) : QModelIndex();
}

QModelIndex RROutlineViewExpandedItemsAutosaver::parent(const QModelIndex &child) const
{
    if (!child.isValid() || !child.internalPointer())
        return {};
    const int g = groupOf(static_cast<ManagedObject *>(child.internalPointer()));
    return g < 0 ? QModelIndex() : createIndex(FoldersRow + g, 0, nullptr);
}

int RROutlineViewExpandedItemsAutosaver::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return 8;
    if (parent.column() != 0 || parent.internalPointer() || parent.row() < FoldersRow)
        return 0;
    return int(m_groups[parent.row() - FoldersRow].size());
}

int RROutlineViewExpandedItemsAutosaver::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() && parent.column() != 0 ? 0 : 1;
}

bool RROutlineViewExpandedItemsAutosaver::hasChildren(const QModelIndex &parent) const
{
    return rowCount(parent) > 0;
}

OutlineItem RROutlineViewExpandedItemsAutosaver::itemForIndex(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    if (index.internalPointer())
        return OutlineItem(static_cast<ManagedObject *>(index.internalPointer()));
    return OutlineItem(topLevelTitles().value(index.row()));
}

QModelIndex RROutlineViewExpandedItemsAutosaver::indexForItem(const OutlineItem &item) const
{
    if (item.record) {
        const int g = groupOf(item.record);
        if (g < 0)
            return {};
        return createIndex(int(m_groups[g].indexOf(item.record)), 0, item.record);
    }
    const int row = int(topLevelTitles().indexOf(item.string));
    return row < 0 ? QModelIndex() : createIndex(row, 0, nullptr);
}

QVariant RROutlineViewExpandedItemsAutosaver::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const OutlineItem item = itemForIndex(index);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return item.record ? item.record->value(QStringLiteral("title")) : QVariant(item.string);
    case Qt::DecorationRole: {
        const QString name = cellState(item).imageName;
        if (name.isEmpty())
            return {};
        const QString path = QStringLiteral(":/icons/") + name;
        return QFile::exists(path) ? QVariant(QIcon(path)) : QVariant();
    }
    case ImageNameRole:
        return cellState(item).imageName;
    case BadgeCountRole:
        return cellState(item).badgeCount;
    case HasBadgeRole:
        return cellState(item).hasBadge;
    case TipKindRole:
        return tipKindForItem(item);
    case IsGroupRole:
        return isExpandableGroup(item);
    case ObjectRole:
        return item.record ? record(item.record) : QVariant();
    default:
        return {};
    }
}

bool RROutlineViewExpandedItemsAutosaver::setData(const QModelIndex &index, const QVariant &value, int role)
{
    const OutlineItem item = itemForIndex(index);
    if (role != Qt::EditRole || !item.record)
        return false;
    const QString title = value.toString();
    if (title.isEmpty())
        return false;
    item.record->setValue(QStringLiteral("title"), title);
    Q_EMIT dataChanged(index, index);
    return true;
}

Qt::ItemFlags RROutlineViewExpandedItemsAutosaver::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.internalPointer())
        f |= Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
    else if (index.row() < FoldersRow)
        f |= Qt::ItemNeverHasChildren;
    return f;
}

// --- rows of the view ---

QList<QModelIndex> RROutlineViewExpandedItemsAutosaver::visibleIndexes() const
{
    QList<QModelIndex> out;
    for (int r = 0; r < 8; ++r) {
        const QModelIndex top = index(r, 0);
        out.append(top);
        if (r >= FoldersRow && m_view && m_view->isExpanded(top))
            for (int c = 0; c < rowCount(top); ++c)
                out.append(index(c, 0, top));
    }
    return out;
}

int RROutlineViewExpandedItemsAutosaver::numberOfRows() const
{
    return int(visibleIndexes().size());
}

OutlineItem RROutlineViewExpandedItemsAutosaver::itemAtRow(int row) const
{
    return itemForIndex(visibleIndexes().value(row));
}

int RROutlineViewExpandedItemsAutosaver::rowForItem(const OutlineItem &item) const
{
    const QModelIndex idx = indexForItem(item);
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
    const QModelIndex idx = visibleIndexes().value(row);
    if (!idx.isValid())
        return;
    // Selecting the row that is already selected alone changes nothing, as in the outline; the selection handling
    // runs only on a change.
    m_view->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void RROutlineViewExpandedItemsAutosaver::setOutlineView(QTreeView *view)
{
    m_view = view;
    if (!view)
        return;
    view->setModel(this);
    view->setHeaderHidden(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::DoubleClicked);
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_restoringSelection)
            outlineViewSelectionDidChange();
    });
    connect(view, &QTreeView::expanded, this, [this](const QModelIndex &idx) {
        saveExpansion();
        // Rows that come into view are displayed: their badges are counted now.
        beginBatchCounts();
        for (int c = 0; c < rowCount(idx); ++c)
            willDisplayItem(itemForIndex(index(c, 0, idx)));
        endBatchCounts();
    });
    connect(view, &QTreeView::collapsed, this, &RROutlineViewExpandedItemsAutosaver::saveExpansion);
    displayAllRows();
}

void RROutlineViewExpandedItemsAutosaver::setTasksTableView(TasksTableView *view, QMenu *tasksContextMenu,
                                                           QMenu *trashContextMenu)
{
    m_tasksTableView = view;
    m_tasksContextMenu = tasksContextMenu;
    m_trashContextMenu = trashContextMenu;
}

// --- cells ---

OutlineCellState RROutlineViewExpandedItemsAutosaver::cellState(const OutlineItem &item) const
{
    if (item.record)
        return m_recordCells.value(item.record);
    const int row = int(topLevelTitles().indexOf(item.string));
    if (row < 0)
        return {};
    OutlineCellState s = m_topCells[row];
    if (row == TodayRow)
        s.imageName = todayImageFileName(); // follows the date at every display
    return s;
}

int RROutlineViewExpandedItemsAutosaver::tipKindForItem(const OutlineItem &item) const
{
    if (isSmartFolder(item))
        return 6;
    if (isFolder(item))
        return 4;
    if (isContext(item))
        return 5;
    if (item.string == todayTitle())
        return 0;
    if (item.string == inboxTitle())
        return 1;
    if (item.string == locationTitle())
        return 2;
    if (item.string == trashTitle())
        return 3;
    if (item.string == foldersTitle() || item.string == archivedFoldersTitle())
        return 4;
    if (item.string == contextsTitle())
        return 5;
    if (item.string == smartFoldersTitle())
        return 6;
    return 0;
}

int RROutlineViewExpandedItemsAutosaver::todayDayNumber()
{
    return Clock::now().date().day();
}

QString RROutlineViewExpandedItemsAutosaver::todayImageFileName()
{
    return QStringLiteral("today_%1.png").arg(todayDayNumber());
}

void RROutlineViewExpandedItemsAutosaver::emitRowChanged(const OutlineItem &item)
{
    const QModelIndex idx = indexForItem(item);
    if (idx.isValid())
        Q_EMIT dataChanged(idx, idx, {Qt::DecorationRole, ImageNameRole, BadgeCountRole, HasBadgeRole});
}

// --- queries ---

FetchRequest RROutlineViewExpandedItemsAutosaver::todayRequest(bool forSelection) const
{
    const QDateTime now = Clock::now();
    const QVariantList args{now, now};
    const bool completed = showCompleted();
    QString format;
    if (!forSelection) {
        format = completed ? QStringLiteral("(startDate <= %@ || dueDate <= %@) && (deleteOnSync==NO) && "
                                            "((complete==YES) || (complete==NO))")
                           : QStringLiteral("(startDate <= %@ || dueDate <= %@) && (complete==NO) && (deleteOnSync==NO)");
    } else if (completed) {
        format = m_filteringByLocation
            ? QStringLiteral("(startDate <= %@ || dueDate <= %@) && (deleteOnSync==0) && (isCurrentLocation==YES) && "
                             "((complete==YES) || (complete==NO))")
            : QStringLiteral("(startDate <= %@ || dueDate <= %@) && (deleteOnSync==0) && "
                             "((complete==YES) || (complete==NO))");
    } else {
        format = m_filteringByLocation
            ? QStringLiteral("(startDate <= %@ || dueDate <= %@) && (complete==NO) && (deleteOnSync==0) && "
                             "(isCurrentLocation==YES)")
            : QStringLiteral("(startDate <= %@ || dueDate <= %@) && (complete==NO) && (deleteOnSync==0)");
    }
    return FetchRequest(QStringLiteral("Tasks"), parsed(format, args));
}

namespace {
// The folder and context lists: "folders==%@" or "contexts==%@" followed by this tail.
QString listTail(bool completed, bool location)
{
    if (completed)
        return location ? QStringLiteral("(deleteOnSync==NO) && (isCurrentLocation==YES) && "
                                         "((complete==YES) || (complete==NO))")
                        : QStringLiteral("(deleteOnSync==NO) && ((complete==YES) || (complete==NO))");
    return location ? QStringLiteral("(complete==NO) && (deleteOnSync==NO) && (isCurrentLocation==YES)")
                    : QStringLiteral("(complete==NO) && (deleteOnSync==NO)");
}
QString listFormat(const QString &head, bool completed, bool location)
{
    return head + QStringLiteral(" && ") + listTail(completed, location);
}
} // namespace

FetchRequest RROutlineViewExpandedItemsAutosaver::folderRequest(ManagedObject *folder) const
{
    return FetchRequest(QStringLiteral("Tasks"),
                        parsed(listFormat(QStringLiteral("folders==%@"), showCompleted(), m_filteringByLocation),
                               {record(folder)}));
}

FetchRequest RROutlineViewExpandedItemsAutosaver::contextRequest(ManagedObject *context) const
{
    return FetchRequest(QStringLiteral("Tasks"),
                        parsed(listFormat(QStringLiteral("contexts==%@"), showCompleted(), m_filteringByLocation),
                               {record(context)}));
}

FetchRequest RROutlineViewExpandedItemsAutosaver::trashRequest() const
{
    return FetchRequest(QStringLiteral("Tasks"), parsed(QStringLiteral("(deleteOnSync==1) && (markedDeleted==0)")));
}

FetchRequest RROutlineViewExpandedItemsAutosaver::locationRequest() const
{
    return FetchRequest(QStringLiteral("Tasks"),
                        showCompleted()
                            ? parsed(QStringLiteral("(isCurrentLocation==YES) && (deleteOnSync=0)"))
                            : parsed(QStringLiteral("(isCurrentLocation==YES) && (complete==0) && (deleteOnSync==0)")));
}

Predicate RROutlineViewExpandedItemsAutosaver::smartFolderPredicate(ManagedObject *smartFolder) const
{
    QList<Predicate> parts{parsed(QStringLiteral("deleteOnSync==0"))};
    Settings settings;
    if (settings.smartFoldersApplyShowCompleted())
        parts.append(parsed(QStringLiteral("complete==%i"), {int(settings.showCompletedTasks() ? 1 : 0)}));
    if (smartFolder) {
        const QByteArray data = smartFolder->value(QStringLiteral("predicateData")).toByteArray();
        if (!data.isEmpty()) {
            Error error;
            Predicate own = Predicate::deserialize(data, &error);
            if (!error.isNull()) {
                // A damaged query shows nothing rather than everything.
                qCWarning(lcUi) << "Smart folder predicate cannot be read:" << error.toString();
                parts.append(parsed(QStringLiteral("1 == 0")));
            } else if (!own.isNull()) {
                parts.append(own);
            }
        }
    }
    return Predicate::andPredicate(parts);
}

ManagedObject *RROutlineViewExpandedItemsAutosaver::inboxFolder() const
{
    if (!m_moc)
        return nullptr;
    FetchRequest request(QStringLiteral("Folders"), parsed(QStringLiteral("title == %@"), {QStringLiteral("Inbox")}));
    Error error;
    const QList<ManagedObject *> found = m_moc->executeFetchRequest(request, &error);
    if (!error.isNull())
        ErrorPresenter::present(error);
    return found.value(0);
}

// --- the lists ---

QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::todayTasks() const { return m_todayTasks.objects(m_moc); }
QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::inboxTasks() const { return m_inboxTasks.objects(m_moc); }
QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::locationTasks() const
{
    return m_locationTasks.objects(m_moc);
}
QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::trashTasks() const { return m_trashTasks.objects(m_moc); }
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

int RROutlineViewExpandedItemsAutosaver::todayTasksCount() const { return m_todayTasks.count(m_moc); }
int RROutlineViewExpandedItemsAutosaver::inboxTasksCount() const { return m_inboxTasks.count(m_moc); }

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

const TaskSource *RROutlineViewExpandedItemsAutosaver::arrayNamed(const QString &name) const
{
    return &const_cast<RROutlineViewExpandedItemsAutosaver *>(this)->array(name);
}

namespace {
// Replaces a named array; a task list bound to that name shows the new one.
void assignArray(TaskSource &slot, const TaskSource &value, const QString &name, TaskListController *tasks)
{
    slot = value;
    if (tasks && tasks->contentBinding() == name)
        tasks->setContent(slot, name);
}
} // namespace

void RROutlineViewExpandedItemsAutosaver::setTodayTasks(const TaskSource &t)
{
    assignArray(m_todayTasks, t, QStringLiteral("todayTasks"), m_tasks);
}
void RROutlineViewExpandedItemsAutosaver::setInboxTasks(const TaskSource &t)
{
    assignArray(m_inboxTasks, t, QStringLiteral("inboxTasks"), m_tasks);
}
void RROutlineViewExpandedItemsAutosaver::setLocationTasks(const TaskSource &t)
{
    assignArray(m_locationTasks, t, QStringLiteral("locationTasks"), m_tasks);
}
void RROutlineViewExpandedItemsAutosaver::setTrashTasks(const TaskSource &t)
{
    assignArray(m_trashTasks, t, QStringLiteral("trashTasks"), m_tasks);
}
void RROutlineViewExpandedItemsAutosaver::setSmartFolderTasks(const TaskSource &t)
{
    assignArray(m_smartFolderTasks, t, QStringLiteral("smartFolderTasks"), m_tasks);
}
void RROutlineViewExpandedItemsAutosaver::setSelectedFolderTasks(const TaskSource &t)
{
    assignArray(m_selectedFolderTasks, t, QStringLiteral("selectedFolderTasks"), m_tasks);
}
void RROutlineViewExpandedItemsAutosaver::setSelectedContextTasks(const TaskSource &t)
{
    assignArray(m_selectedContextTasks, t, QStringLiteral("selectedContextTasks"), m_tasks);
}

void RROutlineViewExpandedItemsAutosaver::bindContent(const QString &name)
{
    if (m_tasks)
        m_tasks->setContent(array(name), name);
}

void RROutlineViewExpandedItemsAutosaver::pushTasks(const TaskSource &tasks)
{
    m_selectedFolderTasks = tasks;
    bindContent(QStringLiteral("selectedFolderTasks"));
}

// The special lists are counted, not made: their records are fetched only when the task list shows them.
void RROutlineViewExpandedItemsAutosaver::initializeTodayTasks()
{
    setTodayTasks(TaskSource::fromRequest(todayRequest(false)));
}

void RROutlineViewExpandedItemsAutosaver::initializeInboxTasks()
{
    ManagedObject *inbox = inboxFolder();
    if (!inbox)
        return; // no Inbox: the badge keeps its last list
    // The Inbox folder's tasks, filtered: the same records as a fetch of its tasks with the filter, which the
    // store can count without making them.
    const bool completed = showCompleted();
    QString filter;
    if (completed)
        filter = m_filteringByLocation ? QStringLiteral("(deleteOnSync==NO) && (isCurrentLocation==YES) && "
                                                        "((complete==YES) || (complete==NO))")
                                       : QStringLiteral("(deleteOnSync==NO) && ((complete==YES) || (complete==NO))");
    else
        filter = m_filteringByLocation
            ? QStringLiteral("(complete==NO) && (deleteOnSync==NO) && (isCurrentLocation==YES)")
            : QStringLiteral("(complete==NO) && (deleteOnSync==NO)");
    setInboxTasks(TaskSource::fromRequest(FetchRequest(
        QStringLiteral("Tasks"), Predicate::andPredicate({parsed(QStringLiteral("folders == %@"), {record(inbox)}),
                                                          parsed(filter)}))));
}

void RROutlineViewExpandedItemsAutosaver::initializeLocationTasks()
{
    if (locationMarker())
        locationMarker()();
    setLocationTasks(
        TaskSource::fromRequest(FetchRequest(QStringLiteral("Tasks"), parsed(QStringLiteral("isCurrentLocation==YES")))));
}

void RROutlineViewExpandedItemsAutosaver::initializeTrashTasks()
{
    setTrashTasks(TaskSource::fromRequest(FetchRequest(QStringLiteral("Tasks"), parsed(QStringLiteral("deleteOnSync==YES")))));
}

QList<ManagedObject *> RROutlineViewExpandedItemsAutosaver::tasksForLocation()
{
    if (!m_isSyncing && locationMarker())
        locationMarker()();
    setLocationTasks(TaskSource::fromRequest(locationRequest()));
    return locationTasks();
}

// --- display and repaint ---

void RROutlineViewExpandedItemsAutosaver::willDisplayItem(const OutlineItem &item)
{
    if (item.record) {
        m_recordCells[item.record].editable = true;
        repaintCore(item, false);
        return;
    }
    const int row = int(topLevelTitles().indexOf(item.string));
    if (row < 0)
        return;
    OutlineCellState &cell = m_topCells[row];
    switch (row) {
    case LocationRow:
        repaintCore(item, false);
        break;
    case TodayRow:
        if (!m_todayTasks.isSet())
            initializeTodayTasks();
        cell.imageName = todayImageFileName();
        cell.hasBadge = true;
        cell.badgeCount = m_todayTasks.count(m_moc);
        break;
    case InboxRow:
        if (!m_inboxTasks.isSet())
            initializeInboxTasks();
        cell.imageName = QStringLiteral("inbox20.png");
        cell.hasBadge = true;
        cell.badgeCount = m_inboxTasks.count(m_moc);
        break;
    case TrashRow:
        if (!m_trashTasks.isSet())
            initializeTrashTasks();
        repaintCore(item, false);
        break;
    default:
        cell.imageName.clear();
        cell.hasBadge = false;
        break;
    }
    cell.editable = false;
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

void RROutlineViewExpandedItemsAutosaver::repaintCore(const OutlineItem &item, bool push)
{
    if (item.isNull())
        return;
    if (item.isString()) {
        const int row = int(topLevelTitles().indexOf(item.string));
        if (row < 0)
            return;
        OutlineCellState &cell = m_topCells[row];
        switch (row) {
        case LocationRow: {
            cell.imageName = QStringLiteral("Location20.png");
            initializeLocationTasks();
            cell.hasBadge = true;
            if (!m_isSyncing && locationMarker())
                locationMarker()();
            const TaskSource list = m_batch.location >= 0 && !locationMarker()
                ? TaskSource::fromRequest(locationRequest(), m_batch.location)
                : TaskSource::fromRequest(locationRequest());
            m_locationTasks = list;
            if (push)
                pushTasks(list);
            cell.badgeCount = list.count(m_moc);
            break;
        }
        case TodayRow:
            cell.imageName = todayImageFileName();
            if (m_batch.today >= 0)
                setTodayTasks(TaskSource::fromRequest(todayRequest(false), m_batch.today));
            else
                initializeTodayTasks();
            if (push)
                pushTasks(m_todayTasks);
            cell.hasBadge = true;
            cell.badgeCount = m_todayTasks.count(m_moc);
            break;
        case InboxRow:
            cell.imageName = QStringLiteral("inbox20.png");
            initializeInboxTasks();
            if (push)
                pushTasks(m_inboxTasks);
            cell.hasBadge = true;
            cell.badgeCount = m_inboxTasks.count(m_moc);
            break;
        case TrashRow: {
            const TaskSource list = m_batch.trash >= 0 ? TaskSource::fromRequest(trashRequest(), m_batch.trash)
                                                       : TaskSource::fromRequest(trashRequest());
            Error error;
            const int n = list.count(m_moc, &error);
            if (error.isNull()) {
                cell.imageName = QStringLiteral("Trash20.png");
                cell.hasBadge = true;
                cell.badgeCount = n;
            } else {
                ErrorPresenter::present(error);
            }
            if (push)
                pushTasks(list);
            break;
        }
        default:
            cell.imageName.clear();
            cell.hasBadge = false;
            break;
        }
        emitRowChanged(item);
        return;
    }

    OutlineCellState &cell = m_recordCells[item.record];
    int count = 0;
    if (isSmartFolder(item)) {
        cell.imageName = QStringLiteral("lightbulb20.png");
        const LaunchServices *services =
            KTApplicationDelegate::instance() ? &KTApplicationDelegate::instance()->launchServices() : nullptr;
        FetchRequest request(QStringLiteral("Tasks"), smartFolderPredicate(item.record));
        const TaskSource list = TaskSource::fromRequest(request);
        if (services && services->smartFolderCount) {
            count = services->smartFolderCount(item.record);
        } else if (m_batch.smartFolders.contains(item.record)) {
            count = m_batch.smartFolders.value(item.record);
        } else {
            Error error;
            count = list.count(m_moc, &error);
            if (!error.isNull())
                ErrorPresenter::present(error);
        }
        if (push)
            pushTasks(list);
    } else {
        cell.imageName = isContext(item) ? QStringLiteral("contexts20.png") : QStringLiteral("Folder20.png");
        const TaskSource list =
            TaskSource::fromRequest(isContext(item) ? contextRequest(item.record) : folderRequest(item.record));
        const qint64 pk = item.record->objectID().pk;
        if (m_batch.valid && pk) {
            count = (isContext(item) ? m_batch.contexts : m_batch.folders).value(pk, 0);
        } else {
            Error error;
            count = list.count(m_moc, &error);
            if (!error.isNull())
                ErrorPresenter::present(error);
        }
        if (push)
            pushTasks(list);
    }
    cell.hasBadge = true;
    cell.badgeCount = count;
    emitRowChanged(item);
}

void RROutlineViewExpandedItemsAutosaver::contextChanged()
{
    m_changePending = false;
    // Stands in for the outline drawing its rows again after a change: the rows that are recounted at every
    // display get their badges counted now.
    beginBatchCounts();
    for (const QModelIndex &idx : visibleIndexes()) {
        const OutlineItem item = itemForIndex(idx);
        if (item.record || item.string == locationTitle() || item.string == trashTitle())
            willDisplayItem(item);
    }
    endBatchCounts();
}

void RROutlineViewExpandedItemsAutosaver::displayAllRows()
{
    beginBatchCounts();
    for (const QModelIndex &idx : visibleIndexes())
        willDisplayItem(itemForIndex(idx));
    endBatchCounts();
}

void RROutlineViewExpandedItemsAutosaver::beginBatchCounts()
{
    m_batch = BatchCounts();
    if (!m_moc)
        return;
    // The stored rows are not the whole truth: tasks this context changed are left out of the scan and judged
    // from their records instead.
    QSet<qint64> changedPks;
    QList<ManagedObject *> changed;
    for (const QSet<ManagedObject *> &set :
         {m_moc->insertedObjects(), m_moc->updatedObjects(), m_moc->deletedObjects()})
        for (ManagedObject *o : set)
            if (o->entityName() == QLatin1String("Tasks")) {
                if (o->objectID().pk)
                    changedPks.insert(o->objectID().pk);
                if (!o->isDeleted())
                    changed.append(o);
            }
    PersistentStoreCoordinator *coordinator = m_moc->persistentStoreCoordinator();
    const EntityDescription *tasks = coordinator ? coordinator->model().entity(QStringLiteral("Tasks")) : nullptr;
    if (!tasks || !coordinator->hasStore())
        return;

    // One column per list: the list's own predicate, compiled, as a 0/1 expression over each task.
    enum Column { ListTail, Today, Location, Trash, FirstSmartFolder };
    QList<Predicate> predicates{parsed(listTail(showCompleted(), m_filteringByLocation)), todayRequest(false).predicate,
                                locationRequest().predicate, trashRequest().predicate};
    const LaunchServices *services =
        KTApplicationDelegate::instance() ? &KTApplicationDelegate::instance()->launchServices() : nullptr;
    QList<ManagedObject *> smart;
    if (!services || !services->smartFolderCount)
        for (ManagedObject *sf : std::as_const(m_groups[2])) {
            smart.append(sf);
            predicates.append(smartFolderPredicate(sf));
        }
    QString columns;
    QVariantList binds;
    QList<int> present; // which predicates made it into the statement, in column order
    for (int i = 0; i < predicates.size(); ++i) {
        SqlFragment fragment;
        if (predicates.at(i).isNull() || !predicates.at(i).compileSql(*tasks, fragment) || !fragment.joins.isEmpty()) {
            if (i == ListTail)
                return; // the folder and context counts are the point of the batch
            continue;
        }
        columns += QStringLiteral(", CASE WHEN ") + fragment.where + QStringLiteral(" THEN 1 ELSE 0 END");
        binds += fragment.binds;
        present.append(i);
    }
    // A plain scan, in row-id slices on several threads: every row is looked at anyway, and an index would only
    // add a lookup per row.
    const QString sql = QStringLiteral("SELECT t0.\"Z_PK\", t0.\"folders\", t0.\"contexts\"") + columns
        + QStringLiteral(" FROM \"Tasks\" t0 NOT INDEXED");
    struct Slice
    {
        std::vector<int> sums;
        QHash<qint64, int> folders;
        QHash<qint64, int> contexts;
    };
    std::vector<Slice> slices(size_t(m_scan.slices()));
    for (Slice &slice : slices)
        slice.sums.assign(size_t(predicates.size()), 0);
    const bool ok = m_scan.run(coordinator, tasks->tableName(), sql, binds, [&](int s, sqlite3_stmt *stmt) {
        if (!changedPks.isEmpty() && changedPks.contains(sqlite3_column_int64(stmt, 0)))
            return;
        Slice &slice = slices[size_t(s)];
        for (int c = 0; c < present.size(); ++c) {
            if (!sqlite3_column_int(stmt, 3 + c))
                continue;
            const int which = present.at(c);
            ++slice.sums[size_t(which)];
            if (which == ListTail) {
                if (sqlite3_column_type(stmt, 1) != SQLITE_NULL)
                    ++slice.folders[sqlite3_column_int64(stmt, 1)];
                if (sqlite3_column_type(stmt, 2) != SQLITE_NULL)
                    ++slice.contexts[sqlite3_column_int64(stmt, 2)];
            }
        }
    });
    if (!ok) {
        m_batch = BatchCounts();
        return;
    }
    std::vector<int> sums(size_t(predicates.size()), 0);
    for (const Slice &slice : slices) {
        for (size_t i = 0; i < sums.size(); ++i)
            sums[i] += slice.sums[i];
        for (auto it = slice.folders.cbegin(); it != slice.folders.cend(); ++it)
            m_batch.folders[it.key()] += it.value();
        for (auto it = slice.contexts.cbegin(); it != slice.contexts.cend(); ++it)
            m_batch.contexts[it.key()] += it.value();
    }
    for (ManagedObject *task : std::as_const(changed))
        for (int which : std::as_const(present)) {
            if (!predicates.at(which).evaluate(task))
                continue;
            ++sums[size_t(which)];
            if (which == ListTail) {
                // A folder or context not saved yet has no row id: its row is counted on its own.
                if (ManagedObject *f = task->toOne(QStringLiteral("folders")); f && f->objectID().pk)
                    ++m_batch.folders[f->objectID().pk];
                if (ManagedObject *c = task->toOne(QStringLiteral("contexts")); c && c->objectID().pk)
                    ++m_batch.contexts[c->objectID().pk];
            }
        }
    auto sumOf = [&](int which) { return present.contains(which) ? sums[size_t(which)] : -1; };
    m_batch.today = sumOf(Today);
    m_batch.location = sumOf(Location);
    m_batch.trash = sumOf(Trash);
    for (int i = 0; i < smart.size(); ++i)
        if (present.contains(FirstSmartFolder + i))
            m_batch.smartFolders.insert(smart.at(i), sums[size_t(FirstSmartFolder + i)]);
    m_batch.valid = true;
}

void RROutlineViewExpandedItemsAutosaver::endBatchCounts()
{
    m_batch = BatchCounts();
}

// --- selection ---

void RROutlineViewExpandedItemsAutosaver::outlineViewSelectionDidChange()
{
    if (!m_tasks)
        return;
    // Step 1 (the filter is cleared) happens together with the new content below, so the list is built once.
    Predicate filter;
    if (m_tasksTableView)
        m_tasksTableView->setContextMenu(m_tasksContextMenu);

    const OutlineItem item = selectedItem();
    int tipKind = 0;
    auto show = [&](const QString &name) { m_tasks->setContent(array(name), name, filter); };
    if (item.isString() && item.string == todayTitle()) {
        // The list is fetched once, by the task list; a failing query is presented there.
        m_todayTasks = TaskSource::fromRequest(todayRequest(true));
        show(QStringLiteral("todayTasks"));
        m_topCells[TodayRow].badgeCount = m_tasks->arrangedCount();
        emitRowChanged(item);
        tipKind = 0;
    } else if (item.isString() && item.string == inboxTitle()) {
        ManagedObject *inbox = inboxFolder();
        TaskSource list = inbox ? TaskSource::fromRequest(folderRequest(inbox)) : TaskSource::fromObjects({});
        m_inboxTasks = list;
        show(QStringLiteral("inboxTasks"));
        m_topCells[InboxRow].badgeCount = m_tasks->arrangedCount();
        emitRowChanged(item);
        tipKind = 1;
    } else if (item.isString() && item.string == locationTitle()) {
        // As the row's redisplay would: the flags are recomputed and the list is taken again; its badge is the
        // number of tasks the list now shows.
        if (!m_isSyncing && locationMarker())
            locationMarker()();
        m_locationTasks = TaskSource::fromRequest(locationRequest());
        show(QStringLiteral("locationTasks"));
        OutlineCellState &cell = m_topCells[LocationRow];
        cell.imageName = QStringLiteral("Location20.png");
        cell.hasBadge = true;
        cell.badgeCount = m_tasks->arrangedCount();
        emitRowChanged(item);
        tipKind = 2;
    } else if (isTrash(item)) {
        if (!m_trashTasks.isSet())
            initializeTrashTasks();
        m_trashTasks = TaskSource::fromRequest(trashRequest());
        show(QStringLiteral("trashTasks"));
        OutlineCellState &cell = m_topCells[TrashRow];
        cell.imageName = QStringLiteral("Trash20.png");
        cell.hasBadge = true;
        cell.badgeCount = m_tasks->arrangedCount();
        emitRowChanged(item);
        if (m_tasksTableView)
            m_tasksTableView->setContextMenu(m_trashContextMenu);
        tipKind = 3;
    } else if (isSmartFolder(item)) {
        m_smartFolderTasks = TaskSource::fromRequest(FetchRequest(QStringLiteral("Tasks")));
        filter = smartFolderPredicate(item.record);
        show(QStringLiteral("smartFolderTasks"));
        const LaunchServices *services =
            KTApplicationDelegate::instance() ? &KTApplicationDelegate::instance()->launchServices() : nullptr;
        if (services && services->smartFolderCount)
            repaintCore(item, false);
        else
            showRecordBadge(item, m_tasks->arrangedCount());
        tipKind = 6;
    } else if (isExpandableGroup(item)) {
        m_tasks->setContent(TaskSource::fromObjects({}), m_tasks->contentBinding(), filter);
        repaintCore(item, false);
        tipKind = tipKindForItem(item);
    } else if (isFolder(item)) {
        m_selectedFolderTasks = TaskSource::fromRequest(folderRequest(item.record));
        show(QStringLiteral("selectedFolderTasks"));
        showRecordBadge(item, m_tasks->arrangedCount());
        tipKind = 4;
    } else if (isContext(item)) {
        m_selectedContextTasks = TaskSource::fromRequest(contextRequest(item.record));
        show(QStringLiteral("selectedContextTasks"));
        showRecordBadge(item, m_tasks->arrangedCount());
        tipKind = 5;
    } else {
        tipKind = 0;
    }
    updateTaskViewVisibility(tipKind);
}

// The selected record's list was just built with the row's own query (and no other filter): its size is the
// row's count, so the row is not counted a second time.
void RROutlineViewExpandedItemsAutosaver::showRecordBadge(const OutlineItem &item, int count)
{
    OutlineCellState &cell = m_recordCells[item.record];
    cell.imageName = isSmartFolder(item) ? QStringLiteral("lightbulb20.png")
        : isContext(item)                ? QStringLiteral("contexts20.png")
                                         : QStringLiteral("Folder20.png");
    cell.hasBadge = true;
    cell.badgeCount = count;
    cell.editable = true;
    emitRowChanged(item);
}

void RROutlineViewExpandedItemsAutosaver::updateTaskViewVisibility(int tipKind)
{
    if (!m_tasks)
        return;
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

// --- refresh ---

void RROutlineViewExpandedItemsAutosaver::refreshOutlineView()
{
    const int remembered = selectedRow();
    recountAllRows();
    if (remembered < 0)
        return; // nothing to return to: the selection stays empty
    selectRow(remembered > 0 ? remembered - 1 : remembered + 1);
    selectRow(remembered);
}

void RROutlineViewExpandedItemsAutosaver::recountAllRows()
{
    const int rows = numberOfRows();
    beginBatchCounts();
    for (int r = 0; r < rows; ++r)
        repaintCore(itemAtRow(r), false);
    endBatchCounts();
    reloadData(false);
    if (KTApplicationDelegate *app = KTApplicationDelegate::instance())
        app->updateDockBadge();
    Q_EMIT outlineRefreshed();
}

void RROutlineViewExpandedItemsAutosaver::reloadData(bool redisplay)
{
    std::array<QList<ManagedObject *>, 4> before = m_groups;
    const OutlineItem selected = selectedItem();
    QList<int> expanded;
    if (m_view)
        for (int r = FoldersRow; r < 8; ++r)
            if (m_view->isExpanded(index(r, 0)))
                expanded.append(r);

    // The groups' records are refetched; the model is reset only when a group's rows changed.
    const auto oldGroupOf = m_groupOf;
    fetchGroups();
    const std::array<QList<ManagedObject *>, 4> fresh = m_groups;
    if (fresh != before) {
        m_groups = before;
        m_groupOf = oldGroupOf;
        beginResetModel();
        m_groups = fresh;
        m_groupOf.clear();
        for (int g = 0; g < 4; ++g)
            for (ManagedObject *o : std::as_const(m_groups[g]))
                m_groupOf.insert(o, g);
        endResetModel();
        if (m_view) {
            m_restoringSelection = true;
            for (int r : std::as_const(expanded))
                m_view->expand(index(r, 0));
            const QModelIndex idx = indexForItem(selected);
            if (idx.isValid())
                m_view->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect
                                                                   | QItemSelectionModel::Rows);
            m_restoringSelection = false;
            if (!idx.isValid() && !selected.isNull())
                outlineViewSelectionDidChange(); // the selected record left the list
        }
    }
    if (redisplay)
        displayAllRows();
    else if (!visibleIndexes().isEmpty())
        Q_EMIT dataChanged(index(0, 0), index(7, 0));
}

bool RROutlineViewExpandedItemsAutosaver::editOutlineRow(ManagedObject *rec)
{
    if (!m_view || !rec)
        return false;
    const QModelIndex idx = indexForItem(OutlineItem(rec));
    if (!idx.isValid() || rowForItem(OutlineItem(rec)) < 0)
        return false; // no row (a collapsed group, or not listed)
    m_view->setCurrentIndex(idx);
    m_view->edit(idx);
    if (auto *editor = qobject_cast<QLineEdit *>(m_view->indexWidget(idx)))
        editor->selectAll();
    else if (QWidget *w = m_view->findChild<QLineEdit *>())
        if (auto *le = qobject_cast<QLineEdit *>(w))
            le->selectAll();
    return true;
}

// --- notifications ---

void RROutlineViewExpandedItemsAutosaver::syncDidBegin()
{
    m_isSyncing = true;
}

void RROutlineViewExpandedItemsAutosaver::syncDidEnd()
{
    refreshOutlineView();
    m_isSyncing = false;
}

void RROutlineViewExpandedItemsAutosaver::locationDidUpdate()
{
    repaintCore(OutlineItem(locationTitle()), false);
}

// --- expansion memory ---

QString RROutlineViewExpandedItemsAutosaver::persistentObjectForItem(const OutlineItem &item)
{
    if (!item.record)
        return {};
    if (item.record->objectID().isTemporary()) {
        Error error;
        if (!m_moc || !m_moc->save(&error))
            return {};
    }
    return item.record->uriRepresentation().toString();
}

OutlineItem RROutlineViewExpandedItemsAutosaver::itemForPersistentObject(const QString &persistent) const
{
    if (persistent.isEmpty())
        return {};
    for (const QModelIndex &idx : visibleIndexes()) {
        const OutlineItem item = itemForIndex(idx);
        if (item.record && item.record->uriRepresentation().toString() == persistent)
            return item;
    }
    return {};
}

void RROutlineViewExpandedItemsAutosaver::setAutosaveExpandedItems(bool on)
{
    m_autosave = on;
    if (on)
        restoreExpansion();
}

void RROutlineViewExpandedItemsAutosaver::saveExpansion()
{
    if (!m_autosave || !m_view)
        return;
    QStringList saved;
    for (const QModelIndex &idx : visibleIndexes())
        if (m_view->isExpanded(idx)) {
            const QString p = persistentObjectForItem(itemForIndex(idx));
            if (!p.isEmpty())
                saved.append(p);
        }
    Settings().setValue(ExpandedItemsKey, saved);
}

void RROutlineViewExpandedItemsAutosaver::restoreExpansion()
{
    if (!m_view)
        return;
    const QStringList saved = Settings().value(ExpandedItemsKey).toStringList();
    for (const QString &p : saved) {
        const OutlineItem item = itemForPersistentObject(p);
        const QModelIndex idx = indexForItem(item);
        if (idx.isValid())
            m_view->expand(idx);
    }
}
