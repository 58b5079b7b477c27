// The items of the source list: a fixed row (one of the four lists or four group headers, by its display string) or
// a record under a group; the kind tests, and how each kind of row looks (icon, tip kind). No widgets.
#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

class ManagedObject;

// One row of the source list: a fixed row's display string, or a record.
struct OutlineItem
{
    QString string;
    ManagedObject *record = nullptr;

    OutlineItem() = default;
    OutlineItem(QString s)
        : string(std::move(s))
    { }
    OutlineItem(const char *s)
        : string(QString::fromUtf8(s))
    { }
    OutlineItem(ManagedObject *r)
        : record(r)
    { }
    bool isNull() const { return !record && string.isEmpty(); }
    bool isString() const { return !record && !string.isEmpty(); }
    bool operator==(const OutlineItem &o) const { return record == o.record && string == o.string; }
};
Q_DECLARE_METATYPE(OutlineItem)

// What the cell of a row shows.
struct OutlineCellState
{
    QString imageName; // resource file name, empty for none
    bool hasBadge = false;
    int badgeCount = 0;
    bool editable = false;
};

namespace SourceListItems {

// The fixed rows in their order, each the translated text of its English title.
enum TopRow { TodayRow, InboxRow, LocationRow, TrashRow, FoldersRow, ContextsRow, SmartFoldersRow, ArchivedRow };
constexpr int TopRowCount = 8;
QString todayTitle();
QString inboxTitle();
QString locationTitle();
QString trashTitle();
QString foldersTitle();
QString contextsTitle();
QString smartFoldersTitle();
QString archivedFoldersTitle();
QStringList topLevelTitles();
// The fixed row of a display string, or -1.
int topRowOf(const OutlineItem &item);

bool isTrash(const OutlineItem &item);
bool isFolder(const OutlineItem &item);
bool isContext(const OutlineItem &item);
bool isSmartFolder(const OutlineItem &item);
bool isArchivedFolder(const OutlineItem &item);
bool isExpandableGroup(const OutlineItem &item);
bool isNonExpandableGroup(const OutlineItem &item);
bool isSpecialGroup(const OutlineItem &item);

// The kind of tip shown in place of the row's empty list.
int tipKindForItem(const OutlineItem &item);
// The icon file of a record row ("Folder20.png", "contexts20.png", "lightbulb20.png").
QString recordImageName(const OutlineItem &item);
// Today's icon follows the day of the month ("today_7.png" on the 7th).
int todayDayNumber();
QString todayImageFileName();

} // namespace SourceListItems
