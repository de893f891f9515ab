/*
 * Puts alerts, reports and the first-run sheet on screen and hands the outcome back through
 * callbacks. install() makes the instance and registers it as the shared MessagesInterface.
 * presentAlert either blocks until an application-modal alert ends or opens a box and answers
 * later from its finished signal; in both cases alerts_ holds the alert while it is open. The
 * first-run sheet is followed by a guarded pointer instead, since it deletes itself after closing.
 */
#include "MessagesWidgets.h"

#include "messages/VXMessages.h"
#include "messages/ui/FirstRunSheet.h"

#include "kit/NotificationCenter.h"
#include "kit/ui/AlertSheet.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPushButton>

namespace plenar {

namespace {
QPointer<MessagesWidgets> sharedWidgets;
}

MessagesWidgets *MessagesWidgets::install(std::function<QWidget *()> mainWindow)
{
    // The old instance goes first, so that its destructor withdraws it before the new one is
    // registered. Deleting null does nothing.
    delete sharedWidgets.data();
    sharedWidgets = new MessagesWidgets(std::move(mainWindow), QCoreApplication::instance());
    MessagesInterface::setShared(sharedWidgets);
    return sharedWidgets;
}

MessagesWidgets *MessagesWidgets::installed()
{
    return sharedWidgets;
}

MessagesWidgets::MessagesWidgets(std::function<QWidget *()> mainWindow, QObject *parent)
    : QObject(parent), mainWindow_(std::move(mainWindow))
{
    // Messages held back while the application is in the background wait for this.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, [](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                NotificationCenter::defaultCenter().post(QStringLiteral("NSApplicationDidBecomeActiveNotification"),
                                                         QCoreApplication::instance());
        });
}

MessagesWidgets::~MessagesWidgets()
{
    // Another interface may have been registered since; only this object's own entry is cleared.
    if (MessagesInterface::shared() == this)
        MessagesInterface::setShared(nullptr);
    // The sheet is a child of the main window, or of nothing, so it would not go with this object
    // by itself.
    delete firstRun_.data();
}

bool MessagesWidgets::applicationIsActive()
{
    return Alert::applicationIsActive();
}

// Index 1 is the other button and index 2 the alternate one; any further index counts as the
// default, as 0 does.
qint64 MessagesWidgets::returnCodeOfButton(qsizetype index)
{
    switch (index) {
    case 1:
        return AlertOtherReturn;
    case 2:
        return AlertAlternateReturn;
    default:
        return AlertDefaultReturn;
    }
}

QWidget *MessagesWidgets::sheetWindow() const
{
    // Null when there is no main window; callers then open their dialog without a parent.
    QWidget *window = mainWindow_ ? mainWindow_() : nullptr;
    if (window && !window->isVisible()) {
        // A sheet needs its window on screen, if only behind the others.
        window->show();
        window->lower();
    }
    return window;
}

QMessageBox *MessagesWidgets::currentAlert() const
{
    return alerts_.isEmpty() ? nullptr : &alerts_.last()->box();
}

void MessagesWidgets::presentAlert(const AlertContent &content, Presentation how, std::function<void(qint64)> didEnd)
{
    // Titles and texts come from the network: Alert shows them as plain text.
    auto alert = std::make_shared<Alert>();
    alert->setAlertStyle(AlertStyleInformational);
    alert->setMessageText(content.messageText);
    if (content.informativeText)
        alert->setInformativeText(*content.informativeText);
    // Kept in the order of the content's titles, because a button's position here becomes its
    // return code.
    QList<QAbstractButton *> buttons;
    for (const QString &title : content.buttons)
        buttons.append(alert->addButtonWithTitle(title));

    if (how == PresentApplicationModal) {
        // Listed before runModal blocks, so currentAlert() finds the alert while it runs. Others
        // may have opened meanwhile, hence removal by value and not from the end.
        alerts_.append(alert);
        const qint64 code = alert->runModal();
        alerts_.removeOne(alert);
        didEnd(returnCodeOfButton(code - AlertFirstButtonReturn));
        return;
    }

    QMessageBox &box = alert->box();
    if (how == PresentSheet) {
        if (QWidget *window = sheetWindow()) {
            // Keeping Qt::Dialog among the flags leaves the box a window of its own; without it
            // the box would be drawn inside the main window.
            box.setParent(window, box.windowFlags() | Qt::Dialog);
            box.setWindowModality(Qt::WindowModal);
        }
    } else {
        box.setWindowModality(Qt::NonModal);
    }
    // This reference keeps the alert alive after the function returns.
    alerts_.append(alert);
    openModeless_ = how == PresentModeless;
    // The connection belongs to the alert's own box, so a strong pointer captured there would keep
    // the alert alive through itself.
    const std::weak_ptr<Alert> weak = alert;
    connect(&box, &QDialog::finished, this, [this, weak, buttons, didEnd = std::move(didEnd)] {
        std::shared_ptr<Alert> ended = weak.lock();
        if (!ended)
            return;
        // A box closed without a click has no clicked button, so its escape button stands in. If
        // that is not in the list either, indexOf gives -1, which is raised to 0, the default
        // button.
        QAbstractButton *clicked = ended->box().clickedButton();
        if (!clicked)
            clicked = ended->box().escapeButton();
        const qsizetype index = std::max<qsizetype>(0, buttons.indexOf(clicked));
        // Removed before didEnd runs, so a callback that presents another alert does not find this
        // one still listed.
        alerts_.removeOne(ended);
        // The box goes once its own signal is over.
        QMetaObject::invokeMethod(this, [ended] {}, Qt::QueuedConnection);
        didEnd(returnCodeOfButton(index));
    });
    if (how == PresentModeless)
        box.show();
    else
        box.open();
}

void MessagesWidgets::dismissModeless()
{
    // reject() emits finished, so the callback given to presentAlert still runs, with the code
    // worked out there.
    if (!alerts_.isEmpty() && openModeless_ && alerts_.last()->box().isVisible())
        alerts_.last()->box().reject();
}

void MessagesWidgets::runReport(const QString &messageText, const std::optional<QString> &informativeText)
{
    // Blocks until closed and is not entered in alerts_, so currentAlert() does not return it.
    Alert alert;
    alert.setAlertStyle(AlertStyleInformational);
    alert.setMessageText(messageText);
    if (informativeText)
        alert.setInformativeText(*informativeText);
    alert.addButtonWithTitle(messagesLocalizedString(QStringLiteral("VXMessages.OK")));
    alert.runModal();
}

void MessagesWidgets::openURL(const QUrl &url)
{
    QDesktopServices::openUrl(url);
}

void MessagesWidgets::beginFirstRunSheet(VXFirstRun *owner, std::function<void()> didEnd)
{
    delete firstRun_.data();
    QWidget *window = sheetWindow();
    auto *sheet = new FirstRunSheet(owner, window);
    firstRun_ = sheet;
    if (window)
        sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, [sheet, didEnd = std::move(didEnd)] {
        // This runs inside the sheet's own signal, so it is hidden at once but deleted only from
        // the event loop.
        sheet->hide();
        sheet->deleteLater();
        didEnd();
    });
    sheet->open();
}

void MessagesWidgets::endFirstRunSheet()
{
    // done() emits finished, which runs didEnd; the visibility test keeps a second call from
    // running it again.
    if (firstRun_ && firstRun_->isVisible())
        firstRun_->done(QDialog::Accepted);
}

} // namespace plenar
