#include "app/MainWindow.h"
#include "app/QMRAppDelegate.h"
#include "app/selection/StartPanel.h"
#include "ShowWindow.h"

#include <QApplication>
#include <QVariantAnimation>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

std::unique_ptr<QWidget> panelOf(int height)
{
    auto panel = std::make_unique<QWidget>();
    panel->setFixedSize(MainWindow::BannerWidth, height);
    return panel;
}

void finishSwap(PanelView *view)
{
    for (int i = 0; i < 20 && view->isSwapping(); ++i) {
        if (QVariantAnimation *anim = view->animation())
            anim->setCurrentTime(anim->duration());
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
}

} // namespace

// The window is the banner and the panel it shows, whatever the panel's
// height: a short one shrinks it, a tall one grows it, before and after the
// window is on screen.
TEST(MainWindowPanels, TheWindowFitsThePanelItShows)
{
    MainWindow window;
    PanelView *view = window.panelView();
    const int chrome = window.height() - MainWindow::BannerHeight; // the menu bar, if any
    auto start = panelOf(300), short_ = panelOf(140), tall = panelOf(430);

    view->showPanel(start.get());
    EXPECT_EQ(window.height(), chrome + MainWindow::BannerHeight + 300);
    EXPECT_EQ(view->geometry(), QRect(0, MainWindow::BannerHeight, MainWindow::BannerWidth, 300));
    ASSERT_TRUE(test::showAndExpose(&window));

    for (QWidget *panel : {short_.get(), tall.get(), start.get()}) {
        view->showPanel(panel);
        finishSwap(view);
        EXPECT_EQ(view->currentPanel(), panel);
        EXPECT_EQ(view->size(), panel->size());
        EXPECT_EQ(window.height(), chrome + MainWindow::BannerHeight + panel->height());
        EXPECT_EQ(window.width(), MainWindow::BannerWidth);
        EXPECT_EQ(window.centralWidget()->height(), MainWindow::BannerHeight + panel->height()) << "nothing clipped";
    }
    for (auto *p : {start.get(), short_.get(), tall.get()})
        p->setParent(nullptr);
}

// The main interface as the application makes it: the window placed and
// sized with its start panel whole, whatever the size of the screen.
TEST(MainWindowPanels, TheMainInterfaceShowsItsStartPanelWhole)
{
    MainInterface ui = loadMainInterface();
    PanelView *view = ui.window->panelView();
    QWidget *start = view->currentPanel();
    ASSERT_TRUE(start);
    EXPECT_EQ(start, static_cast<QWidget *>(ui.startPanel));
    ASSERT_TRUE(test::showAndExpose(ui.window.get()));
    EXPECT_EQ(view->geometry(), QRect(QPoint(0, MainWindow::BannerHeight), start->size()));
    EXPECT_EQ(ui.window->centralWidget()->size(), QSize(start->width(), MainWindow::BannerHeight + start->height()))
        << "nothing cut off";
    EXPECT_EQ(ui.window->width(), start->width());
    ui.window.reset();
    delete ui.delegate;
}
