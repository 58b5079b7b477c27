/*
 * Turns a content, a filter and a sort order into rows, and keeps rows and selection in step with
 * the context. A new content, filter or order ends in rearrangeObjects: a query goes through
 * arrangeFromStore, which stores row ids and leaves records to arrangedObjectAt, while a fixed
 * array is filtered and sorted in memory and goes through setRows. rowOf leads back from record to
 * row by a hash built on demand, so code that changes m_rows must reset m_rowOfPkValid and
 * m_arrangedValid. Between rebuilds, contextChanged handles deletions and lets resortRow move
 * edited rows. The selection is carried across as records, since row numbers shift.
 */
#include "TaskListController.h"

#include "store/ErrorPresenter.h"
#include "store/FetchOrder.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QDateTime>

#include <algorithm>
#include <numeric>
#include <optional>

// A fixed array counts as fetched from the start, so objects() and count() answer from it without
// using the context.
TaskSource TaskSource::fromObjects(QList<ManagedObject *> objects)
{
    TaskSource s;
    s.m_set = true;
    s.m_fetched = true;
    s.m_objects = std::move(objects);
    s.m_count = int(s.m_objects.size());
    return s;
}

// Nothing runs here: m_fetched stays false and m_count stays -1, which marks the number as unknown
// until count() or objects() is called.
TaskSource TaskSource::fromRequest(FetchRequest request)
{
    TaskSource s;
    s.m_set = true;
    s.m_isRequest = true;
    s.m_request = std::move(request);
    return s;
}

// count() answers knownCount without a query until objects() replaces it with the real size; a
// negative number is treated as unknown and counted.
TaskSource TaskSource::fromRequest(FetchRequest request, int knownCount)
{
    TaskSource s = fromRequest(std::move(request));
    s.m_count = knownCount;
    return s;
}

const QList<ManagedObject *> &TaskSource::objects(ManagedObjectContext *moc, Error *error) const
{
    // Without a context nothing is marked as fetched, so a later call with one still runs the
    // query.
    if (!m_fetched && m_isRequest && moc) {
        Error e;
        m_objects = moc->executeFetchRequest(m_request, &e);
        if (!e.isNull()) {
            if (error)
                *error = e;
            else
                ErrorPresenter::present(e);
        }
        // Set after a failure too, so a failing query is reported once and not run again by each
        // caller.
        m_fetched = true;
        m_count = int(m_objects.size());
    }
    return m_objects;
}

// Leaves the records unmade: a query not yet run is only counted, and the number is kept for the
// next call.
int TaskSource::count(ManagedObjectContext *moc, Error *error) const
{
    if (m_fetched || !m_isRequest)
        return int(m_objects.size());
    if (m_count < 0 && moc) {
        Error e;
        m_count = moc->countForFetchRequest(m_request, &e);
        if (m_count < 0) {
            if (error)
                *error = e;
            // A failed count answers 0 but is remembered as unknown, so the next call asks the
            // store again.
            m_count = -1;
            return 0;
        }
    }
    return std::max(0, m_count);
}

void TaskSource::forget(const QSet<ManagedObject *> &gone)
{
    if (gone.isEmpty())
        return;
    const auto before = m_objects.size();
    m_objects.removeIf([&](ManagedObject *o) { return gone.contains(o); });
    // A number counted or given before the deletion may now be too high, so a query not yet run
    // goes back to -1 and is counted afresh.
    if (m_objects.size() != before || !m_fetched)
        m_count = m_fetched ? int(m_objects.size()) : -1;
}

TaskListController::TaskListController(ManagedObjectContext *moc, QObject *parent)
    : QObject(parent)
{
    setManagedObjectContext(moc);
}

TaskListController::~TaskListController() = default;

