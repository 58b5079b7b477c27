#include "PredicateParser.h"

#include "ObjectID.h"
#include "PredicateValue.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimeZone>

#include <cmath>

namespace predicate {

namespace {

// One lexical unit of the format text. Type decides which of the other fields carry meaning.
struct Token
{
    enum Type {
        End,
        Identifier,
        Number,
        String,
        Variable,
        Format, // Format: %@ %i %d %K %f
        LParen,
        RParen,
        LBrace,
        RBrace,
        Comma,
        Dot,
        Plus,
        Minus,
        Star,
        Slash,
        Eq,
        Ne,
        Lt,
        Le,
        Gt,
        Ge,
        AndOp,
        OrOp,
        Bang,
        Modifier, // [c] [d] [cd]
        Bad,
    };
    Type type = End;
    // Zero-based offset of the first character in the format text, used for the position in error
    // messages.
    qsizetype pos = 0;
    QString text; // Identifier, String, Variable, Format letter, Modifier letters
    // Holds the value of a Number, a qint64 or a double. On an Identifier it is a flag instead: a
    // valid variant means the word was written with a leading #, so it must not be read as a
    // keyword.
    QVariant number;
};

// Carries a failure out of the recursion. It is caught in parsePrimary, which may try another
// reading, and finally in parsePredicate.
class ParseError
{
public:
    QString reason;
    qsizetype pos;
};

// Parses one text, once: tokens are appended and the positions are not reset, so a second parseAll
// on the same object would not start afresh.
class Parser
{
public:
    Parser(const QString &format, const QVariantList &args)
        : m_src(format)
        , m_args(args)
    { }

    PredicateNodePtr parseAll()
    {
        tokenize();
        PredicateNodePtr p = parseOr(0);
        // A complete predicate may be followed by leftovers, which must be refused rather than
        // dropped. In "a == 1 b" the comparison ends after 1 and the error points to position 7.
        if (peek().type != Token::End)
            fail(QCoreApplication::translate("Predicate", "unexpected text"), peek().pos);
        return p;
    }

private:
    // Both inputs are held by reference, so they must outlive the parser.
    const QString &m_src;
    const QVariantList &m_args;
    std::vector<Token> m_tokens;
    // Index of the next token to read. It can run past the end, as peek() and next() clamp it.
    size_t m_i = 0;
    // Index of the next argument to hand out. It belongs with m_i: whoever rewinds one must rewind
    // the other.
    int m_nextArg = 0;

    // Being noreturn, it lets callers end a branch with a failure and no dummy return value.
    [[noreturn]] static void fail(const QString &reason, qsizetype pos) { throw ParseError { reason, pos }; }

