/*
 * Keeps the detail fields and the single selected task in step, in both directions. Selection
 * changes and list updates run loadDetail(), which fills the widgets; the widgets' signals write
 * back, mostly through setTaskValue(), which also tells the task list. m_loading separates the two
 * directions: it is up while widgets are filled and while the list is told, so neither echoes into
 * the other. The pop-ups carry record pointers as item data, and fillPopups() rebuilds them before
 * loading the task again.
 */
#include "app/TaskDetailPane.h"

#include "ui_MyDocument.h"

#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "ViewControllers/TaskListController.h"
#include "ViewControllers/TasksTableView.h"
#include "app/AppLogging.h"
#include "app/CLStringNumberValueTransformer.h"
#include "app/TaskCommands.h"
#include "store/Clock.h"
#include "store/ErrorPresenter.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/ValueTransformer.h"

#include <QComboBox>
#include <QDateEdit>
#include <QItemSelectionModel>
#include <QLocale>
#include <QPlainTextEdit>

namespace {

// A date field at its minimum stands for "no date" and shows nothing.
const QDate NoDate(2000, 12, 31);

// Returns an empty list without a context or when the format does not parse. A parse error is only
// logged, while a fetch error is shown to the user. An empty format skips parsing and passes a
// default Predicate.
QList<ManagedObject *> fetchAll(
    ManagedObjectContext *moc, const QString &entity, const QString &format, const QList<SortDescriptor> &order)
{
    if (!moc)
        return {};
    Error error;
    const Predicate predicate = format.isEmpty() ? Predicate() : Predicate::parse(format, {}, &error);
    if (!error.isNull()) {
        qCWarning(lcUi) << "Pop-up predicate does not parse:" << format << error.toString();
        return {};
    }
    const QList<ManagedObject *> found = moc->executeFetchRequest(FetchRequest(entity, predicate, order), &error);
    if (!error.isNull())
        ErrorPresenter::present(error);
    return found;
}

} // namespace

TaskDetailPane::TaskDetailPane(Ui::MyDocument *ui, ManagedObjectContext *moc, TaskListController *tasks,
    RROutlineViewExpandedItemsAutosaver *outline, TaskCommands *commands, QObject *parent)
    : QObject(parent)
    , ui(ui)
    , m_moc(moc)
    , m_tasks(tasks)
    , m_commands(commands)
{
    for (QDateEdit *field : { ui->startDateField, ui->dueDateField }) {
        // The special text appears only at the minimum, so both must go together. It is a space
        // because an empty text would turn the feature off. The earliest real date that can be
        // entered is therefore 2001-01-01.
        field->setMinimumDate(NoDate);
        field->setSpecialValueText(QStringLiteral(" "));
        field->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
        field->setDate(NoDate);
    }
    ui->reminderPopup->addItems(CLStringNumberValueTransformer::localizedTexts());
    ui->lengthField->setSpecialValueText(QStringLiteral("\u2014"));
    ui->detailLayout->setColumnStretch(1, 3);
    ui->detailLayout->setColumnStretch(3, 3);
    ui->detailLayout->setColumnStretch(5, 2);
    ui->folderPopup->setObjectName(QStringLiteral("folderPopup"));
    connectFields();

    // The connection is to the selection model the view has now, and setting another model on a
    // view replaces it. The view must therefore have its model before this pane is built.
    connect(ui->tasksTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &TaskDetailPane::loadDetail);
    connect(m_tasks, &TaskListController::selectionChanged, this, &TaskDetailPane::loadDetail);
    // An update caused by the pane's own edit arrives with m_loading up and is ignored, so fields
    // are not refilled in the middle of an edit. A task that has no row in the list is not
    // reloaded either.
    connect(m_tasks, &TaskListController::objectsUpdated, this, [this] {
        if (!m_loading && m_task && m_tasks->rowOf(m_task) >= 0)
            loadDetail();
    });
    // The pop-ups list the same folders and contexts as the source list's groups.
    connect(outline, &RROutlineViewExpandedItemsAutosaver::outlineRefreshed, this, &TaskDetailPane::fillPopups);
    connect(outline, &QAbstractItemModel::modelReset, this, &TaskDetailPane::fillPopups);
}

