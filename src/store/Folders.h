// A folder that files tasks ("Inbox" is one), with its subfolder tree. New folders are titled "New Folder #n" from a
// process-wide counter that starts at 1 in every run.
#pragma once

#include "RecordValues.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class Tasks;

class Folders : public ManagedObject
{
public:
    static QString entityName() { return QStringLiteral("Folders"); }
    static ManagedObject *create(const EntityDescription *entity, ManagedObjectContext *context);

    QString title() const;
    void setTitle(const QString &title);
    std::optional<qint64> folderID() const;
    void setFolderID(std::optional<qint64> id);
    bool archived() const;
    void setArchived(bool archived);
    bool isPrivate() const; // the attribute `private`
    void setPrivate(bool isPrivate);
    std::optional<int> order() const;
    void setOrder(std::optional<int> order);
    bool markedForDeletion() const;
    void setMarkedForDeletion(bool marked);
    QDateTime modifiedDate() const;
    void setModifiedDate(const QDateTime &date);

    QList<Tasks *> tasks() const;
    void setTasks(const QList<Tasks *> &tasks);
    MutableSet mutableTasks() { return mutableSet(QStringLiteral("tasks")); }
    QList<Folders *> children() const;
    void setChildren(const QList<Folders *> &children);
    Folders *parent() const;
    void setParent(Folders *parent);

    // Adds or removes exactly one subfolder, announcing the change of `children` to the observers below before and
    // after the stored set changes.
    void addChildrenObject(Folders *child);
    void removeChildrenObject(Folders *child);

    // Observers of `children` changes made through addChildrenObject/removeChildrenObject.
    enum class SetMutation { Union, Minus };
    using ChildrenObserver = std::function<void(Folders *folder, SetMutation kind, Folders *member, bool prior)>;
    // Answers a handle for removeChildrenObserver. Observers run on the thread that changes the set.
    static int addChildrenObserver(ChildrenObserver observer);
    static void removeChildrenObserver(int handle);

    // The value the next new folder's title will carry (tests and diagnostics).
    static int nextFolderNumber();

protected:
    using ManagedObject::ManagedObject;
    void awakeFromInsert() override;

private:
    void announceChildren(SetMutation kind, Folders *member, bool prior);
};
