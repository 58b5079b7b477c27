/*
 * Carries tasks between the service's GtdTask form and the store's Tasks records, in both
 * directions. Incoming data is written in a fixed order: plain fields first, then the tags through
 * applyTags, and last the links to related records, which DataUtilities picks by number. Outgoing
 * data reads those numbers back from the linked records, with 0 for a missing link. contextLookup
 * gives the task reader a title-to-contextID function that remembers its answers.
 */
#include "GtdConversions.h"

#include "store/Clock.h"
#include "store/Contexts.h"
#include "store/DataUtilities.h"
#include "store/Folders.h"
#include "store/ManagedObjectContext.h"
#include "store/Priorities.h"
#include "store/States.h"
#include "store/Tags.h"
#include "store/Tasks.h"

#include <QHash>

#include <memory>

namespace {

// Replaces the task's tags with the named ones, making the missing tags once each; leaves them alone when the
// service task names no tag at all.
void applyTags(const GtdTask &task, Tasks *local, ManagedObjectContext *moc)
{
    QHash<QString, Tags *> index = DataUtilities::getTags(moc).value_or(QHash<QString, Tags *>());
    QList<Tags *> used;
    for (const QString &name : task.tags()) {
        // Empty names are skipped, so a list of nothing but empty names leaves the task's tags as
        // they were, just as an empty list does.
        if (name.isEmpty())
            continue;
        Tags *tag = index.value(name);
        if (!tag) {
            tag = moc->insertNew<Tags>();
            tag->setTitle(name);
            // Indexing the new tag at once lets a repeated name find it: "home", "home" inserts
            // one record, and the test below links it once.
            index.insert(name, tag);
        }
        if (!used.contains(tag))
            used.append(tag);
    }
    if (!used.isEmpty())
        local->setTags(used);
}

} // namespace

Tasks *DataUtilitiesGtd::getToodledoTaskAsLocalTask(const GtdTask &task, ManagedObjectContext *moc)
{
    auto *local = moc->insertNew<Tasks>();
    local->setTaskID(task.taskId());
    local->setTitle(task.title());
    local->setComplete(task.completed());
    // A valid completion date marks the task complete even when the service's completed flag is
    // false.
    if (task.completedDate().isValid()) {
        local->setCompletedDate(task.completedDate());
        local->setComplete(true);
    }
    local->setParentID(task.parentId());
    local->setChildrenCount(int(task.children()));
    local->setContextID(task.context());
    local->setPriority(int(task.priority()));
    local->setStartDate(task.startDate());
    local->setDueDate(task.dueDate());
    local->setModifiedDate(task.modifiedDate());
    local->setCreationDate(task.addedDate());
    local->setLength(int(task.length()));
    local->setTimer(int(task.timer()));
    local->setRepeat(int(task.repeat()));
    local->setRepeatAdvanced(task.repeatAdvanced());
    local->setStar(task.star());
    local->setNotes(task.note());
    applyTags(task, local, moc);
    DataUtilities::addTaskToContextId(task.context(), local, moc);
    DataUtilities::addTaskToPriority(task.priority(), local, moc);
    DataUtilities::addTaskToState(task.status(), local, moc);
    DataUtilities::addTaskToFolder(task.folder(), local, moc);
    return local;
}

void DataUtilitiesGtd::copyToodledoTaskToLocalTask(const GtdTask &task, Tasks *local, ManagedObjectContext *moc)
{
    if (!local)
        return;
    local->setTaskID(task.taskId());
    local->setTitle(task.title());
    local->setComplete(task.completed());
    // Here the flag alone decides, unlike in getToodledoTaskAsLocalTask: an open task leaves the
    // stored completion date untouched.
    if (task.completed())
        local->setCompletedDate(task.completedDate());
    local->setParentID(task.parentId());
    local->setChildrenCount(int(task.children()));
    local->setContextID(task.context());
    local->setState(int(task.status()));
    local->setStartDate(task.startDate());
    local->setDueDate(task.dueDate());
    local->setLength(int(task.length()));
    local->setTimer(int(task.timer()));
    local->setStar(task.star());
    local->setNotes(task.note());
    applyTags(task, local, moc);
    DataUtilities::addTaskToContextId(task.context(), local, moc);
    DataUtilities::addTaskToPriority(task.priority(), local, moc);
    DataUtilities::addTaskToState(task.status(), local, moc);
}

GtdTask DataUtilitiesGtd::copyLocalTaskToToodledoTask(const Tasks *local)
{
    GtdTask task;
    if (!local)
        return task;
    // A record without a service id is given 0, the same value a fresh GtdTask starts with.
    task.setTaskId(local->taskID().value_or(0));
    task.setTitle(local->title());
    task.setCompleted(local->complete());
    if (task.completed())
        task.setCompletedDate(Clock::now());
    task.setParentId(local->parentID().value_or(0));
    task.setChildren(local->childrenCount().value_or(0));
    // The numbers come from the linked records, not from the task's own contextID, priority or
    // state fields. Without a link, or when the linked record has no number, the value is 0.
    const Contexts *context = local->contexts();
    task.setContext(context ? context->contextID().value_or(0) : 0);
    const Priorities *priority = local->priorities();
    task.setPriority(priority ? priority->priority().value_or(0) : 0);
    const States *state = local->states();
    task.setStatus(state ? state->stateID().value_or(0) : 0);
    const Folders *folder = local->folders();
    task.setFolder(folder ? folder->folderID().value_or(0) : 0);
    task.setStartDate(local->startDate());
    task.setDueDate(local->dueDate());
    task.setAddedDate(Clock::now());
    task.setLength(local->length().value_or(0));
    task.setTimer(local->timer().value_or(0));
    task.setStar(local->star());
    task.setNote(local->notes());
    QStringList tags;
    for (const Tags *tag : local->tags())
        tags << tag->title();
    task.setTags(tags);
    return task;
}

TDTasksParser::ContextLookup DataUtilitiesGtd::contextLookup(ManagedObjectContext *moc)
{
    // The returned function and its copies share this cache through the shared_ptr, which keeps it
    // alive after this call returns. moc is captured as a bare pointer, so it must outlive them.
    auto cache = std::make_shared<QHash<QString, qint64>>();
    return [moc, cache](const QString &title) -> qint64 {
        const auto it = cache->constFind(title);
        if (it != cache->constEnd())
            return *it;
        const Contexts *context = moc ? DataUtilities::getContextByTitle(title, moc) : nullptr;
        const qint64 id = context ? context->contextID().value_or(0) : 0;
        // Misses are stored too, as 0, so an unknown title costs one fetch. A context that gets
        // this title later goes unnoticed by the same lookup.
        cache->insert(title, id);
        return id;
    };
}
