/*
 * Builds filter conditions as trees of nodes and expressions, and turns those trees into SQL,
 * format text and a binary form. A predicate without a root is the null predicate, which matches
 * everything, and the builders, the SQL step and the text step all keep to that meaning. Nodes are
 * not altered here once built: combining and substituting make new nodes and share the untouched
 * subtrees by pointer. Text and binary output walk the tree recursively, and Reader rebuilds it by
 * reading back exactly what writeNode(), writeExpression() and writeConstant() emit, so a change
 * to either side needs the matching change on the other.
 */
#include "Predicate.h"

#include "ManagedObject.h"
#include "PredicateNode.h"
#include "PredicateParser.h"
#include "PredicateSql.h"
#include "PredicateValue.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QTimeZone>

#include <cmath>

using predicate::ComparisonOp;
using predicate::Expression;
using predicate::ExpressionPtr;
using Kind = Predicate::Node::Kind;

// Wraps whatever root the parser answers. A null root becomes the null predicate, which matches
// everything, so check error before using the result as a filter.
Predicate Predicate::parse(const QString &format, const QVariantList &arguments, Error *error)
{
    return Predicate(predicate::parsePredicate(format, arguments, error));
}

// Builds the comparison directly instead of going through format text, so neither the key path nor
// the value needs quoting. The value takes the same conversion as a bound variable in
// substitute().
Predicate Predicate::equals(const QString &keyPath, const QVariant &value)
{
    return Predicate(Node::makeComparison(
        Expression::makeKeyPath(keyPath), ComparisonOp::Equal, predicate::expressionForArgument(value)));
}

// Null predicates are left out because they would not narrow the result. An empty list, or one
// holding nothing but nulls, gives the null predicate. A single remaining child is returned as it
// is, without an And around it.
Predicate Predicate::andPredicate(const QList<Predicate> &subpredicates)
{
    std::vector<PredicateNodePtr> children;
    for (const Predicate &p : subpredicates)
        if (!p.isNull())
            children.push_back(p.m_root);
    if (children.empty())
        return Predicate();
    if (children.size() == 1)
        return Predicate(children.front());
    return Predicate(Node::makeCompound(Kind::And, std::move(children)));
}

// The mirror image of andPredicate(): one null alternative makes the whole result null, while an
// empty list matches nothing, as no alternative can hold. Dropping nulls here as andPredicate()
// does would wrongly narrow the result.
Predicate Predicate::orPredicate(const QList<Predicate> &subpredicates)
{
    std::vector<PredicateNodePtr> children;
    for (const Predicate &p : subpredicates) {
        if (p.isNull())
            return Predicate(); // one alternative matches everything
        children.push_back(p.m_root);
    }
    if (children.empty())
        return Predicate(Node::makeConstant(false));
    if (children.size() == 1)
        return Predicate(children.front());
    return Predicate(Node::makeCompound(Kind::Or, std::move(children)));
}

// The opposite of "matches everything" is a constant false. It has to be built explicitly, since a
// null predicate has no root to put under a Not.
Predicate Predicate::notPredicate(const Predicate &p)
{
    if (p.isNull())
        return Predicate(Node::makeConstant(false));
    return Predicate(Node::makeCompound(Kind::Not, { p.m_root }));
}

// ---- substitution

