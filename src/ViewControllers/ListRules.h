// Which tasks each list of the source list holds, as predicates over the Tasks entity, and the default filter of the
// task list. Plain functions of the settings that decide them, so the rules are tested on records without a window
// and every caller (source list, task list, application) uses the same text of each rule.
#pragma once

#include "store/Predicate.h"

#include <QDateTime>
#include <QString>

class ManagedObject;

namespace ListRules {

// The default filter: not in the Trash, and open unless completed tasks are shown.
QString defaultFilterFormat(bool showCompleted);
Predicate defaultFilter(bool showCompleted);

// The rule every folder, context, Inbox and Today list adds to its own condition: the default filter, and with the
// location filter on, only tasks at the current location.
QString listFilterFormat(bool showCompleted, bool filteringByLocation);
Predicate listFilter(bool showCompleted, bool filteringByLocation);

// Today: started or due at or before `now`. The badge ignores the location filter; the selected list honours it.
Predicate today(const QDateTime &now, bool showCompleted, bool filteringByLocation);
// The tasks of a folder (archived or not, the Inbox too) and of a context.
Predicate folder(ManagedObject *folder, bool showCompleted, bool filteringByLocation);
Predicate context(ManagedObject *context, bool showCompleted, bool filteringByLocation);
// The Location list: tasks at the current location, by the default filter. It is itself the location view, so the
// location filter does not apply.
Predicate location(bool showCompleted);
// Every task marked as at the current location (what the Location row keeps before it is first shown).
Predicate atCurrentLocation();
// The Trash: moved there and not yet emptied from it.
Predicate trash();
// Every task ever moved to the Trash, emptied or not (what the Trash row keeps before it is first shown).
Predicate movedToTrash();
// A smart folder's list: not in the Trash, completed exactly when completed tasks are shown (when the setting asks
// for it), and the folder's own stored query. A stored query that cannot be read lists nothing.
Predicate smartFolder(ManagedObject *smartFolder, bool applyShowCompleted, bool showCompleted);

// The records of the groups: folders, contexts, smart folders (every one) and archived folders.
Predicate listedFolders();
Predicate listedContexts();
Predicate archivedFolders();
// The Inbox folder, found by its seeded title.
Predicate inboxFolder();

} // namespace ListRules
