#pragma once
// The start panel's controller: after every change of the selections it
// describes the job the chosen pair implies and titles, enables and explains
// the Start and Customize buttons. Start goes to the confirmation with the
// whole source, Customize to the customisation first. The later panels come
// back here when the user cancels, and stop the selection when a job starts.
#include "app/job/JobDescription.h"
#include "app/job/JobNavigator.h"

#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace plenar {

class JobConfirmation;
class JobCustomize;
class PanelView;
class SelectionModel;

class JobControl : public QObject, public JobNavigator {
    Q_OBJECT
public:
    explicit JobControl(QObject *parent = nullptr);
    ~JobControl() override;

    // Outlets.
    void setSelections(SelectionModel *selections) { selections_ = selections; }
    void setStartButton(QPushButton *button);
    void setCustomizeButton(QPushButton *button);
    void setPanelView(PanelView *view) { panelView_ = view; }
    void setStartPanel(QWidget *panel) { startPanel_ = panel; }
    QWidget *startPanel() const { return startPanel_; }
    void setJobConfirmation(JobConfirmation *confirmation) { jobConfirmation_ = confirmation; }
    void setJobCustomize(JobCustomize *customize) { jobCustomize_ = customize; }

    // Observes the selections, shows the start panel, lets messages come.
    void awakeFromNib();
    void selectionsUpdated();
    // Outside a sandbox that opens every volume: both roots must be usable;
    // otherwise the user is told (once at a time).
    bool checkAccessToSelections();
    void start();
    void customizeAndStart();
    void start(bool customize);

    void returnToStartPanel() override;
    void stopPanel() override;

    JobDescriptionPtr currentDesc() const { return currentDesc_; }

private:
    void disableButtons();

    QPointer<SelectionModel> selections_;
    QPointer<QPushButton> startButton_;
    QPointer<QPushButton> customizeButton_;
    QPointer<PanelView> panelView_;
    QPointer<QWidget> startPanel_;
    JobConfirmation *jobConfirmation_ = nullptr;
    JobCustomize *jobCustomize_ = nullptr;
    JobDescriptionPtr currentDesc_;
};

} // namespace plenar
