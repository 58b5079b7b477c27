// Reminder lead times: minutes <-> the texts of the reminder pop-up ("15 minutes" ... "4 weeks"). Registered as
// "ReminderStringNumberValueTransformer" so the detail area can find it by name.
#pragma once

#include "store/ValueTransformer.h"

#include <QList>
#include <QStringList>

class CLStringNumberValueTransformer : public ValueTransformer
{
public:
    static inline const QString RegisteredName = QStringLiteral("ReminderStringNumberValueTransformer");

    // Minutes to the localized text; an unlisted number or no value gives "No Reminder".
    QVariant transformedValue(const QVariant &value) const override;
    bool allowsReverseTransformation() const override { return true; }
    // The localized text, matched exactly, to its minutes; any other text or no value gives 0.
    QVariant reverseTransformedValue(const QVariant &value) const override;

    struct LeadTime
    {
        int minutes;
        const char *text;
    };
    static const QList<LeadTime> &leadTimes();
    // The localized texts in the table's order, for filling the pop-up.
    static QStringList localizedTexts();
    static void registerTransformer();
};
