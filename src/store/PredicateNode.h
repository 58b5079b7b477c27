// The predicate tree: comparisons of two expressions joined by AND, OR and NOT. Trees are immutable once built and
// shared between Predicate values; substitution builds a new tree. Widgets that show a predicate (the smart-folder
// editor's rows) read comparisons through these types.
#pragma once

#include "Predicate.h"

#include <QString>
#include <QVariant>

#include <memory>
#include <vector>

namespace predicate {

enum class ComparisonOp {
    Equal,
    NotEqual,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    Contains,
    BeginsWith,
    EndsWith,
    Like,
    In
};

enum ComparisonOption { CaseInsensitive = 1, DiacriticInsensitive = 2 };

struct Expression;
using ExpressionPtr = std::shared_ptr<const Expression>;

struct Expression
{
    enum class Kind { Constant, KeyPath, Variable, Arithmetic, List };
    Kind kind = Kind::Constant;
    // Constant: a null QVariant (nil), QString, qint64, double, bool, QDateTime, RelativeDateValue, ObjectID,
    // ManagedObject* or QByteArray.
    QVariant constant;
    QString name; // KeyPath: the dotted path; Variable: the name without '$'
    QChar op; // Arithmetic: one of + - * /
    std::vector<ExpressionPtr> operands; // Arithmetic: left and right; List: the elements

    static ExpressionPtr makeConstant(const QVariant &value);
    static ExpressionPtr makeKeyPath(const QString &path);
    static ExpressionPtr makeVariable(const QString &name);
    static ExpressionPtr makeArithmetic(QChar op, ExpressionPtr left, ExpressionPtr right);
    static ExpressionPtr makeList(std::vector<ExpressionPtr> elements);
};

// Turns a predicate argument (or a substitution value) into the expression it stands for: a list for QVariantList
// and QStringList, a constant otherwise, with integers widened to qint64.
ExpressionPtr expressionForArgument(const QVariant &value);

bool operator==(const Expression &a, const Expression &b);
QString operatorText(ComparisonOp op);

} // namespace predicate

struct Predicate::Node
{
    enum class Kind { True, False, And, Or, Not, Comparison };
    Kind kind = Kind::True;
    std::vector<std::shared_ptr<const Node>> children; // And, Or (two or more), Not (one)

    // Comparison
    predicate::ComparisonOp op = predicate::ComparisonOp::Equal;
    int options = 0; // predicate::ComparisonOption flags
    predicate::ExpressionPtr lhs;
    predicate::ExpressionPtr rhs;

    static std::shared_ptr<const Node> makeComparison(
        predicate::ExpressionPtr lhs, predicate::ComparisonOp op, predicate::ExpressionPtr rhs, int options = 0);
    static std::shared_ptr<const Node> makeCompound(Kind kind, std::vector<std::shared_ptr<const Node>> children);
    static std::shared_ptr<const Node> makeConstant(bool value);
};

using PredicateNodePtr = std::shared_ptr<const Predicate::Node>;
