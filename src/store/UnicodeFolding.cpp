#include "UnicodeFolding.h"

#include <QList>

#include <cstring>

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

bool match(StringOp op, const QString &text, const QString &pattern, int flags)
{
    const QString t = fold(text, flags);
    const QString p = fold(pattern, flags);
    switch (op) {
    case StringOp::Contains:
        return t.contains(p);
    case StringOp::BeginsWith:
        return t.startsWith(p);
    case StringOp::EndsWith:
        return t.endsWith(p);
    case StringOp::Like:
        return likeMatch(t, p);
    }
    return false;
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
