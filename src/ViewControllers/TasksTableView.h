// The task table: a QTableView that picks its context menu the way the task list wants it (the row under the mouse
// joins the selection first; with nothing selected the menu comes with every item disabled).
#pragma once

#include <QMenu>
#include <QPointer>
#include <QTableView>

#include <memory>

class TasksTableView : public QTableView
{
    Q_OBJECT
public:
    explicit TasksTableView(QWidget *parent = nullptr);
    ~TasksTableView() override;

    // The menu the source list sets on every selection change (the Trash menu or the ordinary one). Not owned.
    void setContextMenu(QMenu *menu);
    QMenu *contextMenu() const { return m_menu; }

    // Answers the menu to show for a right-click at pos (viewport coordinates): the current menu, or a copy of it
    // with every item disabled when no row ends up selected. nullptr when there is no menu at all.
    QMenu *menuForEvent(const QPoint &pos);

Q_SIGNALS:
    void contextMenuShown(QMenu *menu);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    QPointer<QMenu> m_menu;
    std::unique_ptr<QMenu> m_disabledCopy;
};