// Moves the change connection from the old context to the new one. The rows are not rebuilt here;
// the next rearrange reads from the new context.
void TaskListController::setManagedObjectContext(ManagedObjectContext *moc)
{
    if (m_moc == moc)
        return;
    disconnect(m_changeConnection);
    m_moc = moc;
    if (moc)
        m_changeConnection
            = connect(moc, &ManagedObjectContext::objectsDidChange, this, &TaskListController::contextChanged);
}

void TaskListController::setContent(const TaskSource &content, const QString &bindingName)
{
    m_content = content;
    m_binding = bindingName;
    rearrangeObjects();
}

void TaskListController::setContent(const TaskSource &content, const QString &bindingName, const Predicate &filter)
{
    m_content = content;
    m_binding = bindingName;
    m_filter = filter;
    rearrangeObjects();
}

void TaskListController::setContent(const QList<ManagedObject *> &tasks, const QString &bindingName)
{
    setContent(TaskSource::fromObjects(tasks), bindingName);
}

void TaskListController::removeAllObjects()
{
    setContent(TaskSource::fromObjects({}), m_binding);
}

void TaskListController::fetch()
{
    // A fresh source from the same request drops the kept records and count. A fixed array has no
    // query to repeat and is only filtered and sorted again.
    if (m_content.isRequest())
        m_content = TaskSource::fromRequest(m_content.request());
    rearrangeObjects();
}

void TaskListController::setFilterPredicate(const Predicate &predicate)
{
    if (m_filter.isSameObject(predicate))
        return;
    m_filter = predicate;
    rearrangeObjects();
}

void TaskListController::setSortDescriptors(const QList<SortDescriptor> &descriptors)
{
    m_sort = descriptors;
    rearrangeObjects();
}

void TaskListController::rearrangeObjects()
{
    // Taken as records before m_rows is cleared, because the old row numbers mean nothing in the
    // new list.
    const QList<ManagedObject *> previouslySelected = selectedObjects();
    Q_EMIT arrangedObjectsAboutToChange();
    ++m_rearrangeCount;
    m_rows.clear();
    m_rowOfPkValid = false;
    m_arrangedValid = false;
    m_arranged.clear();
    // The request is a copy: m_content keeps its own predicate, so a later filter replaces this
    // one instead of adding to it.
    if (m_content.isRequest() && m_moc) {
        // One query does content, filter and order.
        FetchRequest request = m_content.request();
        if (!m_filter.isNull())
            request.predicate
                = request.predicate.isNull() ? m_filter : Predicate::andPredicate({ request.predicate, m_filter });
        request.sortDescriptors = m_sort;
        arrangeFromStore(request);
    } else {
        const QList<ManagedObject *> &all = m_content.objects(m_moc);
        QList<ManagedObject *> kept;
        if (m_filter.isNull()) {
            kept = all;
        } else {
            kept.reserve(all.size());
            for (ManagedObject *task : all)
                if (m_filter.evaluate(task))
                    kept.append(task);
        }
        sortObjects(kept, m_sort);
        setRows(kept);
    }
    // The selection follows the records, not the rows.
    m_selection.clear();
    for (ManagedObject *task : previouslySelected) {
        const int row = rowOf(task);
        if (row >= 0)
            m_selection.append(row);
    }
    // Records come back in their old order, so their new rows may be out of order: old rows 1 and
    // 2 landing on 5 and 3 give {5, 3}. setSelectionIndexes compares against an ascending
    // m_selection.
    std::sort(m_selection.begin(), m_selection.end());
    Q_EMIT arrangedObjectsChanged();
    Q_EMIT selectionChanged();
}

// The records are already at hand here, so the arranged list is valid at once and only the pk hash
// is left to rowOf.
void TaskListController::setRows(const QList<ManagedObject *> &objects)
{
    m_rows.clear();
    m_rows.reserve(size_t(objects.size()));
    for (ManagedObject *o : objects)
        m_rows.push_back(Row { o->objectID().pk, o });
    m_arranged = objects;
    m_arrangedValid = true;
    m_rowOfPkValid = false;
}

