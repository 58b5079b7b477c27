/*
 * Translates a predicate tree into an SQLite condition with joins and bound values, and supplies
 * the two SQL functions such a condition may call. The tree is walked recursively; the sides of a
 * comparison are first sorted into values known now and SQL that depends on the row, and whatever
 * can be decided at once becomes a plain 1 or 0. Text and bound values travel together up the
 * tree, while joins collect in the shared fragment as key paths are met. The results are meant to
 * agree with evaluation in memory, so much of the code deals with NULL. A connection needs
 * registerSqlFunctions before it prepares a condition that uses bvn_fold or bvn_match.
 */
#include "PredicateSql.h"

#include "PredicateEvaluator.h"
#include "PredicateValue.h"
#include "UnicodeFolding.h"

#include <QCoreApplication>
#include <QHash>

#include <sqlite3.h>

#include <memory>

namespace predicate {

namespace {

// A piece of SQL with the values for its placeholders. The n-th "?" in the text belongs to the
// n-th entry of binds, so pieces must be joined in the order in which they appear in the text.
struct Sql
{
    QString text;
    QVariantList binds;

    static Sql literal(const QString &t) { return Sql { t, {} }; }
};

// Appends text and binds in the same step, which keeps placeholders and values aligned.
Sql operator+(Sql a, const Sql &b)
{
    a.text += b.text;
    a.binds += b.binds;
    return a;
}

Sql operator+(Sql a, const QString &t)
{
    a.text += t;
    return a;
}

Sql operator+(const QString &t, const Sql &b)
{
    return Sql { t + b.text, b.binds };
}

// Doubles inner quotes so that the name stays one identifier: a"b becomes "a""b".
QString quoted(const QString &identifier)
{
    QString s = identifier;
    s.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + s + QLatin1Char('"');
}

// Values go in as placeholders rather than as text, so their content cannot change the statement.
// Integers are bound as integers, not through a double, and a record is represented by its primary
// key. A list has no single SQL value and becomes NULL; inList() handles lists element by element.
Sql boundValue(const Value &v)
{
    switch (v.kind) {
    case Value::Empty:
        return Sql::literal(QStringLiteral("NULL"));
    case Value::Number:
        return Sql { QStringLiteral("?"), { v.isInteger ? QVariant(v.integer) : QVariant(v.number) } };
    case Value::String:
        return Sql { QStringLiteral("?"), { QVariant(v.text) } };
    case Value::Binary:
        return Sql { QStringLiteral("?"), { QVariant(v.bytes) } };
    case Value::Object:
        return Sql { QStringLiteral("?"), { QVariant(v.objectID.pk) } };
    case Value::List:
        break;
    }
    return Sql::literal(QStringLiteral("NULL"));
}

// finish() and inList() recognise a decided condition by comparing its text with exactly "1" or
// "0", so these spellings must stay in step with those checks.
const Sql sqlTrue = Sql::literal(QStringLiteral("1"));
const Sql sqlFalse = Sql::literal(QStringLiteral("0"));

// One side of a comparison as the compiler sees it.
struct Operand
{
    // Not owned: points into the predicate tree, which must outlive the operand.
    const Expression *expression = nullptr;
    StaticKind kind;
    bool isConstant = false; // no key path inside: its value is known now
    Value constant; // when isConstant
    Sql sql; // when !isConstant
    // An unsaved record: it is a value (not empty) but no stored row refers to it.
    bool unmatchable() const { return isConstant && constant.kind == Value::Object && constant.objectID.pk == 0; }
    // True when the side is known to be empty before any row is read. A column that merely may
    // hold NULL does not count.
    bool alwaysEmpty() const { return kind.kind == StaticKind::Null || (isConstant && constant.isEmpty()); }
};

// State of one compilation. Methods return their condition as Sql but write joins straight into
// out, and after a failure they return a filler condition that compileToSql() throws away.
// compileToSql() fills the first members by position, so their order matters.
struct Compiler
{
    const EntityDescription &entity;
    SqlFragment &out;
    Error *error;
    bool failed = false;
    // Relationship path from the root, such as "a.b", to the alias of its joined table. Paths with
    // a common start share those joins.
    QHash<QString, QString> joinAliases;

    // Keeps the first error only; compilation may go on after it, and later errors must not
    // replace the one that came first.
    void fail(const Error &e)
    {
        if (!failed && error)
            *error = e;
        failed = true;
    }

