/*
 * Builds the schema in memory and gives it out in two forms: descriptions found by name or index,
 * and the SQL text that creates a new store. The constructor writes the entities down by hand,
 * then derives the property indexes and the inverse side's cardinality, and last the join table
 * names, which depend on that cardinality. Lookups return pointers into the model's own lists;
 * they stay valid because nothing changes the shared model once it is constructed.
 * creationStatements() reads the derived fields, so it needs the finished model.
 */
#include "ManagedObjectModel.h"

#include <QHash>

const AttributeDescription *EntityDescription::attribute(const QString &key) const
{
    for (const auto &a : attributes)
        if (a.name == key)
            return &a;
    return nullptr;
}

const RelationshipDescription *EntityDescription::relationship(const QString &key) const
{
    for (const auto &r : relationships)
        if (r.name == key)
            return &r;
    return nullptr;
}

// Returns the number the constructor gave the property. Attributes are tried first, so an
// attribute would hide a relationship of the same name; names must be unique across both lists of
// an entity.
int EntityDescription::propertyIndex(const QString &key) const
{
    if (const auto *a = attribute(key))
        return a->index;
    if (const auto *r = relationship(key))
        return r->index;
    return -1;
}

// The reverse of propertyIndex(). Tags has three attributes, so index 3 becomes 0 in the
// relationships and gives "tasks", while index 4 becomes 1, past the single relationship, and
// gives an empty string.
QString EntityDescription::propertyName(int index) const
{
    if (index < 0)
        return QString();
    if (index < attributes.size())
        return attributes.at(index).name;
    index -= int(attributes.size());
    return index < relationships.size() ? relationships.at(index).name : QString();
}

