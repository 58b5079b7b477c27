// Counts the badges of every source-list row in one call to the store: Today, Location, Trash, each folder and
// context (the list rule grouped by the task's folder and context) and each smart folder, each list by its own
// rule, with the context's unsaved changes counted as its fetches would see them.
#pragma once

#include "store/ObjectID.h"

#include <QDateTime>
#include <QHash>
#include <QList>

class ManagedObject;
class ManagedObjectContext;

struct SourceListBadgeCounts
{
    bool valid = false;
    int today = -1; // -1: not counted
    int location = -1;
    int trash = -1;
    // -1 when the row was not counted.
    int folder(ManagedObject *folder) const;
    int context(ManagedObject *context) const;
    int smartFolder(ManagedObject *smartFolder) const { return smartFolders.value(smartFolder, -1); }

    QHash<ObjectID, int> folders;
    QHash<ObjectID, int> contexts;
    QHash<ManagedObject *, int> smartFolders;
};

namespace SourceListBadges {

struct Options
{
    QDateTime now;
    bool showCompleted = false;
    bool filteringByLocation = false;
    bool smartFoldersApplyShowCompleted = true;
};
// An invalid result when the store cannot count; the rows are then counted one by one. A list whose rule cannot be
// counted is left at -1 and counted on its own.
SourceListBadgeCounts count(
    ManagedObjectContext *moc, const Options &options, const QList<ManagedObject *> &smartFolders);

} // namespace SourceListBadges
