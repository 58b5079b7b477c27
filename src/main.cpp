// Brevion: makes the application and its delegate, opens the main window and runs the launch sequence.
#include "app/KTApplication.h"
#include "app/KTApplicationDelegate.h"
#include "app/MessageBoxErrorPresenter.h"
#include "app/MyDocument.h"
#include "store/ErrorPresenter.h"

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
    int status = 0;
    {
        MyDocument window;
        window.show();
        QTimer::singleShot(0, &delegate, &KTApplicationDelegate::applicationDidFinishLaunching);
        status = app.exec();
    }
    ErrorPresenter::setCurrent(nullptr);
    return status;
}
