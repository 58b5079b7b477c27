/*
 * Converts reminder minutes to display texts and back through one fixed table. The table holds
 * untranslated texts, and both directions translate them at the moment of use, so they follow the
 * translation then installed.
 */
#include "app/CLStringNumberValueTransformer.h"

#include <QCoreApplication>

// The zero row must stay first, because transformedValue() falls back to the first entry. The list
// is built once and lives until the program ends, so the reference stays valid.
const QList<CLStringNumberValueTransformer::LeadTime> &CLStringNumberValueTransformer::leadTimes()
{
    // 43200 is thirty days, not four times 10080: the service's "4 weeks" is a month.
    static const QList<LeadTime> table = {
        { 0, QT_TRANSLATE_NOOP("Reminder", "No Reminder") },
        { 15, QT_TRANSLATE_NOOP("Reminder", "15 minutes") },
        { 30, QT_TRANSLATE_NOOP("Reminder", "30 minutes") },
        { 45, QT_TRANSLATE_NOOP("Reminder", "45 minutes") },
        { 60, QT_TRANSLATE_NOOP("Reminder", "60 minutes") },
        { 90, QT_TRANSLATE_NOOP("Reminder", "90 minutes") },
        { 120, QT_TRANSLATE_NOOP("Reminder", "2 hours") },
        { 180, QT_TRANSLATE_NOOP("Reminder", "3 hours") },
        { 240, QT_TRANSLATE_NOOP("Reminder", "4 hours") },
        { 1440, QT_TRANSLATE_NOOP("Reminder", "1 day") },
        { 2880, QT_TRANSLATE_NOOP("Reminder", "2 days") },
        { 4320, QT_TRANSLATE_NOOP("Reminder", "3 days") },
        { 5760, QT_TRANSLATE_NOOP("Reminder", "4 days") },
        { 7200, QT_TRANSLATE_NOOP("Reminder", "5 days") },
        { 8640, QT_TRANSLATE_NOOP("Reminder", "6 days") },
        { 10080, QT_TRANSLATE_NOOP("Reminder", "1 week") },
        { 20160, QT_TRANSLATE_NOOP("Reminder", "2 weeks") },
        { 43200, QT_TRANSLATE_NOOP("Reminder", "4 weeks") },
    };
    return table;
}

namespace {
// The context has to equal the one in the table's QT_TRANSLATE_NOOP marks, or the translations
// aren't found.
QString localized(const char *text)
{
    return QCoreApplication::translate("Reminder", text);
}
} // namespace

QStringList CLStringNumberValueTransformer::localizedTexts()
{
    QStringList texts;
    for (const LeadTime &row : leadTimes())
        texts << localized(row.text);
    return texts;
}

QVariant CLStringNumberValueTransformer::transformedValue(const QVariant &value) const
{
    if (value.isValid() && !value.isNull()) {
        bool ok = false;
        const double number = value.toDouble(&ok);
        if (ok) {
            // Fractions are cut off before the comparison: 15.9 becomes 15 and gives "15 minutes",
            // while 20 matches no row and falls through.
            const qint64 minutes = static_cast<qint64>(number);
            for (const LeadTime &row : leadTimes()) {
                if (row.minutes == minutes)
                    return localized(row.text);
            }
        }
    }
    return localized(leadTimes().first().text);
}

QVariant CLStringNumberValueTransformer::reverseTransformedValue(const QVariant &value) const
{
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        for (const LeadTime &row : leadTimes()) {
            // Compares with the current translation, so a text produced under another language may
            // find no match and give 0. Untranslated, "2 hours" gives 120.
            if (localized(row.text) == text)
                return row.minutes;
        }
    }
    return 0;
}

// Has to run before anyone looks the transformer up by name. One instance can be shared, since it
// holds no state.
void CLStringNumberValueTransformer::registerTransformer()
{
    ValueTransformer::registerTransformer(RegisteredName, std::make_shared<CLStringNumberValueTransformer>());
}
