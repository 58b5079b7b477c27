#include "MyDocument.h"

#include "ui_MyDocument.h"

#include "ViewControllers/ImageAndTextCell.h"
#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "ViewControllers/TasksTableView.h"
#include "ViewControllers/TasksTableViewController.h"
#include "app/AppLogging.h"
#include "app/CLStringNumberValueTransformer.h"
#include "app/KTApplication.h"
#include "app/KTApplicationDelegate.h"
#include "app/LaunchServices.h"
#include "store/Clock.h"
#include "store/DataUtilities.h"
#include "store/ErrorPresenter.h"
#include "store/Folders.h"
#include "store/Tags.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/Settings.h"
#include "store/UndoManager.h"
#include "store/ValueTransformer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A date field at its minimum stands for "no date" and shows nothing.
const QDate NoDate(2000, 12, 31);

Predicate parsedFormat(const QString &format, const QVariantList &args = {})
{
    Error error;
    Predicate p = Predicate::parse(format, args, &error);
    if (!error.isNull())
        qCWarning(lcUi) << "Task list predicate does not parse:" << format << error.toString();
    return p;
}

QList<ManagedObject *> fetchAll(ManagedObjectContext *moc, const QString &entity, const QString &format,
                                const QList<SortDescriptor> &order)
{
    if (!moc)
        return {};
    Error error;
    const QList<ManagedObject *> found = moc->executeFetchRequest(
        FetchRequest(entity, format.isEmpty() ? Predicate() : parsedFormat(format), order), &error);
    if (!error.isNull())
        ErrorPresenter::present(error);
    return found;
}

QColor settingColour(const QString &rgb, const QColor &fallback)
{
    const QColor c = QColor::fromString(rgb);
    return c.isValid() ? c : fallback;
}

} // namespace

MyDocument::MyDocument(QWidget *parent) : QMainWindow(parent), ui(std::make_unique<Ui::MyDocument>())
{
    ui->setupUi(this);
    m_app = KTApplicationDelegate::instance();
    m_moc = m_app ? m_app->managedObjectContext() : nullptr;
    setUpWindow();
}

MyDocument::~MyDocument()
{
    if (m_app && m_app->document() == this) {
        m_app->setDocument(nullptr);
        m_app->setOutlineModel(nullptr);
        auto &hooks = m_app->mainWindowHooks();
        hooks.selectTodayAndRefresh = nullptr;
        hooks.resetTaskListFilter = nullptr;
        hooks.setTaskListFilter = nullptr;
        hooks.commitEditing = nullptr;
        hooks.isMainWindowVisible = nullptr;
    }
}

QTreeView *MyDocument::foldersOutlineView() const { return ui->foldersOutlineView; }
TasksTableView *MyDocument::tasksTableview() const { return ui->tasksTableView; }
QLineEdit *MyDocument::newTaskTextField() const { return ui->newTaskTextField; }
QLineEdit *MyDocument::taskTitle() const { return ui->taskTitle; }
QLineEdit *MyDocument::searchField() const { return ui->searchField; }

// --- set-up ---

