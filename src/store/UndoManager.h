// Undo and redo of the working context's edits. Changes made in one turn of the event loop form one group.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class UndoManager : public QObject
{
    Q_OBJECT
public:
    explicit UndoManager(QObject *parent = nullptr);
    ~UndoManager() override;

    // Registers the action that undoes a change just made (the context calls this; its own inverse is registered
    // while undoing, which is how redo works).
    void registerUndo(std::function<void()> action);
    void beginUndoGrouping();
    void endUndoGrouping(); // a call without an open group does nothing
    int groupingLevel() const;
    bool canUndo() const;
    bool canRedo() const;
    void undo();
    void redo();
    void removeAllActions();
    bool isUndoing() const;
    bool isRedoing() const;
    // While disabled, registerUndo() drops what it is given.
    void disableUndoRegistration();
    void enableUndoRegistration();
    bool isUndoRegistrationEnabled() const;

Q_SIGNALS:
    void canUndoChanged(bool canUndo);
    void canRedoChanged(bool canRedo);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
