/*
 * Presents the task-list controller's arranged tasks as table rows and carries edits, sort
 * requests, drags and selection back. The model keeps no task list: the controller's signals
 * before and after a change become Qt's reset or move brackets, and cells are looked up by row and
 * key path. TasksTableViewController creates that model, attaches it to the table and then makes
 * the connections that need it. Selection is copied both ways under one shared flag, which stops a
 * change from echoing back to its sender.
 */
#include "TasksTableViewController.h"

#include "ViewControllers/TaskListController.h"
#include "ViewControllers/TasksTableView.h"
#include "store/ManagedObject.h"
#include "store/NotificationCenter.h"
#include "store/Settings.h"

#include <QColor>
#include <QDataStream>
#include <QHeaderView>
#include <QIODevice>
#include <QItemSelectionModel>
#include <QLocale>

// --- model ---

TasksTableModel::TasksTableModel(TaskListController *controller, QObject *parent)
    : QAbstractTableModel(parent)
    , m_controller(controller)
{
    // Qt needs the two reset calls as a pair around the change, so the controller has to emit both
    // signals, in this order, each time.
    connect(controller, &TaskListController::arrangedObjectsAboutToChange, this, &TasksTableModel::beginResetModel);
    connect(controller, &TaskListController::arrangedObjectsChanged, this, &TasksTableModel::endResetModel);
    // Rows outside the present range are skipped. Each remaining row is announced across all its
    // columns, as the signal doesn't say which attribute changed.
    connect(controller, &TaskListController::objectsUpdated, this, [this](const QList<int> &rows) {
        for (int r : rows)
            if (r >= 0 && r < rowCount())
                Q_EMIT dataChanged(index(r, 0), index(r, ColumnCount - 1));
    });
    // Here to is the row's index after the move: moving 1 to 3 passes 4 to Qt, while moving 3 to 1
    // passes 1. The two must differ, since Qt refuses a move onto the same place.
    connect(controller, &TaskListController::objectAboutToMove, this, [this](int from, int to) {
        // Qt names the row before which the moved row lands, counted before the move.
        beginMoveRows(QModelIndex(), from, from, QModelIndex(), to > from ? to + 1 : to);
    });
    connect(controller, &TaskListController::objectMoved, this, [this] { endMoveRows(); });
}

// Gives nullptr once the controller is destroyed, because the QPointer clears itself; callers have
// to test the result.
ManagedObject *TasksTableModel::taskAt(int row) const
{
    return m_controller ? m_controller->arrangedObjectAt(row) : nullptr;
}

// Both data() and sort() use this path, so a column is ordered by the attribute it shows. A new
// column needs a case here: the empty default makes sort() ignore it.
QString TasksTableModel::keyPathForColumn(int column)
{
    switch (column) {
    case TitleColumn:
        return QStringLiteral("title");
    case FolderColumn:
        return QStringLiteral("folders.title");
    case ContextColumn:
        return QStringLiteral("contexts.title");
    case StateColumn:
        return QStringLiteral("states.state");
    case PriorityColumn:
        return QStringLiteral("priorities.priority");
    case StarColumn:
        return QStringLiteral("star");
    case DueDateColumn:
        return QStringLiteral("dueDate");
    case StartDateColumn:
        return QStringLiteral("startDate");
    case CreationDateColumn:
        return QStringLiteral("creationDate");
    case ModifiedDateColumn:
        return QStringLiteral("modifiedDate");
    case LengthColumn:
        return QStringLiteral("length");
    case CurrentLocationColumn:
        return QStringLiteral("isCurrentLocation");
    default:
        return {};
    }
}

// A valid parent has no rows, which is how Qt's models describe a flat table without child items.
int TasksTableModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !m_controller)
        return 0;
    return m_controller->arrangedCount();
}

int TasksTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TasksTableModel::data(const QModelIndex &index, int role) const
{
    ManagedObject *task = taskAt(index.row());
    if (!task || index.column() < 0 || index.column() >= ColumnCount)
        return {};
    const int column = index.column();
    // Answered before the key path is read, since the task is the same for every column.
    if (role == ObjectRole)
        return QVariant::fromValue(task);
    const QVariant value = task->valueForKeyPath(keyPathForColumn(column));
    // The raw value leaves before the star, location and date formatting below, so a date is
    // compared as a date and not as its local text.
    if (role == SortKeyRole)
        return value;
    if (column == StarColumn) {
        // A filled star for a starred task, a hollow one to click for the others.
        if (role == Qt::DisplayRole)
            return value.toInt() == 1 ? QStringLiteral("\u2605") : QStringLiteral("\u2606");
        if (role == Qt::TextAlignmentRole)
            return int(Qt::AlignCenter);
        if (role == Qt::ForegroundRole)
            return value.toInt() == 1 ? QColor(0xd4, 0x8a, 0x00) : QColor(0xb0, 0xb0, 0xb0);
        return {};
    }
    // Shown as a check box without text. Because flags() never adds ItemIsUserCheckable, a click
    // on the box doesn't toggle it.
    if (column == CurrentLocationColumn) {
        if (role == Qt::CheckStateRole)
            return value.toInt() == 1 ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        // Dates are converted to local time and written in the user's locale; other values go to
        // the view unchanged.
        if (value.typeId() == QMetaType::QDateTime) {
            const QDateTime when = value.toDateTime().toLocalTime();
            return QLocale().toString(when, QLocale::ShortFormat);
        }
        return value;
    }
    if (role == Qt::EditRole && column == TitleColumn)
        return value;
    return {};
}

// Accepts the title and the star, both under EditRole, and returns false for anything else or for
// a row without a task.
bool TasksTableModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    ManagedObject *task = taskAt(index.row());
    if (!task)
        return false;
    if (index.column() == TitleColumn && role == Qt::EditRole) {
        task->setValue(QStringLiteral("title"), value.toString());
    } else if (index.column() == StarColumn && role == Qt::EditRole) {
        // Stored as the number 1 or 0, matching the comparison with 1 in data(). flags() doesn't
        // make this column editable; the value arrives from the click handler in
        // TasksTableViewController.
        task->setValue(QStringLiteral("star"), value.toBool() ? 1 : 0);
    } else {
        return false;
    }
    // The whole row is announced, so other cells that the new value affects are repainted too.
    Q_EMIT dataChanged(this->index(index.row(), 0), this->index(index.row(), ColumnCount - 1));
    return true;
}

QVariant TasksTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case TitleColumn:
        return tr("Title");
    case FolderColumn:
        return tr("Folder");
    case ContextColumn:
        return tr("Context");
    case StateColumn:
        return tr("Status");
    case PriorityColumn:
        return tr("Priority");
    case StarColumn:
        return tr("Star");
    case DueDateColumn:
        return tr("Due");
    case StartDateColumn:
        return tr("Start");
    case CreationDateColumn:
        return tr("Created");
    case ModifiedDateColumn:
        return tr("Modified");
    case LengthColumn:
        return tr("Length");
    case CurrentLocationColumn:
        return tr("Here");
    default:
        return {};
    }
}

Qt::ItemFlags TasksTableModel::flags(const QModelIndex &index) const
{
    // An invalid index stands for the table's empty area, which therefore accepts drops as well.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    if (index.column() == TitleColumn)
        f |= Qt::ItemIsEditable;
    return f;
}

// Reorders nothing itself and sends no layout signal: the view follows what the controller
// announces afterwards.
void TasksTableModel::sort(int column, Qt::SortOrder order)
{
    const QString key = keyPathForColumn(column);
    if (key.isEmpty() || !m_controller)
        return;
    const bool ascending = order == Qt::AscendingOrder;
    // A handler takes over completely; the controller is sorted from here only when none is set.
    if (m_sortRequest) {
        m_sortRequest(key, ascending);
        return;
    }
    m_controller->setSortDescriptors({ SortDescriptor { key, ascending, SortDescriptor::LocalizedCaseInsensitive } });
}

QStringList TasksTableModel::mimeTypes() const
{
    return { TaskDataType };
}

QMimeData *TasksTableModel::mimeData(const QModelIndexList &indexes) const
{
    // The view passes one index per cell, so a row turns up once for each selected column. Indexes
    // in rows 4, 4, 2, 2 become 2, 4: duplicates go first, then the sort replaces selection order
    // with row order.
    QList<int> rows;
    for (const QModelIndex &idx : indexes)
        if (!rows.contains(idx.row()))
            rows.append(idx.row());
    std::sort(rows.begin(), rows.end());
    QList<ManagedObject *> tasks;
    for (int r : rows)
        if (ManagedObject *t = taskAt(r))
            tasks.append(t);
    return mimeDataForTasks(tasks);
}

Qt::DropActions TasksTableModel::supportedDragActions() const
{
    return Qt::MoveAction | Qt::CopyAction;
}

Qt::DropActions TasksTableModel::supportedDropActions() const
{
    return Qt::MoveAction;
}

