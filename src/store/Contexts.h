// A GTD context ("None" is one), optionally bound to a place. New contexts are titled "New Context #n" from a
// process-wide counter that starts at 1 in every run.
#pragma once

#include "RecordValues.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class Tasks;

class Contexts : public ManagedObject
{
public:
    static QString entityName() { return QStringLiteral("Contexts"); }
    static ManagedObject *create(const EntityDescription *entity, ManagedObjectContext *context);

    QString title() const;
    void setTitle(const QString &title);
    std::optional<qint64> contextID() const;
    void setContextID(std::optional<qint64> id);
    QString notes() const;
    void setNotes(const QString &notes);
    QDateTime creationDate() const;
    void setCreationDate(const QDateTime &date);
    QDateTime modifiedDate() const;
    void setModifiedDate(const QDateTime &date);
    bool markedForDeletion() const;
    void setMarkedForDeletion(bool marked);
    std::optional<double> latitude() const;
    void setLatitude(std::optional<double> degrees);
    std::optional<double> longitude() const;
    void setLongitude(std::optional<double> degrees);
    // Only the value 1 counts as on; empty and 0 are off.
    std::optional<bool> useLocation() const;
    void setUseLocation(std::optional<bool> use);
    std::optional<bool> alwaysShow() const;
    void setAlwaysShow(std::optional<bool> always);

    QList<Tasks *> tasks() const;
    void setTasks(const QList<Tasks *> &tasks);
    MutableSet mutableTasks() { return mutableSet(QStringLiteral("tasks")); }

    static int nextContextNumber();

protected:
    using ManagedObject::ManagedObject;
    void awakeFromInsert() override;
};
