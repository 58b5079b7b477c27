// Store queries: a predicate is a parsed tree of comparisons joined by AND, OR and NOT. It is evaluated in memory
// over records (evaluate) or compiled to parameterised SQL for fetches (compileSql); the two give the same answer
// on every record. Values are always bound parameters: no text of a value ever becomes SQL.
//
// Format syntax: == = != <> < <= > >=, CONTAINS BEGINSWITH ENDSWITH LIKE IN with [c] [d] [cd], AND && OR || NOT !,
// YES NO TRUE FALSE NIL NULL, numbers, quoted strings, %@ %i %d %K, $NAME variables, key paths, parentheses, and
// + - * / arithmetic. Logic is two-valued: a comparison with an empty side is false (ordering ones too), except that
// empty equals empty for == and != is true between an empty and a non-empty value; arithmetic with an empty operand
// is empty; a date minus a number is that many seconds earlier.
#pragma once

#include "Error.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

class ManagedObject;
class EntityDescription;
struct sqlite3;

// A date constant that remembers how it was made relative to "now" (smart folders re-anchor these every day).
// Compares as the absolute instant timeIntervalSinceReferenceDate (seconds since 2001-01-01 00:00:00 UTC).
struct RelativeDateValue
{
    double timeIntervalSinceReferenceDate = 0;
    double timeIntervalSinceNow = 0;
    int dateUnits = 0;
    bool negative = false; // RelativeNegativeDate (the past) rather than RelativeDate (the future)
    bool operator==(const RelativeDateValue &o) const = default;
};
Q_DECLARE_METATYPE(RelativeDateValue)

// The SQL a predicate compiles to, for one entity's table aliased "t0".
struct SqlFragment
{
    QString where; // boolean SQL expression over t0 and the joins
    QStringList joins; // "LEFT JOIN \"Folders\" j1 ON j1.\"Z_PK\" = t0.\"folders\"" ...
    QVariantList binds; // values for the ? placeholders of joins and where, in order
};

class Predicate
{
public:
    struct Node; // the tree; see PredicateNode.h

    Predicate() = default; // the null predicate: matches everything
    bool isNull() const { return !m_root; }

    // Parses a format. %@ %i %d take the next argument; %K takes a key path. On a malformed format answers a null
    // predicate and fills error (domain Error::StoreDomain, code PredicateInvalid) with a description naming the
    // position; never crashes.
    static Predicate parse(const QString &format, const QVariantList &arguments = {}, Error *error = nullptr);
    // Convenience: the predicate that compares a key path with a value (key == value).
    static Predicate equals(const QString &keyPath, const QVariant &value);
    static Predicate andPredicate(const QList<Predicate> &subpredicates);
    static Predicate orPredicate(const QList<Predicate> &subpredicates);
    static Predicate notPredicate(const Predicate &p);

    // Replaces $NAME variables. A variable with no value left in the result is an error at evaluation/compilation.
    Predicate withSubstitutionVariables(const QVariantMap &variables, Error *error = nullptr) const;

    // In-memory evaluation over a record. A null predicate is true. Errors (an unbound variable) give false and
    // fill error.
    bool evaluate(const ManagedObject *object, Error *error = nullptr) const;
    // The objects that evaluate() accepts, in their order, with the first error evaluate() would give. Checks the
    // predicate and resolves its key paths and constants once per entity rather than once per record, so filtering
    // a whole list is far cheaper than calling evaluate() on each.
    QList<ManagedObject *> filter(const QList<ManagedObject *> &objects, Error *error = nullptr) const;
    // Compiles to SQL over the entity's table aliased t0. Answers false with error on an unbound variable or a key
    // path that the entity does not have.
    bool compileSql(const EntityDescription &entity, SqlFragment &out, Error *error = nullptr) const;

    // The format text of the tree (re-parsable).
    QString predicateFormat() const;
    // Stable serialised form (SmartFolder.predicateData), relative dates included; deserialize of garbage is a null
    // predicate with an error.
    QByteArray serialize() const;
    static Predicate deserialize(const QByteArray &data, Error *error = nullptr);

    bool operator==(const Predicate &other) const;
    bool operator!=(const Predicate &other) const { return !(*this == other); }
    // The very same tree object (smart folders compare identity before re-setting).
    bool isSameObject(const Predicate &other) const { return m_root == other.m_root; }

    std::shared_ptr<const Node> root() const { return m_root; }
    explicit Predicate(std::shared_ptr<const Node> root)
        : m_root(std::move(root))
    { }

    // Registers the Unicode folding and matching functions that compiled SQL calls, on one connection.
    static void registerSqlFunctions(sqlite3 *db);

private:
    std::shared_ptr<const Node> m_root;
};

Q_DECLARE_METATYPE(Predicate)

// Sort keys for fetches and list controllers.
struct SortDescriptor
{
    enum Comparison { Default, CaseInsensitive, LocalizedCaseInsensitive };
    QString keyPath;
    bool ascending = true;
    Comparison comparison = Default;
};
