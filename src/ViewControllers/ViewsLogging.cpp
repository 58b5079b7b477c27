/*
 * Defines the views' log category; debug messages are off by default.
 */
#include "ViewControllers/ViewsLogging.h"

Q_LOGGING_CATEGORY(lcViews, "brevion.views", QtInfoMsg)
