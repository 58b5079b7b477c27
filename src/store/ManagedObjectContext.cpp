/*
 * Keeps one object per record identity in a context and tracks what changed, in two separate sets
 * of books. The inserted, updated and deleted sets hold what differs from the store until a save,
 * rollback or reset; the pending sets hold what has not been announced yet, and
 * processPendingChanges hands them out when the posted event arrives or a save begins. Objects
 * enter through insertNewObject or materialize and are loaded by fire. Those that drop out of the
 * identity maps move to the graveyard, so raw pointers held by undo actions stay valid until reset
 * or destruction frees them.
 */
#include "ManagedObjectContext.h"

#include "Logging.h"
#include "ManagedObjectContextPrivate.h"
#include "SaveTransaction.h"

#include <QCoreApplication>
#include <QEvent>

using namespace brevion;
using namespace brevion::store;
using Data = ManagedObjectContextPrivate::Data;

namespace {
// Queued signal delivery, as between contexts on different threads, copies arguments by metatype,
// so these types must be known before a context emits. The static initialiser runs the
// registration once per process, however many contexts are made.
void registerTypes()
{
    static const bool done = [] {
        qRegisterMetaType<ObjectID>();
        qRegisterMetaType<SaveNotification>();
        qRegisterMetaType<ObjectsDidChange>();
        return true;
    }();
    Q_UNUSED(done);
}
} // namespace

