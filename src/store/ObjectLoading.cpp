// Faulting and loading: reading records' rows into their objects, one, a batch or a to-many set at a time.
#include "ManagedObjectContext.h"

#include "Logging.h"
#include "ManagedObjectContextPrivate.h"

#include <algorithm>

using namespace brevion;
using namespace brevion::store;
using Data = ManagedObjectContextPrivate::Data;

// Builds the column list of a whole row once per entity and keeps it. populate reads the result by
// position, so the order is a contract between the two: Z_PK, Z_OPT, the attributes, then the
// relationships that have a column. Change one only together with the other.
const QString &ManagedObjectContextPrivate::selectColumns(const EntityDescription *entity)
{
    QString &columns = selectColumnCache[size_t(entityOrdinal(entity))];
    if (columns.isEmpty()) {
        QStringList list { QStringLiteral("t0.\"Z_PK\""), QStringLiteral("t0.\"Z_OPT\"") };
        for (const auto &a : entity->attributes)
            list << QStringLiteral("t0.") + sql::quoted(a.name);
        // A relationship without a column is skipped here and in populate alike; skipping it in
        // just one of them would shift every column behind it.
        for (const auto &r : entity->relationships)
            if (r.hasColumn())
                list << QStringLiteral("t0.") + sql::quoted(r.name);
        columns = list.join(QStringLiteral(", "));
    }
    return columns;
}

namespace {
// The columns a list of the entity shows or filters on. A list fetch reads only these; any other key loads the
// whole row.
QStringList listColumnNames(const QString &entity)
{
    // An entity without a list of its own gets an empty one, and a list fetch then reads only its
    // key and version. listColumns silently ignores a name that the entity does not have.
    if (entity == QLatin1String("Tasks"))
        return { QStringLiteral("title"), QStringLiteral("startDate"), QStringLiteral("dueDate"),
            QStringLiteral("complete"), QStringLiteral("star"), QStringLiteral("priority"),
            QStringLiteral("deleteOnSync"), QStringLiteral("markedDeleted"), QStringLiteral("folders"),
            QStringLiteral("contexts"), QStringLiteral("states"), QStringLiteral("priorities") };
    return {};
}
} // namespace

// Fills the per-entity caches of list fetches on first use: the property indexes in column order,
// a mask by property index and the destination entities. The first call for any entity gives all
// four caches one slot per entity ordinal, so it has to come before anything else reads them.
const std::vector<int> &ManagedObjectContextPrivate::listColumns(const EntityDescription *entity)
{
    if (listColumnCache.empty()) {
        listColumnCache.resize(byPk.size());
        listColumnMasks.resize(byPk.size());
        listSelectColumnCache.resize(byPk.size());
        listColumnDestinations.resize(byPk.size());
    }
    const size_t ordinal = size_t(entityOrdinal(entity));
    std::vector<int> &columns = listColumnCache[ordinal];
    std::vector<quint8> &mask = listColumnMasks[ordinal];
    // The mask tells whether this entity was prepared, not the columns, since an entity without
    // list columns rightly keeps an empty vector.
    if (mask.empty()) {
        mask.assign(size_t(entity->propertyCount()), 0);
        const QStringList names = listColumnNames(entity->name);
        // In the order of the row: attributes, then to-one columns.
        for (const auto &a : entity->attributes)
            if (names.contains(a.name))
                columns.push_back(a.index);
        for (const auto &r : entity->relationships)
            if (r.hasColumn() && names.contains(r.name))
                columns.push_back(r.index);
        for (int index : columns)
            mask[size_t(index)] = 1;
        // Indexed by property index, with nullptr for whatever is not a to-one column.
        // toOneDestinations, which populate uses, counts the to-one columns instead, so the two
        // cannot stand in for each other.
        auto &destinations = listColumnDestinations[ordinal];
        destinations.assign(mask.size(), nullptr);
        for (const auto &r : entity->relationships)
            if (r.hasColumn())
                destinations[size_t(r.index)] = coordinator->model().entity(r.destinationEntity);
    }
    return columns;
}