    // ---- tokenizer
    void tokenize()
    {
        qsizetype i = 0;
        const qsizetype n = m_src.size();
        // Reading past the end gives a null character, which matches none of the operators, so the
        // lookahead below needs no bounds checks of its own.
        auto at = [&](qsizetype k) { return k < n ? m_src.at(k) : QChar(); };
        while (true) {
            while (i < n && at(i).isSpace())
                ++i;
            Token t;
            t.pos = i;
            // The list is closed with an End token even for an empty text. peek() and next() rely
            // on it, because they clamp to the last token and so need at least one.
            if (i >= n) {
                t.type = Token::End;
                m_tokens.push_back(t);
                return;
            }
            const QChar c = at(i);
            const QChar d = at(i + 1);
            auto two = [&](Token::Type type) {
                t.type = type;
                i += 2;
            };
            auto one = [&](Token::Type type) {
                t.type = type;
                i += 1;
            };
            // Longer operators are tested before their one-character prefixes; otherwise "<="
            // would split into "<" and "=". Several spellings share a token: "=" and "==", "=<"
            // and "<=", "=>" and ">=", "<>" and "!=".
            if (c == QLatin1Char('=') && d == QLatin1Char('='))
                two(Token::Eq);
            else if (c == QLatin1Char('=') && d == QLatin1Char('<'))
                two(Token::Le);
            else if (c == QLatin1Char('=') && d == QLatin1Char('>'))
                two(Token::Ge);
            else if (c == QLatin1Char('='))
                one(Token::Eq);
            else if (c == QLatin1Char('!') && d == QLatin1Char('='))
                two(Token::Ne);
            else if (c == QLatin1Char('!'))
                one(Token::Bang);
            else if (c == QLatin1Char('<') && d == QLatin1Char('>'))
                two(Token::Ne);
            else if (c == QLatin1Char('<') && d == QLatin1Char('='))
                two(Token::Le);
            else if (c == QLatin1Char('<'))
                one(Token::Lt);
            else if (c == QLatin1Char('>') && d == QLatin1Char('='))
                two(Token::Ge);
            else if (c == QLatin1Char('>'))
                one(Token::Gt);
            else if (c == QLatin1Char('&') && d == QLatin1Char('&'))
                two(Token::AndOp);
            else if (c == QLatin1Char('|') && d == QLatin1Char('|'))
                two(Token::OrOp);
            else if (c == QLatin1Char('('))
                one(Token::LParen);
            else if (c == QLatin1Char(')'))
                one(Token::RParen);
            else if (c == QLatin1Char('{'))
                one(Token::LBrace);
            else if (c == QLatin1Char('}'))
                one(Token::RBrace);
            else if (c == QLatin1Char(','))
                one(Token::Comma);
            else if (c == QLatin1Char('+'))
                one(Token::Plus);
            else if (c == QLatin1Char('-'))
                one(Token::Minus);
            else if (c == QLatin1Char('*'))
                one(Token::Star);
            else if (c == QLatin1Char('/'))
                one(Token::Slash);
            else if (c == QLatin1Char('.') && !d.isDigit())
                one(Token::Dot);
            else if (c == QLatin1Char('[')) {
                // Letters are lowered, so [CD] equals [cd]. No blanks are allowed inside the
                // brackets, and an empty pair is refused.
                qsizetype k = i + 1;
                QString letters;
                while (k < n && at(k).isLetter())
                    letters.append(at(k++).toLower());
                if (at(k) != QLatin1Char(']') || letters.isEmpty())
                    fail(QCoreApplication::translate("Predicate", "malformed modifier"), i);
                for (QChar l : letters)
                    if (l != QLatin1Char('c') && l != QLatin1Char('d'))
                        fail(QCoreApplication::translate("Predicate", "unknown modifier"), i);
                t.type = Token::Modifier;
                t.text = letters;
                i = k + 1;
            } else if (c == QLatin1Char('%')) {
                // A lone % at the end of the text reads a null character here and is refused like
                // an unknown letter.
                const QChar f = at(i + 1);
                if (f != QLatin1Char('@') && f != QLatin1Char('i') && f != QLatin1Char('d') && f != QLatin1Char('K')
                    && f != QLatin1Char('f'))
                    fail(QCoreApplication::translate("Predicate", "unknown format specifier"), i);
                t.type = Token::Format;
                t.text = f;
                i += 2;
            } else if (c == QLatin1Char('$')) {
                // The name ends at the first character that is not a letter, a digit or an
                // underscore, so a variable takes in no dots.
                qsizetype k = i + 1;
                while (k < n && (at(k).isLetterOrNumber() || at(k) == QLatin1Char('_')))
                    ++k;
                if (k == i + 1)
                    fail(QCoreApplication::translate("Predicate", "missing variable name"), i);
                t.type = Token::Variable;
                t.text = m_src.mid(i + 1, k - i - 1);
                i = k;
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                t.type = Token::String;
                // readString takes i by reference and leaves it just after the closing quote.
                t.text = readString(i);
            } else if (c.isDigit() || (c == QLatin1Char('.') && d.isDigit())) {
                t.type = Token::Number;
                // readNumber also moves i past what it read. A minus sign is not part of the
                // number; it becomes a token of its own and parseFactor applies it.
                t.number = readNumber(i);
            } else if (c.isLetter() || c == QLatin1Char('_') || c == QLatin1Char('#')) {
                // A dotted path is not one token: a.b gives Identifier, Dot, Identifier, and
                // parseValue joins them again.
                qsizetype k = i;
                if (c == QLatin1Char('#'))
                    ++k; // #word is a key even when word is a keyword
                const qsizetype start = k;
                while (k < n && (at(k).isLetterOrNumber() || at(k) == QLatin1Char('_')))
                    ++k;
                // Only a # with no word after it gets here, since a letter or underscore has
                // already moved k by at least one.
                if (k == start)
                    fail(QCoreApplication::translate("Predicate", "unexpected character"), i);
                t.type = Token::Identifier;
                t.text = m_src.mid(start, k - start);
                if (c == QLatin1Char('#'))
                    t.number = true; // escaped
                i = k;
            } else {
                fail(QCoreApplication::translate("Predicate", "unexpected character"), i);
            }
            m_tokens.push_back(t);
        }
    }

