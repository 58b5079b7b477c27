// A GTD status value ("Next Action", ...; the empty title is no status). The set is seeded by DataUtilities.
#pragma once

#include "RecordValues.h"

#include <QList>
#include <QString>

#include <optional>

class Tasks;

class States : public ManagedObject
{
public:
    static QString entityName() { return QStringLiteral("States"); }
    static ManagedObject *create(const EntityDescription *entity, ManagedObjectContext *context);

    QString state() const;
    void setState(const QString &state);
    std::optional<int> stateID() const;
    void setStateID(std::optional<int> id);

    QList<Tasks *> tasks() const;
    void setTasks(const QList<Tasks *> &tasks);
    MutableSet mutableTasks() { return mutableSet(QStringLiteral("tasks")); }

protected:
    using ManagedObject::ManagedObject;
};