void MyDocument::setUpWindow()
{
    m_tasks = new TaskListController(m_moc, this);
    m_tasks->setObjectName(QStringLiteral("tasksArrayController"));
    m_tasks->setFilterPredicate(parsedFormat(Settings().showCompletedTasks()
                                                 ? QStringLiteral("deleteOnSync==NO")
                                                 : QStringLiteral("(complete==NO) && (deleteOnSync==NO)")));
    m_tasks->setSortDescriptors({SortDescriptor{QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive}});

    m_tableController = new TasksTableViewController(ui->tasksTableView, m_tasks, this);
    m_tableController->setObjectName(QStringLiteral("tasksTableViewController"));

    m_outline = new RROutlineViewExpandedItemsAutosaver(m_moc, this);
    m_outline->setObjectName(QStringLiteral("outlineModel"));
    m_outline->setTasksArrayController(m_tasks);
    m_outline->setTasksView(ui->tasksView);

    m_tasksContextMenu = new QMenu(this);
    m_tasksContextMenu->setObjectName(QStringLiteral("tasksContextMenu"));
    m_tasksContextMenu->addAction(tr("Delete"));
    m_trashContextMenu = new QMenu(this);
    m_trashContextMenu->setObjectName(QStringLiteral("trashContextMenu"));
    m_trashContextMenu->addAction(tr("Undelete"));
    m_trashContextMenu->addAction(tr("Empty Trash"));
    for (QMenu *menu : {m_tasksContextMenu, m_trashContextMenu})
        connect(menu, &QMenu::triggered, this, [this](QAction *action) { contextMenuActionForTasks(action->text()); });
    m_outline->setTasksTableView(ui->tasksTableView, m_tasksContextMenu, m_trashContextMenu);
    ui->tasksTableView->setContextMenu(m_tasksContextMenu);

    m_outlineTrashMenu = new QMenu(this);
    m_outlineTrashMenu->setObjectName(QStringLiteral("outlineTrashMenu"));
    connect(m_outlineTrashMenu->addAction(tr("Empty Trash")), &QAction::triggered, this, &MyDocument::markTrashEmptied);

    m_outline->setTipFactory([this](int kind, QWidget *container) { return makeTip(kind, container); });

    QTreeView *tree = ui->foldersOutlineView;
    auto *cellDelegate = new ImageAndTextCellDelegate(
        ImageAndTextCellDelegate::Roles{RROutlineViewExpandedItemsAutosaver::BadgeCountRole,
                                        RROutlineViewExpandedItemsAutosaver::HasBadgeRole,
                                        RROutlineViewExpandedItemsAutosaver::ImageNameRole},
        tree);
    cellDelegate->setWindowVisibleQuery([this] { return isVisible() && !isMinimized(); });
    tree->setItemDelegate(cellDelegate);
    m_outline->setOutlineView(tree);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree, &QWidget::customContextMenuRequested, this, &MyDocument::outlineContextMenu);
    // The groups open with the window so that every list is one click away.
    for (int r = RROutlineViewExpandedItemsAutosaver::FoldersRow; r <= RROutlineViewExpandedItemsAutosaver::ArchivedRow;
         ++r)
        tree->expand(m_outline->index(r, 0));

    ui->outlineSplitview->setStretchFactor(0, 0);
    ui->outlineSplitview->setStretchFactor(1, 1);
    ui->outlineSplitview->setSizes({230, 950});
    ui->taskSplitter->setStretchFactor(0, 1);
    ui->taskSplitter->setStretchFactor(1, 0);
    ui->taskSplitter->setSizes({470, 230});

    connect(ui->newTaskTextField, &QLineEdit::returnPressed, this, [this] {
        if (!ui->newTaskTextField->text().isEmpty())
            addTask(ui->newTaskTextField);
    });
    connect(ui->searchField, &QLineEdit::textChanged, this, &MyDocument::setSearchBindings);
    connect(ui->tasksTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MyDocument::loadDetail);
    connect(m_tasks, &TaskListController::selectionChanged, this, &MyDocument::loadDetail);
    connect(m_tasks, &TaskListController::objectsUpdated, this, [this] {
        if (!m_loadingDetail && m_detailTask && m_tasks->rowOf(m_detailTask) >= 0)
            loadDetail();
    });
    connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MyDocument::updateHeadline);
    connect(m_outline, &RROutlineViewExpandedItemsAutosaver::outlineRefreshed, this, &MyDocument::fillPopups);
    // The pop-ups list the same folders and contexts as the source list's groups.
    connect(m_outline, &QAbstractItemModel::modelReset, this, &MyDocument::fillPopups);

    setUpMenus();
    setUpDetailArea();
    applyColours();

    auto *statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("statusLine"));
    statusBar()->addWidget(statusLabel, 1);
    if (m_app) {
        statusLabel->setText(m_app->statusText());
        connect(m_app, &KTApplicationDelegate::statusTextChanged, statusLabel, &QLabel::setText);
        connect(m_app, &KTApplicationDelegate::taskListSortDescriptorsChanged, this, [this] {
            QList<SortDescriptor> order;
            for (const TaskListSortKey &k : m_app->taskListSortDescriptors())
                order.append(SortDescriptor{k.key, k.ascending,
                                            k.caseInsensitive ? SortDescriptor::LocalizedCaseInsensitive
                                                              : SortDescriptor::Default});
            const QList<SortDescriptor> current = m_tasks->sortDescriptors();
            bool same = current.size() == order.size();
            for (qsizetype i = 0; same && i < order.size(); ++i)
                same = current[i].keyPath == order[i].keyPath && current[i].ascending == order[i].ascending
                    && current[i].comparison == order[i].comparison;
            if (same)
                return; // the same order again: no rearrange, no reload
            m_tasks->setSortDescriptors(order);
        });

        m_tableController->setSortRequest([this](const QString &key, bool ascending) {
            m_app->setTaskListSortDescriptors({TaskListSortKey{key, ascending, true}});
        });
        m_app->setDocument(this);
        m_app->setOutlineModel(m_outline);
        m_app->setOutlineSplitview(ui->outlineSplitview);
        auto &hooks = m_app->mainWindowHooks();
        hooks.selectTodayAndRefresh = [this] {
            m_outline->selectRow(RROutlineViewExpandedItemsAutosaver::TodayRow);
            QTimer::singleShot(0, this, &MyDocument::updateTableView);
        };
        hooks.resetTaskListFilter = [this] { setTaskListFilter(tasksFilterPredicateFormat()); };
        hooks.setTaskListFilter = [this](const QString &format) { setTaskListFilter(format); };
        hooks.commitEditing = [] {
            if (QWidget *focus = QApplication::focusWidget())
                focus->clearFocus();
            return true;
        };
        hooks.isMainWindowVisible = [this] { return isVisible(); };
    }
    fillPopups();
    loadDetail();
}

