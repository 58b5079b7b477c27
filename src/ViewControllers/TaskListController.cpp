#include "TaskListController.h"

#include "store/ErrorPresenter.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/SqlStore.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QDateTime>

#include <sqlite3.h>


#include <algorithm>
#include <numeric>
#include <optional>

TaskSource TaskSource::fromObjects(QList<ManagedObject *> objects)
{
    TaskSource s;
    s.m_set = true;
    s.m_fetched = true;
    s.m_objects = std::move(objects);
    s.m_count = int(s.m_objects.size());
    return s;
}

TaskSource TaskSource::fromRequest(FetchRequest request)
{
    TaskSource s;
    s.m_set = true;
    s.m_isRequest = true;
    s.m_request = std::move(request);
    return s;
}

TaskSource TaskSource::fromRequest(FetchRequest request, int knownCount)
{
    TaskSource s = fromRequest(std::move(request));
    s.m_count = knownCount;
    return s;
}

const QList<ManagedObject *> &TaskSource::objects(ManagedObjectContext *moc, Error *error) const
{
    if (!m_fetched && m_isRequest && moc) {
        Error e;
        m_objects = moc->executeFetchRequest(m_request, &e);
        if (!e.isNull()) {
            if (error)
                *error = e;
            else
                ErrorPresenter::present(e);
        }
        m_fetched = true;
        m_count = int(m_objects.size());
    }
    return m_objects;
}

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
    if (m_objects.size() != before || !m_fetched)
        m_count = m_fetched ? int(m_objects.size()) : -1;
}

TaskListController::TaskListController(ManagedObjectContext *moc, QObject *parent) : QObject(parent)
{
    setManagedObjectContext(moc);
}

TaskListController::~TaskListController() = default;