// The format alone decides; action, position and parent are ignored.
bool TasksTableModel::canDropMimeData(const QMimeData *data, Qt::DropAction, int, int, const QModelIndex &) const
{
    return data && data->hasFormat(TaskDataType);
}

bool TasksTableModel::dropMimeData(const QMimeData *data, Qt::DropAction, int, int, const QModelIndex &)
{
    // Tasks dropped back on the table are accepted and nothing changes; the drag source must not remove rows.
    return data && data->hasFormat(TaskDataType);
}

// Writes a 32-bit count followed by the URIs, the layout taskURIs() reads back. An empty list
// still gives valid data with count 0. The pointers must not be null, and the caller receives
// ownership of the returned object.
QMimeData *TasksTableModel::mimeDataForTasks(const QList<ManagedObject *> &tasks)
{
    QList<QUrl> uris;
    for (ManagedObject *t : tasks)
        uris.append(t->uriRepresentation());
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The stream version is pinned to the one taskURIs() sets, so writer and reader agree
    // whichever Qt release each runs on. Change both together.
    out.setVersion(QDataStream::Qt_6_0);
    out << uris;
    auto *mime = new QMimeData;
    mime->setData(TaskDataType, bytes);
    return mime;
}

// All or nothing: one unreadable item discards the URIs already read. An empty result can thus
// mean an empty list or unusable data.
QList<QUrl> TasksTableModel::taskURIs(const QMimeData *data)
{
    if (!data || !data->hasFormat(TaskDataType))
        return {};
    const QByteArray bytes = data->data(TaskDataType);
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    // The list is read item by item: its count comes from outside, and reading the list whole would reserve room
    // for that many items before a single one is known to be there. Each URI takes at least its 4-byte length.
    quint32 count = 0;
    in >> count;
    // The status test has to come first: with fewer than 4 bytes the unsigned subtraction would
    // wrap to a huge limit. For 24 bytes the limit is (24 - 4) / 4 = 5, so a count of 6 is
    // refused.
    if (in.status() != QDataStream::Ok || count > quint32((bytes.size() - sizeof(quint32)) / sizeof(quint32)))
        return {};
    QList<QUrl> uris;
    for (quint32 i = 0; i < count; ++i) {
        QUrl uri;
        in >> uri;
        if (in.status() != QDataStream::Ok)
            return {};
        uris.append(uri);
    }
    // Bytes left after the last item mean the count doesn't match the data, so the list is
    // rejected.
    if (!in.atEnd())
        return {};
    return uris;
}

// --- controller ---

TasksTableViewController::TasksTableViewController(
    TasksTableView *table, TaskListController *controller, QObject *parent)
    : QObject(parent)
    , m_table(table)
    , m_controller(controller)
{
    m_model = new TasksTableModel(controller, this);
    // Has to precede the column setup and the selection connection below: the header gets its
    // sections from the model, and setModel() creates the selection model that is connected to.
    table->setModel(m_model);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table->horizontalHeader()->setSectionResizeMode(TasksTableModel::TitleColumn, QHeaderView::Stretch);
    table->setColumnWidth(TasksTableModel::StarColumn, 44);
    table->setColumnWidth(TasksTableModel::FolderColumn, 110);
    table->setColumnWidth(TasksTableModel::ContextColumn, 100);
    table->setColumnWidth(TasksTableModel::StateColumn, 100);
    table->setColumnWidth(TasksTableModel::PriorityColumn, 60);
    table->setColumnWidth(TasksTableModel::LengthColumn, 60);
    table->setColumnWidth(TasksTableModel::CurrentLocationColumn, 44);
    // With sorting enabled on the table, a change of the indicator runs the model's sort(). No
    // sort handler can be set yet, so the controller itself is sorted by title.
    table->horizontalHeader()->setSortIndicator(TasksTableModel::TitleColumn, Qt::AscendingOrder);
    // Hidden here because configureColumns() passes over this column, which has no setting.
    table->setColumnHidden(TasksTableModel::CurrentLocationColumn, true);

    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        &TasksTableViewController::tableSelectionChanged);
    connect(
        controller, &TaskListController::selectionChanged, this, &TasksTableViewController::controllerSelectionChanged);
    // A model reset clears the table's selection without a signal, so it is restored from the
    // controller. The model connected to this signal first, in its constructor, and Qt calls slots
    // in connection order, so the reset is finished by then.
    connect(controller, &TaskListController::arrangedObjectsChanged, this,
        &TasksTableViewController::controllerSelectionChanged);

    // A click on a star flips it: 1 becomes 0, and any other value, or none, becomes 1. Going
    // through setData() also announces the change to the view.
    connect(table, &QAbstractItemView::clicked, this, [this](const QModelIndex &index) {
        if (index.column() != TasksTableModel::StarColumn)
            return;
        if (ManagedObject *task = m_model->taskAt(index.row()))
            m_model->setData(index, task->value(QStringLiteral("star")).toInt() != 1, Qt::EditRole);
    });

    NotificationCenter::defaultCenter()->addObserver(
        BVNColumnsDidChange, this, [this](const QString &, const QVariantMap &) { configureColumns(); });
    // The observer covers later changes only, so the settings are applied once here.
    configureColumns();
}