void MyDocument::setUpMenus()
{
    QStyle *st = style();
    ui->actionNewTask->setIcon(st->standardIcon(QStyle::SP_FileIcon));
    ui->actionSync->setIcon(st->standardIcon(QStyle::SP_BrowserReload));
    ui->actionLocation->setIcon(QIcon(QStringLiteral(":/icons/Location20.png")));
    ui->actionTagBrowser->setIcon(QIcon(QStringLiteral(":/icons/lightbulb20.png")));

    connect(ui->actionNewTask, &QAction::triggered, this, [this] { addTask(ui->actionNewTask); });
    connect(ui->actionCloneTask, &QAction::triggered, this, [this] { cloneTask(ui->actionCloneTask); });
    connect(ui->actionRemoveTask, &QAction::triggered, this, [this] { removeTask(ui->actionRemoveTask); });
    connect(ui->actionUndeleteTask, &QAction::triggered, this, [this] { undeleteTask(ui->actionUndeleteTask); });
    connect(ui->actionNewSubFolder, &QAction::triggered, this, [this] { createSubFolder(ui->actionNewSubFolder); });
    connect(ui->actionEmptyTrash, &QAction::triggered, this, [this] { emptyTrash(ui->actionEmptyTrash); });
    connect(ui->actionFind, &QAction::triggered, this, [this] {
        ui->searchField->setFocus(Qt::ShortcutFocusReason);
        ui->searchField->selectAll();
    });
    connect(ui->actionRenameRow, &QAction::triggered, this, [this] {
        const OutlineItem item = m_outline->selectedItem();
        if (item.record)
            m_outline->editOutlineRow(item.record);
    });
    // Quit asks the application, not just this window: another open window must not keep the program running.
    connect(ui->actionQuit, &QAction::triggered, this, [this] {
        if (auto *app = qobject_cast<KTApplication *>(QCoreApplication::instance()))
            app->terminate(this);
        else
            close();
    });
    // The Delete key belongs to a text field while one is being edited.
    ui->actionRemoveTask->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    ui->tasksTableView->addAction(ui->actionRemoveTask);
    ui->foldersOutlineView->addAction(ui->actionRemoveTask);

    if (m_app) {
        KTApplicationDelegate *app = m_app;
        connect(ui->actionNewFolder, &QAction::triggered, app, [app] { app->newFolder(); });
        connect(ui->actionNewContext, &QAction::triggered, app, [app] { app->newContext(); });
        connect(ui->actionSave, &QAction::triggered, app, [app] { app->saveAction(); });
        connect(ui->actionPreferences, &QAction::triggered, app, [app] { app->openPreferencesWindow(); });
        connect(ui->actionTagBrowser, &QAction::triggered, app, [app] { app->showTagExplorer(); });
        connect(ui->actionManageFolders, &QAction::triggered, app, [app] { app->manageFolders(); });
        connect(ui->actionViewContexts, &QAction::triggered, app, [app] { app->viewContexts(); });
        connect(ui->actionManageTags, &QAction::triggered, app, [app] { app->manageTags(); });
        connect(ui->actionManageSmartFolders, &QAction::triggered, app, [app] { app->manageSmartFolders(); });
        connect(ui->actionSync, &QAction::triggered, app,
                [app] { LaunchServices::call(app->launchServices().synchronizeTasks); });
        if (UndoManager *undo = app->windowWillReturnUndoManager(this)) {
            connect(ui->actionUndo, &QAction::triggered, undo, [undo] {
                if (undo->canUndo())
                    undo->undo();
            });
            connect(ui->actionRedo, &QAction::triggered, undo, [undo] {
                if (undo->canRedo())
                    undo->redo();
            });
            // The manager's own signals and every change of the context both refresh the two items, so they never
            // miss a group that was opened and closed between two signals.
            auto update = [this, undo] {
                ui->actionUndo->setEnabled(undo->canUndo());
                ui->actionRedo->setEnabled(undo->canRedo());
            };
            update();
            connect(undo, &UndoManager::canUndoChanged, this, update);
            connect(undo, &UndoManager::canRedoChanged, this, update);
            if (m_moc) {
                connect(m_moc, &ManagedObjectContext::objectsDidChange, this, update);
                connect(m_moc, &ManagedObjectContext::didSave, this, update);
            }
            connect(ui->menuEdit, &QMenu::aboutToShow, this, update);
        }
    } else {
        connect(ui->actionNewFolder, &QAction::triggered, this, [this] { createFolder(ui->actionNewFolder); });
    }
    connect(ui->actionLocation, &QAction::toggled, this, &MyDocument::filterTasks);
}

