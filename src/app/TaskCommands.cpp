/*
 * Carries out the task, folder, tag and Trash commands on one managed object context. The value
 * deleteOnSync puts a task in the Trash and takes it out again; markTrashEmptied() and
 * emptyTrash() both begin with trashedTasks(), which fetches by that value, and then mark or
 * delete what it found. Of these commands only emptyTrash() saves; the others leave their edits in
 * the context.
 */
#include "app/TaskCommands.h"

#include "store/DataUtilities.h"
#include "store/ErrorPresenter.h"
#include "store/FetchRequest.h"
#include "store/Folders.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/StoreStack.h"
#include "store/Tags.h"

TaskCommands::TaskCommands(ManagedObjectContext *moc, QObject *parent)
    : QObject(parent)
    , m_moc(moc)
{ }

ManagedObject *TaskCommands::inbox() const
{
    if (!m_moc)
        return nullptr;
    return static_cast<ManagedObject *>(DataUtilities::getFolderByTitle(QStringLiteral("Inbox"), m_moc));
}

ManagedObject *TaskCommands::addTask(ManagedObject *folder, TitleFrom from, const QString &fieldText)
{
    if (!m_moc)
        return nullptr;
    ManagedObject *target = folder ? folder : inbox();
    ManagedObject *task = m_moc->insertNewObject(QStringLiteral("Tasks"));
    // TitleFrom::Task matches neither branch, so the title set at creation stays.
    if (from == TitleFrom::TextField)
        task->setValue(QStringLiteral("title"), fieldText);
    else if (from == TitleFrom::Other)
        task->setValue(QStringLiteral("title"), QStringLiteral("New Task"));
    // Adding it to the target also takes it out of the Inbox the creation hook filed it in.
    if (target)
        target->mutableSet(QStringLiteral("tasks")).add(task);
    m_moc->processPendingChanges();
    return task;
}

bool TaskCommands::removeTasks(const QList<ManagedObject *> &tasks)
{
    if (tasks.isEmpty())
        return false;
    for (ManagedObject *t : tasks)
        t->setValue(QStringLiteral("deleteOnSync"), 1);
    return true;
}

bool TaskCommands::undeleteTasks(const QList<ManagedObject *> &tasks)
{
    if (tasks.isEmpty())
        return false;
    for (ManagedObject *t : tasks)
        t->setValue(QStringLiteral("deleteOnSync"), 0);
    return true;
}

ManagedObject *TaskCommands::createFolder()
{
    return m_moc ? m_moc->insertNewObject(QStringLiteral("Folders")) : nullptr;
}

ManagedObject *TaskCommands::createSubFolder(ManagedObject *parent)
{
    // The cast gives null both for a null parent and for an object that is no folder. Checking it
    // before the insert keeps a stray folder out of the context.
    auto *parentFolder = dynamic_cast<Folders *>(parent);
    if (!m_moc || !parentFolder)
        return nullptr;
    auto *child = static_cast<Folders *>(m_moc->insertNewObject(QStringLiteral("Folders")));
    parentFolder->addChildrenObject(child);
    return child;
}

bool TaskCommands::trashedTasks(QList<ManagedObject *> *tasks) const
{
    if (!m_moc)
        return false;
    Error error;
    // One Error serves both steps: a parse failure skips the fetch, leaves *tasks untouched and
    // reaches the same report as a failed fetch.
    const Predicate trashed = Predicate::parse(QStringLiteral("deleteOnSync == YES"), {}, &error);
    if (error.isNull())
        *tasks = m_moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), trashed), &error);
    if (!error.isNull()) {
        StoreStack::logError(error);
        ErrorPresenter::present(error);
        return false;
    }
    return true;
}

bool TaskCommands::markTrashEmptied()
{
    QList<ManagedObject *> trashed;
    if (!trashedTasks(&trashed))
        return false;
    // deleteOnSync stays set, so trashedTasks() goes on finding these tasks.
    for (ManagedObject *t : trashed)
        t->setValue(QStringLiteral("markedDeleted"), 1);
    return true;
}

bool TaskCommands::emptyTrash()
{
    QList<ManagedObject *> trashed;
    if (!trashedTasks(&trashed))
        return false;
    for (ManagedObject *t : trashed)
        m_moc->deleteObject(t);
    m_moc->processPendingChanges();
    Error error;
    if (m_moc->save(&error))
        return true;
    StoreStack::logError(error);
    ErrorPresenter::present(error);
    return false;
}

void TaskCommands::setTags(ManagedObject *task, const QString &commaSeparatedNames)
{
    if (!task || !m_moc)
        return;
    QList<ManagedObject *> tags;
    // With tags home and work present, "home, ,work,,home" gives home and work: the split drops
    // the empty part, the trim exposes the blank one, and the second home finds a tag already in
    // the list.
    for (QString name : commaSeparatedNames.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        name = name.trimmed();
        if (name.isEmpty())
            continue;
        auto *tag = static_cast<ManagedObject *>(DataUtilities::getTagByName(name, m_moc));
        if (!tag) {
            tag = m_moc->insertNewObject(QStringLiteral("Tags"));
            tag->setValue(QStringLiteral("title"), name);
        }
        if (!tags.contains(tag))
            tags.append(tag);
    }
    // The whole list is handed over, not a difference, so blank text passes an empty list.
    task->mutableSet(QStringLiteral("tags")).setMembers(tags);
}

QString TaskCommands::tagText(const ManagedObject *task)
{
    QStringList titles;
    for (ManagedObject *tag : task->toMany(QStringLiteral("tags")))
        titles.append(tag->value(QStringLiteral("title")).toString());
    // The detail pane compares this text with its field to detect an edit, so the order must not
    // depend on how the relation lists its tags.
    titles.sort(Qt::CaseInsensitive);
    return titles.join(QStringLiteral(", "));
}
