/*
 * Owns the program's long-lived parts and runs its launch, its new-day pass and its quit. Work
 * that belongs to windows or services is reached through two sets of callables, m_hooks and
 * m_launchServices; setOutlineModel() fills in several of the hooks.
 * applicationDidFinishLaunching() takes effect once, starts the timers and then calls newDay(),
 * which checkSecondActions() later sets off again through the notification center. On quitting,
 * applicationShouldTerminate() commits and saves open edits and may refuse, while
 * applicationWillTerminate() only stores settings.
 */
#include "app/KTApplicationDelegate.h"

#include "app/AppLogging.h"
#include "app/CLStringNumberValueTransformer.h"
#include "app/CrashReporter.h"
#include "app/IdleSaver.h"
#include "app/RecordManagementWindow.h"
#include "app/ReminderTimer.h"
#include "store/NotificationCenter.h"
#include <QTreeView> // the source-list header uses QPointer<QTreeView> inline

#include "ViewControllers/HeadlineCell.h"
#include "ViewControllers/ListRules.h"
#include "ViewControllers/RROutlineViewExpandedItemsAutosaver.h"
#include "platform/LauncherEntryBadge.h"
#include "store/Clock.h"
#include "store/ErrorPresenter.h"
#include "store/FetchRequest.h"
#include "store/ManagedObjectContext.h"
#include "store/ModificationStamper.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Settings.h"
#include "store/StoreStack.h"
#include "store/ValueTransformer.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>

namespace {
// The delegate constructed last. A destructor clears it only when it still points to the object
// going away, so the end of an older delegate leaves a newer one reachable.
KTApplicationDelegate *s_instance = nullptr;

bool askQuitAnyway()
{
    QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(),
        KTApplicationDelegate::tr("Could not save changes while quitting. Quit anyway?"));
    QPushButton *quit = box.addButton(KTApplicationDelegate::tr("Quit anyway"), QMessageBox::AcceptRole);
    box.addButton(KTApplicationDelegate::tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(quit);
    box.exec();
    // Escape or closing the box counts as Cancel, the only button with the reject role.
    return box.clickedButton() == quit;
}
} // namespace

KTApplicationDelegate::KTApplicationDelegate(const QString &storeFolder, QObject *parent)
    : QObject(parent)
    , m_storeFolder(storeFolder)
{
    registerDefaults();
    s_instance = this;
    m_nc = NotificationCenter::defaultCenter();
    m_settings = std::make_unique<Settings>();
    m_defaultBadgeSink = std::make_unique<LauncherEntryBadge>();
    m_badgeSink = m_defaultBadgeSink.get();
    m_quitAnywayQuestion = askQuitAnyway;
}

KTApplicationDelegate::~KTApplicationDelegate()
{
    // The reminder timer and the stamper were given the stack's context, so they go before the
    // stack. The idle saver is a child of this object and goes later, in ~QObject; it holds the
    // context through a QPointer and does not depend on this order.
    m_headlineLabel.reset();
    m_reminderTimer.reset();
    m_stamper.reset();
    // Another delegate may have shared its own stack since; that one stays in place.
    if (StoreStack::shared() == m_storeStack.get())
        StoreStack::setShared(nullptr);
    m_storeStack.reset();
    if (s_instance == this)
        s_instance = nullptr;
}

KTApplicationDelegate *KTApplicationDelegate::instance()
{
    return s_instance;
}

void KTApplicationDelegate::registerDefaults()
{
    // A local static is initialized once per process, so further delegates do not register the
    // transformers again.
    static const bool done = [] {
        Settings::registerDefaults();
        ValueTransformer::registerStoreTransformers();
        CLStringNumberValueTransformer::registerTransformer();
        return true;
    }();
    Q_UNUSED(done);
}

// --- store stack ---

StoreStack *KTApplicationDelegate::storeStack()
{
    // The first caller creates the stack, even one that only wants to look at the context. Code
    // that must not bring a store into being tests m_storeStack instead, as url() does.
    if (!m_storeStack) {
        m_storeStack = std::make_unique<StoreStack>(m_storeFolder);
        StoreStack::setShared(m_storeStack.get());
    }
    return m_storeStack.get();
}

