/*
 * Gives typed access to a status record's name, number and tasks over values that ManagedObject
 * keeps by name.
 */
#include "States.h"

#include "Tasks.h"

using namespace RecordValues;

ManagedObject *States::create(const EntityDescription *entity, ManagedObjectContext *context)
{
    return new States(entity, context);
}

QString States::state() const
{
    return stringValue(QStringLiteral("state"));
}
void States::setState(const QString &state)
{
    // A null string is written as an invalid QVariant, an empty one as an empty string.
    setValue(QStringLiteral("state"), state.isNull() ? QVariant() : QVariant(state));
}
std::optional<int> States::stateID() const
{
    return optionalValue<int>(value(QStringLiteral("stateID")));
}
void States::setStateID(std::optional<int> id)
{
    setValue(QStringLiteral("stateID"), fromOptional(id));
}
QList<Tasks *> States::tasks() const
{
    return castList<Tasks>(toMany(QStringLiteral("tasks")));
}
void States::setTasks(const QList<Tasks *> &tasks)
{
    // Goes through the same mutable set that mutableTasks() hands out, after turning the list into
    // base class pointers.
    mutableTasks().setMembers(baseList(tasks));
}
