// The text-search index of tasks: an FTS5 trigram table over a folded shadow of each task's title and notes. It
// narrows a CONTAINS[c] / CONTAINS[cd] search to the rows that can match; the predicate itself still decides, so an
// answer through the index is exactly the predicate's. Saves keep it in step; a store without it gets it built once
// on a background thread, and searches use the plain scan until the build is complete.
#pragma once

#include "Predicate.h"
#include "SqlStore.h"

#include <QString>
#include <QVariant>

#include <sqlite3.h>

class PersistentStoreCoordinator;

namespace searchindex {

// The folded text the index keeps for one task: both fields folded as [cd] comparisons fold them, decomposed and
// without marks.
QString shadowText(const QVariant &title, const QVariant &notes);

// Whether the index table is there (saves then keep it in step) and whether its build has finished (fetches may
// then trust it). Both answer false on a store without the index.
bool exists(sqlite3 *db);
bool isComplete(sqlite3 *db);

// Writes or removes tasks' rows inside the caller's transaction, its two statements prepared once. False with
// failure filled on an SQL error.
class RowWriter
{
public:
    explicit RowWriter(sqlite3 *db);
    bool write(qint64 pk, const QVariant &title, const QVariant &notes, QString *failure);
    bool remove(qint64 pk, QString *failure);

private:
    bool stepDone(sqlite3_stmt *stmt, QString *failure);

    sqlite3 *m_db;
    brevion::sql::Statement m_delete;
    brevion::sql::Statement m_insert;
};

// An FTS5 query whose rows include every stored task the predicate accepts, or an empty string when the index
// cannot narrow it (other comparisons, or a search text of fewer than three folded characters). The search text
// is quoted as one phrase, so FTS operators and quotes in it are taken literally.
QString matchExpression(const Predicate &predicate);

// Narrows a compiled fetch of tasks (no joins) to the index's candidates when the predicate allows it and the index
// is complete; otherwise leaves it as it is and, if the index is missing or unfinished, starts its build. Answers
// whether the fragment was narrowed.
bool narrow(sqlite3 *db, const PersistentStoreCoordinator *coordinator, const QString &entityName,
    const Predicate &predicate, SqlFragment &fragment);

// Starts the background build for the coordinator's file unless one runs or has run for it in this process.
void buildInBackground(const PersistentStoreCoordinator *coordinator);
// Waits until the build started for the coordinator's store has ended.
void waitForBuild(const PersistentStoreCoordinator *coordinator);

// A save of this process holds one while it waits for and writes its transaction. The build starts no batch while
// any is held, so a save waits for at most the batch in progress instead of the whole build.
class SaveTurn
{
public:
    SaveTurn();
    ~SaveTurn();
    SaveTurn(const SaveTurn &) = delete;
    SaveTurn &operator=(const SaveTurn &) = delete;
};

} // namespace searchindex
