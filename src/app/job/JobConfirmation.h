#pragma once
// The confirmation panel: source and destination side by side, what the job
// will do to the destination, and up to three choices. It carries the choice
// out: it starts the job, warns once more before content is destroyed, offers
// an archive in a folder instead of the whole disc, takes a plain archive
// folder over as the disc's archive, or moves a whole-disc archive into a
// folder of its own first. Every way out starts the job or goes back to the
// start panel.
#include "app/job/JobDescription.h"
#include "platform/core/Error.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <optional>

namespace plenar {

class JobNavigator;
class JobStarter;
class PanelView;

// The panel as the interface lays it out, with fixed frames.
class ConfirmationPanel : public QWidget {
    Q_OBJECT
public:
    explicit ConfirmationPanel(QWidget *parent = nullptr);

    QLabel *srcIcon() const { return srcIcon_; }
    QLabel *srcDescOne() const { return srcDescOne_; }
    QLabel *srcDescTwo() const { return srcDescTwo_; }
    QLabel *dstIcon() const { return dstIcon_; }
    QLabel *dstDescOne() const { return dstDescOne_; }
    QLabel *dstDescTwo() const { return dstDescTwo_; }
    QLabel *arrowImage() const { return arrowImage_; }
    QLabel *exclusions() const { return exclusions_; }
    QLabel *partialDesc() const { return partialDesc_; }
    QLabel *message() const { return message_; }
    QPushButton *buttonOne() const { return buttonOne_; }
    QPushButton *buttonTwo() const { return buttonTwo_; }
    QPushButton *buttonTri() const { return buttonTri_; }

    static constexpr int Width = 600;

private:
    QLabel *srcIcon_, *srcDescOne_, *srcDescTwo_;
    QLabel *arrowImage_;
    QLabel *dstIcon_, *dstDescOne_, *dstDescTwo_;
    QLabel *exclusions_, *partialDesc_;
    QLabel *message_;
    QPushButton *buttonOne_, *buttonTwo_, *buttonTri_;
};

class JobConfirmation : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showButtonTwo READ showButtonTwo WRITE setShowButtonTwo NOTIFY showButtonTwoChanged)
    Q_PROPERTY(bool showButtonTri READ showButtonTri WRITE setShowButtonTri NOTIFY showButtonTriChanged)
public:
    explicit JobConfirmation(QObject *parent = nullptr);

    // Outlets.
    void setJobControl(JobNavigator *jobControl) { jobControl_ = jobControl; }
    void setJobProgress(JobStarter *jobProgress) { jobProgress_ = jobProgress; }
    void setPanelView(PanelView *view) { panelView_ = view; }
    // Takes the panel's views and binds the buttons to this controller.
    void setConfirmationPanel(ConfirmationPanel *panel);
    ConfirmationPanel *confirmationPanel() const { return confirmationPanel_; }

    void clearInstance();
    // Fills and shows the panel. False (with *error) only when no description
    // was given and none can be made.
    bool confirmArchive(const FileContainerPtr &src, const FileContainerPtr &dst, const JobDescriptionPtr &desc,
                        bool includingTimeMachine, bool includingGeneral, bool doPartialBackup,
                        const std::optional<QStringList> &selectedBackups, Error *error);
    void setupContainer(const FileContainerPtr &container, bool isWholeDisc, QLabel *icon, QLabel *descOne,
                        QLabel *descTwo);

    void onButtonOne();
    void onButtonTwo();
    void onButtonTri();

    // The two questions, put up as sheets; their answers arrive later.
    void confirmDestruction();
    void confirmDestructionAlertDidEnd(qint64 returnCode);
    void confirmFolderBased();
    void confirmFolderBasedAlertDidEnd(qint64 returnCode);
    // The folder's contents move up into the disc root, then the job starts
    // there; when the move fails, nothing starts.
    void takeoverCapsuleArchive();
    // The whole-disc archive of another source moves into a folder of its own.
    bool convertDiscToFolder();
    // Ends the conversion's failure sheet; nothing more.
    void convertDiscToFolderAlertDidEnd(qint64 returnCode);

    bool showButtonTwo() const { return showButtonTwo_; }
    void setShowButtonTwo(bool show);
    bool showButtonTri() const { return showButtonTri_; }
    void setShowButtonTri(bool show);

    // The confirmation in hand.
    FileContainerPtr src() const { return src_; }
    FileContainerPtr dst() const { return dst_; }
    JobDescriptionPtr desc() const { return desc_; }
    std::optional<QStringList> selectedBackups() const { return selectedBackups_; }

    // The name a record gives its source in texts and folder names: its
    // "SrcDisp", else the fallback text.
    static QString sourceNameOfRecord(const std::optional<ArchiveMetadataRecord> &record);

Q_SIGNALS:
    void showButtonTwoChanged(bool show);
    void showButtonTriChanged(bool show);

private:
    enum class Action { Start, Back, DestructionWarning, FolderBased, Takeover };
    static Action actionOf(JobKind kind, int button);
    void perform(Action action);
    void startJobInto(const QString &path);
    void back();
    // Back, with the error shown in a sheet that goes on its own.
    void backWithFailure(const QString &message, const QString &informative);
    QWidget *sheetWindow() const;
    // The folder-based choice's path names an item that is no folder.
    bool folderPathTakenByFile() const;

    JobNavigator *jobControl_ = nullptr;
    JobStarter *jobProgress_ = nullptr;
    QPointer<PanelView> panelView_;
    QPointer<ConfirmationPanel> confirmationPanel_;

    FileContainerPtr src_, dst_;
    JobDescriptionPtr desc_;
    bool includingTimeMachine_ = false;
    bool includingGeneral_ = false;
    bool doPartialBackup_ = false;
    std::optional<QStringList> selectedBackups_;
    bool showButtonTwo_ = false;
    bool showButtonTri_ = false;
};

} // namespace plenar