QString KTApplicationDelegate::applicationSupportFolder() const
{
    return m_storeFolder.isEmpty() ? StoreStack::defaultApplicationSupportFolder() : m_storeFolder;
}

PersistentStoreCoordinator *KTApplicationDelegate::persistentStoreCoordinator()
{
    return storeStack()->persistentStoreCoordinator();
}

ManagedObjectContext *KTApplicationDelegate::managedObjectContext()
{
    return storeStack()->managedObjectContext();
}

QString KTApplicationDelegate::url() const
{
    return m_storeStack ? m_storeStack->storePath() : QString();
}

bool KTApplicationDelegate::isFirstRun() const
{
    return StoreStack::isFirstRun();
}

void KTApplicationDelegate::initializeDataStore()
{
    storeStack()->initializeDataStore();
}

void KTApplicationDelegate::saveAction(QObject *sender)
{
    Q_UNUSED(sender);
    storeStack()->saveAction();
}

bool KTApplicationDelegate::save(Error *error)
{
    ManagedObjectContext *moc = managedObjectContext();
    if (!moc) {
        if (error)
            *error = Error(Error::StoreDomain, Error::NoStore, tr("There is no store to save to."));
        return false;
    }
    return moc->save(error);
}

void KTApplicationDelegate::logError(const Error &error)
{
    StoreStack::logError(error);
}

UndoManager *KTApplicationDelegate::windowWillReturnUndoManager(QWidget *window)
{
    Q_UNUSED(window);
    ManagedObjectContext *moc = managedObjectContext();
    return moc ? moc->undoManager() : nullptr;
}

ModificationStamper *KTApplicationDelegate::modificationStamper() const
{
    return m_stamper.get();
}

Settings &KTApplicationDelegate::settings()
{
    return *m_settings;
}

// --- status, sort order, notifications ---

QString KTApplicationDelegate::statusText() const
{
    return m_statusText;
}

void KTApplicationDelegate::updateStatus(const QString &text)
{
    if (m_statusText == text)
        return;
    m_statusText = text;
    Q_EMIT statusTextChanged(text);
}

QList<TaskListSortKey> KTApplicationDelegate::taskListSortDescriptors() const
{
    return m_taskListSortDescriptors;
}

void KTApplicationDelegate::setTaskListSortDescriptors(const QList<TaskListSortKey> &descriptors)
{
    // Unlike updateStatus(), this announces every call, even one with the same order, so a
    // directly connected slot must not call the setter back.
    m_taskListSortDescriptors = descriptors;
    Q_EMIT taskListSortDescriptorsChanged();
}

NotificationCenter *KTApplicationDelegate::nc() const
{
    return m_nc;
}

LaunchServices &KTApplicationDelegate::launchServices()
{
    return m_launchServices;
}

void KTApplicationDelegate::setQuitAnywayQuestion(std::function<bool()> question)
{
    m_quitAnywayQuestion = question ? std::move(question) : std::function<bool()>(askQuitAnyway);
}

KTApplicationDelegate::MainWindowHooks &KTApplicationDelegate::mainWindowHooks()
{
    return m_hooks;
}

QLabel *KTApplicationDelegate::headlineLabel() const
{
    return m_headlineLabel.get();
}

void KTApplicationDelegate::noteLaunchServicesChanged()
{
    Q_EMIT launchServicesChanged();
}

// --- main window parts ---

MyDocument *KTApplicationDelegate::document() const
{
    return m_document;
}

void KTApplicationDelegate::setDocument(MyDocument *document)
{
    m_document = document;
}

RROutlineViewExpandedItemsAutosaver *KTApplicationDelegate::outlineModel() const
{
    return m_outlineModel;
}

