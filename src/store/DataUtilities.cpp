/*
 * Seeds the fixed records of a store, finds records by title, number or predicate, and links tasks
 * to them. An overload without a context hands the working context to its sibling, which does the
 * work. Queries run through fetchWhere() and fetch(), which answer std::nullopt on failure, so a
 * failed query stays distinct from one that matched nothing; getTaskById() instead queries on its
 * own and hands the error back. Seeding may run again on a filled store, since it inserts only
 * what a query has shown to be absent. Some seeders leave changes unsaved, so a save must follow
 * them.
 */
#include "DataUtilities.h"

#include "Contexts.h"
#include "ErrorPresenter.h"
#include "Folders.h"
#include "Logging.h"
#include "ManagedObjectContext.h"
#include "Predicate.h"
#include "Priorities.h"
#include "States.h"
#include "StoreStack.h"
#include "Tags.h"
#include "Tasks.h"

#include <QCoreApplication>

#include <exception>

namespace {

// Runs a fetch; a failed query is presented and answers std::nullopt.
std::optional<QList<ManagedObject *>> fetch(ManagedObjectContext *moc, const FetchRequest &request)
{
    // A missing context is logged and not presented. The seeders rely on this check: once a query
    // has answered a list, moc is known to be non-null and they may insert into it.
    if (!moc) {
        qCWarning(lcStore) << "No store context for a fetch of" << request.entityName;
        return std::nullopt;
    }
    Error error;
    QList<ManagedObject *> results = moc->executeFetchRequest(request, &error);
    if (!error.isNull()) {
        ErrorPresenter::present(error);
        return std::nullopt;
    }
    return results;
}

// The format is parsed before the context is looked at, so a malformed one is presented even when
// moc is null. Values travel in arguments, apart from the format text, so a title never has to be
// quoted.
std::optional<QList<ManagedObject *>> fetchWhere(
    ManagedObjectContext *moc, const QString &entity, const QString &format, const QVariantList &arguments)
{
    Error error;
    const Predicate predicate = Predicate::parse(format, arguments, &error);
    if (!error.isNull()) {
        ErrorPresenter::present(error);
        return std::nullopt;
    }
    return fetch(moc, FetchRequest(entity, predicate));
}

void saveOrPresent(ManagedObjectContext *moc)
{
    Error error;
    if (!moc->save(&error))
        ErrorPresenter::present(error);
}

// Links by querying the entity for the number and adding the task to the "tasks" set of the first
// match: stateID and 3 become the format "stateID == %@" with 3 as its argument. The number 0 is
// an ordinary value here, so folderID 0 reaches the seeded Inbox; a null or invalid variant is
// refused. No record is created for an unknown number, and nothing is saved.
bool addTaskByNumber(const QString &entity, const QString &attribute, const QVariant &number, ManagedObject *task,
    ManagedObjectContext *moc)
{
    if (number.isNull() || !number.isValid() || !task)
        return false;
    const auto records = fetchWhere(moc, entity, attribute + QStringLiteral(" == %@"), { number });
    if (!records || records->isEmpty())
        return false;
    records->first()->mutableSet(QStringLiteral("tasks")).add(task);
    return true;
}

// Takes the earliest match. A failed query and an empty result both come out as nullptr, so
// callers of this helper can't tell them apart.
template<class T> T *first(const std::optional<QList<ManagedObject *>> &records)
{
    return records && !records->isEmpty() ? recordCast<T>(records->first()) : nullptr;
}

template<class T> T *last(const std::optional<QList<ManagedObject *>> &records)
{
    return records && !records->isEmpty() ? recordCast<T>(records->last()) : nullptr;
}

struct StateSeed
{
    const char *title;
    int stateID;
};
// The numbers are stored in the records, and addTaskToState() finds a state by them. Seeding
// doesn't rewrite existing states, so a number changed here would not reach a store that is
// already filled.
constexpr StateSeed stateSeeds[] = {
    { "Next Action", 1 },
    { "Active", 2 },
    { "Planning", 3 },
    { "Delegated", 4 },
    { "Waiting", 5 },
    { "Hold", 6 },
    { "Postponed", 7 },
    { "Someday", 8 },
    { "Cancelled", 9 },
    { "Reference", 10 },
    { "", 0 },
};

} // namespace

