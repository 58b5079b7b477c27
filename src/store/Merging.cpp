// Merging another context's save into this one's objects.
#include "ManagedObjectContext.h"

#include "Logging.h"
#include "ManagedObjectContextPrivate.h"

using namespace brevion;
using namespace brevion::store;
using Data = ManagedObjectContextPrivate::Data;

// ---------------------------------------------------------------------------------------------------------------
// Merging another context's save

QVariant ManagedObjectContextPrivate::valueFromNotification(
    const EntityDescription *entity, int index, const QVariant &value)
{
    // The index serves only to tell attributes from relationships, so a single id out of a to-many
    // list can be passed with that relationship's index too.
    if (entity->isAttributeIndex(index))
        return value;
    if (!value.isValid() || value.isNull())
        return QVariant();
    // Relationships arrive as ids, because objects belong to one context; the id is turned into
    // this context's own object. An unknown entity or a pk of 0 counts as no destination.
    const ObjectID id = value.value<ObjectID>();
    const EntityDescription *dest = coordinator->model().entity(id.entity);
    if (!dest || !id.pk)
        return QVariant();
    return QVariant::fromValue<ManagedObject *>(materialize(dest, id.pk));
}

// Removes o from this context after another one deleted it. A to-one is undone through its inverse
// set; for a to-many, the registered records of the destination are searched for links back to o,
// so o's own set need not be loaded. The caller adds o to the pending deletions.
void ManagedObjectContextPrivate::forgetMergedDeletion(ManagedObject *o)
{
    Data *od = data(o);
    const EntityDescription *e = o->m_entity;
    // Records here that point at it lose the link, as the store's ON DELETE rules did in the file.
    for (const auto &rel : e->relationships) {
        const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
        const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
        if (!rel.toMany) {
            // Without either of these the column values were never read, so there is no known
            // destination to unlink from.
            if (od->state == Data::Loaded || od->listColumnsRead)
                relinkInverse(o, rel, objectOf(od->values[size_t(rel.index)]), nullptr);
            continue;
        }
        if (!inverse)
            continue;
        for (ManagedObject *other : std::as_const(byPk[size_t(entityOrdinal(dest))])) {
            Data *xd = data(other);
            if (xd->state != Data::Loaded && !xd->listColumnsRead)
                continue;
            if (!inverse->toMany) {
                if (objectOf(xd->values[size_t(inverse->index)]) == o) {
                    xd->values[size_t(inverse->index)] = QVariant();
                    if (xd->committed)
                        (*xd->committed)[size_t(inverse->index)] = QVariant();
                }
                // Covers a record that an unsaved edit here has already pointed elsewhere: its
                // current value is no longer o, but the snapshot still names o and would bring the
                // link back when restored.
                if (xd->committed && objectOf((*xd->committed)[size_t(inverse->index)]) == o)
                    (*xd->committed)[size_t(inverse->index)] = QVariant();
            } else if (Data::ToManySet *set = xd->loadedSet(inverse->index)) {
                set->members.remove(o);
                if (set->committed)
                    set->committed->remove(o);
            }
        }
    }
    od->deleted = true;
    od->inserted = false;
    od->updated = false;
    // Burying keeps the object alive for pointers still held, for example by undo steps or an
    // announcement.
    bury(o);
    pending.inserted.remove(o);
    pending.updated.remove(o);
}

