/*
 * Serves each task value from the record's keyed storage, so the class holds no fields of its own
 * and a getter asks the record on each call. Scalars pass through value() and setValue() or their
 * typed helpers, single links through toOne() and setToOne(), and tags through a set of records. A
 * setter here writes just its own key, so a caller that changes two related values must write
 * both. New tasks get their first values in awakeFromInsert(), through these same setters. Getter
 * and setter must spell a key alike, which the compiler can't check.
 */
#include "Tasks.h"

#include "Clock.h"
#include "Contexts.h"
#include "DataUtilities.h"
#include "Folders.h"
#include "Priorities.h"
#include "States.h"
#include "Tags.h"

#include <QCoreApplication>

using namespace RecordValues;

// Returns a heap object as its base type and sets no defaults; those come from awakeFromInsert().
// Nothing in this class deletes the object.
ManagedObject *Tasks::create(const EntityDescription *entity, ManagedObjectContext *context)
{
    return new Tasks(entity, context);
}

QString Tasks::title() const
{
    return stringValue(QStringLiteral("title"));
}
void Tasks::setTitle(const QString &title)
{
    // A null string is stored as an empty variant, because QVariant(QString()) would be a valid
    // variant that holds a string. An empty but non-null text such as "" is still stored as text.
    // The other text setters keep the same rule.
    setValue(QStringLiteral("title"), title.isNull() ? QVariant() : QVariant(title));
}
QString Tasks::notes() const
{
    return stringValue(QStringLiteral("notes"));
}
void Tasks::setNotes(const QString &notes)
{
    setValue(QStringLiteral("notes"), notes.isNull() ? QVariant() : QVariant(notes));
}
QDateTime Tasks::creationDate() const
{
    return dateValue(QStringLiteral("creationDate"));
}
void Tasks::setCreationDate(const QDateTime &date)
{
    setValue(QStringLiteral("creationDate"), fromDate(date));
}
QDateTime Tasks::modifiedDate() const
{
    return dateValue(QStringLiteral("modifiedDate"));
}
void Tasks::setModifiedDate(const QDateTime &date)
{
    setValue(QStringLiteral("modifiedDate"), fromDate(date));
}
QDateTime Tasks::startDate() const
{
    return dateValue(QStringLiteral("startDate"));
}
void Tasks::setStartDate(const QDateTime &date)
{
    setValue(QStringLiteral("startDate"), fromDate(date));
}
QDateTime Tasks::dueDate() const
{
    return dateValue(QStringLiteral("dueDate"));
}
void Tasks::setDueDate(const QDateTime &date)
{
    setValue(QStringLiteral("dueDate"), fromDate(date));
}
// The result is a plain bool, so a caller can't tell a flag that was never set from one set to
// false.
bool Tasks::complete() const
{
    return boolValue(QStringLiteral("complete"));
}
// Writes the flag alone; completedDate keeps its value until setCompletedDate() is called.
void Tasks::setComplete(bool complete)
{
    setValue(QStringLiteral("complete"), complete);
}
QDateTime Tasks::completedDate() const
{
    return dateValue(QStringLiteral("completedDate"));
}
void Tasks::setCompletedDate(const QDateTime &date)
{
    setValue(QStringLiteral("completedDate"), fromDate(date));
}
bool Tasks::star() const
{
    return boolValue(QStringLiteral("star"));
}
void Tasks::setStar(bool star)
{
    setValue(QStringLiteral("star"), star);
}
// std::nullopt stands for no stored value and is distinct from a stored 0, here and in the other
// optional getters.
std::optional<int> Tasks::length() const
{
    return optionalValue<int>(value(QStringLiteral("length")));
}
void Tasks::setLength(std::optional<int> length)
{
    setValue(QStringLiteral("length"), fromOptional(length));
}
std::optional<int> Tasks::timer() const
{
    return optionalValue<int>(value(QStringLiteral("timer")));
}
void Tasks::setTimer(std::optional<int> timer)
{
    setValue(QStringLiteral("timer"), fromOptional(timer));
}
std::optional<int> Tasks::reminder() const
{
    return optionalValue<int>(value(QStringLiteral("reminder")));
}
// The number is passed on as given, with no range check here and no comparison with dueDate.
void Tasks::setReminder(std::optional<int> minutes)
{
    setValue(QStringLiteral("reminder"), fromOptional(minutes));
}
std::optional<int> Tasks::repeat() const
{
    return optionalValue<int>(value(QStringLiteral("repeat")));
}
// Independent of repeatAdvanced: setting either one here leaves the other as it was.
void Tasks::setRepeat(std::optional<int> repeat)
{
    setValue(QStringLiteral("repeat"), fromOptional(repeat));
}
QString Tasks::repeatAdvanced() const
{
    return stringValue(QStringLiteral("repeatAdvanced"));
}
void Tasks::setRepeatAdvanced(const QString &text)
{
    setValue(QStringLiteral("repeatAdvanced"), text.isNull() ? QVariant() : QVariant(text));
}
std::optional<qint64> Tasks::taskID() const
{
    return optionalValue<qint64>(value(QStringLiteral("taskID")));
}
void Tasks::setTaskID(std::optional<qint64> id)
{
    setValue(QStringLiteral("taskID"), fromOptional(id));
}
// The parent is held as a number, not as a link like folders(), so a caller must look the parent
// record up by itself.
std::optional<qint64> Tasks::parentID() const
{
    return optionalValue<qint64>(value(QStringLiteral("parentID")));
}
void Tasks::setParentID(std::optional<qint64> id)
{
    setValue(QStringLiteral("parentID"), fromOptional(id));
}
// A stored number, not a count made on reading; code that adds or removes children has to update
// it.
std::optional<int> Tasks::childrenCount() const
{
    return optionalValue<int>(value(QStringLiteral("childrenCount")));
}
void Tasks::setChildrenCount(std::optional<int> count)
{
    setValue(QStringLiteral("childrenCount"), fromOptional(count));
}
std::optional<qint64> Tasks::contextID() const
{
    return optionalValue<qint64>(value(QStringLiteral("contextID")));
}
// Changes the number only. The link returned by contexts() has its own key and setter, and the
// same split holds for priority and priorities(), and for state and states().
void Tasks::setContextID(std::optional<qint64> id)
{
    setValue(QStringLiteral("contextID"), fromOptional(id));
}
std::optional<int> Tasks::priority() const
{
    return optionalValue<int>(value(QStringLiteral("priority")));
}
void Tasks::setPriority(std::optional<int> priority)
{
    setValue(QStringLiteral("priority"), fromOptional(priority));
}
std::optional<int> Tasks::state() const
{
    return optionalValue<int>(value(QStringLiteral("state")));
}
void Tasks::setState(std::optional<int> state)
{
    setValue(QStringLiteral("state"), fromOptional(state));
}
// Has three outcomes: empty, false and true. Testing the optional itself in a condition asks
// whether a value is present, so a stored false would pass; compare the contained value instead.
std::optional<bool> Tasks::isNew() const
{
    return optionalValue<bool>(value(QStringLiteral("isNew")));
}
void Tasks::setIsNew(std::optional<bool> isNew)
{
    setValue(QStringLiteral("isNew"), fromOptional(isNew));
}
bool Tasks::deleteOnSync() const
{
    return boolValue(QStringLiteral("deleteOnSync"));
}
// Records a flag and deletes nothing itself; markedDeleted is a separate flag under its own key.
void Tasks::setDeleteOnSync(bool deleteOnSync)
{
    setValue(QStringLiteral("deleteOnSync"), deleteOnSync);
}
bool Tasks::markedDeleted() const
{
    return boolValue(QStringLiteral("markedDeleted"));
}
void Tasks::setMarkedDeleted(bool markedDeleted)
{
    setValue(QStringLiteral("markedDeleted"), markedDeleted);
}
std::optional<bool> Tasks::isCurrentLocation() const
{
    return optionalValue<bool>(value(QStringLiteral("isCurrentLocation")));
}
void Tasks::setIsCurrentLocation(std::optional<bool> current)
{
    setValue(QStringLiteral("isCurrentLocation"), fromOptional(current));
}

