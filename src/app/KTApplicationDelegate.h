// The application delegate: owns the store stack for the program's life, runs the launch sequence, the timers,
// the new-day handling and the dock badge, saves on request and at quit, and opens the secondary windows.
// Everything else reaches it through KTApplicationDelegate::instance().
#pragma once

#include "app/LaunchServices.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QTimer;
class QWidget;
class QSplitter;
class ManagedObject;
class ManagedObjectContext;
class PersistentStoreCoordinator;
class ManagedObjectModel;
class UndoManager;
class ErrorPresenter;
class Error;
class NotificationCenter;
class ReminderTimer;
class BadgeSink;
class StoreStack;
class Settings;
class MyDocument;
class RROutlineViewExpandedItemsAutosaver;
class QLabel;
class ModificationStamper;
class CrashReporter;
class HeadlineCell;
class IdleSaver;

// One key of the task list's order.
struct TaskListSortKey
{
    QString key;
    bool ascending = true;
    bool caseInsensitive = false;
};

class KTApplicationDelegate : public QObject
{
    Q_OBJECT
public:
    // storeFolder: where the store lives; empty means applicationSupportFolder() (tests give their own).
    explicit KTApplicationDelegate(const QString &storeFolder = QString(), QObject *parent = nullptr);
    ~KTApplicationDelegate() override;

    // The one delegate of the running program (nullptr before it is made and after it is gone).
    static KTApplicationDelegate *instance();

    // Registers the settings defaults and the named value transformers; idempotent. Called before any window.
    static void registerDefaults();

    // --- store stack ---
    QString applicationSupportFolder() const;
    StoreStack *storeStack();
    PersistentStoreCoordinator *persistentStoreCoordinator();
    ManagedObjectContext *managedObjectContext();
    QString url() const; // the store file
    bool isFirstRun() const;
    void initializeDataStore();
    void saveAction(QObject *sender = nullptr);
    // Saves without presenting; answers false and fills error on failure.
    bool save(Error *error = nullptr);
    static void logError(const Error &error);
    UndoManager *windowWillReturnUndoManager(QWidget *window = nullptr);
    // The stamping of modifiedDate, started at launch after the seeding; bulk changes that are not edits unregister
    // around their work.
    ModificationStamper *modificationStamper() const;

    // The settings of the program (QSettings behind registered defaults).
    Settings &settings();

    // --- status line ---
    QString statusText() const;
    void updateStatus(const QString &text);

    // --- task list order ---
    QList<TaskListSortKey> taskListSortDescriptors() const;
    void setTaskListSortDescriptors(const QList<TaskListSortKey> &descriptors);

    // --- notifications and the services of other parts ---
    NotificationCenter *nc() const;
    LaunchServices &launchServices();
    // Tells the windows that a service was provided or taken away (their actions follow).
    void noteLaunchServicesChanged();

    // Errors are shown through ErrorPresenter::current() (an alert in the program, a recording one in tests).
    // Where the quit question ("Could not save changes while quitting. Quit anyway?") is asked; answers true for
    // "Quit anyway". Tests replace it.
    void setQuitAnywayQuestion(std::function<bool()> question);

    // --- launch and quit ---
    void applicationDidFinishLaunching();
    // Calls applicationDidFinishLaunching() in the first turn of the event loop; windows made until then leave
    // their badges to the launch's refresh.
    void scheduleLaunch();
    bool isLaunchPending() const { return m_launchScheduled && !m_launched; }
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
    // Answers true to quit now, false to cancel the quit.
    bool applicationShouldTerminate();
    void applicationWillTerminate();

    // --- timers, new day, badge ---
    void initTimers();
    void resetTimer(QObject *sender);
    void checkSecondActions();
    void newDay();
    void updateDockBadge();
    // The text the badge shows now ("" when removed).
    QString dockBadgeText() const;
    QDateTime today() const;
    void setToday(const QDateTime &day);
    ReminderTimer *reminderTimer() const;
    QTimer *syncTimer() const;
    QTimer *secondsTimer() const;
    // The save after a second of idleness, made by initTimers.
    IdleSaver *idleSaver() const;
    // Where the badge goes (the LauncherEntry signal by default). Not owned.
    void setBadgeSink(BadgeSink *sink);