// The list counterpart of selectColumns, read back by populateListColumns. listColumns has to run
// first because it also sizes listSelectColumnCache. For an entity without list columns the text
// is just t0."Z_PK", t0."Z_OPT".
const QString &ManagedObjectContextPrivate::listSelectColumns(const EntityDescription *entity)
{
    const std::vector<int> &columns = listColumns(entity);
    QString &text = listSelectColumnCache[size_t(entityOrdinal(entity))];
    if (text.isEmpty()) {
        QStringList list { QStringLiteral("t0.\"Z_PK\""), QStringLiteral("t0.\"Z_OPT\"") };
        for (int index : columns)
            list << QStringLiteral("t0.") + sql::quoted(entity->propertyName(index));
        text = list.join(QStringLiteral(", "));
    }
    return text;
}

// Reads a row selected with listSelectColumns into the record but leaves its state a fault;
// listColumnsRead alone marks it as partly read, which later sends fire to fireListed. The
// destinations are looked up before listColumns is called, so the caches must exist already, as
// they do once the statement text was built.
void ManagedObjectContextPrivate::populateListColumns(ManagedObject *o, sqlite3_stmt *stmt)
{
    Data *d = data(o);
    const EntityDescription *entity = o->m_entity;
    d->version = sqlite3_column_int64(stmt, 1);
    int column = 2;
    const size_t ordinal = size_t(entityOrdinal(entity));
    const auto &listDestinations = listColumnDestinations[ordinal];
    for (int index : listColumns(entity)) {
        sqlite3_value *stored = sqlite3_column_value(stmt, column++);
        QVariant &value = d->values[size_t(index)];
        if (entity->isAttributeIndex(index)) {
            if (sqlite3_value_type(stored) == SQLITE_NULL)
                value = QVariant();
            else
                value = sql::storedValue(stored, entity->attributes.at(index).type);
            continue;
        }
        if (sqlite3_value_type(stored) == SQLITE_NULL) {
            value = QVariant();
            continue;
        }
        value = QVariant::fromValue<ManagedObject *>(
            materialize(listDestinations[size_t(index)], sqlite3_value_int64(stored)));
    }
    d->listColumnsRead = true;
}

// Reads a whole row selected with selectColumns; column is the position of Z_PK in the statement,
// which must stand on a row. Every value is overwritten, so callers holding a live record check
// first that it is still to be read. awakeFromFetch is left to them too, for when the statement
// has been reset.
void ManagedObjectContextPrivate::populate(ManagedObject *o, sqlite3_stmt *stmt, int column)
{
    Data *d = data(o);
    const EntityDescription *entity = o->m_entity;
    ++column; // Z_PK
    d->version = sqlite3_column_int64(stmt, column++);
    for (const auto &a : entity->attributes) {
        sqlite3_value *stored = sqlite3_column_value(stmt, column++);
        QVariant &value = d->values[size_t(a.index)];
        // Most columns of a row are empty, and a record made for this row holds only empty values yet.
        if (sqlite3_value_type(stored) == SQLITE_NULL) {
            if (value.isValid())
                value = QVariant();
        } else {
            value = sql::storedValue(stored, a.type);
        }
    }
    // toOne advances only for relationships with a column. With a to-one, a to-many and another
    // to-one in that order, the last one takes destinations[1], not destinations[2].
    const auto &destinations = toOneDestinations[size_t(entityOrdinal(entity))];
    size_t toOne = 0;
    for (const auto &r : entity->relationships) {
        if (!r.hasColumn())
            continue;
        sqlite3_value *key = sqlite3_column_value(stmt, column);
        if (sqlite3_value_type(key) == SQLITE_NULL) {
            d->values[size_t(r.index)] = QVariant();
        } else {
            d->values[size_t(r.index)]
                = QVariant::fromValue<ManagedObject *>(materialize(destinations[toOne], sqlite3_value_int64(key)));
        }
        ++toOne;
        ++column;
    }
    d->state = Data::Loaded;
    d->listColumnsRead = false;
}

