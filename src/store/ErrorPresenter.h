// How lower layers show an error to the user without opening a window themselves: the GUI installs a presenter
// that shows an alert, tests install one that records. With none installed, errors are only logged.
#pragma once

#include "Error.h"

class ErrorPresenter
{
public:
    virtual ~ErrorPresenter() = default;
    // Shows the error. Answers true when the user's choice dealt with the error (a recovery option was taken).
    virtual bool presentError(const Error &error) = 0;

    // The process-wide presenter (not owned). Safe to call from any thread: calls from other threads are handed to
    // the main thread and wait for it.
    static void setCurrent(ErrorPresenter *presenter);
    static ErrorPresenter *current();
    // Errors of a store that is not open (NoStore) are only logged: the failed open was presented already.
    static bool present(const Error &error);
};