TasksTableViewController::~TasksTableViewController() = default;

QString TasksTableViewController::settingForColumn(int column)
{
    switch (column) {
    case TasksTableModel::FolderColumn:
        return Settings::ShowFolderColumnKey;
    case TasksTableModel::StarColumn:
        return Settings::ShowStarColumnKey;
    case TasksTableModel::ContextColumn:
        return Settings::ShowContextColumnKey;
    case TasksTableModel::CreationDateColumn:
        return Settings::ShowCreationDateColumnKey;
    case TasksTableModel::DueDateColumn:
        return Settings::ShowDueDateColumnKey;
    case TasksTableModel::StartDateColumn:
        return Settings::ShowStartDateColumnKey;
    case TasksTableModel::ModifiedDateColumn:
        return Settings::ShowModifiedDateColumnKey;
    case TasksTableModel::StateColumn:
        return Settings::ShowStateColumnKey;
    case TasksTableModel::TitleColumn:
        return Settings::ShowTitleColumnKey;
    case TasksTableModel::PriorityColumn:
        return Settings::ShowPriorityColumnKey;
    case TasksTableModel::LengthColumn:
        return Settings::ShowLengthColumnKey;
    default:
        return {};
    }
}

void TasksTableViewController::configureColumns()
{
    if (!m_table)
        return;
    Settings settings;
    for (int c = 0; c < TasksTableModel::ColumnCount; ++c) {
        const QString key = settingForColumn(c);
        // A column with an empty key keeps the visibility it already has.
        if (!key.isEmpty())
            m_table->setColumnHidden(c, !settings.value(key).toBool());
    }
}

// Unlike mimeData(), this keeps the given order and any duplicates: rows 3, 1, 3 give three URIs
// in that order. Rows without a task are left out, and the caller owns the result.
QMimeData *TasksTableViewController::writeRowsWithIndexes(const QList<int> &rows) const
{
    QList<ManagedObject *> tasks;
    for (int r : rows)
        if (ManagedObject *t = m_model->taskAt(r))
            tasks.append(t);
    return TasksTableModel::mimeDataForTasks(tasks);
}

void TasksTableViewController::tableSelectionChanged()
{
    if (m_syncingSelection || !m_table || !m_controller)
        return;
    QList<int> rows;
    for (const QModelIndex &idx : m_table->selectionModel()->selectedRows())
        rows.append(idx.row());
    // Setting the controller's selection can make it emit selectionChanged; the flag makes
    // controllerSelectionChanged() ignore that echo.
    m_syncingSelection = true;
    m_controller->setSelectionIndexes(rows);
    m_syncingSelection = false;
}

// The opposite direction to tableSelectionChanged(), also run after each reset. It returns early
// when the change began in the table.
void TasksTableViewController::controllerSelectionChanged()
{
    if (m_syncingSelection || !m_table || !m_controller)
        return;
    m_syncingSelection = true;
    QItemSelection selection;
    // Ranges span every column because selectedRows(), used for the other direction, reports only
    // rows that are selected completely. Collecting them first changes the table's selection in
    // one step.
    for (int r : m_controller->selectionIndexes())
        selection.select(m_model->index(r, 0), m_model->index(r, TasksTableModel::ColumnCount - 1));
    // An empty selection is applied as well, which clears the table.
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    const QList<int> rows = m_controller->selectionIndexes();
    if (!rows.isEmpty()) {
        // NoUpdate moves the keyboard position without touching the selection just made. The row
        // used is the first in the controller's list.
        m_table->selectionModel()->setCurrentIndex(
            m_model->index(rows.first(), TasksTableModel::TitleColumn), QItemSelectionModel::NoUpdate);
        m_table->scrollTo(m_model->index(rows.first(), TasksTableModel::TitleColumn));
    }
    m_syncingSelection = false;
}
