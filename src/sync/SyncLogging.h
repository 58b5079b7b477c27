// Logging category of the sync layer; a user can turn its trace on with QT_LOGGING_RULES="brevion.sync=true".
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSync)
