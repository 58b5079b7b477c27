// A task as the Toodledo service knows it: a plain value exchanged between the client, its readers and the
// conversions to and from the store's Tasks records. Texts and dates are "none" when null; tags none when empty.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// Holds the fields of one task and nothing derived from them: the setters check nothing and do not
// touch each other's fields. Setting dueDate leaves hasDueDate and hasDueTime alone, and setting
// completedDate leaves completed alone, so whoever fills a task must keep such pairs in step.
// Copies are independent values.
class GtdTask
{
public:
    qint64 taskId() const { return m_taskId; }
    void setTaskId(qint64 v) { m_taskId = v; }
    // TDApi refuses to add, edit or delete a task whose title is null; an empty but non-null title
    // passes that test.
    QString title() const { return m_title; }
    void setTitle(const QString &v) { m_title = v; }
    // Names may carry outer spaces here; taskParameters trims them and joins them with commas when
    // the task is sent.
    QStringList tags() const { return m_tags; }
    void setTags(const QStringList &v) { m_tags = v; }
    qint64 folder() const { return m_folder; }
    void setFolder(qint64 v) { m_folder = v; }
    // A local contextID, not the service's context id: contexts travel by title.
    qint64 context() const { return m_context; }
    void setContext(qint64 v) { m_context = v; }
    qint64 goal() const { return m_goal; }
    void setGoal(qint64 v) { m_goal = v; }
    bool hasStartTime() const { return m_hasStartTime; }
    void setHasStartTime(bool v) { m_hasStartTime = v; }
    // Decides whether the clock part of dueDate is sent: when false, taskParameters sends "0" as
    // the due time.
    bool hasDueTime() const { return m_hasDueTime; }
    void setHasDueTime(bool v) { m_hasDueTime = v; }
    // Not consulted when a task is sent; there the validity of dueDate itself decides.
    bool hasDueDate() const { return m_hasDueDate; }
    void setHasDueDate(bool v) { m_hasDueDate = v; }
    QDateTime addedDate() const { return m_addedDate; }
    void setAddedDate(const QDateTime &v) { m_addedDate = v; }
    // On the service's clock (see TDApi::serverDateAsLocal).
    QDateTime modifiedDate() const { return m_modifiedDate; }
    void setModifiedDate(const QDateTime &v) { m_modifiedDate = v; }
    QDateTime startDate() const { return m_startDate; }
    void setStartDate(const QDateTime &v) { m_startDate = v; }
    QDateTime dueDate() const { return m_dueDate; }
    void setDueDate(const QDateTime &v) { m_dueDate = v; }
    // getToodledoTaskAsLocalTask takes a valid date here as proof of completion, whatever
    // completed() says.
    QDateTime completedDate() const { return m_completedDate; }
    void setCompletedDate(const QDateTime &v) { m_completedDate = v; }
    bool completed() const { return m_completed; }
    void setCompleted(bool v) { m_completed = v; }
    // Null and empty differ: a null text is left out of a request, an empty one is sent as an
    // empty value.
    QString repeatAdvanced() const { return m_repeatAdvanced; }
    void setRepeatAdvanced(const QString &v) { m_repeatAdvanced = v; }
    bool star() const { return m_star; }
    void setStar(bool v) { m_star = v; }
    qint64 status() const { return m_status; }
    void setStatus(qint64 v) { m_status = v; }
    qint64 reminder() const { return m_reminder; }
    void setReminder(qint64 v) { m_reminder = v; }
    qint64 repeat() const { return m_repeat; }
    void setRepeat(qint64 v) { m_repeat = v; }
    // Sent when a task is edited, but not when it is added.
    qint64 length() const { return m_length; }
    void setLength(qint64 v) { m_length = v; }
    qint64 timer() const { return m_timer; }
    void setTimer(qint64 v) { m_timer = v; }
    qint64 priority() const { return m_priority; }
    void setPriority(qint64 v) { m_priority = v; }
    qint64 parentId() const { return m_parentId; }
    void setParentId(qint64 v) { m_parentId = v; }
    qint64 children() const { return m_children; }
    void setChildren(qint64 v) { m_children = v; }
    QString note() const { return m_note; }
    void setNote(const QString &v) { m_note = v; }

private:
    // Starts at 0, whereas the ids of GtdFolder and GtdContext start at -1.
    qint64 m_taskId = 0;
    QString m_title;
    QStringList m_tags;
    qint64 m_folder = 0;
    qint64 m_context = 0;
    qint64 m_goal = 0;
    bool m_hasStartTime = false;
    bool m_hasDueTime = false;
    bool m_hasDueDate = false;
    QDateTime m_addedDate;
    QDateTime m_modifiedDate;
    QDateTime m_startDate;
    QDateTime m_dueDate;
    QDateTime m_completedDate;
    bool m_completed = false;
    QString m_repeatAdvanced;
    bool m_star = false;
    qint64 m_status = 0;
    qint64 m_reminder = 0;
    qint64 m_repeat = 0;
    qint64 m_length = 0;
    qint64 m_timer = 0;
    qint64 m_priority = 0;
    qint64 m_parentId = 0;
    qint64 m_children = 0;
    QString m_note;
};