void KTApplicationDelegate::setOutlineModel(RROutlineViewExpandedItemsAutosaver *model)
{
    m_outlineModel = model;
    if (!model)
        return;
    // The handler only compares the captured address and never follows it, so the end of an
    // earlier model cannot clear a newer one.
    connect(model, &QObject::destroyed, this, [this, model] {
        if (m_outlineModel == model)
            m_outlineModel = nullptr;
    });
    // The dock badge follows every recount of the source list's badges.
    connect(
        model, &RROutlineViewExpandedItemsAutosaver::badgesRecounted, this, &KTApplicationDelegate::updateDockBadge);
    // The service is looked up at each count, so it may be set after the model. The answer -1
    // keeps a missing service apart from a count of 0.
    model->setSmartFolderCounter([this](ManagedObject *smartFolder) {
        return m_launchServices.smartFolderCount ? m_launchServices.smartFolderCount(smartFolder) : -1;
    });
    // Hooks hold no pointer of their own: they ask whatever model is set at the time they run.
    m_hooks.todayTaskCount = [this] { return m_outlineModel ? m_outlineModel->todayTasksCount() : 0; };
    m_hooks.inboxTaskCount = [this] { return m_outlineModel ? m_outlineModel->inboxTasksCount() : 0; };
    m_hooks.refreshOutlineView = [this] {
        if (m_outlineModel)
            m_outlineModel->refreshOutlineView();
    };
    m_hooks.enableExpansionMemory = [this] {
        if (m_outlineModel)
            m_outlineModel->setAutosaveExpandedItems(true);
    };
    // Filled in only when missing, so a hook set beforehand keeps precedence; the four hooks above
    // are replaced by each model that is set.
    if (!m_hooks.selectTodayAndRefresh) {
        m_hooks.selectTodayAndRefresh = [this] {
            if (m_outlineModel)
                m_outlineModel->selectRow(RROutlineViewExpandedItemsAutosaver::TodayRow);
        };
    }
}

QSplitter *KTApplicationDelegate::outlineSplitview() const
{
    return m_outlineSplitview;
}

void KTApplicationDelegate::setOutlineSplitview(QSplitter *splitter)
{
    m_outlineSplitview = splitter;
}

// --- launch ---

void KTApplicationDelegate::handOverCrashReport()
{
    m_crashReporter = std::make_unique<CrashReporter>(applicationSupportFolder());
    // install() has to come before the sending: it stores the name of this process's own file,
    // which pendingReports() then leaves out. No sender is set here, so reports go to the build's
    // endpoint in the background and do not hold up the launch.
    m_crashReporter->install();
    m_crashReporter->sendPendingReports();
}

void KTApplicationDelegate::scheduleLaunch()
{
    // The first flag prevents a second timer, the other one covers a launch that was run directly.
    // If that happens while the timer is still waiting, its call returns at the m_launched test.
    if (m_launchScheduled || m_launched)
        return;
    m_launchScheduled = true;
    QTimer::singleShot(0, this, &KTApplicationDelegate::applicationDidFinishLaunching);
}

void KTApplicationDelegate::applicationDidFinishLaunching()
{
    if (m_launched)
        return;
    m_launched = true;
    // The services are wired by now; the window's actions follow what is there.
    noteLaunchServicesChanged();

    // The order is deliberate: the store is seeded before anything reads it, the modification stamping starts only
    // after the launch's own edits, and the new-day pass runs last so it sees the finished start-up.
    handOverCrashReport();
    initializeDataStore();
    LaunchServices::call(m_hooks.enableExpansionMemory);
    if (!m_headlineLabel) {
        m_headlineLabel = std::make_unique<HeadlineCell>();
        m_headlineLabel->setObjectName(QStringLiteral("headlineLabel"));
        QFont font(QStringLiteral("Lucinda Grande"));
        font.setPixelSize(24);
        m_headlineLabel->setFont(font);
    }
    updateStatus(QString());
    LaunchServices::call(m_hooks.selectTodayAndRefresh);
    LaunchServices::call(m_launchServices.startHotKey);
    LaunchServices::call(m_launchServices.startLocation);
    setTaskListSortDescriptors({ TaskListSortKey { QStringLiteral("title"), true, true } });
    if (ManagedObjectContext *moc = managedObjectContext()) {
        m_stamper = std::make_unique<ModificationStamper>(moc);
        m_stamper->registerForChangeNotifications();
    }
    // Registered before initTimers() starts the two-second check, so the first post of that check
    // finds its receiver.
    m_nc->addObserver(kNewDayNotification, this, [this](const QString &, const QVariantMap &) { newDay(); });
    if (isFirstRun())
        LaunchServices::call(m_launchServices.openFirstRunWindow);
    updateDockBadge();
    LaunchServices::call(m_launchServices.registerServiceProvider);
    initTimers();
    // A sync at launch needs both settings. The periodic one was set up by initTimers() just
    // before and depends on the interval alone.
    if (m_settings->syncOnLaunch() && m_settings->syncToToodledo())
        LaunchServices::call(m_launchServices.synchronizeTasks);
    newDay();
    // The check that the open left out waits until the window is up and the event loop runs.
    QTimer::singleShot(0, storeStack(), [stack = storeStack()] { stack->checkStoreInBackground(); });
}

