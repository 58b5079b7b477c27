// In-memory evaluation of predicate trees over anything that answers key paths: records (Predicate::evaluate) and,
// in tests, plain value maps.
#pragma once

#include "Error.h"
#include "ManagedObjectModel.h"
#include "PredicateNode.h"
#include "PredicateValue.h"

namespace predicate {

class KeyValueSource
{
public:
    virtual ~KeyValueSource() = default;
    virtual const EntityDescription &entity() const = 0;
    // Same contract as ManagedObject::valueForKeyPath: null for empty, ManagedObject* for a to-one relationship.
    virtual QVariant valueForKeyPath(const QString &keyPath) const = 0;
};

// A record value of a resolved key path in the normalised form of PredicateValue.h.
Value recordValue(const QVariant &stored, const ResolvedKeyPath &path);

bool evaluateNode(const Predicate::Node &node, const KeyValueSource &source, Error *error);

// The comparison rules themselves, on values already read and kinds already known; the SQL compiler mirrors these.
bool compareSides(
    ComparisonOp op, int options, const Value &l, const StaticKind &lk, const Value &r, const StaticKind &rk);

} // namespace predicate