void TaskListController::setManagedObjectContext(ManagedObjectContext *moc)
{
    if (m_moc == moc)
        return;
    disconnect(m_changeConnection);
    m_moc = moc;
    if (moc)
        m_changeConnection = connect(moc, &ManagedObjectContext::objectsDidChange, this,
                                     &TaskListController::contextChanged);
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
    const QList<ManagedObject *> previouslySelected = selectedObjects();
    Q_EMIT arrangedObjectsAboutToChange();
    ++m_rearrangeCount;
    m_rows.clear();
    m_rowOfPkValid = false;
    m_arrangedValid = false;
    m_arranged.clear();
    if (m_content.isRequest() && m_moc) {
        // One query does content, filter and order.
        FetchRequest request = m_content.request();
        if (!m_filter.isNull())
            request.predicate = request.predicate.isNull()
                ? m_filter
                : Predicate::andPredicate({request.predicate, m_filter});
        request.sortDescriptors = m_sort;
        if (!arrangeFromStore(request)) {
            Error error;
            setRows(m_moc->executeFetchRequest(request, &error));
            if (!error.isNull())
                ErrorPresenter::present(error);
        }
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
    std::sort(m_selection.begin(), m_selection.end());
    Q_EMIT arrangedObjectsChanged();
    Q_EMIT selectionChanged();
}

void TaskListController::setRows(const QList<ManagedObject *> &objects)
{
    m_rows.clear();
    m_rows.reserve(size_t(objects.size()));
    for (ManagedObject *o : objects)
        m_rows.push_back(Row{o->objectID().pk, o});
    m_arranged = objects;
    m_arrangedValid = true;
    m_rowOfPkValid = false;
}

namespace {

// Every text the lists have sorted, in collation order, each with its rank (texts that collate equal share one).
// A text is keyed once per run; a list of known titles is then sorted by comparing integers.
class TextRanks
{
public:
    TextRanks() { m_collator.setCaseSensitivity(Qt::CaseInsensitive); }
    static TextRanks &forComparison(SortDescriptor::Comparison how)
    {
        static TextRanks localized;
        static TextRanks caseInsensitive; // fed case-folded texts
        return how == SortDescriptor::CaseInsensitive ? caseInsensitive : localized;
    }
    // Ranks start at 1; 0 is kept for the empty value, which sorts first.
    quint32 rankOf(const QString &text) const { return m_rank.value(text, 0); }
    void learn(const std::vector<QString> &texts)
    {
        std::vector<QString> fresh;
        QSet<QString> seen;
        for (const QString &t : texts)
            if (!m_rank.contains(t) && !seen.contains(t)) {
                seen.insert(t);
                fresh.push_back(t);
            }
        if (fresh.empty())
            return;
        if (m_sorted.size() + fresh.size() > 400000) {
            m_sorted.clear(); // a bound on memory: start over with what is being sorted now
            m_rank.clear();
            for (const QString &t : texts)
                if (!seen.contains(t)) {
                    seen.insert(t);
                    fresh.push_back(t);
                }
        }
        auto less = [](const Entry &a, const Entry &b) { return a.key.compare(b.key) < 0; };
        if (fresh.size() < 64 && !m_sorted.empty()) {
            for (const QString &t : fresh) {
                Entry e{m_collator.sortKey(t), t};
                m_sorted.insert(std::upper_bound(m_sorted.begin(), m_sorted.end(), e, less), std::move(e));
            }
        } else {
            m_sorted.reserve(m_sorted.size() + fresh.size());
            for (const QString &t : fresh)
                m_sorted.push_back(Entry{m_collator.sortKey(t), t});
            std::stable_sort(m_sorted.begin(), m_sorted.end(), less);
        }
        m_rank.clear();
        m_rank.reserve(qsizetype(m_sorted.size()));
        quint32 rank = 0;
        for (size_t i = 0; i < m_sorted.size(); ++i) {
            if (i == 0 || m_sorted[i - 1].key.compare(m_sorted[i].key) != 0)
                ++rank;
            m_rank.insert(m_sorted[i].text, rank);
        }
    }

private:
    struct Entry
    {
        QCollatorSortKey key;
        QString text;
    };
    QCollator m_collator;
    std::vector<Entry> m_sorted;
    QHash<QString, quint32> m_rank;
};

} // namespace

// Lists the rows of a query by identity: the stored rows through one SQL statement, run in row-id slices on read
// connections of our own, then this context's unsaved changes of the entity applied on top (changed records leave
// the stored set and come back if they still match). Answers false when the query needs the full fetch (a sort key
// through a relationship, a predicate the compiler refuses), so the caller falls back to it.
bool TaskListController::arrangeFromStore(const FetchRequest &request)
{
    PersistentStoreCoordinator *coordinator = m_moc->persistentStoreCoordinator();
    if (!coordinator || !coordinator->hasStore())
        return false;
    const EntityDescription *entity = coordinator->model().entity(request.entityName);
    if (!entity)
        return false;
    QList<const AttributeDescription *> sortAttributes;
    for (const SortDescriptor &d : request.sortDescriptors) {
        const AttributeDescription *a = entity->attribute(d.keyPath);
        if (!a)
            return false;
        sortAttributes.append(a);
    }
    SqlFragment fragment;
    if (!request.predicate.isNull() && !request.predicate.compileSql(*entity, fragment))
        return false;
    QString sql = QStringLiteral("SELECT t0.\"Z_PK\"");
    for (const AttributeDescription *a : sortAttributes)
        sql += QStringLiteral(", t0.") + brevion::sql::quoted(a->name);
    sql += QStringLiteral(" FROM ") + brevion::sql::quoted(entity->tableName()) + QStringLiteral(" t0");
    for (const QString &join : fragment.joins)
        sql += QLatin1Char(' ') + join;
    if (!fragment.where.isEmpty())
        sql += QStringLiteral(" WHERE (") + fragment.where + QLatin1Char(')');

    QSet<qint64> changedPks;
    QList<ManagedObject *> changed;
    for (const QSet<ManagedObject *> &set :
         {m_moc->insertedObjects(), m_moc->updatedObjects(), m_moc->deletedObjects()})
        for (ManagedObject *o : set)
            if (o->entityName() == entity->name) {
                if (o->objectID().pk)
                    changedPks.insert(o->objectID().pk);
                if (!o->isDeleted() && (request.predicate.isNull() || request.predicate.evaluate(o)))
                    changed.append(o);
            }

    const QList<SortDescriptor> &order = request.sortDescriptors;
    const size_t k = size_t(order.size());
    // Text keys become collation ranks, read on the scan's threads, so the sort itself compares integers.
    std::vector<TextRanks *> rankTable(k, nullptr);
    bool anyPlain = false;
    for (size_t j = 0; j < k; ++j) {
        const SortDescriptor &d = order.at(qsizetype(j));
        if (d.comparison != SortDescriptor::Default && sortAttributes.at(qsizetype(j))->type == AttributeType::String)
            rankTable[j] = &TextRanks::forComparison(d.comparison);
        else
            anyPlain = true;
    }
    auto keyText = [&](size_t j, QString text) {
        return order.at(qsizetype(j)).comparison == SortDescriptor::CaseInsensitive ? text.toCaseFolded() : text;
    };

    struct Slice
    {
        std::vector<qint64> pks;
        std::vector<quint32> ranks;
        std::vector<QVariantList> values;
        std::vector<std::vector<QString>> misses; // per sort column
    };
    // Slicing pays for a query that reads the whole table or listed many rows the last time; a query an index
    // narrows to a few rows stays on one connection with SQLite's own plan.
    const bool sliced = m_largeQueries.contains(sql) || m_scan.readsWholeTable(coordinator, sql);
    std::vector<Slice> slices;
    // Ranks of the changed records, k per record (0 for an empty value or a plain column).
    std::vector<quint32> changedRanks;
    // Texts never ranked before are learnt and the scan repeated, since learning moves the ranks of others.
    bool complete = false;
    for (int attempt = 0; attempt < 4 && !complete; ++attempt) {
        slices.assign(size_t(m_scan.slices()), Slice{});
        for (Slice &slice : slices)
            slice.misses.resize(k);
        const bool ok = m_scan.run(coordinator, entity->tableName(), sql, fragment.binds, [&](int s, sqlite3_stmt *stmt) {
            const qint64 pk = sqlite3_column_int64(stmt, 0);
            if (changedPks.contains(pk))
                return;
            Slice &slice = slices[size_t(s)];
            slice.pks.push_back(pk);
            QVariantList values;
            for (size_t j = 0; j < k; ++j) {
                const int column = int(j) + 1;
                if (!rankTable[j]) {
                    values.append(brevion::sql::columnValue(stmt, column, sortAttributes.at(qsizetype(j))->type));
                    slice.ranks.push_back(0);
                    continue;
                }
                if (anyPlain)
                    values.append(QVariant());
                if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
                    slice.ranks.push_back(0);
                    continue;
                }
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
                const QString key = keyText(j, QString::fromUtf8(text, sqlite3_column_bytes(stmt, column)));
                const quint32 rank = rankTable[j]->rankOf(key);
                if (!rank)
                    slice.misses[j].push_back(key);
                slice.ranks.push_back(rank);
            }
            if (anyPlain)
                slice.values.push_back(std::move(values));
        }, sliced);
        if (!ok)
            return false;
        std::vector<std::vector<QString>> misses(k);
        for (Slice &slice : slices)
            for (size_t j = 0; j < k; ++j)
                misses[j].insert(misses[j].end(), std::make_move_iterator(slice.misses[j].begin()),
                                 std::make_move_iterator(slice.misses[j].end()));
        changedRanks.assign(size_t(changed.size()) * k, 0);
        for (qsizetype c = 0; c < changed.size(); ++c)
            for (size_t j = 0; j < k; ++j) {
                if (!rankTable[j])
                    continue;
                const QVariant v = changed.at(c)->value(sortAttributes.at(qsizetype(j))->name);
                if (v.isNull())
                    continue;
                const QString key = keyText(j, v.toString());
                const quint32 rank = rankTable[j]->rankOf(key);
                if (!rank)
                    misses[j].push_back(key);
                changedRanks[size_t(c) * k + j] = rank;
            }
        complete = true;
        for (size_t j = 0; j < k; ++j)
            if (!misses[j].empty()) {
                rankTable[j]->learn(misses[j]);
                complete = false;
            }
    }
    if (!complete)
        return false;

    // All rows side by side: the stored ones in slice order, then the changed records.
    std::vector<qint64> pks;
    std::vector<ManagedObject *> objects;
    std::vector<quint32> ranks;
    std::vector<QVariantList> values;
    size_t stored = 0;
    for (const Slice &slice : slices)
        stored += slice.pks.size();
    const size_t n = stored + size_t(changed.size());
    if (stored >= LargeQueryRows)
        m_largeQueries.insert(sql);
    else
        m_largeQueries.remove(sql);
    pks.reserve(n);
    ranks.reserve(n * k);
    for (Slice &slice : slices) {
        pks.insert(pks.end(), slice.pks.begin(), slice.pks.end());
        ranks.insert(ranks.end(), slice.ranks.begin(), slice.ranks.end());
        values.insert(values.end(), std::make_move_iterator(slice.values.begin()),
                      std::make_move_iterator(slice.values.end()));
    }
    objects.assign(stored, nullptr);
    for (qsizetype c = 0; c < changed.size(); ++c) {
        ManagedObject *o = changed.at(c);
        pks.push_back(o->objectID().pk);
        objects.push_back(o);
        QVariantList v;
        for (size_t j = 0; j < k; ++j) {
            ranks.push_back(changedRanks[size_t(c) * k + j]);
            if (anyPlain)
                v.append(rankTable[j] ? QVariant() : o->value(sortAttributes.at(qsizetype(j))->name));
        }
        if (anyPlain)
            values.push_back(std::move(v));
    }

    std::vector<quint32> positions(n);
    if (k == 1 && rankTable[0]) {
        // One text key: sort (rank, position) pairs packed into integers; equal rows keep the scan's order.
        const bool ascending = order.first().ascending;
        std::vector<quint64> packed(n);
        for (size_t r = 0; r < n; ++r)
            packed[r] = (quint64(ascending ? ranks[r] : ~ranks[r]) << 32) | r;
        std::sort(packed.begin(), packed.end());
        for (size_t r = 0; r < n; ++r)
            positions[r] = quint32(packed[r]);
    } else {
        std::iota(positions.begin(), positions.end(), 0u);
        std::sort(positions.begin(), positions.end(), [&](quint32 a, quint32 b) {
            for (size_t j = 0; j < k; ++j) {
                int c = 0;
                if (rankTable[j]) {
                    const quint32 ra = ranks[a * k + j];
                    const quint32 rb = ranks[b * k + j];
                    c = ra < rb ? -1 : ra > rb ? 1 : 0;
                } else {
                    const QVariant &va = values[a].at(qsizetype(j));
                    const QVariant &vb = values[b].at(qsizetype(j));
                    if (va.isNull() || vb.isNull())
                        c = int(!va.isNull()) - int(!vb.isNull());
                    else {
                        const QPartialOrdering o = QVariant::compare(va, vb);
                        c = o == QPartialOrdering::Less ? -1 : o == QPartialOrdering::Greater ? 1 : 0;
                    }
                }
                if (c != 0)
                    return order.at(qsizetype(j)).ascending ? c < 0 : c > 0;
            }
            return a < b;
        });
    }
    m_rows.reserve(n);
    for (quint32 p : positions)
        m_rows.push_back(Row{pks[p], objects[p]});
    return true;
}

