// Predicate::evaluate and Predicate::filter over store records. Kept apart from the evaluator so that code which
// only parses or compiles predicates does not need the record implementation.
#include "ManagedObject.h"
#include "ManagedObjectContextPrivate.h"
#include "ParallelFor.h"
#include "PredicateEvaluator.h"
#include "UnicodeFolding.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace predicate;

namespace {
class RecordSource : public KeyValueSource
{
public:
    explicit RecordSource(const ManagedObject &o)
        : m_object(o)
    { }
    const EntityDescription &entity() const override { return *m_object.entity(); }
    QVariant valueForKeyPath(const QString &keyPath) const override { return m_object.valueForKeyPath(keyPath); }

private:
    const ManagedObject &m_object;
};

// The predicate tree bound to one entity: key paths turned into property indices, the kind of every side known,
// constants normalised and coerced, and string patterns folded. Evaluating it gives what evaluateNode gives on the
// same record; it only skips the work that does not depend on the record.
class BoundPredicate
{
public:
    struct Expr
    {
        Expression::Kind kind = Expression::Kind::Constant;
        Value constant; // Constant (already coerced where the comparison coerces it)
        ResolvedKeyPath path; // KeyPath
        std::vector<int> hops; // KeyPath: to-one property indices followed first
        int last = -1; // KeyPath: property index of the last key
        QChar op; // Arithmetic
        std::vector<Expr> operands; // Arithmetic, List
    };

    struct Node
    {
        Predicate::Node::Kind kind = Predicate::Node::Kind::True;
        std::vector<Node> children;
        ComparisonOp op = ComparisonOp::Equal;
        int options = 0;
        Expr lhs, rhs;
        StaticKind lkind, rkind; // as compareSides sees them (after constant coercion)
        bool lhsConstant = false, rhsConstant = false;
        bool compatible = true;
        std::optional<unicodefolding::Matcher> matcher; // string operator against a constant text
        bool directText = false; // lhs is a text attribute of the record itself
    };

    static std::optional<BoundPredicate> bind(
        const Predicate::Node &root, const EntityDescription &entity, Error *error)
    {
        BoundPredicate bound;
        bool ok = true;
        bound.m_root = bindNode(root, entity, error, ok);
        if (!ok)
            return std::nullopt;
        bound.collectDirectTexts(bound.m_root);
        return bound;
    }

    bool evaluate(const ManagedObject *o) const { return node(m_root, o); }

    // The text attributes that evaluation reads straight from the record, for prefetching.
    const std::vector<int> &directTexts() const { return m_directTexts; }
    // Whether evaluating a loaded record only reads its own text attributes and matches them with pure functions:
    // no faults fired, no related records, no to-many sets, so records can be judged on other threads.
    bool readsOnlyOwnTexts() const { return onlyOwnTexts(m_root); }

private:
    static Expr bindExpr(const Expression &e, const EntityDescription &entity, Error *error, bool &ok)
    {
        Expr out;
        out.kind = e.kind;
        switch (e.kind) {
        case Expression::Kind::Constant:
            out.constant = constantValue(e.constant);
            break;
        case Expression::Kind::Variable:
            break;
        case Expression::Kind::KeyPath: {
            auto path = resolveKeyPath(entity, e.name, error);
            if (!path) {
                ok = false;
                break;
            }
            for (const RelationshipDescription *r : path->hops)
                out.hops.push_back(r->index);
            const EntityDescription *last = &entity;
            if (!path->hops.empty())
                last = ManagedObjectModel::shared().entity(path->hops.back()->destinationEntity);
            out.last = last ? last->propertyIndex(path->lastKey) : -1;
            if (out.last < 0) {
                if (error)
                    *error = predicateError(QStringLiteral("The key path \"%1\" is invalid.").arg(e.name));
                ok = false;
            }
            out.path = std::move(*path);
            break;
        }
        case Expression::Kind::Arithmetic:
        case Expression::Kind::List:
            out.op = e.op;
            for (const auto &operand : e.operands)
                out.operands.push_back(bindExpr(*operand, entity, error, ok));
            break;
        }
        return out;
    }