void MyDocument::setUpDetailArea()
{
    for (QDateEdit *field : {ui->startDateField, ui->dueDateField}) {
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

    connect(ui->taskTitle, &QLineEdit::editingFinished, this,
            [this] { setTaskValue(QStringLiteral("title"), ui->taskTitle->text()); });
    connect(ui->taskNotes, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = ui->taskNotes->toPlainText();
        setTaskValue(QStringLiteral("notes"), text.isEmpty() ? QVariant() : QVariant(text));
    });
    connect(ui->starCheckBox, &QCheckBox::toggled, this,
            [this](bool on) { setTaskValue(QStringLiteral("star"), on ? 1 : 0); });
    connect(ui->completeCheckBox, &QCheckBox::toggled, this, [this](bool on) {
        setTaskValue(QStringLiteral("complete"), on ? 1 : 0);
        setTaskValue(QStringLiteral("completedDate"), on ? QVariant(Clock::now()) : QVariant());
    });
    connect(ui->lengthField, &QSpinBox::editingFinished, this, [this] {
        setTaskValue(QStringLiteral("length"), ui->lengthField->value() == 0 ? QVariant() : ui->lengthField->value());
    });
    connect(ui->reminderPopup, &QComboBox::activated, this, [this](int) {
        const auto transformer = ValueTransformer::transformer(CLStringNumberValueTransformer::RegisteredName);
        const QVariant minutes = transformer ? transformer->reverseTransformedValue(ui->reminderPopup->currentText())
                                             : QVariant(0);
        setTaskValue(QStringLiteral("reminder"), minutes.toInt());
    });
    auto dateEdited = [this](QDateEdit *field, const QString &key) {
        connect(field, &QDateEdit::dateChanged, this, [this, key](QDate date) {
            if (m_loadingDetail)
                return;
            setTaskValue(key, date <= NoDate ? QVariant() : QVariant(date.startOfDay()));
        });
    };
    dateEdited(ui->startDateField, QStringLiteral("startDate"));
    dateEdited(ui->dueDateField, QStringLiteral("dueDate"));
    connect(ui->clearDueDateButton, &QToolButton::clicked, this, [this] { clearDueDate(ui->clearDueDateButton); });
    connect(ui->clearStartDateButton, &QToolButton::clicked, this,
            [this] { clearStartDate(ui->clearStartDateButton); });

    auto popupEdited = [this](QComboBox *popup, const QString &key) {
        connect(popup, &QComboBox::activated, this, [this, popup, key](int) {
            if (!m_detailTask)
                return;
            m_detailTask->setToOne(key, popup->currentData().value<ManagedObject *>());
            popupValueSelected(popup);
        });
    };
    popupEdited(ui->folderPopup, QStringLiteral("folders"));
    popupEdited(ui->contextPopup, QStringLiteral("contexts"));
    popupEdited(ui->statusPopup, QStringLiteral("states"));
    popupEdited(ui->priorityPopup, QStringLiteral("priorities"));

    connect(ui->tagsField, &QLineEdit::editingFinished, this, [this] {
        if (!m_detailTask || m_loadingDetail || !m_moc)
            return;
        QList<ManagedObject *> tags;
        for (QString name : ui->tagsField->text().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            name = name.trimmed();
            if (name.isEmpty())
                continue;
            ManagedObject *tag = static_cast<ManagedObject *>(DataUtilities::getTagByName(name, m_moc));
            if (!tag) {
                tag = m_moc->insertNewObject(QStringLiteral("Tags"));
                tag->setValue(QStringLiteral("title"), name);
            }
            if (!tags.contains(tag))
                tags.append(tag);
        }
        m_detailTask->mutableSet(QStringLiteral("tags")).setMembers(tags);
    });
}

