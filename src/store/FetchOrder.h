// The order of fetched records in memory, the same as the order SQL gives stored rows: each sort key (empty values
// first when ascending), then saved records by row id, then unsaved inserts in the order they were made.
#pragma once

#include "ObjectID.h"
#include "Predicate.h"

#include <QCollatorSortKey>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

class ManagedObject;
class QCollator;

namespace brevion::store {

// A key that orders texts as collator.compare() does when the collator compares case-insensitively. Qt's keys in the
// C locale are the text's bare UTF-8 whatever the case sensitivity, so there the text is folded first, code point by
// code point, as QString::compare(Qt::CaseInsensitive) folds it.
QCollatorSortKey caselessSortKey(const QCollator &collator, const QString &text);

// -1, 0 or 1 for two values of one sort key.
int compareValues(const QVariant &a, const QVariant &b, SortDescriptor::Comparison comparison);

// A record with its sort keys read once.
struct SortEntry
{
    ManagedObject *object;
    QVariantList keys;
    // For localized string keys, collation keys made once per record instead of a collator call per comparison.
    std::vector<std::optional<QCollatorSortKey>> collated;
};

SortEntry makeEntry(ManagedObject *o, const QList<SortDescriptor> &sort);
bool entryLess(const SortEntry &a, const SortEntry &b, const QList<SortDescriptor> &sort);

// Saved records by row id, then unsaved ones by their temporary number.
inline bool identityLess(const ObjectID &x, const ObjectID &y)
{
    if ((x.pk != 0) != (y.pk != 0))
        return x.pk != 0;
    return x.pk ? x.pk < y.pk : x.temporary < y.temporary;
}

} // namespace brevion::store