// Makes sure the whole row is in memory and tells whether it is. Only a fault causes a read: a
// loaded record answers true at once, and one found missing answers false without asking the store
// again.
bool ManagedObjectContextPrivate::fire(ManagedObject *o)
{
    Data *d = data(o);
    if (d->state != Data::Fault)
        return d->state == Data::Loaded;
    if (d->listColumnsRead)
        return fireListed(o);
    // Set before the query, so that each early return below leaves the record marked as missing;
    // populate turns it into Loaded on success. A record never saved has pk 0 and ends here as
    // well.
    d->state = Data::Missing;
    if (!db || !o->m_id.pk)
        return false;
    sqlite3_stmt *stmt = statements.get(QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.\"Z_PK\" = ?")
                                            .arg(selectColumns(o->m_entity), sql::quoted(o->m_entity->tableName())));
    if (!stmt)
        return false;
    sqlite3_bind_int64(stmt, 1, o->m_id.pk);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        qCWarning(lcStore) << "Record" << o->m_entity->name << o->m_id.pk << "is no longer in the store";
        sqlite3_reset(stmt);
        return false;
    }
    populate(o, stmt, 0);
    // Reset before the hook runs, because the statement stays in the cache and the same text may
    // be needed again for another record.
    sqlite3_reset(stmt);
    o->awakeFromFetch();
    return true;
}

// Completes a partly read record together with up to 63 partly read neighbours. Firing key 100
// looks through keys 101 to 612 in byPk, without touching the store, and stops early once the
// group holds 64 records. The result concerns o alone.
bool ManagedObjectContextPrivate::fireListed(ManagedObject *o)
{
    // A list is mostly walked in key order (a filter over it, a column shown for every row): the records of the
    // next keys that a list fetch read partly come along in the same statement.
    constexpr int batch = 64;
    constexpr qint64 reach = 8 * batch;
    const EntityDescription *entity = o->m_entity;
    const auto &map = byPk[size_t(entityOrdinal(entity))];
    std::vector<ManagedObject *> group { o };
    for (qint64 pk = o->m_id.pk + 1; pk <= o->m_id.pk + reach && group.size() < size_t(batch); ++pk)
        if (ManagedObject *next = map.value(pk))
            if (const Data *nd = data(next); nd->state == Data::Fault && nd->listColumnsRead)
                group.push_back(next);

    // The to-one values the list columns gave, so that loaded sets follow when the whole row names another.
    std::vector<std::vector<ManagedObject *>> before(group.size());
    // Each inner list has one entry per relationship with a column, in entity order, which is how
    // old[column++] reads it further down. It has to be taken before the values of o are cleared.
    for (size_t i = 0; i < group.size(); ++i)
        for (const auto &r : entity->relationships)
            if (r.hasColumn())
                before[i].push_back(objectOf(data(group[i])->values[size_t(r.index)]));

    // Only o is cleared in advance. If the read fails, o is left missing, while the neighbours
    // stay partly read faults with the list values they had.
    Data *d = data(o);
    d->state = Data::Missing;
    d->listColumnsRead = false;
    d->values.assign(d->values.size(), QVariant());
    if (!db)
        return false;
    QString sql = QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.\"Z_PK\" IN (?")
                      .arg(selectColumns(entity), sql::quoted(entity->tableName()));
    // Always 64 places, whatever the size of the group, so that every call for the entity shares
    // one cached statement.
    for (int i = 1; i < batch; ++i)
        sql += QStringLiteral(",?");
    sql += QLatin1Char(')');
    sqlite3_stmt *stmt = statements.get(sql);
    if (!stmt)
        return false;
    // Bindings survive a reset. Without this, a group of 3 after a group of 64 would still select
    // 61 keys of the earlier one.
    sqlite3_clear_bindings(stmt);
    for (size_t i = 0; i < group.size(); ++i)
        sqlite3_bind_int64(stmt, int(i) + 1, group[i]->m_id.pk);
    std::vector<ManagedObject *> loaded;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const qint64 pk = sqlite3_column_int64(stmt, 0);
        // The group is in ascending key order.
        auto at = std::lower_bound(
            group.begin(), group.end(), pk, [](const ManagedObject *m, qint64 key) { return m->m_id.pk < key; });
        if (at == group.end() || (*at)->m_id.pk != pk)
            continue;
        ManagedObject *member = *at;
        // A neighbour is filled only while it is still a partly read fault, so one that was loaded
        // in the meantime keeps its values. The test leaves out o, which was already marked
        // missing above.
        if (member != o && (data(member)->state != Data::Fault || !data(member)->listColumnsRead))
            continue;
        populate(member, stmt, 0);
        const std::vector<ManagedObject *> &old = before[size_t(at - group.begin())];
        size_t column = 0;
        for (const auto &r : entity->relationships)
            if (r.hasColumn())
                relinkInverse(member, r, old[column++], objectOf(data(member)->values[size_t(r.index)]));
        loaded.push_back(member);
    }
    sqlite3_reset(stmt);
    // Still missing means that no row came back for o. A neighbour without a row is passed over
    // silently and remains a fault.
    if (d->state != Data::Loaded)
        qCWarning(lcStore) << "Record" << entity->name << o->m_id.pk << "is no longer in the store";
    // Awakened only after the statement is reset and the whole group is filled, so a hook that
    // reads a neighbour finds it loaded.
    for (ManagedObject *member : loaded)
        member->awakeFromFetch();
    return d->state == Data::Loaded;
}

