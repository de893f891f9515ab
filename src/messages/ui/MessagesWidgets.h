#pragma once
// The message system's widgets: message alerts (sheets on the main window,
// application-modal or modeless), the reports of the manual check, the
// first-run sheet, and links opened in the desktop's browser.
#include "messages/MessagesInterface.h"
#include "messages/ui/FirstRunSheet.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

namespace plenar {

class Alert;

class MessagesWidgets : public QObject, public MessagesInterface {
    Q_OBJECT
public:
    // Installs the application's interface; mainWindow gives the window sheets go on.
    static MessagesWidgets *install(std::function<QWidget *()> mainWindow);
    static MessagesWidgets *installed();

    explicit MessagesWidgets(std::function<QWidget *()> mainWindow, QObject *parent = nullptr);
    ~MessagesWidgets() override;

    bool applicationIsActive() override;
    void presentAlert(const AlertContent &alert, Presentation how, std::function<void(qint64)> didEnd) override;
    void dismissModeless() override;
    void runReport(const QString &messageText, const std::optional<QString> &informativeText) override;
    void openURL(const QUrl &url) override;
    void beginFirstRunSheet(VXFirstRun *owner, std::function<void()> didEnd) override;
    void endFirstRunSheet() override;

    // The message alert open now, if any; the first-run sheet, if shown.
    QMessageBox *currentAlert() const;
    FirstRunSheet *firstRunSheet() const { return firstRun_; }

    // The return code of the button at index i (default, other, alternate).
    static qint64 returnCodeOfButton(qsizetype index);

private:
    QWidget *sheetWindow() const;

    std::function<QWidget *()> mainWindow_;
    QList<std::shared_ptr<Alert>> alerts_; // open now, the latest last
    bool openModeless_ = false;
    QPointer<FirstRunSheet> firstRun_;
};

} // namespace plenar
