// Keys-only fetches: the identities a fetch would answer, in its order, without making the records.
#include "FetchOrder.h"
#include "Logging.h"
#include "ManagedObjectContext.h"
#include "ManagedObjectContextPrivate.h"
#include "SearchIndex.h"

#include <algorithm>
#include <numeric>

using namespace brevion;
using namespace brevion::store;

namespace {
sql::StringComparison stringComparison(SortDescriptor::Comparison how)
{
    switch (how) {
    case SortDescriptor::CaseInsensitive:
        return sql::StringComparison::CaseInsensitive;
    case SortDescriptor::LocalizedCaseInsensitive:
        return sql::StringComparison::Localized;
    case SortDescriptor::Default:
        break;
    }
    return sql::StringComparison::Default;
}

// Statements of a run that listed at least this many rows are sliced next time without asking for the plan.
constexpr size_t LargeQueryRows = 8192;
} // namespace

QList<ObjectID> ObjectIDList::toList() const
{
    QList<ObjectID> out;
    out.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        out << at(i);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Text ranks

TextRanks::Entry TextRanks::entry(const QString &text) const
{
    Entry e { std::nullopt, text };
    if (m_how == sql::StringComparison::Localized)
        e.key = sql::localizedSortKey(text);
    return e;
}

int TextRanks::compare(const Entry &a, const Entry &b) const
{
    if (a.key && b.key)
        return a.key->compare(*b.key);
    return sql::compareStrings(a.text, b.text, m_how);
}

std::vector<quint32> TextRanks::learn(std::vector<Entry> fresh)
{
    QSet<QString> seen;
    std::erase_if(fresh, [&](const Entry &e) {
        if (m_rank.contains(e.text) || seen.contains(e.text))
            return true;
        seen.insert(e.text);
        return false;
    });
    if (fresh.empty()) {
        std::vector<quint32> same(m_sorted.empty() ? 1 : m_sorted.back().rank + 1);
        std::iota(same.begin(), same.end(), 0u);
        return same;
    }
    const bool startOver = m_sorted.size() + fresh.size() > 400000;
    if (startOver) {
        // A bound on memory: start over with what is being sorted now.
        m_sorted.clear();
        m_rank.clear();
    }
    const quint32 oldTop = m_sorted.empty() ? 0 : m_sorted.back().rank;
    auto less = [this](const Entry &a, const Entry &b) { return compare(a, b) < 0; };
    if (fresh.size() < 64 && !m_sorted.empty()) {
        for (Entry &e : fresh) {
            e.rank = 0;
            const auto at = std::upper_bound(m_sorted.begin(), m_sorted.end(), e, less);
            m_sorted.insert(at, std::move(e));
        }
    } else {
        for (Entry &e : fresh)
            e.rank = 0;
        std::stable_sort(fresh.begin(), fresh.end(), less);
        std::vector<Entry> merged;
        merged.reserve(m_sorted.size() + fresh.size());
        std::merge(std::make_move_iterator(m_sorted.begin()), std::make_move_iterator(m_sorted.end()),
            std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()), std::back_inserter(merged),
            less);
        m_sorted = std::move(merged);
    }
    std::vector<quint32> remap(size_t(oldTop) + 1, 0);
    m_rank.clear();
    m_rank.reserve(qsizetype(m_sorted.size()));
    quint32 rank = 0;
    for (size_t i = 0; i < m_sorted.size(); ++i) {
        if (i == 0 || compare(m_sorted[i - 1], m_sorted[i]) != 0)
            ++rank;
        Entry &e = m_sorted[i];
        if (e.rank)
            remap[e.rank] = rank;
        e.rank = rank;
        m_rank.insert(e.text, rank);
    }
    if (startOver)
        return {};
    return remap;
}

// ---------------------------------------------------------------------------------------------------------------
// The context's side

ParallelTableScan &ManagedObjectContextPrivate::tableScan()
{
    if (!scan)
        scan = std::make_unique<ParallelTableScan>();
    return *scan;
}

