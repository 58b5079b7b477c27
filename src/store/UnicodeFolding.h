// Case and diacritic folding and the string operators of predicates. The in-memory evaluator and the SQL functions
// registered on every store connection both call these, so [c] and [d] match the same way everywhere.
#pragma once

#include <QByteArray>
#include <QString>

namespace unicodefolding {

enum Flags { CaseInsensitive = 1, DiacriticInsensitive = 2 };

// Diacritic folding decomposes (NFD) and drops combining marks; case folding uses full Unicode case folding of
// QString. The result is recomposed (NFC) so equal texts in either normal form fold alike.
QString fold(const QString &text, int flags);

enum class StringOp { Contains = 0, BeginsWith = 1, EndsWith = 2, Like = 3 };
// Applies op after folding both sides. LIKE takes * (any run of characters) and ? (one character); a backslash
// makes the next pattern character literal.
bool match(StringOp op, const QString &text, const QString &pattern, int flags);
bool likeMatch(const QString &text, const QString &pattern);

// One string operator with its pattern folded once, for matching many texts against the same pattern (filters,
// the SQL function on a bound pattern). Gives exactly the answer of match(). matches() only reads the text (never
// QString::utf16(), which reallocates raw-data strings), so several threads may match texts that none of them
// writes.
class Matcher
{
public:
    Matcher(StringOp op, const QString &pattern, int flags);
    bool matches(const QString &text) const;

private:
    StringOp m_op;
    int m_flags;
    QString m_folded;
    bool m_foldedAscii;
};

bool isAscii(const QString &text);

// Ordering of texts as SQLite's BINARY collation sees them (UTF-8 bytes, i.e. code point order).
int compareText(const QString &a, const QString &b);

} // namespace unicodefolding
