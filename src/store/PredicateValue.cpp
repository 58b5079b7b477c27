/*
 * Works out what kind each side of a predicate comparison has and turns constants into normalised
 * values that can be compared and combined. The static pass walks an expression tree, resolving
 * key paths step by step through the shared model, and reports the first failure through the
 * optional error. The value pass goes from a QVariant through constantValue and, where the other
 * side is numeric, coerce. That order matters: the comparisons refuse operands of different kinds,
 * so the text 5 and the number 5 only meet after coercion. An Empty value stands for nil and for
 * results that cannot be computed.
 */
#include "PredicateValue.h"

#include "ManagedObject.h"
#include "UnicodeFolding.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cmath>

namespace predicate {

Error predicateError(const QString &description)
{
    return Error(Error::StoreDomain, Error::PredicateInvalid, description);
}

Value Value::fromInteger(qint64 i)
{
    Value v;
    v.kind = Number;
    v.isInteger = true;
    v.integer = i;
    // Kept beside the exact integer because arithmetic reads only this field; above 2^53 it may be
    // rounded, so integer comparisons use the other one.
    v.number = double(i);
    return v;
}

Value Value::fromDouble(double d)
{
    Value v;
    if (std::isnan(d))
        return v; // SQLite stores NaN as NULL
    v.kind = Number;
    // isInteger stays false and integer stays 0 even for 3.0, so a reader must check isInteger
    // before using integer.
    v.number = d;
    return v;
}

Value Value::fromString(const QString &s)
{
    Value v;
    v.kind = String;
    v.text = s;
    return v;
}

namespace {
void setError(Error *error, const QString &text)
{
    // Callers that only need to know whether a path resolves may pass a null error.
    if (error)
        *error = predicateError(text);
}

StaticKind kindOfAttribute(AttributeType t)
{
    switch (t) {
    case AttributeType::String:
        return { StaticKind::String, {} };
    case AttributeType::Binary:
        return { StaticKind::Binary, {} };
    // Every type other than text and binary counts as a number, which lets dates, booleans and
    // doubles be compared with one another.
    default:
        return { StaticKind::Number, {} };
    }
}
} // namespace

// Walks the path one key at a time, moving to the destination entity after each relationship. For
// a.b.c, where a and b are to-one relationships and c is an attribute, hops holds a and b, and
// lastKey is c.
std::optional<ResolvedKeyPath> resolveKeyPath(const EntityDescription &entity, const QString &path, Error *error)
{
    ResolvedKeyPath out;
    const QStringList keys = path.split(QLatin1Char('.'));
    const EntityDescription *current = &entity;
    for (int i = 0; i < keys.size(); ++i) {
        const QString &key = keys.at(i);
        const bool last = i == keys.size() - 1;
        if (const AttributeDescription *a = current->attribute(key)) {
            // An attribute has nothing behind it, so it is accepted only as the final key.
            if (!last) {
                setError(error,
                    QCoreApplication::translate("Predicate",
                        "The key path \"%1\" goes through the "
                        "attribute \"%2\".")
                        .arg(path, key));
                return std::nullopt;
            }
            out.kind = kindOfAttribute(a->type);
            out.attributeType = a->type;
            out.lastKey = key;
            return out;
        }
        const RelationshipDescription *r = current->relationship(key);
        if (!r) {
            setError(error,
                QCoreApplication::translate("Predicate",
                    "The entity %1 has no key \"%2\" (in the key "
                    "path \"%3\").")
                    .arg(current->name, key, path));
            return std::nullopt;
        }
        if (r->toMany) {
            setError(error,
                QCoreApplication::translate("Predicate",
                    "The key path \"%1\" goes through the to-many "
                    "relationship \"%2\".")
                    .arg(path, key));
            return std::nullopt;
        }
        const EntityDescription *dest = ManagedObjectModel::shared().entity(r->destinationEntity);
        if (!dest) {
            setError(error, QCoreApplication::translate("Predicate", "The key path \"%1\" is invalid.").arg(path));
            return std::nullopt;
        }
        // A relationship in final position is the value itself, so it goes into lastKey and not
        // into hops.
        if (last) {
            out.kind = { StaticKind::Object, dest->name };
            out.endsAtRelationship = true;
            out.lastKey = key;
            return out;
        }
        // The pointer refers into the model, so the result must not outlive it.
        out.hops.push_back(r);
        current = dest;
    }
    setError(error, QCoreApplication::translate("Predicate", "The key path \"%1\" is invalid.").arg(path));
    return std::nullopt;
}

StaticKind kindOfValue(const Value &v)
{
    switch (v.kind) {
    case Value::Empty:
        return { StaticKind::Null, {} };
    case Value::Number:
        return { StaticKind::Number, {} };
    case Value::String:
        return { StaticKind::String, {} };
    case Value::Binary:
        return { StaticKind::Binary, {} };
    case Value::Object:
        // The entity is read from the identity, not the record pointer, so an Object value needs
        // objectID filled in even when it has a record.
        return { StaticKind::Object, v.objectID.entity };
    case Value::List:
        return { StaticKind::List, {} };
    }
    return {};
}

// Recurses through the operands and stops at the first that fails, leaving that operand's message
// in error.
std::optional<StaticKind> staticKind(const Expression &e, const EntityDescription &entity, Error *error)
{
    switch (e.kind) {
    case Expression::Kind::Constant:
        return kindOfValue(constantValue(e.constant));
    case Expression::Kind::List:
        // The elements' kinds are dropped; the loop only makes an unbound variable or unknown key
        // inside the list fail the whole expression.
        for (const auto &element : e.operands)
            if (!staticKind(*element, entity, error))
                return std::nullopt;
        return StaticKind { StaticKind::List, {} };
    case Expression::Kind::Variable:
        setError(error, QCoreApplication::translate("Predicate", "The variable $%1 has no value.").arg(e.name));
        return std::nullopt;
    case Expression::Kind::KeyPath: {
        auto r = resolveKeyPath(entity, e.name, error);
        if (!r)
            return std::nullopt;
        return r->kind;
    }
    case Expression::Kind::Arithmetic: {
        auto a = staticKind(*e.operands.at(0), entity, error);
        if (!a)
            return std::nullopt;
        auto b = staticKind(*e.operands.at(1), entity, error);
        if (!b)
            return std::nullopt;
        if (a->kind == StaticKind::Number && b->kind == StaticKind::Number)
            return StaticKind { StaticKind::Number, {} };
        // Arithmetic with a side that is not a number is Null rather than an error, matching
        // arithmetic(), which gives Empty for such operands.
        return StaticKind { StaticKind::Null, {} };
    }
    }
    return std::nullopt;
}

Value constantValue(const QVariant &c)
{
    Value v;
    if (!c.isValid() || c.isNull())
        return v;
    const int type = c.metaType().id();
    // Ids of custom types are assigned at run time and cannot be case labels, so these types are
    // tested before the switch.
    if (type == qMetaTypeId<ManagedObject *>()) {
        const ManagedObject *o = c.value<ManagedObject *>();
        if (!o)
            return v;
        v.kind = Value::Object;
        v.object = o;
        v.objectID = o->objectID();
        return v;
    }
    if (type == qMetaTypeId<ObjectID>()) {
        const ObjectID id = c.value<ObjectID>();
        if (id.isNull())
            return v;
        v.kind = Value::Object;
        v.objectID = id;
        return v;
    }
    // Moves the 2001-based interval to the 1970 epoch used by all other dates: an interval of 60
    // becomes 978307260.
    if (type == qMetaTypeId<RelativeDateValue>())
        return Value::fromDouble(c.value<RelativeDateValue>().timeIntervalSinceReferenceDate + referenceDateOffset);
    switch (type) {
    case QMetaType::QString:
        return Value::fromString(c.toString());
    case QMetaType::QChar:
        return Value::fromString(QString(c.toChar()));
    case QMetaType::Bool:
        return Value::fromInteger(c.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return Value::fromInteger(c.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong: {
        const qulonglong u = c.toULongLong();
        // Values above the qint64 maximum would turn negative in a cast, so they become doubles
        // and lose some precision instead.
        return u > qulonglong(std::numeric_limits<qint64>::max()) ? Value::fromDouble(double(u))
                                                                  : Value::fromInteger(qint64(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return Value::fromDouble(c.toDouble());
    case QMetaType::QDateTime: {
        const QDateTime d = c.toDateTime();
        return d.isValid() ? Value::fromDouble(double(d.toMSecsSinceEpoch()) / 1000.0) : v;
    }
    case QMetaType::QDate: {
        const QDate d = c.toDate();
        // startOfDay() without an argument means local midnight, so the number depends on the time
        // zone of the machine.
        return d.isValid() ? Value::fromDouble(double(d.startOfDay().toMSecsSinceEpoch()) / 1000.0) : v;
    }
    case QMetaType::QByteArray:
        v.kind = Value::Binary;
        v.bytes = c.toByteArray();
        return v;
    default:
        break;
    }
    // Remaining types take part as text if Qt can convert them, and are Empty otherwise.
    if (c.canConvert<QString>())
        return Value::fromString(c.toString());
    return v;
}

// Tries an integer first to keep all 64 bits, then a double: " 42 " gives the integer 42 and "1e3"
// the double 1000. Text that is not a finite number comes back unchanged and so stays a String.
Value coerce(const Value &v, const StaticKind &target)
{
    if (v.kind == Value::String && target.kind == StaticKind::Number) {
        const QString t = v.text.trimmed();
        bool ok = false;
        const qint64 i = t.toLongLong(&ok);
        if (ok)
            return Value::fromInteger(i);
        const double d = t.toDouble(&ok);
        if (ok && std::isfinite(d))
            return Value::fromDouble(d);
    }
    return v;
}

bool kindsCompatible(const StaticKind &a, const StaticKind &b)
{
    if (a.kind == StaticKind::Null || b.kind == StaticKind::Null)
        return true;
    // Equality includes the entity name, so records of two different entities are incompatible.
    // Lists are refused even against lists.
    return a == b && a.kind != StaticKind::List;
}

namespace {
int compareNumbers(const Value &a, const Value &b)
{
    if (a.isInteger && b.isInteger)
        return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
    if (a.isInteger != b.isInteger) {
        // Exact comparison of an integer with a double, as SQLite does, even beyond 2^53.
        const qint64 i = a.isInteger ? a.integer : b.integer;
        const double d = a.isInteger ? b.number : a.number;
        int r;
        // Casting a double outside the qint64 range is undefined, so these cases are decided
        // first. The lower bound itself, -2^63, is representable and passes through.
        if (d >= 9223372036854775808.0)
            r = -1;
        else if (d < -9223372036854775808.0)
            r = 1;
        else {
            const qint64 di = qint64(d);
            if (i != di)
                r = i < di ? -1 : 1;
            else {
                // With equal whole parts the fraction decides. The cast truncates towards zero, so
                // for -3 against -3.5 the fraction is -0.5 and the integer is the greater.
                const double frac = d - double(di);
                r = frac > 0 ? -1 : (frac < 0 ? 1 : 0);
            }
        }
        // r orders the integer against the double, so it is negated when the integer was the
        // second operand.
        return a.isInteger ? r : -r;
    }
    return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
}
} // namespace

std::optional<int> compareValues(const Value &a, const Value &b, int flags)
{
    if (a.kind != b.kind)
        return std::nullopt;
    switch (a.kind) {
    case Value::Number:
        return compareNumbers(a, b);
    case Value::String:
        return unicodefolding::compareText(unicodefolding::fold(a.text, flags), unicodefolding::fold(b.text, flags));
    case Value::Binary: {
        const int n
            = std::memcmp(a.bytes.constData(), b.bytes.constData(), size_t(std::min(a.bytes.size(), b.bytes.size())));
        if (n != 0)
            return n < 0 ? -1 : 1;
        // When the common prefix is equal the shorter array sorts first.
        return a.bytes.size() == b.bytes.size() ? 0 : (a.bytes.size() < b.bytes.size() ? -1 : 1);
    }
    default:
        return std::nullopt;
    }
}

bool valuesEqual(const Value &a, const Value &b, int flags)
{
    if (a.kind != b.kind)
        return false;
    if (a.kind == Value::Object) {
        // The same record in memory is equal at once; otherwise identities decide, which also
        // covers constants that carry only an ObjectID.
        if (a.object && a.object == b.object)
            return true;
        return a.objectID == b.objectID;
    }
    if (a.kind == Value::String && !flags)
        return a.text == b.text;
    const auto c = compareValues(a, b, flags);
    // Pairs without an order, such as two Empty values or two lists, count as unequal.
    return c && *c == 0;
}

// Computes in doubles even for two integers, so 7 / 2 is 3.5. A NaN result, such as infinity minus
// infinity, becomes Empty in fromDouble.
Value arithmetic(QChar op, const Value &a, const Value &b)
{
    if (a.kind != Value::Number || b.kind != Value::Number)
        return {};
    switch (op.unicode()) {
    case '+':
        return Value::fromDouble(a.number + b.number);
    case '-':
        return Value::fromDouble(a.number - b.number);
    case '*':
        return Value::fromDouble(a.number * b.number);
    case '/':
        if (b.number == 0)
            return {};
        return Value::fromDouble(a.number / b.number);
    default:
        return {};
    }
}

} // namespace predicate
