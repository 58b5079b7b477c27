// A task: the record class of the entity Tasks, with typed accessors over the generic key-value access. Its creation
// hook titles and stamps a new task and files it with the empty status, priority 0, the "None" context and "Inbox".
#pragma once

#include "RecordValues.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class Folders;
class Contexts;
class States;
class Priorities;
class Tags;

class Tasks : public ManagedObject
{
public:
    static QString entityName() { return QStringLiteral("Tasks"); }
    static ManagedObject *create(const EntityDescription *entity, ManagedObjectContext *context);

    QString title() const;
    void setTitle(const QString &title);
    QString notes() const;
    void setNotes(const QString &notes);
    QDateTime creationDate() const;
    void setCreationDate(const QDateTime &date);
    QDateTime modifiedDate() const;
    void setModifiedDate(const QDateTime &date);
    QDateTime startDate() const;
    void setStartDate(const QDateTime &date);
    QDateTime dueDate() const;
    void setDueDate(const QDateTime &date);
    bool complete() const;
    void setComplete(bool complete);
    QDateTime completedDate() const;
    void setCompletedDate(const QDateTime &date);
    bool star() const;
    void setStar(bool star);
    std::optional<int> length() const;
    void setLength(std::optional<int> length);
    std::optional<int> timer() const;
    void setTimer(std::optional<int> timer);
    // Minutes before dueDate; 0 means no reminder.
    std::optional<int> reminder() const;
    void setReminder(std::optional<int> minutes);
    std::optional<int> repeat() const;
    void setRepeat(std::optional<int> repeat);
    QString repeatAdvanced() const;
    void setRepeatAdvanced(const QString &text);
    std::optional<qint64> taskID() const;
    void setTaskID(std::optional<qint64> id);
    std::optional<qint64> parentID() const;
    void setParentID(std::optional<qint64> id);
    std::optional<int> childrenCount() const;
    void setChildrenCount(std::optional<int> count);
    std::optional<qint64> contextID() const;
    void setContextID(std::optional<qint64> id);
    std::optional<int> priority() const;
    void setPriority(std::optional<int> priority);
    std::optional<int> state() const;
    void setState(std::optional<int> state);
    // The sync bookkeeping flags may be empty (a task made from service data has no isNew); std::nullopt empties.
    std::optional<bool> isNew() const;
    void setIsNew(std::optional<bool> isNew);
    bool deleteOnSync() const;
    void setDeleteOnSync(bool deleteOnSync);
    bool markedDeleted() const;
    void setMarkedDeleted(bool markedDeleted);
    std::optional<bool> isCurrentLocation() const;
    void setIsCurrentLocation(std::optional<bool> current);

    Folders *folders() const;
    void setFolders(Folders *folder);
    Contexts *contexts() const;
    void setContexts(Contexts *context);
    States *states() const;
    void setStates(States *state);
    Priorities *priorities() const;
    void setPriorities(Priorities *priority);
    QList<Tags *> tags() const;
    void setTags(const QList<Tags *> &tags);
    MutableSet mutableTags() { return mutableSet(QStringLiteral("tags")); }

protected:
    using ManagedObject::ManagedObject;
    void awakeFromInsert() override;
};
