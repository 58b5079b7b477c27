// What one start of brevion asks for, read from its arguments (Qt's own options such as -platform are taken off
// before). The running Brevion reads the arguments a later start hands over with the same rules, so both refuse
// the same things with the same message.
#pragma once

#include <QString>
#include <QStringList>

class CommandLine
{
public:
    enum class Kind {
        Open, // no arguments: open the main window, or raise the running one's
        Help, // --help: the usage text, answered by the starting process itself
        Invalid, // anything else: refused with error()
    };

    // arguments: the command line without the program's name.
    static CommandLine parse(const QStringList &arguments);

    Kind kind() const { return m_kind; }
    QString error() const { return m_error; }
    static QString usage();

private:
    Kind m_kind = Kind::Open;
    QString m_error;
};
