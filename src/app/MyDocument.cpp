/*
 * Builds the main window and joins its source list, task table, detail area and search field to
 * one task list, m_tasks. Menu, button and context-menu actions go to m_commands, which changes
 * the records; the methods here then refresh the source list and the table and put the selection
 * back. Saving, quitting and the sort order go through the delegate, m_app, which reaches back
 * into the window through the hooks filled in connectToApplication. Set-up order matters:
 * commands, task list and outline come first, because the detail pane is made from all three.
 */
#include "MyDocument.h"

#include "ui_MyDocument.h"

#include "ViewControllers/ImageAndTextCell.h"
#include "ViewControllers/ListRules.h"
#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "ViewControllers/TasksTableView.h"
#include "ViewControllers/TasksTableViewController.h"
#include "app/AppLogging.h"
#include "app/IdleSaver.h"
#include "app/KTApplication.h"
#include "app/KTApplicationDelegate.h"
#include "app/LaunchServices.h"
#include "app/TaskCommands.h"
#include "app/TaskDetailPane.h"
#include "app/TipPlaceHolderController.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/Settings.h"
#include "store/UndoManager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QStyle>
#include <QTimer>

namespace {

// A format that does not parse is logged, and what parse() returned is still handed back, so
// callers need no error path of their own. Values belong in args, not in the format, so that
// quotes in a typed text cannot change the predicate's structure.
Predicate parsedFormat(const QString &format, const QVariantList &args = {})
{
    Error error;
    Predicate p = Predicate::parse(format, args, &error);
    if (!error.isNull())
        qCWarning(lcUi) << "Task list predicate does not parse:" << format << error.toString();
    return p;
}

// QColor::fromString gives an invalid colour for text it cannot read, and the fallback then steps
// in. For example "#96e0e0" becomes (150, 224, 224), while "no colour" gives the fallback.
QColor settingColour(const QString &rgb, const QColor &fallback)
{
    const QColor c = QColor::fromString(rgb);
    return c.isValid() ? c : fallback;
}

} // namespace

MyDocument::MyDocument(QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::MyDocument>())
{
    ui->setupUi(this);
    // Both pointers must be set before setUpWindow, which passes m_moc to the controllers it makes
    // and tests m_app to decide what to connect. With no delegate both stay null.
    m_app = KTApplicationDelegate::instance();
    m_moc = m_app ? m_app->managedObjectContext() : nullptr;
    setUpWindow();
}

MyDocument::~MyDocument()
{
    // What is typed in a field of the detail area is the user's; it goes into the task while the window is whole.
    if (m_moc)
        m_detail->commitEditing();
    // Tearing the window down hides it and moves the focus, which makes its children signal; nothing of this
    // object may run from then on, since its members go before its children.
    for (QObject *child : findChildren<QObject *>())
        QObject::disconnect(child, nullptr, this, nullptr);
    // These objects are not children of the window, so the loop above does not reach them. The
    // undo manager can only be asked for through a context, hence the inner test.
    for (QObject *sender : std::initializer_list<QObject *> { m_app, m_moc, m_moc ? m_moc->undoManager() : nullptr }) {
        if (sender)
            QObject::disconnect(sender, nullptr, this, nullptr);
    }
    // Another window may have registered itself since; its document, model and hooks must then
    // stay in place. The four hooks emptied here are those filled in connectToApplication, and
    // three of them hold this window's pointer. The remaining hooks come from setOutlineModel.
    if (m_app && m_app->document() == this) {
        m_app->setDocument(nullptr);
        m_app->setOutlineModel(nullptr);
        auto &hooks = m_app->mainWindowHooks();
        hooks.selectTodayAndRefresh = nullptr;
        hooks.setTaskListFilter = nullptr;
        hooks.commitEditing = nullptr;
        hooks.hasOpenEditor = nullptr;
    }
}

QTreeView *MyDocument::foldersOutlineView() const
{
    return ui->foldersOutlineView;
}
TasksTableView *MyDocument::tasksTableview() const
{
    return ui->tasksTableView;
}
QLineEdit *MyDocument::newTaskTextField() const
{
    return ui->newTaskTextField;
}
QLineEdit *MyDocument::taskTitle() const
{
    return ui->taskTitle;
}
QLineEdit *MyDocument::searchField() const
{
    return ui->searchField;
}
ManagedObject *MyDocument::detailTask() const
{
    return m_detail->task();
}