    static Node bindNode(const Predicate::Node &n, const EntityDescription &entity, Error *error, bool &ok)
    {
        Node out;
        out.kind = n.kind;
        if (n.kind != Predicate::Node::Kind::Comparison) {
            // Stops at the first invalid part, so the error is the one evaluate() reports.
            for (const auto &c : n.children) {
                out.children.push_back(bindNode(*c, entity, error, ok));
                if (!ok)
                    break;
            }
            return out;
        }
        const auto lk = staticKind(*n.lhs, entity, error);
        const auto rk = lk ? staticKind(*n.rhs, entity, error) : std::nullopt;
        if (!lk || !rk) {
            ok = false;
            return out;
        }
        out.op = n.op;
        out.options = n.options;
        out.lhs = bindExpr(*n.lhs, entity, error, ok);
        out.rhs = bindExpr(*n.rhs, entity, error, ok);
        out.lkind = *lk;
        out.rkind = *rk;
        out.lhsConstant = n.lhs->kind == Expression::Kind::Constant;
        out.rhsConstant = n.rhs->kind == Expression::Kind::Constant;
        if (out.lhsConstant) {
            out.lhs.constant = coerce(out.lhs.constant, out.rkind);
            out.lkind = kindOfValue(out.lhs.constant);
        }
        if (out.rhsConstant) {
            out.rhs.constant = coerce(out.rhs.constant, out.lkind);
            out.rkind = kindOfValue(out.rhs.constant);
        } else if (n.rhs->kind == Expression::Kind::List) {
            for (size_t i = 0; i < out.rhs.operands.size(); ++i)
                if (n.rhs->operands[i]->kind == Expression::Kind::Constant)
                    out.rhs.operands[i].constant = coerce(out.rhs.operands[i].constant, out.lkind);
        }
        out.compatible = kindsCompatible(out.lkind, out.rkind);
        const bool stringOp = n.op == ComparisonOp::Contains || n.op == ComparisonOp::BeginsWith
            || n.op == ComparisonOp::EndsWith || n.op == ComparisonOp::Like;
        if (stringOp && out.rhsConstant && out.rhs.constant.kind == Value::String) {
            const auto sop = n.op == ComparisonOp::Contains ? unicodefolding::StringOp::Contains
                : n.op == ComparisonOp::BeginsWith          ? unicodefolding::StringOp::BeginsWith
                : n.op == ComparisonOp::EndsWith            ? unicodefolding::StringOp::EndsWith
                                                            : unicodefolding::StringOp::Like;
            out.matcher.emplace(sop, out.rhs.constant.text, n.options);
            out.directText = out.lhs.kind == Expression::Kind::KeyPath && out.lhs.hops.empty()
                && !out.lhs.path.endsAtRelationship && out.lhs.path.attributeType == AttributeType::String;
        }
        return out;
    }

    // The stored value of a property, loading the record first as ManagedObject::value does.
    static const QVariant &stored(const ManagedObject *o, int index)
    {
        auto *mutableObject = const_cast<ManagedObject *>(o);
        ManagedObjectContextPrivate *p = ManagedObjectContextPrivate::of(o);
        if (!p->isReadable(o, index))
            p->fire(mutableObject);
        return ManagedObjectContextPrivate::data(o)->values[size_t(index)];
    }

    static Value keyPathValue(const Expr &e, const ManagedObject *o)
    {
        for (int hop : e.hops) {
            o = brevion::store::objectOf(stored(o, hop));
            if (!o)
                return {};
        }
        return recordValue(stored(o, e.last), e.path);
    }

    static Value value(const Expr &e, const ManagedObject *o)
    {
        switch (e.kind) {
        case Expression::Kind::Constant:
            return e.constant;
        case Expression::Kind::Variable:
            return {};
        case Expression::Kind::KeyPath:
            return keyPathValue(e, o);
        case Expression::Kind::Arithmetic:
            return arithmetic(e.op, value(e.operands.at(0), o), value(e.operands.at(1), o));
        case Expression::Kind::List: {
            Value v;
            v.kind = Value::List;
            for (const auto &element : e.operands)
                v.list.push_back(value(element, o));
            return v;
        }
        }
        return {};
    }

