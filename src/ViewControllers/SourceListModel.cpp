/*
 * Presents eight fixed rows and, under the last four, the records of four fetched groups as a
 * one-column tree. An index carries its record as internal pointer, or null for a fixed row, and
 * every method tells the two levels apart by that. Parents are found through a record-to-group
 * hash, which has to be rebuilt whenever the groups change. Badge and icon states are kept apart
 * from the tree, by record or by row, and reach the view through data() once a change is
 * announced.
 */
#include "ViewControllers/SourceListModel.h"

#include "ViewControllers/ListRules.h"
#include "store/ErrorPresenter.h"
#include "store/FetchRequest.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"

#include <QFile>
#include <QIcon>
#include <QTreeView>

using namespace SourceListItems;

SourceListModel::SourceListModel(ManagedObjectContext *moc, QObject *parent)
    : QAbstractItemModel(parent)
    , m_moc(moc)
{
    // No reset is needed here, as no view can be attached yet.
    m_groups = fetchGroups();
    indexGroups();
}

SourceListModel::~SourceListModel() = default;

SourceListModel::Groups SourceListModel::fetchGroups() const
{
    Groups groups;
    if (!m_moc)
        return groups;
    const QList<SortDescriptor> order { SortDescriptor {
        QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive } };
    // The order must follow the header rows from FoldersRow on: group g is shown under row
    // FoldersRow + g, so the smart folders, g = 2, belong to row 6.
    const std::array<FetchRequest, 4> requests {
        FetchRequest(QStringLiteral("Folders"), ListRules::listedFolders(), order),
        FetchRequest(QStringLiteral("Contexts"), ListRules::listedContexts(), order),
        FetchRequest(QStringLiteral("SmartFolder"), Predicate(), order),
        FetchRequest(QStringLiteral("Folders"), ListRules::archivedFolders(), order),
    };
    for (size_t g = 0; g < groups.size(); ++g) {
        Error error;
        groups[g] = m_moc->executeFetchRequest(requests[g], &error);
        // An error is presented per group and the loop goes on, so the other groups are still
        // fetched.
        if (!error.isNull())
            ErrorPresenter::present(error);
    }
    return groups;
}

bool SourceListModel::setGroups(const Groups &groups)
{
    // Only the records and their order are compared, so a new title that moves no row gives false.
    // Leaving early matters because a reset makes a tree view drop its selection and expanded
    // rows.
    if (groups == m_groups)
        return false;
    beginResetModel();
    m_groups = groups;
    // Both must change inside the reset: parent() and indexForItem() combine the hash with the
    // lists, and views may ask again as soon as the reset ends.
    indexGroups();
    endResetModel();
    return true;
}

void SourceListModel::indexGroups()
{
    m_groupOf.clear();
    for (int g = 0; g < int(m_groups.size()); ++g)
        for (ManagedObject *o : std::as_const(m_groups[size_t(g)]))
            m_groupOf.insert(o, g);
}

// --- cells ---

OutlineCellState SourceListModel::cellState(const OutlineItem &item) const
{
    // value() gives a default cell for an unknown record without storing one, unlike cell().
    if (item.record)
        return m_recordCells.value(item.record);
    const int row = topRowOf(item);
    if (row < 0)
        return {};
    // A copy, so that today's icon name is not written into the stored cell.
    OutlineCellState s = m_topCells[size_t(row)];
    if (row == TodayRow)
        s.imageName = todayImageFileName(); // follows the date at every display
    return s;
}

OutlineCellState &SourceListModel::cell(const OutlineItem &item)
{
    // Creates the cell on first use. The reference points into the hash, so it must not be held
    // across a call that adds or removes another record's cell.
    if (item.record)
        return m_recordCells[item.record];
    const int row = topRowOf(item);
    if (row < 0) {
        // Writes for an item without a row go to this scratch cell, cleared each time so that
        // nothing carries over from the last caller.
        m_nowhere = OutlineCellState();
        return m_nowhere;
    }
    return m_topCells[size_t(row)];
}

void SourceListModel::emitRowChanged(const OutlineItem &item)
{
    const QModelIndex idx = indexForItem(item);
    // Only icon and badge roles are announced; a changed title needs its own signal. An item
    // without a row is skipped.
    if (idx.isValid())
        Q_EMIT dataChanged(idx, idx, { Qt::DecorationRole, ImageNameRole, BadgeCountRole, HasBadgeRole });
}