// Despite the plural name this is a single record, as for contexts(), states() and priorities();
// tags() alone returns a list.
Folders *Tasks::folders() const
{
    return recordCast<Folders>(toOne(QStringLiteral("folders")));
}
void Tasks::setFolders(Folders *folder)
{
    setToOne(QStringLiteral("folders"), folder);
}
Contexts *Tasks::contexts() const
{
    return recordCast<Contexts>(toOne(QStringLiteral("contexts")));
}
void Tasks::setContexts(Contexts *context)
{
    setToOne(QStringLiteral("contexts"), context);
}
States *Tasks::states() const
{
    return recordCast<States>(toOne(QStringLiteral("states")));
}
void Tasks::setStates(States *state)
{
    setToOne(QStringLiteral("states"), state);
}
Priorities *Tasks::priorities() const
{
    return recordCast<Priorities>(toOne(QStringLiteral("priorities")));
}
void Tasks::setPriorities(Priorities *priority)
{
    setToOne(QStringLiteral("priorities"), priority);
}
// The list is built for the caller, so adding to it or removing from it does not change the task.
// The pointers in it still lead to the shared records.
QList<Tags *> Tasks::tags() const
{
    return castList<Tags>(toMany(QStringLiteral("tags")));
}
void Tasks::setTags(const QList<Tags *> &tags)
{
    // Goes through the same set that mutableTags() gives out, with the typed pointers first turned
    // into a list of base records.
    mutableTags().setMembers(baseList(tags));
}

void Tasks::awakeFromInsert()
{
    // The title is translated once and stored as text, so a later change of language does not
    // rename existing tasks.
    setTitle(QCoreApplication::translate("Tasks", "New Task"));
    // One clock reading serves both dates, so a new task has equal creation and modification
    // dates; two readings could differ slightly.
    const QDateTime now = Clock::now();
    setCreationDate(now);
    setModifiedDate(now);
    // Each link is made only when its target exists: a store whose seeding failed still gets tasks, just unfiled.
    ManagedObjectContext *moc = managedObjectContext();
    DataUtilities::addTaskToState(0, this, moc);
    DataUtilities::addTaskToPriority(0, this, moc);
    DataUtilities::addTaskToContextId(0, this, moc);
    DataUtilities::addTaskToFolder(0, this, moc);
}
