// Logging category of the store layer; a user can turn its trace on with QT_LOGGING_RULES="brevion.store=true".
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcStore)
