// One Brevion per user. The first start owns the name org.brevion.Brevion on the session bus and serves
// Activate(arguments) at /org/brevion/Brevion; a later start hands its arguments to that method and ends, so two
// processes never work on one store. Where there is no bus, or the name's owner does not answer, a start goes on
// alone, and the store's lock file keeps it from opening the store that the other one holds.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>

class SingleInstance : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.brevion.Brevion")
public:
    static inline const QString ServiceName = QStringLiteral("org.brevion.Brevion");
    static inline const QString ObjectPath = QStringLiteral("/org/brevion/Brevion");
    static inline const QString InterfaceName = QStringLiteral("org.brevion.Brevion");
    // The error a refused hand-over answers with; its message is meant for the user.
    static inline const QString RefusedError = QStringLiteral("org.brevion.Brevion.Error.UnknownCommand");

    enum class Role {
        Primary, // this process owns the name and serves Activate
        HandedOver, // the running Brevion took the arguments: this start is done
        Refused, // the running Brevion refused the arguments; message() says why
        Alone, // no bus, or no answer from the name's owner: this process goes on by itself; message() says why
    };

    explicit SingleInstance(const QDBusConnection &bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // Claims the name, or hands arguments (the command line without the program's name) to its owner and waits
    // for its answer. Called once, before the store is opened.
    Role start(const QStringList &arguments);
    QString message() const { return m_message; }
    // How long a later start waits for the running one's answer (the running one may still be starting up).
    void setTimeout(int milliseconds) { m_timeout = milliseconds; }

public Q_SLOTS:
    // Called over D-Bus by a later start. Valid arguments are announced with activated(); others are refused with
    // RefusedError, so the later start can tell its user why.
    Q_SCRIPTABLE void Activate(const QStringList &arguments);

Q_SIGNALS:
    // A later start asked for the main window, with these arguments.
    void activated(const QStringList &arguments);

private:
    QDBusConnection m_bus;
    bool m_primary = false;
    QString m_message;
    int m_timeout = 25000;
};