// --- quit ---

bool KTApplicationDelegate::applicationShouldTerminate()
{
    // A yes is remembered, so a second question neither saves nor prompts again. A no is not, and
    // the next attempt goes through all the steps anew.
    if (m_terminationDecided)
        return true;
    const bool decision = [this] {
        // Reads the member directly because managedObjectContext() would create a store merely to
        // quit.
        ManagedObjectContext *moc = m_storeStack ? m_storeStack->managedObjectContext() : nullptr;
        if (!moc)
            return true;
        bool committed = true;
        if (m_hooks.commitEditing) {
            committed = m_hooks.commitEditing();
        } else if (QWidget *focus = QApplication::focusWidget()) {
            // Leaving the field is what commits a typed edit (editingFinished, the view's editor commit).
            focus->clearFocus();
        }
        if (!committed)
            return false;
        // Has to stand between the commit above and hasChanges(), so that an edit committed a
        // moment ago is counted.
        moc->processPendingChanges();
        if (!moc->hasChanges())
            return true;
        Error error;
        if (moc->save(&error))
            return true;
        // After a failed save, a true from present() calls the quit off at once. Otherwise
        // m_quitAnywayQuestion has the last word, and a yes there gives up the unsaved changes.
        if (ErrorPresenter::present(error))
            return false;
        return m_quitAnywayQuestion();
    }();
    // Reached on either answer, so settings are written out even when the quit is refused.
    m_settings->sync();
    m_terminationDecided = decision;
    return decision;
}

void KTApplicationDelegate::applicationWillTerminate()
{
    QVariantMap combination;
    if (m_launchServices.hotKeyCombination)
        combination = m_launchServices.hotKeyCombination();
    // The stored combination fills in when the service is absent or returns an empty map. A key
    // missing from the chosen map becomes 0 through toInt(), and the result is written back in
    // every case.
    if (combination.isEmpty())
        combination = m_settings->globalHotKey();
    m_settings->setGlobalHotKey(
        combination.value(QStringLiteral("keyCode")).toInt(), combination.value(QStringLiteral("modifiers")).toInt());
    m_settings->sync();
}

// --- timers, new day, badge ---

void KTApplicationDelegate::initTimers()
{
    m_reminderTimer = std::make_unique<ReminderTimer>();
    m_reminderTimer->setMoc(managedObjectContext());
    m_reminderTimer->startTimer();

    scheduleSyncTimer(m_settings->syncInterval());

    m_today = Clock::now();

    // Deleting the previous timer lets initTimers() run again without two checks ticking side by
    // side; on a null pointer the delete does nothing.
    delete m_secondsTimer;
    m_secondsTimer = new QTimer(this);
    m_secondsTimer->setInterval(2000);
    connect(m_secondsTimer, &QTimer::timeout, this, &KTApplicationDelegate::checkSecondActions);
    m_secondsTimer->start();

    delete m_idleSaver;
    m_idleSaver = new IdleSaver(managedObjectContext(), this);
    // Asked when the save is due, so it follows whatever window is loaded by then.
    m_idleSaver->setEditorOpenQuery(
        [this] { return m_hooks.hasOpenEditor ? m_hooks.hasOpenEditor() : IdleSaver::itemEditorHasFocus(); });
}

