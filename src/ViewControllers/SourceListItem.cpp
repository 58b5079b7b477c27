/*
 * Tells the kinds of source-list items apart and derives titles, icons and tip kinds from them. A
 * fixed row is known by the position of its translated title among the top-level titles, a record
 * by its entity name. The group tests and the tip kind build on these two checks, so the order of
 * the titles has to match the TopRow enum.
 */
#include "ViewControllers/SourceListItem.h"

#include "store/Clock.h"
#include "store/ManagedObject.h"

#include <QCoreApplication>

namespace SourceListItems {

// The titles keep the translation context of the class that shows them.
constexpr const char *Context = "RROutlineViewExpandedItemsAutosaver";

QString todayTitle()
{
    return QCoreApplication::translate(Context, "Today");
}
QString inboxTitle()
{
    return QCoreApplication::translate(Context, "Inbox");
}
QString locationTitle()
{
    return QCoreApplication::translate(Context, "Location");
}
QString trashTitle()
{
    return QCoreApplication::translate(Context, "Trash");
}
QString foldersTitle()
{
    return QCoreApplication::translate(Context, "FOLDERS");
}
QString contextsTitle()
{
    return QCoreApplication::translate(Context, "CONTEXTS");
}
QString smartFoldersTitle()
{
    return QCoreApplication::translate(Context, "SMART FOLDERS");
}
QString archivedFoldersTitle()
{
    return QCoreApplication::translate(Context, "ARCHIVED FOLDERS");
}

QStringList topLevelTitles()
{
    return { todayTitle(), inboxTitle(), locationTitle(), trashTitle(), foldersTitle(), contextsTitle(),
        smartFoldersTitle(), archivedFoldersTitle() };
}

int topRowOf(const OutlineItem &item)
{
    // The index in topLevelTitles() is the TopRow value: the Trash title gives 3. Records, null
    // items and unknown strings give -1. The first match wins, so a translation must keep the
    // eight titles distinct.
    return item.isString() ? int(topLevelTitles().indexOf(item.string)) : -1;
}

bool isTrash(const OutlineItem &item)
{
    return item.isString() && item.string == trashTitle();
}

bool isFolder(const OutlineItem &item)
{
    return item.record && item.record->entityName() == QLatin1String("Folders");
}

bool isContext(const OutlineItem &item)
{
    return item.record && item.record->entityName() == QLatin1String("Contexts");
}

bool isSmartFolder(const OutlineItem &item)
{
    return item.record && item.record->entityName() == QLatin1String("SmartFolder");
}

bool isArchivedFolder(const OutlineItem &item)
{
    // Archived folders share the entity of ordinary ones, so isFolder() is true for them as well.
    return isFolder(item) && item.record->value(QStringLiteral("archived")).toInt() == 1;
}

bool isExpandableGroup(const OutlineItem &item)
{
    // The headers are the last four rows, 4 to 7; the -1 of a record fails this test too.
    return topRowOf(item) >= FoldersRow;
}

bool isNonExpandableGroup(const OutlineItem &item)
{
    const int row = topRowOf(item);
    // The lower bound is needed because -1 is also less than FoldersRow.
    return row >= 0 && row < FoldersRow;
}

bool isSpecialGroup(const OutlineItem &item)
{
    // The null item counts as special too; it is what the model gives for an invalid index.
    return item.isNull() || isExpandableGroup(item);
}

int tipKindForItem(const OutlineItem &item)
{
    // Records are tested first because topRowOf() is -1 for them. A record gets the same kind as
    // its group header, for instance 4 for a folder, archived or not. Today, null items and
    // unknown strings end at 0.
    if (isSmartFolder(item))
        return 6;
    if (isFolder(item))
        return 4;
    if (isContext(item))
        return 5;
    switch (topRowOf(item)) {
    case InboxRow:
        return 1;
    case LocationRow:
        return 2;
    case TrashRow:
        return 3;
    case FoldersRow:
    case ArchivedRow:
        return 4;
    case ContextsRow:
        return 5;
    case SmartFoldersRow:
        return 6;
    default:
        return 0;
    }
}

QString recordImageName(const OutlineItem &item)
{
    if (isSmartFolder(item))
        return QStringLiteral("lightbulb20.png");
    if (isContext(item))
        return QStringLiteral("contexts20.png");
    // Any item that is neither a smart folder nor a context lands here, archived folders included.
    return QStringLiteral("Folder20.png");
}

int todayDayNumber()
{
    return Clock::now().date().day();
}

QString todayImageFileName()
{
    // The number has no leading zero, so the icon files must be named the same way.
    return QStringLiteral("today_%1.png").arg(todayDayNumber());
}

} // namespace SourceListItems
