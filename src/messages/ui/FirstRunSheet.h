#pragma once
// The first-run sheet: two questions (news checks, statistics) answered with
// radio buttons, and a button that is enabled once both are answered.
// Closing it by Escape or the close button dismisses it with the answers shown.
#include <QDialog>
#include <QPointer>

class QButtonGroup;
class QPushButton;

namespace plenar {

class VXFirstRun;

class FirstRunSheet : public QDialog {
    Q_OBJECT
public:
    FirstRunSheet(VXFirstRun *owner, QWidget *parent);

    QButtonGroup *checkingOnOff() const { return checkingOnOff_; }
    QButtonGroup *statsOnOff() const { return statsOnOff_; }
    QPushButton *dismissButton() const { return dismiss_; }

    void reject() override;

private:
    QPointer<VXFirstRun> owner_;
    QButtonGroup *checkingOnOff_;
    QButtonGroup *statsOnOff_;
    QPushButton *dismiss_;
};

} // namespace plenar
