/*
 * Maps a tag's attributes and its tasks onto values that ManagedObject stores by name, converting
 * between plain types, optionals and QVariant on the way.
 */
#include "Tags.h"

#include "Tasks.h"

using namespace RecordValues;

ManagedObject *Tags::create(const EntityDescription *entity, ManagedObjectContext *context)
{
    return new Tags(entity, context);
}

QString Tags::title() const
{
    return stringValue(QStringLiteral("title"));
}
void Tags::setTitle(const QString &title)
{
    setValue(QStringLiteral("title"), title.isNull() ? QVariant() : QVariant(title));
}
bool Tags::deleted() const
{
    return boolValue(QStringLiteral("deleted"));
}
void Tags::setDeleted(bool deleted)
{
    // Only writes the flag; the record itself stays in the context.
    setValue(QStringLiteral("deleted"), deleted);
}
std::optional<bool> Tags::isChecked() const
{
    return optionalValue<bool>(value(QStringLiteral("isChecked")));
}
void Tags::setIsChecked(std::optional<bool> checked)
{
    // An empty optional is passed on too, so the mark can be unset as well as true or false.
    setValue(QStringLiteral("isChecked"), fromOptional(checked));
}
QList<Tasks *> Tags::tasks() const
{
    return castList<Tasks>(toMany(QStringLiteral("tasks")));
}
void Tags::setTasks(const QList<Tasks *> &tasks)
{
    mutableTasks().setMembers(baseList(tasks));
}
