/*
 * Asks the user to confirm a job between a source and a destination, then starts it or returns to
 * the start panel. confirmArchive stores the request and fills the panel by the job's kind; a
 * button click is turned into an Action, which may put up a further warning sheet before anything
 * is changed. Two paths rearrange the disc first: a takeover moves a folder's contents up to the
 * root, and a conversion moves a disc's archive down into a folder. Both try to put things back on
 * failure. The description held in desc_ marks a question as pending.
 */
#include "JobConfirmation.h"

#include "app/job/JobCustomize.h"
#include "app/job/JobNavigator.h"
#include "containers/DiscVolume.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "engine/ArchiveMetadata.h"
#include "engine/DirectoryEnumerator.h"
#include "engine/DirectoryUtil.h"
#include "engine/ui/WalkerErrorAlert.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/ui/AlertSheet.h"
#include "kit/ui/PanelView.h"
#include "kit/ui/ViewShuffle.h"
#include "kit/ui/WidgetExtensions.h"
#include "platform/files/FileOps.h"

#include <QFile>
#include <QIcon>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace plenar {

namespace {

const QString Unsupported = QStringLiteral("Unsupported combination...");

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

QString formatText(const char *key, const QStringList &arguments)
{
    return formatWithObjects(text(key), arguments);
}

std::string native(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Trailing slashes are dropped first, so "/a/b/" gives "b"; a lone "/" is kept by the size check
// and gives an empty name.
QString lastComponent(const QString &path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

// Does not follow links: a symbolic link is reported as itself, so a link to a folder does not
// pass for a folder in the checks built on this.
bool lstatOf(const std::string &path, struct stat *st) { return ::lstat(path.c_str(), st) == 0; }

bool sameDirectory(const struct stat &a, const struct stat &b)
{
    // Device and inode together identify a folder whatever its name, which lets findDirectory
    // recognise it after a rename.
    return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names in a folder that a move takes along (all but the system items).
std::vector<std::string> movableItems(const std::string &dir)
{
    // Bare names, not paths: the takeover later joins the same name to the folder and to the disc
    // root to see on which side an item lies.
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent *entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !isSystemItemPath(name))
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Where the folder with this identity now lies among dir's entries (the move
// may have set it aside under a temporary name), or "" when it is gone.
std::string findDirectory(const std::string &dir, const struct stat &identity)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return {};
    std::string found;
    while (const dirent *entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        struct stat st;
        if (name != "." && name != ".." && lstatOf(dir + "/" + name, &st) && sameDirectory(st, identity)) {
            found = dir + "/" + name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The message and button labels for one kind of job. A label without a value hides its button; the
// first button has a label in every case.
struct KindTexts {
    QString message;
    QString one;
    std::optional<QString> two, tri;
};

// Covers the kinds whose message is one fixed key, some of them formats still to be filled in.
// JobKindOverwriteArchive is absent because textsOfKind picks between two messages for it.
QString messageKeyOfKind(JobKind kind)
{
    switch (kind) {
    case JobKindUpdateArchive:
        return QStringLiteral("JobUpdateArchive");
    case JobKindUpdateFolderArchive:
        return QStringLiteral("JobUpdateFolderArchive");
    case JobKindCreateArchive:
        return QStringLiteral("JobCreateArchive");
    case JobKindCreateOverwritingArchives:
        return QStringLiteral("JobCreateOverwritingArchives");
    case JobKindCreateOverwritingFiles:
        return QStringLiteral("JobCreateOverwritingFiles");
    case JobKindCreateOverwritingFilesAndArchives:
        return QStringLiteral("JobCreateOverwritingFilesAndArchives");
    case JobKindOverwriteFolderArchive:
        return QStringLiteral("JobOverwriteFolderArchiveFormat");
    case JobKindTakeoverCapsuleFolderPreservingArchives:
        return QStringLiteral("JobTakeoverCapsuleFolderAsFolderArchivePreservingArchivesFormat");
    case JobKindTakeoverCapsuleFolderPreservingFilesAndArchives:
        return QStringLiteral("JobTakeoverCapsuleFolderAsFolderArchivePreservingFilesAndArchivesFormat");
    case JobKindTakeoverCapsuleFolderAsDiscArchive:
        return QStringLiteral("JobTakeoverCapsuleFolderAsDiscArchiveFormat");
    case JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles:
        return QStringLiteral("JobTakeoverCapsuleFolderAsDiscArchiveDeletingFilesFormat");
    default:
        return {};
    }
}

// The labels here and the actions in actionOf have to stay in step, as nothing else ties a
// button's text to what it does. A label moved to another button needs the same move there.
KindTexts textsOfKind(const JobDescription &desc, const FileContainerPtr &src)
{
    const JobKind kind = desc.jobKind();
    const QString cancel = text("CancelArchiveOperation");
    KindTexts t;
    switch (kind) {
    case JobKindUpdateArchive:
    case JobKindUpdateFolderArchive:
        t = {appLocalizedString(messageKeyOfKind(kind)), text("UpdateArchiveOperation"), cancel, std::nullopt};
        break;
    case JobKindCreateArchive:
        t = {appLocalizedString(messageKeyOfKind(kind)), text("CreateArchiveOperation"), cancel,
             text("CreateFolderArchiveOperation")};
        break;
    case JobKindCreateOverwritingArchives:
    case JobKindCreateOverwritingFiles:
    case JobKindCreateOverwritingFilesAndArchives:
        // Kinds that destroy something put the cancel text on the first button and the create text
        // on the second, the reverse of JobKindCreateArchive just above.
        t = {appLocalizedString(messageKeyOfKind(kind)), cancel, text("CreateArchiveOperation"),
             text("CreateFolderArchiveOperation")};
        break;
    case JobKindOverwriteArchive: {
        const std::optional<ArchiveMetadataRecord> record = desc.overwritingMeta();
        const QString server = record ? record->value(QStringLiteral("SrcServerDisp")).toString() : QString();
        const QString name = JobConfirmation::sourceNameOfRecord(record);
        // The server is named in the message when the record has that key; a missing record takes
        // the shorter message, with the fallback name from sourceNameOfRecord.
        t.message = record && record->contains(QStringLiteral("SrcServerDisp"))
                        ? formatText("JobOverwriteArchiveOnServerFormat", {name, server})
                        : formatText("JobOverwriteArchiveFormat", {name});
        t.one = cancel;
        t.two = text("OverwriteArchiveOperation");
        t.tri = text("ConvertDiscCreateArchiveOperation");
        break;
    }
    case JobKindOverwriteFolderArchive:
        t = {formatWithObjects(appLocalizedString(messageKeyOfKind(kind)),
                               {JobConfirmation::sourceNameOfRecord(desc.overwritingMeta())}),
             cancel, text("OverwriteArchiveOperation"), std::nullopt};
        break;
    case JobKindTakeoverCapsuleFolderPreservingArchives:
    case JobKindTakeoverCapsuleFolderPreservingFilesAndArchives:
        t = {formatWithObjects(appLocalizedString(messageKeyOfKind(kind)), {src ? src->displayName() : QString()}),
             text("ConvertCapsuleFolderAsFolderOp"), cancel, std::nullopt};
        break;
    case JobKindTakeoverCapsuleFolderAsDiscArchive:
        t = {formatWithObjects(appLocalizedString(messageKeyOfKind(kind)), {src ? src->displayName() : QString()}),
             text("ConvertCapsuleFolderToDiscOp"), cancel, text("ConvertCapsuleToFolderBasedOp")};
        break;
    case JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles:
        t = {formatWithObjects(appLocalizedString(messageKeyOfKind(kind)), {src ? src->displayName() : QString()}),
             cancel, text("ConvertCapsuleFolderToDiscDeletingFilesOp"), text("ConvertCapsuleToFolderBasedOp")};
        break;
    default:
        // Both visible buttons read as cancel, matching actionOf, which answers Back for a kind it
        // does not know.
        t = {Unsupported, cancel, cancel, std::nullopt};
        break;
    }
    return t;
}

} // namespace

// Every child is created with the panel as its parent, so the panel owns and deletes it. Positions
// are fixed numbers, not a layout: the message ends at 158 + 54 = 212, leaving 14 above the
// buttons at 226.
ConfirmationPanel::ConfirmationPanel(QWidget *parent)
    : QWidget(parent),
      srcIcon_(new QLabel(this)), srcDescOne_(new QLabel(this)), srcDescTwo_(new QLabel(this)),
      arrowImage_(new QLabel(this)),
      dstIcon_(new QLabel(this)), dstDescOne_(new QLabel(this)), dstDescTwo_(new QLabel(this)),
      exclusions_(new QLabel(this)), partialDesc_(new QLabel(this)), message_(new QLabel(this)),
      buttonOne_(new QPushButton(this)), buttonTwo_(new QPushButton(this)), buttonTri_(new QPushButton(this))
{
    setObjectName(QStringLiteral("confirmationPanel"));
    // Fixed frames; the message grows or shrinks with its text and the
    // buttons under it move with it.
    srcIcon_->setGeometry(101, 14, 48, 48);
    srcDescOne_->setGeometry(10, 66, 230, 20);
    srcDescTwo_->setGeometry(10, 86, 230, 18);
    arrowImage_->setGeometry(260, 18, 80, 40);
    arrowImage_->setPixmap(QPixmap(QStringLiteral(":/images/Arrow.png")));
    dstIcon_->setGeometry(451, 14, 48, 48);
    dstDescOne_->setGeometry(360, 66, 230, 20);
    dstDescTwo_->setGeometry(360, 86, 230, 18);
    exclusions_->setGeometry(20, 114, 560, 18);
    partialDesc_->setGeometry(20, 132, 560, 18);
    message_->setGeometry(20, 158, 560, 54);
    buttonTri_->setGeometry(20, 226, 190, 32);
    buttonTwo_->setGeometry(290, 226, 140, 32);
    buttonOne_->setGeometry(440, 226, 140, 32);
    resize(Width, 274);

    for (QLabel *label : {srcIcon_, arrowImage_, dstIcon_})
        label->setAlignment(Qt::AlignCenter);
    for (QLabel *label : {srcDescOne_, srcDescTwo_, dstDescOne_, dstDescTwo_, exclusions_, partialDesc_}) {
        label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        // Volume and server names end up in these labels; as plain text, a name that contains
        // markup is shown literally.
        label->setTextFormat(Qt::PlainText);
    }
    QFont bold = srcDescOne_->font();
    bold.setBold(true);
    srcDescOne_->setFont(bold);
    dstDescOne_->setFont(bold);
    message_->setObjectName(QStringLiteral("message"));
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    buttonOne_->setObjectName(QStringLiteral("buttonOne"));
    buttonTwo_->setObjectName(QStringLiteral("buttonTwo"));
    buttonTri_->setObjectName(QStringLiteral("buttonTri"));
    // Keeps Return from triggering a button merely because it has the focus in a dialog, which
    // matters where a button leads to overwriting.
    for (QPushButton *button : {buttonOne_, buttonTwo_, buttonTri_})
        button->setAutoDefault(false);
}

JobConfirmation::JobConfirmation(QObject *parent) : QObject(parent) { clearInstance(); }

void JobConfirmation::setConfirmationPanel(ConfirmationPanel *panel)
{
    confirmationPanel_ = panel;
    if (!panel)
        return;
    connect(panel->buttonOne(), &QPushButton::clicked, this, &JobConfirmation::onButtonOne);
    connect(panel->buttonTwo(), &QPushButton::clicked, this, &JobConfirmation::onButtonTwo);
    connect(panel->buttonTri(), &QPushButton::clicked, this, &JobConfirmation::onButtonTri);
    // The second and third buttons are shown exactly while their flags are on.
    connect(this, &JobConfirmation::showButtonTwoChanged, panel->buttonTwo(), &QWidget::setVisible);
    connect(this, &JobConfirmation::showButtonTriChanged, panel->buttonTri(), &QWidget::setVisible);
    // The change signals fire on a change alone, so the current flags are applied once by hand;
    // otherwise a new panel could disagree with them until the next change.
    panel->buttonTwo()->setVisible(showButtonTwo_);
    panel->buttonTri()->setVisible(showButtonTri_);
}

// Ends the pending question. With desc_ empty, the button handlers and the sheet callbacks return
// without acting, so a late click or answer cannot start a second job. The boolean options stay as
// they are; confirmArchive sets them again.
void JobConfirmation::clearInstance()
{
    src_.reset();
    dst_.reset();
    desc_.reset();
    selectedBackups_.reset();
}

void JobConfirmation::setShowButtonTwo(bool show)
{
    // std::exchange stores the new value and returns the old one, so the signal goes out after the
    // flag is updated and is skipped when nothing changed.
    if (std::exchange(showButtonTwo_, show) != show)
        Q_EMIT showButtonTwoChanged(show);
}

void JobConfirmation::setShowButtonTri(bool show)
{
    if (std::exchange(showButtonTri_, show) != show)
        Q_EMIT showButtonTriChanged(show);
}

// Falls back to a localized placeholder when there is no record, when the name is not a string, or
// when it is empty, so callers get a name to put in a message or a folder name.
QString JobConfirmation::sourceNameOfRecord(const std::optional<ArchiveMetadataRecord> &record)
{
    const QVariant name = record ? record->value(QStringLiteral("SrcDisp")) : QVariant();
    if (name.typeId() == QMetaType::QString && !name.toString().isEmpty())
        return name.toString();
    return text("UnnamedBackupVolume");
}

// Returns false when no description can be made for the pair, with the reason left to
// createDescriptionFor through error. A true result means the question is set up, not that a job
// has started. The members set here are read later by the buttons and sheets, long after this call
// has returned.
bool JobConfirmation::confirmArchive(const FileContainerPtr &src, const FileContainerPtr &dst,
                                     const JobDescriptionPtr &desc, bool includingTimeMachine, bool includingGeneral,
                                     bool doPartialBackup, const std::optional<QStringList> &selectedBackups,
                                     Error *error)
{
    src_ = src;
    dst_ = dst;
    includingTimeMachine_ = includingTimeMachine;
    includingGeneral_ = includingGeneral;
    doPartialBackup_ = doPartialBackup;
    selectedBackups_ = selectedBackups;

    ConfirmationPanel *panel = confirmationPanel_;
    JobCustomize::setExclusionDescription(panel ? panel->exclusions() : nullptr,
                                          panel ? panel->partialDesc() : nullptr, includingGeneral_,
                                          includingTimeMachine_, doPartialBackup_, selectedBackups_);
    // A description handed in is used as it is; one is built from the two containers otherwise.
    desc_ = desc ? desc : JobDescription::createDescriptionFor(src, dst, error);
    if (!desc_)
        return false;
    // Without a panel the request is still stored and counts as accepted; there is just nothing to
    // fill in.
    if (!panel)
        return true;

    // The source is always described as a whole disc, while the destination's second line depends
    // on the description and says whether the whole disc or just a folder is used.
    setupContainer(src_, true, panel->srcIcon(), panel->srcDescOne(), panel->srcDescTwo());
    const KindTexts texts = textsOfKind(*desc_, src_);
    setupContainer(dst_, desc_->dstIsWholeDisc(), panel->dstIcon(), panel->dstDescOne(), panel->dstDescTwo());

    panel->message()->setText(texts.message);
    panel->buttonOne()->setText(texts.one);
    // Visibility follows the presence of a label, so a button left hidden by the previous job
    // comes back when this one needs it. The text of a hidden button is left untouched.
    setShowButtonTwo(texts.two.has_value());
    if (texts.two)
        panel->buttonTwo()->setText(*texts.two);
    setShowButtonTri(texts.tri.has_value());
    if (texts.tri)
        panel->buttonTri()->setText(*texts.tri);

    // Must follow setText, because the height is measured from the new message; the buttons below
    // are shifted along with it.
    shuffleHeightTo(panel->message(), contentHeight(panel->message()), false);
    reloadEmptyImage(panel->arrowImage(), QStringLiteral(":/images/Arrow.png"));
    if (panelView_)
        panelView_->showPanel(panel);
    return true;
}

// Each label may be null. Texts start out empty and are written in any case, so a null container
// or one of another kind clears what the previous job showed. A server volume gets its server's
// name as second line if it has a known parent.
void JobConfirmation::setupContainer(const FileContainerPtr &container, bool isWholeDisc, QLabel *icon,
                                     QLabel *descOne, QLabel *descTwo)
{
    if (icon)
        icon->setPixmap(container ? qvariant_cast<QIcon>(container->icon()).pixmap(48, 48) : QPixmap());
    QString one, two;
    if (container && container->kind() == ContainerKindServerVolume) {
        one = container->displayName();
        if (const auto volume = std::dynamic_pointer_cast<TimeMachineVolume>(container))
            if (const auto server = volume->TMS_parent())
                two = server->displayName();
    } else if (container && container->kind() == ContainerKindDiscVolume) {
        one = container->displayName();
        two = text(isWholeDisc ? "DiscNameModifierWholeDisc" : "DiscNameModifierFolderOnly");
    }
    if (descOne)
        descOne->setText(one);
    if (descTwo)
        descTwo->setText(two);
}

// Maps a kind and a button number from 1 to 3 to an action. The same button differs by kind:
// button 2 is Back for JobKindCreateArchive but DestructionWarning for
// JobKindCreateOverwritingFiles. Hidden buttons get an answer too, and unknown kinds always get
// Back, so nothing is started by default.
JobConfirmation::Action JobConfirmation::actionOf(JobKind kind, int button)
{
    using A = Action;
    switch (kind) {
    case JobKindUpdateArchive:
    case JobKindUpdateFolderArchive:
    case JobKindTakeoverCapsuleFolderPreservingArchives:
    case JobKindTakeoverCapsuleFolderPreservingFilesAndArchives:
        return button == 1 ? A::Start : A::Back;
    case JobKindCreateArchive:
        return button == 1 ? A::Start : button == 2 ? A::Back : A::FolderBased;
    case JobKindCreateOverwritingArchives:
    case JobKindCreateOverwritingFiles:
    case JobKindCreateOverwritingFilesAndArchives:
    case JobKindOverwriteArchive:
    case JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles:
        return button == 1 ? A::Back : button == 2 ? A::DestructionWarning : A::FolderBased;
    case JobKindOverwriteFolderArchive:
        return button == 2 ? A::DestructionWarning : A::Back;
    case JobKindTakeoverCapsuleFolderAsDiscArchive:
        return button == 1 ? A::Takeover : button == 2 ? A::Back : A::FolderBased;
    default:
        return A::Back;
    }
}

// Needs desc_ to be set, which the three button handlers check. Start acts at once;
// DestructionWarning and FolderBased ask again in a sheet; Takeover changes the disc before
// starting.
void JobConfirmation::perform(Action action)
{
    switch (action) {
    case Action::Start:
        startJobInto(desc_->dstPath());
        break;
    case Action::Back:
        back();
        break;
    case Action::DestructionWarning:
        confirmDestruction();
        break;
    case Action::FolderBased:
        confirmFolderBased();
        break;
    case Action::Takeover:
        takeoverCapsuleArchive();
        break;
    }
}

void JobConfirmation::onButtonOne()
{
    if (desc_)
        perform(actionOf(desc_->jobKind(), 1));
}

void JobConfirmation::onButtonTwo()
{
    if (desc_)
        perform(actionOf(desc_->jobKind(), 2));
}

void JobConfirmation::onButtonTri()
{
    if (desc_)
        perform(actionOf(desc_->jobKind(), 3));
}

// The path may be the disc's or the folder's, which is how the folder-based choice reaches the
// job. The members are cleared after the call, since the job takes its arguments from them.
void JobConfirmation::startJobInto(const QString &path)
{
    if (jobProgress_)
        jobProgress_->startWalkerWithSrc(src_, dst_, path, includingGeneral_, includingTimeMachine_,
                                         doPartialBackup_, selectedBackups_);
    clearInstance();
}

void JobConfirmation::back()
{
    if (jobControl_)
        jobControl_->returnToStartPanel();
    clearInstance();
}

// Prefers the current main window and falls back to the one holding the panel. May return null
// when there is neither.
QWidget *JobConfirmation::sheetWindow() const
{
    if (QWidget *w = currentMainWindow())
        return w;
    return confirmationPanel_ ? confirmationPanel_->window() : nullptr;
}

void JobConfirmation::backWithFailure(const QString &message, const QString &informative)
{
    // The window is chosen before back() hands control to the start panel, so the alert goes to
    // the one in use while the question stood. back() also clears desc_ and dst_, so callers must
    // have built their texts by then.
    QWidget *window = sheetWindow();
    back();
    auto *alert = new Alert;
    alert->setMessageText(message);
    if (!informative.isEmpty())
        alert->setInformativeText(informative);
    alert->beginSheetModalForWindow(window, {});
}

// The kinds listed here are those for which actionOf answers DestructionWarning; a kind added
// there needs its warning key here too, or the sheet shows the unsupported text.
void JobConfirmation::confirmDestruction()
{
    const char *key = nullptr;
    switch (desc_->jobKind()) {
    case JobKindCreateOverwritingArchives:
        key = "WarnArchiveDeletionFormat";
        break;
    case JobKindCreateOverwritingFiles:
        key = "WarnFileDeletionFormat";
        break;
    case JobKindCreateOverwritingFilesAndArchives:
        key = "WarnArchiveAndFileDeletionFormat";
        break;
    case JobKindOverwriteArchive:
        key = "WarnSpecificArchiveDeletionFormat";
        break;
    case JobKindOverwriteFolderArchive:
        key = "WarnSpecificFolderArchiveDeletionFormat";
        break;
    case JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles:
        key = "WarnConvertingFolderOtherFileDeletionFormat";
        break;
    default:
        break;
    }
    auto *alert = new Alert;
    alert->setAlertStyle(AlertStyleCritical);
    // Each format receives the same two arguments, the destination's name first and the
    // overwritten archive's source name second.
    alert->setMessageText(key ? formatText(key, {dst_ ? dst_->displayName() : QString(),
                                             sourceNameOfRecord(desc_->overwritingMeta())})
                              : Unsupported);
    // The order of adding counts: the first button is the confirming one, and the callback treats
    // any code other than AlertFirstButtonReturn as a refusal.
    alert->addButtonWithTitle(text("ConfirmDestruction"));
    alert->addButtonWithTitle(text("CancelDestruction"));
    // The answer comes after this method has returned, so the object is held by a QPointer; if it
    // has been deleted meanwhile, the answer is dropped.
    alert->beginSheetModalForWindow(sheetWindow(), [self = QPointer<JobConfirmation>(this)](qint64 code) {
        if (self)
            self->confirmDestructionAlertDidEnd(code);
    });
}

void JobConfirmation::confirmDestructionAlertDidEnd(qint64 returnCode)
{
    // The question may have been cleared while the sheet was up; there is then nothing to start or
    // to return from.
    if (!desc_)
        return;
    if (returnCode != AlertFirstButtonReturn)
        back();
    else if (desc_->jobKind() == JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles)
        takeoverCapsuleArchive();
    else
        startJobInto(desc_->dstPath());
}

// False when nothing is there or a real folder is. A link counts as taken even if it points to a
// folder, because lstatOf looks at the link itself.
bool JobConfirmation::folderPathTakenByFile() const
{
    struct stat st;
    return lstatOf(native(desc_->dstFolderPath()), &st) && !S_ISDIR(st.st_mode);
}

void JobConfirmation::confirmFolderBased()
{
    const JobKind kind = desc_->jobKind();
    // A file (or a link) under the folder's name: the job must not be pointed at it.
    if (kind != JobKindOverwriteArchive && folderPathTakenByFile()) {
        // Refuses without calling back(), so desc_ stays set and the panel's other buttons still
        // work. JobKindOverwriteArchive skips this check here; its folders are dealt with in
        // convertDiscToFolder.
        auto *alert = new Alert;
        alert->setAlertStyle(AlertStyleCritical);
        alert->setMessageText(formatText("FolderArchiveNameTakenFormat",
                                     {lastComponent(desc_->dstFolderPath()), dst_ ? dst_->displayName() : QString()}));
        alert->beginSheetModalForWindow(sheetWindow(), {});
        return;
    }
    QString message = text("WarnCreateFolderBased");
    switch (kind) {
    case JobKindCreateArchive:
    case JobKindCreateOverwritingArchives:
    case JobKindCreateOverwritingFiles:
    case JobKindCreateOverwritingFilesAndArchives:
    case JobKindOverwriteArchive:
    case JobKindTakeoverCapsuleFolderAsDiscArchive:
    case JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles:
        break;
    default:
        message = Unsupported;
        DebugLog::log(QStringLiteral("Drat, confirmFolderBased"));
        break;
    }
    auto *alert = new Alert;
    alert->setAlertStyle(AlertStyleCritical);
    alert->setMessageText(message);
    alert->addButtonWithTitle(text("ConfirmFolderBased"));
    alert->addButtonWithTitle(text("CancelFolderBased"));
    alert->beginSheetModalForWindow(sheetWindow(), [self = QPointer<JobConfirmation>(this)](qint64 code) {
        if (self)
            self->confirmFolderBasedAlertDidEnd(code);
    });
}

// Any answer but the confirming button returns to the start panel. After a yes, most kinds simply
// start in the folder, whereas JobKindOverwriteArchive first has to move the archive on the disc
// out of the way.
void JobConfirmation::confirmFolderBasedAlertDidEnd(qint64 returnCode)
{
    if (!desc_)
        return;
    if (returnCode != AlertFirstButtonReturn) {
        back();
        return;
    }
    switch (desc_->jobKind()) {
    case JobKindCreateArchive:
    case JobKindCreateOverwritingArchives:
    case JobKindCreateOverwritingFiles:
    case JobKindCreateOverwritingFilesAndArchives:
    case JobKindTakeoverCapsuleFolderAsDiscArchive:
    case JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles:
        // Checked again because the disc may have changed while the sheet was open.
        if (folderPathTakenByFile())
            backWithFailure(formatText("FolderArchiveNameTakenFormat", {lastComponent(desc_->dstFolderPath()),
                                                                    dst_ ? dst_->displayName() : QString()}),
                            {});
        else
            startJobInto(desc_->dstFolderPath());
        break;
    case JobKindOverwriteArchive:
        // The conversion needs desc_ and dst_, so it runs before startJobInto or back() clears
        // them. On failure it has already put up its own alert.
        if (convertDiscToFolder())
            startJobInto(desc_->dstFolderPath());
        else
            back();
        break;
    default:
        back();
        break;
    }
}

// Moves the folder's contents up into the disc root and starts the job there only if nothing
// stayed behind. Otherwise it tries to reverse the move and goes back with an alert. The outcome
// is judged from the disc itself, by comparing the names listed beforehand with what the folder
// holds afterwards.
void JobConfirmation::takeoverCapsuleArchive()
{
    const std::string root = native(desc_->dstRootPath());
    const std::string folder = native(desc_->dstFolderPath());
    const std::string child = native(lastComponent(desc_->dstFolderPath()));
    // What is to move up, and the folder itself, to tell afterwards what did.
    const std::vector<std::string> items = movableItems(folder);
    struct stat original {};
    // Taken before the move, while the folder still has its own name. If this fails, the folder
    // cannot be found again later and the takeover counts as incomplete.
    const bool known = lstatOf(folder, &original) && S_ISDIR(original.st_mode);

    Error error;
    const bool ok = DirectoryUtil::tryMoveToParent(folder, isSystemItemPath, &error);
    // The move reports a name it had to replace as a failure; what counts is
    // whether anything is left in the folder.
    const std::string now = known ? findDirectory(root, original) : std::string();
    std::vector<std::string> leftBehind;
    for (const std::string &item : items) {
        struct stat st;
        // When the folder is gone, now is empty and no item counts as left behind.
        if (!now.empty() && lstatOf(now + "/" + item, &st))
            leftBehind.push_back(item);
    }
    const bool complete = known && leftBehind.empty();
    if (!ok)
        DebugLog::logWithFormat("takeover of %s: %s (%s)", folder.c_str(), qPrintable(error.description),
                                complete ? "everything moved up" : "items left in the folder");
    if (complete) {
        startJobInto(desc_->dstPath());
        return;
    }

    // Nothing may start now: the sync of the disc root would delete what
    // stayed behind. What moved up goes back into the folder.
    if (!now.empty()) {
        for (const std::string &item : items) {
            struct stat st;
            // Takes back just those items that are missing from the folder and present in the
            // root. The item with the folder's own name is skipped, as that path in the root may
            // be the folder itself; it is handled below.
            if (item == child || lstatOf(now + "/" + item, &st) || !lstatOf(root + "/" + item, &st))
                continue;
            // Returns an errno value, 0 for success. It never replaces an existing entry, so an
            // item that cannot go back stays in the root and is logged.
            if (const int err = files::renameNoReplace(root + "/" + item, now + "/" + item))
                DebugLog::logWithFormat("takeover: %s stays in the disc root (%s)", item.c_str(), strerror(err));
        }
        if (now != folder) {
            // The folder was set aside for an item of its own name, which went up in its place.
            struct stat st;
            // The order frees the name. With a folder "Mac" that held an item "Mac", the item now
            // sits at root/Mac: it moves into the set-aside folder first, and then that folder can
            // be renamed to "Mac" again.
            if (lstatOf(folder, &st) && files::renameNoReplace(folder, now + "/" + child) == 0)
                files::renameNoReplace(now, folder);
        }
    }
    // The takeover can be incomplete without an error from the move, for instance when the folder
    // was not a directory at the start; the alert then still has a reason to show.
    if (error.isNull())
        error = Error::fromErrno(ENOENT, desc_->dstFolderPath());
    backWithFailure(formatText("FailedTakeoverFormat", {dst_ ? dst_->displayName() : QString(),
                                                    lastComponent(desc_->dstFolderPath())}),
                    error.description);
}

// Makes room for a folder-based job by moving the archive in the disc root into a folder named
// after that archive's own source. Returns true once the contents and the record are in the folder
// and the root no longer counts as an archive; each failure shows an alert and returns false.
bool JobConfirmation::convertDiscToFolder()
{
    const QString discName = dst_ ? dst_->displayName() : QString();
    // Always returns false, so a failing step can report and leave in one statement. The alert
    // does not block: the caller carries on while it is shown.
    const auto fail = [&](const char *key, const QString &why) {
        QWidget *window = sheetWindow();
        auto *alert = new Alert;
        alert->setMessageText(formatText(key, {discName}));
        if (!why.isEmpty())
            alert->setInformativeText(why);
        alert->beginSheetModalForWindow(window, [self = QPointer<JobConfirmation>(this)](qint64 code) {
            if (self)
                self->convertDiscToFolderAlertDidEnd(code);
        });
        return false;
    };
    const std::string root = native(desc_->dstRootPath());
    ArchiveMetadataRecord record;
    // Also reads the record that names the folder below and is written there later, so it has to
    // come before the move.
    if (!ArchiveMetadata::isArchive(root, &record)) {
        DebugLog::log(QStringLiteral("Internal Error: disc ‘%1’ is not an archive").arg(desc_->dstRootPath()));
        return fail("FailedDiscConversionFormat", {});
    }
    const QString folderName = JobDescription::archiveFolderName(sourceNameOfRecord(record));
    const std::string folder = root + "/" + native(folderName);
    // Never into a folder that is there already (another archive, a file), nor
    // into the one this source's own archive is to go into.
    struct stat st;
    // The first test compares names because the new job's folder may not exist yet: if both
    // archives had the source name "Mac", they would otherwise share one folder.
    if (folderName == lastComponent(desc_->dstFolderPath()) || lstatOf(folder, &st))
        return fail("FailedDiscConversionFormat",
                    formatText("DiscConversionFolderTakenFormat", {folderName}));

    Error error;
    bool itemsMoved = false;
    // itemsMoved decides the message: whether the disc is as it was or has already been altered
    // when the move fails.
    if (!DirectoryUtil::moveFromDirectory(root, native(folderName), isSystemItemPath, &error, &itemsMoved))
        return fail(itemsMoved ? "FailedDiscConversionDiscAlteredFormat" : "FailedDiscConversionFormat",
                    error.description);

    // The record moves with the archive. A record kept in its hidden file moved
    // along already: the root has none left then.
    const bool recordSet = ArchiveMetadata::setAt(folder, record);
    // A failed removal is still fine if the root no longer reads as an archive, as when the hidden
    // file went along with the other items.
    if (recordSet && (ArchiveMetadata::removeAt(root) || !ArchiveMetadata::isArchive(root, nullptr)))
        return true;

    // Half a conversion would leave the other archive in a folder while the
    // disc still says it is that archive: everything goes back up.
    DebugLog::logWithFormat("conversion of %s: the record could not be %s", root.c_str(),
                            recordSet ? "removed from the disc" : "written on the folder");
    // Reaching this with recordSet true means the root still reads as an archive, so the folder's
    // copy can go. It is removed before the contents move up.
    if (recordSet)
        ArchiveMetadata::removeAt(folder);
    Error undoError;
    const bool undone = DirectoryUtil::tryMoveToParent(folder, isSystemItemPath, &undoError);
    // After a full undo the message says just that the conversion failed; if the undo failed too,
    // it says the disc was altered and gives the undo's error.
    return fail(undone ? "FailedDiscConversionFormat" : "FailedDiscConversionDiscAlteredFormat",
                undone ? QString() : undoError.description);
}

// Nothing is left to do here: confirmFolderBasedAlertDidEnd calls back() as soon as the conversion
// returns false, without waiting for the alert to be closed.
void JobConfirmation::convertDiscToFolderAlertDidEnd(qint64) {}

} // namespace plenar
