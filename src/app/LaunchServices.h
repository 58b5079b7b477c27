// The services of other parts that the launch sequence and the main window's actions call (hot key, location
// watcher, sync, first-run window, smart-folder rebuild, service provider, preferences window), given to the
// delegate where the program is wired. A service that is not given is skipped, and the actions that need it stay
// disabled.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class ManagedObject;

struct LaunchServices
{
    // Sets up the global hot key.
    std::function<void()> startHotKey;
    // The key combination of the hot key as {keyCode, modifiers}, written at quit; empty when there is no hot key.
    std::function<QVariantMap()> hotKeyCombination;
    // Creates the location watcher and starts updates if the platform allows it.
    std::function<void()> startLocation;
    // Starts a sync run.
    std::function<void()> synchronizeTasks;
    // Opens the first-run window.
    std::function<void()> openFirstRunWindow;
    // Re-anchors one smart folder's relative dates to the current day (newDay).
    std::function<void(ManagedObject *smartFolder)> rebuildSmartFolder;
    // Registers the system-service provider.
    std::function<void()> registerServiceProvider;
    // Shows the shared preferences window.
    std::function<void()> openPreferences;
    // Number of tasks in a smart folder, for its badge.
    std::function<int(ManagedObject *smartFolder)> smartFolderCount;

    // Calls the hook if it is filled.
    template<class F, class... Args> static void call(const F &hook, Args &&...args)
    {
        if (hook)
            hook(std::forward<Args>(args)...);
    }
};