ManagedObjectContext *DataUtilities::workingContext()
{
    StoreStack *stack = StoreStack::shared();
    return stack ? stack->managedObjectContext() : nullptr;
}

// --- seeding ---

void DataUtilities::initFolderEntity()
{
    initFolderEntity(workingContext());
}

void DataUtilities::initFolderEntity(ManagedObjectContext *moc)
{
    registerRecordClasses();
    const auto inbox
        = fetchWhere(moc, Folders::entityName(), QStringLiteral("title == %@"), { QStringLiteral("Inbox") });
    // A failed query stops here too: treating it as "no Inbox" would add a second one to a store
    // that has it.
    if (!inbox || !inbox->isEmpty())
        return;
    auto *folder = moc->insertNew<Folders>();
    folder->setFolderID(0);
    folder->setTitle(QStringLiteral("Inbox"));
    moc->processPendingChanges();
    saveOrPresent(moc);
}

void DataUtilities::initContextEntity()
{
    initContextEntity(workingContext());
}

void DataUtilities::initContextEntity(ManagedObjectContext *moc)
{
    registerRecordClasses();
    const auto none
        = fetchWhere(moc, Contexts::entityName(), QStringLiteral("title == %@"), { QStringLiteral("None") });
    if (!none)
        return;
    // A context titled "None" may carry another number, so the last match is set to 0 on each run;
    // tasks numbered 0 can then find it through addTaskToContextId(). This path returns before the
    // save below, so the change waits for the caller's save.
    if (!none->isEmpty()) {
        none->last()->setValue(QStringLiteral("contextID"), 0);
        return;
    }
    auto *context = moc->insertNew<Contexts>();
    context->setContextID(0);
    context->setTitle(QStringLiteral("None"));
    moc->processPendingChanges();
    saveOrPresent(moc);
}

void DataUtilities::initStateEntity()
{
    initStateEntity(workingContext());
}

void DataUtilities::initStateEntity(ManagedObjectContext *moc)
{
    registerRecordClasses();
    const auto all = fetch(moc, FetchRequest(States::entityName()));
    // The table goes in only when there is no state at all. If even one exists, missing ones
    // aren't restored, apart from the empty status handled below.
    if (all && all->isEmpty()) {
        for (const StateSeed &seed : stateSeeds) {
            auto *state = moc->insertNew<States>();
            state->setState(QString::fromLatin1(seed.title));
            state->setStateID(seed.stateID);
        }
    }
    // A store can have lost just the empty status; the fetch sees the unsaved records of a fresh seeding above.
    const auto empty = fetchWhere(moc, States::entityName(), QStringLiteral("state == %@"), { QStringLiteral("") });
    // After a fresh seeding the table's last entry is found here, so the method returns and leaves
    // the eleven new records for the caller to save. The save below runs when the empty status had
    // to be added by itself.
    if (!empty || !empty->isEmpty())
        return;
    auto *state = moc->insertNew<States>();
    state->setStateID(0);
    state->setState(QStringLiteral(""));
    moc->processPendingChanges();
    saveOrPresent(moc);
}

void DataUtilities::initPriorityEntity()
{
    initPriorityEntity(workingContext());
}

void DataUtilities::initPriorityEntity(ManagedObjectContext *moc)
{
    registerRecordClasses();
    // Covers seven records, -1 to 5, each checked on its own, so a store that lost just 3 gets
    // just 3 back. A failed query skips its number and the loop goes on. Nothing is saved here;
    // the inserts wait for the caller's save.
    for (int n = -1; n <= 5; ++n) {
        const QString number = QString::number(n);
        const auto found
            = fetchWhere(moc, Priorities::entityName(), QStringLiteral("priority == %@"), { number.toInt() });
        if (!found || !found->isEmpty())
            continue;
        moc->insertNew<Priorities>()->setPriority(number.toInt());
    }
}

