// Desktop notifications through org.freedesktop.Notifications. When no notification service owns that name on the
// session bus, notifications are "not available" and nothing is sent.
#pragma once

#include "store/Error.h"

#include <QString>

class DesktopNotifications
{
public:
    static inline const QString ServiceName = QStringLiteral("org.freedesktop.Notifications");

    // Whether a notification service is running on the session bus now.
    static bool isAvailable();
    // Shows a notification; answers its id, or 0 with error filled when not available or refused.
    static uint notify(const QString &summary, const QString &body, Error *error = nullptr);
};
