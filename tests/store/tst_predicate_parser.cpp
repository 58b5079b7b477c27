// The predicate parser on its own: format strings to trees (checked through the canonical format text and through
// equivalence with explicitly bracketed forms), errors with positions, arguments, substitution, the builders, the
// format text and the stored form as round trips, and a little fuzzing.
#include "common/TestEnvironment.h"

#include "store/ManagedObject.h"
#include "store/ObjectID.h"
#include "store/Predicate.h"
#include "store/PredicateNode.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTimeZone>

using predicate::ComparisonOp;
using Kind = Predicate::Node::Kind;

// QtTest runs the private slots in order of declaration, and calls a slot once for each row that
// the slot of the same name with _data sets up. The class has no fields, so the slots share no
// state and can be run singly or reordered. The parser is checked from three sides: by its format
// text, by comparing trees, and by its errors. The later slots lean on parse() to build the trees
// they expect, so a parser fault can show up as failures in the builders or the stored form as
// well.
class TestPredicateParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void canonicalText_data();
    void canonicalText();
    void precedence_data();
    void precedence();
    void errors_data();
    void errors();
    void argumentTypes();
    void substitution();
    void builders();
    void roundTrips_data();
    void roundTrips();
    void storedFormRejectsDamage();
    void storedRelativeDates();
    void fuzz();
};