    // Reads a quoted string from the opening quote at i and resolves its escapes. Either quote
    // character may open it, and the other kind can then appear inside unescaped.
    QString readString(qsizetype &i)
    {
        const QChar quote = m_src.at(i);
        const qsizetype start = i;
        ++i;
        QString out;
        while (true) {
            // The error points to the opening quote, which is more use than the end of the text
            // where the problem shows up.
            if (i >= m_src.size())
                fail(QCoreApplication::translate("Predicate", "unterminated string"), start);
            const QChar c = m_src.at(i);
            if (c == quote) {
                ++i;
                return out;
            }
            if (c == QLatin1Char('\\')) {
                if (i + 1 >= m_src.size())
                    fail(QCoreApplication::translate("Predicate", "unterminated string"), start);
                const QChar e = m_src.at(i + 1);
                i += 2;
                switch (e.unicode()) {
                case 'n':
                    out.append(QLatin1Char('\n'));
                    break;
                case 't':
                    out.append(QLatin1Char('\t'));
                    break;
                case 'r':
                    out.append(QLatin1Char('\r'));
                    break;
                case '0':
                    out.append(QChar(0));
                    break;
                case 'u': {
                    bool ok = false;
                    const uint code = m_src.mid(i, 4).toUInt(&ok, 16);
                    if (!ok || m_src.mid(i, 4).size() != 4)
                        fail(QCoreApplication::translate("Predicate", "malformed escape"), i - 2);
                    out.append(QChar(char16_t(code)));
                    i += 4;
                    break;
                }
                default:
                    out.append(e); // \\ \" \' and any other character stand for themselves
                }
                continue;
            }
            out.append(c);
            ++i;
        }
    }

    // Yields a qint64 for plain digits and a double once a fraction, a trailing dot or an exponent
    // is seen: 5 is an integer, while 5.0, .5 and 5e0 are doubles.
    QVariant readNumber(qsizetype &i)
    {
        const qsizetype start = i;
        const qsizetype n = m_src.size();
        bool isDouble = false;
        while (i < n && m_src.at(i).isDigit())
            ++i;
        // The dot belongs to the number if a digit follows. The next branch also takes a final
        // dot, but leaves it alone before a letter.
        if (i < n && m_src.at(i) == QLatin1Char('.') && i + 1 < n && m_src.at(i + 1).isDigit()) {
            isDouble = true;
            ++i;
            while (i < n && m_src.at(i).isDigit())
                ++i;
        } else if (i < n && m_src.at(i) == QLatin1Char('.') && !(i + 1 < n && m_src.at(i + 1).isLetter())) {
            isDouble = true; // "5." is 5.0
            ++i;
        }
        // An exponent counts only when digits follow, so 2e3 is 2000.0. In 2e the e stays unread
        // and the letter check below refuses the number.
        if (i < n && (m_src.at(i) == QLatin1Char('e') || m_src.at(i) == QLatin1Char('E'))) {
            qsizetype k = i + 1;
            if (k < n && (m_src.at(k) == QLatin1Char('+') || m_src.at(k) == QLatin1Char('-')))
                ++k;
            if (k < n && m_src.at(k).isDigit()) {
                isDouble = true;
                while (k < n && m_src.at(k).isDigit())
                    ++k;
                i = k;
            }
        }
        // Refuses 12abc as a whole instead of splitting it into a number and a key.
        if (i < n && (m_src.at(i).isLetter() || m_src.at(i) == QLatin1Char('_')))
            fail(QCoreApplication::translate("Predicate", "malformed number"), start);
        const QString text = m_src.mid(start, i - start);
        bool ok = false;
        // Digits that do not fit a qint64 are not an error; they fall through and are read as a
        // double.
        if (!isDouble) {
            const qint64 v = text.toLongLong(&ok);
            if (ok)
                return QVariant(v);
        }
        const double d = text.toDouble(&ok);
        // Refuses magnitudes a double cannot hold, such as 1e999, so no infinity enters the tree.
        if (!ok || !std::isfinite(d))
            fail(QCoreApplication::translate("Predicate", "malformed number"), start);
        return QVariant(d);
    }

