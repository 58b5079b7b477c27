/*
 * Writes the expanded rows to one settings key when the view expands or collapses something while
 * autosaving is on, and expands them again when autosaving is switched on. Both directions walk
 * the model's visible indexes, so they do nothing without a view and a model. The view has to be
 * set before autosaving is turned on, or there is nothing to restore into.
 */
#include "ViewControllers/OutlineExpansionMemory.h"

#include "ViewControllers/SourceListModel.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"
#include "store/Settings.h"

#include <QTreeView>

namespace {
const QString ExpandedItemsKey = QStringLiteral("NSOutlineView Items FoldersOutlineView");
}

OutlineExpansionMemory::OutlineExpansionMemory(SourceListModel *model, QObject *parent)
    : QObject(parent)
    , m_model(model)
{ }

void OutlineExpansionMemory::setOutlineView(QTreeView *view)
{
    m_view = view;
    if (!view)
        return;
    connect(view, &QTreeView::expanded, this, &OutlineExpansionMemory::save);
    connect(view, &QTreeView::collapsed, this, &OutlineExpansionMemory::save);
}

QString OutlineExpansionMemory::persistentObjectForItem(const OutlineItem &item)
{
    if (!item.record)
        return {};
    // The save goes through the whole context. If it fails, or there is no model or context, the
    // result is empty and save() leaves the row out.
    if (item.record->objectID().isTemporary()) {
        ManagedObjectContext *moc = m_model ? m_model->managedObjectContext() : nullptr;
        Error error;
        if (!moc || !moc->save(&error))
            return {};
    }
    return item.record->uriRepresentation().toString();
}

OutlineItem OutlineExpansionMemory::itemForPersistentObject(const QString &persistent) const
{
    if (persistent.isEmpty() || !m_model)
        return {};
    for (const QModelIndex &idx : m_model->visibleIndexes(m_view)) {
        const OutlineItem item = m_model->itemForIndex(idx);
        if (item.record && item.record->uriRepresentation().toString() == persistent)
            return item;
    }
    return {};
}

void OutlineExpansionMemory::setAutosaveExpandedItems(bool on)
{
    // Set before restoring, so the expansions made by restore() already pass through save().
    m_autosave = on;
    if (on)
        restore();
}

void OutlineExpansionMemory::save()
{
    if (!m_autosave || !m_view || !m_model)
        return;
    QStringList saved;
    for (const QModelIndex &idx : m_model->visibleIndexes(m_view))
        if (m_view->isExpanded(idx)) {
            const QString p = persistentObjectForItem(m_model->itemForIndex(idx));
            if (!p.isEmpty())
                saved.append(p);
        }
    Settings().setValue(ExpandedItemsKey, saved);
}

void OutlineExpansionMemory::restore()
{
    if (!m_view || !m_model)
        return;
    // Read in full before the loop: each expand() below can emit expanded, and save() then
    // rewrites this same setting while the loop is still running.
    const QStringList saved = Settings().value(ExpandedItemsKey).toStringList();
    for (const QString &p : saved) {
        // The visible rows are searched anew for each URI, so rows that an earlier expansion
        // brought into view are searched too.
        const QModelIndex idx = m_model->indexForItem(itemForPersistentObject(p));
        if (idx.isValid())
            m_view->expand(idx);
    }
}
