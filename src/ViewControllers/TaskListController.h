// The one list controller of tasks behind the task list: a content, a filter over it, a sort order and a selection.
// The source list, the search, the location filter and the tag explorer each re-point the content or the filter;
// whatever was set last wins.
//
// A content is either a fixed array of records or a query that is run when the list needs its rows. A query content
// with a filter runs as one fetch with both predicates, so a list of most of the store never goes through an
// in-memory filter of every record.
#pragma once

#include "store/FetchRequest.h"
#include "store/ManagedObjectContext.h"
#include "store/Predicate.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <vector>

class ManagedObject;
class ManagedObjectContext;
struct ObjectsDidChange;

// What a list holds: records, or the query that yields them (run on demand, so a badge can be counted without making
// the records).
class TaskSource
{
public:
    TaskSource() = default;
    static TaskSource fromObjects(QList<ManagedObject *> objects);
    static TaskSource fromRequest(FetchRequest request);
    // A query whose number of records is already known (counted together with other lists).
    static TaskSource fromRequest(FetchRequest request, int knownCount);

    bool isSet() const { return m_set; }
    bool isRequest() const { return m_isRequest; }
    const FetchRequest &request() const { return m_request; }
    // Runs the query once (a failure is presented and gives an empty list) and keeps the records.
    const QList<ManagedObject *> &objects(ManagedObjectContext *moc, Error *error = nullptr) const;
    // Number of records: SQL COUNT for a query that has not been run yet.
    int count(ManagedObjectContext *moc, Error *error = nullptr) const;
    // Drops records that left the context.
    void forget(const QSet<ManagedObject *> &gone);

private:
    bool m_set = false;
    bool m_isRequest = false;
    FetchRequest m_request;
    mutable bool m_fetched = false;
    mutable int m_count = -1;
    mutable QList<ManagedObject *> m_objects;
};

class TaskListController : public QObject
{
    Q_OBJECT
public:
    explicit TaskListController(ManagedObjectContext *moc = nullptr, QObject *parent = nullptr);
    ~TaskListController() override;

    ManagedObjectContext *managedObjectContext() const { return m_moc; }
    void setManagedObjectContext(ManagedObjectContext *moc);

    // The content and the name of the array it is bound to ("todayTasks", "searchTasks", ...; empty when unbound).
    void setContent(const TaskSource &content, const QString &bindingName = QString());
    void setContent(const QList<ManagedObject *> &tasks, const QString &bindingName = QString());
    // Content and filter at once: the list is built once.
    void setContent(const TaskSource &content, const QString &bindingName, const Predicate &filter);
    QString contentBinding() const { return m_binding; }
    const TaskSource &contentSource() const { return m_content; }
    // Empties the list (the records stay in the store).
    void removeAllObjects();
    // Runs the content's query again.
    void fetch();

    Predicate filterPredicate() const { return m_filter; }
    void setFilterPredicate(const Predicate &predicate);
    QList<SortDescriptor> sortDescriptors() const { return m_sort; }
    void setSortDescriptors(const QList<SortDescriptor> &descriptors);
    // Filters and sorts the content again.
    void rearrangeObjects();

    // The listed records, filtered and sorted. A list fetched from the store keeps row identities only and makes a
    // row's record when it is asked for, so showing most of a large store does not make all its records.
    int arrangedCount() const { return int(m_rows.size()); }
    ManagedObject *arrangedObjectAt(int row) const;
    // Every listed record (makes them all; for small lists and commands).
    const QList<ManagedObject *> &arrangedObjects() const;
    int rowOf(const ManagedObject *task) const;

    QList<int> selectionIndexes() const { return m_selection; }
    void setSelectionIndexes(const QList<int> &rows);
    QList<ManagedObject *> selectedObjects() const;
    void setSelectedObjects(const QList<ManagedObject *> &tasks);

    // Redraws a listed record's row after an edit the context does not announce (edits of unsaved records).
    void noteObjectChanged(ManagedObject *task);

    // How often the arranged objects were rebuilt (a cheap way for callers to see that nothing was redone).
    int rearrangeCount() const { return m_rearrangeCount; }

    // Sorts records in memory by the descriptors (localized comparison through precomputed collation keys).
    static void sortObjects(QList<ManagedObject *> &objects, const QList<SortDescriptor> &descriptors);

Q_SIGNALS:
    void arrangedObjectsAboutToChange();
    void arrangedObjectsChanged();
    void selectionChanged();
    // Records whose values changed while they are listed.
    void objectsUpdated(const QList<int> &rows);
    // A listed record whose sort keys changed moves from one row to another (`to` is its row after the move).
    void objectAboutToMove(int from, int to);
    void objectMoved(int from, int to);

private:
    void contextChanged(const ObjectsDidChange &changes);
    void arrangeFromStore(const FetchRequest &request);
    void setRows(const QList<ManagedObject *> &objects);
    // Moves an edited row to where the order puts it now; answers its row afterwards.
    int resortRow(int row);

    struct Row
    {
        qint64 pk = 0;
        mutable ManagedObject *object = nullptr;
    };

    QPointer<ManagedObjectContext> m_moc;
    TaskSource m_content;
    QString m_binding;
    Predicate m_filter;
    QList<SortDescriptor> m_sort;
    std::vector<Row> m_rows;
    mutable QHash<qint64, int> m_rowOfPk;
    mutable bool m_rowOfPkValid = false;
    mutable QList<ManagedObject *> m_arranged;
    mutable bool m_arrangedValid = false;
    QList<int> m_selection;
    int m_rearrangeCount = 0;
    QMetaObject::Connection m_changeConnection;
};