// Appends to m_rows, so the caller must have cleared it. On a failed fetch it stays empty and the
// list shows nothing.
void TaskListController::arrangeFromStore(const FetchRequest &request)
{
    // The store answers the identities in order; a row's record is made when the row is asked for.
    Error error;
    const ObjectIDList ids = m_moc->fetchObjectIDs(request, &error);
    if (!error.isNull()) {
        ErrorPresenter::present(error);
        return;
    }
    m_rows.reserve(size_t(ids.size()));
    for (qsizetype i = 0; i < ids.size(); ++i) {
        const qint64 pk = ids.pkAt(i);
        // A record not saved yet has no row id to find it by later: its object is kept from the start.
        m_rows.push_back(Row { pk, pk ? nullptr : m_moc->existingObjectWithID(ids.at(i)) });
    }
}

ManagedObject *TaskListController::arrangedObjectAt(int row) const
{
    if (row < 0 || row >= int(m_rows.size()))
        return nullptr;
    const Row &r = m_rows[size_t(row)];
    // The record is looked up by the content's entity name and the row's pk, then kept in the
    // mutable field. If none is found the field stays null and the next call looks again.
    if (!r.object && m_moc && m_content.isRequest())
        r.object = m_moc->existingObjectWithID(ObjectID { m_content.request().entityName, r.pk, 0 });
    return r.object;
}

// Rows that yield no record are skipped, so positions here can differ from row numbers; use
// arrangedObjectAt to go from a row to its record.
const QList<ManagedObject *> &TaskListController::arrangedObjects() const
{
    if (!m_arrangedValid) {
        m_arranged.clear();
        m_arranged.reserve(qsizetype(m_rows.size()));
        for (int i = 0; i < int(m_rows.size()); ++i)
            if (ManagedObject *o = arrangedObjectAt(i))
                m_arranged.append(o);
        m_arrangedValid = true;
    }
    return m_arranged;
}

// Answers -1 for null or an unlisted record. Saved records go through the hash, unsaved ones (pk
// 0) through a scan by pointer.
int TaskListController::rowOf(const ManagedObject *task) const
{
    if (!task)
        return -1;
    const qint64 pk = task->objectID().pk;
    if (pk) {
        if (!m_rowOfPkValid) {
            m_rowOfPk.clear();
            m_rowOfPk.reserve(qsizetype(m_rows.size()));
            // Unsaved rows all share pk 0 and would overwrite each other in the hash, so they are
            // left out.
            for (int i = 0; i < int(m_rows.size()); ++i)
                if (m_rows[size_t(i)].pk)
                    m_rowOfPk.insert(m_rows[size_t(i)].pk, i);
            m_rowOfPkValid = true;
        }
        const int row = m_rowOfPk.value(pk, -1);
        // Rows hold records of one entity; a record of another entity with the same number is not listed.
        if (row >= 0 && arrangedObjectAt(row) == task)
            return row;
        return -1;
    }
    for (int i = 0; i < int(m_rows.size()); ++i)
        if (m_rows[size_t(i)].object == task)
            return i;
    return -1;
}

// Out-of-range and repeated rows are dropped and the rest sorted, so the same rows in another
// order cause no signal. With four rows, {3, 1, 3, 9} becomes {1, 3}.
void TaskListController::setSelectionIndexes(const QList<int> &rows)
{
    QList<int> valid;
    for (int r : rows)
        if (r >= 0 && r < arrangedCount() && !valid.contains(r))
            valid.append(r);
    std::sort(valid.begin(), valid.end());
    if (valid == m_selection)
        return;
    m_selection = valid;
    Q_EMIT selectionChanged();
}

QList<ManagedObject *> TaskListController::selectedObjects() const
{
    QList<ManagedObject *> out;
    for (int r : m_selection)
        if (ManagedObject *o = arrangedObjectAt(r))
            out.append(o);
    return out;
}