    // Decides whether a side can be computed now. 2 + 3 can; a list with a single key path among
    // its elements cannot. A variable counts as dependent, and expressionSql() then gives NULL for
    // it.
    static bool dependsOnRecord(const Expression &e)
    {
        if (e.kind == Expression::Kind::KeyPath || e.kind == Expression::Kind::Variable)
            return true;
        for (const auto &o : e.operands)
            if (dependsOnRecord(*o))
                return true;
        return false;
    }

    // Meaningful only where dependsOnRecord() is false, since key paths and variables come out as
    // an empty value here.
    static Value constantValueOf(const Expression &e)
    {
        switch (e.kind) {
        case Expression::Kind::Constant:
            return constantValue(e.constant);
        case Expression::Kind::Arithmetic:
            return arithmetic(e.op, constantValueOf(*e.operands.at(0)), constantValueOf(*e.operands.at(1)));
        case Expression::Kind::List: {
            Value v;
            v.kind = Value::List;
            for (const auto &element : e.operands)
                v.list.push_back(constantValueOf(*element));
            return v;
        }
        default:
            return {};
        }
    }

    // Returns the alias of the table that holds the last key, adding joins as needed. For hops a
    // and b it joins j1 on t0."a" and then j2 on j1."b", and returns "j2"; a later path through a
    // and c reuses j1 and adds only j3. Without hops it returns t0, the alias the surrounding
    // statement must give to the entity's own table. LEFT JOIN keeps rows whose relationship is
    // empty, and their joined columns read as NULL.
    QString joinFor(const ResolvedKeyPath &path)
    {
        QString alias = QStringLiteral("t0");
        QString prefix;
        for (const RelationshipDescription *hop : path.hops) {
            prefix += (prefix.isEmpty() ? QString() : QStringLiteral(".")) + hop->name;
            auto it = joinAliases.constFind(prefix);
            if (it != joinAliases.constEnd()) {
                alias = *it;
                continue;
            }
            // Entries are only added to the map, so its size plus one gives an unused number.
            const QString next = QStringLiteral("j%1").arg(joinAliases.size() + 1);
            // The single arg() call fills the places in one pass, so a "%1" within a name is not
            // replaced again.
            out.joins << QStringLiteral("LEFT JOIN %1 %2 ON %2.\"Z_PK\" = %3.%4")
                             .arg(quoted(hop->destinationEntity), next, alias, quoted(hop->name));
            joinAliases.insert(prefix, next);
            alias = next;
        }
        return alias;
    }

    Sql expressionSql(const Expression &e)
    {
        switch (e.kind) {
        case Expression::Kind::Constant:
            return boundValue(constantValue(e.constant));
        case Expression::Kind::KeyPath: {
            Error err;
            auto path = resolveKeyPath(entity, e.name, &err);
            if (!path) {
                fail(err);
                return sqlFalse;
            }
            return Sql::literal(joinFor(*path) + QLatin1Char('.') + quoted(path->lastKey));
        }
        case Expression::Kind::Arithmetic: {
            Error err;
            auto k = staticKind(e, entity, &err);
            if (!k) {
                fail(err);
                return sqlFalse;
            }
            // Arithmetic that does not yield a number has no value, and NULL stands for that.
            if (k->kind != StaticKind::Number)
                return Sql::literal(QStringLiteral("NULL"));
            const Sql a = expressionSql(*e.operands.at(0));
            const Sql b = expressionSql(*e.operands.at(1));
            // Real division, as in memory: SQLite would truncate 7 / 2.
            if (e.op == QLatin1Char('/'))
                return QStringLiteral("(") + a + QStringLiteral(" * 1.0 / ") + b + QStringLiteral(")");
            // The brackets keep the tree's grouping: (a + b) * c must not turn into a + b * c.
            return QStringLiteral("(") + a + QStringLiteral(" %1 ").arg(e.op) + b + QStringLiteral(")");
        }
        case Expression::Kind::Variable:
        case Expression::Kind::List:
            break;
        }
        return Sql::literal(QStringLiteral("NULL"));
    }