// Typed text can wait in two places: a field of the detail area, or an editor opened inside a
// list. Both count, so that a caller of the hook does not take half-typed text for stored text.
bool MyDocument::hasOpenEditor() const
{
    return m_detail->hasUncommittedEdit() || IdleSaver::itemEditorHasFocus();
}

// --- set-up ---

void MyDocument::setUpWindow()
{
    m_commands = new TaskCommands(m_moc, this);
    m_tasks = new TaskListController(m_moc, this);
    m_tasks->setObjectName(QStringLiteral("tasksArrayController"));
    m_tasks->setFilterPredicate(ListRules::defaultFilter(Settings().showCompletedTasks()));
    m_tasks->setSortDescriptors(
        { SortDescriptor { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive } });

    m_tableController = new TasksTableViewController(ui->tasksTableView, m_tasks, this);
    m_tableController->setObjectName(QStringLiteral("tasksTableViewController"));

    // The outline drives the same m_tasks as the table and the detail pane, so selecting a row in
    // the source list changes what both of them show.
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
    // One handler serves both menus and tells the actions apart by their translated text. A new
    // entry therefore needs the same tr() string in contextMenuActionForTasks, or choosing it does
    // nothing.
    for (QMenu *menu : { m_tasksContextMenu, m_trashContextMenu })
        connect(menu, &QMenu::triggered, this, [this](QAction *action) { contextMenuActionForTasks(action->text()); });
    m_outline->setTasksTableView(ui->tasksTableView, m_tasksContextMenu, m_trashContextMenu);
    ui->tasksTableView->setContextMenu(m_tasksContextMenu);

    m_outlineTrashMenu = new QMenu(this);
    m_outlineTrashMenu->setObjectName(QStringLiteral("outlineTrashMenu"));
    connect(m_outlineTrashMenu->addAction(tr("Empty Trash")), &QAction::triggered, this, &MyDocument::markTrashEmptied);

    m_outline->setTipFactory(&TipPlaceHolderController::makeTip);

    QTreeView *tree = ui->foldersOutlineView;
    auto *cellDelegate = new ImageAndTextCellDelegate(
        ImageAndTextCellDelegate::Roles { RROutlineViewExpandedItemsAutosaver::BadgeCountRole,
            RROutlineViewExpandedItemsAutosaver::HasBadgeRole, RROutlineViewExpandedItemsAutosaver::ImageNameRole },
        tree);
    cellDelegate->setWindowVisibleQuery([this] { return isVisible() && !isMinimized(); });
    tree->setItemDelegate(cellDelegate);
    // The launch that follows refreshes every row once the store is seeded.
    if (m_app && m_app->isLaunchPending())
        m_outline->deferCountsToNextRecount();
    // The view is handed over only after the task list, the menus, the tip factory and the count
    // deferral are in place, so that the rows shown from here on find them ready.
    m_outline->setOutlineView(tree);
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree, &QWidget::customContextMenuRequested, this, &MyDocument::outlineContextMenu);
    // The groups open with the window so that every list is one click away.
    for (int r = RROutlineViewExpandedItemsAutosaver::FoldersRow; r <= RROutlineViewExpandedItemsAutosaver::ArchivedRow;
         ++r)
        tree->expand(m_outline->index(r, 0));

    // Stretch factors decide who gets extra room: when the window grows by 100 pixels in width,
    // the source list keeps its size and the task side takes all 100. In the splitter below it is
    // the first pane that grows and the second that keeps its size.
    ui->outlineSplitview->setStretchFactor(0, 0);
    ui->outlineSplitview->setStretchFactor(1, 1);
    ui->outlineSplitview->setSizes({ 230, 950 });
    ui->taskSplitter->setStretchFactor(0, 1);
    ui->taskSplitter->setStretchFactor(1, 0);
    ui->taskSplitter->setSizes({ 470, 230 });

    // The pane takes the commands, the task list and the outline, so it comes after them. It must
    // also exist before connectToApplication fills the hasOpenEditor hook, which reads m_detail.
    m_detail = std::make_unique<TaskDetailPane>(ui.get(), m_moc, m_tasks, m_outline, m_commands);
    connect(m_detail.get(), &TaskDetailPane::popupValueSelected, this,
        [this](QComboBox *popup) { popupValueSelected(popup); });

    // Return in an empty field adds nothing. The text is not trimmed, so a single space counts as
    // a title.
    connect(ui->newTaskTextField, &QLineEdit::returnPressed, this, [this] {
        if (!ui->newTaskTextField->text().isEmpty())
            addTask(ui->newTaskTextField);
    });
    connect(ui->searchField, &QLineEdit::textChanged, this, &MyDocument::setSearchBindings);
    // Setting a model on a view gives it a new selection model, so this connection has to wait
    // until the tree has been handed to the outline; made earlier, it would listen to an object
    // the view no longer uses.
    connect(tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, &MyDocument::updateHeadline);

    setUpMenus();
    applyColours();

    auto *statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("statusLine"));
    statusBar()->addWidget(statusLabel, 1);
    if (m_app) {
        statusLabel->setText(m_app->statusText());
        connect(m_app, &KTApplicationDelegate::statusTextChanged, statusLabel, &QLabel::setText);
        connectToApplication();
    }
    m_detail->fillPopups();
}

