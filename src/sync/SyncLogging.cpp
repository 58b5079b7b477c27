/*
 * Defines the sync layer's log category; by default debug messages are off.
 */
#include "SyncLogging.h"

Q_LOGGING_CATEGORY(lcSync, "brevion.sync", QtInfoMsg)
