// The service-client interface the sync engine drives. TDApi is the one implementation; tests of the engine can put
// a scripted one in its place. Failures come back through the optional error out-parameter.
#pragma once

#include "GtdContext.h"
#include "GtdFolder.h"
#include "GtdNote.h"
#include "GtdTask.h"

#include "store/Error.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

class GtdApi
{
public:
    virtual ~GtdApi() = default;

    virtual bool isAuthenticated() const = 0;
    virtual QString identifier() const = 0;
    virtual bool editContext(const GtdContext *context, Error *error = nullptr) = 0;
    virtual bool deleteContext(const GtdContext *context, Error *error = nullptr) = 0;
    virtual std::optional<QList<GtdContext>> getContexts(Error *error = nullptr) = 0;
    virtual qint64 addContext(const GtdContext *context, Error *error = nullptr) = 0;
    virtual bool editNote(const GtdNote *note, Error *error = nullptr) = 0;
    virtual qint64 addNote(const GtdNote *note, Error *error = nullptr) = 0;
    virtual bool deleteNote(const GtdNote *note, Error *error = nullptr) = 0;
    virtual std::optional<QList<GtdNote>> getNotes(Error *error = nullptr) = 0;
    virtual std::optional<QList<GtdTask>> getDeleted(Error *error = nullptr) = 0;
    virtual bool deleteTask(const GtdTask *task, Error *error = nullptr) = 0;
    virtual bool editTask(const GtdTask *task, Error *error = nullptr) = 0;
    virtual qint64 addTask(const GtdTask *task, Error *error = nullptr) = 0;
    virtual std::optional<QList<GtdTask>> getTasks(Error *error = nullptr) = 0;
    virtual bool editFolder(const GtdFolder *folder, Error *error = nullptr) = 0;
    virtual bool deleteFolder(const GtdFolder *folder, Error *error = nullptr) = 0;
    virtual qint64 addFolder(const GtdFolder *folder, Error *error = nullptr) = 0;
    virtual std::optional<QList<GtdFolder>> getFolders(Error *error = nullptr) = 0;
    virtual std::optional<QHash<QString, QString>> getLastModificationsDates(Error *error = nullptr) = 0;
    // Logs in; false with the error set when the account cannot be reached or the credentials are refused.
    virtual bool initWithUsername(const QString &username, const QString &password, Error *error = nullptr) = 0;
};
