// A folder as the Toodledo service knows it. folderId -1 means the service has not given it an id yet; the edit
// and delete operations refuse such a record.
#pragma once

#include <QString>

class GtdFolder
{
public:
    qint64 folderId() const { return m_folderId; }
    void setFolderId(qint64 v) { m_folderId = v; }
    QString title() const { return m_title; }
    void setTitle(const QString &v) { m_title = v; }
    bool isPrivate() const { return m_private; }
    void setPrivate(bool v) { m_private = v; }
    bool archived() const { return m_archived; }
    void setArchived(bool v) { m_archived = v; }
    qint64 order() const { return m_order; }
    void setOrder(qint64 v) { m_order = v; }

private:
    qint64 m_folderId = -1;
    QString m_title;
    bool m_private = false;
    bool m_archived = false;
    qint64 m_order = -1;
};