    // Resolves one side, filling either constant or sql according to isConstant. An empty result
    // means that fail() has already been called.
    std::optional<Operand> operand(const Expression &e)
    {
        Error err;
        auto k = staticKind(e, entity, &err);
        if (!k) {
            fail(err);
            return std::nullopt;
        }
        Operand o;
        o.expression = &e;
        o.kind = *k;
        o.isConstant = !dependsOnRecord(e);
        if (o.isConstant)
            o.constant = constantValueOf(e);
        else
            o.sql = expressionSql(e);
        return o;
    }

    // Converts only a constant written as such; computed values like 1 + 2 and whole lists stay as
    // they are, as in the binding used for filtering records. The kind is worked out again because
    // the compatibility checks that follow read it.
    static void coerceOperand(Operand &o, const StaticKind &target)
    {
        if (!o.isConstant || o.expression->kind != Expression::Kind::Constant)
            return;
        o.constant = coerce(o.constant, target);
        o.kind = kindOfValue(o.constant);
    }

    // Folds a constant once, now, and a column for every row through bvn_fold. Both sides of a
    // comparison need the same flags, or equal texts could differ after folding. Without flags the
    // column stays bare, so an index on it can still serve.
    static Sql folded(const Operand &o, int flags)
    {
        if (o.isConstant) {
            Value v = o.constant;
            if (v.kind == Value::String)
                v.text = unicodefolding::fold(v.text, flags);
            return boundValue(v);
        }
        if (!flags)
            return o.sql;
        return QStringLiteral("bvn_fold(") + o.sql + QStringLiteral(", %1)").arg(flags);
    }

    static Sql sideSql(const Operand &o) { return o.isConstant ? boundValue(o.constant) : o.sql; }

    // Equality of two sides (negate: inequality), as equalSides() decides it.
    Sql equality(const Operand &l, const Operand &r, int options, bool negate)
    {
        // Each case below supplies both the condition and its opposite, because wrapping it in NOT
        // would leave NULL as NULL.
        auto result = [&](const Sql &positive, const Sql &negative) { return negate ? negative : positive; };
        if (l.alwaysEmpty() && r.alwaysEmpty())
            return result(sqlTrue, sqlFalse);
        if (l.alwaysEmpty() || r.alwaysEmpty()) {
            const Operand &other = l.alwaysEmpty() ? r : l;
            if (other.isConstant)
                return result(sqlFalse, sqlTrue);
            // An empty side equals a column exactly when the column is NULL; "= NULL" would not
            // hold for any row.
            return result(other.sql + QStringLiteral(" IS NULL"), other.sql + QStringLiteral(" IS NOT NULL"));
        }
        // Sides known to be empty were dealt with above, so a constant here has a value and cannot
        // equal something of another kind. An unsaved record ends up here too: it equals no stored
        // row, yet it is not empty.
        if (!kindsCompatible(l.kind, r.kind) || l.unmatchable() || r.unmatchable()) {
            // Only both-empty makes them equal.
            if (l.isConstant || r.isConstant)
                return result(sqlFalse, sqlTrue);
            return result(
                QStringLiteral("(") + l.sql + QStringLiteral(" IS NULL AND ") + r.sql + QStringLiteral(" IS NULL)"),
                QStringLiteral("(") + l.sql + QStringLiteral(" IS NOT NULL OR ") + r.sql
                    + QStringLiteral(" IS NOT NULL)"));
        }
        const int flags = l.kind.kind == StaticKind::String ? options : 0;
        if (l.isConstant && r.isConstant)
            return result(valuesEqual(l.constant, r.constant, flags) ? sqlTrue : sqlFalse,
                valuesEqual(l.constant, r.constant, flags) ? sqlFalse : sqlTrue);
        // At least one side depends on the row here. Equality is symmetric, so a constant is moved
        // to the right, and "x" == name compiles like name == "x".
        const Operand &column = l.isConstant ? r : l;
        const Operand &other = l.isConstant ? l : r;
        const Sql x = folded(column, flags);
        const Sql y = folded(other, flags);
        if (other.isConstant) // "t0.x = ?" keeps the index usable; NULL never equals, as an empty side must not
            return result(x + QStringLiteral(" = ") + y, x + QStringLiteral(" IS NOT ") + y);
        // Two row-dependent sides may both be NULL, which counts as equal; IS gives 1 there where
        // "=" would give NULL.
        return result(x + QStringLiteral(" IS ") + y, x + QStringLiteral(" IS NOT ") + y);
    }

