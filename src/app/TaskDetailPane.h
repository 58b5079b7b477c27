// The detail area of the main window: shows the one selected task's fields and writes every edit back to it. Its
// widgets are the window's; the pane is their controller and is destroyed before them, so no field that loses the
// focus while the window goes away reaches a pane that is gone.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>

class ManagedObject;
class ManagedObjectContext;
class TaskCommands;
class TaskListController;
class RROutlineViewExpandedItemsAutosaver;
class QComboBox;

namespace Ui {
class MyDocument;
}

class TaskDetailPane : public QObject
{
    Q_OBJECT
public:
    TaskDetailPane(Ui::MyDocument *ui, ManagedObjectContext *moc, TaskListController *tasks,
        RROutlineViewExpandedItemsAutosaver *outline, TaskCommands *commands, QObject *parent = nullptr);
    ~TaskDetailPane() override;

    // The task the area edits (nullptr with no or several tasks selected).
    ManagedObject *task() const { return m_task; }

    // Shows the selected task again (or empties the area).
    void loadDetail();
    // Refills the folder, context, status and priority pop-ups from the store.
    void fillPopups();
    void clearDueDate();
    void clearStartDate();

    // Whether a field of the area has typed text that is not in the task yet (a save must wait for it).
    bool hasUncommittedEdit() const;
    // Writes the text of the field being typed in to the task now, as leaving the field would.
    void commitEditing();

Q_SIGNALS:
    // A pop-up moved the task to another folder, context, status or priority.
    void popupValueSelected(QComboBox *popup);

private:
    void connectFields();
    void setTaskValue(const QString &key, const QVariant &value);
    void commitTitle();
    void commitTags();
    void commitLength();
    QVariant lengthValue() const;

    Ui::MyDocument *ui;
    QPointer<ManagedObjectContext> m_moc;
    TaskListController *m_tasks;
    TaskCommands *m_commands;
    ManagedObject *m_task = nullptr;
    bool m_loading = false;
};
