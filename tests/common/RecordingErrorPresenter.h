// An ErrorPresenter for tests: keeps every error it is shown and answers a chosen "handled" value.
#pragma once

#include "store/ErrorPresenter.h"

#include <QList>

class RecordingErrorPresenter : public ErrorPresenter
{
public:
    RecordingErrorPresenter() { ErrorPresenter::setCurrent(this); }
    ~RecordingErrorPresenter() override
    {
        if (ErrorPresenter::current() == this)
            ErrorPresenter::setCurrent(nullptr);
    }
    bool presentError(const Error &error) override
    {
        errors.append(error);
        return answer;
    }
    QList<Error> errors;
    bool answer = false;
};