// Gives the stored values and version of a row without touching the values of a live record with
// the same key, and without awakeFromFetch. On false, values and version are left as they were.
// To-one values still come as objects of this context, through materialize.
bool ManagedObjectContextPrivate::readStoredRow(
    const EntityDescription *entity, qint64 pk, std::vector<QVariant> &values, qint64 &version)
{
    if (!db)
        return false;
    sqlite3_stmt *stmt = statements.get(QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.\"Z_PK\" = ?")
                                            .arg(selectColumns(entity), sql::quoted(entity->tableName())));
    if (!stmt)
        return false;
    sqlite3_bind_int64(stmt, 1, pk);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
        sqlite3_reset(stmt);
        return false;
    }
    // Read into a scratch record so the caller decides what to take.
    ManagedObject scratch(entity, q);
    scratch.m_id = ObjectID { entity->name, pk, 0 };
    populate(&scratch, stmt, 0);
    sqlite3_reset(stmt);
    values = std::move(data(&scratch)->values);
    version = data(&scratch)->version;
    return true;
}

// missing maps each key to its place in results, which must already be long enough to hold it.
// Records read in full are added to awakened for the caller to awaken; partly read ones are not,
// since they remain faults. On false, results may be filled only in part and still hold null
// places.
bool ManagedObjectContextPrivate::loadRows(const EntityDescription *entity, QHash<qint64, qsizetype> &missing,
    QList<ManagedObject *> &results, QList<ManagedObject *> &awakened, bool listColumnsOnly)
{
    // One statement of a fixed width for every batch; unused places are NULL, which no key equals.
    constexpr int batch = 200;
    QString sql = QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.\"Z_PK\" IN (?")
                      .arg(listColumnsOnly ? listSelectColumns(entity) : selectColumns(entity),
                          sql::quoted(entity->tableName()));
    for (int i = 1; i < batch; ++i)
        sql += QStringLiteral(",?");
    sql += QLatin1Char(')');
    sqlite3_stmt *stmt = statements.get(sql);
    if (!stmt)
        return false;
    auto &map = byPk[size_t(entityOrdinal(entity))];
    const QList<qint64> keys = missing.keys();
    // With 450 keys this runs three times, for 200, 200 and 50 keys, and the last round leaves 150
    // places NULL.
    for (qsizetype first = 0; first < keys.size(); first += batch) {
        sqlite3_clear_bindings(stmt);
        for (int i = 0; i < batch && first + i < keys.size(); ++i)
            sqlite3_bind_int64(stmt, i + 1, keys.at(first + i));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const qint64 pk = sqlite3_column_int64(stmt, 0);
            ManagedObject *o = map.value(pk);
            // Entered in byPk straight away, so that the key keeps a single object and later
            // lookups find this one.
            if (!o) {
                o = createObject(entity);
                o->m_id = ObjectID { entity->name, pk, 0 };
                map.insert(pk, o);
            }
            // Only faults take values from the row; a loaded record may carry unsaved changes and
            // goes into results as it is.
            if (data(o)->state == Data::Fault) {
                if (listColumnsOnly) {
                    populateListColumns(o, stmt);
                } else {
                    populate(o, stmt, 0);
                    awakened << o;
                }
            }
            results[missing.value(pk)] = o;
        }
        sqlite3_reset(stmt);
        // Anything but SQLITE_DONE means the rows were cut short by an error, which must not pass
        // for a shorter result.
        if (rc != SQLITE_DONE)
            return false;
    }
    // Inside one snapshot every key has its row; drop any place left empty all the same.
    results.removeAll(nullptr);
    return true;
}

