#include "UnicodeFolding.h"

#include <QList>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace unicodefolding {

namespace {
bool isMark(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}
} // namespace

QString fold(const QString &text, int flags)
{
    if (!(flags & (CaseInsensitive | DiacriticInsensitive)))
        return text;
    QString s = text;
    if (flags & CaseInsensitive)
        s = s.toCaseFolded();
    if (flags & DiacriticInsensitive) {
        const QList<uint> decomposed = s.normalized(QString::NormalizationForm_D).toUcs4();
        QString stripped;
        stripped.reserve(s.size());
        for (uint c : decomposed)
            if (!isMark(char32_t(c)))
                stripped.append(QString::fromUcs4(reinterpret_cast<const char32_t *>(&c), 1));
        s = stripped;
        // Some letters case-fold into a base letter plus a mark (U+0130); fold again after stripping.
        if (flags & CaseInsensitive)
            s = s.toCaseFolded();
    }
    return s.normalized(QString::NormalizationForm_C);
}

namespace {
bool likeIterative(const QList<uint> &t, qsizetype ti, const QList<uint> &p, qsizetype pi)
{
    // Iterative with a single backtrack point for '*', which keeps the worst case polynomial.
    qsizetype starP = -1, starT = -1;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '\\' && pi + 1 < p.size()) {
            if (p[pi + 1] == t[ti]) {
                pi += 2;
                ++ti;
                continue;
            }
        } else if (pi < p.size() && p[pi] == '*') {
            starP = pi++;
            starT = ti;
            continue;
        } else if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
            continue;
        }
        if (starP < 0)
            return false;
        pi = starP + 1;
        ti = ++starT;
    }
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}
} // namespace

bool likeMatch(const QString &text, const QString &pattern)
{
    return likeIterative(text.toUcs4(), 0, pattern.toUcs4(), 0);
}

bool isAscii(const QString &text)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *end = p + text.size();
    char16_t bits = 0;
    for (; p != end; ++p)
        bits |= *p;
    return bits < 0x80;
}

namespace {
bool apply(StringOp op, const QString &t, const QString &p, Qt::CaseSensitivity cs)
{
    switch (op) {
    case StringOp::Contains:
        return t.contains(p, cs);
    case StringOp::BeginsWith:
        return t.startsWith(p, cs);
    case StringOp::EndsWith:
        return t.endsWith(p, cs);
    case StringOp::Like:
        return likeMatch(cs == Qt::CaseInsensitive ? t.toLower() : t, p);
    }
    return false;
}
} // namespace

Matcher::Matcher(StringOp op, const QString &pattern, int flags)
    : m_op(op)
    , m_flags(flags)
    , m_folded(fold(pattern, flags))
    , m_foldedAscii(isAscii(m_folded))
{ }