namespace {
using T = AttributeType;

// Leaves index at -1 until the constructor numbers the properties. Without a def the default is an
// invalid QVariant, which stands for an empty value.
AttributeDescription attr(const char *name, T type, QVariant def = QVariant())
{
    return AttributeDescription { QString::fromLatin1(name), type, def };
}

// Sets only what is written by hand. index, inverseToMany and the three join names depend on the
// other side as well and are filled in by the constructor.
RelationshipDescription rel(const char *name, const char *dest, const char *inverse, bool toMany)
{
    RelationshipDescription r;
    r.name = QString::fromLatin1(name);
    r.destinationEntity = QString::fromLatin1(dest);
    r.inverseName = QString::fromLatin1(inverse);
    r.toMany = toMany;
    return r;
}

QString sqlType(T type)
{
    switch (type) {
    case T::String:
        return QStringLiteral("TEXT");
    case T::Integer:
    case T::Boolean:
        return QStringLiteral("INTEGER");
    case T::Double:
    case T::Date:
        return QStringLiteral("REAL");
    case T::Binary:
        return QStringLiteral("BLOB");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("BLOB");
}
} // namespace

ManagedObjectModel::ManagedObjectModel()
{
    EntityDescription tasks;
    tasks.name = QStringLiteral("Tasks");
    // The order here fixes both the property indexes (title is 0, isCurrentLocation 23) and the
    // order of the columns in CREATE TABLE.
    tasks.attributes = {
        attr("title", T::String), // "New Task" is set by the creation hook (translated)
        attr("notes", T::String),
        attr("creationDate", T::Date), // creation hook: now
        attr("modifiedDate", T::Date), // creation hook: now
        attr("startDate", T::Date),
        attr("dueDate", T::Date),
        attr("complete", T::Boolean, 0),
        attr("completedDate", T::Date),
        attr("star", T::Boolean, 0),
        attr("length", T::Integer),
        attr("timer", T::Integer),
        attr("reminder", T::Integer, 0),
        attr("repeat", T::Integer),
        attr("repeatAdvanced", T::String),
        attr("taskID", T::Integer),
        attr("parentID", T::Integer),
        attr("childrenCount", T::Integer),
        attr("contextID", T::Integer),
        attr("priority", T::Integer),
        attr("state", T::Integer),
        attr("isNew", T::Boolean, 1),
        attr("deleteOnSync", T::Boolean, 0),
        attr("markedDeleted", T::Boolean, 0),
        attr("isCurrentLocation", T::Boolean),
    };
    // The first four are to-one and become columns of Tasks, separate from attributes with similar
    // names such as "state" and "priority". The inverse names must match the relationship names on
    // the other entities exactly, since the inverse is looked up by that text.
    tasks.relationships = {
        rel("folders", "Folders", "tasks", false),
        rel("contexts", "Contexts", "tasks", false),
        rel("states", "States", "tasks", false),
        rel("priorities", "Priorities", "tasks", false),
        rel("tags", "Tags", "tasks", true),
    };

    EntityDescription folders;
    folders.name = QStringLiteral("Folders");
    folders.attributes = {
        attr("title", T::String), // "New Folder #n" is set by the creation hook
        attr("folderID", T::Integer),
        attr("archived", T::Boolean, 0),
        attr("private", T::Boolean, 0),
        attr("order", T::Integer),
        attr("markedForDeletion", T::Boolean, 0),
        attr("modifiedDate", T::Date),
    };
    // children and parent are each other's inverse within one entity. Only parent has a column,
    // which refers back to Folders; children has none.
    folders.relationships = {
        rel("tasks", "Tasks", "folders", true),
        rel("children", "Folders", "parent", true),
        rel("parent", "Folders", "children", false),
    };

    EntityDescription contexts;
    contexts.name = QStringLiteral("Contexts");
    contexts.attributes = {
        attr("title", T::String), // "New Context #n" is set by the creation hook
        attr("contextID", T::Integer),
        attr("notes", T::String),
        attr("creationDate", T::Date), // creation hook: now
        attr("modifiedDate", T::Date),
        attr("markedForDeletion", T::Boolean, 0),
        attr("latitude", T::Double),
        attr("longitude", T::Double),
        attr("useLocation", T::Boolean),
        attr("alwaysShow", T::Boolean),
    };
    contexts.relationships = { rel("tasks", "Tasks", "contexts", true) };

    EntityDescription states;
    states.name = QStringLiteral("States");
    states.attributes = { attr("state", T::String), attr("stateID", T::Integer) };
    states.relationships = { rel("tasks", "Tasks", "states", true) };

    EntityDescription priorities;
    priorities.name = QStringLiteral("Priorities");
    priorities.attributes = { attr("priority", T::Integer) };
    priorities.relationships = { rel("tasks", "Tasks", "priorities", true) };

    EntityDescription tags;
    tags.name = QStringLiteral("Tags");
    tags.attributes = { attr("title", T::String), attr("deleted", T::Boolean, 0), attr("isChecked", T::Boolean) };
    tags.relationships = { rel("tasks", "Tasks", "tags", true) };

    EntityDescription smartFolder;
    smartFolder.name = QStringLiteral("SmartFolder");
    smartFolder.attributes
        = { attr("title", T::String), attr("predicateData", T::Binary), attr("priority", T::Integer) };

    // The list holds copies, so pointers to entities may be taken only from m_entities from here
    // on, not from the locals above.
    m_entities = { tasks, folders, contexts, states, priorities, tags, smartFolder };

    QHash<QString, EntityDescription *> byName;
    for (auto &e : m_entities)
        byName.insert(e.name, &e);
    for (auto &e : m_entities) {
        // One counter runs through both lists. Folders has seven attributes, 0 to 6, so its tasks,
        // children and parent get 7, 8 and 9.
        int i = 0;
        for (auto &a : e.attributes)
            a.index = i++;
        for (auto &r : e.relationships) {
            r.index = i++;
            const EntityDescription *dest = byName.value(r.destinationEntity);
            // Reads only toMany, which the literals have already set, so it does not matter
            // whether the destination has been visited yet. With no destination or inverse found,
            // inverseToMany is false and a to-many counts as one-to-many.
            const RelationshipDescription *inverse = dest ? dest->relationship(r.inverseName) : nullptr;
            r.inverseToMany = inverse && inverse->toMany;
        }
    }
    // Join tables are named after the side that comes first alphabetically, so both sides agree.
    for (auto &e : m_entities) {
        for (auto &r : e.relationships) {
            if (!r.isManyToMany())
                continue;
            // "Tags" sorts before "Tasks". Seen from Tags the name is its own tasks; seen from
            // Tasks it is the inverse name, also tasks; both give "Tags_tasks". The source and
            // destination columns are not shared in this way: each side names itself as the
            // source.
            const bool thisFirst = e.name < r.destinationEntity;
            const QString owner = thisFirst ? e.name : r.destinationEntity;
            const QString ownerRel = thisFirst ? r.name : r.inverseName;
            r.joinTable = owner + QLatin1Char('_') + ownerRel;
            r.joinSourceColumn = e.name;
            r.joinDestinationColumn = r.destinationEntity;
        }
    }
}

const ManagedObjectModel &ManagedObjectModel::shared()
{
    // C++ initialises a function-local static once even when several threads arrive together, and
    // later calls get the same object, so description pointers can be kept.
    static const ManagedObjectModel model;
    return model;
}

// The comparison is exact, case included; an unknown name gives null, which callers have to check.
const EntityDescription *ManagedObjectModel::entity(const QString &name) const
{
    for (const auto &e : m_entities)
        if (e.name == name)
            return &e;
    return nullptr;
}

QStringList ManagedObjectModel::entityNames() const
{
    QStringList names;
    for (const auto &e : m_entities)
        names << e.name;
    return names;
}

// Only builds the text, in the order it is to be run. Tables may refer to ones created later, as
// Tasks does to Folders, because SQLite does not look up the target of REFERENCES when it creates
// a table.
QStringList ManagedObjectModel::creationStatements() const
{
    QStringList out;
    QStringList joinTablesDone;
    for (const auto &e : m_entities) {
        QStringList cols { QStringLiteral("\"Z_PK\" INTEGER PRIMARY KEY"),
            QStringLiteral("\"Z_OPT\" INTEGER NOT NULL DEFAULT 1") };
        // Attribute defaults are not written into the SQL: a row inserted without a value for
        // "complete" holds NULL, not 0.
        for (const auto &a : e.attributes)
            cols << QStringLiteral("\"%1\" %2").arg(a.name, sqlType(a.type));
        // With foreign keys enforced, deleting a folder empties the column in its tasks and leaves
        // the tasks in place.
        for (const auto &r : e.relationships)
            if (r.hasColumn())
                cols << QStringLiteral("\"%1\" INTEGER REFERENCES \"%2\"(\"Z_PK\") ON DELETE SET NULL")
                            .arg(r.name, r.destinationEntity);
        out << QStringLiteral("CREATE TABLE \"%1\" (%2)").arg(e.tableName(), cols.join(QStringLiteral(", ")));
        for (const auto &r : e.relationships) {
            // The to-many side has no column, so its members are found by searching this one;
            // without the index that would scan the whole table.
            if (r.hasColumn())
                out << QStringLiteral("CREATE INDEX \"%1_%2\" ON \"%1\"(\"%2\")").arg(e.tableName(), r.name);
            // Both sides of a pair come past here with the same table name. Tasks comes first and
            // creates it; a second CREATE TABLE from Tags would fail.
            if (r.isManyToMany() && !joinTablesDone.contains(r.joinTable)) {
                joinTablesDone << r.joinTable;
                out << QStringLiteral(
                    "CREATE TABLE \"%1\" (\"%2\" INTEGER NOT NULL REFERENCES \"%2\"(\"Z_PK\") ON DELETE "
                    "CASCADE, \"%3\" INTEGER NOT NULL REFERENCES \"%3\"(\"Z_PK\") ON DELETE CASCADE, "
                    "PRIMARY KEY (\"%2\", \"%3\"))")
                           .arg(r.joinTable, r.joinSourceColumn, r.joinDestinationColumn);
                // The primary key already finds rows by its first column, here Tasks. This index
                // serves the search from the other side, by Tags.
                out << QStringLiteral("CREATE INDEX \"%1_%2\" ON \"%1\"(\"%2\")")
                           .arg(r.joinTable, r.joinDestinationColumn);
            }
        }
    }
    // Indexes for the list queries of the source list and the reminder check.
    out << QStringLiteral("CREATE INDEX \"Tasks_lists\" ON \"Tasks\"(\"deleteOnSync\", \"complete\")");
    out << QStringLiteral("CREATE INDEX \"Tasks_startDate\" ON \"Tasks\"(\"startDate\")");
    out << QStringLiteral("CREATE INDEX \"Tasks_dueDate\" ON \"Tasks\"(\"dueDate\")");
    out << QStringLiteral("CREATE INDEX \"Tasks_taskID\" ON \"Tasks\"(\"taskID\")");
    out << QStringLiteral("CREATE INDEX \"Tags_title\" ON \"Tags\"(\"title\")");
    // "value" has no declared type, so SQLite stores what is bound to it without converting it.
    out << QStringLiteral("CREATE TABLE \"Z_METADATA\" (\"key\" TEXT PRIMARY KEY, \"value\")");
    return out;
}
