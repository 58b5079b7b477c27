// Changes to records: the snapshots a change needs, both sides of every relationship kept in step, undo, and
// stored values arriving from outside (conflicts, merges).
#include "ManagedObjectContext.h"

#include "Logging.h"
#include "ManagedObjectContextPrivate.h"

#include <QCoreApplication>
#include <QEvent>

using namespace brevion;
using namespace brevion::store;
using Data = ManagedObjectContextPrivate::Data;

// ---------------------------------------------------------------------------------------------------------------
// Private: changes

void ManagedObjectContextPrivate::willChange(ManagedObject *o)
{
    // Has to run before a value is overwritten. The first change copies the values as last stored
    // and later ones keep that copy; a new record has no stored state, so it gets none.
    Data *d = data(o);
    if (!d->committed && !d->inserted)
        d->committed = std::make_unique<std::vector<QVariant>>(d->values);
}

// To-many sets are snapshotted one by one, apart from the column values, so editing one set does
// not copy the others.
void ManagedObjectContextPrivate::willChangeSet(ManagedObject *o, Data::ToManySet &set)
{
    if (!set.committed && !data(o)->inserted)
        set.committed = std::make_unique<QSet<ManagedObject *>>(set.members);
}

void ManagedObjectContextPrivate::noteUpdated(ManagedObject *o, bool announce)
{
    Data *d = data(o);
    if (d->deleted)
        return;
    if (!d->inserted && !d->updated) {
        d->updated = true;
        updated.insert(o);
    }
    // A record whose insertion was already announced reports later edits as updates, so views see changes to new
    // records before they are first saved; within the turn of its insertion the insertion says it all.
    if (announce && !pending.inserted.contains(o)) {
        pending.updated.insert(o);
        schedulePost();
    }
}

// While eventPosted is set further calls do nothing, so a run of many edits leads to a single
// event.
void ManagedObjectContextPrivate::schedulePost()
{
    if (eventPosted)
        return;
    eventPosted = true;
    QCoreApplication::postEvent(q, new QEvent(processChangesEventType()));
}

void ManagedObjectContextPrivate::recordUndo(std::function<void()> action)
{
    // Changes taken over during a merge are not the user's own and must not become undo steps.
    if (!undoManager || merging || !undoManager->isUndoRegistrationEnabled())
        return;
    // Opens a group only when none is open and no undo or redo is running. undoGroupOpen records
    // that the context opened it, and the scheduled event marks the end of the turn.
    if (!undoManager->isUndoing() && !undoManager->isRedoing() && undoManager->groupingLevel() == 0) {
        undoManager->beginUndoGrouping();
        undoGroupOpen = true;
        schedulePost();
    }
    undoManager->registerUndo(std::move(action));
}

// Moving o from A to B takes it out of A's loaded inverse set, puts it into B's, marks all three
// records updated and registers an undo that points o back at A.
void ManagedObjectContextPrivate::setToOne(
    ManagedObject *o, const RelationshipDescription &rel, ManagedObject *destination)
{
    Data *d = data(o);
    // Clearing the relationship is still allowed on a deleted record; only a new destination is
    // refused.
    if (d->deleted && destination) {
        qCWarning(lcStore) << "Change of" << rel.name << "on a deleted record ignored";
        return;
    }
    fire(o);
    QVariant &slot = d->values[size_t(rel.index)];
    ManagedObject *old = objectOf(slot);
    // Returning before willChange keeps an assignment of the same value from creating a snapshot,
    // an undo step or an update.
    if (old == destination)
        return;
    willChange(o);
    slot = destination ? QVariant::fromValue<ManagedObject *>(destination) : QVariant();
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
    const RelationshipDescription *inverse = dest ? dest->relationship(rel.inverseName) : nullptr;
    if (inverse && inverse->toMany) {
        if (old) {
            // An inverse set that is not loaded is left alone instead of being loaded for this
            // edit; its owner is still marked updated.
            if (Data::ToManySet *set = data(old)->loadedSet(inverse->index)) {
                willChangeSet(old, *set);
                set->members.remove(o);
            }
            noteUpdated(old);
        }
        if (destination) {
            if (Data::ToManySet *set = data(destination)->loadedSet(inverse->index)) {
                willChangeSet(destination, *set);
                set->members.insert(o);
            }
            noteUpdated(destination);
        }
    }
    const QString key = rel.name;
    recordUndo([o, key, old] { o->setToOne(key, old); });
    noteUpdated(o);
}

void ManagedObjectContextPrivate::addToSet(
    ManagedObject *owner, const RelationshipDescription &rel, ManagedObject *member, bool record)
{
    if (data(owner)->deleted || data(member)->deleted) {
        qCWarning(lcStore) << "Relationship change with a deleted record ignored";
        return;
    }
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
    const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
    if (inverse && !inverse->toMany) {
        // One-to-many: the member's to-one side is the truth; setting it updates this set too.
        setToOne(member, *inverse, owner);
        return;
    }
    // Here the inverse is to-many or absent, so no to-one value holds the link and the sets
    // themselves are edited, loaded first if necessary.
    Data::ToManySet &set = loadToMany(owner, rel);
    if (set.members.contains(member))
        return;
    willChangeSet(owner, set);
    set.members.insert(member);
    if (inverse) {
        Data::ToManySet &other = loadToMany(member, *inverse);
        willChangeSet(member, other);
        other.members.insert(owner);
        noteUpdated(member);
    }
    if (record) {
        // The closure keeps a pointer to the description, which must therefore live as long as the
        // undo stack. Passing true makes the reverse call register its own opposite, which gives
        // redo.
        const RelationshipDescription *relp = &rel;
        recordUndo([this, owner, relp, member] { removeFromSet(owner, *relp, member, true); });
    }
    noteUpdated(owner);
}

