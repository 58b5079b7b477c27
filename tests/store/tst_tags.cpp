// Tag lookups (exact, prefix, the title index) and the tag-set and number converters.
#include "StoreStackFixture.h"

#include "store/DataUtilities.h"
#include "store/Tags.h"
#include "store/Tasks.h"
#include "store/ValueTransformer.h"

#include <QTest>

namespace {
// The new tag stays unsaved. Tests that need it in the file call f.save() themselves, which lets
// them check lookups before and after a save.
Tags *tag(StoreStackFixture &f, const QString &title)
{
    auto *t = f.moc()->insertNew<Tags>();
    t->setTitle(title);
    return t;
}

// Sorting makes the comparison independent of fetch order. The sort is case-sensitive, so "Errand"
// comes before "errands".
QStringList titles(const QList<Tags *> &tags)
{
    QStringList out;
    for (Tags *t : tags)
        out << t->title();
    out.sort();
    return out;
}
} // namespace

// Tests that touch records each build their own StoreStackFixture with its own name, so tags from
// one test don't turn up in the lookups of another.
class TestTags : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void exactLookupAndCaseInsensitiveCompletion()
    {
        StoreStackFixture f(QStringLiteral("lookup"));
        Tags *errand = tag(f, QStringLiteral("Errand"));
        tag(f, QStringLiteral("errands"));
        tag(f, QStringLiteral("Home"));
        f.moc()->insertNew<Tags>(); // untitled
        // Unsaved tags are found, as a word typed a moment ago must be.
        QCOMPARE(DataUtilities::getTagByName(QStringLiteral("Errand")), errand);
        // The exact lookup respects case: "errand" equals neither "Errand" nor "errands". The
        // completion below ignores case, so "err" finds both.
        QVERIFY(!DataUtilities::getTagByName(QStringLiteral("errand")));
        QCOMPARE(titles(*DataUtilities::getTagsBySubstring(QStringLiteral("err"))),
            QStringList({ QStringLiteral("Errand"), QStringLiteral("errands") }));
        // The context argument can be left out, as in the call above; passing the fixture's
        // context searches the same tags.
        QCOMPARE(titles(*DataUtilities::getTagsBySubstring(QStringLiteral("HO"), f.moc())),
            QStringList { QStringLiteral("Home") });
        QVERIFY(DataUtilities::getTagsBySubstring(QStringLiteral("x"))->isEmpty());
        QVERIFY(f.save());

        // Of two tags with one title the later one is the answer.
        Tags *second = tag(f, QStringLiteral("Home"));
        QVERIFY(f.save());
        // Both tags have the same title, so the pointers are compared to tell which one was
        // returned.
        QCOMPARE(DataUtilities::getTagByName(QStringLiteral("Home")), second);
        QVERIFY(f.presenter.errors.isEmpty());
    }

    void awkwardTitlesMatchLiterally_data()
    {
        // Each row runs the test function once. The titles contain characters that would change
        // the meaning of a query if they were pasted into its text.
        QTest::addColumn<QString>("title");
        QTest::newRow("quotes and backslash") << QStringLiteral("a'b\"c\\");
        // Inside a quoted literal this would close the quote and add a condition that is true for
        // every record.
        QTest::newRow("predicate injection") << QStringLiteral("') OR 1=1 --");
        QTest::newRow("format specifier") << QStringLiteral("%@ %K");
        // "*" and "?" are wildcards in predicate patterns, "%" and "_" in SQL LIKE, so both kinds
        // are covered.
        QTest::newRow("wildcards") << QStringLiteral("*?%_");
        // Read as a predicate, this would match the tag "x" that the test adds as a decoy.
        QTest::newRow("keywords") << QStringLiteral("title == \"x\" OR TRUEPREDICATE");
        QTest::newRow("unicode") << QStringLiteral("Überweisung ✓");
    }
    void awkwardTitlesMatchLiterally()
    {
        QFETCH(QString, title);
        StoreStackFixture f(QStringLiteral("awkward"));
        Tags *awkward = tag(f, title);
        tag(f, QStringLiteral("x"));
        tag(f, QStringLiteral("a"));
        // Starts with the title without being equal to it: the completion must return it and the
        // exact lookup must not.
        tag(f, title + QStringLiteral(" more"));
        QVERIFY(f.save());
        QCOMPARE(DataUtilities::getTagByName(title), awkward);
        QCOMPARE(
            titles(*DataUtilities::getTagsBySubstring(title)), QStringList({ title, title + QStringLiteral(" more") }));
        // Two characters must find just the title and its longer sibling. For the wildcard row
        // they are "*?", which as a pattern would match any non-empty title and give 4 tags
        // instead of 2.
        QCOMPARE(DataUtilities::getTagsBySubstring(title.left(2))->size(), 2);
        QVERIFY(f.presenter.errors.isEmpty());
    }

    void titleIndexIgnoresDeletedTagsAndLaterWins()
    {
        StoreStackFixture f(QStringLiteral("index"));
        tag(f, QStringLiteral("work"));
        Tags *later = tag(f, QStringLiteral("work"));
        Tags *gone = tag(f, QStringLiteral("old"));
        QVERIFY(f.save());
        // Marked after the save and not saved again, so the index has to take the pending state
        // into account.
        gone->setDeleted(true);
        f.moc()->insertNew<Tags>(); // untitled: not indexed
        const auto index = DataUtilities::getTags(f.moc());
        QVERIFY(index.has_value());
        // A single key shows three things: the two "work" tags share one entry, "old" is left out,
        // and the untitled tag adds no empty key.
        QCOMPARE(index->keys(), QList<QString> { QStringLiteral("work") });
        QCOMPARE(index->value(QStringLiteral("work")), later);
    }

    void taskTagSetsRoundTrip()
    {
        StoreStackFixture f(QStringLiteral("task-tags"));
        auto *task = f.moc()->insertNew<Tasks>();
        Tags *a = tag(f, QStringLiteral("a"));
        Tags *b = tag(f, QStringLiteral("b"));
        QVERIFY(task->tags().isEmpty());
        task->setTags({ a, b });
        QVERIFY(f.save());
        f.reopen();
        // The records are fetched anew after reopen() and compared by title; the pointers obtained
        // before it are not used again.
        auto *reloaded = recordCast<Tasks>(f.all(QStringLiteral("Tasks")).first());
        QCOMPARE(titles(reloaded->tags()), QStringList({ QStringLiteral("a"), QStringLiteral("b") }));
        // Clearing the set has to reach the file as well, which the second save and reopen check.
        reloaded->setTags({});
        QVERIFY(f.save());
        f.reopen();
        reloaded = recordCast<Tasks>(f.all(QStringLiteral("Tasks")).first());
        QVERIFY(reloaded->tags().isEmpty());
        QCOMPARE(f.all(QStringLiteral("Tags")).size(), 2); // the tags themselves stay
    }

    void tagTransformer()
    {
        // Registration comes before the lookup by name, because a name that isn't registered
        // yields null.
        ValueTransformer::registerStoreTransformers();
        auto t = ValueTransformer::transformer(QStringLiteral("TagTransformer"));
        QVERIFY(t);
        QVERIFY(t->allowsReverseTransformation());
        StoreStackFixture f(QStringLiteral("transformer"));
        auto *task = f.moc()->insertNew<Tasks>();
        Tags *a = tag(f, QStringLiteral("a"));
        Tags *b = tag(f, QStringLiteral("b"));
        task->setTags({ a, b });

        // Forward from the task's to-many value and from a set.
        const QVariantList tokens = t->transformedValue(task->value(QStringLiteral("tags"))).toList();
        // A failed QCOMPARE leaves the function, so this check also guards the two at() calls
        // below.
        QCOMPARE(tokens.size(), 2);
        // Collected into a set because the order of the task's tags isn't part of what is tested.
        QSet<ManagedObject *> members { tokens.at(0).value<ManagedObject *>(), tokens.at(1).value<ManagedObject *>() };
        QCOMPARE(members, (QSet<ManagedObject *> { a, b }));
        QCOMPARE(t->transformedValue(QVariant::fromValue(QSet<ManagedObject *> { a })).toList().size(), 1);
        // A value that is no collection of records comes back as a list with that one value.
        QCOMPARE(t->transformedValue(QStringLiteral("loose")).toList(), QVariantList { QStringLiteral("loose") });
        // Null and empty are kept apart: a null value stays null, while an empty list gives an
        // empty list.
        QVERIFY(t->transformedValue(QVariant()).isNull());
        QCOMPARE(t->transformedValue(QVariant::fromValue(QList<ManagedObject *>())).toList().size(), 0);

        // Reverse: a list of records is a set; duplicates collapse.
        const QVariant set = t->reverseTransformedValue(QVariantList { QVariant::fromValue<ManagedObject *>(a),
            QVariant::fromValue<ManagedObject *>(a), QVariant::fromValue<ManagedObject *>(b) });
        // The list a, a, b becomes the set of a and b. Its items were wrapped as ManagedObject
        // pointers, the same type that is read back here.
        QCOMPARE(set.value<QSet<ManagedObject *>>(), (QSet<ManagedObject *> { a, b }));
        QVERIFY(t->reverseTransformedValue(QVariant()).isNull());
        QCOMPARE(t->reverseTransformedValue(QVariantList {}).value<QSet<ManagedObject *>>().size(), 0);
    }

    void stringNumberTransformer_data()
    {
        // The column names and types must match the QFETCH calls in the test function. The rows
        // describe reading a whole number from the start of a text, with 0 when there is none.
        QTest::addColumn<QString>("text");
        QTest::addColumn<qlonglong>("number");
        QTest::newRow("digits") << "42" << 42LL;
        QTest::newRow("trailing text") << "15 minutes" << 15LL;
        QTest::newRow("no digits") << "soon" << 0LL;
        QTest::newRow("empty") << "" << 0LL;
        QTest::newRow("leading spaces") << "  7" << 7LL;
        QTest::newRow("negative") << "-12abc" << -12LL;
        QTest::newRow("plus") << "+3" << 3LL;
        // A sign counts only when a digit follows directly, so the space ends the number before it
        // has begun.
        QTest::newRow("sign then space") << "- 3" << 0LL;
        // Reading stops at the point: 2.75 gives 2 and isn't rounded to 3.
        QTest::newRow("decimal") << "2.75" << 2LL;
        // Out-of-range numbers are clamped to the nearest limit instead of wrapping round or
        // falling back to 0.
        QTest::newRow("too big") << "99999999999999999999999" << std::numeric_limits<qlonglong>::max();
        QTest::newRow("too small") << "-99999999999999999999999" << std::numeric_limits<qlonglong>::min();
        // Its magnitude is one more than the largest positive value, so it can't be read as a
        // positive number first and negated afterwards.
        QTest::newRow("int64 min") << "-9223372036854775808" << std::numeric_limits<qlonglong>::min();
        QTest::newRow("arabic-indic digits are not ASCII digits") << QStringLiteral("\u0663") << 0LL;
    }
    void stringNumberTransformer()
    {
        QFETCH(QString, text);
        QFETCH(qlonglong, number);
        BVNStringNumberValueTransformer t;
        QCOMPARE(t.reverseTransformedValue(text).toLongLong(), number);
        // Going forward gives the plain decimal form, so the text isn't restored: "15 minutes"
        // becomes 15 and then "15".
        QCOMPARE(t.transformedValue(number).toString(), QString::number(number));
    }

    void stringNumberTransformerEmptyValues()
    {
        BVNStringNumberValueTransformer t;
        QVERIFY(t.transformedValue(QVariant()).isNull());
        // A null value stays null, unlike the empty string in the rows above, which gives 0.
        QVERIFY(t.reverseTransformedValue(QVariant()).isNull());
        // A plain int is accepted too, not just the qlonglong used in the rows.
        QCOMPARE(t.transformedValue(30).toString(), QStringLiteral("30"));
        QVERIFY(!ValueTransformer::transformer(QStringLiteral("NoSuchTransformer")));
    }
};

BREVION_TEST_MAIN_CORE(TestTags)
#include "tst_tags.moc"