void KTApplicationDelegate::scheduleSyncTimer(int minutes)
{
    // The old timer goes first, so at most one exists and a value below 1 switches the periodic
    // sync off. Each call also starts the wait over: with 15 minutes the next sync is due 900,000
    // ms from now. The pointer is cleared so that syncTimer() does not return a deleted object.
    delete m_syncTimer;
    m_syncTimer = nullptr;
    if (minutes < 1)
        return;
    m_syncTimer = new QTimer(this);
    m_syncTimer->setInterval(std::chrono::minutes(minutes));
    // The periodic sync runs whatever SyncToToodledo says; that setting only governs the sync at launch.
    connect(m_syncTimer, &QTimer::timeout, this, [this] { LaunchServices::call(m_launchServices.synchronizeTasks); });
    m_syncTimer->start();
}

void KTApplicationDelegate::resetTimer(QObject *sender)
{
    // A null sender fails this cast too. The interval comes from the settings and not from the
    // box, so the new value has to be stored before this call.
    if (!qobject_cast<QAbstractSpinBox *>(sender))
        return;
    scheduleSyncTimer(m_settings->syncInterval());
}

void KTApplicationDelegate::checkSecondActions()
{
    // The start of the current day in the user's time zone; a change of zone or a clock set back counts too.
    const QDateTime startOfDay = Clock::now().toLocalTime().date().startOfDay();
    if (startOfDay == m_today)
        return;
    // Stored before the post, so an observer that asks today() gets the new day and the next tick
    // finds both values equal. With 1 May 00:00 stored, the first tick after midnight sets 2 May
    // 00:00 and posts; the ticks after it return early.
    setToday(startOfDay);
    m_nc->post(kNewDayNotification);
}

void KTApplicationDelegate::newDay()
{
    if (ManagedObjectContext *moc = managedObjectContext()) {
        Error error;
        const QList<ManagedObject *> smartFolders
            = moc->executeFetchRequest(FetchRequest(QStringLiteral("SmartFolder")), &error);
        // With the smart folders unreadable none is re-anchored; the lists are still brought up to date below.
        if (!error.isNull()) {
            logError(error);
            ErrorPresenter::present(error);
        }
        for (ManagedObject *smartFolder : smartFolders)
            LaunchServices::call(m_launchServices.rebuildSmartFolder, smartFolder);
    }
    // With an outline to refresh, the badge is left to badgesRecounted, which setOutlineModel()
    // connects. Without the hook it is worked out here directly.
    if (m_hooks.refreshOutlineView)
        m_hooks.refreshOutlineView();
    else
        updateDockBadge();
}

void KTApplicationDelegate::updateDockBadge()
{
    const int today = m_hooks.todayTaskCount ? m_hooks.todayTaskCount() : 0;
    const int inbox = m_hooks.inboxTaskCount ? m_hooks.inboxTaskCount() : 0;
    // A count of 0 is left out even when its setting is on. With both settings on, today 3 and
    // inbox 5 give "3/5", while today 3 and inbox 0 give "3". With nothing to show the text is
    // empty and still goes to the sink, so that an earlier number does not stay.
    const bool showToday = m_settings->showTodayInBadge() && today > 0;
    const bool showInbox = m_settings->showInboxInBadge() && inbox > 0;
    QString text;
    if (showToday && showInbox)
        text = QString::asprintf("%i/%i", today, inbox);
    else if (showToday)
        text = QString::asprintf("%i", today);
    else if (showInbox)
        text = QString::asprintf("%i", inbox);
    // Kept before the sink and the signal run, so a slot that reads dockBadgeText() gets the new
    // text. The signal goes out on every call, whether or not the text changed.
    m_dockBadgeText = text;
    if (m_badgeSink)
        m_badgeSink->setBadgeText(text);
    Q_EMIT dockBadgeChanged(text);
}

QString KTApplicationDelegate::dockBadgeText() const
{
    return m_dockBadgeText;
}

