#include "app/ReminderTimer.h"

#include "app/AppLogging.h"
#include "app/KTApplicationDelegate.h"
#include "store/Clock.h"
#include "store/FetchRequest.h"
#include "store/ManagedObjectContext.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

ReminderTimer::ReminderTimer(QObject *parent)
    : QObject(parent)
{
}

ReminderTimer::~ReminderTimer() = default;

void ReminderTimer::startTimer()
{
    if (!m_timer)
        setTimer(new QTimer(this));
    m_timer->setInterval(30000);
    m_timer->start();
}

void ReminderTimer::stopTimer()
{
    if (m_timer)
        m_timer->stop();
}

void ReminderTimer::setTimer(QTimer *timer)
{
    if (m_timer == timer)
        return;
    delete m_timer;
    m_timer = timer;
    if (m_timer) {
        m_timer->setParent(this);
        connect(m_timer, &QTimer::timeout, this, [this] { remindUser(m_timer); });
    }
}

void ReminderTimer::setAlertPresenter(AlertPresenter presenter)
{
    m_alert = std::move(presenter);
}

QList<ManagedObject *> ReminderTimer::dueTasks() const
{
    if (!m_moc)
        return {};
    Error error;
    const Predicate predicate = Predicate::parse(ReminderPredicate, {Clock::now()}, &error);
    if (!error.isNull())
        return {};
    // A failed query counts as no match; the check says nothing about it.
    return m_moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), predicate), &error);
}

QString ReminderTimer::alertText(const QList<ManagedObject *> &tasks)
{
    QString text = tr("Upcoming event(s): ");
    for (ManagedObject *task : tasks)
        text = QStringLiteral("%1\n%2 ").arg(text, task->value(QStringLiteral("title")).toString());
    return text;
}

void ReminderTimer::remindUser(QObject *sender)
{
    Q_UNUSED(sender);
    if (!m_moc) {
        if (auto *delegate = KTApplicationDelegate::instance())
            m_moc = delegate->managedObjectContext();
    }
    if (!m_moc)
        return;
    // The alert runs a nested event loop in which this timer keeps firing; a check already running on this
    // thread holds the "lock", so the inner one returns instead of stacking a second alert (or deadlocking).
    if (m_checking)
        return;
    m_checking = true;

    // Not looked at: a failed save keeps its changes pending and is tried again at the next check.
    m_moc->save();

    const QList<ManagedObject *> tasks = dueTasks();
    if (!tasks.isEmpty()) {
        qCInfo(lcUi).noquote() << "Reminder the following tasks:";
        for (ManagedObject *task : tasks) {
            qCInfo(lcUi).noquote() << task->value(QStringLiteral("title")).toString();
            qCInfo(lcUi).noquote() << task->value(QStringLiteral("startDate")).toDateTime().toString(Qt::ISODate);
        }
        const QString text = alertText(tasks);
        if (m_alert) {
            m_alert(text);
        } else {
            QMessageBox box(QMessageBox::Information, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
            box.exec();
        }
    }
    m_checking = false;
}