// The number is allocated on the first call and kept, so whoever posts the event and event(),
// which compares against it, agree on the same type.
QEvent::Type brevion::store::processChangesEventType()
{
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

// ---------------------------------------------------------------------------------------------------------------
// Private: the identity map

ManagedObjectContextPrivate::ManagedObjectContextPrivate(ManagedObjectContext *q, PersistentStoreCoordinator *c)
    : q(q)
    , coordinator(c)
{
    registerTypes();
    if (coordinator) {
        // With a coordinator, the per-entity containers filled here share one index, the entity's
        // position in the model, which is what entityOrdinal returns. They have to stay the same
        // length and in the same order.
        db = coordinator->openConnection(&openError);
        const auto &entities = coordinator->model().entities();
        byPk.resize(size_t(entities.size()));
        selectColumnCache.resize(byPk.size());
        for (const EntityDescription &e : entities) {
            std::vector<const EntityDescription *> destinations;
            // Only relationships with a column add a destination, so positions in this list count
            // those alone and are not relationship indexes.
            for (const auto &r : e.relationships)
                if (r.hasColumn())
                    destinations.push_back(coordinator->model().entity(r.destinationEntity));
            toOneDestinations.push_back(std::move(destinations));
        }
    } else {
        openError = Error(Error::StoreDomain, Error::NoStore, tr("There is no store to read from or write to."));
    }
    statements.setDatabase(db);
}

ManagedObjectContextPrivate::~ManagedObjectContextPrivate()
{
    // The context owns its records: the identity maps and the graveyard hold each one exactly once.
    for (auto &map : byPk)
        qDeleteAll(map);
    qDeleteAll(byTemporary);
    qDeleteAll(graveyard);
    // Cached statements go before the connection: sqlite3_close_v2 merely defers the close while
    // prepared statements remain open.
    statements.clear();
    sqlite3_close_v2(db);
}

// Logs even when the caller passed no error object, so a failure whose result is ignored still
// leaves a trace.
void ManagedObjectContextPrivate::fail(Error *error, int code, const QString &description) const
{
    qCWarning(lcStore) << "Store error" << code << description;
    if (error)
        *error = Error(Error::StoreDomain, code, description);
}

// Works by pointer distance, so the description must be the element inside the model's own list; a
// copy would give a meaningless index. The third entity, for example, gives 2.
int ManagedObjectContextPrivate::entityOrdinal(const EntityDescription *entity) const
{
    const auto &entities = coordinator->model().entities();
    const qsizetype i = entity - entities.constData();
    Q_ASSERT(i >= 0 && i < entities.size());
    return int(i);
}

ManagedObject *ManagedObjectContextPrivate::registered(const ObjectID &id) const
{
    if (id.isNull() || !coordinator)
        return nullptr;
    // A row id of 0 marks a record not saved yet, which is found by its temporary number alone,
    // whatever its entity.
    if (id.pk == 0)
        return byTemporary.value(id.temporary);
    const EntityDescription *entity = coordinator->model().entity(id.entity);
    return entity ? byPk[size_t(entityOrdinal(entity))].value(id.pk) : nullptr;
}

ManagedObject *ManagedObjectContextPrivate::createObject(const EntityDescription *entity)
{
    return createObject(entity, managedObjectFactory(entity->name));
}

// Falls back to a plain ManagedObject when no factory is given or the factory answers null, so the
// result is never null.
ManagedObject *ManagedObjectContextPrivate::createObject(const EntityDescription *entity, ManagedObjectFactory factory)
{
    if (factory) {
        if (ManagedObject *o = factory(entity, q))
            return o;
    }
    return new ManagedObject(entity, q);
}

// Answers the registered object or registers a new one, without asking the store whether the row
// exists. Callers that need certainty must load it afterwards, as existingObjectWithID does with
// fire.
ManagedObject *ManagedObjectContextPrivate::materialize(const EntityDescription *entity, qint64 pk)
{
    auto &map = byPk[size_t(entityOrdinal(entity))];
    if (ManagedObject *o = map.value(pk))
        return o;
    ManagedObject *o = createObject(entity);
    o->m_id = ObjectID { entity->name, pk, 0 };
    map.insert(pk, o);
    return o;
}

// Chooses the map by the identity the record has now, so it must run while m_id is still the one
// it was registered under. It frees nothing: the caller has to take over ownership, as bury does.
void ManagedObjectContextPrivate::unregister(ManagedObject *o)
{
    const ObjectID id = o->m_id;
    if (id.pk)
        byPk[size_t(entityOrdinal(o->m_entity))].remove(id.pk);
    else
        byTemporary.remove(id.temporary);
    inserted.remove(o);
    updated.remove(o);
    deleted.remove(o);
}

void ManagedObjectContextPrivate::bury(ManagedObject *o)
{
    unregister(o);
    graveyard.insert(o);
}

// ---------------------------------------------------------------------------------------------------------------
// ManagedObjectContext

ManagedObjectContext::ManagedObjectContext(PersistentStoreCoordinator *coordinator, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<ManagedObjectContextPrivate>(this, coordinator))
{
    if (!d->db)
        qCWarning(lcStore) << "Context without a store connection:" << d->openError.toString();
}

ManagedObjectContext::~ManagedObjectContext()
{
    // The manager is not owned and may outlive the context, while its actions capture this context
    // and its records by raw pointer.
    if (d->undoManager)
        d->undoManager->removeAllActions();
}

PersistentStoreCoordinator *ManagedObjectContext::persistentStoreCoordinator() const
{
    return d->coordinator;
}

void ManagedObjectContext::setMergePolicy(MergePolicy policy)
{
    d->mergePolicy = policy;
}

ManagedObjectContext::MergePolicy ManagedObjectContext::mergePolicy() const
{
    return d->mergePolicy;
}

UndoManager *ManagedObjectContext::undoManager() const
{
    return d->undoManager;
}

void ManagedObjectContext::setUndoManager(UndoManager *manager)
{
    // The outgoing manager's actions point into this context, so they are dropped; setting the
    // same manager again keeps them.
    if (d->undoManager && d->undoManager != manager)
        d->undoManager->removeAllActions();
    d->undoManager = manager;
    d->undoGroupOpen = false;
}

ManagedObject *ManagedObjectContext::insertNewObject(const QString &entityName)
{
    const EntityDescription *entity = d->coordinator ? d->coordinator->model().entity(entityName) : nullptr;
    if (!entity) {
        qCWarning(lcStore) << "Cannot insert a record of unknown entity" << entityName;
        return nullptr;
    }
    ManagedObject *o = d->createObject(entity);
    Data *od = ManagedObjectContextPrivate::data(o);
    o->m_id = ObjectID { entity->name, 0, d->coordinator->nextTemporaryID() };
    for (const auto &a : entity->attributes) {
        QVariant value;
        coerce(a.type, a.defaultValue, value);
        od->values[size_t(a.index)] = value;
    }
    // There is no row to fetch for a new record, so it counts as loaded at once and its defaults
    // are its values.
    od->state = Data::Loaded;
    od->inserted = true;
    d->byTemporary.insert(o->m_id.temporary, o);
    d->inserted.insert(o);
    d->pending.inserted.insert(o);
    d->schedulePost();
    d->recordUndo([this, o] { deleteObject(o); });
    // The hook runs last, when the record already has its identity, its defaults and its place in
    // the change sets, so it can set values like any other code.
    o->awakeFromInsert();
    return o;
}

void ManagedObjectContext::deleteObject(ManagedObject *object)
{
    if (!object || object->m_context != this)
        return;
    Data *od = ManagedObjectContextPrivate::data(object);
    if (od->deleted)
        return;
    // The row has to be loaded first, because the loop below reads the relationships from the
    // stored values.
    d->fire(object);
    // Relationships to the record go first (each undoable), so undoing the deletion restores them.
    for (const auto &rel : object->m_entity->relationships) {
        if (!rel.toMany) {
            if (objectOf(od->values[size_t(rel.index)]))
                d->setToOne(object, rel, nullptr);
            continue;
        }
        // Iterates over a copy, since removeFromSet changes the member set during the loop.
        const auto members = d->loadToMany(object, rel).members;
        for (ManagedObject *member : members)
            d->removeFromSet(object, rel, member, true);
    }
    od->deleted = true;
    // A record that was never saved has no row to delete, so it is buried at once and does not
    // enter the deleted set. A saved one stays registered and waits there for the next save.
    if (od->inserted) {
        od->inserted = false;
        d->bury(object);
        // If the insertion has not been announced yet, it is withdrawn instead of being followed
        // by a deletion.
        if (!d->pending.inserted.remove(object))
            d->pending.deleted.insert(object);
    } else {
        // Leaves the updated set, so that the record is listed as deleted only and not as an edit
        // too.
        od->updated = false;
        d->updated.remove(object);
        d->deleted.insert(object);
        d->pending.updated.remove(object);
        if (!d->pending.inserted.remove(object))
            d->pending.deleted.insert(object);
    }
    // Recorded after the relationship steps, so an undo that runs backwards revives the record
    // before it restores its relationships.
    d->recordUndo([p = d.get(), object] { p->undelete(object); });
    d->schedulePost();
}

ManagedObject *ManagedObjectContext::existingObjectWithID(const ObjectID &id, Error *error)
{
    if (id.isNull() || !d->coordinator || !d->coordinator->model().entity(id.entity)) {
        d->fail(error, Error::QueryFailed, tr("There is no such record."));
        return nullptr;
    }
    ManagedObject *o = d->registered(id);
    // Only an identity with a row id can be materialised; a temporary one exists solely as a
    // registered object.
    if (!o && id.pk) {
        o = d->materialize(d->coordinator->model().entity(id.entity), id.pk);
    }
    // A record marked deleted counts as absent already, before the save removes its row.
    if (!o || ManagedObjectContextPrivate::data(o)->deleted) {
        d->fail(error, Error::QueryFailed, tr("There is no such record."));
        return nullptr;
    }
    if (!d->fire(o)) {
        // A dangling identity: forget it so a later insert with that row id is not confused with it.
        if (ManagedObjectContextPrivate::data(o)->state == Data::Missing
            && !ManagedObjectContextPrivate::data(o)->updated)
            d->bury(o);
        d->fail(error, Error::QueryFailed, tr("There is no such record."));
        return nullptr;
    }
    return o;
}

ManagedObject *ManagedObjectContext::objectWithURI(const QUrl &uri)
{
    if (!d->coordinator)
        return nullptr;
    const ObjectID id = d->coordinator->objectIDForURIRepresentation(uri);
    if (id.isNull())
        return nullptr;
    if (ManagedObject *o = d->registered(id)) {
        const Data *od = ManagedObjectContextPrivate::data(o);
        if (od->state == Data::Loaded && !od->deleted)
            return o;
    }
    // A temporary identity has no row to query, so if no live object was found above there is
    // nothing left to try.
    if (!id.pk)
        return nullptr;
    return existingObjectWithID(id);
}

// Includes saved records that are marked deleted but not yet saved as such, and ones not loaded
// yet; buried records are left out.
QList<ManagedObject *> ManagedObjectContext::registeredObjects() const
{
    QList<ManagedObject *> out;
    for (const auto &map : d->byPk)
        for (ManagedObject *o : map)
            out << o;
    for (ManagedObject *o : std::as_const(d->byTemporary))
        out << o;
    return out;
}

// Looks at unsaved changes, not unannounced ones: a refresh that finds no local edits leaves
// something to announce while this stays false.
bool ManagedObjectContext::hasChanges() const
{
    return !d->inserted.isEmpty() || !d->updated.isEmpty() || !d->deleted.isEmpty();
}

QSet<ManagedObject *> ManagedObjectContext::insertedObjects() const
{
    return d->inserted;
}

QSet<ManagedObject *> ManagedObjectContext::updatedObjects() const
{
    return d->updated;
}

QSet<ManagedObject *> ManagedObjectContext::deletedObjects() const
{
    return d->deleted;
}

// ---------------------------------------------------------------------------------------------------------------
// Announcing

void ManagedObjectContext::processPendingChanges()
{
    // Cleared before anything is emitted, so a change made by a slot can post a new event for the
    // next round.
    d->eventPosted = false;
    // Closes the undo group opened for the changes since the last call, which makes them one undo
    // step. The level check avoids ending a group that has already been closed.
    if (d->undoGroupOpen) {
        d->undoGroupOpen = false;
        if (d->undoManager && d->undoManager->groupingLevel() > 0)
            d->undoManager->endUndoGrouping();
    }
    if (d->pending.inserted.isEmpty() && d->pending.updated.isEmpty() && d->pending.deleted.isEmpty())
        return;
    // The sets are taken out and replaced before the signal, so changes made by slots collect in a
    // fresh set instead of altering the one being delivered.
    ObjectsDidChange changes = std::move(d->pending);
    d->pending = ObjectsDidChange();
    // Insertion and deletion both outrank an update: a record inserted and then edited in the same
    // round is announced as inserted only.
    for (ManagedObject *o : std::as_const(changes.inserted))
        changes.updated.remove(o);
    for (ManagedObject *o : std::as_const(changes.deleted))
        changes.updated.remove(o);
    Q_EMIT objectsDidChange(changes);
}

bool ManagedObjectContext::event(QEvent *event)
{
    if (event->type() == processChangesEventType()) {
        processPendingChanges();
        return true;
    }
    return QObject::event(event);
}

// ---------------------------------------------------------------------------------------------------------------
// Saving

bool ManagedObjectContext::save(Error *error)
{
    // Announcing first lets slots make their follow-up changes in time for this save, and closes
    // the open undo group. With nothing to write, the call then succeeds without emitting didSave.
    processPendingChanges();
    if (!hasChanges())
        return true;
    if (!d->db) {
        d->fail(error, Error::SaveFailed, tr("The changes could not be saved: there is no store."));
        return false;
    }
    SaveNotification note;
    // The transaction fills the notification, which goes out only after it has succeeded.
    if (!ManagedObjectContextPrivate::SaveTransaction(*d).run(note, error))
        return false;
    Q_EMIT didSave(note);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Rollback, reset, refresh

void ManagedObjectContext::rollback()
{
    // Inserted records vanish, edited ones take their saved values back, deleted ones return.
    const QList<ManagedObject *> inserts(d->inserted.cbegin(), d->inserted.cend());
    // Walks a copied list because bury removes each record from the inserted set.
    for (ManagedObject *o : inserts) {
        Data *od = ManagedObjectContextPrivate::data(o);
        // Marking the record deleted makes a later deleteObject on a pointer still held elsewhere
        // return at once.
        od->inserted = false;
        od->deleted = true;
        d->bury(o);
        if (!d->pending.inserted.remove(o))
            d->pending.deleted.insert(o);
    }
    for (ManagedObject *o : std::as_const(d->updated)) {
        Data *od = ManagedObjectContextPrivate::data(o);
        // The saved values exist only if the record was changed since its last save or fetch;
        // without them the current values already stand.
        if (od->committed)
            od->values = std::move(*od->committed);
        od->committed.reset();
        od->updated = false;
        d->pending.updated.insert(o);
    }
    for (ManagedObject *o : std::as_const(d->deleted)) {
        Data *od = ManagedObjectContextPrivate::data(o);
        od->deleted = false;
        if (od->committed)
            od->values = std::move(*od->committed);
        od->committed.reset();
        // The record is back, so a deletion not yet announced is withdrawn and observers are told
        // to reread it as updated.
        d->pending.deleted.remove(o);
        d->pending.updated.insert(o);
    }
    d->inserted.clear();
    d->updated.clear();
    d->deleted.clear();
    // Loaded to-many sets are rebuilt from the store on next access.
    for (ManagedObject *o : registeredObjects())
        ManagedObjectContextPrivate::data(o)->toMany.reset();
    // The recorded actions describe steps between states that no longer exist.
    if (d->undoManager)
        d->undoManager->removeAllActions();
    d->undoGroupOpen = false;
    d->schedulePost();
}

// Frees the records themselves, buried ones included, so every ManagedObject pointer taken from
// this context is dangling afterwards. Undo actions go first because they hold such pointers.
void ManagedObjectContext::reset()
{
    if (d->undoManager)
        d->undoManager->removeAllActions();
    d->undoGroupOpen = false;
    for (auto &map : d->byPk) {
        qDeleteAll(map);
        map.clear();
    }
    qDeleteAll(d->byTemporary);
    d->byTemporary.clear();
    qDeleteAll(d->graveyard);
    d->graveyard.clear();
    d->inserted.clear();
    d->updated.clear();
    d->deleted.clear();
    // Drops unannounced changes, whose pointers have just been freed. An event already posted then
    // finds nothing to announce.
    d->pending = ObjectsDidChange();
}

void ManagedObjectContext::refreshObject(ManagedObject *object, bool mergeChanges)
{
    if (!object || object->m_context != this)
        return;
    Data *od = ManagedObjectContextPrivate::data(object);
    // A record that was never saved has no row to read back.
    if (od->inserted || !object->m_id.pk)
        return;
    std::vector<QVariant> stored;
    qint64 version = 0;
    if (!d->readStoredRow(object->m_entity, object->m_id.pk, stored, version)) {
        qCDebug(lcStore) << "Refresh of a record that is no longer in the store";
        return;
    }
    // A record not loaded yet has no local values to reconcile, so the row is simply adopted and
    // nothing is announced.
    if (od->state != Data::Loaded) {
        od->values = std::move(stored);
        od->version = version;
        od->state = Data::Loaded;
        od->listColumnsRead = false;
        return;
    }
    const EntityDescription *e = object->m_entity;
    // Property indexes run through the attributes first and then the relationships: with 5
    // attributes, index 6 is relationship 1. To-many relationships are skipped, as their members
    // are not a value in the row.
    for (int i = 0; i < e->propertyCount(); ++i) {
        if (!e->isAttributeIndex(i) && e->relationships.at(i - e->attributes.size()).toMany)
            continue;
        d->takeStoredValue(object, i, stored[size_t(i)], mergeChanges);
    }
    // Taken over together with the values, so the record's version matches the row it was just
    // compared with.
    od->version = version;
    // Without merging, the local edits are gone, so the saved copy, the loaded sets and the
    // updated mark go too. A record marked deleted keeps that mark.
    if (!mergeChanges) {
        od->committed.reset();
        od->toMany.reset();
        if (od->updated && !od->deleted) {
            od->updated = false;
            d->updated.remove(object);
        }
    }
    d->pending.updated.insert(object);
    d->schedulePost();
}