void MyDocument::applyColours()
{
    Settings settings;
    const QColor background = settingColour(settings.backgroundColor(), Qt::white);
    QPalette tablePalette = ui->tasksTableView->palette();
    tablePalette.setColor(QPalette::Base, background);
    ui->tasksTableView->setPalette(tablePalette);

    const QColor start = settingColour(settings.titleStartColor(), QColor(150, 224, 224));
    const QColor end = settingColour(settings.titleEndColor(), QColor(178, 250, 242));
    ui->titleBox->setStyleSheet(QStringLiteral("#titleBox { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                               "stop:0 %1, stop:1 %2); border-bottom: 1px solid #8fbcbc; }")
                                    .arg(start.name(), end.name()));

    const QColor detail = settingColour(settings.detailBackgroundColor(), QColor(178, 250, 242));
    QPalette detailPalette = ui->detailArea->palette();
    detailPalette.setColor(QPalette::Window, detail);
    ui->detailArea->setPalette(detailPalette);
}

void MyDocument::fillPopups()
{
    const bool wasLoading = m_loadingDetail;
    m_loadingDetail = true;
    const SortDescriptor byTitle{QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive};
    auto fill = [](QComboBox *popup, const QList<ManagedObject *> &records, const QString &key) {
        popup->clear();
        for (ManagedObject *r : records) {
            QString text = r->value(key).toString();
            if (text.isEmpty())
                text = key == QLatin1String("state") ? tr("No Status") : text;
            popup->addItem(text, QVariant::fromValue(r));
        }
    };
    fill(ui->folderPopup, fetchAll(m_moc, QStringLiteral("Folders"), QStringLiteral("markedForDeletion=NO"), {byTitle}),
         QStringLiteral("title"));
    fill(ui->contextPopup,
         fetchAll(m_moc, QStringLiteral("Contexts"), QStringLiteral("markedForDeletion=NO"), {byTitle}),
         QStringLiteral("title"));
    fill(ui->statusPopup,
         fetchAll(m_moc, QStringLiteral("States"), QString(),
                  {SortDescriptor{QStringLiteral("state"), true, SortDescriptor::LocalizedCaseInsensitive}}),
         QStringLiteral("state"));
    fill(ui->priorityPopup,
         fetchAll(m_moc, QStringLiteral("Priorities"), QString(), {SortDescriptor{QStringLiteral("priority"), true}}),
         QStringLiteral("priority"));
    m_loadingDetail = wasLoading;
    loadDetail();
}

