/*
 * Draws one row of a source list and tells the item view how large it is and where its rename
 * editor goes. The delegate keeps no cell between calls: painting, sizing and editor placement
 * each build a fresh ImageAndTextCell from the model through cellForIndex(). When painting, the
 * style lays down the background first, then drawWithFrame() paints the icon and hands the
 * remaining frame to drawInteriorWithFrame(), which places the badge at the right and shortens the
 * title to fit beside it. Icons loaded by file name are shared by all delegates through one static
 * cache.
 */
#include "ViewControllers/ImageAndTextCell.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QFontMetricsF>
#include <QHash>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {
constexpr int ImageSide = 20;
// Space to the left of the icon. A row without an icon uses it as the left inset of the rename
// editor.
constexpr int ImageGap = 3;

QFont defaultCellFont()
{
    // The desktop's own font: Linux desktops already size it for lists.
    return QApplication::font();
}

// Text measured with the default attributes, as the badge width rule wants.
qreal defaultTextWidth(const QString &text)
{
    // The application font is measured here, not the cell's font or badgeFont(), so setFont() on a
    // cell leaves the badge width unchanged.
    return QFontMetricsF(QApplication::font()).horizontalAdvance(text);
}
} // namespace

ImageAndTextCell::ImageAndTextCell()
    : m_font(defaultCellFont())
{ }

void ImageAndTextCell::setImage(const QIcon &image)
{
    // Copies of one QIcon share a cache key, so this compares identity, not pixels; two null icons
    // both give 0 and count as equal.
    if (image.cacheKey() == m_image.cacheKey())
        return;
    m_image = image;
}

QSize ImageAndTextCell::cellSize() const
{
    const QFontMetrics metrics(m_font);
    QSize size(metrics.horizontalAdvance(m_title) + 3, metrics.height() + 3);
    // A null QSize is (-1, -1), so adding it for a cell without an icon would take a pixel off
    // both dimensions.
    if (hasImage())
        size += imageSize();
    return size;
}

QRect ImageAndTextCell::titleRectForBounds(const QRect &bounds) const
{
    // With an icon the slice is 20 + 3 = 23, so bounds starting at x 0 put the editor at x 25 once
    // the 2 pixel inset is added.
    const int slice = hasImage() ? imageSize().width() + ImageGap : ImageGap;
    QRect rest(bounds.x() + slice, bounds.y(), bounds.width() - slice, bounds.height());
    return QRect(rest.x() + 2, rest.y() + 2, rest.width(), rest.height() - 4);
}

ImageAndTextCell::BadgeGeometry ImageAndTextCell::badgeGeometry(const QRect &interior) const
{
    BadgeGeometry g;
    // The switch is on measured width, not on the number of digits. In an interior at x 0 and 200
    // wide, a number 20.4 wide gives width 26, left 169 and text at 173; one 7 wide gives the
    // fixed width 20, left 175 and text at 181. Both cases keep 5 pixels free at the right.
    const qreal n = defaultTextWidth(QString::asprintf("%d", m_badgeCount));
    const int x = interior.x();
    const int w = interior.width();
    if (n >= 8) {
        g.width = static_cast<int>(n + 6);
        g.left = x + w - 5 - g.width;
        g.textLeft = g.left + 4;
    } else {
        g.width = 20;
        g.left = x + w - 5 - 20;
        g.textLeft = g.left + 6;
    }
    g.top = interior.y() + 3;
    return g;
}

QRect ImageAndTextCell::interiorTitleRect(const QRect &interior) const
{
    if (m_hasBadge) {
        // The title ends 7 pixels before the badge: it starts 1 pixel in and gives up the badge
        // width plus 13, while the badge itself stands 5 pixels from the right edge. Change these
        // numbers together with badgeGeometry().
        const BadgeGeometry g = badgeGeometry(interior);
        return QRect(interior.x() + 1, interior.y() + 5, interior.width() - g.width - 13, interior.height());
    }
    return QRect(interior.x(), interior.y() + 1, interior.width(), interior.height());
}

ImageAndTextCell::BadgeColors ImageAndTextCell::badgeColors(
    bool windowVisible, bool listHasFocus, bool highlighted, const QColor &disabledText)
{
    const QColor focusedFill = QColor::fromRgbF(0.53f, 0.6f, 0.74f, 1.0f);
    const QColor unfocusedFill = QColor::fromRgbF(0.53f, 0.6f, 0.84f, 1.0f);
    // Visibility is decided first, then highlighting, so focus only matters for a plain row in a
    // visible window. The disabled text colour is used only for a highlighted row while the window
    // is not visible.
    if (!windowVisible)
        return highlighted ? BadgeColors { Qt::white, disabledText } : BadgeColors { unfocusedFill, Qt::black };
    if (highlighted)
        return { Qt::white, Qt::black };
    return { listHasFocus ? focusedFill : unfocusedFill, Qt::black };
}

