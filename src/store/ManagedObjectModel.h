// The schema: the seven entities with their attributes, creation defaults and relationships, and how each maps
// onto the SQLite file. The store, the predicate compiler and the record classes all read it from here.
//
// Storage mapping (fixed; the predicate compiler and hand-written benchmark queries rely on it):
//  - one table per entity, named as the entity; primary key column "Z_PK" INTEGER PRIMARY KEY; an optimistic-lock
//    column "Z_OPT" INTEGER that every save increments;
//  - one column per attribute, named as the attribute (always quoted: "order", "private", "repeat" are SQL words);
//    strings TEXT, integers and booleans INTEGER (0/1), doubles REAL, dates REAL (seconds since 1970-01-01 UTC),
//    binary BLOB; an empty value is NULL;
//  - a to-one relationship is a column named as the relationship holding the destination's Z_PK (NULL for none);
//    the to-many side of a one-to-many pair has no column;
//  - a many-to-many pair (Tasks.tags / Tags.tasks) is a join table RelationshipDescription::joinTable with the
//    columns joinSourceColumn (this side's Z_PK) and joinDestinationColumn (the other side's Z_PK);
//  - table "Z_METADATA" (key TEXT PRIMARY KEY, value) holds "uuid" (the store's identity) and "schema";
//    PRAGMA user_version holds ManagedObjectModel::schemaVersion().
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

enum class AttributeType { String, Integer, Boolean, Double, Date, Binary };

struct AttributeDescription
{
    QString name;
    AttributeType type;
    QVariant defaultValue; // the value of a new record (null QVariant = empty); computed defaults are set by hooks
    int index = -1; // position among the entity's properties (attributes first, then relationships)
};

struct RelationshipDescription
{
    QString name;
    QString destinationEntity;
    QString inverseName;
    bool toMany = false;
    bool inverseToMany = false;
    int index = -1;
    // Storage: for a to-one, the column on this entity's table. For many-to-many, the join table and its columns.
    bool hasColumn() const { return !toMany; }
    bool isManyToMany() const { return toMany && inverseToMany; }
    QString joinTable;
    QString joinSourceColumn;
    QString joinDestinationColumn;
};

class EntityDescription
{
public:
    QString name;
    QList<AttributeDescription> attributes;
    QList<RelationshipDescription> relationships;

    QString tableName() const { return name; }
    const AttributeDescription *attribute(const QString &key) const;
    const RelationshipDescription *relationship(const QString &key) const;
    // Index of a property (attribute or relationship) by name, or -1.
    int propertyIndex(const QString &key) const;
    int propertyCount() const { return int(attributes.size() + relationships.size()); }
    QString propertyName(int index) const;
    bool isAttributeIndex(int index) const { return index >= 0 && index < attributes.size(); }
};

class ManagedObjectModel
{
public:
    // The program's schema (built once, immutable, safe to read from any thread).
    static const ManagedObjectModel &shared();

    const EntityDescription *entity(const QString &name) const;
    const QList<EntityDescription> &entities() const { return m_entities; }
    QStringList entityNames() const;

    // Bumped whenever the tables change; a store file with another value is refused.
    static constexpr int schemaVersion() { return 1; }
    // The CREATE TABLE / CREATE INDEX statements of a new store file.
    QStringList creationStatements() const;

private:
    ManagedObjectModel();
    QList<EntityDescription> m_entities;
};
