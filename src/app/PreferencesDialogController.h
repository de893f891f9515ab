#pragma once
// The settings window: a toolbar of four panes (General, Advanced, Obscure
// and, when Shift is held as it opens, Debug) over a panel view that shows
// one at a time. Closing it only hides it.
#include "kit/ui/WindowDelegate.h"

#include <QAction>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QToolBar>

#include "kit/ui/PanelView.h"

namespace plenar {


class PreferencesDialogController : public QObject, public WindowDelegate {
    Q_OBJECT
public:
    static PreferencesDialogController *sharedInstance();
    explicit PreferencesDialogController(QObject *parent = nullptr);
    ~PreferencesDialogController() override;

    // The application menu's item: the window as it was left.
    void show(QObject *sender = nullptr);
    void showGeneral(QObject *sender);
    void showAdvanced(QObject *sender);
    void showObscure(QObject *sender);
    void showDebug(QObject *sender);
    void show(QObject *sender, QWidget *panel);
    // Loads the window when needed; true when it existed already.
    bool checkHaveWindow();

    bool windowShouldClose(QWidget *window) override;
    bool windowOnlyHides(QWidget *window) const override;

    // Forgets the answers about volumes reporting more free space than capacity.
    void clearDazadi();
    void mailDebugLog();
    void viewDebugLog();
    void revealDebugLog();

    QMainWindow *preferencesWindow() const { return preferencesWindow_; }
    PanelView *preferencesPanel() const { return preferencesPanel_; }
    QToolBar *preferencesToolbar() const { return preferencesToolbar_; }
    QWidget *generalPreferences() const { return generalPreferences_; }
    QWidget *advancedPreferences() const { return advancedPreferences_; }
    QWidget *obscurePreferences() const { return obscurePreferences_; }
    QWidget *debugPreferences() const { return debugPreferences_; }
    QAction *debugItem() const { return debugItem_; }

    // Where the first opening puts the window's top-left corner, from the
    // main window's frame.
    static QPoint cascadeTopLeftFromPoint(const QPoint &mainTopLeft);

    static const QString SupportAddressKey; // "SupportAddress"
    static const QString DebugItemIdentifier; // "Debug"

private:
    void loadInterface();
    QWidget *makeGeneral();
    QWidget *makeAdvanced();
    QWidget *makeObscure();
    QWidget *makeDebug();

    QPointer<QMainWindow> preferencesWindow_;
    QPointer<PanelView> preferencesPanel_;
    QPointer<QToolBar> preferencesToolbar_;
    QPointer<QWidget> generalPreferences_, advancedPreferences_, obscurePreferences_, debugPreferences_;
    QPointer<QAction> generalItem_, debugItem_;
};

} // namespace plenar
