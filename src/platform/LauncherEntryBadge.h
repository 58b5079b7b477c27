// The dock badge on Linux desktops: the com.canonical.Unity.LauncherEntry "Update" signal that docks and panels
// (Unity, Dash to Dock, Plasma's task manager) listen to for a launcher's count.
#pragma once

#include <QString>

// Where the application's badge text goes. "" removes the badge.
class BadgeSink
{
public:
    virtual ~BadgeSink() = default;
    virtual void setBadgeText(const QString &text) = 0;
};

class LauncherEntryBadge : public BadgeSink
{
public:
    explicit LauncherEntryBadge(QString appUri = QStringLiteral("application://brevion.desktop"));

    // A LauncherEntry count is a single number, so a two-number text such as "3/12" shows its first number.
    void setBadgeText(const QString &text) override;
    // Sends count (64-bit, as listeners require) and count-visible. Answers false when the session bus is missing.
    bool update(qint64 count, bool visible);

    QString appUri() const { return m_appUri; }
    // The object path the signal is sent from: /com/canonical/unity/launcherentry/<hash of app_uri>.
    QString objectPath() const;
    static qint64 countForText(const QString &text);

private:
    QString m_appUri;
};