// --- links ---

bool DataUtilities::addTaskToState(const QVariant &number, ManagedObject *taskToAdd)
{
    return addTaskToState(number, taskToAdd, workingContext());
}

bool DataUtilities::addTaskToState(const QVariant &number, ManagedObject *taskToAdd, ManagedObjectContext *moc)
{
    return addTaskByNumber(States::entityName(), QStringLiteral("stateID"), number, taskToAdd, moc);
}

bool DataUtilities::addTaskToPriority(const QVariant &number, ManagedObject *taskToAdd)
{
    return addTaskToPriority(number, taskToAdd, workingContext());
}

bool DataUtilities::addTaskToPriority(const QVariant &number, ManagedObject *taskToAdd, ManagedObjectContext *moc)
{
    return addTaskByNumber(Priorities::entityName(), QStringLiteral("priority"), number, taskToAdd, moc);
}

bool DataUtilities::addTaskToContextId(const QVariant &number, ManagedObject *taskToAdd)
{
    return addTaskToContextId(number, taskToAdd, workingContext());
}

bool DataUtilities::addTaskToContextId(const QVariant &number, ManagedObject *taskToAdd, ManagedObjectContext *moc)
{
    return addTaskByNumber(Contexts::entityName(), QStringLiteral("contextID"), number, taskToAdd, moc);
}

bool DataUtilities::addTaskToFolder(const QVariant &number, ManagedObject *taskToAdd)
{
    return addTaskToFolder(number, taskToAdd, workingContext());
}

bool DataUtilities::addTaskToFolder(const QVariant &number, ManagedObject *taskToAdd, ManagedObjectContext *moc)
{
    return addTaskByNumber(Folders::entityName(), QStringLiteral("folderID"), number, taskToAdd, moc);
}

bool DataUtilities::addTaskToContextObject(ManagedObject *context, ManagedObject *taskToAdd)
{
    return addTaskToContextObject(context, taskToAdd, workingContext());
}

// Both records are in hand, so no query is needed and the third argument has no bearing on the
// result.
bool DataUtilities::addTaskToContextObject(ManagedObject *context, ManagedObject *taskToAdd, ManagedObjectContext *)
{
    if (!context || !taskToAdd)
        return false;
    context->mutableSet(QStringLiteral("tasks")).add(taskToAdd);
    return true;
}

bool DataUtilities::addTaskToFolderByObject(ManagedObject *folder, ManagedObject *taskToAdd)
{
    if (!folder || !taskToAdd)
        return false;
    folder->mutableSet(QStringLiteral("tasks")).add(taskToAdd);
    return true;
}

// --- lookups ---

Folders *DataUtilities::getFolderByTitle(const QString &title)
{
    return getFolderByTitle(title, workingContext());
}

Folders *DataUtilities::getFolderByTitle(const QString &title, ManagedObjectContext *moc)
{
    registerRecordClasses();
    return first<Folders>(fetchWhere(moc, Folders::entityName(), QStringLiteral("title == %@"), { title }));
}

Contexts *DataUtilities::getContextByTitle(const QString &title)
{
    return getContextByTitle(title, workingContext());
}

Contexts *DataUtilities::getContextByTitle(const QString &title, ManagedObjectContext *moc)
{
    registerRecordClasses();
    // Exceptions end here as a log entry and nullptr, the same answer as for an unknown title. The
    // second handler catches what doesn't derive from std::exception.
    try {
        return first<Contexts>(fetchWhere(moc, Contexts::entityName(), QStringLiteral("title == %@"), { title }));
    } catch (const std::exception &) {
        qCInfo(lcStore).noquote() << QStringLiteral("Exception caught while fetching context by title: %1").arg(title);
    } catch (...) {
        qCInfo(lcStore).noquote() << QStringLiteral("Exception caught while fetching context by title: %1").arg(title);
    }
    return nullptr;
}