// Answers the members of a to-many relationship, reading them on first use: first what the store
// holds, then corrected by unsaved changes. The reference points into the record's vector of sets,
// so loading another relationship of the same record may invalidate it.
Data::ToManySet &ManagedObjectContextPrivate::loadToMany(ManagedObject *o, const RelationshipDescription &rel)
{
    Data *d = data(o);
    if (Data::ToManySet *set = d->loadedSet(rel.index))
        return *set;
    if (!d->toMany)
        d->toMany = std::make_unique<std::vector<Data::ToManySet>>();
    Data::ToManySet set { rel.index, {}, nullptr };
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);

    // A record that was never saved has no rows pointing to it; its set comes from the unsaved
    // changes alone.
    if (db && o->m_id.pk) {
        QString query;
        // Many-to-many goes through the join table. Otherwise the destination's own table holds
        // the link, in the column named after the inverse relationship.
        if (rel.isManyToMany()) {
            query = QStringLiteral("SELECT %1 FROM %2 t0 JOIN %3 j ON j.%4 = t0.\"Z_PK\" WHERE j.%5 = ?")
                        .arg(selectColumns(dest), sql::quoted(dest->tableName()), sql::quoted(rel.joinTable),
                            sql::quoted(rel.joinDestinationColumn), sql::quoted(rel.joinSourceColumn));
        } else {
            query = QStringLiteral("SELECT %1 FROM %2 t0 WHERE t0.%3 = ?")
                        .arg(selectColumns(dest), sql::quoted(dest->tableName()), sql::quoted(rel.inverseName));
        }
        if (sqlite3_stmt *stmt = statements.get(query)) {
            sqlite3_bind_int64(stmt, 1, o->m_id.pk);
            QList<ManagedObject *> awakened;
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                ManagedObject *member = materialize(dest, sqlite3_column_int64(stmt, 0));
                // A member already loaded joins the set but keeps its values, which may be newer
                // than the row.
                if (data(member)->state == Data::Fault) {
                    populate(member, stmt, 0);
                    awakened << member;
                }
                set.members.insert(member);
            }
            sqlite3_reset(stmt);
            for (ManagedObject *m : std::as_const(awakened))
                m->awakeFromFetch();
        } else {
            qCWarning(lcStore) << "Loading" << rel.name << "failed:" << sql::lastError(db);
        }
    }

    // Unsaved changes of the other side decide over what the store holds.
    const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
    // Corrects the membership of one changed record. Say a record is stored with owner 1 and now
    // has owner 2, unsaved: the query for owner 1 still finds it and it is removed here, while for
    // owner 2 the query misses it and it is inserted.
    auto adjust = [&](ManagedObject *other) {
        if (other->m_entity != dest || !inverse)
            return;
        const Data *od = data(other);
        if (od->deleted) {
            set.members.remove(other);
            return;
        }
        // Without a fully loaded row there is no complete value to compare, so the stored
        // membership stands.
        if (od->state != Data::Loaded)
            return;
        // Compares object pointers, which works because each key has one object in the context.
        if (!inverse->toMany) {
            if (objectOf(od->values[size_t(inverse->index)]) == o)
                set.members.insert(other);
            else
                set.members.remove(other);
        } else if (const Data::ToManySet *otherSet = od->loadedSet(inverse->index)) {
            // In a many-to-many relationship the other side decides only if its own set is loaded;
            // otherwise the join rows already read stand.
            if (otherSet->members.contains(o))
                set.members.insert(other);
            else
                set.members.remove(other);
        }
    };
    // Inserted records have no row yet, so the query cannot find them and this pass is what brings
    // them in.
    for (ManagedObject *other : std::as_const(inserted))
        adjust(other);
    for (ManagedObject *other : std::as_const(updated))
        adjust(other);
    for (ManagedObject *other : std::as_const(deleted))
        adjust(other);

    // Stored only once it is corrected, so loadedSet does not hand out a set that lacks the
    // unsaved changes.
    d->toMany->push_back(std::move(set));
    return d->toMany->back();
}
