// The tip that takes an empty task list's place: one kind per kind of list (Today, Inbox, Location, Trash, folder,
// context, smart folder), shown while its setting is on, and switched off for good by its close button.
#pragma once

#include <QCoreApplication>
#include <QString>

class QWidget;

class TipPlaceHolderController
{
    Q_DECLARE_TR_FUNCTIONS(TipPlaceHolderController)
public:
    static constexpr int KindCount = 7;

    // The setting that keeps the tip of kind shown ("" for a kind outside 0 to 6).
    static QString defaultsKey(int kind);
    // The tip of kind as the first child of container's vertical layout; nullptr when the kind is unknown or its
    // setting is off.
    static QWidget *makeTip(int kind, QWidget *container);
};
