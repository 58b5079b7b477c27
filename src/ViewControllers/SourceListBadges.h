// Counts the badges of every source-list row in one pass over the tasks: Today, Location, Trash, each folder and
// context (grouped by the task's folder and context) and each smart folder, each list by its own rule, with this
// context's unsaved changes counted as its fetches would see them.
#pragma once

#include "ViewControllers/ParallelTableScan.h"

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
    // The folder and context rows: -1 when the record was not counted (a record not saved yet).
    int folder(ManagedObject *folder) const;
    int context(ManagedObject *context) const;
    int smartFolder(ManagedObject *smartFolder) const { return smartFolders.value(smartFolder, -1); }

    QHash<qint64, int> folders; // by row id
    QHash<qint64, int> contexts;
    QHash<ManagedObject *, int> smartFolders;
};

class SourceListBadgeCounter
{
public:
    struct Options
    {
        QDateTime now;
        bool showCompleted = false;
        bool filteringByLocation = false;
        bool smartFoldersApplyShowCompleted = true;
    };
    // An invalid result when the counts cannot be taken in one pass; the rows are then counted one by one.
    SourceListBadgeCounts count(
        ManagedObjectContext *moc, const Options &options, const QList<ManagedObject *> &smartFolders);

private:
    ParallelTableScan m_scan;
};
