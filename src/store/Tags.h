// A tag that can be put on many tasks; found by its exact title (DataUtilities::getTagByName).
#pragma once

#include "RecordValues.h"

#include <QList>
#include <QString>

#include <optional>

// A forward declaration is enough for lists of pointers; code that uses the tasks themselves
// includes Tasks.h.
class Tasks;

class Tags : public ManagedObject
{
public:
    static QString entityName() { return QStringLiteral("Tags"); }
    static ManagedObject *create(const EntityDescription *entity, ManagedObjectContext *context);

    QString title() const;
    void setTitle(const QString &title);
    // A stored attribute of the tag, not the state of the record in its context.
    bool deleted() const;
    void setDeleted(bool deleted);
    std::optional<bool> isChecked() const;
    void setIsChecked(std::optional<bool> checked);

    QList<Tasks *> tasks() const;
    void setTasks(const QList<Tasks *> &tasks);
    // Changes made through this set apply to the tag's own relation, without a call to setTasks().
    MutableSet mutableTasks() { return mutableSet(QStringLiteral("tasks")); }

protected:
    using ManagedObject::ManagedObject;
};