    // ---- grammar
    const Token &peek(size_t ahead = 0) const { return m_tokens[std::min(m_i + ahead, m_tokens.size() - 1)]; }
    // Returns the current token and moves on. At the end it keeps returning End, so callers can
    // read ahead without checks. The reference stays valid because the token list no longer
    // changes once parsing has begun.
    const Token &next() { return m_tokens[std::min(m_i++, m_tokens.size() - 1)]; }

    // Keywords match in any letter case, but not when escaped: #and is a key named "and".
    bool isKeyword(const Token &t, const char *word) const
    {
        return t.type == Token::Identifier && !t.number.isValid()
            && t.text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    }

    // Bounds the recursion, so that deep nesting ends in an ordinary error before it can use up
    // the stack. A depth equal to the maximum is still accepted.
    static void checkDepth(int depth, qsizetype pos)
    {
        if (depth > maximumNesting)
            fail(QCoreApplication::translate("Predicate", "nesting too deep"), pos);
    }

    // Collects the whole chain in one node: x OR y OR z becomes a single Or with three children. A
    // lone part is returned as it is, so Or nodes have at least two. The chain is a loop and adds
    // no depth.
    PredicateNodePtr parseOr(int depth)
    {
        checkDepth(depth, peek().pos);
        std::vector<PredicateNodePtr> parts { parseAnd(depth) };
        while (peek().type == Token::OrOp || isKeyword(peek(), "OR")) {
            next();
            parts.push_back(parseAnd(depth));
        }
        return parts.size() == 1 ? parts.front()
                                 : Predicate::Node::makeCompound(Predicate::Node::Kind::Or, std::move(parts));
    }

    // Binds tighter than OR because parseOr calls it for each part: x OR y AND z becomes Or(x,
    // And(y, z)).
    PredicateNodePtr parseAnd(int depth)
    {
        std::vector<PredicateNodePtr> parts { parseNot(depth) };
        while (peek().type == Token::AndOp || isKeyword(peek(), "AND")) {
            next();
            parts.push_back(parseNot(depth));
        }
        return parts.size() == 1 ? parts.front()
                                 : Predicate::Node::makeCompound(Predicate::Node::Kind::And, std::move(parts));
    }

    // NOT covers just the next primary: NOT a == 1 AND b == 2 is And(Not(a == 1), b == 2). Each
    // NOT recurses and so raises the depth.
    PredicateNodePtr parseNot(int depth)
    {
        checkDepth(depth, peek().pos);
        if (peek().type == Token::Bang || isKeyword(peek(), "NOT")) {
            next();
            return Predicate::Node::makeCompound(Predicate::Node::Kind::Not, { parseNot(depth + 1) });
        }
        return parsePrimary(depth);
    }

    // Tells parsePrimary that a bracket just closed was an operand. The arithmetic signs count
    // too, since a predicate cannot be followed by one.
    static bool isComparisonToken(const Token &t)
    {
        switch (t.type) {
        case Token::Eq:
        case Token::Ne:
        case Token::Lt:
        case Token::Le:
        case Token::Gt:
        case Token::Ge:
        case Token::Plus:
        case Token::Minus:
        case Token::Star:
        case Token::Slash:
            return true;
        default:
            return false;
        }
    }