void MyDocument::loadDetail()
{
    const QList<ManagedObject *> selected = m_tasks->selectedObjects();
    m_detailTask = selected.size() == 1 ? selected.first() : nullptr;
    ManagedObject *t = m_detailTask;
    m_loadingDetail = true;
    ui->detailArea->setEnabled(t != nullptr);
    auto selectRecord = [](QComboBox *popup, ManagedObject *r) {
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
        for (QComboBox *p : {ui->folderPopup, ui->contextPopup, ui->statusPopup, ui->priorityPopup, ui->reminderPopup})
            p->setCurrentIndex(-1);
        m_loadingDetail = false;
        return;
    }
    if (!ui->taskTitle->hasFocus())
        ui->taskTitle->setText(t->value(QStringLiteral("title")).toString());
    const QString notes = t->value(QStringLiteral("notes")).toString();
    if (ui->taskNotes->toPlainText() != notes)
        ui->taskNotes->setPlainText(notes);
    ui->starCheckBox->setChecked(t->value(QStringLiteral("star")).toInt() == 1);
    ui->completeCheckBox->setChecked(t->value(QStringLiteral("complete")).toInt() == 1);
    const QDateTime start = t->value(QStringLiteral("startDate")).toDateTime();
    const QDateTime due = t->value(QStringLiteral("dueDate")).toDateTime();
    ui->startDateField->setDate(start.isValid() ? start.toLocalTime().date() : NoDate);
    ui->dueDateField->setDate(due.isValid() ? due.toLocalTime().date() : NoDate);
    ui->lengthField->setValue(t->value(QStringLiteral("length")).toInt());
    selectRecord(ui->folderPopup, t->toOne(QStringLiteral("folders")));
    selectRecord(ui->contextPopup, t->toOne(QStringLiteral("contexts")));
    selectRecord(ui->statusPopup, t->toOne(QStringLiteral("states")));
    selectRecord(ui->priorityPopup, t->toOne(QStringLiteral("priorities")));
    const auto transformer = ValueTransformer::transformer(CLStringNumberValueTransformer::RegisteredName);
    const QString reminderText = transformer
        ? transformer->transformedValue(t->value(QStringLiteral("reminder"))).toString()
        : QString();
    ui->reminderPopup->setCurrentIndex(ui->reminderPopup->findText(reminderText));
    QStringList tagTitles;
    for (ManagedObject *tag : t->toMany(QStringLiteral("tags")))
        tagTitles.append(tag->value(QStringLiteral("title")).toString());
    tagTitles.sort(Qt::CaseInsensitive);
    if (!ui->tagsField->hasFocus())
        ui->tagsField->setText(tagTitles.join(QStringLiteral(", ")));
    m_loadingDetail = false;
}

void MyDocument::setTaskValue(const QString &key, const QVariant &value)
{
    if (m_loadingDetail || !m_detailTask)
        return;
    if (m_detailTask->value(key) == value)
        return;
    m_detailTask->setValue(key, value);
    m_loadingDetail = true;
    m_tasks->noteObjectChanged(m_detailTask);
    m_loadingDetail = false;
}

void MyDocument::updateHeadline()
{
    const OutlineItem item = m_outline->selectedItem();
    ui->headline->setText(item.record ? item.record->value(QStringLiteral("title")).toString() : item.string);
}

QWidget *MyDocument::makeTip(int kind, QWidget *container)
{
    static const char *keys[] = {"TodayTip", "InboxTip", "LocationTip", "TrashTip",
                                 "FolderTip", "ContextTip", "SmartFolderTip"};
    static const char *images[] = {"today20.png",    "inbox20.png",   "Location20.png", "Trash20.png",
                                   "Folder20.png",   "contexts20.png", "lightbulb20.png"};
    if (kind < 0 || kind > 6 || !container)
        return nullptr;
    const QString key = QString::fromLatin1(keys[kind]);
    if (!Settings().value(key).toBool())
        return nullptr;
    auto *tip = new QFrame(container);
    tip->setObjectName(QStringLiteral("tipView"));
    auto *layout = new QHBoxLayout(tip);
    auto *icon = new QLabel(tip);
    icon->setPixmap(QIcon(QStringLiteral(":/icons/") + QString::fromLatin1(images[kind])).pixmap(32, 32));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto *text = new QLabel(
        tr("Organizes tasks something they all have in common, such as a folder or when the task is due."), tip);
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    auto *close = new QToolButton(tip);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setText(QStringLiteral("\u2715"));
    layout->addWidget(close, 0, Qt::AlignTop);
    connect(close, &QToolButton::clicked, tip, [tip, key] {
        Settings().setValue(key, false); // closed for good
        tip->hide();
        tip->deleteLater();
    });
    if (auto *box = qobject_cast<QVBoxLayout *>(container->layout()))
        box->insertWidget(0, tip);
    return tip;
}

void MyDocument::outlineContextMenu(const QPoint &pos)
{
    QTreeView *tree = ui->foldersOutlineView;
    tree->setFocus(Qt::MouseFocusReason);
    const QModelIndex idx = tree->indexAt(pos);
    const OutlineItem item = m_outline->itemForIndex(idx);
    // Only the Trash row has a menu so far; the rows' editing menus come with the source-list editing.
    if (!RROutlineViewExpandedItemsAutosaver::isTrash(item))
        return;
    if (!tree->selectionModel()->isSelected(idx))
        tree->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_outlineTrashMenu->popup(tree->viewport()->mapToGlobal(pos));
}

