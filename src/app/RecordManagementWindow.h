// The management windows of the Window menu (tags, smart folders, folders, contexts): a list of the working
// context's records of one kind in title order, renamed in place, with an Add button. Each opener makes a new
// window every time; the window deletes itself when closed.
#pragma once

#include <QPointer>
#include <QWidget>

class QListWidget;
class QListWidgetItem;
class QPushButton;
class ManagedObject;
class ManagedObjectContext;

class RecordManagementWindow : public QWidget
{
    Q_OBJECT
public:
    enum class Kind { Tags, SmartFolders, Folders, Contexts };

    // Makes the window of that kind from its .ui layout, shows it and makes it the active window.
    static RecordManagementWindow *open(Kind kind, ManagedObjectContext *moc);

    RecordManagementWindow(Kind kind, ManagedObjectContext *moc, QWidget *parent = nullptr);
    ~RecordManagementWindow() override;

    Kind kind() const { return m_kind; }
    QString entityName() const;
    QListWidget *recordList() const { return m_list; }
    QList<ManagedObject *> records() const { return m_records; }

    void reload();
    // Inserts a record (its creation hook gives it its default title) and opens its row for renaming.
    ManagedObject *addRecord();
    void renameSelected();

private:
    void itemChanged(QListWidgetItem *item);

    Kind m_kind;
    QPointer<ManagedObjectContext> m_moc;
    QListWidget *m_list = nullptr;
    QPushButton *m_add = nullptr;
    QPushButton *m_rename = nullptr;
    QPushButton *m_close = nullptr;
    QList<ManagedObject *> m_records;
    bool m_reloading = false;
};

// The controllers named after their windows.
class TagsController : public RecordManagementWindow
{
    Q_OBJECT
public:
    explicit TagsController(ManagedObjectContext *moc, QWidget *parent = nullptr)
        : RecordManagementWindow(Kind::Tags, moc, parent)
    { }
};
class SmartFoldersController : public RecordManagementWindow
{
    Q_OBJECT
public:
    explicit SmartFoldersController(ManagedObjectContext *moc, QWidget *parent = nullptr)
        : RecordManagementWindow(Kind::SmartFolders, moc, parent)
    { }
};
class FoldersController : public RecordManagementWindow
{
    Q_OBJECT
public:
    explicit FoldersController(ManagedObjectContext *moc, QWidget *parent = nullptr)
        : RecordManagementWindow(Kind::Folders, moc, parent)
    { }
};
class ContextsController : public RecordManagementWindow
{
    Q_OBJECT
public:
    explicit ContextsController(ManagedObjectContext *moc, QWidget *parent = nullptr)
        : RecordManagementWindow(Kind::Contexts, moc, parent)
    { }
};
