/*
 * Evaluates a predicate tree in memory against one record. evaluateNode first validates the tree
 * against the source's entity, then an Evaluator walks it recursively, turning both sides of a
 * comparison into a Value plus a StaticKind and handing them to compareSides, which uses neither
 * the record nor the entity. Errors travel beside the boolean results: the walk returns false and
 * sets a sticky failed flag, which has to be consulted before a result is negated or returned.
 */
#include "PredicateEvaluator.h"

#include "ManagedObject.h"
#include "UnicodeFolding.h"

#include <QDateTime>

namespace predicate {

// Converts by the type the resolved path declares, not by the type the variant happens to hold. A
// null or invalid variant becomes the empty Value before any conversion, so a missing number does
// not turn into 0 nor a missing string into "".
Value recordValue(const QVariant &stored, const ResolvedKeyPath &path)
{
    if (!stored.isValid() || stored.isNull())
        return {};
    if (path.endsAtRelationship) {
        Value v;
        const ManagedObject *o = stored.value<ManagedObject *>();
        if (!o)
            return v;
        v.kind = Value::Object;
        v.object = o;
        v.objectID = o->objectID();
        return v;
    }
    switch (path.attributeType) {
    case AttributeType::String:
        return Value::fromString(stored.toString());
    case AttributeType::Boolean:
        return Value::fromInteger(stored.toBool() ? 1 : 0);
    case AttributeType::Integer:
        return Value::fromInteger(stored.toLongLong());
    case AttributeType::Double:
        return Value::fromDouble(stored.toDouble());
    case AttributeType::Date: {
        if (stored.metaType().id() == QMetaType::QDateTime) {
            const QDateTime d = stored.toDateTime();
            // Seconds since the Unix epoch, keeping the fraction: 1500 ms becomes 1.5. An invalid
            // date counts as empty.
            return d.isValid() ? Value::fromDouble(double(d.toMSecsSinceEpoch()) / 1000.0) : Value();
        }
        return constantValue(stored);
    }
    case AttributeType::Binary: {
        Value v;
        v.kind = Value::Binary;
        v.bytes = stored.toByteArray();
        return v;
    }
    }
    return {};
}

namespace {

// Emptiness is settled before kinds: two empty sides are equal whatever their kinds, and one empty
// side never equals a filled one. Options reach valuesEqual only for a string on the left.
bool equalSides(int options, const Value &l, const StaticKind &lk, const Value &r, const StaticKind &rk)
{
    if (l.isEmpty() || r.isEmpty())
        return l.isEmpty() && r.isEmpty();
    if (!kindsCompatible(lk, rk))
        return false;
    return valuesEqual(l, r, l.kind == Value::String ? options : 0);
}

struct Evaluator
{
    const KeyValueSource &source;
    Error *error;
    bool failed = false;

    // Keeps the first error and ignores later ones. The flag is set even when the caller passed no
    // Error to fill.
    void fail(const Error &e)
    {
        if (!failed && error)
            *error = e;
        failed = true;
    }

    std::optional<StaticKind> kindOf(const Expression &e)
    {
        Error err;
        auto k = staticKind(e, source.entity(), &err);
        if (!k)
            fail(err);
        return k;
    }

    Value valueOf(const Expression &e)
    {
        switch (e.kind) {
        case Expression::Kind::Constant:
            return constantValue(e.constant);
        // Yields empty without raising an error; variables are checked by validate before the walk
        // starts.
        case Expression::Kind::Variable:
            return {};
        case Expression::Kind::KeyPath: {
            Error err;
            auto path = resolveKeyPath(source.entity(), e.name, &err);
            if (!path) {
                fail(err);
                return {};
            }
            return recordValue(source.valueForKeyPath(e.name), *path);
        }
        case Expression::Kind::Arithmetic:
            return arithmetic(e.op, valueOf(*e.operands.at(0)), valueOf(*e.operands.at(1)));
        case Expression::Kind::List: {
            Value v;
            v.kind = Value::List;
            for (const auto &element : e.operands)
                v.list.push_back(valueOf(*element));
            return v;
        }
        }
        return {};
    }

    bool comparison(const Predicate::Node &n)
    {
        // Kinds come from the expressions and the entity, not from the record's values, so a side
        // has its kind even where this record holds nothing.
        const auto lk = kindOf(*n.lhs);
        const auto rk = kindOf(*n.rhs);
        if (!lk || !rk)
            return false;
        Value l = valueOf(*n.lhs);
        Value r = valueOf(*n.rhs);
        // valueOf answers an empty Value on failure, and two empties compare equal, so the flag
        // must be tested before comparing.
        if (failed)
            return false;
        StaticKind lkind = *lk, rkind = *rk;
        // Only constants are converted, each towards the other side. The left goes first and its
        // kind is recomputed, so with two constants the right one is then fitted to what the left
        // became.
        if (n.lhs->kind == Expression::Kind::Constant) {
            l = coerce(l, rkind);
            lkind = kindOfValue(l);
        }
        if (n.rhs->kind == Expression::Kind::Constant) {
            r = coerce(r, lkind);
            rkind = kindOfValue(r);
        } else if (n.rhs->kind == Expression::Kind::List) {
            // valueOf pushes one value per operand, so index i means the same element in both
            // lists.
            for (size_t i = 0; i < r.list.size(); ++i)
                if (n.rhs->operands[i]->kind == Expression::Kind::Constant)
                    r.list[i] = coerce(r.list[i], lkind);
        }
        return compareSides(n.op, n.options, l, lkind, r, rkind);
    }