// Records that are not listed are ignored; if none is listed the selection becomes empty.
void TaskListController::setSelectedObjects(const QList<ManagedObject *> &tasks)
{
    QList<int> rows;
    for (ManagedObject *t : tasks) {
        const int r = rowOf(t);
        if (r >= 0)
            rows.append(r);
    }
    setSelectionIndexes(rows);
}

// Only announces the row: unlike an update from the context, it does not move it to a new place in
// the order.
void TaskListController::noteObjectChanged(ManagedObject *task)
{
    if (const int row = rowOf(task); row >= 0)
        Q_EMIT objectsUpdated({ row });
}

void TaskListController::contextChanged(const ObjectsDidChange &changes)
{
    if (!changes.deleted.isEmpty()) {
        // A deleted record must never stay listed: its object goes away with the next save.
        m_content.forget(changes.deleted);
        bool touched = false;
        for (ManagedObject *o : changes.deleted)
            if (rowOf(o) >= 0) {
                touched = true;
                break;
            }
        if (touched) {
            const QList<ManagedObject *> selected = selectedObjects();
            Q_EMIT arrangedObjectsAboutToChange();
            std::erase_if(m_rows, [&](const Row &r) { return r.object && changes.deleted.contains(r.object); });
            m_rowOfPkValid = false;
            m_arrangedValid = false;
            // No sort is needed: the records were read in row order and erasing keeps that order.
            // With rows 1 and 4 selected, erasing row 2 gives 1 and 3.
            m_selection.clear();
            for (ManagedObject *t : selected)
                if (const int r = rowOf(t); r >= 0)
                    m_selection.append(r);
            Q_EMIT arrangedObjectsChanged();
            Q_EMIT selectionChanged();
        }
    }
    if (changes.updated.isEmpty() || m_rows.empty())
        return;
    // Collected as records, since each resortRow below can shift the rows of the others.
    QList<ManagedObject *> listed;
    for (ManagedObject *o : changes.updated)
        if (rowOf(o) >= 0)
            listed.append(o);
    // An edit of a sort key (a new title) moves the row where the order puts it now.
    if (!m_sort.isEmpty())
        for (ManagedObject *o : std::as_const(listed))
            resortRow(rowOf(o));
    // Looked up again after the moves, so that the signal carries the final rows.
    QList<int> rows;
    for (ManagedObject *o : std::as_const(listed))
        if (const int r = rowOf(o); r >= 0)
            rows.append(r);
    if (!rows.isEmpty())
        Q_EMIT objectsUpdated(rows);
}

int TaskListController::resortRow(int row)
{
    ManagedObject *moved = row >= 0 ? arrangedObjectAt(row) : nullptr;
    if (!moved)
        return row;
    using brevion::store::entryLess;
    using brevion::store::makeEntry;
    const brevion::store::SortEntry self = makeEntry(moved, m_sort);
    auto entryAt = [&](int r) { return makeEntry(arrangedObjectAt(r), m_sort); };
    const int n = arrangedCount();
    // Only the two neighbours are compared first, so an edit that leaves the order intact ends
    // here without a signal. A tie with a neighbour does not move the row.
    const bool afterPrevious = row == 0 || !entryLess(self, entryAt(row - 1), m_sort);
    const bool beforeNext = row == n - 1 || !entryLess(entryAt(row + 1), self, m_sort);
    if (afterPrevious && beforeNext)
        return row;
    // Its place among the other rows, which are still in order: the first one it sorts before.
    int low = 0, high = n - 1;
    // Searches the n - 1 other rows; a mid at or past the edited row reads one further to skip it.
    // With titles A, F, C, D and row 1 edited to F, mid 1 reads C and mid 2 reads D, both less
    // than F, so low ends at 3.
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (entryLess(entryAt(mid < row ? mid : mid + 1), self, m_sort))
            low = mid + 1;
        else
            high = mid;
    }
    // Counted without the moved row, so it is both the insert position after the erase and the
    // final row that the signals announce.
    const int to = low;
    if (to == row)
        return row;
    const QList<ManagedObject *> selected = selectedObjects();
    Q_EMIT objectAboutToMove(row, to);
    const Row r = m_rows[size_t(row)];
    m_rows.erase(m_rows.begin() + row);
    m_rows.insert(m_rows.begin() + to, r);
    m_rowOfPkValid = false;
    m_arrangedValid = false;
    m_arranged.clear();
    QList<int> selection;
    for (ManagedObject *t : selected)
        if (const int s = rowOf(t); s >= 0)
            selection.append(s);
    std::sort(selection.begin(), selection.end());
    Q_EMIT objectMoved(row, to);
    if (selection != m_selection) {
        m_selection = selection;
        Q_EMIT selectionChanged();
    }
    return to;
}

