#include "app/ReminderTimer.h"

#include "app/AppLogging.h"
#include "app/KTApplicationDelegate.h"
#include "app/ReminderAlert.h"
#include "store/Clock.h"
#include "store/FetchRequest.h"
#include "store/ManagedObjectContext.h"

#include <QTimer>

ReminderTimer::ReminderTimer(QObject *parent)
    : QObject(parent)
{ }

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

void ReminderTimer::setMoc(ManagedObjectContext *context)
{
    if (m_moc == context)
        return;
    m_moc = context;
    watch();
}

namespace {
bool isTask(const ManagedObject *object)
{
    return object->entityName() == QLatin1String("Tasks");
}
} // namespace

ReminderTimer::RuleValues ReminderTimer::ruleValues(const ManagedObject *task)
{
    return { task->value(QStringLiteral("reminder")), task->value(QStringLiteral("dueDate")).toDateTime(),
        task->value(QStringLiteral("deleteOnSync")).toBool() };
}

bool ReminderTimer::RuleValues::isCandidate() const
{
    // Mirrors the candidate query: an empty reminder is "not 0" there too.
    const bool noReminder = !reminder.isNull() && reminder.toLongLong() == 0;
    return !noReminder && !trashed && dueDate.isValid();
}

void ReminderTimer::noteChanges(const ObjectsDidChange &changes)
{
    // Judged by value, not by who made the change: a merged sync save is announced like a local edit, and a task
    // may carry both. Only the rule's own keys count; a title or notes edit cannot change the answer.
    auto note = [this](ManagedObject *object, bool deleted) {
        if (!isTask(object))
            return;
        const ObjectID id = object->objectID();
        const auto known = m_snapshot.constFind(id);
        const bool affects = deleted
            ? known != m_snapshot.constEnd()
            : (known == m_snapshot.constEnd() ? ruleValues(object).isCandidate() : !(*known == ruleValues(object)));
        if (!affects)
            return;
        // A temporary identity changes at the next save without an announcement: look at everything again then.
        if (id.isTemporary())
            m_cacheValid = false;
        else
            m_dirty.insert(id);
    };
    for (ManagedObject *object : changes.inserted)
        note(object, false);
    for (ManagedObject *object : changes.updated)
        note(object, false);
    for (ManagedObject *object : changes.deleted)
        note(object, true);
}

void ReminderTimer::applyDirty(const Predicate &rule)
{
    for (const ObjectID &id : std::as_const(m_dirty)) {
        m_snapshot.remove(id);
        m_due.removeAll(id);
        ManagedObject *task = m_moc->existingObjectWithID(id);
        if (!task || task->isDeleted())
            continue;
        const RuleValues values = ruleValues(task);
        if (!values.isCandidate())
            continue;
        m_snapshot.insert(id, values);
        placeCandidate(task, rule);
    }
    m_dirty.clear();
}

void ReminderTimer::placeCandidate(ManagedObject *task, const Predicate &rule)
{
    // The rule itself decides, with the store's own evaluation (empty values, date arithmetic).
    const ObjectID id = task->objectID();
    if (rule.evaluate(task)) {
        // Kept in row order, the order of the unsorted query on the table.
        const auto at = std::lower_bound(m_due.begin(), m_due.end(), id, rowOrder);
        m_due.insert(at, id);
        return;
    }
    const QDateTime due = task->value(QStringLiteral("dueDate")).toDateTime();
    bool ok = false;
    const qint64 minutes = task->value(QStringLiteral("reminder")).toLongLong(&ok);
    if (!due.isValid() || !ok)
        return;
    // An instant left behind by a task that moved later only costs one early fresh look.
    const QDateTime at = due.addSecs(-minutes * 60);
    if (!m_nextDue.isValid() || at < m_nextDue)
        m_nextDue = at;
}

bool ReminderTimer::rowOrder(const ObjectID &a, const ObjectID &b)
{
    if (a.isTemporary() != b.isTemporary())
        return !a.isTemporary();
    return a.isTemporary() ? a.temporary < b.temporary : a.pk < b.pk;
}

void ReminderTimer::watch()
{
    QObject::disconnect(m_watch);
    m_cacheValid = false;
    if (!m_moc)
        return;
    // Local edits and merged sync saves are both announced here.
    m_watch = connect(m_moc, &ManagedObjectContext::objectsDidChange, this, [this](const ObjectsDidChange &changes) {
        if (m_cacheValid)
            noteChanges(changes);
    });
}

bool ReminderTimer::refreshCandidates(const QDateTime &now)
{
    m_cacheValid = false;
    m_due.clear();
    m_snapshot.clear();
    m_dirty.clear();
    m_nextDue = QDateTime();
    Error error;
    const Predicate rule = Predicate::parse(ReminderPredicate, { now }, &error);
    const Predicate withReminder
        = Predicate::parse(QStringLiteral("reminder != 0 AND deleteOnSync == NO AND dueDate != nil"), {}, &error);
    if (!error.isNull())
        return false;
    const QList<ManagedObject *> candidates
        = m_moc->executeFetchRequest(FetchRequest(QStringLiteral("Tasks"), withReminder), &error);
    ++m_candidateFetches;
    if (!error.isNull())
        return false; // a failed query counts as no match, and is tried again next time
    m_snapshot.reserve(candidates.size());
    m_unsavedCandidates = false;
    for (ManagedObject *task : candidates) {
        if (task->objectID().isTemporary())
            m_unsavedCandidates = true;
        m_snapshot.insert(task->objectID(), ruleValues(task));
        placeCandidate(task, rule);
    }
    m_cacheTime = now;
    m_cacheValid = true;
    return true;
}

QList<ManagedObject *> ReminderTimer::dueTasks()
{
    if (!m_moc)
        return {};
    // Edits of this turn are announced now, so that they reach the watch before the cache is consulted.
    m_moc->processPendingChanges();
    const QDateTime now = Clock::now();
    // A clock set back, or the next reminder instant reached, needs a fresh look; so does any change to a task.
    // Unsaved tasks are known by temporary identities that a later save replaces without an announcement.
    const bool stale
        = !m_cacheValid || m_unsavedCandidates || now < m_cacheTime || (m_nextDue.isValid() && now >= m_nextDue);
    if (stale) {
        if (!refreshCandidates(now))
            return {};
    } else if (!m_dirty.isEmpty()) {
        // Only the tasks whose rule values changed are judged again.
        Error error;
        const Predicate rule = Predicate::parse(ReminderPredicate, { now }, &error);
        if (!error.isNull())
            return {};
        applyDirty(rule);
        m_cacheTime = now; // the answer now holds from this instant on
    }
    QList<ManagedObject *> tasks;
    tasks.reserve(m_due.size());
    for (const ObjectID &id : std::as_const(m_due)) {
        if (ManagedObject *task = m_moc->existingObjectWithID(id))
            tasks << task;
    }
    return tasks;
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
            setMoc(delegate->managedObjectContext());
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
            ReminderAlert::showModal(text);
        }
    }
    m_checking = false;
}
