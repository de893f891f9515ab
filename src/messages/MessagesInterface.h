#pragma once
// What the message system needs of the interface layer: alerts, the
// first-run sheet, the application's active state and opening links. The
// widget layer installs the one used by the application.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

namespace plenar {

class VXFirstRun;

class MessagesInterface {
public:
    enum Presentation { PresentApplicationModal, PresentSheet, PresentModeless };
    // The alert's return codes by button: default, alternate, other.
    static constexpr qint64 AlertDefaultReturn = 1;
    static constexpr qint64 AlertAlternateReturn = 0;
    static constexpr qint64 AlertOtherReturn = -1;

    struct AlertContent {
        QString messageText;
        std::optional<QString> informativeText;
        // In this order: the default button, the other button, the alternate button.
        QStringList buttons;
    };

    virtual ~MessagesInterface() = default;

    virtual bool applicationIsActive() = 0;
    // Shows the alert as asked; didEnd gets the return code once it ends
    // (before this returns for an application-modal one). Texts are plain text.
    virtual void presentAlert(const AlertContent &alert, Presentation how, std::function<void(qint64)> didEnd) = 0;
    // Closes a modeless alert that is still open; nothing otherwise.
    virtual void dismissModeless() = 0;
    // An application-modal alert with one button; returns when it ends.
    virtual void runReport(const QString &messageText, const std::optional<QString> &informativeText) = 0;
    virtual void openURL(const QUrl &url) = 0;
    // The first-run sheet on the main window; didEnd once it has ended.
    virtual void beginFirstRunSheet(VXFirstRun *owner, std::function<void()> didEnd) = 0;
    virtual void endFirstRunSheet() = 0;

    // The installed interface, or none (nothing can be shown then).
    static MessagesInterface *shared();
    static void setShared(MessagesInterface *interface);
};

// The project's server and pages, all settings.
namespace MessagesSettings {
extern const QString ServerHostKey;   // "PlenarServerHost": host, or host:port
extern const QString HomePageKey;     // "PlenarHomePage"
extern const QString DownloadPageKey; // "PlenarDownloadPage"
} // namespace MessagesSettings

// https://<host><path> on the project's server; invalid when the host setting is not a host.
QUrl serverURL(const QString &encodedPath);
QUrl settingURL(const QString &key);

} // namespace plenar