namespace {

// One value of one record, prepared for comparing. The text key is set only for strings under a
// non-default comparison; otherwise the value itself is compared.
struct SortKey
{
    std::optional<QCollatorSortKey> text;
    QVariant value;
};

// Three-way result: negative, 0 or positive. A null against a value gives 0 - 1 = -1, two nulls
// give 0, and values that cannot be ordered count as equal.
int compareVariants(const QVariant &a, const QVariant &b)
{
    // Empty values sort first, as the store does.
    if (a.isNull() || b.isNull())
        return int(!a.isNull()) - int(!b.isNull());
    const QPartialOrdering o = QVariant::compare(a, b);
    if (o == QPartialOrdering::Less)
        return -1;
    if (o == QPartialOrdering::Greater)
        return 1;
    return 0;
}

} // namespace

void TaskListController::sortObjects(QList<ManagedObject *> &objects, const QList<SortDescriptor> &descriptors)
{
    if (descriptors.isEmpty() || objects.size() < 2)
        return;
    const qsizetype n = objects.size();
    const qsizetype k = descriptors.size();
    QCollator collator { QLocale() };
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(false);
    QCollator plain(QLocale::c());
    // A flat table with k keys per record: key j of record i is at i * k + j. With two
    // descriptors, the second key of the third record is at 2 * 2 + 1 = 5.
    std::vector<SortKey> keys(static_cast<size_t>(n * k));
    for (qsizetype i = 0; i < n; ++i)
        for (qsizetype j = 0; j < k; ++j) {
            const SortDescriptor &d = descriptors.at(j);
            QVariant v = objects.at(i)->valueForKeyPath(d.keyPath);
            SortKey &key = keys[size_t(i * k + j)];
            if (d.comparison != SortDescriptor::Default && v.typeId() == QMetaType::QString) {
                const QString s = v.toString();
                key.text = d.comparison == SortDescriptor::LocalizedCaseInsensitive
                    ? brevion::store::caselessSortKey(collator, s)
                    : plain.sortKey(s.toCaseFolded());
            }
            key.value = std::move(v);
        }
    std::vector<qsizetype> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // Sorts positions rather than records, so the key table can stay in place. Being stable, it
    // leaves records equal in every descriptor in their incoming order.
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        for (qsizetype j = 0; j < k; ++j) {
            const SortKey &ka = keys[size_t(a * k + j)];
            const SortKey &kb = keys[size_t(b * k + j)];
            int c = 0;
            if (ka.text && kb.text)
                c = ka.text->compare(*kb.text);
            else
                c = compareVariants(ka.value, kb.value);
            // The first descriptor that differs decides. Descending reverses the test, which also
            // puts empty values last.
            if (c != 0)
                return descriptors.at(j).ascending ? c < 0 : c > 0;
        }
        return false;
    });
    QList<ManagedObject *> sorted;
    sorted.reserve(n);
    for (qsizetype i : order)
        sorted.append(objects.at(i));
    objects = std::move(sorted);
}
