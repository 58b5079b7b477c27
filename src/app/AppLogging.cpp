/*
 * Defines the widget layer's log category without naming a minimum level.
 */
#include "app/AppLogging.h"

Q_LOGGING_CATEGORY(lcUi, "brevion.ui")