    static bool comparison(const Node &n, const ManagedObject *o)
    {
        if (n.matcher) {
            if (!n.compatible)
                return false;
            if (n.directText) {
                const QVariant &text = stored(o, n.lhs.last);
                if (!text.isValid() || text.isNull())
                    return false;
                // Text attributes hold a QString; read it in place rather than copying it out.
                if (text.metaType().id() == QMetaType::QString)
                    return n.matcher->matches(*static_cast<const QString *>(text.constData()));
                return n.matcher->matches(text.toString());
            }
            const Value l = value(n.lhs, o);
            return l.kind == Value::String && n.matcher->matches(l.text);
        }
        return compareSides(n.op, n.options, value(n.lhs, o), n.lkind, value(n.rhs, o), n.rkind);
    }

    static bool node(const Node &n, const ManagedObject *o)
    {
        switch (n.kind) {
        case Predicate::Node::Kind::True:
            return true;
        case Predicate::Node::Kind::False:
            return false;
        case Predicate::Node::Kind::And:
            for (const auto &c : n.children)
                if (!node(c, o))
                    return false;
            return true;
        case Predicate::Node::Kind::Or:
            for (const auto &c : n.children)
                if (node(c, o))
                    return true;
            return false;
        case Predicate::Node::Kind::Not:
            return !n.children.empty() && !node(n.children.front(), o);
        case Predicate::Node::Kind::Comparison:
            return comparison(n, o);
        }
        return false;
    }

    static bool onlyOwnTexts(const Node &n)
    {
        if (n.kind == Predicate::Node::Kind::Comparison)
            return n.matcher && n.directText;
        return std::all_of(n.children.begin(), n.children.end(), [](const Node &c) { return onlyOwnTexts(c); });
    }

    void collectDirectTexts(const Node &n)
    {
        if (n.directText && std::find(m_directTexts.begin(), m_directTexts.end(), n.lhs.last) == m_directTexts.end())
            m_directTexts.push_back(n.lhs.last);
        for (const auto &c : n.children)
            collectDirectTexts(c);
    }

    Node m_root;
    std::vector<int> m_directTexts;
};

// A long list of records is a pointer chase per record (object, its data, the value slots, the text), and a
// record's loads only start once the previous one's have come back. Walking a few stages ahead with prefetches
// keeps many of those loads in flight at once, which is most of the time of a filter over a large list.
class Prefetcher
{
public:
    Prefetcher(const QList<ManagedObject *> &objects, const EntityDescription *entity, const std::vector<int> &texts)
        : m_objects(objects)
        , m_entity(entity)
        , m_texts(texts)
    { }

    void ahead(qsizetype i) const
    {
        const qsizetype n = m_objects.size();
        if (i + 3 * distance < n)
            if (const ManagedObject *o = m_objects.at(i + 3 * distance)) {
                __builtin_prefetch(o);
                __builtin_prefetch(reinterpret_cast<const char *>(o) + sizeof(ManagedObject) - 1);
            }
        if (i + 2 * distance < n)
            if (const ManagedObject *o = m_objects.at(i + 2 * distance))
                __builtin_prefetch(ManagedObjectContextPrivate::data(o));
        if (i + distance < n)
            if (const ManagedObject *o = m_objects.at(i + distance); o && o->entity() == m_entity) {
                const auto &values = ManagedObjectContextPrivate::data(o)->values;
                for (int index : m_texts)
                    if (size_t(index) < values.size())
                        __builtin_prefetch(&values[size_t(index)]);
            }
        if (i + distance / 2 < n)
            if (const ManagedObject *o = m_objects.at(i + distance / 2); o && o->entity() == m_entity) {
                const auto &values = ManagedObjectContextPrivate::data(o)->values;
                for (int index : m_texts) {
                    if (size_t(index) >= values.size())
                        continue;
                    const QVariant &text = values[size_t(index)];
                    if (text.metaType().id() == QMetaType::QString)
                        __builtin_prefetch(static_cast<const QString *>(text.constData())->constData());
                }
            }
    }

private:
    static constexpr qsizetype distance = 16;
    const QList<ManagedObject *> &m_objects;
    const EntityDescription *m_entity;
    const std::vector<int> &m_texts;
};
} // namespace