    PredicateNodePtr parsePrimary(int depth)
    {
        if (peek().type == Token::LParen) {
            // "(" opens either a sub-predicate or an arithmetic operand such as "(dueDate - 60) < %@": try the
            // predicate first and fall back when it fails or is followed by an operator.
            const size_t save = m_i;
            // The first attempt may use up arguments. In "(%K - 60) < %@" it takes argument 0
            // before failing, so the count must go back from 1 to 0, or the second attempt would
            // use the wrong ones.
            const int saveArg = m_nextArg;
            try {
                next();
                PredicateNodePtr inner = parseOr(depth + 1);
                if (peek().type != Token::RParen)
                    fail(QCoreApplication::translate("Predicate", "expected \")\""), peek().pos);
                next();
                // The bracket was a sub-predicate unless an operator follows. In "(a == 1) AND b
                // == 2" the next token is AND, so the inner tree is returned.
                if (!isComparisonToken(peek()) && !isOperatorWord(peek()))
                    return inner;
            } catch (const ParseError &first) {
                m_i = save;
                m_nextArg = saveArg;
                try {
                    return parseComparison(depth);
                } catch (const ParseError &second) {
                    // Reports the attempt that got further. For "(a == 1 b)" the predicate reading
                    // fails at position 8 and the operand reading at 3, so the first error is
                    // shown.
                    throw second.pos >= first.pos ? second : first;
                }
            }
            // The inner predicate did parse but an operator follows it, so its tree is dropped and
            // the bracket is read again as the start of an operand.
            m_i = save;
            m_nextArg = saveArg;
            return parseComparison(depth);
        }
        // The constant predicates stand in the place of a comparison. Used as a value inside one,
        // the same words are refused as reserved.
        if (isKeyword(peek(), "TRUEPREDICATE")) {
            next();
            return Predicate::Node::makeConstant(true);
        }
        if (isKeyword(peek(), "FALSEPREDICATE")) {
            next();
            return Predicate::Node::makeConstant(false);
        }
        return parseComparison(depth);
    }

    // Must name the same words as the default branch in parseComparison. A word known only there
    // would not make parsePrimary reread a bracket in front of it.
    bool isOperatorWord(const Token &t) const
    {
        return isKeyword(t, "CONTAINS") || isKeyword(t, "BEGINSWITH") || isKeyword(t, "ENDSWITH")
            || isKeyword(t, "LIKE") || isKeyword(t, "IN");
    }

    // Reads one operand, one operator with optional modifier letters, and one operand. Comparisons
    // do not chain: in a < b < c the second "<" is left over and fails later.
    PredicateNodePtr parseComparison(int depth)
    {
        ExpressionPtr lhs = parseExpression(depth + 1);
        const Token op = next();
        ComparisonOp cop;
        switch (op.type) {
        case Token::Eq:
            cop = ComparisonOp::Equal;
            break;
        case Token::Ne:
            cop = ComparisonOp::NotEqual;
            break;
        case Token::Lt:
            cop = ComparisonOp::Less;
            break;
        case Token::Le:
            cop = ComparisonOp::LessEqual;
            break;
        case Token::Gt:
            cop = ComparisonOp::Greater;
            break;
        case Token::Ge:
            cop = ComparisonOp::GreaterEqual;
            break;
        default:
            // Word operators arrive as plain identifiers, so they are told apart here by text and
            // not by token type.
            if (isKeyword(op, "CONTAINS"))
                cop = ComparisonOp::Contains;
            else if (isKeyword(op, "BEGINSWITH"))
                cop = ComparisonOp::BeginsWith;
            else if (isKeyword(op, "ENDSWITH"))
                cop = ComparisonOp::EndsWith;
            else if (isKeyword(op, "LIKE"))
                cop = ComparisonOp::Like;
            else if (isKeyword(op, "IN"))
                cop = ComparisonOp::In;
            else
                fail(QCoreApplication::translate("Predicate", "expected a comparison operator"), op.pos);
        }
        // The modifier comes straight after the operator, as in name CONTAINS[cd] "x", which gives
        // 1 | 2 = 3. It is accepted after any operator.
        int options = 0;
        if (peek().type == Token::Modifier) {
            const QString letters = next().text;
            if (letters.contains(QLatin1Char('c')))
                options |= CaseInsensitive;
            if (letters.contains(QLatin1Char('d')))
                options |= DiacriticInsensitive;
        }
        ExpressionPtr rhs = parseExpression(depth + 1);
        return Predicate::Node::makeComparison(std::move(lhs), cop, std::move(rhs), options);
    }

