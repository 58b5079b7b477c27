#include "ModificationStamper.h"

#include "Clock.h"

namespace {
const QString tasksEntity = QStringLiteral("Tasks");
const QString foldersEntity = QStringLiteral("Folders");
const QString contextsEntity = QStringLiteral("Contexts");
const QString modifiedDateKey = QStringLiteral("modifiedDate");
const QString orderKey = QStringLiteral("order");
} // namespace

ModificationStamper::ModificationStamper(ManagedObjectContext *context, QObject *parent)
    : QObject(parent)
    , m_context(context)
{ }

ModificationStamper::~ModificationStamper()
{
    unregisterForChangeNotifications();
}

void ModificationStamper::registerForChangeNotifications()
{
    if (!m_context || m_connection)
        return;
    // Direct: the stamp has to land in the same announcement that reported the change, before anyone saves.
    m_connection = connect(m_context.data(), &ManagedObjectContext::objectsDidChange, this,
        &ModificationStamper::updateManagedObjectModificationDates, Qt::DirectConnection);
}

void ModificationStamper::unregisterForChangeNotifications()
{
    if (m_connection) {
        disconnect(m_connection);
        m_connection = {};
    }
}

bool ModificationStamper::isRegistered() const
{
    return bool(m_connection);
}

void ModificationStamper::updateManagedObjectModificationDates(const ObjectsDidChange &changes)
{
    QDateTime now;
    for (ManagedObject *object : changes.updated) {
        // New records carry their creation instant until their first save.
        if (!object || object->isDeleted() || object->isInserted())
            continue;
        const QString entity = object->entityName();
        if (entity != tasksEntity && entity != foldersEntity && entity != contextsEntity)
            continue;
        const QVariantHash changed = object->changedValues();
        if (changed.isEmpty())
            continue;
        // A task's stamp already among the changes was set by an earlier round of this stamping or copied from the
        // service by the sync; either way it must stand.
        if (entity == tasksEntity && changed.contains(modifiedDateKey))
            continue;
        // Reordering folders is not an edit of any folder.
        if (entity == foldersEntity && changed.contains(orderKey))
            continue;
        if (!now.isValid())
            now = Clock::now();
        object->setPrimitiveValue(modifiedDateKey, now);
    }
}
