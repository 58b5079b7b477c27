// What to fetch: an entity, an optional predicate, sort keys and a limit. Fetches see the context's unsaved
// inserts, edits and deletes.
#pragma once

#include "Predicate.h"

#include <QList>
#include <QString>

struct FetchRequest
{
    QString entityName;
    Predicate predicate;
    QList<SortDescriptor> sortDescriptors;
    int fetchLimit = 0; // 0 = no limit
    // Reads every column of the records now. Otherwise an entity with list columns (the ones its lists show and
    // filter on) has only those read, and the rest of a record is read in one go on first use of another key.
    bool wholeRows = false;

    FetchRequest() = default;
    explicit FetchRequest(QString entity, Predicate p = {}, QList<SortDescriptor> sort = {})
        : entityName(std::move(entity))
        , predicate(std::move(p))
        , sortDescriptors(std::move(sort))
    { }
};
