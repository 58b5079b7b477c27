/*
 * Shows a text in a modal dialog whose size follows the text up to a share of the screen. The
 * label lies inside the scroll area and the buttons outside it, so only the text scrolls. Sizing
 * waits for showEvent(), when the layout is complete, and showModal() blocks in a nested event
 * loop until the dialog closes.
 */
#include "app/ReminderAlert.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

ReminderAlert::ReminderAlert(const QString &text, QWidget *parent)
    : QDialog(parent)
    , m_text(new QLabel(text))
    , m_scroll(new QScrollArea(this))
    , m_ok(nullptr)
{
    setObjectName(QStringLiteral("reminderAlert"));
    setWindowTitle(QApplication::applicationDisplayName());
    setModal(true);

    auto *icon = new QLabel(this);
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, this).pixmap(iconSize));
    icon->setAlignment(Qt::AlignTop);

    m_text->setObjectName(QStringLiteral("reminderText"));
    // Titles are shown as typed; markup in them is not interpreted.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The scroll area takes ownership of the label, which was created without a parent.
    m_scroll->setWidget(m_text);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto *body = new QHBoxLayout;
    body->addWidget(icon, 0, Qt::AlignTop);
    body->addWidget(m_scroll, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addWidget(buttons);
}

QString ReminderAlert::text() const
{
    return m_text->text();
}

void ReminderAlert::showModal(const QString &text)
{
    ReminderAlert alert(text, QApplication::activeWindow());
    alert.exec();
}

void ReminderAlert::showEvent(QShowEvent *event)
{
    fitToScreen();
    QDialog::showEvent(event);
}

void ReminderAlert::fitToScreen()
{
    QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // Room for the window frame the window manager adds around the dialog.
    const QSize frame = frameGeometry().size() - geometry().size();
    // Nine tenths of the screen less the frame, but at least 200 by 150: 1080 available pixels and
    // a 30 pixel frame give 972 - 30 = 942 in height.
    const QSize room(std::max(200, available.width() * 9 / 10 - frame.width()),
        std::max(150, available.height() * 9 / 10 - frame.height()));
    setMaximumSize(room);

    // As large as the text asks for, within the room; what does not fit scrolls.
    const QSize textSize = m_text->sizeHint();
    const int scrollBar = m_scroll->verticalScrollBar()->sizeHint().width();
    // What the dialog needs around the scroll area: margins, icon and button row.
    const QSize chrome = sizeHint() - m_scroll->sizeHint();
    const QSize wanted(textSize.width() + scrollBar + chrome.width(), textSize.height() + chrome.height());
    // The room has the last word: the minimum size is itself capped by it, so a text 3000 pixels
    // high still gives a dialog 942 high in the example above.
    resize(wanted.boundedTo(room).expandedTo(minimumSizeHint().boundedTo(room)));
    // Must follow resize(), since width() and height() are those of the new size.
    move(available.center() - QPoint(width() / 2, height() / 2));
}
