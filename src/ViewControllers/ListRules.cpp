/*
 * Builds each list's predicate by joining pieces of format text and parsing the result once
 * through parsed(). The shared filter text comes from defaultFilterFormat() and
 * listFilterFormat(), and a list puts its own condition and " && " in front of it. Smart folders
 * differ: their stored query is already a serialized predicate, so the parts are joined as
 * predicates instead of text.
 */
#include "ViewControllers/ListRules.h"

#include "ViewControllers/ViewsLogging.h"
#include "store/Error.h"
#include "store/ManagedObject.h"

namespace {

// The formats below are this file's own constants: one that does not parse is a programming error, logged.
Predicate parsed(const QString &format, const QVariantList &args = {})
{
    // An error is only logged; the caller still gets whatever the parse returned.
    Error error;
    Predicate p = Predicate::parse(format, args, &error);
    if (!error.isNull())
        qCWarning(lcViews) << "List predicate does not parse:" << format << error.toString();
    return p;
}

// Wraps the record as a ManagedObject pointer, the form in which the rules pass it for a %@
// placeholder.
QVariant record(ManagedObject *o)
{
    return QVariant::fromValue<ManagedObject *>(o);
}

} // namespace

namespace ListRules {

// The result has no outer parentheses, so callers may only extend it with &&; joining it with ||
// would need parentheses around it.
QString defaultFilterFormat(bool showCompleted)
{
    return showCompleted ? QStringLiteral("(deleteOnSync==NO)")
                         : QStringLiteral("(deleteOnSync==NO) && (complete==NO)");
}

Predicate defaultFilter(bool showCompleted)
{
    return parsed(defaultFilterFormat(showCompleted));
}

QString listFilterFormat(bool showCompleted, bool filteringByLocation)
{
    // With completed tasks hidden and the location filter on, this becomes (deleteOnSync==NO) &&
    // (complete==NO) && (isCurrentLocation==YES).
    QString format = defaultFilterFormat(showCompleted);
    if (filteringByLocation)
        format += QStringLiteral(" && (isCurrentLocation==YES)");
    return format;
}

Predicate listFilter(bool showCompleted, bool filteringByLocation)
{
    return parsed(listFilterFormat(showCompleted, filteringByLocation));
}

Predicate today(const QDateTime &now, bool showCompleted, bool filteringByLocation)
{
    // The parentheses keep the || together, as && binds tighter and the filter would otherwise
    // apply to the due date alone. The time is passed twice, once for each placeholder.
    return parsed(
        QStringLiteral("(startDate <= %@ || dueDate <= %@) && ") + listFilterFormat(showCompleted, filteringByLocation),
        { now, now });
}

Predicate folder(ManagedObject *folder, bool showCompleted, bool filteringByLocation)
{
    return parsed(
        QStringLiteral("folders==%@ && ") + listFilterFormat(showCompleted, filteringByLocation), { record(folder) });
}

Predicate context(ManagedObject *context, bool showCompleted, bool filteringByLocation)
{
    return parsed(
        QStringLiteral("contexts==%@ && ") + listFilterFormat(showCompleted, filteringByLocation), { record(context) });
}

Predicate location(bool showCompleted)
{
    return parsed(QStringLiteral("(isCurrentLocation==YES) && ") + defaultFilterFormat(showCompleted));
}

Predicate atCurrentLocation()
{
    return parsed(QStringLiteral("isCurrentLocation==YES"));
}

Predicate trash()
{
    return parsed(QStringLiteral("(deleteOnSync==1) && (markedDeleted==0)"));
}

Predicate movedToTrash()
{
    return parsed(QStringLiteral("deleteOnSync==YES"));
}

Predicate smartFolder(ManagedObject *smartFolder, bool applyShowCompleted, bool showCompleted)
{
    QList<Predicate> parts { parsed(QStringLiteral("deleteOnSync==0")) };
    // Unlike the default filter, which shows open and completed tasks together, this picks one
    // kind: with showCompleted on, open tasks are left out.
    if (applyShowCompleted)
        parts.append(parsed(QStringLiteral("complete==%i"), { int(showCompleted ? 1 : 0) }));
    // With no folder, or one without a stored query, only the conditions above remain, so the list
    // is not narrowed further.
    if (smartFolder) {
        const QByteArray data = smartFolder->value(QStringLiteral("predicateData")).toByteArray();
        if (!data.isEmpty()) {
            Error error;
            Predicate own = Predicate::deserialize(data, &error);
            if (!error.isNull()) {
                // A damaged query shows nothing rather than everything.
                qCWarning(lcViews) << "Smart folder predicate cannot be read:" << error.toString();
                parts.append(parsed(QStringLiteral("1 == 0")));
            } else if (!own.isNull()) {
                parts.append(own);
            }
        }
    }
    return Predicate::andPredicate(parts);
}

Predicate listedFolders()
{
    return parsed(QStringLiteral("markedForDeletion=NO && archived=NO"));
}

Predicate listedContexts()
{
    // A deleted context is only flagged until the next sync; like a deleted folder it leaves the list at once.
    return parsed(QStringLiteral("markedForDeletion=NO"));
}

Predicate archivedFolders()
{
    return parsed(QStringLiteral("markedForDeletion=NO && archived=YES"));
}

Predicate inboxFolder()
{
    // The title alone decides, so a second folder titled Inbox would match as well, and a renamed
    // one would not.
    return parsed(QStringLiteral("title == %@"), { QStringLiteral("Inbox") });
}

} // namespace ListRules