    // Compiles a comparison or, with negate, its opposite. Taking the negation in here lets
    // equality use IS NOT directly and lets decided conditions simply flip.
    Sql comparison(const Predicate::Node &n, bool negate)
    {
        auto lo = operand(*n.lhs);
        auto ro = operand(*n.rhs);
        if (!lo || !ro)
            return sqlFalse;
        Operand l = *lo, r = *ro;
        // The left side is coerced first, and the right side then follows the kind the left one
        // ended up with. The in-memory binding uses the same order; swapping the two could change
        // which side is converted.
        coerceOperand(l, r.kind);
        coerceOperand(r, l.kind);

        // Nothing depends on the row, so the in-memory comparison gives the answer now. List
        // elements are coerced to the left side's kind first, since coerceOperand() leaves lists
        // alone.
        if (l.isConstant && r.isConstant) {
            if (n.rhs->kind == Expression::Kind::List && r.constant.kind == Value::List)
                for (size_t i = 0; i < r.constant.list.size(); ++i)
                    if (n.rhs->operands[i]->kind == Expression::Kind::Constant)
                        r.constant.list[i] = coerce(r.constant.list[i], l.kind);
            const bool v = compareSides(n.op, n.options, l.constant, l.kind, r.constant, r.kind);
            return (v != negate) ? sqlTrue : sqlFalse;
        }

        // Applies negation to a finished condition. For an empty column, "x < ?" is NULL, and "(x
        // < ?) IS NOT 1" is then 1, so the row is kept as two-valued logic demands.
        auto finish = [&](const Sql &positive) {
            if (!negate)
                return positive;
            if (positive.text == QLatin1String("0"))
                return sqlTrue;
            if (positive.text == QLatin1String("1"))
                return sqlFalse;
            return QStringLiteral("(") + positive + QStringLiteral(") IS NOT 1");
        };

        switch (n.op) {
        // Equality comes before the check for empty sides because two empty sides are equal,
        // whereas the operators further down are false on an empty side. It also negates by
        // itself, so a negated NotEqual passes false and compiles as plain equality.
        case ComparisonOp::Equal:
            return equality(l, r, n.options, negate);
        case ComparisonOp::NotEqual:
            return equality(l, r, n.options, !negate);
        case ComparisonOp::In:
            return finish(inList(n, l));
        default:
            break;
        }
        if (l.alwaysEmpty() || r.alwaysEmpty() || !kindsCompatible(l.kind, r.kind) || l.unmatchable()
            || r.unmatchable())
            return finish(sqlFalse);
        switch (n.op) {
        case ComparisonOp::Less:
        case ComparisonOp::LessEqual:
        case ComparisonOp::Greater:
        case ComparisonOp::GreaterEqual: {
            if (l.kind.kind != StaticKind::Number && l.kind.kind != StaticKind::String
                && l.kind.kind != StaticKind::Binary)
                return finish(sqlFalse);
            const int flags = l.kind.kind == StaticKind::String ? n.options : 0;
            const QString op = n.op == ComparisonOp::Less ? QStringLiteral(" < ")
                : n.op == ComparisonOp::LessEqual         ? QStringLiteral(" <= ")
                : n.op == ComparisonOp::Greater           ? QStringLiteral(" > ")
                                                          : QStringLiteral(" >= ");
            // The sides keep their places here: unlike in equality(), swapping them would reverse
            // the operator.
            return finish(folded(l, flags) + op + folded(r, flags));
        }
        case ComparisonOp::Contains:
        case ComparisonOp::BeginsWith:
        case ComparisonOp::EndsWith:
        case ComparisonOp::Like: {
            if (l.kind.kind != StaticKind::String || r.kind.kind != StaticKind::String)
                return finish(sqlFalse);
            // matchFunction() turns this number back into a StringOp, so both must use the enum's
            // own values.
            const int code = n.op == ComparisonOp::Contains ? int(unicodefolding::StringOp::Contains)
                : n.op == ComparisonOp::BeginsWith          ? int(unicodefolding::StringOp::BeginsWith)
                : n.op == ComparisonOp::EndsWith            ? int(unicodefolding::StringOp::EndsWith)
                                                            : int(unicodefolding::StringOp::Like);
            const int flags = n.options & (CaseInsensitive | DiacriticInsensitive);
            // Both texts go in unfolded, since the matcher receives the flags itself. The argument
            // order is operator, flags, text, pattern; the pattern must stay last because
            // matchFunction() caches by that position.
            return finish(QStringLiteral("bvn_match(%1, %2, ").arg(code).arg(flags) + sideSql(l) + QStringLiteral(", ")
                + sideSql(r) + QStringLiteral(")"));
        }
        default:
            return finish(sqlFalse);
        }
    }

