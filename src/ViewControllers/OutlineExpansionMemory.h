// Which groups of the source list are expanded, kept in the settings from one launch to the next: each expanded row
// is stored by its record's store URI, and restored by finding the row whose record has that URI.
#pragma once

#include "ViewControllers/SourceListItem.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QTreeView;
class SourceListModel;

class OutlineExpansionMemory : public QObject
{
    Q_OBJECT
public:
    OutlineExpansionMemory(SourceListModel *model, QObject *parent = nullptr);

    // Follows the view's expansions and collapses from now on.
    void setOutlineView(QTreeView *view);

    // A record's persistent form is its permanent URI (a record not saved yet is saved first, and has none when that
    // save fails); fixed rows have none.
    QString persistentObjectForItem(const OutlineItem &item);
    // The first shown row whose record has the URI, or nothing.
    OutlineItem itemForPersistentObject(const QString &persistent) const;

    // Restores the expanded rows from the settings and keeps the settings up to date from now on.
    void setAutosaveExpandedItems(bool on);
    bool autosaveExpandedItems() const { return m_autosave; }

private:
    void save();
    void restore();

    QPointer<SourceListModel> m_model;
    QPointer<QTreeView> m_view;
    bool m_autosave = false;
};
