/*
 * Defines the logging category that its header declares.
 */
#include "platform/PlatformLogging.h"

// Debug messages start disabled; info and above are enabled.
Q_LOGGING_CATEGORY(lcPlatform, "brevion.platform", QtInfoMsg)
