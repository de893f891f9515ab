/*
 * Builds the settings window the first time it is wanted and from then on only hides and shows it.
 * The controls in its panes work directly on the user defaults: there is no save step, and a
 * change made elsewhere shows up in an open pane. The menu, the toolbar buttons and the showing
 * methods all end in the two-argument show, which loads the window if needed, switches the pane
 * and decides whether the Debug item is in the toolbar. The widgets are held through QPointers, so
 * a deleted one reads as null.
 */
#include "PreferencesDialogController.h"

#include "app/QMRAppDelegate.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/KeyboardModifiers.h"
#include "kit/Localized.h"
#include "kit/NotificationCenter.h"
#include "kit/ui/PanelView.h"
#include "kit/ui/WidgetExtensions.h"
#include "platform/core/UserDefaults.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace plenar {

const QString PreferencesDialogController::SupportAddressKey = QStringLiteral("SupportAddress");
const QString PreferencesDialogController::DebugItemIdentifier = QStringLiteral("Debug");

namespace {

// Shared by all panes, so switching between them changes the window's height but not its width.
constexpr int PaneWidth = 480;
constexpr int CascadeOffset = 22;

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// A check box that edits a boolean setting and follows every change of it.
QCheckBox *settingCheckBox(const QString &key, const QString &textKey, QWidget *parent)
{
    // The key serves twice, as the setting's name and as the widget's object name. The box gets
    // its state before the signals are connected, so building a pane writes nothing to the
    // defaults.
    auto *box = new QCheckBox(appLocalizedString(textKey), parent);
    box->setObjectName(key);
    box->setChecked(AppPreferences::boolForKey(key));
    QObject::connect(box, &QCheckBox::toggled, box, [key](bool on) {
        // Stops an echo. When the setting changes elsewhere from off to on, the box is checked
        // below and emits toggled, but the stored value is already on and is not written again.
        if (AppPreferences::boolForKey(key) != on)
            defaults().setObject(key, on);
    });
    // The box is the context object, so the connection ends with it; the defaults are shared and
    // may outlive the pane.
    QObject::connect(&defaults(), &UserDefaults::valueChanged, box, [box, key](const QString &changed) {
        if (changed == key)
            box->setChecked(AppPreferences::boolForKey(key));
    });
    return box;
}

// A text field for a string setting: stored when editing ends.
QLineEdit *settingLineEdit(const QString &key, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(key);
    // A value of another type counts as empty: a number stored under the key gives a blank field
    // and is not converted to text.
    const auto stored = [key] {
        const QVariant v = defaults().object(key);
        return v.typeId() == QMetaType::QString ? v.toString() : QString();
    };
    edit->setText(stored());
    // This signal also comes when the field merely loses focus, so the text is compared first and
    // an unchanged one is not stored. Spaces at the ends are dropped: " host " is stored as
    // "host".
    QObject::connect(edit, &QLineEdit::editingFinished, edit, [edit, key, stored] {
        const QString text = edit->text().trimmed();
        if (text != stored())
            defaults().setObject(key, text);
    });
    QObject::connect(&defaults(), &UserDefaults::valueChanged, edit, [edit, key, stored](const QString &changed) {
        // Compares trimmed text, so the field's own save does not make it rewrite itself while it
        // still shows the spaces typed. setText does not emit editingFinished, so nothing is
        // stored from here.
        if (changed == key && edit->text().trimmed() != stored())
            edit->setText(stored());
    });
    return edit;
}

QLabel *noteLabel(const QString &textKey, QWidget *parent)
{
    auto *label = new QLabel(appLocalizedString(textKey), parent);
    label->setWordWrap(true);
    // Plain text keeps Qt from guessing at rich text, so characters such as "<" in a translation
    // appear as written.
    label->setTextFormat(Qt::PlainText);
    QFont small = label->font();
    // Relative to the label's own font: 10 points become 9.
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    return label;
}

QPushButton *actionButton(const QString &name, const QString &textKey, QWidget *parent)
{
    auto *button = new QPushButton(appLocalizedString(textKey), parent);
    button->setObjectName(name);
    return button;
}

// Each pane has the size it is shown at: the panel view fits the window to it.
QWidget *finishPane(QWidget *pane, QVBoxLayout *layout, const QString &name)
{
    pane->setObjectName(name);
    // The stretch goes in after the last row and the height is then fixed from the hint, so this
    // must be the last step of making a pane. A row added afterwards would have to squeeze into
    // the old height.
    layout->addStretch();
    pane->setFixedWidth(PaneWidth);
    pane->setFixedHeight(pane->sizeHint().height());
    return pane;
}

} // namespace

