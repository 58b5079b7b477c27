// Fetch requests: stored rows from SQL, records with unsaved changes judged in memory, in one order.
#include "ManagedObjectContext.h"

#include "Logging.h"
#include "ManagedObjectContextPrivate.h"

#include "FetchOrder.h"
#include "SearchIndex.h"

#include <algorithm>
#include <limits>

using namespace brevion;
using namespace brevion::store;
using Data = ManagedObjectContextPrivate::Data;

// ---------------------------------------------------------------------------------------------------------------
// Fetching

bool ManagedObjectContextPrivate::prepareFetch(
    const FetchRequest &request, const EntityDescription *&entity, SqlFragment &fragment, Error *error)
{
    entity = coordinator ? coordinator->model().entity(request.entityName) : nullptr;
    if (!entity) {
        fail(error, Error::QueryFailed, tr("There is no entity named \"%1\".").arg(request.entityName));
        return false;
    }
    if (!db) {
        if (error)
            *error = openError.isNull() ? Error(Error::StoreDomain, Error::NoStore) : openError;
        if (error && error->code() != Error::NoStore)
            *error = Error(Error::StoreDomain, Error::NoStore, tr("There is no store to read from or write to."));
        return false;
    }
    if (!request.predicate.isNull()) {
        Error compileError;
        if (!request.predicate.compileSql(*entity, fragment, &compileError)) {
            qCWarning(lcStore) << "Predicate does not compile:" << compileError.toString();
            if (error)
                *error = compileError.isNull() ? Error(Error::StoreDomain, Error::PredicateInvalid) : compileError;
            return false;
        }
    }
    return true;
}

QList<ManagedObject *> ManagedObjectContextPrivate::changedObjectsOf(const EntityDescription *entity) const
{
    QList<ManagedObject *> out;
    for (ManagedObject *o : inserted)
        if (o->m_entity == entity)
            out << o;
    for (ManagedObject *o : updated)
        if (o->m_entity == entity)
            out << o;
    std::sort(out.begin(), out.end(), [](ManagedObject *a, ManagedObject *b) {
        const ObjectID x = a->objectID(), y = b->objectID();
        if ((x.pk != 0) != (y.pk != 0))
            return x.pk != 0;
        return x.pk ? x.pk < y.pk : x.temporary < y.temporary;
    });
    return out;
}

bool ManagedObjectContextPrivate::reachesChangedTables(
    const FetchRequest &request, const EntityDescription *entity, const SqlFragment &fragment) const
{
    if (request.predicate.isNull()
        || (fragment.joins.isEmpty() && !fragment.where.contains(QLatin1String("SELECT"), Qt::CaseInsensitive)))
        return false;
    for (const auto *set : { &inserted, &updated, &deleted })
        for (ManagedObject *o : *set)
            if (o->m_entity != entity)
                return true;
    return false;
}

bool ManagedObjectContextPrivate::hasPendingChanges(const EntityDescription *entity) const
{
    for (const auto *set : { &inserted, &updated, &deleted })
        for (ManagedObject *o : *set)
            if (o->m_entity == entity)
                return true;
    return false;
}

