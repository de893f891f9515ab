/*
 * Lets the user choose which parts of a source go into the job, through a two-level tree model
 * that feeds the panel's outline. customizeArchive stores the request, setupOutline lists the
 * source's backup bundles into dataStore_, and edits arrive through setData and setObjectValue,
 * which keep group and child boxes in step. doneCustomize reads the choice back from dataStore_
 * and passes it to the confirmation. dataStore_ holds either two rows, general items first and
 * Time Machine second, or none when no source has been listed; the OK button depends on it.
 */
#include "JobCustomize.h"

#include "app/job/JobConfirmation.h"
#include "app/job/JobNavigator.h"
#include "containers/DiscVolume.h"
#include "engine/DirectoryEnumerator.h"
#include "engine/PathUtil.h"
#include "engine/WalkerError.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/ui/AlertSheet.h"
#include "kit/ui/PanelView.h"

#include <QFile>
#include <cerrno>
#include <QHeaderView>

namespace plenar {

namespace {

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

Qt::CheckState checkStateOf(int checkbox)
{
    // Check states are stored as 1 for on, 0 for off and -1 for mixed; any other number shows as
    // off.
    return checkbox == 1 ? Qt::Checked : checkbox == -1 ? Qt::PartiallyChecked : Qt::Unchecked;
}

int checkboxOf(const QVariant &value, int role)
{
    // The two roles number their states differently: Qt::Checked is 2 and becomes 1 here, while an
    // edit value is taken to be in the model's own numbers and passes unchanged.
    if (role == Qt::CheckStateRole) {
        const int state = value.toInt();
        return state == Qt::Checked ? 1 : state == Qt::PartiallyChecked ? -1 : 0;
    }
    return value.toInt();
}

// 1 when every child is on (at least one), -1 when some are, 0 when none is.
int stateOfChildren(const QList<OutlineItem> &children)
{
    qsizetype on = 0;
    for (const OutlineItem &child : children)
        on += child.checkbox == 1 ? 1 : 0;
    // This test must come before the comparison with the size: an empty list has 0 on out of 0 and
    // would otherwise count as fully on. With three children, two on give -1 and three give 1.
    if (on == 0)
        return 0;
    return on == children.size() ? 1 : -1;
}

// Internal ids: 0 for a top row, 1 + the parent's row for a child.
constexpr quintptr TopRow = 0;

// Red, or the normal text colour the field inherits.
void setTextColour(QLabel *field, bool red)
{
    // A fresh palette sets no colour of its own, so applying it also clears a red left from an
    // earlier call.
    QPalette palette;
    if (red)
        palette.setColor(QPalette::WindowText, Qt::red);
    field->setPalette(palette);
}

} // namespace

OutlineItem OutlineItem::itemWithName(const QString &name, const QString &description,
                                      const std::optional<QList<OutlineItem>> &children)
{
    OutlineItem item = makeOutlineItem();
    item.name = name;
    item.description = description;
    item.checkbox = 0;
    // No list marks a row that is not a group; an empty list is a group with nothing in it. Both
    // give a row count of 0.
    item.children = children;
    return item;
}

CustomizePanel::CustomizePanel(QWidget *parent)
    : QWidget(parent),
      title_(new QLabel(text("CustomizeTitle"), this)),
      outline_(new QTreeView(this)),
      partialButton_(new QCheckBox(text("CustomizePartial"), this)),
      cancelButton_(new QPushButton(text("CancelArchiveOperation"), this)),
      okButton_(new QPushButton(this))
{
    setObjectName(QStringLiteral("customizePanel"));
    resize(Width, Height);
    title_->setGeometry(20, 14, 560, 22);
    outline_->setObjectName(QStringLiteral("outline"));
    outline_->setGeometry(20, 42, 560, 206);
    outline_->setHeaderHidden(true);
    outline_->setRootIsDecorated(true);
    outline_->setUniformRowHeights(true);
    outline_->setDragEnabled(false);
    outline_->setAcceptDrops(false);
    partialButton_->setObjectName(QStringLiteral("partialButton"));
    partialButton_->setGeometry(20, 256, 560, 24);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    cancelButton_->setGeometry(290, 292, 140, 32);
    // The button has no title yet; customizeArchive sets one to suit an update or a new archive.
    okButton_->setObjectName(QStringLiteral("okButton"));
    okButton_->setGeometry(440, 292, 140, 32);
    for (QPushButton *button : {cancelButton_, okButton_})
        button->setAutoDefault(false);
}

QString JobCustomize::columnIdentifier(int column)
{
    switch (column) {
    case CheckboxColumn:
        return QStringLiteral("checkbox");
    case NameColumn:
        return QStringLiteral("name");
    case DescriptionColumn:
        return QStringLiteral("description");
    default:
        return {};
    }
}

JobCustomize::JobCustomize(QObject *parent) : QAbstractItemModel(parent) {}

void JobCustomize::setCustomizePanel(CustomizePanel *panel)
{
    customizePanel_ = panel;
    if (!panel)
        return;
    panel->outline()->setModel(this);
    connect(panel->okButton(), &QPushButton::clicked, this, &JobCustomize::doneCustomize);
    connect(panel->cancelButton(), &QPushButton::clicked, this, &JobCustomize::cancelCustomize);
    connect(panel->partialButton(), &QCheckBox::clicked, this, &JobCustomize::handlePartial);
}

void JobCustomize::awakeFromNib()
{
    if (!customizePanel_)
        return;
    // setCustomizePanel has to run first: the header gets its sections from the model attached
    // there, and the calls below address them.
    QTreeView *outline = customizePanel_->outline();
    QHeaderView *header = outline->header();
    // moveSection takes visual positions, so the column's current place is looked up instead of
    // using its number.
    if (const int at = header->visualIndex(CheckboxColumn); at != 0)
        header->moveSection(at, 0);
    // The disclosure triangle goes with the names, the check boxes stand first.
    outline->setTreePosition(NameColumn);
    header->setStretchLastSection(true);
    header->resizeSection(CheckboxColumn, 28);
    header->resizeSection(NameColumn, 300);
    outline->setSelectionMode(QAbstractItemView::NoSelection);
    outline->setFocusPolicy(Qt::NoFocus);
}

// The result is true even when the source cannot be listed: the panel then appears with an empty
// outline and a disabled OK button, and the reason comes in a sheet.
bool JobCustomize::customizeArchive(const FileContainerPtr &src, const FileContainerPtr &dst,
                                    const JobDescriptionPtr &jobDescription, bool includingTimeMachine,
                                    bool includingGeneral, bool doPartialBackup,
                                    const std::optional<QStringList> &selectedBackups, Error *)
{
    src_ = src;
    dst_ = dst;
    jobDescription_ = jobDescription;
    includeTMBackups_ = includingTimeMachine;
    includeGeneralItems_ = includingGeneral;
    doPartialBackup_ = doPartialBackup;
    // A missing selection becomes an empty list, which setupOutline treats as no selection;
    // includeTMBackups_ then decides for every backup.
    selectedTMBackups_ = selectedBackups.value_or(QStringList());

    const bool update = jobDescription_ && jobDescription_->isArchiveUpdate();
    if (customizePanel_) {
        // setChecked does not emit clicked, so presetting the box does not bring up
        // handlePartial's warning.
        customizePanel_->partialButton()->setChecked(doPartialBackup_);
        customizePanel_->okButton()->setText(text(update ? "UpdateArchiveOperation" : "GenericArchiveOperation"));
    }
    const DiscVolumePtr volume = src_ ? src_->associatedDiscVolume() : nullptr;
    setupOutline(volume ? volume->rootPath() : QString());
    if (customizePanel_)
        customizePanel_->partialButton()->setVisible(update);
    // This comes after setupOutline because it reads the rows just filled in.
    computeHaveSelection();
    if (panelView_ && customizePanel_)
        panelView_->showPanel(customizePanel_);
    return true;
}

void JobCustomize::setupOutline(const QString &rootPath)
{
    QString root = rootPath;
    stripTrailingSlash(root);
    const std::string nativeRoot = QFile::encodeName(root).toStdString();
    Error error;
    std::unique_ptr<DirectoryEnumerator> walk =
        root.isEmpty() ? nullptr : DirectoryEnumerator::newWith(nativeRoot, &error);
    // An empty root gives no walk and no error, so the alert then has no informative text.
    if (!walk) {
        sourceCannotBeWalked(root, error);
        return;
    }
    const bool selectionInForce = selectedTMBackups_ && !selectedTMBackups_->isEmpty();

    QList<OutlineItem> backups;
    const char *relative = nullptr;
    while (FTSENT *entry = walk->getNext(&relative, &error)) {
        // Level 0 is the source root itself. An unreadable root is turned into an error here, or
        // it would look like a source without backups; EIO stands in when fts gives no error
        // number.
        if (entry->fts_level == 0) {
            if (entry->fts_info == FTS_DNR || entry->fts_info == FTS_ERR || entry->fts_info == FTS_NS) {
                error = Error::fromErrno(entry->fts_errno ? entry->fts_errno : EIO, root);
                break;
            }
            continue;
        }
        // FTS_D marks a folder before its contents. The visit after them is FTS_DP, which fails
        // this test and so cannot add a second row for the same folder.
        const bool isFolder = entry->fts_info == FTS_D;
        if (isSystemItemName(entry->fts_name)) {
            if (isFolder)
                walk->skipDescendents(entry);
            continue;
        }
        if (!isFolder)
            continue;
        // Each folder that gets here is closed off before it is tested, so bundles are found
        // directly under the root and the walk does not descend into the backups.
        walk->skipDescendents(entry);
        if (!isSparseBundle(nativeRoot.c_str(), relative))
            continue;
        const QString name = QFile::decodeName(relative);
        // The bundle's file name goes into the description, and doneCustomize reads it back from
        // there; the name column shows what getBundleName makes of it.
        OutlineItem backup = OutlineItem::itemWithName(getBundleName(name), name, std::nullopt);
        // A selection that is not empty overrides includeTMBackups_: with one of three names
        // selected, that row is on and the other two are off.
        backup.checkbox = (selectionInForce ? selectedTMBackups_->contains(name) : includeTMBackups_) ? 1 : 0;
        backups.append(backup);
    }
    // An error in the middle of the walk drops the rows found so far, so a half-read source is not
    // offered as if it were complete.
    if (!error.isNull()) {
        sourceCannotBeWalked(root, error);
        return;
    }

    // The order of the two rows matters: computeHaveSelection and doneCustomize read row 0 as the
    // general items and row 1 as Time Machine.
    OutlineItem general = OutlineItem::itemWithName(text("CustomizeGeneral"), QString(), std::nullopt);
    general.checkbox = includeGeneralItems_ ? 1 : 0;
    OutlineItem timeMachine = OutlineItem::itemWithName(text("CustomizeTimeMachine"), QString(), backups);
    // The group's box follows from its rows, so without backups it is off even when Time Machine
    // was asked for.
    timeMachine.checkbox = stateOfChildren(backups);
    resetOutline({general, timeMachine});
}

void JobCustomize::sourceCannotBeWalked(const QString &rootPath, const Error &error)
{
    // Whatever the outline showed belongs to another source, or to this one
    // as it was: none of it may be chosen now.
    DebugLog::logWithFormat("JobCustomize: cannot list the source %s: %s", qPrintable(rootPath),
                            qPrintable(error.description));
    // Without rows, computeHaveSelection keeps OK disabled and doneCustomize returns before it
    // reaches the confirmation.
    resetOutline({});
    auto *alert = new Alert;
    alert->setAlertStyle(AlertStyleCritical);
    alert->setMessageText(formatWithObjects(text("CustomizeSourceUnreadableFormat"),
                                            {src_ ? src_->displayName() : QString()}));
    if (!error.description.isEmpty())
        alert->setInformativeText(error.description);
    alert->beginSheetModalForWindow(customizePanel_ ? customizePanel_->window() : nullptr, {});
}

void JobCustomize::resetOutline(QList<OutlineItem> rows)
{
    // The swap has to lie between begin and end, so that views drop their old indexes; item
    // pointers taken earlier no longer hold. The reset also collapses the tree, hence the
    // expansion afterwards.
    beginResetModel();
    dataStore_ = std::move(rows);
    endResetModel();
    if (customizePanel_)
        customizePanel_->outline()->expandAll();
}

void JobCustomize::computeHaveSelection()
{
    bool have = false;
    // A mixed Time Machine box (-1) is enough, as it means that at least one backup is on.
    if (dataStore_.size() == 2)
        have = dataStore_[0].checkbox == 1 || dataStore_[1].checkbox != 0;
    if (customizePanel_)
        customizePanel_->okButton()->setEnabled(have);
}

void JobCustomize::handlePartial()
{
    if (!customizePanel_)
        return;
    QCheckBox *partial = customizePanel_->partialButton();
    // Switching the option off needs no question. When it is switched on, the box stays ticked
    // while the sheet is up, and any answer but the first button clears it.
    if (!partial->isChecked())
        return;
    auto *alert = new Alert;
    alert->setAlertStyle(AlertStyleCritical);
    alert->setMessageText(text("PartialAlertMessage"));
    alert->setInformativeText(text("PartialAlertInformative"));
    alert->addButtonWithTitle(text("PartialAlertConfirmButton"));
    alert->addButtonWithTitle(text("PartialAlertCancelButton"));
    // The answer arrives later, so the guarded pointer covers a check box destroyed in the
    // meantime.
    alert->beginSheetModalForWindow(partial->window(), [partial = QPointer<QCheckBox>(partial)](qint64 code) {
        if (code != AlertFirstButtonReturn && partial)
            partial->setChecked(false);
    });
}

void JobCustomize::doneCustomize()
{
    if (customizePanel_)
        doPartialBackup_ = customizePanel_->partialButton()->isChecked();
    if (dataStore_.size() != 2)
        return;
    includeGeneralItems_ = dataStore_[0].checkbox == 1;
    const OutlineItem &timeMachine = dataStore_[1];
    includeTMBackups_ = timeMachine.checkbox != 0;
    // A list is made for a mixed box alone. With two of three backups on it holds two file names;
    // with all three on it stays unset, which means no restriction; with none on,
    // includeTMBackups_ is already false.
    selectedTMBackups_.reset();
    if (timeMachine.checkbox == -1) {
        QStringList chosen;
        for (const OutlineItem &backup : timeMachine.children.value_or(QList<OutlineItem>()))
            if (backup.checkbox == 1)
                chosen << backup.description;
        selectedTMBackups_ = chosen;
    }
    Error error;
    if (!jobConfirmation_ ||
        !jobConfirmation_->confirmArchive(src_, dst_, jobDescription_, includeTMBackups_, includeGeneralItems_,
                                          doPartialBackup_, selectedTMBackups_, &error)) {
        // The user stays here and learns why.
        DebugLog::logWithFormat("JobCustomize: the confirmation refused the job: %s", qPrintable(error.description));
        // A missing confirmation leaves error null, so one is made up for the alert to show.
        WalkerError::alertAndLog(error.isNull() ? WalkerError::errorFromException(QStringLiteral("no confirmation"))
                                                : error);
    }
}

void JobCustomize::cancelCustomize()
{
    if (jobControl_)
        jobControl_->returnToStartPanel();
}

void JobCustomize::setExclusionDescription(QLabel *exclusions, QLabel *partialDescription, bool includeGeneral,
                                           bool includeTM, bool doPartial,
                                           const std::optional<QStringList> &selections)
{
    // An empty list counts as no selection here too. Red marks Time Machine backups left out,
    // wholly or in part; leaving out the general items alone keeps the normal colour. With neither
    // kind included, key stays null and the label is cleared.
    const bool selection = selections && !selections->isEmpty();
    const char *key = nullptr;
    bool red = false;
    QString tip;
    if (includeGeneral && includeTM) {
        key = selection ? "GeneralAndSelectedTimeMachineFiles" : "ArchivingAllFiles";
        red = selection;
    } else if (includeGeneral) {
        key = "ExcludingTimeMachineFiles";
        red = true;
    } else if (includeTM) {
        key = selection ? "SelectedTimeMachineFiles" : "ExcludingGeneralFiles";
        red = selection;
    }
    if (selection && includeTM) {
        QStringList names;
        for (const QString &bundle : *selections)
            names << getBundleName(bundle);
        tip = names.join(QStringLiteral(", "));
    }
    if (exclusions) {
        exclusions->setText(key ? text(key) : QString());
        setTextColour(exclusions, red);
        exclusions->setToolTip(tip);
    }
    if (partialDescription) {
        partialDescription->setText(doPartial ? text("PartialUpdate") : QString());
        setTextColour(partialDescription, doPartial);
    }
}

// The outline's data source.

OutlineItem *JobCustomize::itemAt(const QModelIndex &index)
{
    // The const overload does the lookup; casting its result is allowed because this object is not
    // const here.
    return const_cast<OutlineItem *>(std::as_const(*this).itemAt(index));
}

const OutlineItem *JobCustomize::itemAt(const QModelIndex &index) const
{
    if (!index.isValid())
        return nullptr;
    if (index.internalId() == TopRow)
        return index.row() < dataStore_.size() ? &dataStore_[index.row()] : nullptr;
    // A child's id is its parent's row plus one: a backup under Time Machine, which is row 1, has
    // id 2, and that gives parentRow 1. The range tests turn an index that no longer fits the rows
    // into null.
    const qsizetype parentRow = qsizetype(index.internalId() - 1);
    if (parentRow >= dataStore_.size() || !dataStore_[parentRow].children)
        return nullptr;
    const QList<OutlineItem> &children = *dataStore_[parentRow].children;
    return index.row() < children.size() ? &children[index.row()] : nullptr;
}

QModelIndex JobCustomize::index(int row, int column, const QModelIndex &parent) const
{
    // rowCount is 0 for a backup row, so no third level can come about.
    if (row < 0 || column < 0 || column >= ColumnCount || row >= rowCount(parent))
        return {};
    if (!parent.isValid())
        return createIndex(row, column, TopRow);
    return createIndex(row, column, quintptr(parent.row()) + 1);
}

QModelIndex JobCustomize::parent(const QModelIndex &child) const
{
    if (!child.isValid() || child.internalId() == TopRow)
        return {};
    // Column 0 is used because rowCount gives children to that column alone.
    return createIndex(int(child.internalId() - 1), 0, TopRow);
}

int JobCustomize::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(dataStore_.size());
    if (parent.column() != 0)
        return 0;
    const OutlineItem *item = itemAt(parent);
    return item && parent.internalId() == TopRow && item->children ? int(item->children->size()) : 0;
}

