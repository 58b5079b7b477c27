/*
 * Sets up a table for whole-row selection, sorting and drag and drop, and turns a right-click into
 * a menu. contextMenuEvent asks menuForEvent, which settles the selection first, because the
 * choice between the set menu and its disabled copy depends on it.
 */
#include "TasksTableView.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>

TasksTableView::TasksTableView(QWidget *parent)
    : QTableView(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSortingEnabled(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(false);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
    setAlternatingRowColors(false);
    setShowGrid(false);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setHighlightSections(false);
}

TasksTableView::~TasksTableView() = default;

void TasksTableView::setContextMenu(QMenu *menu)
{
    m_menu = menu;
}

QMenu *TasksTableView::menuForEvent(const QPoint &pos)
{
    setFocus(Qt::MouseFocusReason);
    QItemSelectionModel *sel = selectionModel();
    if (!sel || !model())
        return nullptr;
    const int row = rowAt(pos.y());
    if (row < 0) {
        sel->clearSelection();
    } else if (!sel->isRowSelected(row, QModelIndex())) {
        const QModelIndex idx = model()->index(row, 0);
        // Only a row outside the selection replaces it; a right-click inside a selection of
        // several rows keeps them all for the menu's actions.
        sel->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    if (!m_menu)
        return nullptr;
    if (sel->hasSelection())
        return m_menu;
    // popup() returns while the menu is still open, so the copy lives in a member. The next copy
    // destroys this one, so callers must not keep the pointer.
    m_disabledCopy = std::make_unique<QMenu>(m_menu->title());
    for (QAction *action : m_menu->actions()) {
        if (action->isSeparator()) {
            m_disabledCopy->addSeparator();
            continue;
        }
        QAction *copy = m_disabledCopy->addAction(action->icon(), action->text());
        copy->setObjectName(action->objectName());
        copy->setEnabled(false);
    }
    return m_disabledCopy.get();
}

void TasksTableView::contextMenuEvent(QContextMenuEvent *event)
{
    // The scroll area hands the viewport's event over in viewport coordinates.
    QMenu *menu = menuForEvent(event->pos());
    if (!menu)
        return;
    // Emitted before popup(), so receivers run before the menu appears.
    Q_EMIT contextMenuShown(menu);
    menu->popup(event->globalPos());
}