QList<ManagedObject *> ManagedObjectContext::executeFetchRequest(const FetchRequest &request, Error *error)
{
    const EntityDescription *entity = nullptr;
    SqlFragment fragment;
    if (!d->prepareFetch(request, entity, fragment, error))
        return {};

    // Stored rows come from SQL; records with unsaved changes are skipped there and judged in memory instead.
    // Localized order without a limit is faster in memory with collation keys than through an SQL collation.
    bool sqlSort = true;
    for (const auto &s : request.sortDescriptors) {
        const AttributeDescription *a = entity->attribute(s.keyPath);
        if (!a || (s.comparison == SortDescriptor::LocalizedCaseInsensitive && request.fetchLimit <= 0))
            sqlSort = false;
    }
    const QList<ManagedObject *> changed = d->changedObjectsOf(entity);
    qsizetype skipped = changed.size();
    for (ManagedObject *o : std::as_const(d->deleted))
        if (o->m_entity == entity)
            ++skipped;

    // A predicate that reaches into other tables reads their stored state in SQL; when records there have unsaved
    // changes, the stored rows are judged in memory as well.
    const bool judgeInMemory = d->reachesChangedTables(request, entity, fragment);
    if (judgeInMemory)
        fragment = SqlFragment();
    else
        searchindex::narrow(d->db, d->coordinator, entity->name, request.predicate, fragment);

    QString tail;
    for (const QString &join : std::as_const(fragment.joins))
        tail += QLatin1Char(' ') + join;
    if (!fragment.where.isEmpty())
        tail += QStringLiteral(" WHERE ") + fragment.where;
    if (sqlSort) {
        QStringList order;
        for (const auto &s : request.sortDescriptors) {
            QString term = QStringLiteral("t0.") + sql::quoted(s.keyPath);
            if (entity->attribute(s.keyPath)->type == AttributeType::String) {
                if (s.comparison == SortDescriptor::CaseInsensitive)
                    term += QStringLiteral(" COLLATE BVN_NOCASE");
                else if (s.comparison == SortDescriptor::LocalizedCaseInsensitive)
                    term += QStringLiteral(" COLLATE BVN_LOCALIZED");
            }
            order << term + (s.ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC"));
        }
        // Unsorted fetches still answer in key order. Without a limit that order is made here: asked of SQLite,
        // it walks the whole table in key order rather than the index that finds the few rows.
        if (!order.isEmpty() || request.fetchLimit > 0) {
            order << QStringLiteral("t0.\"Z_PK\" ASC");
            tail += QStringLiteral(" ORDER BY ") + order.join(QStringLiteral(", "));
        }
        if (request.fetchLimit > 0 && !judgeInMemory)
            tail += QStringLiteral(" LIMIT %1").arg(request.fetchLimit + skipped);
    }
    const QString table = QStringLiteral(" FROM %1 t0").arg(sql::quoted(entity->tableName()));
    // A list fetch reads the columns a list shows; the rest of a record is read on its first use.
    const bool listColumnsOnly = !request.wholeRows && !d->listColumns(entity).empty();
    const QString query = QStringLiteral("SELECT ")
        + (listColumnsOnly ? d->listSelectColumns(entity) : d->selectColumns(entity)) + table + tail;

    // A query whose rows were mostly loaded here already (a list shown again) reads only the keys, which SQLite
    // answers from far fewer pages and without decoding the wide rows, and loads just the missing records.
    auto history = d->fetchHitRatio.find(query);
    const bool keysOnly = history != d->fetchHitRatio.end() && *history >= 0.5;

    // Both statements read one snapshot, so that a save from another connection in between cannot make the keys
    // and the rows disagree.
    const bool ownTransaction = keysOnly && sqlite3_get_autocommit(d->db);
    if (ownTransaction && sql::exec(d->db, "BEGIN") != SQLITE_OK) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        return {};
    }
    auto endTransaction = [&] {
        if (ownTransaction)
            sql::exec(d->db, "COMMIT");
    };

    sqlite3_stmt *stmt = d->statements.get(keysOnly ? QStringLiteral("SELECT t0.\"Z_PK\"") + table + tail : query);
    if (!stmt) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        endTransaction();
        return {};
    }
    for (int i = 0; i < fragment.binds.size(); ++i)
        sql::bindValue(stmt, i + 1, fragment.binds.at(i));

    QList<ManagedObject *> results;
    QList<ManagedObject *> awakened;
    auto &map = d->byPk[size_t(d->entityOrdinal(entity))];
    // Looked up once: the registry is shared between threads and locked on every look-up.
    const ManagedObjectFactory factory = managedObjectFactory(entity->name);
    const bool mayRepeat = !fragment.joins.isEmpty();
    QSet<qint64> seen;
    // keysOnly: positions in results still waiting for their row, by key.
    QHash<qint64, qsizetype> missing;
    qsizetype rows = 0, hits = 0;
    const bool keyOrder = sqlSort && request.sortDescriptors.isEmpty() && request.fetchLimit <= 0;
    // Whether the keys came in ascending order, noted as they come so that the check costs no second walk over the
    // objects.
    bool ascending = true;
    qint64 lastPk = std::numeric_limits<qint64>::min();
    // Visits one stored row; in keysOnly mode only its key is read.
    // o is the object registered under pk, if any.
    // Whether a registered record already holds what this fetch would read.
    auto isRead = [listColumnsOnly](const Data *od) {
        return od->state == Data::Loaded || (listColumnsOnly && od->state == Data::Fault && od->listColumnsRead);
    };
    auto fill = [&](ManagedObject *o) {
        if (listColumnsOnly) {
            d->populateListColumns(o, stmt);
        } else {
            d->populate(o, stmt, 0);
            awakened << o;
        }
    };
    auto visit = [&](qint64 pk, ManagedObject *o) {
        if (mayRepeat) {
            if (seen.contains(pk))
                return;
            seen.insert(pk);
        }
        ++rows;
        if (o) {
            const Data *od = ManagedObjectContextPrivate::data(o);
            if (od->deleted || od->updated)
                return;
            if (od->state == Data::Fault && !isRead(od)) {
                if (keysOnly) {
                    missing.insert(pk, results.size());
                    o = nullptr; // its place is filled once its row is read
                } else {
                    fill(o);
                }
            } else {
                ++hits;
            }
        } else if (keysOnly) {
            missing.insert(pk, results.size());
        } else {
            o = d->createObject(entity, factory);
            o->m_id = ObjectID { entity->name, pk, 0 };
            map.insert(pk, o);
            fill(o);
        }
        ascending = ascending && pk > lastPk;
        lastPk = pk;
        results << o;
    };
    int rc;
    if (keysOnly) {
        // Keys alone come from the smallest index, in its order: put them in key order before looking them up.
        std::vector<qint64> keys;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            keys.push_back(sqlite3_column_int64(stmt, 0));
        if (keyOrder && !std::is_sorted(keys.begin(), keys.end()))
            std::sort(keys.begin(), keys.end());
        results.reserve(qsizetype(keys.size()));
        // The registered objects and whether each is loaded and unchanged, with the objects and their data
        // prefetched a few places ahead: looked up one by one, each record would wait for the previous one's cache
        // misses. Nothing changes here until every lookup is done.
        std::vector<ManagedObject *> registered(keys.size());
        std::vector<quint8> unchanged(keys.size());
        for (size_t k = 0; k < keys.size(); ++k)
            registered[k] = map.value(keys[k]);
        constexpr size_t ahead = 16;
        for (size_t k = 0; k < keys.size(); ++k) {
            if (k + 2 * ahead < keys.size())
                if (const ManagedObject *p = registered[k + 2 * ahead])
                    __builtin_prefetch(&p->d);
            if (k + ahead < keys.size())
                if (const ManagedObject *p = registered[k + ahead])
                    __builtin_prefetch(ManagedObjectContextPrivate::data(p));
            if (const ManagedObject *o = registered[k]) {
                const Data *od = ManagedObjectContextPrivate::data(o);
                unchanged[k] = isRead(od) && !od->deleted && !od->updated;
            }
        }
        for (size_t k = 0; k < keys.size(); ++k) {
            if (unchanged[k] && !mayRepeat) {
                ++rows;
                ++hits;
                ascending = ascending && keys[k] > lastPk;
                lastPk = keys[k];
                results << registered[k];
            } else {
                visit(keys[k], registered[k]);
            }
        }
    } else {
        // A first fetch of the entity finds none of its keys registered (each row comes once and its to-one
        // columns register other entities only), so the lookup before each insertion can be skipped.
        const auto &destinations = d->toOneDestinations[size_t(d->entityOrdinal(entity))];
        const bool noneRegistered = map.isEmpty() && !mayRepeat
            && std::find(destinations.begin(), destinations.end(), entity) == destinations.end();
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const qint64 pk = sqlite3_column_int64(stmt, 0);
            visit(pk, noneRegistered ? nullptr : map.value(pk));
        }
    }
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE && !missing.isEmpty() && !d->loadRows(entity, missing, results, awakened, listColumnsOnly))
        rc = sqlite3_errcode(d->db);
    endTransaction();
    if (rc != SQLITE_DONE) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        return {};
    }
    if (keyOrder && !ascending) {
        auto byKey = [](const ManagedObject *a, const ManagedObject *b) { return a->m_id.pk < b->m_id.pk; };
        std::sort(results.begin(), results.end(), byKey);
    }
    if (d->fetchHitRatio.size() > 256)
        d->fetchHitRatio.clear();
    d->fetchHitRatio.insert(query, rows ? double(hits) / double(rows) : 1.0);
    for (ManagedObject *o : std::as_const(awakened))
        o->awakeFromFetch();
    if (judgeInMemory) {
        QList<ManagedObject *> kept;
        for (ManagedObject *o : std::as_const(results))
            if (request.predicate.evaluate(o))
                kept << o;
        results = kept;
    }

    QList<ManagedObject *> matching;
    for (ManagedObject *o : changed) {
        Error evalError;
        if (request.predicate.evaluate(o, &evalError))
            matching << o;
        else if (!evalError.isNull()) {
            if (error)
                *error = evalError;
            return {};
        }
    }

    if (!request.sortDescriptors.isEmpty() && (!sqlSort || !matching.isEmpty())) {
        const auto &sort = request.sortDescriptors;
        auto less = [&sort](const SortEntry &a, const SortEntry &b) { return entryLess(a, b, sort); };
        std::vector<SortEntry> changedEntries;
        changedEntries.reserve(size_t(matching.size()));
        for (ManagedObject *o : std::as_const(matching))
            changedEntries.push_back(makeEntry(o, sort));
        std::sort(changedEntries.begin(), changedEntries.end(), less);
        std::vector<SortEntry> storedEntries;
        storedEntries.reserve(size_t(results.size()));
        for (ManagedObject *o : std::as_const(results))
            storedEntries.push_back(makeEntry(o, sort));
        if (!sqlSort)
            std::sort(storedEntries.begin(), storedEntries.end(), less);
        std::vector<SortEntry> merged;
        merged.reserve(storedEntries.size() + changedEntries.size());
        std::merge(storedEntries.begin(), storedEntries.end(), changedEntries.begin(), changedEntries.end(),
            std::back_inserter(merged), less);
        results.clear();
        results.reserve(qsizetype(merged.size()));
        for (const auto &e : merged)
            results << e.object;
    } else {
        results += matching;
    }
    if (request.fetchLimit > 0 && results.size() > request.fetchLimit)
        results.resize(request.fetchLimit);
    return results;
}