void TestPredicateParser::canonicalText_data()
{
    // The column names and types have to match the QFETCH calls in canonicalText(). The <<
    // operators chain from left to right on the row, so an empty QVariantList followed by << and a
    // text fills two columns; it does not append the text to the list.
    QTest::addColumn<QString>("format");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QString>("expected");

    QTest::newRow("single =") << "a = 1" << QVariantList {} << "a == 1";
    QTest::newRow("<>") << "a <> 1" << QVariantList {} << "a != 1";
    QTest::newRow("=< and =>") << "a =< 1 AND b => 2" << QVariantList {} << "a <= 1 AND b >= 2";
    // NOT takes only the comparison next to it, then AND binds before OR. The format text puts
    // brackets round the operand of NOT but leaves out the ones precedence makes needless.
    QTest::newRow("&& || !") << "!(a==1) && b==2 || c==3" << QVariantList {} << "NOT (a == 1) AND b == 2 OR c == 3";
    QTest::newRow("keywords any case") << "a == 1 and NoT b == 2 Or c contains 'x'" << QVariantList {}
                                       << "a == 1 AND NOT (b == 2) OR c CONTAINS \"x\"";
    // A real number keeps a decimal point in the format text: 1e3 is written 1000.0, not 1000.
    // Without the point it would read back as an integer, which counts as a different constant
    // (see builders()).
    QTest::newRow("negative and decimal") << "a == -2 OR b == -3.5 OR c == .25 OR d == 1e3" << QVariantList {}
                                          << "a == -2 OR b == -3.5 OR c == 0.25 OR d == 1000.0";
    // These are raw strings, so the \n here is a backslash and an n, which the parser turns into a
    // line break and the format text escapes again. Output is in double quotes, so the apostrophe
    // loses its backslash and the double quotes keep theirs.
    QTest::newRow("escapes in both quotes") << R"(a == 'it\'s' OR b == "say \"hi\" \\ \n")" << QVariantList {}
                                            << R"(a == "it's" OR b == "say \"hi\" \\ \n")";
    QTest::newRow("boolean and nil words")
        << "a == yes OR b == NO OR c == true OR d == FALSE OR e == nil OR f == NULL" << QVariantList {}
        << "a == YES OR b == NO OR c == YES OR d == NO OR e == nil OR f == nil";
    // Arguments are taken from left to right across all kinds of placeholder. %K inserts the text
    // as a key path, hence title without quotes, while %@ makes a constant, hence "x" with them.
    QTest::newRow("%@ %i %d %K") << "%K == %@ AND b == %i AND c == %d" << QVariantList { "title", "x", 3, qint64(-4) }
                                 << "title == \"x\" AND b == 3 AND c == -4";
    QTest::newRow("variable") << "contextID == $CONTEXT_ID" << QVariantList {} << "contextID == $CONTEXT_ID";
    QTest::newRow("key path") << "folders.title == 'Inbox'" << QVariantList {} << "folders.title == \"Inbox\"";
    QTest::newRow("arithmetic precedence")
        << "dueDate - reminder * 60 <= 5" << QVariantList {} << "dueDate - reminder * 60 <= 5";
    // Brackets survive only where dropping them would change the tree: a - (b - c) is not a - b -
    // c, because minus groups to the left.
    QTest::newRow("arithmetic brackets") << "(a + b) * 2 > 3 AND a - (b - c) < 1" << QVariantList {}
                                         << "(a + b) * 2 > 3 AND a - (b - c) < 1";
    QTest::newRow("brackets round a comparison") << "((a == 1))" << QVariantList {} << "a == 1";
    QTest::newRow("IN literal list") << "a IN {1, 'x', nil}" << QVariantList {} << "a IN {1, \"x\", nil}";
    // The explicit QVariant keeps the inner list as one argument, so that a single %@ receives
    // both elements.
    QTest::newRow("IN argument list") << "a IN %@" << QVariantList { QVariant(QVariantList { 1, "b" }) }
                                      << "a IN {1, \"b\"}";
    QTest::newRow("IN string list") << "a in %@" << QVariantList { QVariant(QStringList { "p", "q" }) }
                                    << "a IN {\"p\", \"q\"}";
    QTest::newRow("modifier after space")
        << "(title contains [c] %@) OR (notes contains [c] %@)" << QVariantList { "Ab", "Ab" }
        << "title CONTAINS[c] \"Ab\" OR notes CONTAINS[c] \"Ab\"";
    QTest::newRow("modifiers")
        << "a BEGINSWITH[cd] 'x' AND b ENDSWITH[d] 'y' AND c LIKE[c] '*z?' AND d ==[c] 'w'" << QVariantList {}
        << "a BEGINSWITH[cd] \"x\" AND b ENDSWITH[d] \"y\" AND c LIKE[c] \"*z?\" AND d ==[c] \"w\"";
    QTest::newRow("constant predicates") << "TRUEPREDICATE OR falsepredicate" << QVariantList {}
                                         << "TRUEPREDICATE OR FALSEPREDICATE";
    // Double negation is not simplified; the tree keeps both NOT nodes.
    QTest::newRow("nested not") << "NOT NOT a == 1" << QVariantList {} << "NOT (NOT (a == 1))";
    // The # lets a reserved word serve as a key. It has to stay in the format text, or the output
    // would begin with the keyword IN and not read back.
    QTest::newRow("escaped keyword key") << "#in == 1" << QVariantList {} << "#in == 1";
}

void TestPredicateParser::canonicalText()
{
    QFETCH(QString, format);
    QFETCH(QVariantList, args);
    QFETCH(QString, expected);
    Error error;
    const Predicate p = Predicate::parse(format, args, &error);
    QVERIFY2(!p.isNull(), qPrintable(error.toString()));
    QCOMPARE(p.predicateFormat(), expected);
}

