// Logging category of the views (source list, task list, cells); turn its trace on with
// QT_LOGGING_RULES="brevion.views=true".
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcViews)
