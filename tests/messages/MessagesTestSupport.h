#pragma once
// What the message tests share: fresh settings over the shipped defaults, the
// test server as the project's server, a main window for sheets, links caught
// before they reach a browser, and waiting without a fixed sleep.
#include "TestHttpsServer.h"

#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace plenar {
class MessagesWidgets;
}

namespace plenar::test {

// Stored settings removed, the defaults registered again, and the project's
// server set to an address that no route leads to (nothing leaves the machine).
void resetSettings();
extern const QString UnreachableHost; // "255.255.255.255"
// Runs the event loop until the condition holds; false after the time-out.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 15000);

// Takes every link the desktop would open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    UrlRecorder();
    ~UrlRecorder() override;
    QList<QUrl> urls;
public Q_SLOTS:
    void openUrl(const QUrl &url) { urls.append(url); }
};

// Answers the next application-modal message box: records its texts and
// presses the button with the given index among those added (0 the first).
class ModalAnswerer : public QObject {
    Q_OBJECT
public:
    explicit ModalAnswerer(int buttonIndex = 0);
    QList<QStringList> seen; // message text, informative text
private:
    void poll();
    int button_;
};

// The button of the box with this text.
QAbstractButton *buttonWithText(QMessageBox *box, const QString &text);

// One download from the server, waited for. The network layer handles its
// requests in order, so downloads cancelled or timed out before it have been
// taken down by the time it ends: nothing of them is left when the test ends.
void drainDownloads(TestHttpsServer &server);

// XML property-list bytes of a value.
QByteArray plist(const QVariant &value);

class MessagesEnvironment {
public:
    MessagesEnvironment();
    ~MessagesEnvironment();

    TestHttpsServer server;
    std::unique_ptr<QMainWindow> window;
    MessagesWidgets *widgets = nullptr;
    UrlRecorder links;
    bool active = true;
};

} // namespace plenar::test