void TestPredicateParser::precedence_data()
{
    // The two columns are compared as trees, not as text, so the brackets may differ as long as
    // the grouping is the same.
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("bracketed");
    QTest::newRow("NOT over AND over OR") << "NOT a == 1 AND b == 2 OR c == 3"
                                          << "((NOT (a == 1)) AND b == 2) OR c == 3";
    QTest::newRow("AND before OR on the right") << "a == 1 OR b == 2 AND c == 3"
                                                << "a == 1 OR (b == 2 AND c == 3)";
    QTest::newRow("chains flatten") << "a == 1 && b == 2 && c == 3"
                                    << "a == 1 AND b == 2 AND c == 3";
    QTest::newRow("product before sum") << "a + b * c == 1"
                                        << "a + (b * c) == 1";
    // With grouping to the right this would be a - (b - c): for 5, 2 and 1 that gives 4, where the
    // correct (5 - 2) - 1 gives 2.
    QTest::newRow("left associative minus") << "a - b - c == 1"
                                            << "(a - b) - c == 1";
    // The brackets round the OR are needed in both columns, since AND binds tighter. Those round
    // the single comparisons make no difference to the tree.
    QTest::newRow("today predicate")
        << "(startDate <= %@ || dueDate <= %@) && (complete==NO) && (deleteOnSync==0) && (isCurrentLocation==YES)"
        << "(startDate <= %@ OR dueDate <= %@) AND complete == NO AND deleteOnSync == 0 AND isCurrentLocation == YES";
}

void TestPredicateParser::precedence()
{
    QFETCH(QString, format);
    QFETCH(QString, bracketed);
    // Each row gets both arguments, though just one row has placeholders. The other rows therefore
    // also rely on surplus arguments not being an error.
    const QVariantList args { 1, 2 };
    const Predicate a = Predicate::parse(format, args);
    const Predicate b = Predicate::parse(bracketed, args);
    // Both results are checked for null first, so that two failed parses can't pass as two equal
    // trees.
    QVERIFY(!a.isNull());
    QVERIFY(!b.isNull());
    QVERIFY2(a == b, qPrintable(a.predicateFormat() + QLatin1String(" / ") + b.predicateFormat()));
}

void TestPredicateParser::errors_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QVariantList>("args");
    // A zero-based character offset into the format. Where the text ends too early it equals the
    // length: "a ==" has four characters and reports 4. A value of -1 means that some position
    // must be given, but not which.
    QTest::addColumn<int>("position");
    QTest::newRow("empty") << "" << QVariantList {} << 0;
    QTest::newRow("missing right side") << "a ==" << QVariantList {} << 4;
    // Reported at the opening quote, not at the end of the text where the closing one was missed.
    QTest::newRow("unterminated string") << "a == 'abc" << QVariantList {} << 5;
    QTest::newRow("unclosed bracket") << "(a == 1" << QVariantList {} << 7;
    // The first %@ uses up the only argument, so the error points at the second placeholder, which
    // starts at offset 17.
    QTest::newRow("missing argument") << "a == %@ AND b == %@" << QVariantList { 1 } << 17;
    QTest::newRow("unknown operator") << "a ~ 1" << QVariantList {} << 2;
    QTest::newRow("trailing text") << "a == 1 b" << QVariantList {} << 7;
    QTest::newRow("unknown modifier") << "a CONTAINS[x] 'y'" << QVariantList {} << 10;
    QTest::newRow("dangling AND") << "a == 1 AND" << QVariantList {} << 10;
    QTest::newRow("no left side") << "== 1" << QVariantList {} << 0;
    QTest::newRow("bare dollar") << "a == $" << QVariantList {} << 5;
    QTest::newRow("%i of a text") << "a == %i" << QVariantList { "abc" } << 5;
    QTest::newRow("unknown specifier") << "a == %s" << QVariantList { "x" } << 5;
    QTest::newRow("keyword as value") << "a == AND" << QVariantList {} << 5;
    // The dot is at 7 and a space at 8, but the error names 9, the start of the next token, where
    // the rest of the key path was expected.
    QTest::newRow("key path ends in dot") << "folders. == 1" << QVariantList {} << 9;
    QTest::newRow("unclosed list") << "a IN {1, 2" << QVariantList {} << 10;
    // Deep nesting has to end in an ordinary error and not in an exhausted stack. The position
    // depends on the parser's depth limit, so the row doesn't fix it.
    QTest::newRow("too deep") << QString(5000, QLatin1Char('(')) + QStringLiteral("a == 1")
            + QString(5000, QLatin1Char(')'))
                              << QVariantList {} << -1;
    // A chain of NOT nests without any brackets, so the depth limit must cover this path too.
    QTest::newRow("deep NOT") << QStringLiteral("NOT ").repeated(5000) + QStringLiteral("a == 1") << QVariantList {}
                              << -1;
}

