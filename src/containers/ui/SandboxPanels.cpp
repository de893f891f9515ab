/*
 * Builds file panels whose button works only if a delegate agrees with the choice, and runs them
 * modally. Pressing the button passes the selection to the delegate; a refusal shows its error
 * text and leaves the panel open, while approval records the URL and ends the run. One delegate
 * compares resolved paths with a wanted location, the other looks for a mounted volume. The shared
 * confirmer offers the first kind to code that needs access to a path.
 */
#include "containers/ui/SandboxPanels.h"

#include "kit/PathAccess.h"
#include "kit/DebugLog.h"
#include "containers/ui/LocalizedText.h"
#include "kit/Localized.h"
#include "platform/volumes/MountTable.h"
#include "platform/volumes/VolumeInfo.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>

namespace plenar {

const QString ConfirmErrorDomain = QStringLiteral("ConfirmErrorDomain");

namespace {

// The name people know the item by (for a volume, its mount point's name).
QString localizedName(const QUrl &url)
{
    QString path = url.toLocalFile();
    stripTrailingSlash(path);
    return volumes::displayNameAtPath(path);
}

Error refusal(const QString &text) { return Error::make(ConfirmErrorDomain, -1, text); }

} // namespace

// canonicalFilePath() is empty for a path that does not exist, so such a path is only tidied as
// text: a missing "/data/x/../disk/" becomes "/data/disk".
QString comparablePath(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    const QString canonical = QFileInfo(cleaned).canonicalFilePath();
    return canonical.isEmpty() ? cleaned : canonical;
}

// The wanted path is resolved once, here, while each candidate is resolved when the button is
// pressed.
ConfirmSelectionPanelDelegate::ConfirmSelectionPanelDelegate(const QUrl &url)
    : url_(url), urlPath_(comparablePath(url.toLocalFile()))
{
}

bool ConfirmSelectionPanelDelegate::validateURL(SandboxFilePanel *, const QUrl &url, Error *error)
{
    DebugLog::log(QStringLiteral("validateURL"));
    // The local-file test also refuses the empty URL that accept() passes when nothing is
    // selected.
    if (url.isLocalFile() && comparablePath(url.toLocalFile()) == urlPath_)
        return true;
    if (error)
        *error = refusal(QStringLiteral("Please select %1 or choose Cancel").arg(localizedName(url_)));
    return false;
}

bool SelectDiskPanelDelegate::isDisc(const QUrl &url)
{
    if (!url.isLocalFile())
        return false;
    const QString path = comparablePath(url.toLocalFile());
    // Both tests must hold. The mount table is read anew on each call, so a volume unmounted while
    // the panel is open is judged by its state at that moment.
    return volumes::isBrowsableMountPoint(path) && volumes::findMount(volumes::readMountTable(), path).has_value();
}

bool SelectDiskPanelDelegate::validateURL(SandboxFilePanel *, const QUrl &url, Error *error)
{
    if (isDisc(url))
        return true;
    if (error)
        *error = refusal(QStringLiteral("Please select a disk or choose Cancel"));
    return false;
}

SandboxFilePanel::SandboxFilePanel(std::unique_ptr<PanelDelegate> delegate, QWidget *parent)
    : QFileDialog(parent), delegate_(std::move(delegate))
{
    // The panel is driven by its delegate; the platform's own dialog has no place for one.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setOption(QFileDialog::ReadOnly, true);           // no new folders
    setOption(QFileDialog::DontResolveSymlinks, true); // shown as they are; compared resolved
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("message"));
    // The message can contain a file's name; as plain text, markup characters in that name are
    // shown literally.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->hide();
    // rowCount() is the index of the first free row: in a grid with rows 0 to 2 the label goes
    // into row 3, across all columns.
    if (auto *grid = qobject_cast<QGridLayout *>(layout()))
        grid->addWidget(message_, grid->rowCount(), 0, 1, grid->columnCount());
}

void SandboxFilePanel::setMessage(const QString &message)
{
    message_->setText(message);
    message_->setVisible(!message.isEmpty());
}

QString SandboxFilePanel::message() const { return message_->text(); }