void SourceListModel::forgetRecords(const QSet<ManagedObject *> &gone)
{
    // Cells are keyed by pointer: one left behind by a destroyed record could be taken over by a
    // new record at the same address. The groups are not touched here.
    for (ManagedObject *o : gone)
        m_recordCells.remove(o);
}

// --- items ---

OutlineItem SourceListModel::itemForIndex(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    if (index.internalPointer())
        return OutlineItem(static_cast<ManagedObject *>(index.internalPointer()));
    // value() gives an empty string for a row out of range, and so a null item.
    return OutlineItem(topLevelTitles().value(index.row()));
}

QModelIndex SourceListModel::indexForItem(const OutlineItem &item) const
{
    if (item.record) {
        const int g = groupOf(item.record);
        if (g < 0)
            return {};
        // The row is searched for in the group's list, so the cost grows with the group's size.
        return createIndex(int(m_groups[size_t(g)].indexOf(item.record)), 0, item.record);
    }
    const int row = topRowOf(item);
    return row < 0 ? QModelIndex() : createIndex(row, 0, nullptr);
}

QList<QModelIndex> SourceListModel::visibleIndexes(const QTreeView *view) const
{
    QList<QModelIndex> out;
    for (int r = 0; r < TopRowCount; ++r) {
        const QModelIndex top = index(r, 0);
        out.append(top);
        // Rows come in display order, each open header followed by its records. With only Folders
        // open and holding 3 records the list has 8 + 3 = 11 entries; without a view it has the 8
        // fixed rows.
        if (r >= FoldersRow && view && view->isExpanded(top))
            for (int c = 0; c < rowCount(top); ++c)
                out.append(index(c, 0, top));
    }
    return out;
}

// --- model ---

QModelIndex SourceListModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid())
        return row < TopRowCount ? createIndex(row, 0, nullptr) : QModelIndex();
    // Records and the first four rows have no children. The check also keeps the subtraction below
    // from going negative.
    if (parent.internalPointer() || parent.row() < FoldersRow)
        return {};
    const auto &g = m_groups[size_t(parent.row() - FoldersRow)];
    return row < g.size() ? createIndex(row, 0, g.at(row)) : QModelIndex();
}

QModelIndex SourceListModel::parent(const QModelIndex &child) const
{
    if (!child.isValid() || !child.internalPointer())
        return {};
    const int g = groupOf(static_cast<ManagedObject *>(child.internalPointer()));
    // Group 1 gives row 4 + 1 = 5, the contexts header. The null pointer marks the result as a
    // fixed row, matching what index() creates for it.
    return g < 0 ? QModelIndex() : createIndex(FoldersRow + g, 0, nullptr);
}

int SourceListModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return TopRowCount;
    if (parent.column() != 0 || parent.internalPointer() || parent.row() < FoldersRow)
        return 0;
    return int(m_groups[size_t(parent.row() - FoldersRow)].size());
}

int SourceListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() && parent.column() != 0 ? 0 : 1;
}

bool SourceListModel::hasChildren(const QModelIndex &parent) const
{
    // An empty group answers false, so it gets no expand arrow.
    return rowCount(parent) > 0;
}

QVariant SourceListModel::data(const QModelIndex &index, int role) const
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
        // An icon missing from the resources gives no decoration rather than an empty icon.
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
        return item.record ? QVariant::fromValue<ManagedObject *>(item.record) : QVariant();
    default:
        return {};
    }
}

bool SourceListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    const OutlineItem item = itemForIndex(index);
    if (role != Qt::EditRole || !item.record)
        return false;
    // An empty title is refused and the record keeps its old one. Fixed rows were already turned
    // away above, having no record.
    const QString title = value.toString();
    if (title.isEmpty())
        return false;
    item.record->setValue(QStringLiteral("title"), title);
    // Without a role list this announces every role. The row keeps its place here, since the title
    // order comes from the fetch.
    Q_EMIT dataChanged(index, index);
    return true;
}

Qt::ItemFlags SourceListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only records can be renamed. ItemNeverHasChildren goes to all rows but the four headers,
    // which may gain records later even when empty now.
    if (index.internalPointer())
        f |= Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
    else if (index.row() < FoldersRow)
        f |= Qt::ItemNeverHasChildren;
    return f;
}