void TestPredicateParser::errors()
{
    QFETCH(QString, format);
    QFETCH(QVariantList, args);
    QFETCH(int, position);
    Error error;
    const Predicate p = Predicate::parse(format, args, &error);
    QVERIFY(p.isNull());
    QCOMPARE(error.domain(), Error::StoreDomain);
    QCOMPARE(error.code(), int(Error::PredicateInvalid));
    // endsWith compares the whole number: with contains, an expected 2 would also be found in "at
    // position 20". The wording before the position is left free.
    if (position >= 0)
        QVERIFY2(error.localizedDescription().endsWith(QStringLiteral("at position %1").arg(position)),
            qPrintable(error.localizedDescription()));
    else
        QVERIFY(error.localizedDescription().contains(QLatin1String("at position")));
}

void TestPredicateParser::argumentTypes()
{
    const QDateTime when(QDate(2024, 3, 1), QTime(12, 0), QTimeZone::utc());
    // The fields are, in order, timeIntervalSinceReferenceDate, timeIntervalSinceNow, dateUnits
    // and negative; the checks in storedRelativeDates() read them back by name.
    const RelativeDateValue rel { 700000000.0, 86400.0, 0, false };
    ObjectID id;
    id.entity = QStringLiteral("Folders");
    id.pk = 7;
    // The order matches the keys a to i in the format below, and the index passed to constant() is
    // the index in this list.
    const QVariantList args { QStringLiteral("s"), 3, 2.5, true, when, QVariant::fromValue(rel), QVariant(),
        QVariant::fromValue<ManagedObject *>(nullptr), QVariant::fromValue(id) };
    const Predicate p = Predicate::parse(
        QStringLiteral(
            "a == %@ AND b == %@ AND c == %@ AND d == %@ AND e == %@ AND f == %@ AND g == %@ AND h == %@ AND i == %@"),
        args);
    QVERIFY(!p.isNull());
    const auto &children = p.root()->children;
    // Nine comparisons joined by AND give one node with nine children, not a chain of nested
    // pairs. The indexing below depends on that.
    QCOMPARE(children.size(), size_t(9));
    auto constant = [&](int i) { return children[size_t(i)]->rhs->constant; };
    QCOMPARE(constant(0), QVariant(QStringLiteral("s")));
    // The 3 goes in as an int and comes out as LongLong, so an integer argument gets the same type
    // whatever its width was.
    QCOMPARE(constant(1).metaType().id(), int(QMetaType::LongLong));
    QCOMPARE(constant(1).toLongLong(), 3);
    QCOMPARE(constant(2).toDouble(), 2.5);
    // The type is checked as well as the value, because a boolean that turned into the integer 1
    // would be a different constant: a == 1 and a == YES are unequal trees.
    QCOMPARE(constant(3).metaType().id(), int(QMetaType::Bool));
    QCOMPARE(constant(4).toDateTime(), when);
    QCOMPARE(constant(5).value<RelativeDateValue>(), rel);
    QVERIFY(!constant(6).isValid());
    QVERIFY(!constant(7).isValid()); // a null record is nil
    QCOMPARE(constant(8).value<ObjectID>(), id);
    QCOMPARE(children[0]->lhs->kind, predicate::Expression::Kind::KeyPath);
}

