/*
 * Gives folder records typed accessors over the keyed values of ManagedObject, so conversion, undo
 * and change tracking stay in the base class. Adding or removing a single child also calls the
 * registered observers twice, with prior true before the set changes and false after it. The
 * observer list and the title counter are shared by the whole process; a mutex guards the first
 * and the second is atomic.
 */
#include "Folders.h"

#include "Tasks.h"

#include <QMutex>

#include <atomic>
#include <map>

using namespace RecordValues;

namespace {
// Not stored: every run numbers its new folders from 1 again.
std::atomic<int> folderCounter { 1 };

// The mutex guards both other members. Handles only count up from 1, so a stale handle cannot
// remove an observer registered later.
struct ObserverList
{
    QMutex mutex;
    int nextHandle = 1;
    std::map<int, Folders::ChildrenObserver> observers;
};
ObserverList &childrenObservers()
{
    static ObserverList list;
    return list;
}
} // namespace

ManagedObject *Folders::create(const EntityDescription *entity, ManagedObjectContext *context)
{
    return new Folders(entity, context);
}

QString Folders::title() const
{
    return stringValue(QStringLiteral("title"));
}
void Folders::setTitle(const QString &title)
{
    // In Qt 6 a variant holding a null QString is not itself null, so a null title has to become
    // an invalid variant here to be stored as the empty value.
    setValue(QStringLiteral("title"), title.isNull() ? QVariant() : QVariant(title));
}
std::optional<qint64> Folders::folderID() const
{
    return optionalValue<qint64>(value(QStringLiteral("folderID")));
}
void Folders::setFolderID(std::optional<qint64> id)
{
    setValue(QStringLiteral("folderID"), fromOptional(id));
}
bool Folders::archived() const
{
    return boolValue(QStringLiteral("archived"));
}
void Folders::setArchived(bool archived)
{
    setValue(QStringLiteral("archived"), archived);
}
bool Folders::isPrivate() const
{
    return boolValue(QStringLiteral("private"));
}
void Folders::setPrivate(bool isPrivate)
{
    setValue(QStringLiteral("private"), isPrivate);
}
std::optional<int> Folders::order() const
{
    return optionalValue<int>(value(QStringLiteral("order")));
}
void Folders::setOrder(std::optional<int> order)
{
    setValue(QStringLiteral("order"), fromOptional(order));
}
bool Folders::markedForDeletion() const
{
    return boolValue(QStringLiteral("markedForDeletion"));
}
void Folders::setMarkedForDeletion(bool marked)
{
    setValue(QStringLiteral("markedForDeletion"), marked);
}
QDateTime Folders::modifiedDate() const
{
    return dateValue(QStringLiteral("modifiedDate"));
}
void Folders::setModifiedDate(const QDateTime &date)
{
    setValue(QStringLiteral("modifiedDate"), fromDate(date));
}

QList<Tasks *> Folders::tasks() const
{
    return castList<Tasks>(toMany(QStringLiteral("tasks")));
}
void Folders::setTasks(const QList<Tasks *> &tasks)
{
    mutableTasks().setMembers(baseList(tasks));
}
QList<Folders *> Folders::children() const
{
    return castList<Folders>(toMany(QStringLiteral("children")));
}
void Folders::setChildren(const QList<Folders *> &children)
{
    // Works on the set directly and announces nothing itself.
    mutableSet(QStringLiteral("children")).setMembers(baseList(children));
}
Folders *Folders::parent() const
{
    return recordCast<Folders>(toOne(QStringLiteral("parent")));
}
void Folders::setParent(Folders *parent)
{
    setToOne(QStringLiteral("parent"), parent);
}

void Folders::addChildrenObject(Folders *child)
{
    if (!child)
        return;
    // Membership is not checked first, so both announcements go out even for a child that is
    // already in the set.
    announceChildren(SetMutation::Union, child, true);
    mutableSet(QStringLiteral("children")).add(child);
    announceChildren(SetMutation::Union, child, false);
}

void Folders::removeChildrenObject(Folders *child)
{
    if (!child)
        return;
    announceChildren(SetMutation::Minus, child, true);
    mutableSet(QStringLiteral("children")).remove(child);
    announceChildren(SetMutation::Minus, child, false);
}

int Folders::addChildrenObserver(ChildrenObserver observer)
{
    auto &list = childrenObservers();
    QMutexLocker lock(&list.mutex);
    const int handle = list.nextHandle++;
    list.observers.emplace(handle, std::move(observer));
    return handle;
}

void Folders::removeChildrenObserver(int handle)
{
    auto &list = childrenObservers();
    QMutexLocker lock(&list.mutex);
    // An unknown handle is ignored. An announcement already under way works on its own copy and
    // may still call the removed observer.
    list.observers.erase(handle);
}

void Folders::announceChildren(SetMutation kind, Folders *member, bool prior)
{
    // Copy first: an observer may add or remove observers while it runs.
    std::map<int, ChildrenObserver> observers;
    {
        auto &list = childrenObservers();
        QMutexLocker lock(&list.mutex);
        observers = list.observers;
    }
    // The lock is released by now: QMutex is not recursive, so an observer that registers another
    // would otherwise block itself. Map order is handle order, so observers run in the order they
    // were added.
    for (auto &[handle, observer] : observers)
        observer(this, kind, member, prior);
}

int Folders::nextFolderNumber()
{
    // Reads without reserving: a folder inserted on another thread may take this number first.
    return folderCounter.load();
}

void Folders::awakeFromInsert()
{
    // fetch_add answers the value before the increment: the first folder becomes "New Folder #1"
    // and leaves the counter at 2. Concurrent inserts get different numbers.
    setTitle(QStringLiteral("New Folder #") + QString::number(folderCounter.fetch_add(1)));
}