namespace {
// Whether folding c (alone) gives no ASCII character and c cannot join the character before it: then a text's
// folding keeps its ASCII characters (lower-cased under [c]) where they were and turns c into something no ASCII
// pattern character can match. Decided once per character and flag set, on first sight.
bool staysApart(char16_t c, int flags)
{
    static std::atomic<quint8> known[3][0x10000];
    const int f = (flags & (CaseInsensitive | DiacriticInsensitive)) - 1;
    if (f < 0)
        return true;
    std::atomic<quint8> &slot = known[f][c];
    quint8 v = slot.load(std::memory_order_relaxed);
    if (v == 0) {
        const QChar ch(c);
        bool apart = !ch.isSurrogate() && ch.combiningClass() == 0 && !isMark(char32_t(c));
        if (apart) {
            const QString folded = fold(QString(ch), flags);
            apart = !folded.isEmpty() && folded.front().combiningClass() == 0 && !isMark(folded.front().unicode())
                && !std::any_of(folded.cbegin(), folded.cend(), [](QChar x) { return x.unicode() < 0x80; });
        }
        v = apart ? 1 : 2;
        slot.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

// op on a text against an ASCII pattern that is already lower case under [c], where a non-ASCII text character
// matches no pattern character. QString's case-insensitive search folds every character through the Unicode
// tables; for ASCII a bit suffices.
bool asciiApply(StringOp op, const QString &text, const QString &pattern, bool caseInsensitive)
{
    const char16_t *t = reinterpret_cast<const char16_t *>(text.constData());
    const char16_t *p = reinterpret_cast<const char16_t *>(pattern.constData());
    const qsizetype n = text.size();
    const qsizetype m = pattern.size();
    if (m > n)
        return false;
    auto lower
        = [caseInsensitive](char16_t c) { return char16_t(caseInsensitive && c >= u'A' && c <= u'Z' ? c + 32 : c); };
    auto at = [&](qsizetype start) {
        for (qsizetype j = 0; j < m; ++j)
            if (lower(t[start + j]) != p[j])
                return false;
        return true;
    };
    switch (op) {
    case StringOp::BeginsWith:
        return at(0);
    case StringOp::EndsWith:
        return at(n - m);
    case StringOp::Contains: {
        if (m == 0)
            return true;
        const char16_t head = p[0];
        const qsizetype last = n - m;
        qsizetype i = 0;
#ifdef __SSE2__
        // Eight places at a time for the first pattern character; or-ing 0x20 folds only ASCII letters onto it
        // when it is a lower-case letter, and every candidate is checked in full.
        const bool letter = caseInsensitive && head >= u'a' && head <= u'z';
        const __m128i fold = _mm_set1_epi16(letter ? 0x20 : 0);
        const __m128i wanted = _mm_set1_epi16(short(head));
        for (; i + 8 <= last + 1; i += 8) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i));
            unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_or_si128(chunk, fold), wanted)));
            while (mask) {
                const int lane = __builtin_ctz(mask) / 2;
                if (at(i + lane))
                    return true;
                mask &= ~(3u << (2 * lane));
            }
        }
#endif
        for (; i <= last; ++i)
            if (lower(t[i]) == head && at(i))
                return true;
        return false;
    }
    case StringOp::Like:
        break;
    }
    return false;
}

// op on the text as its folding would read it, when the folded pattern is ASCII and every non-ASCII character of
// the text stays apart; nullopt when that does not hold.
std::optional<bool> asciiMatch(StringOp op, const QString &text, const QString &pattern, int flags)
{
    const char16_t *t = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i)
        if (t[i] >= 0x80 && !staysApart(t[i], flags))
            return std::nullopt;
    if (op == StringOp::Like)
        return std::nullopt;
    return asciiApply(op, text, pattern, flags & CaseInsensitive);
}
} // namespace

bool Matcher::matches(const QString &text) const
{
    // ASCII folds to its own lower case (and has no marks to strip, nothing to normalise), so an ASCII text is
    // compared with the folded pattern as it is; the folded pattern is already lower case under [c].
    if (m_foldedAscii) {
        if (isAscii(text)) {
            if (m_op != StringOp::Like)
                return asciiApply(m_op, text, m_folded, m_flags & CaseInsensitive);
            return apply(m_op, text, m_folded, (m_flags & CaseInsensitive) ? Qt::CaseInsensitive : Qt::CaseSensitive);
        }
        // LIKE's ? counts characters, which folding may change in number (ß -> ss).
        if (m_op != StringOp::Like)
            if (const auto m = asciiMatch(m_op, text, m_folded, m_flags))
                return *m;
    }
    return apply(m_op, fold(text, m_flags), m_folded, Qt::CaseSensitive);
}

bool match(StringOp op, const QString &text, const QString &pattern, int flags)
{
    return Matcher(op, pattern, flags).matches(text);
}

int compareText(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    const int n = std::memcmp(x.constData(), y.constData(), size_t(std::min(x.size(), y.size())));
    if (n != 0)
        return n < 0 ? -1 : 1;
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

} // namespace unicodefolding
