// A context as the Toodledo service knows it. contextId -1 means the service has not given it an id yet.
#pragma once

#include <QString>

class GtdContext
{
public:
    qint64 contextId() const { return m_contextId; }
    void setContextId(qint64 v) { m_contextId = v; }
    QString title() const { return m_title; }
    void setTitle(const QString &v) { m_title = v; }

private:
    qint64 m_contextId = -1;
    QString m_title;
};
