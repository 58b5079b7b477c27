// A record's identity: entity plus row id once saved, or a temporary number before the first save. Value type,
// safe to pass between threads (save notifications carry these, never object pointers).
#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

struct ObjectID
{
    QString entity;
    qint64 pk = 0; // Z_PK once saved, else 0
    qint64 temporary = 0; // per-coordinator temporary number before the first save, else 0

    bool isNull() const { return entity.isEmpty(); }
    bool isTemporary() const { return pk == 0 && temporary != 0; }
    bool operator==(const ObjectID &o) const { return entity == o.entity && pk == o.pk && temporary == o.temporary; }
    bool operator!=(const ObjectID &o) const { return !(*this == o); }
};

inline size_t qHash(const ObjectID &id, size_t seed = 0)
{
    return qHashMulti(seed, id.entity, id.pk, id.temporary);
}

Q_DECLARE_METATYPE(ObjectID)