void TestPredicateParser::substitution()
{
    const Predicate p = Predicate::parse(QStringLiteral("contextID == $CONTEXT_ID AND folderID IN {$A, 2}"));
    // The names are given without the dollar sign. Substitution also reaches into list literals,
    // as $A inside the braces shows.
    const Predicate bound = p.withSubstitutionVariables({ { "CONTEXT_ID", 5 }, { "A", QStringLiteral("x") } });
    QVERIFY(bound == Predicate::parse(QStringLiteral("contextID == 5 AND folderID IN {'x', 2}")));
    // withSubstitutionVariables() returns a new predicate and leaves the template as it was, so
    // one template can be bound many times.
    QCOMPARE(p.predicateFormat(), QStringLiteral("contextID == $CONTEXT_ID AND folderID IN {$A, 2}"));
    // A variable without a value is no error; it stays in the tree and can be bound later.
    const Predicate partly = p.withSubstitutionVariables({ { "A", 1 } });
    QCOMPARE(partly.predicateFormat(), QStringLiteral("contextID == $CONTEXT_ID AND folderID IN {1, 2}"));
}

void TestPredicateParser::builders()
{
    const Predicate a = Predicate::equals(QStringLiteral("title"), QStringLiteral("Inbox"));
    QVERIFY(a == Predicate::parse(QStringLiteral("title == %@"), { QStringLiteral("Inbox") }));
    const Predicate b = Predicate::parse(QStringLiteral("star == YES"));
    // A null predicate sets no condition, so AND skips it.
    QVERIFY(Predicate::andPredicate({ a, Predicate(), b })
        == Predicate::parse(QStringLiteral("title == 'Inbox' AND star == YES")));
    // With one operand left, the result is that operand itself and not an AND node with a single
    // child, which would be a different tree.
    QVERIFY(Predicate::andPredicate({ Predicate(), a }) == a);
    // An AND of nothing sets no condition and is null, whereas the OR of nothing below has no
    // alternative that could match and is FALSEPREDICATE. Callers that build lists of conditions
    // must keep the two apart.
    QVERIFY(Predicate::andPredicate({}).isNull());
    QVERIFY(Predicate::orPredicate({ a, b }) == Predicate::parse(QStringLiteral("title == 'Inbox' OR star == YES")));
    QVERIFY(Predicate::orPredicate({ a, Predicate() }).isNull()); // an alternative that matches everything
    QCOMPARE(Predicate::orPredicate({}).predicateFormat(), QStringLiteral("FALSEPREDICATE"));
    QVERIFY(Predicate::notPredicate(a) == Predicate::parse(QStringLiteral("NOT title == 'Inbox'")));
    // Equality is strict about the type of a constant and about modifiers: integer 1, real 1.0 and
    // YES are three different values here.
    QVERIFY(Predicate::parse(QStringLiteral("a == 1")) != Predicate::parse(QStringLiteral("a == 1.0")));
    QVERIFY(Predicate::parse(QStringLiteral("a == 1")) != Predicate::parse(QStringLiteral("a == YES")));
    QVERIFY(
        Predicate::parse(QStringLiteral("a CONTAINS 'x'")) != Predicate::parse(QStringLiteral("a CONTAINS[c] 'x'")));
    const Predicate copy = a;
    // isSameObject() tests identity, not content: a copy shares the object, while a second
    // predicate built from the same arguments does not.
    QVERIFY(copy.isSameObject(a));
    QVERIFY(!Predicate::equals(QStringLiteral("title"), QStringLiteral("Inbox")).isSameObject(a));
}