TaskDetailPane::~TaskDetailPane() = default;

void TaskDetailPane::connectFields()
{
    connect(ui->taskTitle, &QLineEdit::editingFinished, this, &TaskDetailPane::commitTitle);
    // Notes are written on each change of the text, unlike the title, which waits for
    // editingFinished. Empty notes are stored as a null value, not as an empty string.
    connect(ui->taskNotes, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = ui->taskNotes->toPlainText();
        setTaskValue(QStringLiteral("notes"), text.isEmpty() ? QVariant() : QVariant(text));
    });
    connect(ui->starCheckBox, &QCheckBox::toggled, this,
        [this](bool on) { setTaskValue(QStringLiteral("star"), on ? 1 : 0); });
    // The two values change as a pair: ticking stamps the current time, and unticking clears it.
    connect(ui->completeCheckBox, &QCheckBox::toggled, this, [this](bool on) {
        setTaskValue(QStringLiteral("complete"), on ? 1 : 0);
        setTaskValue(QStringLiteral("completedDate"), on ? QVariant(Clock::now()) : QVariant());
    });
    connect(ui->lengthField, &QSpinBox::editingFinished, this, &TaskDetailPane::commitLength);
    // activated comes only from a choice by the user, not from setCurrentIndex(), so filling the
    // pop-up does not write a reminder. Without a transformer the value becomes 0, which the
    // reminder rule treats as no reminder.
    connect(ui->reminderPopup, &QComboBox::activated, this, [this](int) {
        const auto transformer = ValueTransformer::transformer(CLStringNumberValueTransformer::RegisteredName);
        const QVariant minutes
            = transformer ? transformer->reverseTransformedValue(ui->reminderPopup->currentText()) : QVariant(0);
        setTaskValue(QStringLiteral("reminder"), minutes.toInt());
    });
    auto dateEdited = [this](QDateEdit *field, const QString &key) {
        connect(field, &QDateEdit::dateChanged, this, [this, key](QDate date) {
            if (m_loading)
                return;
            // The minimum, 2000-12-31, is stored as null; 2001-01-01 is stored as the start of
            // that day in local time. An edit here therefore drops any time of day the task's date
            // had.
            setTaskValue(key, date <= NoDate ? QVariant() : QVariant(date.startOfDay()));
        });
    };
    dateEdited(ui->startDateField, QStringLiteral("startDate"));
    dateEdited(ui->dueDateField, QStringLiteral("dueDate"));
    connect(ui->clearDueDateButton, &QToolButton::clicked, this, &TaskDetailPane::clearDueDate);
    connect(ui->clearStartDateButton, &QToolButton::clicked, this, &TaskDetailPane::clearStartDate);

    auto popupEdited = [this](QComboBox *popup, const QString &key) {
        connect(popup, &QComboBox::activated, this, [this, popup, key](int) {
            if (!m_task)
                return;
            // This writes the relation directly and does not pass through setTaskValue(), so the
            // list is not told here; popupValueSelected() is what announces the change.
            m_task->setToOne(key, popup->currentData().value<ManagedObject *>());
            Q_EMIT popupValueSelected(popup);
        });
    };
    popupEdited(ui->folderPopup, QStringLiteral("folders"));
    popupEdited(ui->contextPopup, QStringLiteral("contexts"));
    popupEdited(ui->statusPopup, QStringLiteral("states"));
    popupEdited(ui->priorityPopup, QStringLiteral("priorities"));

    connect(ui->tagsField, &QLineEdit::editingFinished, this, &TaskDetailPane::commitTags);
}

void TaskDetailPane::commitTitle()
{
    setTaskValue(QStringLiteral("title"), ui->taskTitle->text());
}

void TaskDetailPane::commitTags()
{
    if (!m_task || m_loading)
        return;
    // editingFinished also comes when the field is left unchanged. The comparison keeps that from
    // setting the same tags again.
    if (ui->tagsField->text() != TaskCommands::tagText(m_task))
        m_commands->setTags(m_task, ui->tagsField->text());
}