void MyDocument::closeEvent(QCloseEvent *event)
{
    if (m_app && !m_app->applicationShouldTerminate()) {
        event->ignore();
        return;
    }
    event->accept();
}

// --- task commands ---

void MyDocument::addTask(QObject *sender)
{
    addTaskFrom(sender == ui->newTaskTextField ? AddSender::TextField : AddSender::Other);
}

void MyDocument::cloneTask(QObject *)
{
    // Nothing is copied from the selected task: the clone is a new default task in the target folder.
    if (m_tasks->selectedObjects().isEmpty())
        return;
    addTaskFrom(AddSender::Task);
}

void MyDocument::addTaskFrom(AddSender kind)
{
    if (!m_moc)
        return;
    ManagedObject *target = nullptr;
    const OutlineItem selected = m_outline->selectedItem();
    if (RROutlineViewExpandedItemsAutosaver::isFolder(selected)) {
        target = selected.record;
    } else {
        target = static_cast<ManagedObject *>(DataUtilities::getFolderByTitle(QStringLiteral("Inbox"), m_moc));
        m_outline->selectRow(RROutlineViewExpandedItemsAutosaver::InboxRow);
    }
    ManagedObject *task = m_moc->insertNewObject(QStringLiteral("Tasks"));
    if (kind == AddSender::TextField)
        task->setValue(QStringLiteral("title"), ui->newTaskTextField->text());
    else if (kind == AddSender::Other)
        task->setValue(QStringLiteral("title"), QStringLiteral("New Task"));
    if (target)
        target->mutableSet(QStringLiteral("tasks")).add(task);
    m_moc->processPendingChanges();
    ui->newTaskTextField->clear();
    m_tasks->fetch();
    const int noted = m_outline->selectedRow();
    m_outline->selectRow(0);
    m_outline->selectRow(noted);
    ui->tasksTableView->viewport()->update();
    m_tasks->setSelectedObjects({task});
    if (kind == AddSender::TextField) {
        ui->tasksTableView->setFocus(Qt::OtherFocusReason);
    } else {
        ui->taskTitle->setFocus(Qt::OtherFocusReason);
        ui->taskTitle->selectAll();
    }
    m_outline->reloadData();
}

void MyDocument::removeTask(QObject *)
{
    const QList<ManagedObject *> selected = m_tasks->selectedObjects();
    if (selected.isEmpty())
        return;
    for (ManagedObject *t : selected)
        t->setValue(QStringLiteral("deleteOnSync"), 1);
    if (ManagedObject *folder = selected.first()->toOne(QStringLiteral("folders")))
        m_outline->repaintOutlineObject(OutlineItem(folder));
    m_tasks->rearrangeObjects();
    ui->tasksTableView->viewport()->update();
    m_outline->repaintSelectedObject();
    m_outline->reloadData();
}

void MyDocument::undeleteTask(QObject *)
{
    const QList<ManagedObject *> selected = m_tasks->selectedObjects();
    if (selected.isEmpty())
        return;
    for (ManagedObject *t : selected)
        t->setValue(QStringLiteral("deleteOnSync"), 0);
    m_outline->repaintOutlineObject(OutlineItem(RROutlineViewExpandedItemsAutosaver::trashTitle()), true);
    m_outline->reloadData();
}

void MyDocument::createFolder(QObject *)
{
    if (!m_moc)
        return;
    m_moc->insertNewObject(QStringLiteral("Folders"));
    m_outline->reloadData();
}

void MyDocument::createSubFolder(QObject *)
{
    const OutlineItem selected = m_outline->selectedItem();
    if (!m_moc || !RROutlineViewExpandedItemsAutosaver::isFolder(selected))
        return;
    auto *child = static_cast<Folders *>(m_moc->insertNewObject(QStringLiteral("Folders")));
    if (auto *parentFolder = dynamic_cast<Folders *>(selected.record))
        parentFolder->addChildrenObject(child);
    m_outline->reloadData();
}

// --- task menus and detail actions ---

void MyDocument::contextMenuActionForTasks(const QString &itemTitle)
{
    if (itemTitle == tr("Delete")) {
        const QList<int> rows = m_tasks->selectionIndexes();
        ManagedObject *task = rows.isEmpty() ? nullptr : m_tasks->arrangedObjectAt(rows.first());
        if (!task)
            return;
        task->setValue(QStringLiteral("deleteOnSync"), 1);
        m_outline->repaintOutlineObject(m_outline->selectedItem(), true);
        m_outline->reloadData();
    } else if (itemTitle == tr("Undelete")) {
        undeleteTask(m_trashContextMenu);
    } else if (itemTitle == tr("Empty Trash")) {
        markTrashEmptied();
    }
}

