// Logging category of the platform stand-ins (keychain, D-Bus badge and notifications); a user can turn its trace on
// with QT_LOGGING_RULES="brevion.platform=true".
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