void ManagedObjectContextPrivate::changesOf(
    const EntityDescription *entity, QSet<qint64> &changedPks, QList<ManagedObject *> &alive) const
{
    for (const auto *set : { &inserted, &updated, &deleted })
        for (ManagedObject *o : *set)
            if (o->m_entity == entity) {
                if (o->m_id.pk)
                    changedPks.insert(o->m_id.pk);
                if (!data(o)->deleted)
                    alive.append(o);
            }
}

ObjectIDList ManagedObjectContext::fetchObjectIDs(const FetchRequest &request, Error *error)
{
    const EntityDescription *entity = nullptr;
    SqlFragment fragment;
    if (!d->prepareFetch(request, entity, fragment, error))
        return {};
    ObjectIDList out(entity->name);
    // A predicate that reads other tables whose records have unsaved changes is judged in memory by the full fetch,
    // and a limit is best left to SQL there too.
    if (request.fetchLimit <= 0 && !d->reachesChangedTables(request, entity, fragment)) {
        searchindex::narrow(d->db, d->coordinator, entity->name, request.predicate, fragment);
        Error storedError;
        if (d->fetchStoredIDs(request, entity, fragment, out, &storedError))
            return out;
        if (!storedError.isNull()) {
            if (error)
                *error = storedError;
            return {};
        }
    }
    Error fetchError;
    const QList<ManagedObject *> objects = executeFetchRequest(request, &fetchError);
    if (!fetchError.isNull()) {
        if (error)
            *error = fetchError;
        return {};
    }
    out = ObjectIDList(entity->name);
    out.reserve(objects.size());
    for (const ManagedObject *o : objects)
        out.append(o->objectID());
    return out;
}

