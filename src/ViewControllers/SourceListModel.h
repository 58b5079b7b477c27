// The item model of the source list: eight fixed rows, the records of the four groups under their headers (in title
// order), and what each row's cell shows (icon, badge, editability) as the source list last computed it.
#pragma once

#include "ViewControllers/SourceListItem.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QPointer>

#include <array>

class ManagedObject;
class ManagedObjectContext;
class QTreeView;

class SourceListModel : public QAbstractItemModel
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
    enum TopRow {
        TodayRow = SourceListItems::TodayRow,
        InboxRow = SourceListItems::InboxRow,
        LocationRow = SourceListItems::LocationRow,
        TrashRow = SourceListItems::TrashRow,
        FoldersRow = SourceListItems::FoldersRow,
        ContextsRow = SourceListItems::ContextsRow,
        SmartFoldersRow = SourceListItems::SmartFoldersRow,
        ArchivedRow = SourceListItems::ArchivedRow,
    };
    // The records of each group: FOLDERS, CONTEXTS, SMART FOLDERS, ARCHIVED FOLDERS.
    using Groups = std::array<QList<ManagedObject *>, 4>;

    explicit SourceListModel(ManagedObjectContext *moc, QObject *parent = nullptr);
    ~SourceListModel() override;

    ManagedObjectContext *managedObjectContext() const { return m_moc; }

    OutlineItem itemForIndex(const QModelIndex &index) const;
    QModelIndex indexForItem(const OutlineItem &item) const;

    const QList<ManagedObject *> &folders() const { return m_groups[0]; }
    const QList<ManagedObject *> &contexts() const { return m_groups[1]; }
    const QList<ManagedObject *> &smartFolders() const { return m_groups[2]; }
    const QList<ManagedObject *> &archivedFolders() const { return m_groups[3]; }
    // The groups' records as the store has them now (a failed fetch is presented and lists nothing).
    Groups fetchGroups() const;
    // Replaces the groups' records: a model reset when any group changed. Answers whether it did.
    bool setGroups(const Groups &groups);

    // The rows a view shows, in order: the fixed rows and the records of the groups it has expanded.
    QList<QModelIndex> visibleIndexes(const QTreeView *view) const;

    OutlineCellState cellState(const OutlineItem &item) const;
    // The stored cell of a row, to be changed; announce the change with emitRowChanged.
    OutlineCellState &cell(const OutlineItem &item);
    void emitRowChanged(const OutlineItem &item);
    // Forgets the cells of records that left the context.
    void forgetRecords(const QSet<ManagedObject *> &gone);

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

protected:
    QPointer<ManagedObjectContext> m_moc;

private:
    int groupOf(ManagedObject *record) const { return m_groupOf.value(record, -1); }
    void indexGroups();

    Groups m_groups;
    QHash<ManagedObject *, int> m_groupOf;
    std::array<OutlineCellState, SourceListItems::TopRowCount> m_topCells;
    QHash<ManagedObject *, OutlineCellState> m_recordCells;
    OutlineCellState m_nowhere; // the cell of an item that has no row
};