void MyDocument::markTrashEmptied()
{
    if (!m_moc)
        return;
    Error error;
    const QList<ManagedObject *> trashed = m_moc->executeFetchRequest(
        FetchRequest(QStringLiteral("Tasks"), parsedFormat(QStringLiteral("deleteOnSync == YES"))), &error);
    if (!error.isNull()) {
        ErrorPresenter::present(error);
        return;
    }
    for (ManagedObject *t : trashed)
        t->setValue(QStringLiteral("markedDeleted"), 1);
    // The Trash list on screen must not keep showing what was just emptied.
    if (RROutlineViewExpandedItemsAutosaver::isTrash(m_outline->selectedItem()))
        m_outline->repaintSelectedObject();
    else
        m_outline->repaintOutlineObject(OutlineItem(RROutlineViewExpandedItemsAutosaver::trashTitle()));
}

void MyDocument::emptyTrash(QObject *)
{
    if (!m_moc)
        return;
    Error error;
    const QList<ManagedObject *> trashed = m_moc->executeFetchRequest(
        FetchRequest(QStringLiteral("Tasks"), parsedFormat(QStringLiteral("deleteOnSync == YES"))), &error);
    if (!error.isNull()) {
        ErrorPresenter::present(error);
        return;
    }
    for (ManagedObject *t : trashed)
        m_moc->deleteObject(t);
    m_moc->processPendingChanges();
    if (m_app)
        m_app->saveAction();
    else
        m_moc->save();
    m_outline->refreshOutlineView();
}

void MyDocument::clearDueDate(QObject *)
{
    const QList<ManagedObject *> selected = m_tasks->selectedObjects();
    if (selected.size() != 1)
        return;
    selected.first()->setValue(QStringLiteral("dueDate"), QVariant());
    loadDetail();
}

void MyDocument::clearStartDate(QObject *)
{
    const QList<ManagedObject *> selected = m_tasks->selectedObjects();
    if (selected.size() != 1)
        return;
    selected.first()->setValue(QStringLiteral("startDate"), QVariant());
    loadDetail();
}

void MyDocument::popupValueSelected(QObject *sender)
{
    if (sender != ui->folderPopup && sender != ui->tasksTableView)
        return;
    if (m_app)
        m_app->saveAction();
    const QList<int> rows = m_tasks->selectionIndexes();
    const int row = rows.isEmpty() ? -1 : rows.first();
    m_outline->refreshOutlineView();
    if (row >= 0)
        m_tasks->setSelectionIndexes({row});
}

// --- search and filters ---

void MyDocument::setSearchBindings()
{
    m_searchTasks = TaskSource::fromRequest(FetchRequest(QStringLiteral("Tasks")));
    const QString text = ui->searchField->text();
    const Predicate filter = text.isEmpty()
        ? Predicate()
        : parsedFormat(QStringLiteral("(title contains [c] %@) OR (notes contains [c] %@)"), {text, text});
    // Content and filter change together so the list is fetched once.
    m_tasks->setContent(m_searchTasks, QStringLiteral("searchTasks"), filter);
}

QList<ManagedObject *> MyDocument::searchTasks() const
{
    return m_searchTasks.objects(m_moc);
}

QString MyDocument::tasksFilterPredicateFormat()
{
    return Settings().showCompletedTasks() ? QStringLiteral("(deleteOnSync==NO)")
                                           : QStringLiteral("(deleteOnSync==NO) && (complete==NO)");
}

void MyDocument::setTaskListFilter(const QString &format)
{
    m_tasks->setFilterPredicate(format.isEmpty() ? Predicate() : parsedFormat(format));
}

void MyDocument::updateTableView()
{
    m_outline->selectRow(RROutlineViewExpandedItemsAutosaver::InboxRow);
    m_outline->selectRow(RROutlineViewExpandedItemsAutosaver::TodayRow);
}

void MyDocument::filterTasks(bool on)
{
    m_outline->setFilteringByLocation(on);
    m_tasks->setFilterPredicate(on ? parsedFormat(QStringLiteral("isCurrentLocation==YES")) : Predicate());
    if (m_app)
        m_app->saveAction();
    m_outline->refreshOutlineView();
}
