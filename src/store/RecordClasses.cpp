/*
 * Ties each entity name to the function that constructs its record class, once per process.
 */
#include "Contexts.h"
#include "Folders.h"
#include "Priorities.h"
#include "RecordValues.h"
#include "SmartFolder.h"
#include "States.h"
#include "Tags.h"
#include "Tasks.h"

#include <mutex>

void registerRecordClasses()
{
    static std::once_flag once;
    // A concurrent caller waits here until the first has finished, so all seven factories are
    // registered by the time any call returns.
    std::call_once(once, [] {
        registerManagedObjectFactory(Tasks::entityName(), &Tasks::create);
        registerManagedObjectFactory(Folders::entityName(), &Folders::create);
        registerManagedObjectFactory(Contexts::entityName(), &Contexts::create);
        registerManagedObjectFactory(States::entityName(), &States::create);
        registerManagedObjectFactory(Priorities::entityName(), &Priorities::create);
        registerManagedObjectFactory(Tags::entityName(), &Tags::create);
        registerManagedObjectFactory(SmartFolder::entityName(), &SmartFolder::create);
    });
}
