// The three conversions between a service task (GtdTask) and a store task (Tasks) that the sync uses: a new local
// task from a service task, an existing local task overwritten by a service task, and a service task from a local
// task. They belong with DataUtilities' other class-level operations, but the store layer may not know the service
// records, so they live here as DataUtilitiesGtd, with DataUtilities' operation names. They keep no state and touch
// only the store context they are given (the sync's own).
#pragma once

#include "GtdTask.h"
#include "TDParser.h"

class ManagedObjectContext;
class Tasks;

class DataUtilitiesGtd
{
public:
    DataUtilitiesGtd() = delete;

    // A new Tasks record in moc: its creation hook first, then the service fields, the tags, and last the links in
    // the order context, priority, status, folder (a number that matches no record keeps the hook's link).
    static Tasks *getToodledoTaskAsLocalTask(const GtdTask &task, ManagedObjectContext *moc);
    // Overwrites the service-owned fields of localTask; its folder, creation and modification times, repeat fields
    // and reminder stay as they are, and so do its tags when the service task names none.
    static void copyToodledoTaskToLocalTask(const GtdTask &task, Tasks *localTask, ManagedObjectContext *moc);
    // A service task filled from the local task and its related records; the caller owns it.
    static GtdTask copyLocalTaskToToodledoTask(const Tasks *localTask);

    // The task reader's context lookup by title, in moc (one fetch per distinct title).
    static TDTasksParser::ContextLookup contextLookup(ManagedObjectContext *moc);
};
