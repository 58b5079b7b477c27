// The stored part of a smart folder: title, serialised predicate and the fixed priority 2. Its behaviour (decoding,
// the cached task set) lives with the smart folders above the store.
#pragma once

#include "RecordValues.h"

#include <QByteArray>
#include <QString>

#include <optional>

class SmartFolder : public ManagedObject
{
public:
    static QString entityName() { return QStringLiteral("SmartFolder"); }
    static ManagedObject *create(const EntityDescription *entity, ManagedObjectContext *context);

    QString title() const;
    void setTitle(const QString &title);
    QByteArray predicateData() const;
    void setPredicateData(const QByteArray &data);
    std::optional<int> priority() const;
    void setPriority(std::optional<int> priority);

protected:
    using ManagedObject::ManagedObject;
    void awakeFromInsert() override;
    void awakeFromFetch() override;
};
