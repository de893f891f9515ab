#include "AlertSheet.h"

#include "kit/Localized.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <utility>

namespace plenar {

namespace {

std::function<bool()> &activeTest()
{
    // A local static is built on first use, so setter and reader share one function whatever the
    // order of start-up. Empty means Qt is asked.
    static std::function<bool()> test;
    return test;
}

QMessageBox::Icon iconOfStyle(quint64 style)
{
    // The style is a plain number, so values outside the enum can arrive; they get the warning
    // icon like 0.
    switch (style) {
    case AlertStyleInformational:
        return QMessageBox::Information;
    case AlertStyleCritical:
        return QMessageBox::Critical;
    default:
        return QMessageBox::Warning;
    }
}

} // namespace

Alert::Alert() : box_(new QMessageBox)
{
    // Messages carry file and server names: never interpret them as markup.
    box_->setTextFormat(Qt::PlainText);
    box_->setIcon(iconOfStyle(style_));
    box_->setWindowTitle(QGuiApplication::applicationDisplayName());
}

Alert::~Alert()
{
    // Null when a destroyed parent window took the box along; deleting null does nothing.
    delete box_.data();
}

void Alert::setAlertStyle(quint64 style)
{
    style_ = style;
    box_->setIcon(iconOfStyle(style));
}

void Alert::setMessageText(const QString &text)
{
    box_->setText(text);
}

void Alert::setInformativeText(const QString &text)
{
    box_->setInformativeText(text);
    // The box makes this label when it gets an informative text, so the format is set after the
    // text. The name belongs to Qt and the lookup may find nothing, hence the test.
    if (auto *label = box_->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}

QAbstractButton *Alert::addButtonWithTitle(const QString &title)
{
    // The first button is the default one; the second answers Escape.
    const QMessageBox::ButtonRole role = buttons_.isEmpty()      ? QMessageBox::AcceptRole
                                         : buttons_.size() == 1 ? QMessageBox::RejectRole
                                                                : QMessageBox::ActionRole;
    QPushButton *button = box_->addButton(title, role);
    if (buttons_.isEmpty())
        box_->setDefaultButton(button);
    // The box may arrange its buttons by role, so the order of adding is kept here for the return
    // code: the third button has index 2 and answers 1002. The buttons belong to the box.
    buttons_.append(button);
    return button;
}

void Alert::setShowsSuppressionButton(bool shows)
{
    // A check box that is already there is kept, so a second call with true does not lose its text
    // or state.
    if (shows && !box_->checkBox())
        box_->setCheckBox(new QCheckBox(QStringLiteral("Do not show this message again")));
    else if (!shows)
        box_->setCheckBox(nullptr);
}

QCheckBox *Alert::suppressionButton()
{
    // Null both when no check box is shown and when the box itself is gone.
    return box_ ? box_->checkBox() : nullptr;
}

void Alert::setApplicationActiveTest(std::function<bool()> test)
{
    activeTest() = std::move(test);
}

bool Alert::applicationIsActive()
{
    if (activeTest())
        return activeTest()();
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

qint64 Alert::codeOfClickedButton() const
{
    if (!box_)
        return AlertFirstButtonReturn;
    // The box can end without a clicked button; the one that answers Escape then stands for it.
    QAbstractButton *clicked = box_->clickedButton();
    if (!clicked)
        clicked = box_->escapeButton();
    const qsizetype i = buttons_.indexOf(clicked);
    // indexOf gives -1 for a button that is not in the list, which is answered as 1000; index 1
    // gives 1001.
    return AlertFirstButtonReturn + (i < 0 ? 0 : i);
}

qint64 Alert::runModal()
{
    if (buttons_.isEmpty())
        addButtonWithTitle(appLocalizedString(QStringLiteral("OK")));
    // Undoes the parent an earlier sheet may have set. The flags are passed along because
    // setParent without them resets the window flags.
    box_->setParent(nullptr, box_->windowFlags());
    box_->setWindowModality(Qt::ApplicationModal);
    box_->exec();
    return codeOfClickedButton();
}

void Alert::prepareSheet(QWidget *window)
{
    if (buttons_.isEmpty())
        addButtonWithTitle(appLocalizedString(QStringLiteral("OK")));
    if (window) {
        box_->setParent(window, box_->windowFlags() | Qt::Dialog);
        box_->setWindowModality(Qt::WindowModal);
    } else {
        box_->setWindowModality(Qt::ApplicationModal);
    }
}

qint64 Alert::runSheetModalForWindow(QWidget *window, QObject *modalDelegate)
{
    if (window) {
        window->show();
        window->raise();
    }
    if (!modalDelegate && !applicationIsActive())
        return runModal();
    prepareSheet(window);
    // The nested loop carries on the application's events, posted hand-overs
    // among them, until the sheet ends.
    QEventLoop loop;
    QObject::connect(box_, &QDialog::finished, &loop, &QEventLoop::quit);
    QObject::connect(box_, &QObject::destroyed, &loop, &QEventLoop::quit);
    box_->open();
    loop.exec();
    if (!box_) // the window went, and the sheet with it
        return AlertFirstButtonReturn + qMax<qsizetype>(0, buttons_.size() - 1);
    box_->setParent(nullptr, box_->windowFlags() & ~Qt::Sheet);
    return codeOfClickedButton();
}

void Alert::beginSheetModalForWindow(QWidget *window, std::function<void(qint64)> completion)
{
    prepareSheet(window);
    // The alert lives as long as its box, however the box goes: on the turn
    // after it ended, or with its window before that turn came.
    auto ended = std::make_shared<bool>(false);
    QObject::connect(box_, &QObject::destroyed, [this, ended] {
        *ended = true;
        box_.clear(); // on its way already
        delete this;
    });
    QObject::connect(box_, &QDialog::finished, box_, [this, ended, completion = std::move(completion)] {
        if (std::exchange(*ended, true))
            return;
        const qint64 code = codeOfClickedButton();
        box_->hide();
        // The box is still in its own signal: it goes on the next turn.
        QTimer::singleShot(0, box_, [box = box_.data()] { delete box; });
        if (completion)
            completion(code);
    });
    box_->open();
}

namespace {

QString ok()
{
    return appLocalizedString(QStringLiteral("OK"));
}

std::optional<QString> cancelIf(bool withCancel)
{
    // No value means that the alert gets no second button at all, not one with an empty title.
    if (!withCancel)
        return std::nullopt;
    return appLocalizedString(QStringLiteral("Cancel"));
}

} // namespace

bool showModalAlertSheetWithStyle(quint64 style, QWidget *window, const QString &msg,
                                  const std::optional<QString> &informative, const QString &okButton,
                                  const std::optional<QString> &cancelButton)
{
    Alert alert;
    alert.setAlertStyle(style);
    alert.setMessageText(msg);
    if (informative)
        alert.setInformativeText(*informative);
    alert.addButtonWithTitle(okButton);
    if (cancelButton)
        alert.addButtonWithTitle(*cancelButton);
    return alert.runSheetModalForWindow(window) == AlertFirstButtonReturn;
}

bool showModalAlertSheetWithStyle(quint64 style, QWidget *window, const QString &msg, const QString &okButton,
                                  const std::optional<QString> &cancelButton)
{
    return showModalAlertSheetWithStyle(style, window, msg, std::nullopt, okButton, cancelButton);
}

bool showModalAlertSheetWithStyle(quint64 style, QWidget *window, const QString &msg,
                                  const std::optional<QString> &informative, bool withCancel)
{
    return showModalAlertSheetWithStyle(style, window, msg, informative, ok(), cancelIf(withCancel));
}

bool showModalAlertSheetWithStyle(quint64 style, QWidget *window, const QString &msg, bool withCancel)
{
    return showModalAlertSheetWithStyle(style, window, msg, std::optional<QString>(), withCancel);
}

bool showModalCriticalAlertSheetForWindow(QWidget *window, const QString &msg, bool withCancel)
{
    return showModalAlertSheetWithStyle(AlertStyleCritical, window, msg, withCancel);
}

bool showModalSuppressibleWarningForWindow(QWidget *window, const QString &msg,
                                           const std::optional<QString> &informative)
{
    // The empty options leave out the second button and the tool tips and keep the check box's
    // default text; the button code is dropped.
    return showModalAlertSheetWithStyle(AlertStyleInformational, window, msg, informative, ok(), std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, false)
        .second;
}

std::pair<qint64, bool> showModalAlertSheetWithStyle(
    quint64 style, QWidget *window, const QString &msg, const std::optional<QString> &informative,
    const QString &firstButton, const std::optional<QString> &firstNote, const std::optional<QString> &secondButton,
    const std::optional<QString> &secondNote, const std::optional<QString> &suppressButton,
    const std::optional<QString> &suppressNote, bool suppressChecked)
{
    Alert alert;
    alert.setMessageText(msg);
    if (informative)
        alert.setInformativeText(*informative);
    QAbstractButton *first = alert.addButtonWithTitle(firstButton);
    if (firstNote)
        first->setToolTip(*firstNote);
    if (secondButton) {
        QAbstractButton *second = alert.addButtonWithTitle(*secondButton);
        if (secondNote)
            second->setToolTip(*secondNote);
    }
    alert.setShowsSuppressionButton(true);
    // Held weakly, because the check box goes with the message box when the window is destroyed
    // during the wait. The answer is then false, whatever was ticked before.
    QPointer<QCheckBox> box = alert.suppressionButton();
    if (suppressButton)
        box->setText(*suppressButton);
    if (suppressNote)
        box->setToolTip(*suppressNote);
    box->setChecked(suppressChecked);
    alert.setAlertStyle(style);
    const qint64 code = alert.runSheetModalForWindow(window);
    return {code, box && box->isChecked()};
}

} // namespace plenar