QFont ImageAndTextCell::badgeFont()
{
    // The style hint chooses a sans serif substitute where Helvetica is not installed. The size is
    // in pixels because the badge has a fixed height of 14.
    QFont font(QStringLiteral("Helvetica"));
    font.setStyleHint(QFont::SansSerif);
    font.setBold(true);
    font.setPixelSize(11);
    return font;
}

QRect ImageAndTextCell::imageRectForFrame(const QRect &frame) const
{
    if (!hasImage())
        return {};
    // For a frame at y 0 and 24 high, the lower edge is -1 + ceil(44 / 2) = 21, so the icon starts
    // at y 1.
    const QSize size = imageSize();
    // The lower edge sits at y - 1 + ceil((h + image height) / 2) in the list's top-down coordinates.
    const int bottom = frame.y() - 1 + static_cast<int>(std::ceil((frame.height() + size.height()) / 2.0));
    return QRect(frame.x() + ImageGap, bottom - size.height(), size.width(), size.height());
}

QRect ImageAndTextCell::interiorFrameForFrame(const QRect &frame) const
{
    if (hasImage()) {
        const int slice = imageSize().width() + ImageGap;
        return QRect(frame.x() + slice + 2, frame.y() + 2, frame.width() - slice, frame.height() - 4);
    }
    // Without an icon the interior is centred on the text height. A 24 high frame and 17 high text
    // give d = 3 and an interior 18 high; because d is rounded down, the interior is never lower
    // than the text, even when the frame is.
    const int textHeight = QFontMetrics(m_font).height();
    const int d = static_cast<int>(std::floor((frame.height() - textHeight) / 2.0));
    return QRect(frame.x(), frame.y() + d, frame.width(), frame.height() - 2 * d);
}

void ImageAndTextCell::drawWithFrame(QPainter *painter, const QRect &frame, const DrawState &state) const
{
    // A cell with neither icon nor title draws nothing at all, not even its badge.
    if (!hasImage() && m_title.isEmpty())
        return;
    if (hasImage())
        m_image.paint(painter, imageRectForFrame(frame));
    drawInteriorWithFrame(painter, interiorFrameForFrame(frame), state);
}

void ImageAndTextCell::drawInteriorWithFrame(QPainter *painter, const QRect &frame, const DrawState &state) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    if (m_hasBadge) {
        const BadgeGeometry g = badgeGeometry(frame);
        const BadgeColors colors
            = badgeColors(state.windowVisible, state.listHasFocus, state.highlighted, state.disabledTextColor);
        QPainterPath path;
        path.addRoundedRect(QRectF(g.rect()), 7, 8);
        painter->fillPath(path, colors.fill);
        painter->setFont(badgeFont());
        painter->setPen(colors.number);
        // Drawing text at a point places its baseline there, so the ascent is added to bring the
        // top of the number to the top of the badge.
        const QFontMetricsF metrics(painter->font());
        painter->drawText(QPointF(g.textLeft, g.top + metrics.ascent()), QString::asprintf("%d", m_badgeCount));
    }
    const QRect titleRect = interiorTitleRect(frame);
    painter->setFont(m_font);
    painter->setPen(state.textColor);
    // The width already excludes the badge, so a long title ends in an ellipsis before reaching
    // it.
    const QString elided = QFontMetrics(m_font).elidedText(m_title, Qt::ElideRight, titleRect.width());
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, elided);
    painter->restore();
}

// --- delegate ---

ImageAndTextCellDelegate::ImageAndTextCellDelegate(Roles roles, QObject *parent)
    : QStyledItemDelegate(parent)
    , m_roles(roles)
{ }

