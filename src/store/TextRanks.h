// Every text a context's keys-only fetches have sorted by, in the order of one string comparison, each with its
// rank (texts that compare equal share one). A text is keyed once; a list of known texts is then sorted by
// comparing integers, and the ranks can be read from several threads while nobody learns.
#pragma once

#include "SqlStore.h"

#include <QCollatorSortKey>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace brevion::store {

class TextRanks
{
public:
    struct Entry
    {
        std::optional<QCollatorSortKey> key; // for the localized comparison
        QString text;
        quint32 rank = 0;
    };

    explicit TextRanks(sql::StringComparison how)
        : m_how(how)
    { }
    // Ranks start at 1; 0 is kept for the empty value, which sorts first.
    quint32 rankOf(const QString &text) const { return m_rank.value(text, 0); }
    // A text made ready for learn(); may run on any thread, as it reads nothing that learn() writes.
    Entry entry(const QString &text) const;
    // Ranks the texts not known yet. Answers where the ranks known before move (remap[old] is the new rank), or an
    // empty list when the table had to start over and every rank given before is void.
    std::vector<quint32> learn(std::vector<Entry> fresh);

private:
    int compare(const Entry &a, const Entry &b) const;

    sql::StringComparison m_how;
    std::vector<Entry> m_sorted;
    QHash<QString, quint32> m_rank;
};

} // namespace brevion::store
