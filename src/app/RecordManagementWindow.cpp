/*
 * Lists the records of one entity in the working context and lets the user add and rename them.
 * The kind given at construction picks both the form and the entity name used by the fetch, the
 * insert and the change watch. reload() fetches the records and fills the list so that row n shows
 * m_records[n]; itemChanged() relies on that match to find the record behind an edited row. A new
 * title goes to the context as a pending change, whose announcement queues another reload; saving
 * to the store is not done here.
 */
#include "app/RecordManagementWindow.h"

#include "store/ErrorPresenter.h"
#include "store/FetchRequest.h"
#include "store/ManagedObjectContext.h"

#include "ui_Contexts.h"
#include "ui_FolderManagement.h"
#include "ui_SmartFolderManagement.h"
#include "ui_TagsManagement.h"

#include <QListWidget>
#include <QPushButton>

namespace {
// The form object may go at the end of the call: the widgets it makes belong to the window, and
// the constructor finds them by object name afterwards.
template<class Form> void setUp(QWidget *window)
{
    Form form;
    form.setupUi(window);
}
} // namespace

// The switch handles each Kind, so window is set before it is used. A new enumerator needs a case
// here, in the constructor and in entityName().
RecordManagementWindow *RecordManagementWindow::open(Kind kind, ManagedObjectContext *moc)
{
    RecordManagementWindow *window = nullptr;
    switch (kind) {
    case Kind::Tags:
        window = new TagsController(moc);
        break;
    case Kind::SmartFolders:
        window = new SmartFoldersController(moc);
        break;
    case Kind::Folders:
        window = new FoldersController(moc);
        break;
    case Kind::Contexts:
        window = new ContextsController(moc);
        break;
    }
    // A top-level window owns itself: it goes when the user closes it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

RecordManagementWindow::RecordManagementWindow(Kind kind, ManagedObjectContext *moc, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_kind(kind)
    , m_moc(moc)
{
    switch (kind) {
    case Kind::Tags:
        setUp<Ui::TagsManagement>(this);
        break;
    case Kind::SmartFolders:
        setUp<Ui::SmartFolderManagement>(this);
        break;
    case Kind::Folders:
        setUp<Ui::FolderManagement>(this);
        break;
    case Kind::Contexts:
        setUp<Ui::Contexts>(this);
        break;
    }
    // Each of the four layouts must use these object names: findChild() returns null for a missing
    // one, and the connections and reload() use the results unchecked.
    m_list = findChild<QListWidget *>(QStringLiteral("recordList"));
    m_add = findChild<QPushButton *>(QStringLiteral("addButton"));
    m_rename = findChild<QPushButton *>(QStringLiteral("renameButton"));
    m_close = findChild<QPushButton *>(QStringLiteral("closeButton"));
    connect(m_add, &QPushButton::clicked, this, [this] { addRecord(); });
    connect(m_rename, &QPushButton::clicked, this, &RecordManagementWindow::renameSelected);
    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
    connect(m_list, &QListWidget::itemChanged, this, &RecordManagementWindow::itemChanged);
    if (m_moc) {
        // Edits elsewhere (the source list, a sync) show up here too.
        connect(m_moc, &ManagedObjectContext::objectsDidChange, this, [this](const ObjectsDidChange &changes) {
            // Only a change to a record of this window's own entity leads to a reload; edits to
            // other entities leave the list alone.
            auto touches = [this](const QSet<ManagedObject *> &set) {
                for (ManagedObject *object : set) {
                    if (object->entityName() == entityName())
                        return true;
                }
                return false;
            };
            // Rebuilt on the next turn: the announcement may come from inside the list's own edit signal.
            if (touches(changes.inserted) || touches(changes.updated) || touches(changes.deleted))
                QMetaObject::invokeMethod(this, &RecordManagementWindow::reload, Qt::QueuedConnection);
        });
    }
    reload();
}

RecordManagementWindow::~RecordManagementWindow() = default;

QString RecordManagementWindow::entityName() const
{
    switch (m_kind) {
    case Kind::Tags:
        return QStringLiteral("Tags");
    case Kind::SmartFolders:
        return QStringLiteral("SmartFolder");
    case Kind::Folders:
        return QStringLiteral("Folders");
    case Kind::Contexts:
        return QStringLiteral("Contexts");
    }
    return {};
}

void RecordManagementWindow::reload()
{
    m_records.clear();
    if (m_moc) {
        // Records on their way out (marked for the sync to delete) are not offered for editing.
        Predicate predicate;
        // The entities mark an outgoing record under different keys. Smart folders get no
        // condition and keep the default predicate.
        if (m_kind == Kind::Folders || m_kind == Kind::Contexts)
            predicate = Predicate::parse(QStringLiteral("markedForDeletion == NO"));
        else if (m_kind == Kind::Tags)
            predicate = Predicate::parse(QStringLiteral("deleted == NO"));
        FetchRequest request(entityName(), predicate,
            { SortDescriptor { QStringLiteral("title"), true, SortDescriptor::LocalizedCaseInsensitive } });
        Error error;
        m_records = m_moc->executeFetchRequest(request, &error);
        if (!error.isNull())
            ErrorPresenter::present(error);
    }
    // Each item is already in the list when its flags are set, so setFlags() emits itemChanged;
    // the flag keeps that from being taken for a user's edit.
    m_reloading = true;
    const int current = m_list->currentRow();
    m_list->clear();
    for (ManagedObject *record : std::as_const(m_records)) {
        auto *item = new QListWidgetItem(record->value(QStringLiteral("title")).toString(), m_list);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
    // The selection is kept by position, not by record: with A and C listed and row 1 current, a
    // new B leaves row 1 current, which is now B. If the list has become too short, no row is
    // restored.
    if (current >= 0 && current < m_list->count())
        m_list->setCurrentRow(current);
    m_reloading = false;
}

// Returns null without a context. The direct reload() is needed because the one queued by the
// announcement runs only after this method has returned, too late to find the new row.
ManagedObject *RecordManagementWindow::addRecord()
{
    if (!m_moc)
        return nullptr;
    ManagedObject *record = m_moc->insertNewObject(entityName());
    m_moc->processPendingChanges();
    reload();
    // The row is -1 when the fetch did not bring the new record back; the record is still
    // returned, but no editor opens.
    const int row = int(m_records.indexOf(record));
    if (row >= 0) {
        m_list->setCurrentRow(row);
        m_list->editItem(m_list->item(row));
    }
    return record;
}

void RecordManagementWindow::renameSelected()
{
    if (QListWidgetItem *item = m_list->currentItem())
        m_list->editItem(item);
}

void RecordManagementWindow::itemChanged(QListWidgetItem *item)
{
    if (m_reloading)
        return;
    const int row = m_list->row(item);
    if (row < 0 || row >= m_records.size())
        return;
    const QString title = item->text().trimmed();
    ManagedObject *record = m_records.at(row);
    // An empty title would leave a row nobody can find again: keep the old one.
    if (title.isEmpty()) {
        // setText() emits itemChanged again; the flag makes that nested call return at once.
        m_reloading = true;
        item->setText(record->value(QStringLiteral("title")).toString());
        m_reloading = false;
        return;
    }
    // Compared after trimming, so typing "Home " over "Home" writes nothing and announces no
    // change.
    if (record->value(QStringLiteral("title")).toString() != title) {
        record->setValue(QStringLiteral("title"), title);
        // Announces the rename now; the reload it queues moves the row to its new place in title
        // order.
        m_moc->processPendingChanges();
    }
}
