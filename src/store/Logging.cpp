/*
 * Defines the store's logging category, with debug messages off by default.
 */
#include "Logging.h"

Q_LOGGING_CATEGORY(lcStore, "brevion.store", QtInfoMsg)
