// Class-level helpers over the store: seeding of the fixed records ("Inbox", "None", the states and priorities),
// lookups by title, service id and tag text, and linking a task to a record by its number. Every form without a
// context argument works on the working context (StoreStack::shared()); the sync uses the forms with a context on
// its own thread. Query errors are presented through ErrorPresenter and the operation goes on with no result.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>

class Error;
class ManagedObject;
class ManagedObjectContext;
class Predicate;
class Tasks;
class Folders;
class Contexts;
class Tags;

class DataUtilities
{
public:
    DataUtilities() = delete;

    // The working context of the running program (nullptr when there is no store stack or no coordinator).
    static ManagedObjectContext *workingContext();

    // --- seeding (StoreStack::initializeDataStore calls these in this order, then saves) ---
    static void initFolderEntity();
    static void initFolderEntity(ManagedObjectContext *moc);
    static void initContextEntity();
    static void initContextEntity(ManagedObjectContext *moc);
    static void initStateEntity();
    static void initStateEntity(ManagedObjectContext *moc);
    static void initPriorityEntity();
    static void initPriorityEntity(ManagedObjectContext *moc);

    // --- linking a task by number; true when the link was made. A null number or task answers false. ---
    static bool addTaskToState(const QVariant &number, ManagedObject *taskToAdd);
    static bool addTaskToState(const QVariant &number, ManagedObject *taskToAdd, ManagedObjectContext *moc);
    static bool addTaskToPriority(const QVariant &number, ManagedObject *taskToAdd);
    static bool addTaskToPriority(const QVariant &number, ManagedObject *taskToAdd, ManagedObjectContext *moc);
    static bool addTaskToContextId(const QVariant &number, ManagedObject *taskToAdd);
    static bool addTaskToContextId(const QVariant &number, ManagedObject *taskToAdd, ManagedObjectContext *moc);
    static bool addTaskToFolder(const QVariant &number, ManagedObject *taskToAdd);
    static bool addTaskToFolder(const QVariant &number, ManagedObject *taskToAdd, ManagedObjectContext *moc);

    // --- linking a task to a given record; false when either is missing ---
    static bool addTaskToContextObject(ManagedObject *context, ManagedObject *taskToAdd);
    static bool addTaskToContextObject(ManagedObject *context, ManagedObject *taskToAdd, ManagedObjectContext *moc);
    static bool addTaskToFolderByObject(ManagedObject *folder, ManagedObject *taskToAdd);

    // --- lookups (exact titles: case, accents and spaces must match) ---
    static Folders *getFolderByTitle(const QString &title);
    static Folders *getFolderByTitle(const QString &title, ManagedObjectContext *moc);
    static Contexts *getContextByTitle(const QString &title);
    static Contexts *getContextByTitle(const QString &title, ManagedObjectContext *moc);
    // The task whose service id is number (the last of several matches). nullptr with error cleared: no task has
    // that id (an empty number matches none); nullptr with error filled: the query failed (no context, no store).
    // Presents nothing, so the caller decides whether a failure stops its work.
    static Tasks *getTaskById(const QVariant &number, ManagedObjectContext *moc, Error *error);
    static QList<Contexts *> getLocalContexts();
    static QList<Contexts *> getLocalContexts(ManagedObjectContext *moc);
    static Folders *getFolderForTask(ManagedObject *task);
    static Contexts *getContextForTask(ManagedObject *task);
    // Every record of the entity that satisfies the predicate, or std::nullopt when the predicate does not parse or
    // the query fails (the error is presented). Values go in `arguments` (%@), never into the format text.
    static std::optional<QList<ManagedObject *>> getRecordsWithPredicate(const QString &entityName,
        const QString &predicateString, const QVariantList &arguments, ManagedObjectContext *moc);
    static std::optional<QList<ManagedObject *>> getRecordsWithPredicate(
        const QString &entityName, const Predicate &predicate, ManagedObjectContext *moc);

    // --- tags ---
    // The tag whose title equals the text exactly (the last of several), or nullptr.
    static Tags *getTagByName(const QString &title);
    static Tags *getTagByName(const QString &title, ManagedObjectContext *moc);
    // Tags whose title begins with the text, ignoring case; std::nullopt when the query fails.
    static std::optional<QList<Tags *>> getTagsBySubstring(const QString &text);
    static std::optional<QList<Tags *>> getTagsBySubstring(const QString &text, ManagedObjectContext *moc);
    // Title -> tag for every tag whose `deleted` is 0; of two tags with one title the later one wins.
    static std::optional<QHash<QString, Tags *>> getTags(ManagedObjectContext *moc);
};