    // Wrapping the result so far as the new left operand makes the chain left-associative: 10 - 3
    // - 2 is built as (10 - 3) - 2.
    ExpressionPtr parseExpression(int depth)
    {
        checkDepth(depth, peek().pos);
        ExpressionPtr left = parseTerm(depth);
        while (peek().type == Token::Plus || peek().type == Token::Minus) {
            const QChar op = next().type == Token::Plus ? QLatin1Char('+') : QLatin1Char('-');
            left = Expression::makeArithmetic(op, left, parseTerm(depth));
        }
        return left;
    }

    // Works like parseExpression one level tighter, so 1 + 2 * 3 becomes 1 + (2 * 3).
    ExpressionPtr parseTerm(int depth)
    {
        ExpressionPtr left = parseFactor(depth);
        while (peek().type == Token::Star || peek().type == Token::Slash) {
            const QChar op = next().type == Token::Star ? QLatin1Char('*') : QLatin1Char('/');
            left = Expression::makeArithmetic(op, left, parseFactor(depth));
        }
        return left;
    }

    // Handles signs and brackets before a plain value. A sign binds tighter than * and /, so -a *
    // b is (0 - a) * b.
    ExpressionPtr parseFactor(int depth)
    {
        checkDepth(depth, peek().pos);
        const Token &t = peek();
        if (t.type == Token::Minus) {
            next();
            // A signed number becomes a single constant of the same type, so -5 equals an argument
            // of -5 and is not stored as 0 - 5.
            if (peek().type == Token::Number) {
                const QVariant v = next().number;
                if (v.metaType().id() == QMetaType::LongLong)
                    return Expression::makeConstant(QVariant(-v.toLongLong()));
                return Expression::makeConstant(QVariant(-v.toDouble()));
            }
            return Expression::makeArithmetic(
                QLatin1Char('-'), Expression::makeConstant(QVariant(qint64(0))), parseFactor(depth + 1));
        }
        // Brackets leave no node of their own; they only shape the tree.
        if (t.type == Token::LParen) {
            next();
            ExpressionPtr inner = parseExpression(depth + 1);
            if (peek().type != Token::RParen)
                fail(QCoreApplication::translate("Predicate", "expected \")\""), peek().pos);
            next();
            return inner;
        }
        return parseValue(depth);
    }

    // Hands out arguments strictly in the order their specifiers are read, one for each.
    QVariant takeArgument(qsizetype pos)
    {
        if (m_nextArg >= m_args.size())
            fail(QCoreApplication::translate("Predicate", "missing argument"), pos);
        return m_args.at(m_nextArg++);
    }