int JobCustomize::columnCount(const QModelIndex &) const { return ColumnCount; }

bool JobCustomize::hasChildren(const QModelIndex &parent) const { return rowCount(parent) > 0; }

QVariant JobCustomize::data(const QModelIndex &index, int role) const
{
    const OutlineItem *item = itemAt(index);
    if (!item)
        return {};
    switch (index.column()) {
    case CheckboxColumn:
        if (role == Qt::CheckStateRole)
            return checkStateOf(item->checkbox);
        if (role == Qt::EditRole)
            return item->checkbox;
        return {};
    case NameColumn:
        return role == Qt::DisplayRole ? QVariant(item->name) : QVariant();
    case DescriptionColumn:
        if (role == Qt::DisplayRole)
            return item->description;
        if (role == Qt::ForegroundRole)
            return QColor(Qt::gray);
        return {};
    default:
        return {};
    }
}

bool JobCustomize::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Refusing the other columns keeps names and descriptions read-only, which matters because the
    // description is the file name handed to the confirmation.
    if (index.column() != CheckboxColumn || (role != Qt::CheckStateRole && role != Qt::EditRole) || !itemAt(index))
        return false;
    setObjectValue(QVariant(checkboxOf(value, role)), index.column(), index);
    return true;
}

Qt::ItemFlags JobCustomize::flags(const QModelIndex &index) const
{
    if (!itemAt(index))
        return Qt::NoItemFlags;
    if (index.column() == CheckboxColumn)
        return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable;
    return Qt::ItemIsEnabled;
}

