#include "QMRAppDelegate.h"

#include "app/HelpBook.h"
#include "app/WindowStateEmulation.h"
#include "app/selection/SelectionModel.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/DebugMountInfo.h"
#include "kit/NotificationCenter.h"
#include "kit/TerminationSignals.h"
#include "kit/ui/WidgetExtensions.h"
#include "containers/SandboxBookmarks.h"
#include "containers/ui/LocalizedText.h"
#include "kit/ui/AlertSheet.h"
#include "messages/VXMessageManager.h"
#include "messages/VXMessages.h"
#include "platform/core/UserDefaults.h"

#include <QApplication>
#include <QEvent>
#include <QSessionManager>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <mutex>

namespace plenar {

namespace {

QMRAppDelegate *shared = nullptr;

// The application's windows in the order they first appeared on screen;
// windows never shown come last.
QList<QPointer<QWidget>> applicationWindows()
{
    const QWindowList order = QGuiApplication::topLevelWindows();
    QList<QWidget *> windows = QApplication::topLevelWidgets();
    const auto rank = [&](const QWidget *w) {
        // A window without a handle, or with one that is not listed, ranks behind the rest: with
        // three listed windows these have ranks 0 to 2 and it gets 3. The stable sort keeps Qt's
        // order among equals.
        const qsizetype i = w->windowHandle() ? order.indexOf(w->windowHandle()) : -1;
        return i < 0 ? order.size() : i;
    };
    std::stable_sort(windows.begin(), windows.end(),
                     [&](const QWidget *a, const QWidget *b) { return rank(a) < rank(b); });
    // Guarded: closing one window may delete another.
    return QList<QPointer<QWidget>>(windows.cbegin(), windows.cend());
}

QString describe(const QWidget *w)
{
    return QStringLiteral("%1 \"%2\" (%3)")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->windowTitle(), w->objectName());
}

} // namespace

const QString QMRAppDelegate::HelpBookName = QStringLiteral("Plenar Help");

void QMRAppDelegate::initialize()
{
    AppPreferences::setup();
    // Messages wait for the start panel's unblock; they come as sheets on
    // the main window while the application is active.
    VXMessageManager *messages = VXMessageManager::sharedInstance();
    messages->setBlockMessages(true);
    messages->setMessageID(QStringLiteral("OLPlenar"));
    messages->setMessageOnlyWhenActive(true);
    messages->setModalMessaging(true);
    messages->messages()->setTimeBetweenChecks(604800.0);
    messages->messages()->setTimeBetweenReminders(14400.0);
}

QMRAppDelegate *QMRAppDelegate::sharedInstance()
{
    static std::once_flag once;
    // The class set-up runs once per process, even when the delegate is deleted and made again.
    std::call_once(once, initialize);
    if (!shared)
        shared = new QMRAppDelegate;
    return shared;
}

QMRAppDelegate::QMRAppDelegate() = default;

QMRAppDelegate::~QMRAppDelegate()
{
    // qApp is null when the application object went first, and there is no filter left to remove
    // then.
    if (qApp)
        qApp->removeEventFilter(this);
    if (shared == this)
        shared = nullptr;
}

void QMRAppDelegate::setKeepAlive(bool flag)
{
    // Stored before the window is looked at, because shouldAppLive() goes by this flag even when
    // there is no window.
    keepAlive_ = flag;
    QWidget *w = window_;
    if (!w)
        return;
    // Has to be read first: setWindowFlags() hides the window, and it is shown again only if it
    // was visible before.
    const bool visible = w->isVisible();
    Qt::WindowFlags flags = w->windowFlags();
    const Qt::WindowFlags buttons = Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                    Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                    Qt::WindowCloseButtonHint;
    if (flag) { // every decoration but the close button
        // Clears the whole group and puts back all but the close button. CustomizeWindowHint is
        // among those put back; it turns off the default decorations so that the single hints
        // count.
        flags = (flags & ~buttons) | (buttons & ~Qt::WindowCloseButtonHint);
    } else { // the system's usual decorations, close button included
        // This hint marks decorations chosen by the branch above. Without it the window has the
        // system's own already and there is nothing to undo.
        if (!(flags & Qt::CustomizeWindowHint))
            return;
        flags &= ~buttons;
    }
    // Setting equal flags would still hide the window for nothing.
    if (flags == w->windowFlags())
        return;
    w->setWindowFlags(flags);
    if (visible)
        w->show();
}

SelectionModel *QMRAppDelegate::selectionModel() const
{
    return qobject_cast<SelectionModel *>(selectionModel_.data());
}

void QMRAppDelegate::setSelectionModel(SelectionModel *model)
{
    selectionModel_ = model;
}