void TestPredicateParser::roundTrips_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QVariantList>("args");
    // The last three digits are 123 milliseconds, so the row fails if either form rounds a date to
    // whole seconds.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1709294400123, QTimeZone::utc());
    ObjectID id;
    id.entity = QStringLiteral("Contexts");
    id.pk = 4;
    QTest::newRow("list queries")
        << "(startDate <= %@ || dueDate <= %@) && (deleteOnSync==NO) && ((complete==YES) || (complete==NO))"
        << QVariantList { when, when };
    QTest::newRow("reminder") << "reminder != 0 AND (dueDate - reminder * 60 <= %@ AND deleteOnSync == NO)"
                              << QVariantList { when };
    QTest::newRow("relative dates") << "dueDate < %@ AND startDate >= %@"
                                    << QVariantList { QVariant::fromValue(
                                                          RelativeDateValue { 7.5e8, 259199.25, 0, false }),
                                           QVariant::fromValue(RelativeDateValue { -1.5, -604800.0, 2, true }) };
    // The text mixes both quotes, a backslash, a tab and a character outside the basic plane,
    // which takes two QChars. The LIKE pattern holds a backslash of its own, which the format text
    // must escape once more without changing the pattern.
    QTest::newRow("strings") << "title ==[cd] %@ OR notes LIKE %@"
                             << QVariantList { "a'b\"c\\ \t\u00e4\U0001F600", "*?\\*" };
    // The integer is -(2^53 + 1), which a double can't hold: a detour through double would give
    // -9007199254740992. The value 0.1 needs enough digits written out to read back as the same
    // double.
    QTest::newRow("numbers") << "a == %@ OR b == %@ OR c == %@ OR d == %@"
                             << QVariantList { qint64(-9007199254740993LL), 0.1, 1e-300, -0.0 };
    // The length is given explicitly because the first byte is zero, and a plain C string would
    // end there.
    QTest::newRow("object id, bytes, nil") << "contexts == %@ OR predicateData == %@ OR folders == nil"
                                           << QVariantList { QVariant::fromValue(id), QByteArray("\x00\xff", 2) };
    QTest::newRow("lists and variables") << "a IN %@ AND b IN {} AND c == $X"
                                         << QVariantList { QVariant(QVariantList { 1, "x", QVariant() }) };
    QTest::newRow("constants and not") << "NOT (TRUEPREDICATE AND NOT FALSEPREDICATE)" << QVariantList {};
}

void TestPredicateParser::roundTrips()
{
    QFETCH(QString, format);
    QFETCH(QVariantList, args);
    const Predicate p = Predicate::parse(format, args);
    QVERIFY(!p.isNull());

    Error error;
    // No arguments are passed here, so the format text has to carry every value itself, including
    // dates, object ids and bytes.
    const Predicate reparsed = Predicate::parse(p.predicateFormat(), {}, &error);
    QVERIFY2(reparsed == p, qPrintable(p.predicateFormat() + QLatin1String(" -> ") + error.toString()));

    const QByteArray stored = p.serialize();
    const Predicate restored = Predicate::deserialize(stored, &error);
    QVERIFY2(restored == p, qPrintable(error.toString()));
    // Comparing the bytes as well makes sure that loading and saving a predicate again does not
    // alter its stored form.
    QCOMPARE(restored.serialize(), stored); // stable
}

void TestPredicateParser::storedFormRejectsDamage()
{
    // The sample combines a text, a modifier, a list, arithmetic and a relative date, so that the
    // cuts and changed bytes below hit many kinds of node.
    const QByteArray good = Predicate::parse(QStringLiteral("title CONTAINS[c] %@ AND (a IN {1, 2} OR b - 1 > %@)"),
        { QStringLiteral("task"), QVariant::fromValue(RelativeDateValue { 1, 2, 1, true }) })
                                .serialize();
    QVERIFY(!Predicate::deserialize(good).isNull());
    // Every truncation, garbage, a wrong magic or version, trailing bytes.
    QList<QByteArray> damaged { QByteArray(), QByteArray("garbage"), good + QByteArray("x") };
    // The loop stops one short of the full size, as the complete data is valid. At n = 0 it adds
    // an empty array.
    for (int n = 0; n < good.size(); ++n)
        damaged << good.left(n);
    QByteArray magic = good;
    magic[0] = 'X';
    QByteArray version = good;
    version[5] = char(99);
    damaged << magic << version;
    // A list claiming four billion elements must be refused, not allocated.
    QByteArray huge = Predicate::parse(QStringLiteral("a IN {1}")).serialize();
    // Finds the first four bytes that read as a big-endian 1, the count of the one-element list.
    // The lengths are explicit since the pattern begins with zero bytes, and the check below stops
    // the test if indexOf() found nothing and returned -1.
    const int countAt = huge.indexOf(QByteArray("\x00\x00\x00\x01", 4));
    QVERIFY(countAt > 0);
    huge.replace(countAt, 4, QByteArray("\xff\xff\xff\xff", 4));
    damaged << huge;
    // The fixed seed repeats the same changes on each run, so a failure can be reproduced.
    QRandomGenerator rng(42);
    for (int i = 0; i < 300; ++i) {
        QByteArray flipped = good;
        flipped[rng.bounded(int(flipped.size()))] = char(rng.bounded(256));
        Error error;
        const Predicate p = Predicate::deserialize(flipped, &error);
        // A changed byte may still give a valid predicate, for instance a different letter in a
        // text, or may even equal the old one. So these samples are not in the damaged list; the
        // rule is just that a result is null exactly when an error is set.
        QVERIFY(p.isNull() == !error.isNull()); // either a predicate or an error, never a crash
    }
    for (const QByteArray &data : std::as_const(damaged)) {
        Error error;
        QVERIFY(Predicate::deserialize(data, &error).isNull());
        QCOMPARE(error.code(), int(Error::PredicateInvalid));
    }
}

