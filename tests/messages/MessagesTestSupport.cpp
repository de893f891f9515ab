/*
 * Builds the surroundings of the message tests and takes them down again. MessagesEnvironment
 * clears the settings, points them at its own HTTPS server and installs the widgets on a window;
 * its destructor drains the server first and then undoes the rest. waitUntil() drives the event
 * loop by hand, and drainDownloads() relies on it.
 */
#include "MessagesTestSupport.h"

#include "messages/AsyncDownloadObject.h"
#include "messages/MessagesInterface.h"
#include "messages/ui/MessagesWidgets.h"

#include "kit/AppPreferences.h"
#include "kit/ui/AlertSheet.h"
#include "platform/core/PropertyList.h"
#include "platform/core/UserDefaults.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

namespace plenar::test {

const QString UnreachableHost = QStringLiteral("255.255.255.255");

void resetSettings()
{
    UserDefaults &d = UserDefaults::standard();
    // A copy, so removing keys from the store does not disturb the loop.
    const QVariantMap stored = d.persistentDomain();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        d.removeObject(it.key());
    AppPreferences::setup();
    // Has to come after the loop, which would remove it again.
    d.setObject(MessagesSettings::ServerHostKey, UnreachableHost);
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the time, so one that already holds returns true without
    // handling any event.
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Objects let go of outside any event handler go too.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

UrlRecorder::UrlRecorder()
{
    // The slot is looked up by its name at run time, so renaming openUrl() would break this
    // without a compile error.
    for (const char *scheme : {"https", "http", "file", "mailto", "javascript", "ftp"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "openUrl");
}

UrlRecorder::~UrlRecorder()
{
    // Must list the same schemes as the constructor, or one would stay bound to an object that is
    // gone.
    for (const char *scheme : {"https", "http", "file", "mailto", "javascript", "ftp"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

ModalAnswerer::ModalAnswerer(int buttonIndex) : button_(buttonIndex)
{
    // A modal box holds up the test code in its own event loop; a timer still fires there and can
    // press the button.
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    timer->start(20);
}

void ModalAnswerer::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // Window-modal sheets are left alone.
    if (!box || box->windowModality() != Qt::ApplicationModal || !box->isVisible())
        return;
    // Recorded before the click, which may close the box.
    seen.append({box->text(), box->informativeText()});
    // The buttons in the order added are the children in that order.
    QList<QPushButton *> buttons = box->findChildren<QPushButton *>();
    if (button_ < buttons.size())
        buttons[button_]->click();
}

QAbstractButton *buttonWithText(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

namespace {
class Drain : public AsyncDownloadObjectCallback {
public:
    void downloadObject(AsyncDownloadObject *, const Error &) override { done = true; }
    bool respondsToDidFinishWithDictionary() const override { return true; }
    void downloadObject(AsyncDownloadObject *, const QVariantMap &) override { done = true; }
    bool done = false;
};
} // namespace

void drainDownloads(TestHttpsServer &server)
{
    const QString path = QStringLiteral("/drain.plist");
    server.setBody(path, plist(QVariantMap{{QStringLiteral("Drained"), true}}));
    Drain drain;
    const QUrl url(QStringLiteral("https://%1%2").arg(server.authority(), path));
    QPointer<AsyncDownloadObject> object = AsyncDownloadObject::dictionaryFromURL(url, &drain);
    // Waits for the object to go and not for a dictionary, so a failed download ends the wait too.
    waitUntil([&] { return !object; });
}

QByteArray plist(const QVariant &value)
{
    return xmlPropertyListData(value);
}

MessagesEnvironment::MessagesEnvironment() : window(std::make_unique<QMainWindow>())
{
    resetSettings();
    TestHttpsServer::trustTestAuthority();
    // Listening comes before authority() is read, as the address stored below has to be that of
    // the running server.
    server.listen();
    UserDefaults::standard().setObject(MessagesSettings::ServerHostKey, server.authority());
    window->resize(500, 300);
    window->show();
    QMainWindow *w = window.get();
    widgets = MessagesWidgets::install([w] { return w; });
    Alert::setApplicationActiveTest([this] { return active; });
}

MessagesEnvironment::~MessagesEnvironment()
{
    // Done while the server, widgets and window still exist.
    drainDownloads(server);
    Alert::setApplicationActiveTest({});
    // The widgets hold a function returning the bare window pointer, so they go before the window.
    delete widgets;
    window.reset();
    resetSettings();
}

} // namespace plenar::test