Tasks *DataUtilities::getTaskById(const QVariant &number, ManagedObjectContext *moc, Error *error)
{
    registerRecordClasses();
    Error failure;
    Tasks *found = nullptr;
    if (!moc) {
        failure = Error(Error::StoreDomain, Error::NoStore,
            QCoreApplication::translate("DataUtilities", "There is no store to look the task up in."));
    } else if (number.isValid() && !number.isNull()) {
        // Parsed and run here and not through fetchWhere(), because that would present the
        // failure, while this method leaves the decision to its caller.
        const Predicate predicate = Predicate::parse(QStringLiteral("taskID == %@"), { number }, &failure);
        if (!predicate.isNull()) {
            const QList<ManagedObject *> results
                = moc->executeFetchRequest(FetchRequest(Tasks::entityName(), predicate), &failure);
            if (failure.isNull() && !results.isEmpty())
                found = recordCast<Tasks>(results.last());
        }
    }
    // Written on success as well, which clears whatever an earlier call left in the caller's
    // variable.
    if (error)
        *error = failure;
    return found;
}

QList<Contexts *> DataUtilities::getLocalContexts()
{
    return getLocalContexts(workingContext());
}

QList<Contexts *> DataUtilities::getLocalContexts(ManagedObjectContext *moc)
{
    registerRecordClasses();
    const auto records = fetch(moc, FetchRequest(Contexts::entityName()));
    return records ? RecordValues::castList<Contexts>(*records) : QList<Contexts *>();
}

Folders *DataUtilities::getFolderForTask(ManagedObject *task)
{
    return task ? recordCast<Folders>(task->toOne(QStringLiteral("folders"))) : nullptr;
}

Contexts *DataUtilities::getContextForTask(ManagedObject *task)
{
    return task ? recordCast<Contexts>(task->toOne(QStringLiteral("contexts"))) : nullptr;
}

std::optional<QList<ManagedObject *>> DataUtilities::getRecordsWithPredicate(
    const QString &entityName, const QString &predicateString, const QVariantList &arguments, ManagedObjectContext *moc)
{
    registerRecordClasses();
    return fetchWhere(moc, entityName, predicateString, arguments);
}

std::optional<QList<ManagedObject *>> DataUtilities::getRecordsWithPredicate(
    const QString &entityName, const Predicate &predicate, ManagedObjectContext *moc)
{
    registerRecordClasses();
    return fetch(moc, FetchRequest(entityName, predicate));
}

// --- tags ---

Tags *DataUtilities::getTagByName(const QString &title)
{
    return getTagByName(title, workingContext());
}

// Unlike getTags(), this doesn't filter on deleted, so a tag that getTags() leaves out can still
// be found by its title.
Tags *DataUtilities::getTagByName(const QString &title, ManagedObjectContext *moc)
{
    return last<Tags>(getRecordsWithPredicate(Tags::entityName(), QStringLiteral("title == %@"), { title }, moc));
}

std::optional<QList<Tags *>> DataUtilities::getTagsBySubstring(const QString &text)
{
    return getTagsBySubstring(text, workingContext());
}

std::optional<QList<Tags *>> DataUtilities::getTagsBySubstring(const QString &text, ManagedObjectContext *moc)
{
    const auto records
        = getRecordsWithPredicate(Tags::entityName(), QStringLiteral("title BEGINSWITH[c] %@"), { text }, moc);
    // Passes the failure on, so it stays distinct from an empty list, which means that no title
    // begins with the text.
    if (!records)
        return std::nullopt;
    return RecordValues::castList<Tags>(*records);
}

std::optional<QHash<QString, Tags *>> DataUtilities::getTags(ManagedObjectContext *moc)
{
    const auto records = getRecordsWithPredicate(Tags::entityName(), QStringLiteral("deleted == NO"), {}, moc);
    if (!records)
        return std::nullopt;
    QHash<QString, Tags *> byTitle;
    for (Tags *tag : RecordValues::castList<Tags>(*records)) {
        // An untitled tag cannot be looked up by title, so it has no place in the index.
        if (!tag->value(QStringLiteral("title")).isNull())
            byTitle.insert(tag->title(), tag);
    }
    return byTitle;
}
