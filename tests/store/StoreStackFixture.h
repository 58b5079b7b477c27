// A store stack in a fresh folder of its own for one test case, registered as the shared stack so the context-less
// DataUtilities forms use it, with a recording error presenter.
#pragma once

#include "common/RecordingErrorPresenter.h"
#include "common/TestEnvironment.h"

#include "store/ManagedObjectContext.h"
#include "store/StoreStack.h"

#include <memory>

struct StoreStackFixture
{
    explicit StoreStackFixture(const QString &name)
        : folder(brevion::test::freshFolder(name))
    {
        open();
    }
    ~StoreStackFixture() { close(); }

    void open()
    {
        stack = std::make_unique<StoreStack>(folder);
        StoreStack::setShared(stack.get());
    }
    void close()
    {
        if (StoreStack::shared() == stack.get())
            StoreStack::setShared(nullptr);
        stack.reset();
    }
    void reopen()
    {
        close();
        open();
    }
    ManagedObjectContext *moc() { return stack->managedObjectContext(); }
    bool save()
    {
        Error error;
        const bool ok = moc()->save(&error);
        if (!ok)
            qWarning() << "save failed:" << error.toString();
        return ok;
    }
    QList<ManagedObject *> all(const QString &entity, const QString &format = QString(), const QVariantList &args = {})
    {
        Error error;
        const Predicate p = format.isEmpty() ? Predicate() : Predicate::parse(format, args, &error);
        return moc()->executeFetchRequest(FetchRequest(entity, p), &error);
    }

    RecordingErrorPresenter presenter;
    QString folder;
    std::unique_ptr<StoreStack> stack;
};
