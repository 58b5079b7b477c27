/*
 * Keeps closures on two stacks and makes each undo redoable by recording what the undone actions
 * register. registerUndo() chooses the destination: the group being collected while undo() or
 * redo() runs, the open group while a grouping level is open, or else a new group on the undo
 * stack. Nested groupings merge into one, stored when the outermost ends. There is no locking, so
 * calls must not overlap between threads.
 */
#include "UndoManager.h"

#include <utility>

// A group is the list of actions registered while it was open; undoing runs them newest first. While a group is
// being undone, the actions the undone changes register form the redo group (and the other way round).
struct UndoManager::Private
{
    using Group = std::vector<std::function<void()>>;
    // The newest group is at the back of both stacks.
    std::vector<Group> undoStack;
    std::vector<Group> redoStack;
    Group open;
    int level = 0;
    int disabled = 0;
    bool undoing = false;
    bool redoing = false;
    Group *collecting = nullptr; // the group receiving registrations during undo()/redo()
};

UndoManager::UndoManager(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{ }

// Defaulted here because unique_ptr needs the complete Private to delete it, and the header only
// declares that type.
UndoManager::~UndoManager() = default;

void UndoManager::registerUndo(std::function<void()> action)
{
    if (d->disabled > 0 || !action)
        return;
    // Must come before the redo stack is cleared: changes made by undo() or redo() are not new
    // edits, and clearing here would lose the remaining redo steps.
    if (d->collecting) {
        d->collecting->push_back(std::move(action));
        return;
    }
    const bool couldRedo = canRedo();
    // A new edit makes the undone steps unreachable. With A and B done and B undone, registering C
    // leaves A and C to undo and nothing to redo.
    d->redoStack.clear();
    if (d->level > 0) {
        d->open.push_back(std::move(action));
    } else {
        // A change made outside any group is a group of its own.
        const bool couldUndo = canUndo();
        d->undoStack.push_back(Private::Group { std::move(action) });
        if (!couldUndo)
            Q_EMIT canUndoChanged(true);
    }
    if (couldRedo)
        Q_EMIT canRedoChanged(false);
}

void UndoManager::beginUndoGrouping()
{
    ++d->level;
}

void UndoManager::endUndoGrouping()
{
    if (d->level == 0)
        return;
    if (--d->level > 0)
        return;
    if (d->open.empty())
        return;
    const bool couldUndo = canUndo();
    d->undoStack.push_back(std::move(d->open));
    // A moved-from vector has unspecified contents, so it is cleared before the next group uses
    // it.
    d->open.clear();
    if (!couldUndo)
        Q_EMIT canUndoChanged(true);
}

int UndoManager::groupingLevel() const
{
    return d->level;
}

bool UndoManager::canUndo() const
{
    // Actions in the open group count too, since undo() closes that group before it looks at the
    // stack.
    return !d->undoStack.empty() || !d->open.empty();
}

bool UndoManager::canRedo() const
{
    return !d->redoStack.empty();
}

void UndoManager::undo()
{
    // An undo closes the group in progress first, so the change just made is what gets undone.
    while (d->level > 0)
        endUndoGrouping();
    if (d->undoStack.empty() || d->undoing || d->redoing)
        return;
    const bool couldRedo = canRedo();
    // Taken off the stack before it runs, so actions that change the stacks can't disturb the
    // loop.
    Private::Group group = std::move(d->undoStack.back());
    d->undoStack.pop_back();
    Private::Group redo;
    d->undoing = true;
    d->collecting = &redo;
    for (auto it = group.rbegin(); it != group.rend(); ++it)
        (*it)();
    // The pointer leads to a local variable, so it must be reset before this function returns.
    d->collecting = nullptr;
    d->undoing = false;
    if (!redo.empty())
        d->redoStack.push_back(std::move(redo));
    if (d->undoStack.empty())
        Q_EMIT canUndoChanged(false);
    if (!couldRedo && canRedo())
        Q_EMIT canRedoChanged(true);
}

void UndoManager::redo()
{
    if (d->redoStack.empty() || d->undoing || d->redoing)
        return;
    while (d->level > 0)
        endUndoGrouping();
    const bool couldUndo = canUndo();
    Private::Group group = std::move(d->redoStack.back());
    d->redoStack.pop_back();
    Private::Group undo;
    d->redoing = true;
    d->collecting = &undo;
    for (auto it = group.rbegin(); it != group.rend(); ++it)
        (*it)();
    d->collecting = nullptr;
    d->redoing = false;
    if (!undo.empty())
        d->undoStack.push_back(std::move(undo));
    if (!couldUndo && canUndo())
        Q_EMIT canUndoChanged(true);
    if (d->redoStack.empty())
        Q_EMIT canRedoChanged(false);
}

void UndoManager::removeAllActions()
{
    const bool couldUndo = canUndo();
    const bool couldRedo = canRedo();
    d->undoStack.clear();
    d->redoStack.clear();
    // The level stays as it is, so an endUndoGrouping() still to come finds its match.
    d->open.clear();
    if (couldUndo)
        Q_EMIT canUndoChanged(false);
    if (couldRedo)
        Q_EMIT canRedoChanged(false);
}

bool UndoManager::isUndoing() const
{
    return d->undoing;
}

bool UndoManager::isRedoing() const
{
    return d->redoing;
}

void UndoManager::disableUndoRegistration()
{
    // A counter, so calls nest: after two disables, registration resumes at the second enable.
    ++d->disabled;
}

void UndoManager::enableUndoRegistration()
{
    if (d->disabled > 0)
        --d->disabled;
}

bool UndoManager::isUndoRegistrationEnabled() const
{
    return d->disabled == 0;
}