namespace {
// Answers the same pointer when nothing below changed, which is how callers detect a change
// without comparing contents. A variable missing from the map stays in place, so variables can be
// bound in several passes.
ExpressionPtr substitute(const ExpressionPtr &e, const QVariantMap &variables)
{
    switch (e->kind) {
    case Expression::Kind::Variable: {
        auto it = variables.constFind(e->name);
        return it == variables.constEnd() ? e : predicate::expressionForArgument(*it);
    }
    case Expression::Kind::Arithmetic:
    case Expression::Kind::List: {
        bool changed = false;
        std::vector<ExpressionPtr> operands;
        for (const auto &o : e->operands) {
            operands.push_back(substitute(o, variables));
            // This compares pointers, not values: a variable bound to an equal-looking constant
            // still counts as changed.
            changed = changed || operands.back() != o;
        }
        if (!changed)
            return e;
        if (e->kind == Expression::Kind::List)
            return Expression::makeList(std::move(operands));
        // Arithmetic has exactly two operands, left then right; their order matters for minus and
        // divide.
        return Expression::makeArithmetic(e->op, operands[0], operands[1]);
    }
    default:
        return e;
    }
}

// Rebuilds only the path from a replaced variable up to the root. In "a = $x AND b = 2" with x
// bound, the And and its first comparison are new, while "b = 2" is shared with the original. A
// node without children leaves changed false and is answered as it is.
PredicateNodePtr substitute(const PredicateNodePtr &n, const QVariantMap &variables)
{
    if (n->kind == Kind::Comparison) {
        ExpressionPtr l = substitute(n->lhs, variables);
        ExpressionPtr r = substitute(n->rhs, variables);
        if (l == n->lhs && r == n->rhs)
            return n;
        return Predicate::Node::makeComparison(l, n->op, r, n->options);
    }
    bool changed = false;
    std::vector<PredicateNodePtr> children;
    for (const auto &c : n->children) {
        children.push_back(substitute(c, variables));
        changed = changed || children.back() != c;
    }
    return changed ? Predicate::Node::makeCompound(n->kind, std::move(children)) : n;
}
} // namespace

Predicate Predicate::withSubstitutionVariables(const QVariantMap &variables, Error *error) const
{
    Q_UNUSED(error) // nothing can fail here; a variable left unbound fails where the predicate is used
    if (!m_root)
        return *this;
    return Predicate(substitute(m_root, variables));
}

// ---- SQL

bool Predicate::compileSql(const EntityDescription &entity, SqlFragment &out, Error *error) const
{
    // "1" is true for every row in SQL, so the caller can put the fragment into a WHERE clause
    // without a special case for the null predicate.
    if (!m_root) {
        out = SqlFragment { QStringLiteral("1"), {}, {} };
        return true;
    }
    return predicate::compileToSql(*m_root, entity, out, error);
}

// SQLite keeps registered functions per connection, so each connection needs this call before it
// runs SQL that uses them.
void Predicate::registerSqlFunctions(sqlite3 *db)
{
    predicate::registerSqlFunctions(db);
}

// ---- format text