int ManagedObjectContext::countForFetchRequest(const FetchRequest &request, Error *error)
{
    const EntityDescription *entity = nullptr;
    SqlFragment fragment;
    if (!d->prepareFetch(request, entity, fragment, error))
        return -1;
    if (d->hasPendingChanges(entity) || d->reachesChangedTables(request, entity, fragment)) {
        Error fetchError;
        const int n = int(executeFetchRequest(request, &fetchError).size());
        if (!fetchError.isNull()) {
            if (error)
                *error = fetchError;
            return -1;
        }
        return n;
    }
    searchindex::narrow(d->db, d->coordinator, entity->name, request.predicate, fragment);
    QString query = QStringLiteral("SELECT COUNT(%1) FROM %2 t0")
                        .arg(fragment.joins.isEmpty() ? QStringLiteral("*") : QStringLiteral("DISTINCT t0.\"Z_PK\""),
                            sql::quoted(entity->tableName()));
    for (const QString &join : std::as_const(fragment.joins))
        query += QLatin1Char(' ') + join;
    if (!fragment.where.isEmpty())
        query += QStringLiteral(" WHERE ") + fragment.where;
    sqlite3_stmt *stmt = d->statements.get(query);
    if (!stmt) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        return -1;
    }
    for (int i = 0; i < fragment.binds.size(); ++i)
        sql::bindValue(stmt, i + 1, fragment.binds.at(i));
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        d->fail(error, Error::QueryFailed, tr("The query could not be run: %1").arg(sql::lastError(d->db)));
        sqlite3_reset(stmt);
        return -1;
    }
    qint64 n = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    if (request.fetchLimit > 0)
        n = std::min<qint64>(n, request.fetchLimit);
    return int(n);
}
