/*
 * Implements the typed accessors on top of ManagedObject's values looked up by key, with a null
 * QVariant standing for no priority.
 */
#include "Priorities.h"

#include "Tasks.h"

using namespace RecordValues;

// Has the signature of a record factory; registerRecordClasses() passes its address to the store.
ManagedObject *Priorities::create(const EntityDescription *entity, ManagedObjectContext *context)
{
    return new Priorities(entity, context);
}

std::optional<int> Priorities::priority() const
{
    return optionalValue<int>(value(QStringLiteral("priority")));
}
void Priorities::setPriority(std::optional<int> priority)
{
    setValue(QStringLiteral("priority"), fromOptional(priority));
}
QList<Tasks *> Priorities::tasks() const
{
    return castList<Tasks>(toMany(QStringLiteral("tasks")));
}
void Priorities::setTasks(const QList<Tasks *> &tasks)
{
    mutableTasks().setMembers(baseList(tasks));
}
