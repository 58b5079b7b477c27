/*
 * Shows the error in a warning box, waits in exec() until it closes, then answers false.
 */
#include "app/MessageBoxErrorPresenter.h"

#include <QApplication>
#include <QMessageBox>

bool MessageBoxErrorPresenter::presentError(const Error &error)
{
    QMessageBox box(QMessageBox::Warning, QApplication::applicationDisplayName(), error.localizedDescription(),
        QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
    return false;
}
