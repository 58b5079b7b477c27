/*
 * Decides at start-up whether this process serves the bus name or passes its arguments to the
 * process that does. start() exports the object and claims the name; when the claim fails it calls
 * Activate on the owner, and the kind of reply selects the role. In the owner, Activate() parses
 * what arrived and either emits activated() or answers with RefusedError, which the caller's
 * start() turns into Refused.
 */
#include "app/SingleInstance.h"

#include "app/AppLogging.h"
#include "app/CommandLine.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>

SingleInstance::SingleInstance(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{ }

SingleInstance::~SingleInstance()
{
    // Only a primary still has anything on the bus: a start that lost the name already withdrew
    // its object in start().
    if (!m_primary)
        return;
    m_bus.unregisterService(ServiceName);
    m_bus.unregisterObject(ObjectPath);
}

SingleInstance::Role SingleInstance::start(const QStringList &arguments)
{
    if (!m_bus.isConnected()) {
        m_message = tr("There is no session bus (%1), so this Brevion cannot hand over to one that is already "
                       "running.")
                        .arg(m_bus.lastError().message());
        return Role::Alone;
    }
    // Twice: an owner that quits between our claim and our call leaves the name free for a second claim.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The object is there before the name, so whoever finds the name finds the method too.
        if (!m_bus.registerObject(ObjectPath, this, QDBusConnection::ExportScriptableSlots)) {
            m_message = tr("The object %1 could not be put on the session bus.").arg(ObjectPath);
            return Role::Alone;
        }
        if (m_bus.registerService(ServiceName)) {
            m_primary = true;
            return Role::Primary;
        }
        // Taken back because the name belongs to another process. The second attempt registers it
        // again, which would fail on a path still in use.
        m_bus.unregisterObject(ObjectPath);

        QDBusMessage call
            = QDBusMessage::createMethodCall(ServiceName, ObjectPath, InterfaceName, QStringLiteral("Activate"));
        call << arguments;
        const QDBusMessage reply = m_bus.call(call, QDBus::Block, m_timeout);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return Role::HandedOver;
        if (reply.errorName() == RefusedError) {
            m_message = reply.errorMessage();
            return Role::Refused;
        }
        const QDBusError::ErrorType type = QDBusError(reply).type();
        // The owner vanished after our claim failed, so the loop claims again; a second miss ends
        // in the message below.
        if (type == QDBusError::ServiceUnknown)
            continue;
        m_message = tr("Another Brevion holds the name %1 on the session bus but did not answer (%2).")
                        .arg(ServiceName, reply.errorMessage());
        return Role::Alone;
    }
    m_message = tr("The name %1 on the session bus could not be taken.").arg(ServiceName);
    return Role::Alone;
}

void SingleInstance::Activate(const QStringList &arguments)
{
    const CommandLine command = CommandLine::parse(arguments);
    if (command.kind() != CommandLine::Kind::Open) {
        const QString why = command.kind() == CommandLine::Kind::Invalid
            ? command.error()
            : tr("The running Brevion does not take \"%1\".").arg(arguments.join(QLatin1Char(' ')));
        qCInfo(lcUi).noquote() << "Refused the arguments of another start:" << why;
        // A direct C++ call has no D-Bus message to answer, so only bus calls get the error reply.
        if (calledFromDBus())
            sendErrorReply(RefusedError, why);
        return;
    }
    qCInfo(lcUi) << "Activated by another start with arguments" << arguments;
    Q_EMIT activated(arguments);
}
