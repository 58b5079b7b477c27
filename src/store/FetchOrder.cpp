/*
 * Compares records in memory so that stored rows and unsaved inserts can stand in one order.
 * makeEntry() reads a record's sort keys once and prepares collation keys for the localized ones.
 * entryLess() then walks the keys of two entries, through the collation keys where both have one
 * and through compareValues() otherwise, and falls back to record identity. Both must be given the
 * same sort list, because keys are matched by position.
 */
#include "FetchOrder.h"

#include "ManagedObjectContextPrivate.h"
#include "SqlStore.h"

#include <QCollator>

namespace brevion::store {

QCollatorSortKey caselessSortKey(const QCollator &collator, const QString &text)
{
    if (collator.locale().language() != QLocale::C)
        return collator.sortKey(text);
    // Simple folding keeps every code point in its plane, so the text folds in place; an unchanged text is not
    // copied.
    QString folded = text;
    QChar *out = nullptr;
    // The first changed character detaches the copy through data(). The loop reads from text
    // throughout, so writing never disturbs what is still to be read.
    auto put = [&](qsizetype i, char16_t c) {
        if (!out)
            out = folded.data();
        out[i] = QChar(c);
    };
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x80) {
            if (c >= u'A' && c <= u'Z')
                put(i, char16_t(c + 0x20));
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            const char32_t u = QChar::surrogateToUcs4(c, text.at(i + 1).unicode());
            const char32_t f = QChar::toCaseFolded(u);
            // A pair is replaced only by another pair, because the text is folded in place and its
            // length must not change.
            if (f != u && QChar::requiresSurrogates(f)) {
                put(i, QChar::highSurrogate(f));
                put(i + 1, QChar::lowSurrogate(f));
            }
            ++i;
            continue;
        }
        const char32_t f = QChar::toCaseFolded(char32_t(c));
        if (f != c && !QChar::requiresSurrogates(f))
            put(i, char16_t(f));
    }
    return collator.sortKey(folded);
}

int compareValues(const QVariant &a, const QVariant &b, SortDescriptor::Comparison comparison)
{
    const bool aNull = !a.isValid() || a.isNull();
    const bool bNull = !b.isValid() || b.isNull();
    if (aNull || bNull)
        return aNull == bNull ? 0 : (aNull ? -1 : 1); // empty first, as SQLite orders NULL
    const int ta = a.typeId();
    const int tb = b.typeId();
    if (ta == QMetaType::QString && tb == QMetaType::QString) {
        const auto how = comparison == SortDescriptor::Default ? sql::StringComparison::Default
            : comparison == SortDescriptor::CaseInsensitive    ? sql::StringComparison::CaseInsensitive
                                                               : sql::StringComparison::Localized;
        return sql::compareStrings(a.toString(), b.toString(), how);
    }
    if (ta == QMetaType::QDateTime && tb == QMetaType::QDateTime) {
        const qint64 x = a.toDateTime().toMSecsSinceEpoch(), y = b.toDateTime().toMSecsSinceEpoch();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Compared as integers, since a double can't tell 9007199254740993 from 9007199254740992 and
    // the numeric fallback below would call them equal.
    if (ta == QMetaType::LongLong && tb == QMetaType::LongLong) {
        const qlonglong x = a.toLongLong(), y = b.toLongLong();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.metaType() == QMetaType::fromType<ManagedObject *>()) {
        const ManagedObject *x = objectOf(a), *y = objectOf(b);
        const qint64 px = x ? x->objectID().pk : 0, py = y ? y->objectID().pk : 0;
        return px < py ? -1 : (px > py ? 1 : 0);
    }
    if (ta == QMetaType::QByteArray && tb == QMetaType::QByteArray) {
        const int r = a.toByteArray().compare(b.toByteArray());
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    // Mixed numeric types meet as doubles: an int 2 against a 64-bit 10 gives -1, while as text
    // "10" would come before "2". Text is the last resort, for pairs that don't both convert.
    bool okA = false, okB = false;
    const double x = a.toDouble(&okA), y = b.toDouble(&okB);
    if (okA && okB)
        return x < y ? -1 : (x > y ? 1 : 0);
    const int r = QString::compare(a.toString(), b.toString());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The in-memory order matches the SQL order: each key (empty first ascending), then stored rows by row id, then
// unsaved inserts in insertion order.
bool entryLess(const SortEntry &a, const SortEntry &b, const QList<SortDescriptor> &sort)
{
    for (int i = 0; i < sort.size(); ++i) {
        int c;
        if (!a.collated.empty() && a.collated[size_t(i)] && b.collated[size_t(i)])
            c = a.collated[size_t(i)]->compare(*b.collated[size_t(i)]);
        else
            c = compareValues(a.keys.at(i), b.keys.at(i), sort.at(i).comparison);
        // Reduced to -1, 0 or 1 before the sign is flipped, because negating the smallest int
        // would overflow.
        c = c < 0 ? -1 : (c > 0 ? 1 : 0);
        if (!sort.at(i).ascending)
            c = -c;
        if (c)
            return c < 0;
    }
    // Reached when the keys all tie. A descending sort doesn't reverse this part: rows 7 and 9
    // stay in that order, and an unsaved record, whose pk is 0, follows both.
    const ObjectID x = a.object->objectID(), y = b.object->objectID();
    if ((x.pk != 0) != (y.pk != 0))
        return x.pk != 0;
    return x.pk ? x.pk < y.pk : x.temporary < y.temporary;
}

SortEntry makeEntry(ManagedObject *o, const QList<SortDescriptor> &sort)
{
    SortEntry e { o, {}, {} };
    e.keys.reserve(sort.size());
    bool localized = false;
    for (const auto &s : sort) {
        e.keys << o->valueForKeyPath(s.keyPath);
        localized = localized || s.comparison == SortDescriptor::LocalizedCaseInsensitive;
    }
    // Stays empty when no key is localized, which entryLess() tests before it indexes. Otherwise
    // there is one slot per key, and values that aren't text leave theirs unset, so
    // compareValues() handles them.
    if (localized) {
        e.collated.resize(size_t(sort.size()));
        for (int i = 0; i < sort.size(); ++i)
            if (sort.at(i).comparison == SortDescriptor::LocalizedCaseInsensitive
                && e.keys.at(i).typeId() == QMetaType::QString)
                e.collated[size_t(i)] = sql::localizedSortKey(e.keys.at(i).toString());
    }
    return e;
}

} // namespace brevion::store