    bool node(const Predicate::Node &n)
    {
        switch (n.kind) {
        case Predicate::Node::Kind::True:
            return true;
        case Predicate::Node::Kind::False:
            return false;
        // Stops at the first false child; with no children the answer is true, while a childless
        // OR is false.
        case Predicate::Node::Kind::And:
            for (const auto &c : n.children)
                if (!node(*c))
                    return false;
            return true;
        case Predicate::Node::Kind::Or:
            for (const auto &c : n.children)
                if (node(*c))
                    return true;
            return false;
        case Predicate::Node::Kind::Not:
            // A failed child returns false, which negation would turn into a match; testing failed
            // after the child has run prevents that. A NOT without a child is false.
            return !n.children.empty() && !node(*n.children.front()) && !failed;
        case Predicate::Node::Kind::Comparison:
            return comparison(n);
        }
        return false;
    }
};

} // namespace

// Equality and IN are handled first because they give empty sides a meaning; the remaining
// operators are false as soon as a side is empty or the kinds do not fit.
bool compareSides(
    ComparisonOp op, int options, const Value &l, const StaticKind &lk, const Value &r, const StaticKind &rk)
{
    switch (op) {
    case ComparisonOp::Equal:
        return equalSides(options, l, lk, r, rk);
    case ComparisonOp::NotEqual:
        // A plain negation, so incompatible kinds, or one empty side against a filled one, count
        // as different.
        return !equalSides(options, l, lk, r, rk);
    case ComparisonOp::In:
        if (r.kind != Value::List || lk.kind == StaticKind::List)
            return false;
        // Each element is compared by its own kind, so a list may mix kinds. An empty left side
        // matches an empty element: nil IN {1, nil} is true.
        for (const Value &element : r.list)
            if (equalSides(options, l, lk, element, kindOfValue(element)))
                return true;
        return false;
    default:
        break;
    }
    if (l.isEmpty() || r.isEmpty() || !kindsCompatible(lk, rk))
        return false;
    switch (op) {
    case ComparisonOp::Less:
    case ComparisonOp::LessEqual:
    case ComparisonOp::Greater:
    case ComparisonOp::GreaterEqual: {
        const auto c = compareValues(l, r, l.kind == Value::String ? options : 0);
        // Without an ordering all four operators are false, so NOT (a < b) is not interchangeable
        // with a >= b.
        if (!c)
            return false;
        if (op == ComparisonOp::Less)
            return *c < 0;
        if (op == ComparisonOp::LessEqual)
            return *c <= 0;
        if (op == ComparisonOp::Greater)
            return *c > 0;
        return *c >= 0;
    }
    case ComparisonOp::Contains:
    case ComparisonOp::BeginsWith:
    case ComparisonOp::EndsWith:
    case ComparisonOp::Like: {
        if (l.kind != Value::String || r.kind != Value::String)
            return false;
        const auto sop = op == ComparisonOp::Contains ? unicodefolding::StringOp::Contains
            : op == ComparisonOp::BeginsWith          ? unicodefolding::StringOp::BeginsWith
            : op == ComparisonOp::EndsWith            ? unicodefolding::StringOp::EndsWith
                                                      : unicodefolding::StringOp::Like;
        return unicodefolding::match(sop, l.text, r.text, options);
    }
    default:
        return false;
    }
}

namespace {
// Checks every key path and variable up front, so that an invalid part fails the whole predicate even where
// AND/OR would not reach it, just as compiling it to SQL fails.
bool validate(const Predicate::Node &node, const EntityDescription &entity, Error *error)
{
    if (node.kind == Predicate::Node::Kind::Comparison)
        return staticKind(*node.lhs, entity, error) && staticKind(*node.rhs, entity, error);
    for (const auto &c : node.children)
        if (!validate(*c, entity, error))
            return false;
    return true;
}
} // namespace

bool evaluateNode(const Predicate::Node &node, const KeyValueSource &source, Error *error)
{
    if (!validate(node, source.entity(), error))
        return false;
    Evaluator e { source, error, false };
    const bool result = e.node(node);
    // The flag is needed besides the result: in an OR whose first child fails and whose second is
    // true, node returns true, yet the answer must be false.
    return result && !e.failed;
}

} // namespace predicate
