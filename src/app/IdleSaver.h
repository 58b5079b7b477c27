// Saves the working context once the user has been idle for a second after a change, so that a crash costs at most
// the last second of edits. One save per burst of edits (each change moves the save a second later), and never
// while an editor holds typed text that is not in the store yet: then the save waits until the editor closes.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class ManagedObjectContext;
class QTimer;

class IdleSaver : public QObject
{
    Q_OBJECT
public:
    static constexpr int IdleMilliseconds = 1000;

    explicit IdleSaver(ManagedObjectContext *moc, QObject *parent = nullptr);
    ~IdleSaver() override;

    // Answers whether an editor is open with uncommitted text. By default: the focus is in an item view's editor.
    void setEditorOpenQuery(std::function<bool()> query);
    // The default answer of the editor query: the keyboard focus is in an editor open on an item of a view.
    static bool itemEditorHasFocus();

    // The debounce timer (single shot, restarted by every change).
    QTimer *timer() const { return m_timer; }
    // The timer's work: saves when the context has changes, the last change is a second old by the Clock and no
    // editor is open. Answers whether it saved.
    bool saveIfIdle();
    // Whether a save is due but waits for an editor to close.
    bool isWaitingForEditor() const { return m_waitingForEditor; }
    int saves() const { return m_saves; }

Q_SIGNALS:
    void saved();

private:
    void noteChange();
    void recheckAfterFocusChange();

    QPointer<ManagedObjectContext> m_moc;
    QTimer *m_timer = nullptr;
    std::function<bool()> m_editorOpen;
    double m_lastChange = 0;
    bool m_waitingForEditor = false;
    bool m_saving = false;
    bool m_failed = false; // the last save failed: its error was presented once, later failures are only logged
    int m_saves = 0;
};
