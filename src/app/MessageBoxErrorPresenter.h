// The program's error presentation: a modal alert with the error's description. Errors from other threads are
// handed to the main thread by ErrorPresenter::present.
#pragma once

#include "store/ErrorPresenter.h"

class MessageBoxErrorPresenter : public ErrorPresenter
{
public:
    // Never "handled": the alert offers no recovery, only OK.
    bool presentError(const Error &error) override;
};