    ExpressionPtr parseValue(int depth)
    {
        // Takes the token by copy, as the position moves on while its text is still needed.
        const Token t = next();
        switch (t.type) {
        case Token::Number:
            return Expression::makeConstant(t.number);
        case Token::String:
            return Expression::makeConstant(QVariant(t.text));
        case Token::Variable:
            return Expression::makeVariable(t.text);
        case Token::Format: {
            const QVariant arg = takeArgument(t.pos);
            const QChar f = t.text.at(0);
            // An argument for %@ becomes a value and not a key: the string "name" given here is
            // compared as text, while %K makes it a key path.
            if (f == QLatin1Char('@'))
                return expressionForArgument(arg);
            if (f == QLatin1Char('K')) {
                // An argument that is not a string turns into an empty path, which isKeyPath
                // refuses with the same message.
                const QString path = arg.metaType().id() == QMetaType::QString ? arg.toString() : QString();
                if (!isKeyPath(path))
                    fail(QCoreApplication::translate("Predicate", "argument is not a key path"), t.pos);
                return Expression::makeKeyPath(path);
            }
            // %f makes a double and %i and %d a qint64, whatever type the argument had, provided
            // it converts.
            bool ok = false;
            if (f == QLatin1Char('f')) {
                const double d = arg.toDouble(&ok);
                if (!ok)
                    fail(QCoreApplication::translate("Predicate", "argument is not a number"), t.pos);
                return Expression::makeConstant(QVariant(d));
            }
            const qint64 v = arg.toLongLong(&ok);
            if (!ok)
                fail(QCoreApplication::translate("Predicate", "argument is not a number"), t.pos);
            return Expression::makeConstant(QVariant(v));
        }
        case Token::LBrace: {
            // {} gives an empty list. After a comma another expression is required, so {1, 2,}
            // fails at the closing brace. Elements can be full expressions, not just literals.
            std::vector<ExpressionPtr> elements;
            if (peek().type != Token::RBrace) {
                while (true) {
                    elements.push_back(parseExpression(depth + 1));
                    if (peek().type == Token::Comma) {
                        next();
                        continue;
                    }
                    break;
                }
            }
            if (peek().type != Token::RBrace)
                fail(QCoreApplication::translate("Predicate", "expected \"}\""), peek().pos);
            next();
            return Expression::makeList(std::move(elements));
        }
        case Token::Identifier: {
            // A word written with # skips this whole block, so #yes and #in are keys.
            if (!t.number.isValid()) {
                const QString w = t.text.toUpper();
                if (w == QLatin1String("YES") || w == QLatin1String("TRUE"))
                    return Expression::makeConstant(QVariant(true));
                if (w == QLatin1String("NO") || w == QLatin1String("FALSE"))
                    return Expression::makeConstant(QVariant(false));
                if (w == QLatin1String("NIL") || w == QLatin1String("NULL"))
                    return Expression::makeConstant(QVariant());
                // Function names count as such only before a bracket, which leaves "cast" usable
                // as an ordinary key.
                if (peek().type == Token::LParen && isFunctionName(w))
                    return parseFunction(w, t.pos);
                if (isReserved(w))
                    fail(QCoreApplication::translate("Predicate", "unexpected keyword"), t.pos);
            }
            // Only the first word is checked against the keywords; after a dot any word is a key,
            // so item.in needs no #. Blanks around the dots vanish because the path is rebuilt
            // from the tokens.
            QString path = t.text;
            while (peek().type == Token::Dot) {
                next();
                const Token part = next();
                if (part.type != Token::Identifier)
                    fail(QCoreApplication::translate("Predicate", "expected a key after \".\""), part.pos);
                path += QLatin1Char('.') + part.text;
            }
            return Expression::makeKeyPath(path);
        }
        case Token::End:
            fail(QCoreApplication::translate("Predicate", "unexpected end"), t.pos);
        default:
            fail(QCoreApplication::translate("Predicate", "expected a value"), t.pos);
        }
    }

    // Checks the shape of a %K argument, which enters the tree without going through the
    // tokenizer. Each part needs a leading letter or underscore, so "a..b", "a.1" and the empty
    // path fail. A # is not accepted, and keywords need no escape here.
    static bool isKeyPath(const QString &path)
    {
        if (path.isEmpty())
            return false;
        for (const QString &part : path.split(QLatin1Char('.'))) {
            if (part.isEmpty() || !(part.at(0).isLetter() || part.at(0) == QLatin1Char('_')))
                return false;
            for (QChar c : part)
                if (!c.isLetterOrNumber() && c != QLatin1Char('_'))
                    return false;
        }
        return true;
    }

    // Expects the word in upper case. The literals such as YES and NIL are absent because
    // parseValue has dealt with them first.
    static bool isReserved(const QString &upper)
    {
        static const QStringList words { QStringLiteral("AND"), QStringLiteral("OR"), QStringLiteral("NOT"),
            QStringLiteral("CONTAINS"), QStringLiteral("BEGINSWITH"), QStringLiteral("ENDSWITH"),
            QStringLiteral("LIKE"), QStringLiteral("IN"), QStringLiteral("TRUEPREDICATE"),
            QStringLiteral("FALSEPREDICATE") };
        return words.contains(upper);
    }

    static bool isFunctionName(const QString &upper)
    {
        return upper == QLatin1String("CAST") || upper == QLatin1String("RELATIVEDATE")
            || upper == QLatin1String("RELATIVENEGATIVEDATE") || upper == QLatin1String("OBJECTID");
    }

