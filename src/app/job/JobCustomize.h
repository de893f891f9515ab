#pragma once
// The customisation panel: an outline of the general files and the Time
// Machine backups of the source, each with a three-state check box, and for
// an update of an archive the partial-backup option. OK hands the choice to
// the confirmation panel, Cancel goes back to the start panel.
#include "app/job/JobDescription.h"
#include "platform/core/Error.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTreeView>
#include <QWidget>
#include <optional>

namespace plenar {

class JobConfirmation;
class JobNavigator;
class PanelView;

// One row of the outline.
struct OutlineItem {
    QString name;        // the text shown
    QString description; // a backup row's bundle name ("/Mac_0017f2c3a4b5.sparsebundle"); "" for the top rows
    int checkbox = 0;    // 1 on, 0 off, -1 mixed
    // Only the Time Machine row has children, and has them even when there are none.
    std::optional<QList<OutlineItem>> children;

    static OutlineItem makeOutlineItem() { return {}; }
    // A row with the check box off; no children when none are given.
    static OutlineItem itemWithName(const QString &name, const QString &description,
                                    const std::optional<QList<OutlineItem>> &children);
};

// The panel as the interface lays it out, with fixed frames.
class CustomizePanel : public QWidget {
    Q_OBJECT
public:
    explicit CustomizePanel(QWidget *parent = nullptr);

    QTreeView *outline() const { return outline_; }
    QPushButton *okButton() const { return okButton_; }
    QPushButton *cancelButton() const { return cancelButton_; }
    QCheckBox *partialButton() const { return partialButton_; }

    static constexpr int Width = 600;
    static constexpr int Height = 340;

private:
    QLabel *title_;
    QTreeView *outline_;
    QCheckBox *partialButton_;
    QPushButton *cancelButton_;
    QPushButton *okButton_;
};

// The panel's controller and the outline's data source.
class JobCustomize : public QAbstractItemModel {
    Q_OBJECT
public:
    // The outline's columns, named by the record keys they show.
    enum Column { CheckboxColumn = 0, NameColumn = 1, DescriptionColumn = 2, ColumnCount = 3 };
    static QString columnIdentifier(int column);

    explicit JobCustomize(QObject *parent = nullptr);

    // Outlets.
    void setJobControl(JobNavigator *jobControl) { jobControl_ = jobControl; }
    void setJobConfirmation(JobConfirmation *confirmation) { jobConfirmation_ = confirmation; }
    void setPanelView(PanelView *view) { panelView_ = view; }
    void setCustomizePanel(CustomizePanel *panel);
    CustomizePanel *customizePanel() const { return customizePanel_; }

    void awakeFromNib();

    // Fills and shows the panel; always true.
    bool customizeArchive(const FileContainerPtr &src, const FileContainerPtr &dst,
                          const JobDescriptionPtr &jobDescription, bool includingTimeMachine, bool includingGeneral,
                          bool doPartialBackup, const std::optional<QStringList> &selectedBackups, Error *error);
    void doneCustomize();
    void cancelCustomize();
    void handlePartial();
    void computeHaveSelection();
    void setupOutline(const QString &rootPath);

    // The confirmation panel's texts of what a job leaves out and whether it is partial.
    static void setExclusionDescription(QLabel *exclusions, QLabel *partialDescription, bool includeGeneral,
                                        bool includeTM, bool doPartial, const std::optional<QStringList> &selections);

    // The current choice and content.
    bool includeGeneralItems() const { return includeGeneralItems_; }
    bool includeTMBackups() const { return includeTMBackups_; }
    bool doPartialBackup() const { return doPartialBackup_; }
    std::optional<QStringList> selectedTMBackups() const { return selectedTMBackups_; }
    const QList<OutlineItem> &dataStore() const { return dataStore_; }

    // A check box changed, as the outline hands it over: column, row, new value.
    void setObjectValue(const QVariant &value, int column, const QModelIndex &item);

    // The outline's data source.
    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // Nothing is dragged out of the outline and nothing dropped into it.
    Qt::DropActions supportedDragActions() const override { return Qt::IgnoreAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::IgnoreAction; }
    bool canDropMimeData(const QMimeData *, Qt::DropAction, int, int, const QModelIndex &) const override
    {
        return false;
    }

private:
    OutlineItem *itemAt(const QModelIndex &index);
    const OutlineItem *itemAt(const QModelIndex &index) const;
    void resetOutline(QList<OutlineItem> rows);
    void reloadItem(const QModelIndex &index);
    void sourceCannotBeWalked(const QString &rootPath, const Error &error);

    JobNavigator *jobControl_ = nullptr;
    JobConfirmation *jobConfirmation_ = nullptr;
    QPointer<PanelView> panelView_;
    QPointer<CustomizePanel> customizePanel_;

    FileContainerPtr src_, dst_;
    JobDescriptionPtr jobDescription_;
    bool includeGeneralItems_ = false;
    bool includeTMBackups_ = false;
    bool doPartialBackup_ = false;
    std::optional<QStringList> selectedTMBackups_;
    QList<OutlineItem> dataStore_;
};

} // namespace plenar
