// The task commands of the main window on the working context, with no widget in sight: where a new task goes and
// what it is called, moving tasks to and from the Trash, new folders, emptying the Trash, and the detail area's
// tag text. MyDocument wraps each with the selection, focus and list refreshes the window needs.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class ManagedObject;
class ManagedObjectContext;

class TaskCommands : public QObject
{
    Q_OBJECT
public:
    // Where the title of a new task comes from: the quick new-task field, the clone command (the creation hook's
    // localized "New Task" stays), or any other sender (menu item, toolbar button: "New Task", untranslated).
    enum class TitleFrom { TextField, Task, Other };

    explicit TaskCommands(ManagedObjectContext *moc, QObject *parent = nullptr);

    ManagedObjectContext *moc() const { return m_moc; }

    // The folder titled "Inbox" (nullptr when there is none).
    ManagedObject *inbox() const;
    // Creates a task filed in folder, or in the Inbox when folder is nullptr (in no folder when there is no Inbox
    // either), titled as from says, and announces the change. nullptr without a context.
    ManagedObject *addTask(ManagedObject *folder, TitleFrom from, const QString &fieldText = QString());
    // Move tasks to the Trash and back. Answer false (and change nothing) for an empty list.
    bool removeTasks(const QList<ManagedObject *> &tasks);
    bool undeleteTasks(const QList<ManagedObject *> &tasks);
    // A new top-level folder, or one inside parent (nullptr when parent is no folder).
    ManagedObject *createFolder();
    ManagedObject *createSubFolder(ManagedObject *parent);

    // The tasks in the Trash; a fetch error is presented and answers false.
    bool trashedTasks(QList<ManagedObject *> *tasks) const;
    // The Trash row's "Empty Trash": the trashed tasks are marked deleted, so they leave the Trash list but stay in
    // the store for the sync to delete on the service. Answers false when the Trash could not be read.
    bool markTrashEmptied();
    // Deletes the trashed tasks from the store for good and saves; a failed fetch or save is logged and presented.
    bool emptyTrash();

    // Sets the task's tags from comma-separated names, making tags that do not exist yet. Blank names are skipped,
    // a name given twice counts once.
    void setTags(ManagedObject *task, const QString &commaSeparatedNames);
    // The task's tag titles, sorted without regard to case, as the tags field shows them.
    static QString tagText(const ManagedObject *task);

private:
    QPointer<ManagedObjectContext> m_moc;
};
