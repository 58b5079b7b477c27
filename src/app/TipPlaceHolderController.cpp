/*
 * Builds a closable tip for one kind of list from a fixed table that pairs a setting key with an
 * icon. The key decides whether a tip is built at all, and the close button writes false under
 * that same key, so later calls for the kind answer nullptr.
 */
#include "app/TipPlaceHolderController.h"

#include "store/Settings.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
struct TipKind
{
    const char *defaultsKey;
    const char *image;
};
// Indexed by kind, so the order of the rows is the numbering that callers use: kind 3 is TrashTip.
constexpr TipKind kinds[TipPlaceHolderController::KindCount] = {
    { "TodayTip", "today20.png" },
    { "InboxTip", "inbox20.png" },
    { "LocationTip", "Location20.png" },
    { "TrashTip", "Trash20.png" },
    { "FolderTip", "Folder20.png" },
    { "ContextTip", "contexts20.png" },
    { "SmartFolderTip", "lightbulb20.png" },
};
} // namespace

QString TipPlaceHolderController::defaultsKey(int kind)
{
    if (kind < 0 || kind >= KindCount)
        return QString();
    return QString::fromLatin1(kinds[kind].defaultsKey);
}

QWidget *TipPlaceHolderController::makeTip(int kind, QWidget *container)
{
    const QString key = defaultsKey(kind);
    if (key.isEmpty() || !container || !Settings().value(key).toBool())
        return nullptr;
    auto *tip = new QFrame(container);
    tip->setObjectName(QStringLiteral("tipView"));
    auto *layout = new QHBoxLayout(tip);
    auto *icon = new QLabel(tip);
    // The index is in range here, since an unknown kind gave an empty key and returned above.
    icon->setPixmap(QIcon(QStringLiteral(":/icons/") + QString::fromLatin1(kinds[kind].image)).pixmap(32, 32));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto *text = new QLabel(
        tr("Organizes tasks something they all have in common, such as a folder or when the task is due."), tip);
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    auto *close = new QToolButton(tip);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setText(QStringLiteral("\u2715"));
    layout->addWidget(close, 0, Qt::AlignTop);
    // The key is captured by value because the click comes after makeTip has returned.
    QObject::connect(close, &QToolButton::clicked, tip, [tip, key] {
        Settings().setValue(key, false); // closed for good
        tip->hide();
        // Deletion waits for the event loop, as the button still emitting clicked is a child of
        // the tip.
        tip->deleteLater();
    });
    if (auto *box = qobject_cast<QVBoxLayout *>(container->layout()))
        box->insertWidget(0, tip);
    return tip;
}