// The controller is a child of the application object and is deleted with it. The QPointer then
// turns null, so a later call under a new application object makes a new controller and does not
// return a dead one.
PreferencesDialogController *PreferencesDialogController::sharedInstance()
{
    static QPointer<PreferencesDialogController> shared;
    if (!shared)
        shared = new PreferencesDialogController(QCoreApplication::instance());
    return shared;
}

PreferencesDialogController::PreferencesDialogController(QObject *parent) : QObject(parent) {}

// The window must go first. That deletes the pane inside it and clears its QPointer, so the list
// built afterwards holds null for that pane, and deleting null does nothing.
PreferencesDialogController::~PreferencesDialogController()
{
    // The pane on show goes with the window; the others belong to this object.
    delete preferencesWindow_.data();
    for (QWidget *pane : {generalPreferences_.data(), advancedPreferences_.data(), obscurePreferences_.data(),
                          debugPreferences_.data()})
        delete pane;
}

// A main window at (100, 80) puts the settings window at (122, 102).
QPoint PreferencesDialogController::cascadeTopLeftFromPoint(const QPoint &mainTopLeft)
{
    return mainTopLeft + QPoint(CascadeOffset, CascadeOffset);
}

// Like the other panes, this one is made without a parent; until the panel view shows it, only the
// QPointer member keeps track of it.
QWidget *PreferencesDialogController::makeGeneral()
{
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);
    layout->addWidget(settingCheckBox(QStringLiteral("VXMessages_CheckAutomatically"),
                                      QStringLiteral("PrefsCheckAutomatically"), pane));
    layout->addWidget(noteLabel(QStringLiteral("PrefsCheckAutomaticallyNote"), pane));
    layout->addWidget(settingCheckBox(QStringLiteral("VXStatistics_Collect"), QStringLiteral("PrefsCollect"), pane));
    layout->addWidget(noteLabel(QStringLiteral("PrefsCollectNote"), pane));
    layout->addWidget(settingCheckBox(QStringLiteral("SuppressTMAlertWarning"),
                                      QStringLiteral("PrefsSuppressTMAlertWarning"), pane));
    return finishPane(pane, layout, QStringLiteral("generalPreferences"));
}

QWidget *PreferencesDialogController::makeAdvanced()
{
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);
    layout->addWidget(settingCheckBox(QStringLiteral("AllowRemoteDestination"),
                                      QStringLiteral("PrefsAllowRemoteDestination"), pane));
    layout->addWidget(settingCheckBox(QStringLiteral("AllowForeignFilesystems"),
                                      QStringLiteral("PrefsAllowForeignFilesystems"), pane));
    layout->addWidget(noteLabel(QStringLiteral("PrefsAllowNote"), pane));
    QPushButton *forget = actionButton(QStringLiteral("clearDazadi"), QStringLiteral("PrefsClearDazadi"), pane);
    connect(forget, &QPushButton::clicked, this, &PreferencesDialogController::clearDazadi);
    // The stretch after the button takes up the rest of the row, so the button keeps its natural
    // width.
    auto *row = new QHBoxLayout;
    row->addWidget(forget);
    row->addStretch();
    layout->addLayout(row);
    layout->addWidget(noteLabel(QStringLiteral("PrefsClearDazadiNote"), pane));
    return finishPane(pane, layout, QStringLiteral("advancedPreferences"));
}

QWidget *PreferencesDialogController::makeObscure()
{
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);
    layout->addWidget(settingCheckBox(QStringLiteral("InaccessibleHiddenOK"),
                                      QStringLiteral("PrefsInaccessibleHiddenOK"), pane));
    layout->addWidget(settingCheckBox(QStringLiteral("ExtraTracking"), QStringLiteral("PrefsExtraTracking"), pane));
    layout->addWidget(noteLabel(QStringLiteral("PrefsLogNote"), pane));
    auto *row = new QHBoxLayout;
    // Each entry pairs an object name and a text key with the method its button calls. The three
    // methods share one signature, which gives the tuples the one type that the list requires.
    for (const auto &[name, text, action] :
         {std::tuple{QStringLiteral("mailDebugLog"), QStringLiteral("PrefsMailLog"), &PreferencesDialogController::mailDebugLog},
          std::tuple{QStringLiteral("viewDebugLog"), QStringLiteral("PrefsViewLog"), &PreferencesDialogController::viewDebugLog},
          std::tuple{QStringLiteral("revealDebugLog"), QStringLiteral("PrefsRevealLog"),
                     &PreferencesDialogController::revealDebugLog}}) {
        QPushButton *button = actionButton(name, text, pane);
        connect(button, &QPushButton::clicked, this, action);
        row->addWidget(button);
    }
    row->addStretch();
    layout->addLayout(row);
    return finishPane(pane, layout, QStringLiteral("obscurePreferences"));
}

