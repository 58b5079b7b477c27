// Keeps modifiedDate current for the sync: listens to a context's objects-did-change announcements and stamps every
// updated task, folder and context with Clock::now(), unless the change does not count as an edit. The stamp is
// written with setPrimitiveValue, so it is neither announced again nor undone. Bulk changes that are not the user's
// edits (the sync, the location marking, list recomputation) unregister around their work.
#pragma once

#include "ManagedObjectContext.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

class ModificationStamper : public QObject
{
    Q_OBJECT
public:
    explicit ModificationStamper(ManagedObjectContext *context, QObject *parent = nullptr);
    ~ModificationStamper() override;

    ManagedObjectContext *context() const { return m_context; }

    // Both idempotent; safe to call from any thread (the stamping itself runs on the context's thread).
    void registerForChangeNotifications();
    void unregisterForChangeNotifications();
    bool isRegistered() const;

    // The stamping of one announcement: only updated records are looked at.
    void updateManagedObjectModificationDates(const ObjectsDidChange &changes);

private:
    QPointer<ManagedObjectContext> m_context;
    QMetaObject::Connection m_connection;
};