bool ManagedObjectContextPrivate::fetchStoredIDs(const FetchRequest &request, const EntityDescription *entity,
    const SqlFragment &fragment, ObjectIDList &out, Error *error)
{
    QList<const AttributeDescription *> sortAttributes;
    for (const SortDescriptor &s : request.sortDescriptors) {
        const AttributeDescription *a = entity->attribute(s.keyPath);
        if (!a)
            return false; // a key path through a relationship: the full fetch sorts it
        sortAttributes.append(a);
    }
    ScanStatement statement;
    statement.table = entity->tableName();
    statement.columns = QStringLiteral("t0.\"Z_PK\"");
    for (const AttributeDescription *a : std::as_const(sortAttributes))
        statement.columns += QStringLiteral(", t0.") + sql::quoted(a->name);
    statement.joins = fragment.joins;
    statement.where = fragment.where;
    statement.binds = fragment.binds;
    statement.distinct = !fragment.joins.isEmpty();

    QSet<qint64> changedPks;
    QList<ManagedObject *> alive;
    changesOf(entity, changedPks, alive);
    QList<ManagedObject *> changed;
    for (ManagedObject *o : std::as_const(alive)) {
        Error evalError;
        if (request.predicate.isNull() || request.predicate.evaluate(o, &evalError))
            changed.append(o);
        else if (!evalError.isNull()) {
            if (error)
                *error = evalError;
            return false;
        }
    }

    const QList<SortDescriptor> &order = request.sortDescriptors;
    const size_t k = size_t(order.size());
    // Text keys become ranks, read on the scan's threads, so that the sort itself compares integers.
    std::vector<TextRanks *> rankTable(k, nullptr);
    bool anyPlain = false;
    for (size_t j = 0; j < k; ++j) {
        if (sortAttributes.at(qsizetype(j))->type == AttributeType::String) {
            auto &ranks = textRanks[order.at(qsizetype(j)).comparison];
            if (!ranks)
                ranks = std::make_unique<TextRanks>(stringComparison(order.at(qsizetype(j)).comparison));
            rankTable[j] = ranks.get();
        } else {
            anyPlain = true;
        }
    }

    // A text a scan found no rank for: where its rank goes, and the text made ready for learning.
    struct Miss
    {
        size_t slot;
        QString text;
        TextRanks::Entry entry;
    };
    struct Slice
    {
        std::vector<qint64> pks;
        std::vector<quint32> ranks; // k per row
        std::vector<QVariantList> values;
        std::vector<std::vector<Miss>> misses; // per sort column
    };
    ParallelTableScan &scanner = tableScan();
    // Slicing pays for a query that reads the whole table or listed many rows the last time; a query an index
    // narrows to a few rows stays on one connection with SQLite's own plan.
    const QString text = statement.sql(false);
    const bool sliced = largeKeyQueries.contains(text) || scanner.readsWholeTable(coordinator, statement);
    std::vector<Slice> slices;
    // Ranks of the changed records, k per record (0 for an empty value or a plain column).
    std::vector<quint32> changedRanks;
    // Texts never ranked before are keyed on the scan's threads and learnt after it; the ranks read meanwhile are
    // moved to their new places, so one scan is enough unless the table of texts had to start over.
    bool complete = false;
    for (int attempt = 0; attempt < 3 && !complete; ++attempt) {
        slices.assign(size_t(scanner.slices()), Slice {});
        for (Slice &slice : slices)
            slice.misses.resize(k);
        const bool ok = scanner.run(
            coordinator, statement,
            [&](int s, sqlite3_stmt *stmt) {
                const qint64 pk = sqlite3_column_int64(stmt, 0);
                if (changedPks.contains(pk))
                    return;
                Slice &slice = slices[size_t(s)];
                slice.pks.push_back(pk);
                QVariantList values;
                for (size_t j = 0; j < k; ++j) {
                    const int column = int(j) + 1;
                    if (!rankTable[j]) {
                        values.append(sql::columnValue(stmt, column, sortAttributes.at(qsizetype(j))->type));
                        slice.ranks.push_back(0);
                        continue;
                    }
                    if (anyPlain)
                        values.append(QVariant());
                    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
                        slice.ranks.push_back(0);
                        continue;
                    }
                    const auto *utf8 = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
                    QString key = QString::fromUtf8(utf8, sqlite3_column_bytes(stmt, column));
                    const quint32 rank = rankTable[j]->rankOf(key);
                    if (!rank)
                        slice.misses[j].push_back(Miss { slice.ranks.size(), key, rankTable[j]->entry(key) });
                    slice.ranks.push_back(rank);
                }
                if (anyPlain)
                    slice.values.push_back(std::move(values));
            },
            sliced);
        if (!ok) {
            fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(db)));
            return false;
        }
        changedRanks.assign(size_t(changed.size()) * k, 0);
        std::vector<std::vector<Miss>> changedMisses(k);
        for (qsizetype c = 0; c < changed.size(); ++c)
            for (size_t j = 0; j < k; ++j) {
                if (!rankTable[j])
                    continue;
                const QVariant v = changed.at(c)->value(sortAttributes.at(qsizetype(j))->name);
                if (v.isNull())
                    continue;
                const QString key = v.toString();
                const size_t slot = size_t(c) * k + j;
                changedRanks[slot] = rankTable[j]->rankOf(key);
                if (!changedRanks[slot])
                    changedMisses[j].push_back(Miss { slot, key, rankTable[j]->entry(key) });
            }
        complete = true;
        for (size_t j = 0; j < k; ++j) {
            std::vector<TextRanks::Entry> fresh;
            for (Slice &slice : slices)
                for (Miss &miss : slice.misses[j])
                    fresh.push_back(std::move(miss.entry));
            for (Miss &miss : changedMisses[j])
                fresh.push_back(std::move(miss.entry));
            if (fresh.empty())
                continue;
            const std::vector<quint32> remap = rankTable[j]->learn(std::move(fresh));
            if (remap.empty()) {
                complete = false; // every rank read is void: read them again
                continue;
            }
            auto settle = [&](std::vector<quint32> &ranks, const std::vector<Miss> &misses) {
                // Every column ranked by this table moves, not just this one.
                for (size_t jj = 0; jj < k; ++jj) {
                    if (rankTable[jj] != rankTable[j])
                        continue;
                    for (size_t r = jj; r < ranks.size(); r += k)
                        if (ranks[r])
                            ranks[r] = remap[ranks[r]];
                }
                for (const Miss &miss : misses)
                    ranks[miss.slot] = rankTable[j]->rankOf(miss.text);
            };
            for (Slice &slice : slices)
                settle(slice.ranks, slice.misses[j]);
            settle(changedRanks, changedMisses[j]);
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
        largeKeyQueries.insert(text);
    else
        largeKeyQueries.remove(text);
    pks.reserve(n);
    ranks.reserve(n * k);
    for (Slice &slice : slices) {
        pks.insert(pks.end(), slice.pks.begin(), slice.pks.end());
        ranks.insert(ranks.end(), slice.ranks.begin(), slice.ranks.end());
        values.insert(
            values.end(), std::make_move_iterator(slice.values.begin()), std::make_move_iterator(slice.values.end()));
    }
    objects.assign(stored, nullptr);
    for (qsizetype c = 0; c < changed.size(); ++c) {
        ManagedObject *o = changed.at(c);
        pks.push_back(o->m_id.pk);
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

    // Rows whose keys are equal keep the order of their identities, as in executeFetchRequest: saved ones by row
    // id, then the unsaved ones as they were made. The stored rows mostly come in row-id order already.
    auto identityOf = [&](quint32 r) { return objects[r] ? objects[r]->m_id : ObjectID { entity->name, pks[r], 0 }; };
    auto byIdentity = [&](quint32 a, quint32 b) {
        if (!objects[a] && !objects[b])
            return pks[a] < pks[b];
        return identityLess(identityOf(a), identityOf(b));
    };
    std::vector<quint32> tie(n);
    std::iota(tie.begin(), tie.end(), 0u);
    const auto storedEnd = tie.begin() + std::ptrdiff_t(stored);
    if (!std::is_sorted(tie.begin(), storedEnd, byIdentity))
        std::sort(tie.begin(), storedEnd, byIdentity);
    // Unsorted, the changed records follow the stored rows, as the full fetch answers them.
    if (!changed.isEmpty()) {
        std::sort(storedEnd, tie.end(), byIdentity);
        if (k > 0)
            std::inplace_merge(tie.begin(), storedEnd, tie.end(), byIdentity);
    }
    std::vector<quint32> tiePlace(n);
    for (size_t i = 0; i < n; ++i)
        tiePlace[tie[i]] = quint32(i);

    std::vector<quint32> positions;
    if (k == 0) {
        positions = std::move(tie);
    } else if (k == 1 && rankTable[0]) {
        // One text key: sort (rank, place) pairs packed into integers.
        positions.resize(n);
        const bool ascending = order.first().ascending;
        std::vector<quint64> packed(n);
        for (size_t r = 0; r < n; ++r)
            packed[r] = (quint64(ascending ? ranks[r] : ~ranks[r]) << 32) | tiePlace[r];
        std::sort(packed.begin(), packed.end());
        for (size_t r = 0; r < n; ++r)
            positions[r] = tie[quint32(packed[r])];
    } else {
        positions = std::move(tie);
        std::sort(positions.begin(), positions.end(), [&](quint32 a, quint32 b) {
            for (size_t j = 0; j < k; ++j) {
                int c = 0;
                const SortDescriptor &s = order.at(qsizetype(j));
                if (rankTable[j]) {
                    const quint32 ra = ranks[a * k + j];
                    const quint32 rb = ranks[b * k + j];
                    c = ra < rb ? -1 : ra > rb ? 1 : 0;
                } else {
                    c = compareValues(values[a].at(qsizetype(j)), values[b].at(qsizetype(j)), s.comparison);
                }
                if (c != 0)
                    return s.ascending ? c < 0 : c > 0;
            }
            return tiePlace[a] < tiePlace[b];
        });
    }
    out.reserve(qsizetype(n));
    for (quint32 p : positions) {
        if (objects[p])
            out.append(objects[p]->m_id);
        else
            out.appendPk(pks[p]);
    }
    return true;
}