QDateTime KTApplicationDelegate::today() const
{
    return m_today;
}

void KTApplicationDelegate::setToday(const QDateTime &day)
{
    m_today = day;
}

ReminderTimer *KTApplicationDelegate::reminderTimer() const
{
    return m_reminderTimer.get();
}

QTimer *KTApplicationDelegate::syncTimer() const
{
    return m_syncTimer;
}

QTimer *KTApplicationDelegate::secondsTimer() const
{
    return m_secondsTimer;
}

IdleSaver *KTApplicationDelegate::idleSaver() const
{
    return m_idleSaver;
}

void KTApplicationDelegate::setBadgeSink(BadgeSink *sink)
{
    // Null brings back the built-in sink. A sink passed in is not owned: the caller keeps it alive
    // until it is replaced. It gets its first text at the next updateDockBadge(), not here.
    m_badgeSink = sink ? sink : m_defaultBadgeSink.get();
}

// --- windows ---

void KTApplicationDelegate::manageTags(QObject *sender)
{
    Q_UNUSED(sender);
    RecordManagementWindow::open(RecordManagementWindow::Kind::Tags, managedObjectContext());
}

void KTApplicationDelegate::manageSmartFolders(QObject *sender)
{
    Q_UNUSED(sender);
    RecordManagementWindow::open(RecordManagementWindow::Kind::SmartFolders, managedObjectContext());
}

void KTApplicationDelegate::manageFolders(QObject *sender)
{
    Q_UNUSED(sender);
    RecordManagementWindow::open(RecordManagementWindow::Kind::Folders, managedObjectContext());
}

void KTApplicationDelegate::viewContexts(QObject *sender)
{
    Q_UNUSED(sender);
    RecordManagementWindow::open(RecordManagementWindow::Kind::Contexts, managedObjectContext());
}

void KTApplicationDelegate::openPreferencesWindow(QObject *sender)
{
    Q_UNUSED(sender);
    LaunchServices::call(m_launchServices.openPreferences);
    // The filter is built after openPreferences has returned, from the setting as it stands then.
    LaunchServices::call(m_hooks.setTaskListFilter, ListRules::defaultFilterFormat(m_settings->showCompletedTasks()));
}

void KTApplicationDelegate::showTagExplorer(QObject *sender)
{
    Q_UNUSED(sender);
    if (QSplitter *split = m_outlineSplitview; split && split->count() > 0) {
        // The last pane stands in when none is named tagExplorer; if several carry the name, the
        // last of them is taken.
        int pane = split->count() - 1;
        for (int i = 0; i < split->count(); ++i) {
            if (split->widget(i)->objectName() == QLatin1String("tagExplorer"))
                pane = i;
        }
        QList<int> sizes = split->sizes();
        // A pane counts as collapsed at size 0 or when hidden. isVisibleTo() judges it relative to
        // the splitter, so the answer also holds while the window itself is not shown.
        const bool collapsed = sizes.value(pane) == 0 || !split->widget(pane)->isVisibleTo(split);
        if (collapsed) {
            split->widget(pane)->show();
            int total = 0;
            for (int s : sizes)
                total += s;
            // The pane gets an equal share and the others pay for it in equal parts. Sizes 200,
            // 600, 0 with the last pane collapsed: the total is 800, the share 800 / 3 = 266, each
            // other pane gives 133, and the result is 67, 467, 266. A pane smaller than its part
            // stops at 0, and the inner max() avoids a division by zero when there is only one
            // pane.
            const int share = std::max(1, total / split->count());
            for (int i = 0; i < sizes.size(); ++i)
                sizes[i] = (i == pane) ? share : std::max(0, sizes[i] - share / std::max(1, int(sizes.size()) - 1));
        } else {
            sizes[pane] = 0;
        }
        split->setSizes(sizes);
    }
    m_tagExplorerIsActive = !m_tagExplorerIsActive;
    Q_EMIT tagExplorerIsActiveChanged(m_tagExplorerIsActive);
}

bool KTApplicationDelegate::tagExplorerIsActive() const
{
    return m_tagExplorerIsActive;
}
