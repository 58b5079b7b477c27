// Logging category of the widget layer; turn its trace on with QT_LOGGING_RULES="brevion.ui=true".
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUi)
