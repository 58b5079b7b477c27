// A priority value, -1 to 5. The set is seeded by DataUtilities.
#pragma once

#include "RecordValues.h"

#include <QList>
#include <QString>

#include <optional>

// Gives typed access to a priority record and its tasks; the class adds no fields, since the
// values are held by ManagedObject under string keys.
class Tasks;

class Priorities : public ManagedObject
{
public:
    static QString entityName() { return QStringLiteral("Priorities"); }
    static ManagedObject *create(const EntityDescription *entity, ManagedObjectContext *context);

    std::optional<int> priority() const;
    // std::nullopt stores the empty value, which is distinct from 0.
    void setPriority(std::optional<int> priority);

    QList<Tasks *> tasks() const;
    void setTasks(const QList<Tasks *> &tasks);
    MutableSet mutableTasks() { return mutableSet(QStringLiteral("tasks")); }

protected:
    using ManagedObject::ManagedObject;
};