namespace {
// Words that keyPathText() must mark when they occur as part of a key path. They are held in upper
// case because the lookup converts the name to upper case first.
const QStringList &reservedWords()
{
    static const QStringList words { QStringLiteral("AND"), QStringLiteral("OR"), QStringLiteral("NOT"),
        QStringLiteral("CONTAINS"), QStringLiteral("BEGINSWITH"), QStringLiteral("ENDSWITH"), QStringLiteral("LIKE"),
        QStringLiteral("IN"), QStringLiteral("YES"), QStringLiteral("NO"), QStringLiteral("TRUE"),
        QStringLiteral("FALSE"), QStringLiteral("NIL"), QStringLiteral("NULL"), QStringLiteral("TRUEPREDICATE"),
        QStringLiteral("FALSEPREDICATE"), QStringLiteral("CAST"), QStringLiteral("RELATIVEDATE"),
        QStringLiteral("RELATIVENEGATIVEDATE"), QStringLiteral("OBJECTID") };
    return words;
}

QString quotedString(const QString &s)
{
    QString out = QStringLiteral("\"");
    for (QChar c : s) {
        switch (c.unicode()) {
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

// Seventeen significant digits are enough to get the same double back from its text. NaN and the
// infinities are written as nil.
QString numberText(double d)
{
    if (!std::isfinite(d))
        return QStringLiteral("nil");
    QString t = QString::number(d, 'g', 17);
    // Keeps a whole double apart from an integer constant: 3.0 would otherwise print as "3", the
    // text of the integer. A value such as 1e+20 already shows its kind by the exponent.
    if (!t.contains(QLatin1Char('.')) && !t.contains(QLatin1Char('e')))
        t += QLatin1String(".0");
    return t;
}

QString objectIDText(const ObjectID &id)
{
    return QStringLiteral("OBJECTID(%1, %2, %3)").arg(quotedString(id.entity)).arg(id.pk).arg(id.temporary);
}

// Nulls are handled first, so the branches below work on real values. The application's own types
// are tested with if because their metatype ids are assigned at run time and cannot be case
// labels.
QString constantText(const QVariant &c)
{
    if (!c.isValid() || c.isNull()) {
        if (c.metaType().id() == qMetaTypeId<ManagedObject *>() || !c.isValid() || c.isNull())
            return QStringLiteral("nil");
    }
    const int type = c.metaType().id();
    if (type == qMetaTypeId<RelativeDateValue>()) {
        const auto r = c.value<RelativeDateValue>();
        return QStringLiteral("%1(%2, %3, %4)")
            .arg(r.negative ? QLatin1String("RELATIVENEGATIVEDATE") : QLatin1String("RELATIVEDATE"),
                numberText(r.timeIntervalSinceReferenceDate), numberText(r.timeIntervalSinceNow))
            .arg(r.dateUnits);
    }
    if (type == qMetaTypeId<ObjectID>())
        return objectIDText(c.value<ObjectID>());
    // An object is written as its identity, so the text carries none of its property values and
    // does not depend on the pointer.
    if (type == qMetaTypeId<ManagedObject *>()) {
        const ManagedObject *o = c.value<ManagedObject *>();
        return o ? objectIDText(o->objectID()) : QStringLiteral("nil");
    }
    switch (type) {
    case QMetaType::Bool:
        return c.toBool() ? QStringLiteral("YES") : QStringLiteral("NO");
    case QMetaType::LongLong:
    case QMetaType::Int:
        return QString::number(c.toLongLong());
    case QMetaType::Double:
        return numberText(c.toDouble());
    case QMetaType::QDateTime:
    case QMetaType::QDate: {
        const predicate::Value v = predicate::constantValue(c);
        if (v.isEmpty())
            return QStringLiteral("nil");
        // constantValue() gives dates in seconds from the Unix epoch, while the text counts from
        // the reference date, hence the subtraction. The binary form in writeConstant() keeps the
        // Unix epoch.
        return QStringLiteral("CAST(%1, \"NSDate\")").arg(numberText(v.number - predicate::referenceDateOffset));
    }
    case QMetaType::QByteArray:
        return QStringLiteral("CAST(\"%1\", \"NSData\")").arg(QString::fromLatin1(c.toByteArray().toBase64()));
    default:
        return quotedString(c.toString());
    }
}

// Marks each part of the path on its own and without regard to case: "order.in" becomes
// "order.#in", so that "in" is not taken for the operator.
QString keyPathText(const QString &path)
{
    QStringList parts = path.split(QLatin1Char('.'));
    for (QString &p : parts)
        if (reservedWords().contains(p.toUpper()))
            p.prepend(QLatin1Char('#'));
    return parts.join(QLatin1Char('.'));
}

int arithmeticPrecedence(QChar op)
{
    return (op == QLatin1Char('*') || op == QLatin1Char('/')) ? 2 : 1;
}

// minPrecedence is the weakest operator that may stand here without parentheses; 0 accepts any.
// List items start again at 0 because the commas already separate them.
QString expressionText(const Expression &e, int minPrecedence)
{
    switch (e.kind) {
    case Expression::Kind::Constant:
        return constantText(e.constant);
    case Expression::Kind::KeyPath:
        return keyPathText(e.name);
    case Expression::Kind::Variable:
        return QLatin1Char('$') + e.name;
    case Expression::Kind::List: {
        QStringList items;
        for (const auto &o : e.operands)
            items << expressionText(*o, 0);
        return QLatin1Char('{') + items.join(QLatin1String(", ")) + QLatin1Char('}');
    }
    case Expression::Kind::Arithmetic: {
        const int p = arithmeticPrecedence(e.op);
        // The right operand must bind more tightly than this operator, which preserves grouping to
        // the left. "a - (b - c)" keeps its parentheses because the inner minus has precedence 1
        // and 2 is asked for, while "(a - b) - c" prints as "a - b - c".
        const QString t = expressionText(*e.operands[0], p) + QLatin1Char(' ') + e.op + QLatin1Char(' ')
            + expressionText(*e.operands[1], p + 1);
        return p < minPrecedence ? QLatin1Char('(') + t + QLatin1Char(')') : t;
    }
    }
    return {};
}

// Uses the same scheme as expressionText(), with OR at 1 and AND at 2. NOT always brackets its
// operand, so the operand starts at 0. An empty And reads as true and an empty Or as false, in
// line with orPredicate() for an empty list.
QString nodeText(const Predicate::Node &n, int minPrecedence)
{
    switch (n.kind) {
    case Kind::True:
        return QStringLiteral("TRUEPREDICATE");
    case Kind::False:
        return QStringLiteral("FALSEPREDICATE");
    case Kind::And:
    case Kind::Or: {
        if (n.children.empty())
            return n.kind == Kind::And ? QStringLiteral("TRUEPREDICATE") : QStringLiteral("FALSEPREDICATE");
        const int p = n.kind == Kind::Or ? 1 : 2;
        QStringList parts;
        // Asking for p + 1 brackets a nested compound of the same kind too: an And inside an And
        // prints as "(a AND b) AND c", so the text shows the tree's real shape.
        for (const auto &c : n.children)
            parts << nodeText(*c, p + 1);
        const QString t = parts.join(n.kind == Kind::Or ? QLatin1String(" OR ") : QLatin1String(" AND "));
        // With one child the join puts in no operator, so the parentheses are the only trace of
        // the compound in the text.
        return (p < minPrecedence || n.children.size() == 1) ? QLatin1Char('(') + t + QLatin1Char(')') : t;
    }
    case Kind::Not:
        return QStringLiteral("NOT (")
            + (n.children.empty() ? QStringLiteral("TRUEPREDICATE") : nodeText(*n.children.front(), 0))
            + QLatin1Char(')');
    case Kind::Comparison: {
        QString op = predicate::operatorText(n.op);
        // Flags follow the operator in brackets, always c before d, as in CONTAINS[cd], so equal
        // options give equal text.
        if (n.options) {
            op += QLatin1Char('[');
            if (n.options & predicate::CaseInsensitive)
                op += QLatin1Char('c');
            if (n.options & predicate::DiacriticInsensitive)
                op += QLatin1Char('d');
            op += QLatin1Char(']');
        }
        return expressionText(*n.lhs, 0) + QLatin1Char(' ') + op + QLatin1Char(' ') + expressionText(*n.rhs, 0);
    }
    }
    return {};
}
} // namespace

// The null predicate and a constant true give the same text, although operator==() tells them
// apart.
QString Predicate::predicateFormat() const
{
    return m_root ? nodeText(*m_root, 0) : QStringLiteral("TRUEPREDICATE");
}

// ---- structural equality

namespace {
// Compares shape, not meaning: "a AND b" and "b AND a" differ because children are matched by
// position. The address test answers at once for subtrees shared after a substitution.
bool nodesEqual(const Predicate::Node &a, const Predicate::Node &b)
{
    if (&a == &b)
        return true;
    if (a.kind != b.kind)
        return false;
    if (a.kind == Kind::Comparison)
        return a.op == b.op && a.options == b.options && *a.lhs == *b.lhs && *a.rhs == *b.rhs;
    if (a.children.size() != b.children.size())
        return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!nodesEqual(*a.children[i], *b.children[i]))
            return false;
    return true;
}
} // namespace

// A null predicate equals only another null one; it is not equal to a constant true, even though
// both match everything.
bool Predicate::operator==(const Predicate &other) const
{
    if (!m_root || !other.m_root)
        return !m_root && !other.m_root;
    return nodesEqual(*m_root, *other.m_root);
}

// ---- serialisation

namespace {
constexpr quint32 serialMagic = 0x42564e50; // "BVNP"
// deserialize() accepts this version alone. Raise it whenever the layout or the number of a tag,
// kind or operator changes, as those numbers are written to the stream as they are.
constexpr quint16 serialVersion = 1;

// The values are part of the stored format and follow from the order here, from 0 for TagNil to 8
// for TagBytes. Inserting or moving an entry would make existing data read as another type.
enum ConstantTag : quint8 {
    TagNil,
    TagString,
    TagInteger,
    TagDouble,
    TagBool,
    TagDate,
    TagRelativeDate,
    TagObjectID,
    TagBytes
};

// Writes its own tag, so callers must not write one first. The casts fix both numbers at 64 bits
// in the stream whatever the width of the members.
void writeObjectID(QDataStream &s, const ObjectID &id)
{
    s << quint8(TagObjectID) << id.entity << qint64(id.pk) << qint64(id.temporary);
}

// Some types are not restored exactly: an object comes back as its ObjectID, an int as a 64-bit
// integer and a QDate as a UTC QDateTime.
void writeConstant(QDataStream &s, const QVariant &c)
{
    const int type = c.metaType().id();
    if (type == qMetaTypeId<ManagedObject *>()) {
        const ManagedObject *o = c.value<ManagedObject *>();
        if (o)
            writeObjectID(s, o->objectID());
        else
            s << quint8(TagNil);
        return;
    }
    if (!c.isValid() || c.isNull()) {
        s << quint8(TagNil);
        return;
    }
    if (type == qMetaTypeId<ObjectID>()) {
        writeObjectID(s, c.value<ObjectID>());
        return;
    }
    if (type == qMetaTypeId<RelativeDateValue>()) {
        const auto r = c.value<RelativeDateValue>();
        // Written as a type name, a count of 3 and then name and value pairs. Reader::constant()
        // finds the values by name, so their order is free but the spelling is not.
        s << quint8(TagRelativeDate)
          << QString(r.negative ? QStringLiteral("RelativeNegativeDate") : QStringLiteral("RelativeDate")) << quint8(3)
          << QStringLiteral("timeIntervalSinceNow") << r.timeIntervalSinceNow
          << QStringLiteral("timeIntervalSinceReferenceDate") << r.timeIntervalSinceReferenceDate
          << QStringLiteral("dateUnits") << qint32(r.dateUnits);
        return;
    }
    switch (type) {
    case QMetaType::Bool:
        s << quint8(TagBool) << c.toBool();
        return;
    case QMetaType::LongLong:
    case QMetaType::Int:
        s << quint8(TagInteger) << qint64(c.toLongLong());
        return;
    case QMetaType::Double:
        s << quint8(TagDouble) << c.toDouble();
        return;
    case QMetaType::QDateTime:
    case QMetaType::QDate: {
        // Dates are stored as whole milliseconds from the Unix epoch: 1.25 seconds becomes 1250,
        // and finer fractions are rounded away. A date that yields no value is stored as nil.
        const predicate::Value v = predicate::constantValue(c);
        if (v.isEmpty())
            s << quint8(TagNil);
        else
            s << quint8(TagDate) << qint64(std::llround(v.number * 1000.0));
        return;
    }
    case QMetaType::QByteArray:
        s << quint8(TagBytes) << c.toByteArray();
        return;
    default:
        s << quint8(TagString) << c.toString();
        return;
    }
}

// Writes the kind byte and then its content. Arithmetic needs no count because it has two
// operands; a list puts its count first so that the reader knows where it ends.
void writeExpression(QDataStream &s, const Expression &e)
{
    s << quint8(e.kind);
    switch (e.kind) {
    case Expression::Kind::Constant:
        writeConstant(s, e.constant);
        break;
    case Expression::Kind::KeyPath:
    case Expression::Kind::Variable:
        s << e.name;
        break;
    case Expression::Kind::Arithmetic:
        s << quint16(e.op.unicode());
        writeExpression(s, *e.operands[0]);
        writeExpression(s, *e.operands[1]);
        break;
    case Expression::Kind::List:
        s << quint32(e.operands.size());
        for (const auto &o : e.operands)
            writeExpression(s, *o);
        break;
    }
}

void writeNode(QDataStream &s, const Predicate::Node &n)
{
    s << quint8(n.kind);
    if (n.kind == Kind::Comparison) {
        s << quint8(n.op) << quint8(n.options);
        writeExpression(s, *n.lhs);
        writeExpression(s, *n.rhs);
        return;
    }
    // A constant is its kind byte and nothing more. Reader::node() returns at the same point
    // without reading a count, so writing one here would shift everything after it.
    if (n.kind == Kind::True || n.kind == Kind::False)
        return;
    s << quint32(n.children.size());
    for (const auto &c : n.children)
        writeNode(s, *c);
}

// Rebuilds the tree from the stream. Once bad is set it stays set, and it is the real sign of
// failure, since an empty QVariant from constant() may also be a valid nil. device must be the one
// the stream reads from, as countFits() asks it how many bytes remain.
struct Reader
{
    QDataStream &s;
    QIODevice &device;
    bool bad = false;

    bool ok()
    {
        if (s.status() != QDataStream::Ok)
            bad = true;
        return !bad;
    }
    bool countFits(quint32 count)
    {
        // Every element takes at least one byte: a larger count is a damaged stream, not a reason to allocate.
        if (count > quint32(device.bytesAvailable()))
            bad = true;
        return !bad;
    }

    // Plain numbers are returned without a check, because expression() calls ok() before using the
    // result. Cases that leave the switch by break end at the line that sets bad.
    QVariant constant()
    {
        quint8 tag = 0;
        s >> tag;
        if (!ok())
            return {};
        switch (tag) {
        case TagNil:
            return QVariant();
        case TagString: {
            QString v;
            s >> v;
            return ok() ? QVariant(v) : QVariant();
        }
        case TagInteger: {
            qint64 v = 0;
            s >> v;
            return QVariant(v);
        }
        case TagDouble: {
            double v = 0;
            s >> v;
            return QVariant(v);
        }
        case TagBool: {
            bool v = false;
            s >> v;
            return QVariant(v);
        }
        case TagDate: {
            qint64 ms = 0;
            s >> ms;
            return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
        }
        case TagRelativeDate: {
            QString type;
            quint8 fields = 0;
            s >> type >> fields;
            if (!ok() || (type != QLatin1String("RelativeDate") && type != QLatin1String("RelativeNegativeDate")))
                break;
            RelativeDateValue r;
            r.negative = type == QLatin1String("RelativeNegativeDate");
            // One bit per field: 1, 2 and 4 add up to 7 when all three were read. Three fields
            // with one name repeated leave a bit unset and are refused.
            int seen = 0;
            for (quint8 i = 0; i < fields && ok(); ++i) {
                QString key;
                s >> key;
                if (key == QLatin1String("timeIntervalSinceNow")) {
                    s >> r.timeIntervalSinceNow;
                    seen |= 1;
                } else if (key == QLatin1String("timeIntervalSinceReferenceDate")) {
                    s >> r.timeIntervalSinceReferenceDate;
                    seen |= 2;
                } else if (key == QLatin1String("dateUnits")) {
                    qint32 units = 0;
                    s >> units;
                    r.dateUnits = units;
                    seen |= 4;
                } else {
                    // The size of an unknown field's value is not known, so it cannot be skipped
                    // and reading has to stop.
                    bad = true;
                }
            }
            if (!ok() || seen != 7)
                break;
            return QVariant::fromValue(r);
        }
        case TagObjectID: {
            ObjectID id;
            qint64 pk = 0, temp = 0;
            s >> id.entity >> pk >> temp;
            id.pk = pk;
            id.temporary = temp;
            // An identity without an entity name refers to nothing and is treated as damage.
            if (!ok() || id.entity.isEmpty())
                break;
            return QVariant::fromValue(id);
        }
        case TagBytes: {
            QByteArray v;
            s >> v;
            return QVariant(v);
        }
        default:
            break;
        }
        bad = true;
        return {};
    }

    // depth goes on counting from node(), so one limit bounds the recursion through nodes and
    // expressions together and protects the stack. Every path that answers nullptr has set bad.
    ExpressionPtr expression(int depth)
    {
        if (depth > 2 * predicate::maximumNesting) {
            bad = true;
            return nullptr;
        }
        quint8 kind = 0;
        s >> kind;
        if (!ok())
            return nullptr;
        // A kind byte outside the enumeration matches no case and falls through to the failure
        // below the switch.
        switch (Expression::Kind(kind)) {
        case Expression::Kind::Constant: {
            QVariant c = constant();
            return ok() ? Expression::makeConstant(c) : nullptr;
        }
        case Expression::Kind::KeyPath:
        case Expression::Kind::Variable: {
            QString name;
            s >> name;
            if (!ok() || name.isEmpty())
                break;
            return Expression::Kind(kind) == Expression::Kind::KeyPath ? Expression::makeKeyPath(name)
                                                                       : Expression::makeVariable(name);
        }
        case Expression::Kind::Arithmetic: {
            quint16 op = 0;
            s >> op;
            if (!ok() || (op != '+' && op != '-' && op != '*' && op != '/'))
                break;
            ExpressionPtr a = expression(depth + 1);
            // After a failed left operand the position in the stream means nothing, so the right
            // one is not read.
            ExpressionPtr b = a ? expression(depth + 1) : nullptr;
            if (!a || !b)
                break;
            return Expression::makeArithmetic(QChar(op), a, b);
        }
        case Expression::Kind::List: {
            quint32 count = 0;
            s >> count;
            if (!ok() || !countFits(count))
                break;
            std::vector<ExpressionPtr> items;
            for (quint32 i = 0; i < count; ++i) {
                ExpressionPtr e = expression(depth + 1);
                if (!e)
                    return nullptr;
                items.push_back(e);
            }
            return Expression::makeList(std::move(items));
        }
        }
        bad = true;
        return nullptr;
    }

    // Reads one node and all below it, or answers nullptr with bad set. Each number is checked
    // against its range before it is cast to an enumeration.
    PredicateNodePtr node(int depth)
    {
        if (depth > 2 * predicate::maximumNesting) {
            bad = true;
            return nullptr;
        }
        quint8 kind = 0;
        s >> kind;
        // The bound relies on Comparison having the highest value of Kind; a kind added after it
        // would be refused until this test is changed.
        if (!ok() || kind > quint8(Kind::Comparison)) {
            bad = true;
            return nullptr;
        }
        const Kind k = Kind(kind);
        if (k == Kind::True || k == Kind::False)
            return Predicate::Node::makeConstant(k == Kind::True);
        if (k == Kind::Comparison) {
            quint8 op = 0, options = 0;
            s >> op >> options;
            // In plays the same part for the operators. Options up to 3 leave room for the two
            // lowest flag bits and nothing else.
            if (!ok() || op > quint8(ComparisonOp::In) || options > 3) {
                bad = true;
                return nullptr;
            }
            ExpressionPtr l = expression(depth + 1);
            ExpressionPtr r = l ? expression(depth + 1) : nullptr;
            if (!l || !r) {
                bad = true;
                return nullptr;
            }
            return Predicate::Node::makeComparison(l, ComparisonOp(op), r, options);
        }
        quint32 count = 0;
        s >> count;
        // Not must have exactly one child. And and Or may have none, a case that nodeText() also
        // covers.
        if (!ok() || !countFits(count) || (k == Kind::Not && count != 1)) {
            bad = true;
            return nullptr;
        }
        std::vector<PredicateNodePtr> children;
        for (quint32 i = 0; i < count; ++i) {
            PredicateNodePtr c = node(depth + 1);
            if (!c)
                return nullptr;
            children.push_back(c);
        }
        return Predicate::Node::makeCompound(k, std::move(children));
    }
};
} // namespace

// The header takes 7 bytes: 4 for the magic number, 2 for the version and 1 telling whether a root
// follows. A null predicate is stored as the header alone.
QByteArray Predicate::serialize() const
{
    QByteArray data;
    QDataStream s(&data, QIODevice::WriteOnly);
    // Fixes how Qt encodes its types, so data written under one Qt release reads the same under
    // another. deserialize() must set the same value.
    s.setVersion(QDataStream::Qt_6_0);
    s << serialMagic << serialVersion << quint8(m_root ? 1 : 0);
    if (m_root)
        writeNode(s, *m_root);
    return data;
}

// A failure also answers the null predicate, the same as a stored null one, so only error tells
// them apart. On success error is left as it was; clear it before the call.
Predicate Predicate::deserialize(const QByteArray &data, Error *error)
{
    auto failed = [&]() {
        if (error)
            *error = predicate::predicateError(
                QCoreApplication::translate("Predicate", "The stored predicate is damaged or of an unknown version."));
        return Predicate();
    };
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QDataStream s(&buffer);
    s.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    quint16 version = 0;
    quint8 present = 0;
    s >> magic >> version >> present;
    if (s.status() != QDataStream::Ok || magic != serialMagic || version != serialVersion || present > 1)
        return failed();
    if (!present)
        return buffer.atEnd() ? Predicate() : failed();
    Reader reader { s, buffer };
    PredicateNodePtr root;
    // Running out of memory while the tree is built is reported like damaged data instead of
    // leaving the function as an exception.
    try {
        root = reader.node(0);
    } catch (const std::bad_alloc &) {
        return failed();
    }
    // Bytes left over after a complete tree also count as damage, as serialize() writes nothing
    // behind the root.
    if (!root || reader.bad || !buffer.atEnd())
        return failed();
    return Predicate(root);
}
