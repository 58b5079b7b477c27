// The value model both predicate evaluators share: what kind each side of a comparison has (known before any record
// is read, from the schema), how constants are normalised and coerced, and how two values compare. The SQL
// compiler emits the SQL form of exactly these rules.
#pragma once

#include "Error.h"
#include "ManagedObjectModel.h"
#include "ObjectID.h"
#include "PredicateNode.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

class ManagedObject;

namespace predicate {

// Seconds between 1970-01-01 and 2001-01-01 (UTC), the epoch of RelativeDateValue and of date literals.
constexpr double referenceDateOffset = 978307200.0;

// The kind a side of a comparison has on every record. Dates, integers, doubles and booleans are all Number
// (dates as seconds since 1970, booleans as 0/1). Null is a side that is always empty (nil, or arithmetic that
// cannot give a number).
struct StaticKind
{
    enum Kind { Null, Number, String, Binary, Object, List };
    Kind kind = Null;
    QString entity; // Object: the entity of the records it can hold
    bool operator==(const StaticKind &o) const { return kind == o.kind && entity == o.entity; }
};

struct Value
{
    enum Kind { Empty, Number, String, Binary, Object, List };
    Kind kind = Empty;
    bool isInteger = false;
    qint64 integer = 0;
    double number = 0;
    QString text;
    QByteArray bytes;
    ObjectID objectID;
    const ManagedObject *object = nullptr; // when the value came from a record or a ManagedObject* argument
    std::vector<Value> list;

    bool isEmpty() const { return kind == Empty; }
    static Value fromInteger(qint64 i);
    static Value fromDouble(double d);
    static Value fromString(const QString &s);
};

// A key path resolved against the schema: the kind of its value and, for the SQL compiler, the steps.
struct ResolvedKeyPath
{
    StaticKind kind;
    AttributeType attributeType = AttributeType::String; // when it ends at an attribute
    bool endsAtRelationship = false;
    std::vector<const RelationshipDescription *> hops; // to-one relationships followed before the last step
    QString lastKey;
};

// Fails (with error) for a key the entity does not have and for steps through to-many relationships.
std::optional<ResolvedKeyPath> resolveKeyPath(const EntityDescription &entity, const QString &path, Error *error);

// The kind of an expression over records of entity. Fails for unbound variables and unknown key paths.
std::optional<StaticKind> staticKind(const Expression &e, const EntityDescription &entity, Error *error);

// The normalised value of a constant (dates become seconds since 1970, booleans 0/1, records their identity).
Value constantValue(const QVariant &constant);
// A constant compared with a side of kind target: a numeric text compared with a number becomes that number
// (the same coercion SQLite applies to a text bound against a numeric column).
Value coerce(const Value &v, const StaticKind &target);
StaticKind kindOfValue(const Value &v);

// Whether two non-empty sides of these kinds can ever compare equal or ordered.
bool kindsCompatible(const StaticKind &a, const StaticKind &b);

// Both values non-empty and of compatible kinds: equality and three-way order. flags fold strings.
bool valuesEqual(const Value &a, const Value &b, int flags);
// nullopt when the pair has no order (records, lists).
std::optional<int> compareValues(const Value &a, const Value &b, int flags);

// Arithmetic on two numbers; empty when either side is not a number or for a division by zero.
Value arithmetic(QChar op, const Value &a, const Value &b);

Error predicateError(const QString &description);

} // namespace predicate