// Needs m_app, so setUpWindow calls it only with a delegate. The sort order makes a round trip:
// the table controller's sort request is stored in the delegate, whose signal brings it back here
// and into m_tasks. The delegate thus holds the one order that counts, and the table does not sort
// by itself.
void MyDocument::connectToApplication()
{
    connect(m_app, &KTApplicationDelegate::taskListSortDescriptorsChanged, this, [this] {
        QList<SortDescriptor> order;
        for (const TaskListSortKey &k : m_app->taskListSortDescriptors())
            order.append(SortDescriptor { k.key, k.ascending,
                k.caseInsensitive ? SortDescriptor::LocalizedCaseInsensitive : SortDescriptor::Default });
        const QList<SortDescriptor> current = m_tasks->sortDescriptors();
        bool same = current.size() == order.size();
        // The sizes are compared first, so the index is valid in both lists. A request for title,
        // ascending arrives here as title, true, LocalizedCaseInsensitive; that equals the order
        // given in setUpWindow, so if it is still in force the function returns without sorting.
        for (qsizetype i = 0; same && i < order.size(); ++i)
            same = current[i].keyPath == order[i].keyPath && current[i].ascending == order[i].ascending
                && current[i].comparison == order[i].comparison;
        if (same)
            return; // the same order again: no rearrange, no reload
        m_tasks->setSortDescriptors(order);
    });
    connect(m_app, &KTApplicationDelegate::launchServicesChanged, this, &MyDocument::updateActionAvailability);

    m_tableController->setSortRequest([this](const QString &key, bool ascending) {
        m_app->setTaskListSortDescriptors({ TaskListSortKey { key, ascending, true } });
    });

    m_app->setDocument(this);
    m_app->setOutlineModel(m_outline);
    m_app->setOutlineSplitview(ui->outlineSplitview);
    auto &hooks = m_app->mainWindowHooks();
    hooks.selectTodayAndRefresh = [this] {
        m_outline->selectRow(RROutlineViewExpandedItemsAutosaver::TodayRow);
        // The window is the context object of the timer, so the call is dropped if the window goes
        // away before the next turn of the event loop.
        QTimer::singleShot(0, this, &MyDocument::updateTableView);
    };
    hooks.setTaskListFilter = [this](const QString &format) { setTaskListFilter(format); };
    hooks.commitEditing = [] {
        // Leaving the field is what commits a typed edit (editingFinished, the view's editor commit).
        if (QWidget *focus = QApplication::focusWidget())
            focus->clearFocus();
        // Always true: this window commits what it can and does not cancel the quit through this
        // hook.
        return true;
    };
    hooks.hasOpenEditor = [this] { return hasOpenEditor(); };
}

