// The program's start: makes the application and its delegate, hands over to a Brevion that is already running,
// opens the main window and runs the launch sequence.
#include "app/ApplicationMain.h"

#include "app/AppLogging.h"
#include "app/CommandLine.h"
#include "app/KTApplication.h"
#include "app/KTApplicationDelegate.h"
#include "app/MessageBoxErrorPresenter.h"
#include "app/MyDocument.h"
#include "app/SingleInstance.h"
#include "store/ErrorPresenter.h"
#include "store/StoreStack.h"

#include <cstdio>

int brevionMain(int argc, char **argv)
{
    // Answered before the application object exists, so that it needs no display.
    if (argc == 2 && CommandLine::parse({ QString::fromLocal8Bit(argv[1]) }).kind() == CommandLine::Kind::Help) {
        std::fputs(qPrintable(CommandLine::usage()), stdout);
        return 0;
    }
    KTApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const CommandLine command = CommandLine::parse(arguments);
    if (command.kind() == CommandLine::Kind::Help) {
        std::fputs(qPrintable(CommandLine::usage()), stdout);
        return 0;
    }
    if (command.kind() == CommandLine::Kind::Invalid) {
        std::fprintf(stderr, "brevion: %s\n", qPrintable(command.error()));
        return 2;
    }

    // Before the store is opened: a second Brevion on the same store would lose one of the two's edits.
    SingleInstance instance;
    switch (instance.start(arguments)) {
    case SingleInstance::Role::HandedOver:
        return 0;
    case SingleInstance::Role::Refused:
        std::fprintf(stderr, "brevion: %s\n", qPrintable(instance.message()));
        return 1;
    case SingleInstance::Role::Alone:
        qCWarning(lcUi).noquote() << instance.message();
        break;
    case SingleInstance::Role::Primary:
        break;
    }

    KTApplicationDelegate::registerDefaults();
    MessageBoxErrorPresenter presenter;
    ErrorPresenter::setCurrent(&presenter);

    KTApplicationDelegate delegate;
    app.setDelegate(&delegate);

    int status = 0;
    // A store that another Brevion holds (one this start could not hand over to) has been presented once; an empty
    // window beside the running one would only invite edits that cannot be saved.
    delegate.persistentStoreCoordinator();
    if (delegate.storeStack()->openError().code() == Error::StoreInUse) {
        status = 1;
    } else {
        delegate.scheduleLaunch(); // before the window, which then leaves its first count to the launch
        MyDocument window;
        QObject::connect(&instance, &SingleInstance::activated, &window, [&window] {
            window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
            window.show();
            window.raise();
            window.activateWindow();
            qCInfo(lcUi) << "Main window raised for another start";
        });
        window.show();
        status = app.exec();
    }
    ErrorPresenter::setCurrent(nullptr);
    return status;
}
