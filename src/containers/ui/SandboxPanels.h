#pragma once
// Open panels that leave the user one sensible choice: the confirmation panel
// accepts exactly the file or folder it asks for, the disc panel a mounted
// volume. A wrong choice is refused in the panel, and the user may choose
// again or cancel.
#include "containers/SandboxUtil.h"
#include "platform/core/Error.h"

#include <QFileDialog>
#include <QPointer>
#include <QUrl>
#include <memory>

class QLabel;

namespace plenar {

class SandboxFilePanel;

// Decides, when the user presses the panel's button, whether the choice stands.
class PanelDelegate {
public:
    virtual ~PanelDelegate() = default;
    virtual bool validateURL(SandboxFilePanel *panel, const QUrl &url, Error *error) = 0;
};

// Accepts only the location it was made for, compared as the real file:
// symbolic links and trailing slashes do not make another location of it.
class ConfirmSelectionPanelDelegate : public PanelDelegate {
public:
    explicit ConfirmSelectionPanelDelegate(const QUrl &url);
    bool validateURL(SandboxFilePanel *panel, const QUrl &url, Error *error) override;
    const QUrl &url() const { return url_; }
    const QString &urlPath() const { return urlPath_; }

private:
    QUrl url_;
    QString urlPath_;
};

// Accepts a mounted volume offered to the user (a mount point under a volume root).
class SelectDiskPanelDelegate : public PanelDelegate {
public:
    bool validateURL(SandboxFilePanel *panel, const QUrl &url, Error *error) override;
    static bool isDisc(const QUrl &url);
};

// An open panel (the non-native file dialog) that keeps its delegate.
class SandboxFilePanel : public QFileDialog {
    Q_OBJECT
public:
    explicit SandboxFilePanel(std::unique_ptr<PanelDelegate> delegate, QWidget *parent = nullptr);
    PanelDelegate *delegate() const { return delegate_.get(); }
    // The chosen location once the panel ended with its button.
    QUrl URL() const { return chosen_; }
    void setMessage(const QString &message);
    QString message() const;

    void accept() override;

private:
    std::unique_ptr<PanelDelegate> delegate_;
    QLabel *message_ = nullptr;
    QUrl chosen_;
};

extern const QString ConfirmErrorDomain; // "ConfirmErrorDomain"

// A panel confirming the file or folder at url; none for a URL that is not a
// file URL, and for the root folder.
std::unique_ptr<SandboxFilePanel> confirmPanel(const QUrl &url);
// A panel choosing one mounted volume.
std::unique_ptr<SandboxFilePanel> diskPanel();
// Runs the panel window-modally on the window (application-modally without
// one); answers 1 for the panel's button, 0 for Cancel.
int sandboxRunModal(SandboxFilePanel *panel, QWidget *window);
int sandboxRunModal(SandboxFilePanel *panel);

// A path as the file it names: symbolic links resolved, no trailing slash.
QString comparablePath(const QString &path);

// The confirmation panel for SandboxUtil, run on the given window (the main
// window), else on the active one.
class SandboxPanelConfirmer : public SandboxAccessConfirmer {
public:
    // Made on first use; installs itself.
    static SandboxPanelConfirmer *sharedConfirmer();
    void setWindow(QWidget *window) { window_ = window; }
    std::optional<QUrl> confirmAccess(const QString &path) override;

private:
    QPointer<QWidget> window_;
};

} // namespace plenar
