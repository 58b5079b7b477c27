/*
 * Reads and writes a smart folder's attributes by name through the generic ManagedObject value
 * calls, and puts priority at 2 both when a record is inserted and when it is fetched.
 */
#include "SmartFolder.h"

using namespace RecordValues;

ManagedObject *SmartFolder::create(const EntityDescription *entity, ManagedObjectContext *context)
{
    return new SmartFolder(entity, context);
}

QString SmartFolder::title() const
{
    return stringValue(QStringLiteral("title"));
}
void SmartFolder::setTitle(const QString &title)
{
    // A null string becomes an invalid QVariant, while an empty string that is not null is kept as
    // an empty string.
    setValue(QStringLiteral("title"), title.isNull() ? QVariant() : QVariant(title));
}
QByteArray SmartFolder::predicateData() const
{
    return value(QStringLiteral("predicateData")).toByteArray();
}
void SmartFolder::setPredicateData(const QByteArray &data)
{
    setValue(QStringLiteral("predicateData"), data.isNull() ? QVariant() : QVariant(data));
}
std::optional<int> SmartFolder::priority() const
{
    return optionalValue<int>(value(QStringLiteral("priority")));
}
void SmartFolder::setPriority(std::optional<int> priority)
{
    setValue(QStringLiteral("priority"), fromOptional(priority));
}

void SmartFolder::awakeFromInsert()
{
    setPriority(2);
}

// A fetched priority of 5, or none at all, reads as 2 afterwards: an empty optional also compares
// unequal to 2.
void SmartFolder::awakeFromFetch()
{
    // Loading must not make the record dirty, so the fixed value is written without announcing a change.
    if (priority() != 2)
        setPrimitiveValue(QStringLiteral("priority"), 2);
}
