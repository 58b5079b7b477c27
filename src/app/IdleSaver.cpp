#include "app/IdleSaver.h"

#include "store/Clock.h"
#include "store/ErrorPresenter.h"
#include "store/ManagedObjectContext.h"
#include "store/StoreStack.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QTimer>

#include <cmath>

IdleSaver::IdleSaver(ManagedObjectContext *moc, QObject *parent)
    : QObject(parent)
    , m_moc(moc)
    , m_timer(new QTimer(this))
    , m_editorOpen(&IdleSaver::itemEditorHasFocus)
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer); // a coarse timer may fire early and find the second not yet over
    m_timer->setInterval(IdleMilliseconds);
    connect(m_timer, &QTimer::timeout, this, &IdleSaver::saveIfIdle);
    if (m_moc) {
        // Every edit is announced here, at the end of the turn in which it was made; the merge of a sync save is
        // announced too, but leaves nothing unsaved, so it costs one look and no save.
        connect(m_moc, &ManagedObjectContext::objectsDidChange, this, &IdleSaver::noteChange);
    }
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        connect(qApp, &QApplication::focusChanged, this, &IdleSaver::recheckAfterFocusChange);
}

IdleSaver::~IdleSaver() = default;

void IdleSaver::setEditorOpenQuery(std::function<bool()> query)
{
    m_editorOpen = query ? std::move(query) : std::function<bool()>(&IdleSaver::itemEditorHasFocus);
}

bool IdleSaver::itemEditorHasFocus()
{
    QWidget *focus = QApplication::focusWidget();
    // An item editor is a child of its view's viewport; the view itself having the focus is no open editor.
    for (QWidget *w = focus ? focus->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (qobject_cast<QAbstractItemView *>(w))
            return true;
    }
    return false;
}

void IdleSaver::noteChange()
{
    if (m_saving)
        return;
    m_lastChange = Clock::nowSeconds();
    m_timer->start(IdleMilliseconds);
}

void IdleSaver::recheckAfterFocusChange()
{
    if (!m_waitingForEditor)
        return;
    // The editor that closed commits its text in the same turn; look once that is done.
    QTimer::singleShot(0, this, [this] {
        if (m_waitingForEditor && !m_editorOpen())
            saveIfIdle();
    });
}

bool IdleSaver::saveIfIdle()
{
    if (!m_moc || m_saving)
        return false;
    m_moc->processPendingChanges();
    if (!m_moc->hasChanges()) {
        m_waitingForEditor = false;
        return false;
    }
    // A millisecond of slack: instants far from 1970 lose that much in seconds as a double.
    const double idle = Clock::nowSeconds() - m_lastChange;
    if (idle < IdleMilliseconds / 1000.0 - 0.001) {
        // A change came in after the timer started (or the clock was moved back): wait out the rest.
        m_timer->start(std::max(1, int(std::ceil((IdleMilliseconds / 1000.0 - idle) * 1000))));
        return false;
    }
    if (m_editorOpen()) {
        m_waitingForEditor = true;
        return false;
    }
    m_waitingForEditor = false;
    m_saving = true;
    Error error;
    const bool ok = m_moc->save(&error);
    m_saving = false;
    if (!ok) {
        StoreStack::logError(error);
        // One alert per run of failures: a full disk must not raise an alert every second of work.
        if (!m_failed)
            ErrorPresenter::present(error);
        m_failed = true;
        return false;
    }
    m_failed = false;
    ++m_saves;
    Q_EMIT saved();
    return true;
}
