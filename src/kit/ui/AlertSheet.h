#pragma once
// Alerts the caller waits for: shown as a sheet (a window-modal dialog) on the
// given window and run in a nested loop, so the call returns the button that
// ended it. Texts are shown as plain text.
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

class QWidget;

namespace plenar {

enum AlertStyle : quint64 { AlertStyleWarning = 0, AlertStyleInformational = 1, AlertStyleCritical = 2 };
enum ModalResponse : qint64 { AlertFirstButtonReturn = 1000, AlertSecondButtonReturn = 1001,
                              AlertThirdButtonReturn = 1002 };

// An alert being built: buttons answer 1000, 1001, 1002 in the order added.
class Alert {
public:
    Alert();
    ~Alert();
    Alert(const Alert &) = delete;
    Alert &operator=(const Alert &) = delete;

    void setAlertStyle(quint64 style);
    quint64 alertStyle() const { return style_; }
    void setMessageText(const QString &text);
    void setInformativeText(const QString &text);
    QAbstractButton *addButtonWithTitle(const QString &title);
    // The check box under the texts ("Do not show this message again").
    void setShowsSuppressionButton(bool shows);
    QCheckBox *suppressionButton();

    QMessageBox &box() { return *box_; }

    // Runs the alert on the window (may be null) and answers the button code.
    qint64 runSheetModalForWindow(QWidget *window, QObject *modalDelegate = nullptr);
    qint64 runModal();
    // Shows the alert as a sheet on the window (may be null) and returns at
    // once. When it ends, the sheet is ordered out and the completion gets
    // the button code; the alert then deletes itself, so make it with new.
    // A window that goes away takes the sheet with it, unanswered.
    void beginSheetModalForWindow(QWidget *window, std::function<void(qint64)> completion);

    // Whether the application is the active one; tests may stand in for it.
    static void setApplicationActiveTest(std::function<bool()> test);
    static bool applicationIsActive();

private:
    qint64 codeOfClickedButton() const;
    // The box as a sheet on the window, or standing free without one.
    void prepareSheet(QWidget *window);

    QPointer<QMessageBox> box_; // owned; gone early only with a destroyed parent window
    quint64 style_ = AlertStyleWarning;
    QList<QAbstractButton *> buttons_;
};

// The family of waiting alerts; "OK" and "Cancel" come from the string table.
// A missing informative text means none. Each answers whether the first
// button ended the alert, except where said.
bool showModalAlertSheetWithStyle(quint64 style, QWidget *window, const QString &msg,
                                  const std::optional<QString> &informative, const QString &okButton,
                                  const std::optional<QString> &cancelButton);
bool showModalAlertSheetWithStyle(quint64 style, QWidget *window, const QString &msg, const QString &okButton,
                                  const std::optional<QString> &cancelButton);
bool showModalAlertSheetWithStyle(quint64 style, QWidget *window, const QString &msg,
                                  const std::optional<QString> &informative, bool withCancel);
bool showModalAlertSheetWithStyle(quint64 style, QWidget *window, const QString &msg, bool withCancel);
bool showModalCriticalAlertSheetForWindow(QWidget *window, const QString &msg, bool withCancel);
// Answers whether the suppression box was checked, whatever the button.
bool showModalSuppressibleWarningForWindow(QWidget *window, const QString &msg,
                                           const std::optional<QString> &informative);
// Answers the button code and whether the suppression box was checked.
std::pair<qint64, bool> showModalAlertSheetWithStyle(
    quint64 style, QWidget *window, const QString &msg, const std::optional<QString> &informative,
    const QString &firstButton, const std::optional<QString> &firstNote, const std::optional<QString> &secondButton,
    const std::optional<QString> &secondNote, const std::optional<QString> &suppressButton,
    const std::optional<QString> &suppressNote, bool suppressChecked);

} // namespace plenar