void QMRAppDelegate::awakeFromNib()
{
    setKeepAlive(false);
    DebugMountInfo::logMountInfo();
    reloadEmptyImage(bannerImage_, QStringLiteral(":/images/BannerPlenar.png"));
    WindowStateEmulation::configureMainWindow(window_);
}

void QMRAppDelegate::applicationDidFinishLaunching()
{
    QWidget *w = window_;
    if (!w)
        return;
    setWindowDelegate(w, this);
    w->show();
    w->raise();
    w->activateWindow();
    if (SelectionModel *model = selectionModel())
        model->start();
    SandboxBookmarks::loadBookmarks();
    // Once the run loop turns, so launching finishes first.
    QTimer::singleShot(0, this, [this] { tellOfUnreadableSettings(); });
}

void QMRAppDelegate::tellOfUnreadableSettings()
{
    // Once a run: the file has gone from the settings' place.
    static bool told = false;
    const std::optional<UserDefaults::UnreadableFile> unreadable = UserDefaults::standard().unreadableFile();
    if (told || !unreadable || !window_)
        return;
    told = true;
    const QString informative = unreadable->keptAs.isEmpty()
                                    ? localizedWithName(QStringLiteral("SettingsResetNotKept"), unreadable->path)
                                    : localizedWithName(QStringLiteral("SettingsResetKept"), unreadable->keptAs);
    showModalAlertSheetWithStyle(AlertStyleInformational, window_, appLocalizedString(QStringLiteral("SettingsReset")),
                                 informative, false);
}

bool QMRAppDelegate::shouldAppLive()
{
    // Comes before the controller: while the flag is on, the job is not asked at all and the user
    // just hears a beep.
    if (keepAlive_) {
        QApplication::beep();
        return true;
    }
    // The controller answers whether closing is allowed, this method whether the application must
    // stay, hence the negation. With no controller set nothing holds the application up.
    if (ApplicationTaskController *controller = taskController())
        return !controller->performCancelOrClose(this, true);
    return false;
}

bool QMRAppDelegate::windowShouldClose(QWidget *)
{
    return !shouldAppLive();
}

QMRAppDelegate::TerminateReply QMRAppDelegate::applicationShouldTerminate()
{
    for (const QPointer<QWidget> &w : applicationWindows()) {
        if (!w || isPanel(w))
            continue;
        WindowDelegate *delegate = windowDelegate(w);
        if (!delegate) {
            DebugLog::msgWithFormat("closing, unexpected window: %s\n", qPrintable(describe(w)));
            continue;
        }
        if (delegate->windowShouldClose(w)) {
            closeWindowWithoutAsking(w);
        } else if (delegate->windowOnlyHides(w)) {
            // It keeps itself for the next time it is shown; that must not keep the application up.
            if (w)
                w->hide();
        } else {
            return TerminateCancel;
        }
    }
    SandboxBookmarks::saveBookmarks();
    // Settings changed in the run are written now, not a moment later.
    UserDefaults::standard().synchronize();
    return TerminateNow;
}

void QMRAppDelegate::installQuitHandler()
{
    QApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
    qApp->removeEventFilter(this);
    qApp->installEventFilter(this);
    // Server volumes mounted by the application unmount themselves on this.
    disconnect(terminateConnection_);
    terminateConnection_ = connect(qApp, &QCoreApplication::aboutToQuit, this, [] {
        NotificationCenter::defaultCenter().post(QStringLiteral("NSApplicationWillTerminateNotification"), qApp);
    });
    // A logout that ends the application by a signal unmounts as quitting does.
    installTerminationSignalHandlers();
    // The session ending asks the same question.
    disconnect(sessionConnection_);
    sessionConnection_ = connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
        if (applicationShouldTerminate() == TerminateCancel)
            manager.cancel();
    });
}

bool QMRAppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    // The filter sees the events of every object in the application's main thread, so all but the
    // application's own Quit event are passed on.
    if (watched != qApp || event->type() != QEvent::Quit)
        return false;
    // Our walk answers the request; Qt's own closing of every window must not ask again.
    if (applicationShouldTerminate() == TerminateNow)
        QCoreApplication::exit(0);
    // The event is swallowed either way: after a yes exit(0) has already told the event loop to
    // end, and after a no this is what keeps the application running.
    return true;
}

void QMRAppDelegate::showHelpAnchor(const QString &anchor)
{
    const HelpBook book;
    // Having no book is not an error and is passed over silently; a book that cannot be opened is
    // logged.
    if (!book.exists())
        return;
    if (!book.openAnchor(anchor))
        DebugLog::logWithFormat("help: cannot open the anchor \"%s\" of %s", qPrintable(anchor),
                                qPrintable(HelpBookName));
}

void QMRAppDelegate::showSupportHelp()
{
    showHelpAnchor(QStringLiteral("copy"));
}

} // namespace plenar