// The actions are passed on as senders, but only addTask looks at its sender, and only to tell the
// new-task field from everything else. Commands of the application are connected to the delegate
// and work without touching this window; the window's own commands are connected to this.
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
        // Without a KTApplication, close() still leads to closeEvent, so the delegate, if there is
        // one, is asked there before the window goes.
        if (auto *app = qobject_cast<KTApplication *>(QCoreApplication::instance()))
            app->terminate(this);
        else
            close();
    });
    // The Delete key belongs to a text field while one is being edited.
    ui->actionRemoveTask->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // A shortcut with this context works only while the focus is in a widget that carries the
    // action, or in a child of it, so the action is added to both lists.
    ui->tasksTableView->addAction(ui->actionRemoveTask);
    ui->foldersOutlineView->addAction(ui->actionRemoveTask);
    connect(ui->actionLocation, &QAction::toggled, this, &MyDocument::filterTasks);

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
        setUpUndo();
    } else {
        // With no delegate the folder is made directly by m_commands, without opening its row for
        // renaming.
        connect(ui->actionNewFolder, &QAction::triggered, this, [this] { createFolder(ui->actionNewFolder); });
    }
    // Services can be provided after the window is made; a menu about to open shows the state of the moment.
    for (QMenu *menu : { ui->menuFile, ui->menuEdit, ui->menuView, ui->menuWindow })
        connect(menu, &QMenu::aboutToShow, this, &MyDocument::updateActionAvailability);
    updateActionAvailability();
}