// Zero in the box stands for no length and is stored as null; loadDetail() turns null back into 0.
QVariant TaskDetailPane::lengthValue() const
{
    return ui->lengthField->value() == 0 ? QVariant() : QVariant(ui->lengthField->value());
}

void TaskDetailPane::commitLength()
{
    setTaskValue(QStringLiteral("length"), lengthValue());
}

bool TaskDetailPane::hasUncommittedEdit() const
{
    if (!m_task)
        return false;
    // Only the field with the focus can hold unwritten text, since leaving it commits. Notes,
    // check boxes, dates and pop-ups are absent because their edits are written at once.
    if (ui->taskTitle->hasFocus() && ui->taskTitle->text() != m_task->value(QStringLiteral("title")).toString())
        return true;
    if (ui->tagsField->hasFocus() && ui->tagsField->text() != TaskCommands::tagText(m_task))
        return true;
    // Null and 0 count as equal, so an untouched box on a task without a length is no edit.
    const QVariant length = m_task->value(QStringLiteral("length"));
    return ui->lengthField->hasFocus() && lengthValue().toInt() != (length.isNull() ? 0 : length.toInt());
}

void TaskDetailPane::commitEditing()
{
    if (ui->taskTitle->hasFocus())
        commitTitle();
    else if (ui->tagsField->hasFocus())
        commitTags();
    else if (ui->lengthField->hasFocus())
        commitLength();
}

void TaskDetailPane::fillPopups()
{
    const bool wasLoading = m_loading;
    m_loading = true;
    const SortDescriptor byTitle { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive };
    auto fill = [](QComboBox *popup, const QList<ManagedObject *> &records, const QString &key) {
        popup->clear();
        for (ManagedObject *r : records) {
            QString text = r->value(key).toString();
            // Only the status pop-up gets a replacement for blank text; a folder or context
            // without a title stays blank.
            if (text.isEmpty() && key == QLatin1String("state"))
                text = tr("No Status");
            // The pointer is what selectRecord compares in loadDetail() and what a user's choice
            // writes to the task.
            popup->addItem(text, QVariant::fromValue(r));
        }
    };
    fill(ui->folderPopup,
        fetchAll(m_moc, QStringLiteral("Folders"), QStringLiteral("markedForDeletion=NO"), { byTitle }),
        QStringLiteral("title"));
    fill(ui->contextPopup,
        fetchAll(m_moc, QStringLiteral("Contexts"), QStringLiteral("markedForDeletion=NO"), { byTitle }),
        QStringLiteral("title"));
    fill(ui->statusPopup,
        fetchAll(m_moc, QStringLiteral("States"), QString(),
            { SortDescriptor { QStringLiteral("state"), true, SortDescriptor::LocalizedCaseInsensitive } }),
        QStringLiteral("state"));
    fill(ui->priorityPopup,
        fetchAll(
            m_moc, QStringLiteral("Priorities"), QString(), { SortDescriptor { QStringLiteral("priority"), true } }),
        QStringLiteral("priority"));
    m_loading = wasLoading;
    // Adding items to an emptied pop-up makes the first one current, so the task's own records
    // must be selected again.
    loadDetail();
}