QIcon ImageAndTextCellDelegate::iconNamed(const QString &fileName)
{
    // Misses are cached too: a name without a file keeps its null icon for the life of the
    // process, and the file checks are not repeated. There is no lock, so calls must stay on one
    // thread.
    static QHash<QString, QIcon> cache;
    auto it = cache.find(fileName);
    if (it == cache.end()) {
        // Both scales go in explicitly: QIcon looks for "@2x" only at the density of the primary screen, and a
        // window can move to another one. A missing file gives a null icon: the row is drawn without one.
        const QString path = QStringLiteral(":/icons/") + fileName;
        QIcon icon;
        if (QFile::exists(path)) {
            icon.addFile(path);
            QString doubled = path;
            doubled.insert(doubled.lastIndexOf(QLatin1Char('.')), QStringLiteral("@2x"));
            if (QFile::exists(doubled))
                icon.addFile(doubled);
        }
        it = cache.insert(fileName, icon);
    }
    return *it;
}

ImageAndTextCell ImageAndTextCellDelegate::cellForIndex(const QModelIndex &index) const
{
    ImageAndTextCell cell;
    cell.setTitle(index.data(Qt::DisplayRole).toString());
    QIcon image;
    // The named icon comes first. The decoration is the fallback when the role is unset, the name
    // is empty or its file does not exist.
    if (m_roles.imageName >= 0) {
        const QString name = index.data(m_roles.imageName).toString();
        if (!name.isEmpty())
            image = iconNamed(name);
    }
    if (image.isNull()) {
        const QVariant decoration = index.data(Qt::DecorationRole);
        if (decoration.canConvert<QIcon>())
            image = decoration.value<QIcon>();
    }
    cell.setImage(image);
    if (m_roles.badgeCount >= 0)
        cell.setBadgeCount(index.data(m_roles.badgeCount).toInt());
    // Set in both cases because a new cell has its badge switched on; without the role it must be
    // switched off here.
    cell.setHasBadge(m_roles.hasBadge >= 0 ? index.data(m_roles.hasBadge).toBool() : false);
    return cell;
}

void ImageAndTextCellDelegate::paint(
    QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    // This fills in the text and icon from the model, so clearing them has to come afterwards.
    initStyleOption(&opt, index);
    // The style draws the selection and focus background; the cell draws everything on top of it.
    opt.text.clear();
    opt.icon = QIcon();
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    const ImageAndTextCell cell = cellForIndex(index);
    ImageAndTextCell::DrawState state;
    state.highlighted = option.state & QStyle::State_Selected;
    // A query that has been set takes precedence over the view's own window; with neither a query
    // nor a widget the window counts as not visible.
    state.windowVisible = m_windowVisible ? m_windowVisible() : (widget && widget->window()->isVisible());
    state.listHasFocus = widget && widget->hasFocus();
    const QPalette::ColorGroup group = state.listHasFocus ? QPalette::Active : QPalette::Inactive;
    state.textColor = option.palette.color(group, state.highlighted ? QPalette::HighlightedText : QPalette::Text);
    state.disabledTextColor = option.palette.color(QPalette::Disabled, QPalette::Text);
    // A group is recognised only by having a title and no icon, so an ordinary row whose icon
    // cannot be found is drawn as a header too.
    if (cell.isGroupCell()) {
        // Group headers read as section labels: the cell font in bold, the muted text colour.
        ImageAndTextCell header = cell;
        QFont font = header.font();
        font.setBold(true);
        header.setFont(font);
        if (!state.highlighted)
            state.textColor = option.palette.color(QPalette::Disabled, QPalette::Text).darker(150);
        header.drawWithFrame(painter, option.rect, state);
        return;
    }
    cell.drawWithFrame(painter, option.rect, state);
}

QSize ImageAndTextCellDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    Q_UNUSED(option);
    const ImageAndTextCell cell = cellForIndex(index);
    // Only the width is used, since cellSize() adds the icon's height to the text's. The 40 extra
    // for a badge covers the 33 pixels (20 + 13) that interiorTitleRect() takes for the narrowest
    // one.
    const QSize size = cell.cellSize();
    // Rows are as tall as an icon with its margins; the width leaves room for the badge.
    return QSize(size.width() + (cell.hasBadge() ? 40 : 0), std::max(24, QFontMetrics(cell.font()).height() + 8));
}

void ImageAndTextCellDelegate::updateEditorGeometry(
    QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The editor's rectangle takes no account of the badge, so the editor covers it while
    // renaming.
    const ImageAndTextCell cell = cellForIndex(index);
    editor->setGeometry(cell.titleRectForBounds(option.rect));
}

void ImageAndTextCellDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    // The base class has to fill in the text first, because setting a line edit's text drops its
    // selection.
    QStyledItemDelegate::setEditorData(editor, index);
    // Renaming starts with the whole title selected, so typing replaces it.
    if (auto *line = qobject_cast<QLineEdit *>(editor))
        line->selectAll();
}