// Needs m_app. Without an undo manager nothing is connected here, and updateActionAvailability
// keeps both items disabled.
void MyDocument::setUpUndo()
{
    UndoManager *undo = m_app->windowWillReturnUndoManager(this);
    if (!undo)
        return;
    // The manager is asked again at the moment of the click, since the enabled state of the item
    // dates from the last signal and may be behind.
    connect(ui->actionUndo, &QAction::triggered, undo, [undo] {
        if (undo->canUndo())
            undo->undo();
    });
    connect(ui->actionRedo, &QAction::triggered, undo, [undo] {
        if (undo->canRedo())
            undo->redo();
    });
    // The manager's own signals and every change of the context both refresh the two items, so they never miss a
    // group that was opened and closed between two signals.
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

// Runs at the end of setUpMenus, when the delegate reports changed services, and before one of the
// four menus opens. A service counts as present when its std::function is filled, so a newly given
// hook enables its action without further code here.
void MyDocument::updateActionAvailability()
{
    const LaunchServices *services = m_app ? &m_app->launchServices() : nullptr;
    ui->actionSync->setEnabled(services && services->synchronizeTasks);
    ui->actionPreferences->setEnabled(services && services->openPreferences);
    // Without the location watcher no task is ever marked as here: the filter could only show an empty list.
    ui->actionLocation->setEnabled(services && services->startLocation);
    // The tag explorer button shows the pane of that name; with none, it would fold away the task list instead.
    ui->actionTagBrowser->setEnabled(
        m_app && ui->outlineSplitview->findChild<QWidget *>(QStringLiteral("tagExplorer")));
    // These are the application's commands; a window without one has nobody to carry them out.
    for (QAction *action : { ui->actionNewContext, ui->actionSave, ui->actionManageFolders, ui->actionViewContexts,
             ui->actionManageTags, ui->actionManageSmartFolders })
        action->setEnabled(m_app != nullptr);
    // This part only ever disables the two items. Enabling them is left to the update function in
    // setUpUndo, which knows whether there is something to undo or redo.
    if (!m_app || !m_app->windowWillReturnUndoManager(this)) {
        ui->actionUndo->setEnabled(false);
        ui->actionRedo->setEnabled(false);
    }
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
    // The gradient runs from top to bottom, as only y changes from 0 to 1. name() writes a colour
    // as #rrggbb, so the default end colour (178, 250, 242) goes in as #b2faf2. The #titleBox
    // selector keeps the style off the widgets inside the box.
    ui->titleBox->setStyleSheet(QStringLiteral("#titleBox { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
                                               "stop:0 %1, stop:1 %2); border-bottom: 1px solid #8fbcbc; }")
                                    .arg(start.name(), end.name()));

    const QColor detail = settingColour(settings.detailBackgroundColor(), QColor(178, 250, 242));
    QPalette detailPalette = ui->detailArea->palette();
    detailPalette.setColor(QPalette::Window, detail);
    ui->detailArea->setPalette(detailPalette);
}

// A row stands either for a record, whose title is shown, or for a fixed entry such as Trash,
// which has only its string.
void MyDocument::updateHeadline()
{
    const OutlineItem item = m_outline->selectedItem();
    ui->headline->setText(item.record ? item.record->value(QStringLiteral("title")).toString() : item.string);
}

void MyDocument::outlineContextMenu(const QPoint &pos)
{
    QTreeView *tree = ui->foldersOutlineView;
    tree->setFocus(Qt::MouseFocusReason);
    const QModelIndex idx = tree->indexAt(pos);
    const OutlineItem item = m_outline->itemForIndex(idx);
    // The Trash row is the one row with a menu of its own here.
    if (!RROutlineViewExpandedItemsAutosaver::isTrash(item))
        return;
    // A row that is already selected is left alone, so opening the menu does not build its list
    // again.
    if (!tree->selectionModel()->isSelected(idx))
        tree->selectionModel()->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The position of a context-menu request on a scrolling view is in viewport coordinates, so
    // the viewport has to map it, not the tree.
    m_outlineTrashMenu->popup(tree->viewport()->mapToGlobal(pos));
}

// The delegate decides whether closing may go on; when it answers false the event is ignored and
// the window stays open with its contents.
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

// Shared by the new-task field, the menu action and cloning. The task goes into the selected
// folder; with any other row selected, folder stays null and the Inbox row is selected, so that
// the user sees the list the new task appears in.
void MyDocument::addTaskFrom(AddSender kind)
{
    if (!m_moc)
        return;
    const OutlineItem selected = m_outline->selectedItem();
    ManagedObject *folder = nullptr;
    if (RROutlineViewExpandedItemsAutosaver::isFolder(selected))
        folder = selected.record;
    else
        m_outline->selectRow(RROutlineViewExpandedItemsAutosaver::InboxRow);
    const auto from = kind == AddSender::TextField ? TaskCommands::TitleFrom::TextField
        : kind == AddSender::Task                  ? TaskCommands::TitleFrom::Task
                                                   : TaskCommands::TitleFrom::Other;
    // The field's text is passed for every kind of sender, and from tells the command where the
    // title comes from. It has to be read before clear() on the next line.
    ManagedObject *task = m_commands->addTask(folder, from, ui->newTaskTextField->text());
    ui->newTaskTextField->clear();
    m_tasks->fetch();
    // Leaving the row and coming back builds its list again, with the new task in it.
    const int noted = m_outline->selectedRow();
    // Row 0 is Today. The noted row is the Inbox or a folder by now, so going to 0 and back is a
    // real change of selection both times.
    m_outline->selectRow(0);
    m_outline->selectRow(noted);
    ui->tasksTableView->viewport()->update();
    // Comes after the row changes, because building the list again could drop a selection made
    // earlier.
    m_tasks->setSelectedObjects({ task });
    if (kind == AddSender::TextField) {
        ui->tasksTableView->setFocus(Qt::OtherFocusReason);
    } else {
        // The title is selected as a whole, so the first key typed replaces it. After the new-task
        // field the title is already typed, and the focus goes to the table instead.
        ui->taskTitle->setFocus(Qt::OtherFocusReason);
        ui->taskTitle->selectAll();
    }
    m_outline->reloadData();
}

// Takes the whole selection. When the command reports that nothing was done, neither list is
// touched. Otherwise the task list is rearranged before the selected row is repainted, so that the
// repaint works from the new contents.
void MyDocument::removeTask(QObject *)
{
    const QList<ManagedObject *> selected = m_tasks->selectedObjects();
    if (!m_commands->removeTasks(selected))
        return;
    if (ManagedObject *folder = selected.first()->toOne(QStringLiteral("folders")))
        m_outline->repaintOutlineObject(OutlineItem(folder));
    m_tasks->rearrangeObjects();
    ui->tasksTableView->viewport()->update();
    m_outline->repaintSelectedObject();
    m_outline->reloadData();
}

void MyDocument::undeleteTask(QObject *)
{
    if (!m_commands->undeleteTasks(m_tasks->selectedObjects()))
        return;
    m_outline->repaintOutlineObject(OutlineItem(RROutlineViewExpandedItemsAutosaver::trashTitle()), true);
    m_outline->reloadData();
}

void MyDocument::createFolder(QObject *)
{
    if (m_commands->createFolder())
        m_outline->reloadData();
}

// Does nothing unless a folder is selected, since the new folder needs a parent record.
void MyDocument::createSubFolder(QObject *)
{
    const OutlineItem selected = m_outline->selectedItem();
    if (!RROutlineViewExpandedItemsAutosaver::isFolder(selected))
        return;
    if (m_commands->createSubFolder(selected.record))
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
        m_commands->removeTasks({ task });
        m_outline->repaintOutlineObject(m_outline->selectedItem(), true);
        m_outline->reloadData();
    } else if (itemTitle == tr("Undelete")) {
        undeleteTask(m_trashContextMenu);
    } else if (itemTitle == tr("Empty Trash")) {
        markTrashEmptied();
    }
}