void SandboxFilePanel::accept()
{
    const QStringList files = selectedFiles();
    const QUrl url = files.isEmpty() ? QUrl() : QUrl::fromLocalFile(files.first());
    Error error;
    if (delegate_ && !delegate_->validateURL(this, url, &error)) {
        QMessageBox box(QMessageBox::Warning, windowTitle(), error.description, QMessageBox::Ok, this);
        box.exec();
        // Returning without ending the dialog keeps exec() running and chosen_ unchanged, so the
        // user can choose again.
        return;
    }
    chosen_ = url;
    // Skips QFileDialog::accept(), whose own checks and folder navigation could override the
    // delegate's decision.
    QDialog::accept();
}

std::unique_ptr<SandboxFilePanel> confirmPanel(const QUrl &url)
{
    if (!url.isLocalFile())
        return nullptr;
    QString path = url.toLocalFile();
    stripTrailingSlash(path);
    // Resolving the path catches the root under other spellings too, such as a symbolic link to
    // it.
    if (path.isEmpty() || comparablePath(path) == QStringLiteral("/"))
        return nullptr;
    auto panel = std::make_unique<SandboxFilePanel>(std::make_unique<ConfirmSelectionPanelDelegate>(url));
    // Files may be chosen unless the location is known to be a folder.
    const QFileInfo info(path);
    panel->setFileMode(info.exists() && info.isDir() ? QFileDialog::Directory : QFileDialog::ExistingFile);
    panel->setLabelText(QFileDialog::Accept, appLocalizedString(QStringLiteral("FileConfirmPrompt")));
    panel->setWindowTitle(appLocalizedString(QStringLiteral("FileConfirmTitle")));
    // Opens the parent so that the item itself is listed: "/data/Music" opens "/data". With its
    // trailing slash left on, path() would give "/data/Music" instead.
    panel->setDirectory(QFileInfo(path).path());
    panel->setMessage(localizedWithName(QStringLiteral("FileConfirmMessage"), localizedName(url)));
    return panel;
}

std::unique_ptr<SandboxFilePanel> diskPanel()
{
    auto panel = std::make_unique<SandboxFilePanel>(std::make_unique<SelectDiskPanelDelegate>());
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setLabelText(QFileDialog::Accept, appLocalizedString(QStringLiteral("DiskSelectPrompt")));
    panel->setWindowTitle(appLocalizedString(QStringLiteral("DiskSelectTitle")));
    // The first volume root that exists as a folder is used; if none does, the panel keeps its
    // default folder.
    for (const QString &root : volumes::volumeRoots()) {
        if (QFileInfo(root).isDir()) {
            panel->setDirectory(root);
            break;
        }
    }
    return panel;
}

int sandboxRunModal(SandboxFilePanel *panel, QWidget *window)
{
    if (!panel)
        return 0;
    // The flags must be passed along: setParent() without them would turn the panel into an
    // embedded child widget. The window also becomes the panel's owner, so a caller holding the
    // panel must delete it before the window goes.
    if (window) {
        // A sheet: modal for its window only, waited for here.
        panel->setParent(window, panel->windowFlags() | Qt::Sheet);
        panel->setWindowModality(Qt::WindowModal);
    } else {
        panel->setWindowModality(Qt::ApplicationModal);
    }
    return panel->exec() == QDialog::Accepted ? 1 : 0;
}

int sandboxRunModal(SandboxFilePanel *panel) { return sandboxRunModal(panel, nullptr); }

SandboxPanelConfirmer *SandboxPanelConfirmer::sharedConfirmer()
{
    static SandboxPanelConfirmer *shared = [] {
        auto *confirmer = new SandboxPanelConfirmer;
        SandboxAccessConfirmer::install(confirmer);
        return confirmer;
    }();
    return shared;
}

std::optional<QUrl> SandboxPanelConfirmer::confirmAccess(const QString &path)
{
    std::unique_ptr<SandboxFilePanel> panel = confirmPanel(QUrl::fromLocalFile(path));
    if (!panel)
        return std::nullopt;
    // window_ turns null when its window is destroyed. The active window then serves, and if there
    // is none either, the panel is application-modal.
    QWidget *window = window_ ? window_.data() : QApplication::activeWindow();
    if (sandboxRunModal(panel.get(), window) != 1 || panel->URL().isEmpty())
        return std::nullopt;
    // Answers the URL as chosen, which may be spelled differently from path, for instance through
    // a symbolic link to the same file.
    return panel->URL();
}

} // namespace plenar