    // Constants with a value are gathered into one IN (...), and the other elements become
    // equality terms joined by OR. For numeric columns x and y, x IN {1, y, nil, 2} gives (x IN
    // (?, ?) OR x IS y OR x IS NULL) with 1 and 2 bound.
    Sql inList(const Predicate::Node &n, const Operand &l)
    {
        if (n.rhs->kind != Expression::Kind::List || l.kind.kind == StaticKind::List)
            return sqlFalse;
        std::vector<Sql> terms;
        QList<Sql> plainValues; // non-empty compatible constants, for "x IN (...)"
        const int flags = l.kind.kind == StaticKind::String ? n.options : 0;
        for (const auto &element : n.rhs->operands) {
            auto eo = operand(*element);
            if (!eo)
                return sqlFalse;
            Operand e = *eo;
            coerceOperand(e, l.kind);
            // Empty elements are kept out, because "x IN (NULL)" does not hold even when x is
            // NULL; equality() writes IS NULL for them. Incompatible kinds and unsaved records
            // also go there, where they usually reduce to 0.
            if (e.isConstant && !e.alwaysEmpty() && !l.alwaysEmpty() && !l.isConstant && kindsCompatible(l.kind, e.kind)
                && !e.unmatchable()) {
                plainValues << folded(e, flags);
                continue;
            }
            const Sql term = equality(l, e, n.options, false);
            // An element that cannot match adds nothing, and one that surely matches settles the
            // whole list.
            if (term.text == QLatin1String("0"))
                continue;
            if (term.text == QLatin1String("1"))
                return sqlTrue;
            terms.push_back(term);
        }
        if (!plainValues.isEmpty()) {
            Sql list = folded(l, flags) + QStringLiteral(" IN (");
            for (int i = 0; i < plainValues.size(); ++i)
                list = list + (i ? QStringLiteral(", ") : QString()) + plainValues.at(i);
            terms.insert(terms.begin(), list + QStringLiteral(")"));
        }
        if (terms.empty())
            return sqlFalse;
        if (terms.size() == 1)
            return terms.front();
        // The brackets keep this OR together when the result stands inside an AND.
        Sql all = Sql::literal(QStringLiteral("("));
        for (size_t i = 0; i < terms.size(); ++i)
            all = all + (i ? QStringLiteral(" OR ") : QString()) + terms[i];
        return all + QStringLiteral(")");
    }

    Sql node(const Predicate::Node &n)
    {
        switch (n.kind) {
        case Predicate::Node::Kind::True:
            return sqlTrue;
        case Predicate::Node::Kind::False:
            return sqlFalse;
        case Predicate::Node::Kind::And:
        case Predicate::Node::Kind::Or: {
            const QString joiner
                = n.kind == Predicate::Node::Kind::And ? QStringLiteral(" AND ") : QStringLiteral(" OR ");
            // Each group gets its own brackets: SQL binds AND tighter than OR, so a AND (b OR c)
            // would otherwise be read as (a AND b) OR c.
            Sql s = Sql::literal(QStringLiteral("("));
            for (size_t i = 0; i < n.children.size(); ++i)
                s = s + (i ? joiner : QString()) + node(*n.children[i]);
            return s + QStringLiteral(")");
        }
        case Predicate::Node::Kind::Not: {
            // A negation without a child is false, as it is when records are filtered in memory.
            if (n.children.empty())
                return sqlFalse;
            const Predicate::Node &child = *n.children.front();
            if (child.kind == Predicate::Node::Kind::Comparison)
                return comparison(child, true);
            // Every compiled condition is 1 when it holds and 0 or NULL otherwise, so "IS NOT 1" is its negation
            // in two-valued logic (NOT NULL would stay NULL and drop the row).
            return QStringLiteral("(") + node(child) + QStringLiteral(") IS NOT 1");
        }
        case Predicate::Node::Kind::Comparison:
            return comparison(n, false);
        }
        return sqlFalse;
    }
};

// For values already known to be text. The text is fetched before its length, because fetching it
// may convert the encoding and change the byte count; passing the length keeps embedded zero
// characters.
QString textOf(sqlite3_value *v)
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_value_text(v));
    return QString::fromUtf8(data, sqlite3_value_bytes(v));
}