void TaskDetailPane::loadDetail()
{
    const QList<ManagedObject *> selected = m_tasks->selectedObjects();
    m_task = selected.size() == 1 ? selected.first() : nullptr;
    ManagedObject *t = m_task;
    // The setters below emit the same signals as a user's edit. Without the flag, showing a due
    // date of 15:30 could write it back as the start of that day.
    m_loading = true;
    ui->detailArea->setEnabled(t != nullptr);
    auto selectRecord = [](QComboBox *popup, ManagedObject *r) {
        // Stays -1 when the task has no such record or the pop-up does not list it, which leaves
        // the pop-up blank.
        int found = -1;
        for (int i = 0; i < popup->count(); ++i)
            if (popup->itemData(i).value<ManagedObject *>() == r)
                found = i;
        popup->setCurrentIndex(found);
    };
    if (!t) {
        ui->taskTitle->clear();
        ui->taskNotes->clear();
        ui->starCheckBox->setChecked(false);
        ui->completeCheckBox->setChecked(false);
        ui->startDateField->setDate(NoDate);
        ui->dueDateField->setDate(NoDate);
        ui->lengthField->setValue(0);
        ui->tagsField->clear();
        for (QComboBox *p :
            { ui->folderPopup, ui->contextPopup, ui->statusPopup, ui->priorityPopup, ui->reminderPopup })
            p->setCurrentIndex(-1);
        m_loading = false;
        return;
    }
    // Text being typed survives a reload, because the title is refilled only while the field lacks
    // the focus. The tags field below follows the same rule.
    if (!ui->taskTitle->hasFocus())
        ui->taskTitle->setText(t->value(QStringLiteral("title")).toString());
    const QString notes = t->value(QStringLiteral("notes")).toString();
    // setPlainText() resets the cursor and the undo history, so it is skipped when the text
    // already matches, as it does after the user's own typing.
    if (ui->taskNotes->toPlainText() != notes)
        ui->taskNotes->setPlainText(notes);
    ui->starCheckBox->setChecked(t->value(QStringLiteral("star")).toInt() == 1);
    ui->completeCheckBox->setChecked(t->value(QStringLiteral("complete")).toInt() == 1);
    const QDateTime start = t->value(QStringLiteral("startDate")).toDateTime();
    const QDateTime due = t->value(QStringLiteral("dueDate")).toDateTime();
    // The day is taken in local time, matching the local start of day that an edit stores; taken
    // in UTC it could be a neighbouring day.
    ui->startDateField->setDate(start.isValid() ? start.toLocalTime().date() : NoDate);
    ui->dueDateField->setDate(due.isValid() ? due.toLocalTime().date() : NoDate);
    ui->lengthField->setValue(t->value(QStringLiteral("length")).toInt());
    selectRecord(ui->folderPopup, t->toOne(QStringLiteral("folders")));
    selectRecord(ui->contextPopup, t->toOne(QStringLiteral("contexts")));
    selectRecord(ui->statusPopup, t->toOne(QStringLiteral("states")));
    selectRecord(ui->priorityPopup, t->toOne(QStringLiteral("priorities")));
    const auto transformer = ValueTransformer::transformer(CLStringNumberValueTransformer::RegisteredName);
    const QString reminderText
        = transformer ? transformer->transformedValue(t->value(QStringLiteral("reminder"))).toString() : QString();
    // findText() answers -1 for a text that is not in the list, which shows no choice.
    ui->reminderPopup->setCurrentIndex(ui->reminderPopup->findText(reminderText));
    if (!ui->tagsField->hasFocus())
        ui->tagsField->setText(TaskCommands::tagText(t));
    m_loading = false;
}

void TaskDetailPane::setTaskValue(const QString &key, const QVariant &value)
{
    if (m_loading || !m_task)
        return;
    // Leaving a field without changing it ends here, so the task is not marked as changed and the
    // list is not told.
    if (m_task->value(key) == value)
        return;
    m_task->setValue(key, value);
    // Telling the list can bring objectsUpdated straight back, and the flag stops that from
    // reloading the fields. Resetting it to false is enough, since a raised flag already returned
    // above.
    m_loading = true;
    m_tasks->noteObjectChanged(m_task);
    m_loading = false;
}

void TaskDetailPane::clearDueDate()
{
    const QList<ManagedObject *> selected = m_tasks->selectedObjects();
    if (selected.size() != 1)
        return;
    // Written straight to the task from the list's selection, not through setTaskValue().
    // loadDetail() then moves the field to NoDate with m_loading up, so that move is not taken for
    // another edit.
    selected.first()->setValue(QStringLiteral("dueDate"), QVariant());
    loadDetail();
}

void TaskDetailPane::clearStartDate()
{
    const QList<ManagedObject *> selected = m_tasks->selectedObjects();
    // With no task or several selected nothing is cleared, in line with the pane editing a single
    // task only.
    if (selected.size() != 1)
        return;
    selected.first()->setValue(QStringLiteral("startDate"), QVariant());
    loadDetail();
}