// Applies another context's save to the objects here: insertions, then updates, then deletions.
// Changes collect in pending and are announced together at the end. A context's own notification
// is ignored.
void ManagedObjectContext::mergeChangesFromContextDidSave(const SaveNotification &notification)
{
    if (notification.sender == this || !d->coordinator)
        return;
    const auto &model = d->coordinator->model();
    // The returns inside the lambdas below leave only the lambda, so a skipped record does not
    // keep this flag set.
    d->merging = true;

    // Takes over the stored members of a many-to-many set. Partners are touched only where their
    // own set is loaded; others read the store on first access.
    auto applySetList = [&](ManagedObject *o, const RelationshipDescription &rel, const QVariantList &ids) {
        const EntityDescription *dest = model.entity(rel.destinationEntity);
        const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
        QSet<ManagedObject *> stored;
        for (const QVariant &v : ids)
            if (ManagedObject *m = objectOf(d->valueFromNotification(o->m_entity, rel.index, v)))
                stored.insert(m);
        Data *od = ManagedObjectContextPrivate::data(o);
        QSet<ManagedObject *> before;
        if (Data::ToManySet *set = od->loadedSet(rel.index)) {
            before = set->members;
            if (set->committed) {
                // Local edits are worked out before the snapshot is overwritten, then applied to
                // the stored set. With a snapshot {A,B}, members {A,C} and stored {A,B,D}, added
                // is {C} and removed is {B}; the snapshot becomes {A,B,D} and the members {A,C,D}.
                const QSet<ManagedObject *> added = set->members - *set->committed;
                const QSet<ManagedObject *> removed = *set->committed - set->members;
                *set->committed = stored;
                set->members = (stored | added) - removed;
            } else {
                // No snapshot means no unsaved change to this set, so the stored members replace
                // it outright.
                set->members = stored;
            }
        } else {
            // The owner's set is not loaded: the other sides' loaded sets still have to agree with the store.
            for (ManagedObject *other : std::as_const(d->byPk[size_t(d->entityOrdinal(dest))]))
                if (const Data::ToManySet *s = ManagedObjectContextPrivate::data(other)->loadedSet(inverse->index))
                    if (s->members.contains(o))
                        before.insert(other);
        }
        for (ManagedObject *m : stored - before)
            if (Data::ToManySet *s = ManagedObjectContextPrivate::data(m)->loadedSet(inverse->index)) {
                s->members.insert(o);
                if (s->committed)
                    s->committed->insert(o);
            }
        for (ManagedObject *m : before - stored)
            if (Data::ToManySet *s = ManagedObjectContextPrivate::data(m)->loadedSet(inverse->index)) {
                s->members.remove(o);
                if (s->committed)
                    s->committed->remove(o);
            }
    };

    // Brings one saved record into its object here. Records with no object are mostly left alone;
    // isInsert decides whether a fault is filled from the notification or read from the store.
    auto applyRecord = [&](const SaveNotification::Record &record, bool isInsert) {
        const EntityDescription *e = model.entity(record.id.entity);
        if (!e || !record.id.pk)
            return;
        ManagedObject *o = d->byPk[size_t(d->entityOrdinal(e))].value(record.id.pk);
        if (o && ManagedObjectContextPrivate::data(o)->deleted)
            return; // this context's own deletion decides at its next save
        if (!o && !isInsert) {
            // Not loaded here: it reads the new values when first used. A loaded set it now joins must list it.
            for (auto it = record.values.cbegin(); it != record.values.cend(); ++it) {
                const RelationshipDescription *rel = e->relationship(it.key());
                if (!rel || rel->toMany)
                    continue;
                ManagedObject *dest = objectOf(d->valueFromNotification(e, rel->index, it.value()));
                const EntityDescription *de = model.entity(rel->destinationEntity);
                const RelationshipDescription *inverse = de ? de->relationship(rel->inverseName) : nullptr;
                // One such set is enough. If a task moved to a folder whose tasks are loaded here,
                // the task gets an object now; it is a fault, so the code below reads it and
                // relinkInverse() puts it in the set.
                if (dest && inverse && ManagedObjectContextPrivate::data(dest)->loadedSet(inverse->index)) {
                    o = d->materialize(e, record.id.pk);
                    break;
                }
            }
            if (!o)
                return;
        }
        if (!o) {
            o = d->materialize(e, record.id.pk);
            isInsert = true;
        }
        Data *od = ManagedObjectContextPrivate::data(o);
        if (od->state == Data::Fault) {
            if (!isInsert) {
                // The saved row is read now, so that no column read before the save stays behind; loaded sets
                // move it from the record its list columns named to the one the store names.
                std::vector<ManagedObject *> before;
                // Collected before fire() replaces the values. There is one entry for each
                // relationship with a column, null where nothing was read, so that the second
                // loop, which filters the same way, can walk the entries in step.
                for (const auto &rel : e->relationships)
                    if (rel.hasColumn())
                        before.push_back(od->listColumnsRead ? objectOf(od->values[size_t(rel.index)]) : nullptr);
                // False means the row is already gone from the store; nothing is linked or
                // announced.
                if (!d->fire(o))
                    return;
                size_t column = 0;
                for (const auto &rel : e->relationships)
                    if (rel.hasColumn())
                        d->relinkInverse(o, rel, before[column++], objectOf(od->values[size_t(rel.index)]));
                d->pending.updated.insert(o);
                return;
            }
            // An inserted record is filled from the notification, so its row need not be read. The
            // object may already exist as a fault, for instance because an earlier record named it
            // as a destination.
            od->state = Data::Loaded;
            od->listColumnsRead = false;
        }
        for (auto it = record.values.cbegin(); it != record.values.cend(); ++it) {
            const int index = d->coordinator->propertyIndex(e, it.key());
            if (index < 0)
                continue;
            if (!e->isAttributeIndex(index)) {
                // Property indexes count the attributes first: for Tasks.tags, 28 less 24
                // attributes gives relationship 4.
                const RelationshipDescription &rel = e->relationships.at(index - e->attributes.size());
                if (rel.toMany) {
                    // Only a many-to-many list is applied; a one-to-many has no storage of its
                    // own, as the link is a column of the member records.
                    if (rel.isManyToMany())
                        applySetList(o, rel, it.value().toList());
                    continue;
                }
            }
            QVariant value = d->valueFromNotification(e, index, it.value());
            if (e->isAttributeIndex(index)) {
                QVariant converted;
                coerce(e->attributes.at(index).type, value, converted);
                value = converted;
            }
            // The true asks to keep an unsaved local change to this property while the stored
            // value is taken over.
            d->takeStoredValue(o, index, value, true);
        }
        // The version has to follow the values just merged; with the old number the object would
        // look out of date against Z_OPT.
        od->version = record.version;
        if (isInsert)
            d->pending.inserted.insert(o);
        else
            d->pending.updated.insert(o);
        // Runs once the values and version are in place, so the hook sees a complete record.
        // Records later in the notification have not been applied yet.
        if (isInsert)
            o->awakeFromFetch();
    };

    for (const auto &record : notification.inserted)
        applyRecord(record, true);
    for (const auto &record : notification.updated)
        applyRecord(record, false);
    // Deletions come last, so links that the records above have just made to a deleted object are
    // cleared as well.
    for (const ObjectID &id : notification.deleted) {
        ManagedObject *o = d->registered(id);
        if (!o)
            continue;
        d->forgetMergedDeletion(o);
        // forgetMergedDeletion() has taken the object out of the pending insertions and updates,
        // so it is announced as deleted alone.
        d->pending.deleted.insert(o);
    }
    d->merging = false;
    // Called once for the whole notification, after the merging flag is down.
    d->schedulePost();
}