// Built with the others even if its toolbar item is never offered, so showing it later needs no
// extra loading.
QWidget *PreferencesDialogController::makeDebug()
{
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);
    layout->addWidget(settingCheckBox(QStringLiteral("DryRun"), QStringLiteral("PrefsDryRun"), pane));
    layout->addWidget(settingCheckBox(QStringLiteral("DebugLog.DisplayDebugLog"),
                                      QStringLiteral("PrefsDisplayDebugLog"), pane));
    layout->addWidget(settingCheckBox(QStringLiteral("DebugLog.LogAllMessages"),
                                      QStringLiteral("PrefsLogAllMessages"), pane));
    layout->addWidget(noteLabel(QStringLiteral("PrefsNextStartNote"), pane));
    auto *form = new QFormLayout;
    form->addRow(appLocalizedString(QStringLiteral("PrefsServerHost")),
                 settingLineEdit(QStringLiteral("PlenarServerHost"), pane));
    layout->addLayout(form);
    return finishPane(pane, layout, QStringLiteral("debugPreferences"));
}

// Runs once for each window, when checkHaveWindow finds none. The window has no parent, so the
// destructor has to delete it.
void PreferencesDialogController::loadInterface()
{
    auto *window = new QMainWindow;
    window->setObjectName(QStringLiteral("Preferences"));
    window->setWindowTitle(appLocalizedString(QStringLiteral("PrefsGeneral")));
    // A window of its own that never keeps the application up.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    preferencesWindow_ = window;

    auto *toolbar = new QToolBar(window);
    toolbar->setObjectName(QStringLiteral("preferencesToolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // Without this, a right click on the toolbar would bring up the main window's standard menu,
    // where the toolbar can be hidden, and with it the only buttons that switch panes.
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    window->addToolBar(toolbar);
    preferencesToolbar_ = toolbar;

    generalPreferences_ = makeGeneral();
    advancedPreferences_ = makeAdvanced();
    obscurePreferences_ = makeObscure();
    debugPreferences_ = makeDebug();

    // Checking one item unchecks the others, so code that selects General needs to check that item
    // only.
    auto *group = new QActionGroup(toolbar);
    group->setExclusive(true);
    QStyle *style = QApplication::style();
    const auto item = [&](const QString &identifier, const QString &textKey, QStyle::StandardPixmap icon,
                          void (PreferencesDialogController::*action)(QObject *)) {
        auto *a = new QAction(style->standardIcon(icon), appLocalizedString(textKey), toolbar);
        a->setObjectName(identifier);
        a->setCheckable(true);
        group->addAction(a);
        toolbar->addAction(a);
        // Connected to triggered and not to toggled: setChecked called from code moves the mark
        // without running the action. The item passes itself as the sender, which is where show
        // gets the window title.
        connect(a, &QAction::triggered, this, [this, a, action] { (this->*action)(a); });
        return a;
    };
    generalItem_ = item(QStringLiteral("General"), QStringLiteral("PrefsGeneral"), QStyle::SP_ComputerIcon,
                        &PreferencesDialogController::showGeneral);
    item(QStringLiteral("Advanced"), QStringLiteral("PrefsAdvanced"), QStyle::SP_DriveHDIcon,
         &PreferencesDialogController::showAdvanced);
    item(QStringLiteral("Obscure"), QStringLiteral("PrefsObscure"), QStyle::SP_FileDialogDetailedView,
         &PreferencesDialogController::showObscure);
    // Added last, and at first always present; show takes it out again if Shift is not held. The
    // toolbar is its parent, so removing it from the toolbar does not delete it and it can be put
    // back.
    debugItem_ = item(DebugItemIdentifier, QStringLiteral("PrefsDebug"), QStyle::SP_MessageBoxWarning,
                      &PreferencesDialogController::showDebug);

    auto *panel = new PanelView;
    panel->setObjectName(QStringLiteral("preferencesPanel"));
    window->setCentralWidget(panel);
    preferencesPanel_ = panel;
    // Laid out now, so the first pane fits the window to itself exactly.
    window->resize(PaneWidth, toolbar->sizeHint().height() + 100);
    window->layout()->activate();

    setWindowDelegate(window, this);
}

// Returns false on the very call that builds the window, although the window exists by then. show
// relies on this to recognise the first opening.
bool PreferencesDialogController::checkHaveWindow()
{
    if (!preferencesWindow_) {
        loadInterface();
        return false;
    }
    return true;
}

// No pane is named, so a window that exists already comes back with the pane it last showed.
void PreferencesDialogController::show(QObject *sender)
{
    show(sender, nullptr);
}

// The pane pointer is read before show can load the window. Before the first loading it is
// therefore null, here and in the three methods below, and the window opens at General.
void PreferencesDialogController::showGeneral(QObject *sender)
{
    show(sender, generalPreferences_);
}

void PreferencesDialogController::showAdvanced(QObject *sender)
{
    show(sender, advancedPreferences_);
}

void PreferencesDialogController::showObscure(QObject *sender)
{
    show(sender, obscurePreferences_);
}

void PreferencesDialogController::showDebug(QObject *sender)
{
    show(sender, debugPreferences_);
}

void PreferencesDialogController::show(QObject *sender, QWidget *panel)
{
    if (checkHaveWindow()) {
        if (panel) {
            preferencesPanel_->showPanel(panel);
            // Only a toolbar item brings a title with it; with any other sender the pane changes
            // and the title stays.
            if (auto *item = qobject_cast<QAction *>(sender))
                preferencesWindow_->setWindowTitle(item->text());
        }
    } else {
        // On the first opening the panel argument is not used. The call to showGeneral enters this
        // method again, now with a window: that inner call shows the pane, sets the title, settles
        // the Debug item and shows the window. Back here the window is visible, so the toolbar
        // step is skipped and showing it again changes nothing.
        generalItem_->setChecked(true);
        // Placed once, by cascading from the main window.
        if (QWidget *main = QMRAppDelegate::sharedInstance()->window())
            preferencesWindow_->move(cascadeTopLeftFromPoint(main->frameGeometry().topLeft()));
        showGeneral(generalItem_);
    }

    // Decided only while the window is hidden, so pressing or releasing Shift while it is open
    // leaves the toolbar alone.
    if (!preferencesWindow_->isVisible()) {
        const bool debugInToolbar =
            indexOfItemWithItemIdentifier(preferencesToolbar_, DebugItemIdentifier) != NotFound;
        if (!KeyboardModifiers::shiftKeyDown()) {
            if (debugInToolbar)
                preferencesToolbar_->removeAction(debugItem_);
            // A window closed at the Debug pane and reopened without Shift would show a pane that
            // has no item in the toolbar. The pane, the checked item and the title go back to
            // General together.
            if (preferencesPanel_->currentPanel() == debugPreferences_) {
                preferencesPanel_->showPanel(generalPreferences_);
                generalItem_->setChecked(true);
                preferencesWindow_->setWindowTitle(generalItem_->text());
            }
        } else if (!debugInToolbar) {
            // Added at the end, which is its usual place as the last of the four items.
            preferencesToolbar_->addAction(debugItem_);
        }
    }

    preferencesWindow_->show();
    preferencesWindow_->raise();
    preferencesWindow_->activateWindow();
}

// False refuses the real close. The hidden window keeps its panes, position and current pane for
// the next show.
bool PreferencesDialogController::windowShouldClose(QWidget *window)
{
    window->hide();
    return false;
}

bool PreferencesDialogController::windowOnlyHides(QWidget *) const
{
    return true;
}

void PreferencesDialogController::clearDazadi()
{
    // This class does not hold the answers itself; it only announces the reset, and observers of
    // the notification act on it.
    NotificationCenter::defaultCenter().post(QStringLiteral("ResetDazadi"), nullptr);
}

void PreferencesDialogController::mailDebugLog()
{
    const QVariant address = defaults().object(SupportAddressKey);
    // A missing address turns into an empty string and the log is still handed over. The two texts
    // are keys for the localized subject and body.
    DebugLog::mailLogTo(address.toString(), appLocalizedString(QStringLiteral("Problem report with log")),
                        appLocalizedString(QStringLiteral("<insert your message here>")));
}

void PreferencesDialogController::viewDebugLog()
{
    DebugLog::viewLogFile();
}

void PreferencesDialogController::revealDebugLog()
{
    DebugLog::revealLogFile();
}

} // namespace plenar