    // --- window openers ---
    void manageTags(QObject *sender = nullptr);
    void manageSmartFolders(QObject *sender = nullptr);
    void manageFolders(QObject *sender = nullptr);
    void viewContexts(QObject *sender = nullptr);
    void openPreferencesWindow(QObject *sender = nullptr);
    void showTagExplorer(QObject *sender = nullptr);
    bool tagExplorerIsActive() const;

    // What the delegate needs from the main window, filled in when the window is loaded (setDocument /
    // setOutlineModel); each hook does nothing while empty, so the delegate also runs without a window (tests, a
    // headless run).
    struct MainWindowHooks
    {
        std::function<void()> enableExpansionMemory; // launch: the source list remembers its expanded rows
        std::function<void()> selectTodayAndRefresh; // launch: select Today, build the task list next turn
        std::function<void()> refreshOutlineView; // newDay
        std::function<int()> todayTaskCount; // the source list's last computed Today list
        std::function<int()> inboxTaskCount; // ... and Inbox list
        std::function<void(const QString &)> setTaskListFilter; // openPreferencesWindow: filter from ShowCompletedTasks
        std::function<bool()> commitEditing; // quit: commit the field being typed in; false cancels the quit
        std::function<bool()> hasOpenEditor; // an editor holds typed text not in the store yet
    };
    MainWindowHooks &mainWindowHooks();

    // The main window's parts, set when it is loaded (setOutlineModel also fills the count, refresh and expansion
    // hooks from the model).
    MyDocument *document() const;
    void setDocument(MyDocument *document);
    RROutlineViewExpandedItemsAutosaver *outlineModel() const;
    void setOutlineModel(RROutlineViewExpandedItemsAutosaver *model);
    // The split view holding the source list and the tag explorer (the collapsible part: the child named
    // "tagExplorer", else the last one).
    QSplitter *outlineSplitview() const;
    void setOutlineSplitview(QSplitter *splitter);

    // The headline text cell (font "Lucinda Grande", 24 pt), made at launch and owned by the delegate.
    QLabel *headlineLabel() const;

    // --- commands on the main window (KTApplicationDelegate_MainWindow.cpp) ---
    void newFolder(QObject *sender = nullptr);
    void newContext(QObject *sender = nullptr);
    void editOutlineRow(ManagedObject *record);
    // The search field's action: every task of the store, filtered by the field's text over title and notes.
    void setSearchBindings(QObject *sender = nullptr);
    QList<ManagedObject *> searchTasks() const;
    // The task list's default filter from ShowCompletedTasks (trashed tasks never pass).
    QString tasksFilterPredicateFormat() const;
    // Selects source-list row 1, then row 0, so the task list is built for Today (run once after launch).
    void updateTableView();

Q_SIGNALS:
    void statusTextChanged(const QString &text);
    void taskListSortDescriptorsChanged();
    void tagExplorerIsActiveChanged(bool active);
    void dockBadgeChanged(const QString &text);
    void launchServicesChanged();

private:
    void buildStoreStack();
    void scheduleSyncTimer(int minutes);
    void handOverCrashReport();

    std::unique_ptr<StoreStack> m_storeStack;
    NotificationCenter *m_nc = nullptr;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<ModificationStamper> m_stamper;
    std::unique_ptr<CrashReporter> m_crashReporter;
    std::unique_ptr<ReminderTimer> m_reminderTimer;
    IdleSaver *m_idleSaver = nullptr;
    std::unique_ptr<HeadlineCell> m_headlineLabel;
    std::unique_ptr<BadgeSink> m_defaultBadgeSink;
    BadgeSink *m_badgeSink = nullptr;
    std::function<bool()> m_quitAnywayQuestion;
    LaunchServices m_launchServices;
    MainWindowHooks m_hooks;
    QTimer *m_syncTimer = nullptr;
    QTimer *m_secondsTimer = nullptr;
    QDateTime m_today;
    QString m_statusText;
    QString m_dockBadgeText;
    QString m_storeFolder;
    bool m_launched = false;
    bool m_launchScheduled = false;
    bool m_terminationDecided = false; // a yes was given; closing windows on the way out asks no more
    QList<TaskListSortKey> m_taskListSortDescriptors;
    bool m_tagExplorerIsActive = false;

    // the main window's parts
    MyDocument *m_document = nullptr;
    RROutlineViewExpandedItemsAutosaver *m_outlineModel = nullptr; // cleared when the model goes away
    QPointer<QSplitter> m_outlineSplitview;
};
