/*
 * Gives typed access to the values of a context record, which are held by name in the base class.
 * Getters convert a stored value to its Qt or optional type and setters convert it back, so the
 * property names must match on both sides. A new record also gets a numbered title and a creation
 * date on insertion.
 */
#include "Contexts.h"

#include "Clock.h"
#include "Tasks.h"

#include <atomic>

using namespace RecordValues;

namespace {
// Not stored: every run numbers its new contexts from 1 again.
std::atomic<int> contextCounter { 1 };
} // namespace

ManagedObject *Contexts::create(const EntityDescription *entity, ManagedObjectContext *context)
{
    return new Contexts(entity, context);
}

QString Contexts::title() const
{
    return stringValue(QStringLiteral("title"));
}
// A null string is passed on as an empty QVariant, while an empty but non-null string is kept as
// text.
void Contexts::setTitle(const QString &title)
{
    setValue(QStringLiteral("title"), title.isNull() ? QVariant() : QVariant(title));
}
std::optional<qint64> Contexts::contextID() const
{
    return optionalValue<qint64>(value(QStringLiteral("contextID")));
}
void Contexts::setContextID(std::optional<qint64> id)
{
    setValue(QStringLiteral("contextID"), fromOptional(id));
}
QString Contexts::notes() const
{
    return stringValue(QStringLiteral("notes"));
}
void Contexts::setNotes(const QString &notes)
{
    setValue(QStringLiteral("notes"), notes.isNull() ? QVariant() : QVariant(notes));
}
QDateTime Contexts::creationDate() const
{
    return dateValue(QStringLiteral("creationDate"));
}
void Contexts::setCreationDate(const QDateTime &date)
{
    setValue(QStringLiteral("creationDate"), fromDate(date));
}
QDateTime Contexts::modifiedDate() const
{
    return dateValue(QStringLiteral("modifiedDate"));
}
void Contexts::setModifiedDate(const QDateTime &date)
{
    setValue(QStringLiteral("modifiedDate"), fromDate(date));
}
bool Contexts::markedForDeletion() const
{
    return boolValue(QStringLiteral("markedForDeletion"));
}
void Contexts::setMarkedForDeletion(bool marked)
{
    setValue(QStringLiteral("markedForDeletion"), marked);
}
// Optional because 0 is a real latitude and must stay distinct from no position.
std::optional<double> Contexts::latitude() const
{
    return optionalValue<double>(value(QStringLiteral("latitude")));
}
void Contexts::setLatitude(std::optional<double> degrees)
{
    setValue(QStringLiteral("latitude"), fromOptional(degrees));
}
std::optional<double> Contexts::longitude() const
{
    return optionalValue<double>(value(QStringLiteral("longitude")));
}
void Contexts::setLongitude(std::optional<double> degrees)
{
    setValue(QStringLiteral("longitude"), fromOptional(degrees));
}
// Three states: yes, no and never set.
std::optional<bool> Contexts::useLocation() const
{
    return optionalValue<bool>(value(QStringLiteral("useLocation")));
}
void Contexts::setUseLocation(std::optional<bool> use)
{
    setValue(QStringLiteral("useLocation"), fromOptional(use));
}
std::optional<bool> Contexts::alwaysShow() const
{
    return optionalValue<bool>(value(QStringLiteral("alwaysShow")));
}
void Contexts::setAlwaysShow(std::optional<bool> always)
{
    setValue(QStringLiteral("alwaysShow"), fromOptional(always));
}

QList<Tasks *> Contexts::tasks() const
{
    return castList<Tasks>(toMany(QStringLiteral("tasks")));
}
// Replaces the members through the mutable set instead of writing a value under the key.
void Contexts::setTasks(const QList<Tasks *> &tasks)
{
    mutableTasks().setMembers(baseList(tasks));
}

// Only looks at the number the next insertion would take; asking does not use it up.
int Contexts::nextContextNumber()
{
    return contextCounter.load();
}

void Contexts::awakeFromInsert()
{
    // fetch_add answers the number before the increment, so the first record becomes "New Context
    // #1" and the counter moves to 2. Taking and raising it in one step keeps two threads from
    // sharing a number.
    setTitle(QStringLiteral("New Context #") + QString::number(contextCounter.fetch_add(1)));
    setCreationDate(Clock::now());
}