ManagedObject *TaskListController::arrangedObjectAt(int row) const
{
    if (row < 0 || row >= int(m_rows.size()))
        return nullptr;
    const Row &r = m_rows[size_t(row)];
    if (!r.object && m_moc && m_content.isRequest())
        r.object = m_moc->existingObjectWithID(ObjectID{m_content.request().entityName, r.pk, 0});
    return r.object;
}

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

int TaskListController::rowOf(const ManagedObject *task) const
{
    if (!task)
        return -1;
    const qint64 pk = task->objectID().pk;
    if (pk) {
        if (!m_rowOfPkValid) {
            m_rowOfPk.clear();
            m_rowOfPk.reserve(qsizetype(m_rows.size()));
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

void TaskListController::noteObjectChanged(ManagedObject *task)
{
    if (const int row = rowOf(task); row >= 0)
        Q_EMIT objectsUpdated({row});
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
    QList<int> rows;
    for (ManagedObject *o : changes.updated)
        if (const int r = rowOf(o); r >= 0)
            rows.append(r);
    if (!rows.isEmpty())
        Q_EMIT objectsUpdated(rows);
}

namespace {

struct SortKey
{
    std::optional<QCollatorSortKey> text;
    QVariant value;
};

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
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(false);
    QCollator plain(QLocale::c());
    std::vector<SortKey> keys(static_cast<size_t>(n * k));
    for (qsizetype i = 0; i < n; ++i)
        for (qsizetype j = 0; j < k; ++j) {
            const SortDescriptor &d = descriptors.at(j);
            QVariant v = objects.at(i)->valueForKeyPath(d.keyPath);
            SortKey &key = keys[size_t(i * k + j)];
            if (d.comparison != SortDescriptor::Default && v.typeId() == QMetaType::QString) {
                const QString s = v.toString();
                key.text = d.comparison == SortDescriptor::LocalizedCaseInsensitive ? collator.sortKey(s)
                                                                                      : plain.sortKey(s.toCaseFolded());
            }
            key.value = std::move(v);
        }
    std::vector<qsizetype> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        for (qsizetype j = 0; j < k; ++j) {
            const SortKey &ka = keys[size_t(a * k + j)];
            const SortKey &kb = keys[size_t(b * k + j)];
            int c = 0;
            if (ka.text && kb.text)
                c = ka.text->compare(*kb.text);
            else
                c = compareVariants(ka.value, kb.value);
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
