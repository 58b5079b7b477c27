// The source-list cell: badge geometry, title area, colours by window/focus/highlight state, the 20-point icon,
// group cells, what actually lands in the pixels, and the icon files in the resources.
#include "ViewControllers/ImageAndTextCell.h"
#include "common/TestEnvironment.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTreeView>

// Checks the source-list cell in three layers: the rectangles and colours it computes, the pixels
// it paints, and the cells a delegate builds from model roles. Qt Test runs each _data slot first
// and then its partner once per row, with QFETCH pulling the columns by name. The slots share no
// members, so each builds its own cells and they can run in any order. The later slots lean on the
// same geometry as the earlier ones, so a changed inset tends to show up in several of them.
class TestShellCell : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void badgeGeometry_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one digit") << 7;
        QTest::newRow("four digits") << 1234;
        // The minus sign counts towards the text width, so this row may take the other width
        // branch from a bare digit.
        QTest::newRow("negative") << -3;
    }
    void badgeGeometry()
    {
        QFETCH(int, count);
        ImageAndTextCell cell;
        cell.setBadgeCount(count);
        const QRect interior(30, 10, 200, 20);
        const auto g = cell.badgeGeometry(interior);
        // Measured in the application font, so the expected width follows the font in use instead
        // of being a fixed number.
        const qreal n = QFontMetricsF(QApplication::font()).horizontalAdvance(QString::number(count));
        // Text at least 8 wide gets 6 of padding, with the fraction cut off: an advance of 27.5
        // gives 33. Narrower text gets a fixed 20. The width is therefore not monotonic: an
        // advance of 10 gives 16, less than the fixed one.
        if (n >= 8) {
            QCOMPARE(g.width, int(n + 6));
            QCOMPARE(g.textLeft, g.left + 4);
        } else {
            QCOMPARE(g.width, 20);
            QCOMPARE(g.textLeft, g.left + 6);
        }
        // The badge hangs from the right edge with a gap of 5: at width 20 its left is 230 - 5 -
        // 20 = 205.
        QCOMPARE(g.left, 30 + 200 - 5 - g.width);
        QCOMPARE(g.top, 13);
        QCOMPARE(g.rect().height(), 14);
        // With the badge the title keeps clear of it; without, it has the whole width, one point lower.
        QCOMPARE(cell.interiorTitleRect(interior), QRect(31, 15, 200 - g.width - 13, 20));
        // Has to be switched off explicitly: after setBadgeCount alone the title rectangle above
        // already made room for the badge. At badge width 20 that title ran from 31 to 198, 7
        // short of the badge at 205.
        cell.setHasBadge(false);
        QCOMPARE(cell.interiorTitleRect(interior), QRect(30, 11, 200, 20));
    }

    void sevenIsTwentyWideAndThousandsGrow()
    {
        ImageAndTextCell cell;
        cell.setBadgeCount(7);
        // Holds for a digit narrower than 8, which takes the fixed width; a much wider font would
        // fail here.
        QCOMPARE(cell.badgeGeometry(QRect(0, 0, 100, 20)).width, 20);
        cell.setBadgeCount(1234);
        QVERIFY(cell.badgeGeometry(QRect(0, 0, 100, 20)).width > 20);
    }

    void badgeColours_data()
    {
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("focus");
        QTest::addColumn<bool>("highlighted");
        QTest::addColumn<QColor>("fill");
        QTest::addColumn<QColor>("number");
        const QColor disabled(Qt::darkGray);
        const QColor focused = QColor::fromRgbF(0.53f, 0.6f, 0.74f);
        const QColor unfocused = QColor::fromRgbF(0.53f, 0.6f, 0.84f);
        // Highlight wins over focus: the fill is white with or without it.
        QTest::newRow("focused, highlighted") << true << true << true << QColor(Qt::white) << QColor(Qt::black);
        QTest::newRow("focused") << true << true << false << focused << QColor(Qt::black);
        QTest::newRow("highlighted") << true << false << true << QColor(Qt::white) << QColor(Qt::black);
        QTest::newRow("plain") << true << false << false << unfocused << QColor(Qt::black);
        // In a hidden window a highlighted badge keeps its white fill, and only the number changes
        // to the disabled colour handed in by the caller.
        QTest::newRow("hidden, highlighted") << false << true << true << QColor(Qt::white) << disabled;
        QTest::newRow("hidden, highlighted, no focus") << false << false << true << QColor(Qt::white) << disabled;
        // Focus is set here, yet the unfocused fill is expected: focus counts only while the
        // window is visible.
        QTest::newRow("hidden") << false << true << false << unfocused << QColor(Qt::black);
    }
    void badgeColours()
    {
        QFETCH(bool, visible);
        QFETCH(bool, focus);
        QFETCH(bool, highlighted);
        QFETCH(QColor, fill);
        QFETCH(QColor, number);
        const auto colors = ImageAndTextCell::badgeColors(visible, focus, highlighted, QColor(Qt::darkGray));
        QCOMPARE(colors.fill, fill);
        QCOMPARE(colors.number, number);
    }

    void imageAndTitleArea()
    {
        ImageAndTextCell cell;
        cell.setTitle(QStringLiteral("Errands"));
        // A title without an image makes a group cell; the checks below show that adding an image,
        // or having no title either, ends that.
        QVERIFY(cell.isGroupCell());
        QCOMPARE(cell.titleRectForBounds(QRect(0, 0, 200, 24)), QRect(5, 2, 197, 20));
        QImage big(64, 64, QImage::Format_ARGB32);
        big.fill(Qt::red);
        // Deliberately larger than the icon area, to show that the cell reports 20 by 20 whatever
        // the source size.
        cell.setImage(QIcon(QPixmap::fromImage(big)));
        QVERIFY(!cell.isGroupCell());
        QCOMPARE(cell.imageSize(), QSize(20, 20));
        // The icon moves the left edge by 20 and takes the same 20 off the width, so the right
        // edge stays at 202 in both cases.
        QCOMPARE(cell.titleRectForBounds(QRect(0, 0, 200, 24)), QRect(25, 2, 177, 20));
        // Lower edge at y - 1 + ceil((24 + 20) / 2) = 21.
        QCOMPARE(cell.imageRectForFrame(QRect(0, 0, 200, 24)), QRect(3, 1, 20, 20));
        QCOMPARE(cell.interiorFrameForFrame(QRect(0, 0, 200, 24)), QRect(25, 2, 177, 20));
        const QFontMetrics metrics(cell.font());
        QCOMPARE(cell.cellSize(),
            QSize(metrics.horizontalAdvance(QStringLiteral("Errands")) + 3 + 20, metrics.height() + 3 + 20));
        ImageAndTextCell empty;
        QVERIFY(!empty.isGroupCell());
    }

    void paintsBadgeIconAndNothingForAnEmptyCell()
    {
        ImageAndTextCell cell;
        cell.setTitle(QStringLiteral("Inbox"));
        cell.setBadgeCount(5);
        QImage green(20, 20, QImage::Format_ARGB32);
        green.fill(Qt::green);
        cell.setImage(QIcon(QPixmap::fromImage(green)));
        QImage canvas(240, 24, QImage::Format_ARGB32);
        canvas.fill(Qt::white);
        {
            // The block ends the painter, so drawing is finished before the pixels are read.
            QPainter painter(&canvas);
            ImageAndTextCell::DrawState state;
            state.listHasFocus = true;
            cell.drawWithFrame(&painter, canvas.rect(), state);
        }
        // The icon covers x 3 to 22 and y 1 to 20 in a 24-high frame, so this point lies well
        // inside it.
        QCOMPARE(canvas.pixelColor(10, 10), QColor(Qt::green));
        // The badge is placed within the interior left over after the icon, not within the whole
        // frame; passing canvas.rect() would give another position.
        const auto g = cell.badgeGeometry(cell.interiorFrameForFrame(canvas.rect()));
        // The badge's left edge region (clear of the digit) has the focused fill.
        const QColor fill = canvas.pixelColor(g.left + 2, g.top + 7);
        // Compared as 8-bit rgb() because the canvas stores 8 bits per channel, while a QColor
        // made from floats keeps finer values and would not compare equal.
        QCOMPARE(fill.rgb(), QColor::fromRgbF(0.53f, 0.6f, 0.74f).rgb());

        ImageAndTextCell nothing;
        // The badge flag alone must not draw anything when there is neither title nor image.
        nothing.setHasBadge(true);
        QImage blank(100, 24, QImage::Format_ARGB32);
        blank.fill(Qt::white);
        {
            QPainter painter(&blank);
            nothing.drawWithFrame(&painter, blank.rect(), {});
        }
        QImage white(100, 24, QImage::Format_ARGB32);
        white.fill(Qt::white);
        QCOMPARE(blank, white);
    }

    void delegateReadsTheModelRoles()
    {
        // The delegate receives these roles in this same order: badge count, badge flag, image
        // name.
        enum { Badge = Qt::UserRole + 2, HasBadge, ImageName };
        QStandardItemModel model;
        auto *row = new QStandardItem(QStringLiteral("Today"));
        row->setData(3, Badge);
        row->setData(true, HasBadge);
        row->setData(QStringLiteral("today_7.png"), ImageName);
        model.appendRow(row);
        // Carries no custom roles, so the delegate has to turn missing data into a cell with no
        // image and no badge, which makes it a group.
        model.appendRow(new QStandardItem(QStringLiteral("FOLDERS")));
        ImageAndTextCellDelegate delegate({ Badge, HasBadge, ImageName });
        const ImageAndTextCell today = delegate.cellForIndex(model.index(0, 0));
        QCOMPARE(today.title(), QStringLiteral("Today"));
        QCOMPARE(today.badgeCount(), 3);
        QVERIFY(today.hasBadge());
        QVERIFY(today.hasImage());
        const ImageAndTextCell group = delegate.cellForIndex(model.index(1, 0));
        QVERIFY(group.isGroupCell());
        QVERIFY(!group.hasBadge());

        // Declared after the model and the delegate so that it is destroyed first; the view owns
        // neither of them.
        QTreeView view;
        view.setModel(&model);
        view.setItemDelegate(&delegate);
        view.resize(240, 120);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Grabbing renders the viewport and so runs the delegate's painting; only a non-null
        // result is checked, not the pixels.
        const QImage shot = view.viewport()->grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(view.visualRect(model.index(0, 0)).height() >= 24);
    }

    void everyIconIsThereAtBothScales()
    {
        QStringList names
            = { "inbox20", "Location20", "Trash20", "Folder20", "Folder16", "contexts20", "lightbulb20", "today20" };
        for (int day = 1; day <= 31; ++day)
            names << QStringLiteral("today_%1").arg(day);
        for (const QString &name : names) {
            const QImage one(QStringLiteral(":/icons/%1.png").arg(name));
            const QImage two(QStringLiteral(":/icons/%1@2x.png").arg(name));
            QVERIFY2(!one.isNull() && !two.isNull(), qPrintable(name));
            // size() counts device pixels, so a 20-point icon must be 40 by 40 here and Folder16
            // 32 by 32.
            QCOMPARE(two.size(), one.size() * 2);
            QCOMPARE(one.width(), name == QLatin1String("Folder16") ? 16 : 20);
        }
        // The day icons differ from each other (the number is drawn in).
        QVERIFY(QImage(":/icons/today_1.png") != QImage(":/icons/today_31.png"));
        const QIcon icon = ImageAndTextCellDelegate::iconNamed(QStringLiteral("inbox20.png"));
        // QIcon does not scale a pixmap up beyond its source, so getting 40 pixels shows that the
        // @2x file was picked up.
        QCOMPARE(icon.pixmap(QSize(20, 20), 2.0).size(), QSize(40, 40));
        QVERIFY(ImageAndTextCellDelegate::iconNamed(QStringLiteral("missing.png")).isNull());
    }
};

BREVION_TEST_MAIN_GUI(TestShellCell)
#include "tst_shell_cell.moc"