void TestPredicateParser::storedRelativeDates()
{
    // The intervals lie a few milliseconds or less off whole days: 259199.997 is just under 3 *
    // 86400 = 259200, and -1209600.001 just beyond 14 days back. Rounding to seconds would show
    // up.
    const RelativeDateValue future { 757382400.0, 259199.997, 0, false };
    const RelativeDateValue past { 756000000.0, -1209600.001, 1, true };
    const Predicate p = Predicate::parse(QStringLiteral("dueDate <= %@ AND startDate >= %@"),
        { QVariant::fromValue(future), QVariant::fromValue(past) });
    const QByteArray stored = p.serialize();
    // The archive names its fields and the kind of each value (QDataStream writes texts as UTF-16 big-endian).
    for (const char *name :
        { "timeIntervalSinceNow", "timeIntervalSinceReferenceDate", "dateUnits", "RelativeNegativeDate" }) {
        // Builds the UTF-16 big-endian form of an ASCII name, a zero byte before each character:
        // "d" becomes 00 64. The zero is added as a QByteArray of length one because the literal
        // "\0" would append nothing.
        QByteArray utf16;
        for (const char *c = name; *c; ++c)
            utf16 += QByteArray(1, '\0') + QByteArray(1, *c);
        QVERIFY2(stored.contains(utf16), name);
    }
    const Predicate back = Predicate::deserialize(stored);
    QVERIFY(back == p);
    const auto &c = back.root()->children;
    // The fields are read one by one in addition to the tree comparison, so a failure names the
    // field that was lost. The children keep the order of the format, dueDate first.
    const auto a = c[0]->rhs->constant.value<RelativeDateValue>();
    const auto b = c[1]->rhs->constant.value<RelativeDateValue>();
    QCOMPARE(a.negative, false);
    QCOMPARE(b.negative, true);
    QCOMPARE(a.timeIntervalSinceNow, 259199.997);
    QCOMPARE(b.timeIntervalSinceReferenceDate, 756000000.0);
    QCOMPARE(b.dateUnits, 1);
}