    // Literals that have no plain syntax, as predicateFormat writes them: CAST(<seconds since 2001>, "NSDate"),
    // CAST("<base64>", "NSData"), RELATIVEDATE(<since 2001>, <since now>, <units>), RELATIVENEGATIVEDATE(...),
    // OBJECTID("<entity>", <row id>, <temporary number>).
    ExpressionPtr parseFunction(const QString &name, qsizetype pos)
    {
        // The caller has already seen the opening bracket, so it is skipped unchecked. What
        // follows must be bare literals, at least one; expressions, variables and % specifiers are
        // refused.
        next(); // (
        std::vector<Token> args;
        while (true) {
            Token a = next();
            bool negative = false;
            // The tokenizer delivers a sign separately, so it is folded into the number here,
            // keeping integers integral.
            if (a.type == Token::Minus && peek().type == Token::Number) {
                negative = true;
                a = next();
            }
            if (a.type != Token::Number && a.type != Token::String)
                fail(QCoreApplication::translate("Predicate", "expected a literal"), a.pos);
            if (negative)
                a.number = a.number.metaType().id() == QMetaType::LongLong ? QVariant(-a.number.toLongLong())
                                                                           : QVariant(-a.number.toDouble());
            args.push_back(a);
            const Token sep = next();
            if (sep.type == Token::RParen)
                break;
            if (sep.type != Token::Comma)
                fail(QCoreApplication::translate("Predicate", "expected \",\" or \")\""), sep.pos);
        }
        // Both helpers test the index too, so asking for an argument that was not given is simply
        // false.
        auto isNum = [&](size_t k) { return k < args.size() && args[k].type == Token::Number; };
        auto isStr = [&](size_t k) { return k < args.size() && args[k].type == Token::String; };
        if (name == QLatin1String("CAST") && args.size() == 2 && isStr(1)) {
            if (args[1].text == QLatin1String("NSDate") && isNum(0)) {
                // Moves the origin from 2001 to the Unix epoch that Qt counts from. Rounding, not
                // truncating, keeps the milliseconds exact when a product such as secs * 1000
                // lands just below a whole number.
                const double secs = args[0].number.toDouble() + referenceDateOffset;
                return Expression::makeConstant(
                    QDateTime::fromMSecsSinceEpoch(qint64(std::llround(secs * 1000.0)), Qt::UTC));
            }
            if (args[1].text == QLatin1String("NSData") && isStr(0))
                return Expression::makeConstant(QByteArray::fromBase64(args[0].text.toLatin1()));
        }
        // The two names take the same three numbers and differ only in the negative flag, set
        // below.
        if ((name == QLatin1String("RELATIVEDATE") || name == QLatin1String("RELATIVENEGATIVEDATE")) && args.size() == 3
            && isNum(0) && isNum(1) && isNum(2)) {
            RelativeDateValue r;
            r.timeIntervalSinceReferenceDate = args[0].number.toDouble();
            r.timeIntervalSinceNow = args[1].number.toDouble();
            r.dateUnits = args[2].number.toInt();
            r.negative = name == QLatin1String("RELATIVENEGATIVEDATE");
            return Expression::makeConstant(QVariant::fromValue(r));
        }
        if (name == QLatin1String("OBJECTID") && args.size() == 3 && isStr(0) && isNum(1) && isNum(2)) {
            ObjectID id;
            id.entity = args[0].text;
            id.pk = args[1].number.toLongLong();
            id.temporary = args[2].number.toLongLong();
            return Expression::makeConstant(QVariant::fromValue(id));
        }
        // A wrong count, a wrong argument type or an unknown cast target all end up here, and the
        // error points to the function name.
        fail(QCoreApplication::translate("Predicate", "malformed literal"), pos);
    }
};

} // namespace

// Returns the tree, or null after filling in error when the caller passed one. On success error is
// left untouched, so test the returned pointer and not the error.
PredicateNodePtr parsePredicate(const QString &format, const QVariantList &arguments, Error *error)
{
    try {
        Parser parser(format, arguments);
        return parser.parseAll();
    } catch (const ParseError &e) {
        if (error)
            *error = predicateError(QCoreApplication::translate("Predicate",
                "Unable to parse the format \"%1\": %2 at "
                "position %3")
                                        .arg(format, e.reason)
                                        .arg(e.pos));
        return nullptr;
    } catch (const std::bad_alloc &) {
        if (error)
            *error = predicateError(QCoreApplication::translate("Predicate",
                "Unable to parse the format \"%1\": it "
                "is too large")
                                        .arg(format));
        return nullptr;
    }
}

} // namespace predicate
