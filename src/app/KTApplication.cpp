/*
 * Routes each way of quitting through terminate(), which asks the delegate, lets it finish its
 * work and then ends the event loop. The filter is installed on the application itself and so sees
 * the close events of its windows; it steps in only for the last visible one. Without a delegate
 * the answer is yes.
 */
#include "app/KTApplication.h"

#include "app/KTApplicationDelegate.h"

#include <QCloseEvent>
#include <QWidget>

KTApplication::KTApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setOrganizationName(QStringLiteral("Brevion"));
    setApplicationName(QStringLiteral("Brevion"));
    setApplicationDisplayName(QStringLiteral("Brevion"));
    setDesktopFileName(QStringLiteral("brevion"));
    // The delegate decides about quitting; closing the last window goes through it (eventFilter).
    setQuitOnLastWindowClosed(false);
    installEventFilter(this);
}

KTApplication::~KTApplication() = default;

void KTApplication::setDelegate(KTApplicationDelegate *delegate)
{
    m_delegate = delegate;
}

bool KTApplication::terminate(QObject *sender)
{
    Q_UNUSED(sender);
    if (m_terminating)
        return true;
    if (m_delegate && !m_delegate->applicationShouldTerminate())
        return false;
    // Set before the delegate's last work and quit(), so close events that arrive from here on
    // pass the filter without a second question.
    m_terminating = true;
    if (m_delegate)
        m_delegate->applicationWillTerminate();
    quit();
    return true;
}

bool KTApplication::isLastWindow(const QWidget *window) const
{
    for (QWidget *other : topLevelWidgets()) {
        // Dialogs and tool windows have another window type and do not keep the program open.
        if (other != window && other->isVisible() && other->windowType() == Qt::Window)
            return false;
    }
    return true;
}

bool KTApplication::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && !m_terminating && watched->isWidgetType()) {
        auto *window = static_cast<QWidget *>(watched);
        if (window->isWindow() && window->windowType() == Qt::Window && window->isVisible() && isLastWindow(window)
            && (!m_delegate || m_delegate->applicationShouldTerminateAfterLastWindowClosed())) {
            if (!terminate(window)) {
                event->ignore();
                return true;
            }
        }
    }
    return QApplication::eventFilter(watched, event);
}
