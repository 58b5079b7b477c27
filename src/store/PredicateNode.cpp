/*
 * Builds the pieces of a predicate tree, tests expressions for sameness and spells out operators.
 * Each factory fills a fresh object and hands it out as a pointer to const, so finished parts can
 * be shared between trees without copying. Values from callers pass through one normalising step
 * that gives them the same types as literals in a format text. Expression equality relies on this,
 * because it compares types as well as values.
 */
#include "PredicateNode.h"

#include "ManagedObject.h"
#include "ObjectID.h"

#include <QDateTime>
#include <QStringList>

#include <cmath>

namespace predicate {

ExpressionPtr Expression::makeConstant(const QVariant &value)
{
    auto e = std::make_shared<Expression>();
    e->kind = Kind::Constant;
    e->constant = value;
    return e;
}

ExpressionPtr Expression::makeKeyPath(const QString &path)
{
    auto e = std::make_shared<Expression>();
    e->kind = Kind::KeyPath;
    e->name = path;
    return e;
}

ExpressionPtr Expression::makeVariable(const QString &name)
{
    auto e = std::make_shared<Expression>();
    e->kind = Kind::Variable;
    e->name = name;
    return e;
}

// The left operand goes to index 0 and the right to index 1; readers depend on that order for -
// and /. Neither the operator nor the pointers are checked here.
ExpressionPtr Expression::makeArithmetic(QChar op, ExpressionPtr left, ExpressionPtr right)
{
    auto e = std::make_shared<Expression>();
    e->kind = Kind::Arithmetic;
    e->op = op;
    e->operands = { std::move(left), std::move(right) };
    return e;
}

ExpressionPtr Expression::makeList(std::vector<ExpressionPtr> elements)
{
    auto e = std::make_shared<Expression>();
    e->kind = Kind::List;
    e->operands = std::move(elements);
    return e;
}

ExpressionPtr expressionForArgument(const QVariant &value)
{
    const int type = value.metaType().id();
    // Lists are taken apart before the scalar cases. A list of records needs its own branch below,
    // since its elements are pointers rather than QVariants.
    if (type == QMetaType::QVariantList || type == QMetaType::QStringList
        || type == qMetaTypeId<QList<ManagedObject *>>()) {
        std::vector<ExpressionPtr> elements;
        if (type == qMetaTypeId<QList<ManagedObject *>>()) {
            for (ManagedObject *o : value.value<QList<ManagedObject *>>())
                elements.push_back(Expression::makeConstant(QVariant::fromValue(o)));
        } else {
            // Recursing gives the elements the same treatment as single values: a list holding the
            // ints 1 and 2 becomes a List of two qint64 constants, and a nested list becomes a
            // nested List.
            for (const QVariant &v : value.toList())
                elements.push_back(expressionForArgument(v));
        }
        return Expression::makeList(std::move(elements));
    }
    switch (type) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        // The parser reads 5 as a qint64, so an int 5 has to be widened as well, or constantsEqual
        // would see two different types.
        return Expression::makeConstant(QVariant(value.toLongLong()));
    case QMetaType::Float:
        return Expression::makeConstant(QVariant(value.toDouble()));
    // A single character becomes a one-letter string, the form a quoted literal has.
    case QMetaType::QChar:
        return Expression::makeConstant(QVariant(QString(value.toChar())));
    default:
        break;
    }
    // A null record pointer is turned into the plain nil constant, the same one the parser makes
    // for NIL.
    if (type == qMetaTypeId<ManagedObject *>() && !value.value<ManagedObject *>())
        return Expression::makeConstant(QVariant());
    if (value.isNull())
        return Expression::makeConstant(QVariant());
    return Expression::makeConstant(value);
}

