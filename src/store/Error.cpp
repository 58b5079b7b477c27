/*
 * Composes the texts of an error: the given description, or a translated fallback from domain and
 * code, and a log line.
 */
#include "Error.h"

#include <QCoreApplication>

QString Error::localizedDescription() const
{
    if (!m_description.isEmpty())
        return m_description;
    return QCoreApplication::translate("Error", "The operation couldn't be completed. (%1 error %2.)")
        .arg(m_domain)
        .arg(m_code);
}

QString Error::toString() const
{
    return QStringLiteral("%1 (%2): %3").arg(m_domain).arg(m_code).arg(localizedDescription());
}