void JobCustomize::reloadItem(const QModelIndex &index)
{
    const QModelIndex first = index.siblingAtColumn(0), last = index.siblingAtColumn(ColumnCount - 1);
    Q_EMIT dataChanged(first, last);
}

void JobCustomize::setObjectValue(const QVariant &value, int column, const QModelIndex &item)
{
    OutlineItem *row = itemAt(item);
    if (column != CheckboxColumn || !row)
        return;
    int state = value.toInt();
    // A mixed state cannot be set directly and turns into on; it arises for a group from
    // stateOfChildren.
    if (state == -1)
        state = 1;
    state = state ? 1 : 0;
    if (item.internalId() != TopRow) {
        row->checkbox = state;
        const QModelIndex parentIndex = parent(item);
        OutlineItem *parentRow = itemAt(parentIndex);
        // This must follow the change to the child, since the group is worked out from its rows as
        // they now stand. With two backups on, switching one off takes the group from 1 to -1, and
        // switching off the other takes it to 0.
        parentRow->checkbox = stateOfChildren(parentRow->children.value_or(QList<OutlineItem>()));
        reloadItem(item);
        reloadItem(parentIndex);
    } else {
        // A group passes its new state down to each backup; the general row has no list and
        // changes alone.
        if (row->children) {
            for (int i = 0; i < row->children->size(); ++i) {
                (*row->children)[i].checkbox = state;
                reloadItem(index(i, CheckboxColumn, item));
            }
        }
        row->checkbox = state;
        reloadItem(item);
    }
    computeHaveSelection();
}

} // namespace plenar