void resultText(sqlite3_context *ctx, const QString &s)
{
    const QByteArray utf8 = s.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is destroyed on
    // return.
    sqlite3_result_text(ctx, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// bvn_fold(value, flags). Anything but text comes back unchanged, so NULL stays NULL and the NULL
// handling in equality() still works on folded columns.
void foldFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (argc != 2 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        if (argc >= 1)
            sqlite3_result_value(ctx, argv[0]);
        else
            sqlite3_result_null(ctx);
        return;
    }
    resultText(ctx, unicodefolding::fold(textOf(argv[0]), sqlite3_value_int(argv[1])));
}

// A prepared matcher with the operator and flags it was built for. SQLite ties the cached entry to
// the pattern argument alone, so the other two have to be compared before it is reused.
struct CachedMatcher
{
    int op;
    int flags;
    unicodefolding::Matcher matcher;
};

// bvn_match(operator, flags, text, pattern). Gives 1 on a match, NULL if the text or pattern is
// NULL, and 0 for other non-text values. NULL and 0 both leave the row out, and under "IS NOT 1"
// both keep it.
void matchFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (argc != 4) {
        sqlite3_result_null(ctx);
        return;
    }
    if (sqlite3_value_type(argv[2]) == SQLITE_NULL || sqlite3_value_type(argv[3]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    if (sqlite3_value_type(argv[2]) != SQLITE_TEXT || sqlite3_value_type(argv[3]) != SQLITE_TEXT) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const int op = sqlite3_value_int(argv[0]);
    // Checked before the cast to StringOp. Like serves as the upper bound, so an operator numbered
    // above it would be turned away here.
    if (op < 0 || op > int(unicodefolding::StringOp::Like)) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    // The pattern is nearly always a bound value, the same for every row: SQLite keeps its folded matcher for us
    // between rows (and drops it whenever the argument changes).
    const int flags = sqlite3_value_int(argv[1]);
    // Slot 3 is the pattern argument. The entry belongs to SQLite and must not be deleted here.
    const auto *cached = static_cast<const CachedMatcher *>(sqlite3_get_auxdata(ctx, 3));
    if (cached && cached->op == op && cached->flags == flags) {
        sqlite3_result_int(ctx, cached->matcher.matches(textOf(argv[2])) ? 1 : 0);
        return;
    }
    auto made = std::make_unique<CachedMatcher>(
        CachedMatcher { op, flags, unicodefolding::Matcher(unicodefolding::StringOp(op), textOf(argv[3]), flags) });
    sqlite3_result_int(ctx, made->matcher.matches(textOf(argv[2])) ? 1 : 0);
    // May free it at once; it is not used after this.
    sqlite3_set_auxdata(ctx, 3, made.release(), [](void *p) { delete static_cast<CachedMatcher *>(p); });
}

} // namespace

// Compiles into a local fragment and copies it to out only on success, so a failed compilation
// leaves out as it was. Joins are already in the fragment by then, written during the walk; the
// condition and its binds are added afterwards.
bool compileToSql(const Predicate::Node &node, const EntityDescription &entity, SqlFragment &out, Error *error)
{
    SqlFragment fragment;
    Compiler c { entity, fragment, error, false, {} };
    const Sql where = c.node(node);
    if (c.failed)
        return false;
    fragment.where = where.text;
    fragment.binds = where.binds;
    out = fragment;
    return true;
}

// SQLite keeps functions per connection, so each connection that runs compiled conditions needs
// this call. A null db is ignored.
void registerSqlFunctions(sqlite3 *db)
{
    if (!db)
        return;
    // Both results depend on the arguments alone, which is what SQLITE_DETERMINISTIC promises; it
    // lets SQLite avoid repeated calls with constant arguments.
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    sqlite3_create_function_v2(db, "bvn_fold", 2, flags, nullptr, foldFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "bvn_match", 4, flags, nullptr, matchFunction, nullptr, nullptr, nullptr);
}

} // namespace predicate
