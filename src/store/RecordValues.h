// Conversions between the store's QVariant values (a null QVariant is the empty value) and the typed accessors of
// the record classes. Empty integers and doubles read as std::nullopt, empty dates as an invalid QDateTime.
#pragma once

#include "ManagedObject.h"

#include <QDateTime>
#include <QList>
#include <QVariant>

#include <optional>

namespace RecordValues {

template<class T> std::optional<T> optionalValue(const QVariant &v)
{
    if (v.isNull() || !v.isValid())
        return std::nullopt;
    return v.value<T>();
}

template<class T> QVariant fromOptional(const std::optional<T> &v)
{
    return v ? QVariant::fromValue(*v) : QVariant();
}

inline QVariant fromDate(const QDateTime &date)
{
    return date.isValid() ? QVariant(date) : QVariant();
}

// The members of a to-many relationship as records of one class. The context makes record-class objects once
// registerRecordClasses() has run, so a failed cast means a record of another entity, which is dropped.
template<class T> QList<T *> castList(const QList<ManagedObject *> &objects)
{
    QList<T *> out;
    out.reserve(objects.size());
    for (ManagedObject *o : objects)
        if (auto *t = dynamic_cast<T *>(o))
            out.append(t);
    return out;
}

template<class T> QList<ManagedObject *> baseList(const QList<T *> &objects)
{
    QList<ManagedObject *> out;
    out.reserve(objects.size());
    for (T *o : objects)
        out.append(o);
    return out;
}

} // namespace RecordValues

// Registers the factories of every record class with the store so contexts make Tasks, Folders, ... objects.
// Idempotent and thread-safe; the store stack calls it once, DataUtilities before its first query.
void registerRecordClasses();

// The record as one of the record classes, or nullptr (for nullptr or a record of another entity).
template<class T> T *recordCast(ManagedObject *object)
{
    return dynamic_cast<T *>(object);
}