namespace {
enum Verdict : quint8 { Undecided, Kept, Dropped };

// A search over a large list is mostly waiting for memory, which several cores do side by side. Only loaded
// records of the bound entity are judged here; the rest stay Undecided for the calling thread, which alone may
// load a record or report an error.
std::vector<quint8> judgeInParallel(
    const QList<ManagedObject *> &objects, const BoundPredicate &bound, const Prefetcher &prefetcher)
{
    constexpr qsizetype minimumPerThread = 8192;
    if (objects.size() < 2 * minimumPerThread || std::thread::hardware_concurrency() < 2)
        return {};
    const EntityDescription *entity = objects.front()->entity();
    std::vector<quint8> verdicts(size_t(objects.size()), Undecided);
    brevion::store::parallelFor(objects.size(), minimumPerThread, [&](qsizetype begin, qsizetype end) {
        for (qsizetype at = begin; at < end; ++at) {
            prefetcher.ahead(at);
            const ManagedObject *o = objects.at(at);
            if (!o || o->entity() != entity
                || ManagedObjectContextPrivate::data(o)->state != ManagedObjectContextPrivate::Data::Loaded)
                continue;
            verdicts[size_t(at)] = bound.evaluate(o) ? Kept : Dropped;
        }
    });
    return verdicts;
}
} // namespace

bool Predicate::evaluate(const ManagedObject *object, Error *error) const
{
    if (!m_root)
        return true;
    if (!object || !object->entity()) {
        if (error)
            *error = predicateError(QStringLiteral("A predicate was evaluated without a record."));
        return false;
    }
    RecordSource source(*object);
    return evaluateNode(*m_root, source, error);
}

QList<ManagedObject *> Predicate::filter(const QList<ManagedObject *> &objects, Error *error) const
{
    if (!m_root)
        return objects;
    QList<ManagedObject *> kept;
    bool failed = false;
    auto fail = [&](const Error &e) {
        if (!failed && error)
            *error = e;
        failed = true;
    };
    // Lists are nearly always of one entity; each entity seen gets its own binding.
    std::vector<std::pair<const EntityDescription *, std::optional<BoundPredicate>>> bindings;
    std::vector<Error> bindErrors;
    kept.reserve(objects.size() / 8);
    // Prefetching follows the entity of the first record, the one nearly every list is of.
    std::optional<Prefetcher> prefetcher;
    std::optional<BoundPredicate> first;
    if (!objects.isEmpty() && objects.front() && objects.front()->entity()) {
        first = BoundPredicate::bind(*m_root, *objects.front()->entity(), nullptr);
        if (first)
            prefetcher.emplace(objects, objects.front()->entity(), first->directTexts());
    }
    const std::vector<quint8> verdicts
        = first && first->readsOnlyOwnTexts() ? judgeInParallel(objects, *first, *prefetcher) : std::vector<quint8>();
    for (qsizetype at = 0; at < objects.size(); ++at) {
        ManagedObject *o = objects.at(at);
        if (!verdicts.empty() && verdicts[size_t(at)] != Undecided) {
            if (verdicts[size_t(at)] == Kept)
                kept << o;
            continue;
        }
        if (prefetcher)
            prefetcher->ahead(at);
        if (!o || !o->entity()) {
            fail(predicateError(QStringLiteral("A predicate was evaluated without a record.")));
            continue;
        }
        const EntityDescription *entity = o->entity();
        size_t i = 0;
        while (i < bindings.size() && bindings[i].first != entity)
            ++i;
        if (i == bindings.size()) {
            Error bindError;
            bindings.emplace_back(entity, BoundPredicate::bind(*m_root, *entity, &bindError));
            bindErrors.push_back(bindError);
        }
        if (!bindings[i].second) {
            fail(bindErrors[i]);
            continue;
        }
        if (bindings[i].second->evaluate(o))
            kept << o;
    }
    return kept;
}