namespace {
// Compares structure, not numeric value: qint64 5 and double 5.0 are different constants here. Two
// nulls are equal whatever their types, and a null equals no non-null value.
bool constantsEqual(const QVariant &a, const QVariant &b)
{
    const bool an = !a.isValid() || a.isNull();
    const bool bn = !b.isValid() || b.isNull();
    if (an || bn)
        return an == bn && (an || a.metaType() == b.metaType());
    if (a.metaType() != b.metaType())
        return false;
    const int type = a.metaType().id();
    if (type == qMetaTypeId<RelativeDateValue>())
        return a.value<RelativeDateValue>() == b.value<RelativeDateValue>();
    if (type == qMetaTypeId<ObjectID>())
        return a.value<ObjectID>() == b.value<ObjectID>();
    if (type == qMetaTypeId<ManagedObject *>())
        return a.value<ManagedObject *>() == b.value<ManagedObject *>();
    if (type == QMetaType::Double) {
        const double x = a.toDouble(), y = b.toDouble();
        // NaN is unequal to itself under ==, so without the second test an expression holding it
        // would not equal its own copy.
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    return a == b;
}
} // namespace

// Two expressions are equal when their trees match node by node, in order: a + b and b + a differ.
// Operand pointers are dereferenced unchecked, so none may be null.
bool operator==(const Expression &a, const Expression &b)
{
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case Expression::Kind::Constant:
        return constantsEqual(a.constant, b.constant);
    case Expression::Kind::KeyPath:
    case Expression::Kind::Variable:
        return a.name == b.name;
    case Expression::Kind::Arithmetic:
        if (a.op != b.op)
            return false;
        // With the operators equal, Arithmetic still has its operands to compare, and the List
        // case does exactly that.
        [[fallthrough]];
    case Expression::Kind::List:
        if (a.operands.size() != b.operands.size())
            return false;
        for (size_t i = 0; i < a.operands.size(); ++i)
            if (!(*a.operands[i] == *b.operands[i]))
                return false;
        return true;
    }
    return false;
}

// These spellings are ones the parser accepts, so the text can be read back. Option letters such
// as [cd] are not included; a caller has to add them.
QString operatorText(ComparisonOp op)
{
    switch (op) {
    case ComparisonOp::Equal:
        return QStringLiteral("==");
    case ComparisonOp::NotEqual:
        return QStringLiteral("!=");
    case ComparisonOp::Less:
        return QStringLiteral("<");
    case ComparisonOp::LessEqual:
        return QStringLiteral("<=");
    case ComparisonOp::Greater:
        return QStringLiteral(">");
    case ComparisonOp::GreaterEqual:
        return QStringLiteral(">=");
    case ComparisonOp::Contains:
        return QStringLiteral("CONTAINS");
    case ComparisonOp::BeginsWith:
        return QStringLiteral("BEGINSWITH");
    case ComparisonOp::EndsWith:
        return QStringLiteral("ENDSWITH");
    case ComparisonOp::Like:
        return QStringLiteral("LIKE");
    case ComparisonOp::In:
        return QStringLiteral("IN");
    }
    // Reached only with a value outside the enum, as the switch covers each enumerator.
    return {};
}

} // namespace predicate

using predicate::ExpressionPtr;

PredicateNodePtr Predicate::Node::makeComparison(
    ExpressionPtr lhs, predicate::ComparisonOp op, ExpressionPtr rhs, int options)
{
    auto n = std::make_shared<Node>();
    n->kind = Kind::Comparison;
    n->op = op;
    n->options = options;
    n->lhs = std::move(lhs);
    n->rhs = std::move(rhs);
    return n;
}

// The number of children is not checked against the kind, so the caller must pass one for Not and
// at least two for And and Or. The parser meets this by returning a lone part unwrapped.
PredicateNodePtr Predicate::Node::makeCompound(Kind kind, std::vector<PredicateNodePtr> children)
{
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->children = std::move(children);
    return n;
}

PredicateNodePtr Predicate::Node::makeConstant(bool value)
{
    auto n = std::make_shared<Node>();
    n->kind = value ? Kind::True : Kind::False;
    return n;
}
