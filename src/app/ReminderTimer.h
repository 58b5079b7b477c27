// The reminder check: every 30 seconds it saves the working context (so the file on disk is never far behind the
// user) and shows, in a modal alert, the titles of tasks whose due date minus their lead time has come.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>

#include "store/ObjectID.h"

#include <functional>

class QTimer;
class ManagedObjectContext;
class ManagedObject;
class Predicate;
struct ObjectsDidChange;

class ReminderTimer : public QObject
{
    Q_OBJECT
public:
    static inline const QString ReminderPredicate
        = QStringLiteral("reminder != 0 AND (dueDate - reminder * 60 <= %@ AND deleteOnSync == NO)");

    explicit ReminderTimer(QObject *parent = nullptr);
    ~ReminderTimer() override;

    void startTimer();
    void stopTimer();
    QTimer *timer() const { return m_timer; }
    // Replaces the timer (owned from then on); nullptr just drops the current one.
    void setTimer(QTimer *timer);

    // One check. Safe to be re-entered while its alert is open: the inner call returns at once.
    void remindUser(QObject *sender = nullptr);

    // The context checked; taken from the application delegate on the first check when not set.
    ManagedObjectContext *moc() const { return m_moc; }
    void setMoc(ManagedObjectContext *context);

    // The tasks that are due for a reminder now, in query order (empty on a query error).
    QList<ManagedObject *> dueTasks();
    // How many times the tasks with a reminder were read from the store (see dueTasks()).
    int candidateFetches() const { return m_candidateFetches; }
    static QString alertText(const QList<ManagedObject *> &tasks);

    // Shows the alert text and returns when the user has dismissed it. A ReminderAlert by default.
    using AlertPresenter = std::function<void(const QString &text)>;
    void setAlertPresenter(AlertPresenter presenter);

private:
    void watch();
    // The values the rule reads, as they were at the last look.
    struct RuleValues
    {
        QVariant reminder;
        QDateTime dueDate;
        bool trashed = false;
        bool operator==(const RuleValues &o) const
        {
            return reminder == o.reminder && dueDate == o.dueDate && trashed == o.trashed;
        }
        bool isCandidate() const;
    };
    static RuleValues ruleValues(const ManagedObject *task);
    void noteChanges(const ObjectsDidChange &changes);
    void applyDirty(const Predicate &rule);
    void placeCandidate(ManagedObject *task, const Predicate &rule);
    static bool rowOrder(const ObjectID &a, const ObjectID &b);
    bool refreshCandidates(const QDateTime &now);

    QPointer<ManagedObjectContext> m_moc;
    QMetaObject::Connection m_watch;
    // The tasks with a reminder, split at the last check into those already due and the earliest instant at which
    // another one falls due. Until a task changes or that instant passes, the answer cannot change.
    bool m_cacheValid = false;
    QList<ObjectID> m_due;
    QHash<ObjectID, RuleValues> m_snapshot; // every task with a reminder and a due date, not in the Trash
    QSet<ObjectID> m_dirty; // tasks whose rule values changed since the last look
    QDateTime m_nextDue;
    QDateTime m_cacheTime;
    int m_candidateFetches = 0;
    bool m_unsavedCandidates = false;
    QTimer *m_timer = nullptr;
    AlertPresenter m_alert;
    bool m_checking = false;
};
