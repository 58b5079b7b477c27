// The source-list item model on a real store, without a window, under QAbstractItemModelTester: the fixed rows, the
// groups' records in title order, resets only when a group changes, the roles, renaming and the cells' changes.
#include "ViewControllers/SourceListModel.h"
#include "common/TestEnvironment.h"
#include "store/StoreStackFixture.h"

#include "store/Clock.h"
#include "store/ManagedObject.h"
#include "store/ManagedObjectContext.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

// Puts records into a real store and reads them back through the model's indexes, custom roles and
// lookups by OutlineItem, with a model tester attached so that inconsistent indexes or signals
// fail the test too. A model built before the records takes them in through fetchGroups and
// setGroups; one built after the save already has them. The two tests each make their own store
// and model, and the clock, which one of them sets, is put back after each.
class TestSourceListModel : public QObject
{
    Q_OBJECT

    static ManagedObject *record(ManagedObjectContext *moc, const char *entity, const char *title)
    {
        // The record is only pending until the caller saves, so further attributes can be set on
        // the returned pointer first, as the archived folder does.
        ManagedObject *r = moc->insertNewObject(QString::fromLatin1(entity));
        r->setValue(QStringLiteral("title"), QString::fromLatin1(title));
        return r;
    }
    static QStringList childTitles(const SourceListModel &model, int group)
    {
        QStringList titles;
        // A group's children hang from its top-level row, so this index is the parent for both the
        // count and the lookups.
        const QModelIndex header = model.index(group, 0);
        for (int r = 0; r < model.rowCount(header); ++r)
            titles << model.index(r, 0, header).data().toString();
        return titles;
    }

private Q_SLOTS:
    // Runs after a failed test too, so a date pinned by one test can't reach the next.
    void cleanup() { Clock::reset(); }

    void rowsGroupsAndResets()
    {
        StoreStackFixture s(QStringLiteral("model"));
        SourceListModel model(s.moc());
        // Declared after the model, so it is destroyed before the model it watches.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QStringList top;
        for (int r = 0; r < model.rowCount(); ++r)
            top << model.index(r, 0).data().toString();
        QCOMPARE(top,
            (QStringList {
                "Today", "Inbox", "Location", "Trash", "FOLDERS", "CONTEXTS", "SMART FOLDERS", "ARCHIVED FOLDERS" }));
        // A group with no records keeps its header row and simply has no children.
        QCOMPARE(model.rowCount(model.index(SourceListModel::FoldersRow, 0)), 0);

        ManagedObjectContext *moc = s.moc();
        // Inserted in the reverse of title order, so the expected "Apple", "banana" can't come
        // from insertion order.
        record(moc, "Folders", "banana");
        ManagedObject *apple = record(moc, "Folders", "Apple");
        record(moc, "Folders", "Old")->setValue(QStringLiteral("archived"), 1);
        // A folder marked for deletion must turn up in neither the folders nor the archived group.
        record(moc, "Folders", "Gone")->setValue(QStringLiteral("markedForDeletion"), 1);
        record(moc, "Contexts", "office");
        record(moc, "SmartFolder", "Starred");
        QVERIFY(s.save());

        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        // All four groups go from empty to filled, yet that makes one reset, not one for each
        // group.
        QVERIFY(model.setGroups(model.fetchGroups()));
        QCOMPARE(resets.size(), 1);
        QVERIFY(!model.setGroups(model.fetchGroups())); // nothing changed: no reset
        QCOMPARE(resets.size(), 1);
        QCOMPARE(childTitles(model, SourceListModel::FoldersRow), (QStringList { "Apple", "banana" }));
        QCOMPARE(childTitles(model, SourceListModel::ContextsRow), QStringList { "office" });
        QCOMPARE(childTitles(model, SourceListModel::SmartFoldersRow), QStringList { "Starred" });
        QCOMPARE(childTitles(model, SourceListModel::ArchivedRow), QStringList { "Old" });

        const QModelIndex appleRow = model.indexForItem(OutlineItem(apple));
        QCOMPARE(appleRow.parent(), model.index(SourceListModel::FoldersRow, 0));
        QCOMPARE(appleRow.data(SourceListModel::ObjectRole).value<ManagedObject *>(), apple);
        QCOMPARE(appleRow.data(SourceListModel::TipKindRole).toInt(), 4);
        QVERIFY(appleRow.flags() & Qt::ItemIsEditable);
        QVERIFY(!(model.index(SourceListModel::TodayRow, 0).flags() & Qt::ItemIsEditable));
        QVERIFY(model.index(SourceListModel::ContextsRow, 0).data(SourceListModel::IsGroupRole).toBool());
        QCOMPARE(model.itemForIndex(model.index(SourceListModel::TrashRow, 0)).string, QStringLiteral("Trash"));
        // The Today row's icon follows the date.
        Clock::setNow(QDateTime(QDate(2026, 5, 1), QTime(0, 0, 1)));
        // The day of the month, 1 here, picks the image, and the new day must show without the
        // model being told of it.
        QCOMPARE(model.index(SourceListModel::TodayRow, 0).data(SourceListModel::ImageNameRole).toString(),
            QStringLiteral("today_1.png"));
    }

    void renameAndCells()
    {
        StoreStackFixture s(QStringLiteral("rename"));
        ManagedObject *work = record(s.moc(), "Folders", "Work");
        QVERIFY(s.save());
        // Built after the save, so the record has a row without a call to setGroups.
        SourceListModel model(s.moc());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const QModelIndex row = model.indexForItem(OutlineItem(work));
        QVERIFY(row.isValid());
        QVERIFY(model.setData(row, QStringLiteral("Office")));
        QCOMPARE(work->value(QStringLiteral("title")).toString(), QStringLiteral("Office"));
        QVERIFY(!model.setData(row, QString())); // a record keeps a title
        // A fixed row has no record whose title could take the new text, so the edit is refused.
        QVERIFY(!model.setData(model.index(SourceListModel::InboxRow, 0), QStringLiteral("Mail")));

        // Created after the renaming, so the count below holds only the signal for the cell.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // The cell is handed out by reference, and writing to it announces nothing: emitRowChanged
        // has to follow for views to repaint the row.
        OutlineCellState &cell = model.cell(OutlineItem(work));
        cell.hasBadge = true;
        cell.badgeCount = 3;
        model.emitRowChanged(OutlineItem(work));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().first().value<QModelIndex>(), row);
        QCOMPARE(row.data(SourceListModel::BadgeCountRole).toInt(), 3);
        // A record that left the context leaves its cell behind.
        model.forgetRecords({ work });
        // With the stored cell dropped, the count reads 0 again instead of the 3 set above.
        QCOMPARE(model.cellState(OutlineItem(work)).badgeCount, 0);
    }
};

BREVION_TEST_MAIN_CORE(TestSourceListModel)
#include "tst_sourcelistmodel.moc"
