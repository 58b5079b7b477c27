// A note as the Toodledo service knows it. The client can read and change notes, though the sync leaves them alone.
#pragma once

#include <QDateTime>
#include <QString>

class GtdNote
{
public:
    qint64 uid() const { return m_uid; }
    void setUid(qint64 v) { m_uid = v; }
    QDateTime date_created() const { return m_dateCreated; }
    void setDate_created(const QDateTime &v) { m_dateCreated = v; }
    QDateTime date_modified() const { return m_dateModified; }
    void setDate_modified(const QDateTime &v) { m_dateModified = v; }
    QString title() const { return m_title; }
    void setTitle(const QString &v) { m_title = v; }
    QString text() const { return m_text; }
    void setText(const QString &v) { m_text = v; }
    qint64 folder() const { return m_folder; }
    void setFolder(qint64 v) { m_folder = v; }
    bool isPrivate() const { return m_private; }
    void setPrivate(bool v) { m_private = v; }

private:
    qint64 m_uid = 0;
    QDateTime m_dateCreated;
    QDateTime m_dateModified;
    QString m_title;
    QString m_text;
    qint64 m_folder = 0;
    bool m_private = false;
};
