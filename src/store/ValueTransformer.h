// Named value converters, so that views can refer to a converter by name ("TagTransformer", ...). The registry is
// process-wide and open: any layer may register its own converters.
#pragma once

#include "ManagedObject.h"

#include <QSet>
#include <QString>
#include <QVariant>

#include <memory>

class ValueTransformer
{
public:
    virtual ~ValueTransformer() = default;
    virtual QVariant transformedValue(const QVariant &value) const = 0;
    virtual bool allowsReverseTransformation() const { return false; }
    virtual QVariant reverseTransformedValue(const QVariant &value) const { return value; }

    // Registers (or replaces) the converter under a name. Thread-safe.
    static void registerTransformer(const QString &name, std::shared_ptr<ValueTransformer> transformer);
    // The converter of that name, or nullptr.
    static std::shared_ptr<ValueTransformer> transformer(const QString &name);
    // Registers the converters of the store layer ("TagTransformer"); idempotent.
    static void registerStoreTransformers();
};

// Adapts a task's tag set to a token list. Forward: a set (QSet<ManagedObject*>, or the QList<ManagedObject*> that a
// to-many value reads as) gives a QVariantList of its members; any other value a list of just that value; an empty
// value stays empty. Reverse: a list gives a QSet<ManagedObject*> of its record members (a list that holds other
// values too gives a QVariantList with duplicates dropped); an empty value stays empty.
class TaskValueTransformer : public ValueTransformer
{
public:
    QVariant transformedValue(const QVariant &value) const override;
    bool allowsReverseTransformation() const override { return true; }
    QVariant reverseTransformedValue(const QVariant &value) const override;
};

// Number <-> text. Forward: a number gives its decimal text (an empty value stays empty). Reverse: a text gives the
// integer its leading digits make, 0 when there are none. Leading white space is skipped and one '+' or '-' right
// before the digits is honoured ("  -12abc" gives -12, "- 3" gives 0); values beyond the 64-bit range saturate.
class BVNStringNumberValueTransformer : public ValueTransformer
{
public:
    QVariant transformedValue(const QVariant &value) const override;
    bool allowsReverseTransformation() const override { return true; }
    QVariant reverseTransformedValue(const QVariant &value) const override;
    static qint64 leadingInteger(const QString &text);
};
