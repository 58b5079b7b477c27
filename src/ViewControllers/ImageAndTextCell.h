// The source-list cell: the row's icon (always 20 by 20), its title and a rounded count badge at the right. The
// geometry is computed in one place (layout()) so that painting, size hints, hit tests and the rename editor agree.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>

#include <functional>

class QPainter;

class ImageAndTextCell
{
public:
    ImageAndTextCell();

    // Keeps the image at 20 by 20 points; setting the image already set does nothing.
    void setImage(const QIcon &image);
    QIcon image() const { return m_image; }
    bool hasImage() const { return !m_image.isNull(); }
    QSize imageSize() const { return hasImage() ? QSize(20, 20) : QSize(); }
    void setIcon(const QIcon &icon) { m_icon = icon; }
    QIcon icon() const { return m_icon; }
    void setBadgeCount(qint32 count) { m_badgeCount = count; }
    qint32 badgeCount() const { return m_badgeCount; }
    void setHasBadge(bool on) { m_hasBadge = on; }
    bool hasBadge() const { return m_hasBadge; }
    void setTitle(const QString &title) { m_title = title; }
    QString title() const { return m_title; }
    void setFont(const QFont &font) { m_font = font; }
    QFont font() const { return m_font; }
    bool isGroupCell() const { return !hasImage() && !m_title.isEmpty(); }

    QSize cellSize() const;
    QRect titleRectForBounds(const QRect &bounds) const;

    // Where the badge and its number go inside an interior frame.
    struct BadgeGeometry
    {
        int width = 0; // bw
        int left = 0; // bx
        int top = 0; // by
        int textLeft = 0; // tx
        QRect rect() const { return QRect(left, top, width, 14); }
    };
    BadgeGeometry badgeGeometry(const QRect &interior) const;
    // The title's area inside an interior frame, with or without the badge.
    QRect interiorTitleRect(const QRect &interior) const;

    // Badge colours by whether the main window is visible, the source list has the focus and the row is
    // highlighted.
    struct BadgeColors
    {
        QColor fill;
        QColor number;
    };
    static BadgeColors badgeColors(bool windowVisible, bool listHasFocus, bool highlighted, const QColor &disabledText);
    static QFont badgeFont();

    struct DrawState
    {
        bool windowVisible = true;
        bool listHasFocus = false;
        bool highlighted = false;
        QColor textColor = Qt::black;
        QColor disabledTextColor = Qt::gray;
        qreal devicePixelRatio = 1.0;
    };
    // The icon's rectangle for a frame, and the frame that is left for the interior (badge and title).
    QRect imageRectForFrame(const QRect &frame) const;
    QRect interiorFrameForFrame(const QRect &frame) const;
    void drawWithFrame(QPainter *painter, const QRect &frame, const DrawState &state) const;
    void drawInteriorWithFrame(QPainter *painter, const QRect &frame, const DrawState &state) const;

private:
    QIcon m_image;
    qint32 m_badgeCount = 0;
    QIcon m_icon;
    bool m_hasBadge = true;
    QString m_title;
    QFont m_font;
};

// Item-view delegate that draws each source-list row as an ImageAndTextCell, from the model's display text,
// decoration (or icon file name) and badge roles.
class ImageAndTextCellDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // The roles the delegate reads besides Qt::DisplayRole and Qt::DecorationRole.
    struct Roles
    {
        int badgeCount = -1;
        int hasBadge = -1;
        int imageName = -1; // an icon file name under :/icons/
    };
    explicit ImageAndTextCellDelegate(Roles roles, QObject *parent = nullptr);

    // Whether the application's main window counts as visible (the window of the view by default).
    void setWindowVisibleQuery(std::function<bool()> query) { m_windowVisible = std::move(query); }

    ImageAndTextCell cellForIndex(const QModelIndex &index) const;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void updateEditorGeometry(
        QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;

    // The icon of a resource file name ("inbox20.png"), with its @2x variant; cached.
    static QIcon iconNamed(const QString &fileName);

private:
    Roles m_roles;
    std::function<bool()> m_windowVisible;
};