void ManagedObjectContextPrivate::removeFromSet(
    ManagedObject *owner, const RelationshipDescription &rel, ManagedObject *member, bool record)
{
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
    const RelationshipDescription *inverse = dest->relationship(rel.inverseName);
    if (inverse && !inverse->toMany) {
        fire(member);
        // Only clears the link if the member still belongs to this owner. Removing it from A after
        // it has moved to B must not detach it from B.
        if (objectOf(data(member)->values[size_t(inverse->index)]) == owner)
            setToOne(member, *inverse, nullptr);
        return;
    }
    Data::ToManySet &set = loadToMany(owner, rel);
    if (!set.members.contains(member))
        return;
    willChangeSet(owner, set);
    set.members.remove(member);
    if (inverse) {
        Data::ToManySet &other = loadToMany(member, *inverse);
        willChangeSet(member, other);
        other.members.remove(owner);
        noteUpdated(member);
    }
    if (record) {
        const RelationshipDescription *relp = &rel;
        recordUndo([this, owner, relp, member] { addToSet(owner, *relp, member, true); });
    }
    noteUpdated(owner);
}

// Compares with the snapshot instead of trusting the updated flag, so a value changed from 1 to 2
// and back to 1 is no change. A record without a snapshot reports false.
bool ManagedObjectContextPrivate::hasColumnChanges(const ManagedObject *o) const
{
    const Data *d = data(o);
    if (!d->committed)
        return false;
    const EntityDescription *e = o->m_entity;
    for (int i = 0; i < e->propertyCount(); ++i) {
        // Property indexes run through the attributes first, then the relationships: with 3
        // attributes, index 4 is relationship 1. To-many relationships are skipped because they
        // have no column value of their own.
        if (!e->isAttributeIndex(i) && e->relationships.at(i - e->attributes.size()).toMany)
            continue;
        if (!sameValue(d->values[size_t(i)], (*d->committed)[size_t(i)]))
            return true;
    }
    return false;
}

void ManagedObjectContextPrivate::undelete(ManagedObject *o)
{
    Data *d = data(o);
    if (!d->deleted)
        return;
    d->deleted = false;
    if (graveyard.contains(o)) {
        // An unsaved insert that was deleted, or a record whose deletion was saved since: it comes back as a new
        // insert (with a new identity in the second case).
        graveyard.remove(o);
        // An insert that was never saved has no pk and keeps its temporary identity; anything else
        // gets a fresh one.
        if (o->m_id.pk || !o->m_id.temporary)
            o->m_id = ObjectID { o->m_entity->name, 0, coordinator->nextTemporaryID() };
        byTemporary.insert(o->m_id.temporary, o);
        d->inserted = true;
        d->updated = false;
        // The record is new to the store again, so old snapshots would describe a row that is
        // gone. Dropping them restores the rule that inserted records have none.
        d->committed.reset();
        if (d->toMany)
            for (auto &set : *d->toMany)
                set.committed.reset();
        inserted.insert(o);
        pending.deleted.remove(o);
        pending.inserted.insert(o);
    } else {
        // The deletion was not saved yet, so the record keeps its identity and snapshots. It is
        // announced as an insertion because it reappears for observers.
        deleted.remove(o);
        pending.deleted.remove(o);
        pending.inserted.insert(o);
    }
    // Deleting again is the opposite of this step, so undoing a deletion can itself be redone.
    recordUndo([this, o] { q->deleteObject(o); });
    schedulePost();
}

// ---------------------------------------------------------------------------------------------------------------
// Store values arriving from outside (conflicts, merges)

void ManagedObjectContextPrivate::relinkInverse(
    ManagedObject *o, const RelationshipDescription &rel, ManagedObject *from, ManagedObject *to)
{
    if (from == to)
        return;
    const EntityDescription *dest = coordinator->model().entity(rel.destinationEntity);
    const RelationshipDescription *inverse = dest ? dest->relationship(rel.inverseName) : nullptr;
    if (!inverse || !inverse->toMany)
        return;
    if (from)
        if (Data::ToManySet *set = data(from)->loadedSet(inverse->index)) {
            set->members.remove(o);
            // The snapshot is changed along with the members, so the outside move does not look
            // like a local edit. For the same reason there is no undo step or update mark.
            if (set->committed)
                set->committed->remove(o);
        }
    if (to)
        if (Data::ToManySet *set = data(to)->loadedSet(inverse->index)) {
            set->members.insert(o);
            if (set->committed)
                set->committed->insert(o);
        }
}

// Brings the snapshot up to date and, unless a local edit is to be kept, the current value too.
// With snapshot 1, local value 2 and stored value 3, keeping leaves 2 over a snapshot of 3;
// otherwise both become 3.
void ManagedObjectContextPrivate::takeStoredValue(
    ManagedObject *o, int index, const QVariant &stored, bool keepLocalChange)
{
    Data *d = data(o);
    // Must be worked out before the snapshot is overwritten below, or the local edit would be
    // measured against the incoming value.
    const bool locallyChanged = d->committed && !sameValue(d->values[size_t(index)], (*d->committed)[size_t(index)]);
    if (d->committed)
        (*d->committed)[size_t(index)] = stored;
    if (locallyChanged && keepLocalChange)
        return;
    if (!o->m_entity->isAttributeIndex(index)) {
        const RelationshipDescription &rel = o->m_entity->relationships.at(index - o->m_entity->attributes.size());
        // Runs while the slot still holds the old destination, which is needed to take o out of
        // that record's set.
        relinkInverse(o, rel, objectOf(d->values[size_t(index)]), objectOf(stored));
    }
    d->values[size_t(index)] = stored;
}