namespace {
// A random well-formed format over the whole syntax, so that mutations of it reach deep into the parser.
QString randomFormat(QRandomGenerator &rng, int depth)
{
    static const QStringList values { "1", "-2.5", "'x'", "\"y\\\"\"", "YES", "nil", "%@", "%i", "$V", "{1, 'a'}",
        "b.c", "a * 2 + 1", "(a - 1) / 3", "CAST(5.0, \"NSDate\")" };
    static const QStringList ops { "==", "=", "!=", "<>", "<", "<=", ">", ">=", "CONTAINS", "BEGINSWITH[c]",
        "LIKE [cd]", "IN", "ENDSWITH" };
    // Beyond depth 3 only a plain comparison is possible, which ends the recursion; a format has
    // at most 2^4 = 16 comparisons. Above that, 0 and 4 both lead to the default branch, so two
    // draws in five stop early.
    const int pick = depth > 3 ? 0 : rng.bounded(5);
    switch (pick) {
    case 1:
        return randomFormat(rng, depth + 1) + (rng.bounded(2) ? " AND " : " || ") + randomFormat(rng, depth + 1);
    case 2:
        return (rng.bounded(2) ? "NOT " : "!") + randomFormat(rng, depth + 1);
    case 3:
        return "(" + randomFormat(rng, depth + 1) + ")";
    default:
        return (rng.bounded(2) ? QStringLiteral("a") : QStringLiteral("%K")) + " "
            + ops.at(rng.bounded(int(ops.size()))) + " " + values.at(rng.bounded(int(values.size())));
    }
}
} // namespace

void TestPredicateParser::fuzz()
{
    QRandomGenerator rng(20240301);
    // Texts stand first and third because %K needs a text and %i a number: "%K == %i AND %K == %i"
    // takes title, 1, k and 2. Other mixes can run into a wrong type or run out of arguments,
    // which exercises the error paths.
    const QVariantList args { QStringLiteral("title"), 1, QStringLiteral("k"), 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    int parsed = 0;
    for (int i = 0; i < 4000; ++i) {
        QString format;
        switch (i % 3) {
        case 0: { // random characters
            const int n = rng.bounded(1, 40);
            // Odd rounds draw ASCII, which hits the syntax more often. Even rounds go up to just
            // below 0xD800, where the surrogates start, so the text contains no half of a
            // surrogate pair.
            for (int k = 0; k < n; ++k)
                format += QChar(char16_t(rng.bounded(i % 2 ? 128 : 0xD800)));
            break;
        }
        case 1:
            format = randomFormat(rng, 0);
            break;
        default: { // a well-formed format with a few characters deleted, duplicated or replaced
            format = randomFormat(rng, 0);
            // Makes one to three edits. The check for an empty text is needed since deletions can
            // use up a short format and leave no position to pick.
            for (int k = rng.bounded(1, 4); k > 0 && !format.isEmpty(); --k) {
                const int at = rng.bounded(int(format.size()));
                switch (rng.bounded(3)) {
                case 0:
                    format.remove(at, 1);
                    break;
                case 1:
                    format.insert(at, format.at(at));
                    break;
                default:
                    format[at] = QChar(char16_t(rng.bounded(32, 127)));
                }
            }
        }
        }
        Error error;
        const Predicate p = Predicate::parse(format, args, &error);
        // A refusal is a valid outcome, but it has to come with a position; nothing is left to
        // round-trip then.
        if (p.isNull()) {
            QVERIFY2(error.localizedDescription().contains(QLatin1String("at position")), qPrintable(format));
            continue;
        }
        ++parsed;
        // Whatever parses has a format text that parses back to the same tree, and a stored form that does.
        const Predicate again = Predicate::parse(p.predicateFormat(), {}, &error);
        // Both the original and its format text are printed on failure, as random input can't be
        // looked up in a table of rows.
        QVERIFY2(again == p, qPrintable(format + QLatin1String(" -> ") + p.predicateFormat()));
        QVERIFY(Predicate::deserialize(p.serialize()) == p);
    }
    // Keeps the loop from passing for nothing: a parser that refused everything would never reach
    // the round-trip checks. About 1333 of the 4000 formats come unaltered from randomFormat(), so
    // more than 1000 successes is within reach.
    QVERIFY(parsed > 1000);
}

// The class is declared in a source file, so the moc output has to be included here after it;
// without that the meta-object code for Q_OBJECT is missing and the test doesn't link.
BREVION_TEST_MAIN_CORE(TestPredicateParser)
#include "tst_predicate_parser.moc"
