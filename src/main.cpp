// Brevion: makes the application and its delegate, opens the main window and runs the launch sequence.
#include "app/KTApplication.h"
#include "app/KTApplicationDelegate.h"
#include "app/MessageBoxErrorPresenter.h"
#include "store/ErrorPresenter.h"

#include <QMainWindow>
#include <QTimer>

int main(int argc, char **argv)
{
    KTApplication app(argc, argv);
    KTApplicationDelegate::registerDefaults();
    MessageBoxErrorPresenter presenter;
    ErrorPresenter::setCurrent(&presenter);

    KTApplicationDelegate delegate;
    app.setDelegate(&delegate);

    // The main window asks for the working context while it loads, which builds the store stack before launch.
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Brevion"));
    window.resize(1100, 700);
    delegate.managedObjectContext();
    window.show();

    QTimer::singleShot(0, &delegate, &KTApplicationDelegate::applicationDidFinishLaunching);
    const int status = app.exec();
    ErrorPresenter::setCurrent(nullptr);
    return status;
}
