#include "app/CommandLine.h"

#include <QCoreApplication>

CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine command;
    if (arguments.isEmpty())
        return command;
    const QString first = arguments.first();
    if (arguments.size() == 1 && (first == QLatin1String("--help") || first == QLatin1String("-h"))) {
        command.m_kind = Kind::Help;
        return command;
    }
    command.m_kind = Kind::Invalid;
    // The argument is quoted as given, so that a stray space or an empty argument can be seen.
    command.m_error = QCoreApplication::translate("CommandLine",
        "Unknown command \"%1\". Run brevion --help for the commands "
        "Brevion knows.")
                          .arg(first);
    return command;
}

QString CommandLine::usage()
{
    return QCoreApplication::translate("CommandLine",
        "Usage: brevion\n"
        "Opens Brevion, or brings the Brevion that is already running to the front.\n"
        "\n"
        "  --help  show this text\n");
}
