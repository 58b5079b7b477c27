/*
 * Converts stored values to a form for display and back, and keeps the converters in a registry
 * shared by the whole process and looked up by name. One converter turns record collections into
 * lists and back into sets; the other turns numbers into text and reads them back through
 * leadingInteger(). Both map an empty value to an empty value in either direction.
 * registerStoreTransformers() must run before the two built-in names can be found.
 */
#include "ValueTransformer.h"

#include <QHash>
#include <QMutex>

#include <limits>
#include <mutex>

namespace {
struct Registry
{
    QMutex mutex;
    QHash<QString, std::shared_ptr<ValueTransformer>> byName;
};
Registry &registry()
{
    static Registry r;
    return r;
}

// Compares the exact type, so a variant holding a pointer to a derived record class does not
// count.
bool holdsRecord(const QVariant &v)
{
    return v.metaType() == QMetaType::fromType<ManagedObject *>();
}
} // namespace

void ValueTransformer::registerTransformer(const QString &name, std::shared_ptr<ValueTransformer> transformer)
{
    QMutexLocker lock(&registry().mutex);
    // A second registration under the same name replaces the first.
    registry().byName.insert(name, std::move(transformer));
}

std::shared_ptr<ValueTransformer> ValueTransformer::transformer(const QString &name)
{
    QMutexLocker lock(&registry().mutex);
    // An unknown name gives a null pointer. The caller shares ownership, so its converter survives
    // a later replacement in the registry.
    return registry().byName.value(name);
}

void ValueTransformer::registerStoreTransformers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        registerTransformer(QStringLiteral("TagTransformer"), std::make_shared<TaskValueTransformer>());
        registerTransformer(
            QStringLiteral("BVNStringNumberValueTransformer"), std::make_shared<BVNStringNumberValueTransformer>());
    });
}

// --- TaskValueTransformer ---

QVariant TaskValueTransformer::transformedValue(const QVariant &value) const
{
    if (!value.isValid() || value.isNull())
        return QVariant();
    QVariantList out;
    if (value.metaType() == QMetaType::fromType<QSet<ManagedObject *>>()) {
        for (ManagedObject *member : value.value<QSet<ManagedObject *>>())
            out.append(QVariant::fromValue(member));
    } else if (value.metaType() == QMetaType::fromType<QList<ManagedObject *>>()) {
        for (ManagedObject *member : value.value<QList<ManagedObject *>>())
            out.append(QVariant::fromValue(member));
    } else {
        // Any other value, even a QVariantList, becomes the single element of the result.
        out.append(value);
    }
    return out;
}

QVariant TaskValueTransformer::reverseTransformedValue(const QVariant &value) const
{
    if (!value.isValid() || value.isNull())
        return QVariant();
    const QVariantList list = value.toList();
    // Starts true, so an empty list comes back as an empty set of records.
    bool allRecords = true;
    for (const QVariant &v : list)
        allRecords = allRecords && holdsRecord(v);
    if (allRecords) {
        QSet<ManagedObject *> set;
        for (const QVariant &v : list)
            if (auto *record = v.value<ManagedObject *>())
                set.insert(record);
        return QVariant::fromValue(set);
    }
    // Mixed or plain values stay a list, with repeats dropped and first positions kept: a, b, a
    // becomes a, b.
    QVariantList unique;
    for (const QVariant &v : list)
        if (!unique.contains(v))
            unique.append(v);
    return unique;
}

// --- BVNStringNumberValueTransformer ---

QVariant BVNStringNumberValueTransformer::transformedValue(const QVariant &value) const
{
    if (!value.isValid() || value.isNull())
        return QVariant();
    switch (value.metaType().id()) {
    // Handled apart to keep the fraction: 2.5 gives "2.5", which the integer path below would
    // lose.
    case QMetaType::Double:
    case QMetaType::Float:
        return QString::number(value.toDouble());
    case QMetaType::QString:
        // Already text: show the number it stands for, so the field never shows what it would not store.
        return QString::number(leadingInteger(value.toString()));
    default:
        break;
    }
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    return ok ? QVariant(QString::number(n)) : QVariant();
}

QVariant BVNStringNumberValueTransformer::reverseTransformedValue(const QVariant &value) const
{
    if (!value.isValid() || value.isNull())
        return QVariant();
    if (value.metaType().id() != QMetaType::QString) {
        bool ok = false;
        const qlonglong n = value.toLongLong(&ok);
        // A value that can't be converted becomes 0 here, while transformedValue() answers with an
        // empty variant.
        return ok ? QVariant(n) : QVariant(qlonglong(0));
    }
    return QVariant(qlonglong(leadingInteger(value.toString())));
}

// Skips leading space, takes at most one sign and reads ASCII digits up to the first other
// character: " -12abc" gives -12, and text without leading digits gives 0.
qint64 BVNStringNumberValueTransformer::leadingInteger(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < n && (text.at(i) == u'-' || text.at(i) == u'+')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    // Accumulate negatively so that the most negative value fits too.
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    bool saturated = false;
    for (; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            break;
        const int digit = c - u'0';
        if (!saturated) {
            // Tests before multiplying, as signed overflow is undefined. Division truncates toward
            // zero, which makes the bound exact: at -922337203685477580 a digit 8 still fits and
            // gives the minimum, while a 9 saturates.
            if (value < (min + digit) / 10)
                saturated = true;
            else
                value = value * 10 - digit;
        }
    }
    if (saturated)
        return negative ? min : std::numeric_limits<qint64>::max();
    // The minimum has no positive counterpart, so +9223372036854775808 is clamped to the maximum
    // instead of being negated.
    if (!negative)
        return value == min ? std::numeric_limits<qint64>::max() : -value;
    return value;
}