// Reached from both context menus. It repaints the Trash row alone, while emptyTrash, the menu
// bar's command, runs a different command and refreshes the whole outline.
void MyDocument::markTrashEmptied()
{
    if (!m_commands->markTrashEmptied())
        return;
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
    m_commands->emptyTrash();
    m_outline->refreshOutlineView();
}

void MyDocument::clearDueDate(QObject *)
{
    m_detail->clearDueDate();
}

void MyDocument::clearStartDate(QObject *)
{
    m_detail->clearStartDate();
}

// Only the folder popup and the table matter here; choices in other popups return at once. The
// store is saved before the outline refreshes.
void MyDocument::popupValueSelected(QObject *sender)
{
    if (sender != ui->folderPopup && sender != ui->tasksTableView)
        return;
    if (m_app)
        m_app->saveAction();
    const QList<int> rows = m_tasks->selectionIndexes();
    // The refresh may lose the selection, so the row number is kept and selected again afterwards.
    // It is the row that is kept, not the task: if the task at row 3 has moved to another folder,
    // the task that takes its place at row 3 becomes selected.
    const int row = rows.isEmpty() ? -1 : rows.first();
    m_outline->refreshOutlineView();
    if (row >= 0)
        m_tasks->setSelectionIndexes({ row });
}

// --- search and filters ---

void MyDocument::setSearchBindings()
{
    m_searchTasks = TaskSource::fromRequest(FetchRequest(QStringLiteral("Tasks")));
    const QString text = ui->searchField->text();
    const Predicate filter = text.isEmpty()
        ? Predicate()
        : parsedFormat(QStringLiteral("(title contains [c] %@) OR (notes contains [c] %@)"), { text, text });
    // Content and filter change together so the list is fetched once.
    m_tasks->setContent(m_searchTasks, QStringLiteral("searchTasks"), filter);
}

// Gives the tasks of the search source without the text filter, which is applied in m_tasks only.
QList<ManagedObject *> MyDocument::searchTasks() const
{
    return m_searchTasks.objects(m_moc);
}

// Static and reading the setting afresh at each call, so it needs no window and follows a changed
// setting.
QString MyDocument::tasksFilterPredicateFormat()
{
    return ListRules::defaultFilterFormat(Settings().showCompletedTasks());
}

void MyDocument::setTaskListFilter(const QString &format)
{
    m_tasks->setFilterPredicate(format.isEmpty() ? Predicate() : parsedFormat(format));
}

// Today is already selected when the launch hook's timer calls this. Going to the Inbox first
// makes the step back to Today a real change, which builds the list; the order also leaves Today
// as the final selection.
void MyDocument::updateTableView()
{
    m_outline->selectRow(RROutlineViewExpandedItemsAutosaver::InboxRow);
    m_outline->selectRow(RROutlineViewExpandedItemsAutosaver::TodayRow);
}

// The outline learns of the filter first, so that the refresh at the end already works with the
// new state.
void MyDocument::filterTasks(bool on)
{
    m_outline->setFilteringByLocation(on);
    m_tasks->setFilterPredicate(on ? parsedFormat(QStringLiteral("isCurrentLocation==YES")) : Predicate());
    if (m_app)
        m_app->saveAction();
    m_outline->refreshOutlineView();
}
