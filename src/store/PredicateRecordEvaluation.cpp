// Predicate::evaluate over store records. Kept apart from the evaluator so that code which only parses or compiles
// predicates does not need the record implementation.
#include "ManagedObject.h"
#include "PredicateEvaluator.h"

namespace {
class RecordSource : public predicate::KeyValueSource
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
} // namespace

bool Predicate::evaluate(const ManagedObject *object, Error *error) const
{
    if (!m_root)
        return true;
    if (!object || !object->entity()) {
        if (error)
            *error = predicate::predicateError(QStringLiteral("A predicate was evaluated without a record."));
        return false;
    }
    RecordSource source(*object);
    return predicate::evaluateNode(*m_root, source, error);
}
