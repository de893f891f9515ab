/*
 * Drives PanelView through its swaps and checks the window's geometry, the parent of each panel
 * and the order of the completions. In a hidden window showPanel() finishes before it returns; in
 * a shown one it starts an animation that resizes the window while the panels cross-fade. The
 * tests mostly pause that animation and set its time by hand, so the results don't hang on real
 * time. The panels stay owned by the test although the view takes them as children for a while.
 * The ViewImage tests check the snapshot functions and swapIn() without a panel view.
 */
#include "kit/KeyboardModifiers.h"
#include "kit/ui/PanelView.h"
#include "kit/ui/ViewImage.h"

#include "ShowWindow.h"

#include <QApplication>
#include <QImage>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QLabel>
#include <QElapsedTimer>
#include <QTimer>
#include <QWindow>
#include <QThread>
#include <QVariantAnimation>

#include <gtest/gtest.h>
#include <memory>

using namespace plenar;

namespace {

// A plain panel of one colour at the size it is to be shown at.
std::unique_ptr<QWidget> makePanel(QColor colour, int width, int height)
{
    auto panel = std::make_unique<QWidget>();
    // A plain child widget does not fill its own background, so without this the colour would be
    // missing from the snapshots that the tests sample.
    panel->setAutoFillBackground(true);
    QPalette p = panel->palette();
    p.setColor(QPalette::Window, colour);
    panel->setPalette(p);
    panel->setFixedSize(width, height);
    return panel;
}

// Compares channel by channel and ignores alpha. With the default tolerance, a channel of 243
// still counts as 255 and 242 does not.
bool near(QColor a, QColor b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// A window holding a banner 30 points high above a panel view, laid out with
// fixed frames, so the panel view does not sit at the window's origin.
class PanelViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The query reads the member each time it is called, so a test can press or release Shift
        // just by setting it.
        KeyboardModifiers::setQuery([this] { return shift ? Qt::ShiftModifier : Qt::NoModifier; });
        window = std::make_unique<QWidget>();
        // The height of 230 is the banner's 30 plus the view's 200. Those 30 points recur in the
        // expected window sizes below.
        window->setGeometry(100, 120, 300, 230);
        banner = new QLabel(QStringLiteral("Banner"), window.get());
        banner->setGeometry(0, 0, 300, 30);
        view = new PanelView(window.get());
        view->setGeometry(0, 30, 300, 200);
        a = makePanel(Qt::red, 300, 200);
        b = makePanel(Qt::blue, 260, 350); // 150 taller, 40 narrower
        c = makePanel(Qt::green, 300, 200);
        d = makePanel(Qt::yellow, 200, 100);
    }
    void TearDown() override
    {
        // The query holds a pointer to this fixture, so it must be taken back before the fixture
        // goes.
        KeyboardModifiers::setQuery({});
        // The panels belong to the test, whether shown or not.
        for (auto *p : {a.get(), b.get(), c.get(), d.get()})
            p->setParent(nullptr);
        // The window deletes the children it still has. The panels were taken out first, or their
        // unique_ptrs would delete them a second time.
        window.reset();
    }
    void showWindow()
    {
        ASSERT_TRUE(test::showAndExpose(window.get()));
    }
    // Runs the swap to its end without waiting for its clock.
    void finishSwap()
    {
        // Ending one swap can start the next from a waiting request, so this goes on until none
        // runs, with a limit of 10 rounds so that a swap that never ends fails the test instead of
        // hanging it. The last processEvents() lets a completion queued by the final swap run.
        for (int i = 0; i < 10 && view->isSwapping(); ++i) {
            if (QVariantAnimation *anim = view->animation())
                anim->setCurrentTime(anim->duration());
            QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
    }

    bool shift = false;
    std::unique_ptr<QWidget> window;
    // The banner and the view are children of the window and are deleted with it, so neither
    // pointer is valid after TearDown().
    QLabel *banner = nullptr;
    PanelView *view = nullptr;
    std::unique_ptr<QWidget> a, b, c, d;
};

} // namespace

TEST_F(PanelViewTest, EmptyViewHasNoPanelAndTwoChildrenAreAnError)
{
    EXPECT_EQ(view->currentPanel(), nullptr);
    // A panel view holds at most one child, which is its current panel. With two it cannot tell
    // which one that is, so both asking and showing throw.
    new QWidget(view);
    new QWidget(view);
    EXPECT_THROW(view->currentPanel(), std::logic_error);
    EXPECT_THROW(view->showPanel(a.get()), std::logic_error);
}

TEST_F(PanelViewTest, HiddenWindowChangesAtOnce)
{
    int done = 0;
    view->showPanel(a.get(), [&] { ++done; });
    EXPECT_EQ(done, 1) << "completion runs before the call returns";
    EXPECT_EQ(view->currentPanel(), a.get());

    view->showPanel(b.get(), [&] { ++done; });
    EXPECT_EQ(done, 2);
    EXPECT_FALSE(view->isSwapping());
    EXPECT_EQ(view->currentPanel(), b.get());
    EXPECT_EQ(a->parentWidget(), nullptr) << "the replaced panel leaves the view";
    // The window changes by the difference between the new panel and the view: 260 - 300 = -40 in
    // width and 350 - 200 = 150 in height, so 300x230 becomes 260x380. The first panel had the
    // view's size and changed nothing.
    EXPECT_EQ(window->geometry(), QRect(100, 120, 260, 380));
    EXPECT_EQ(view->size(), QSize(260, 350));
    EXPECT_EQ(b->geometry(), QRect(0, 0, 260, 350));
}

TEST_F(PanelViewTest, SwapResizesTheWindowWithItsTopLeftCornerFixed)
{
    view->showPanel(a.get());
    showWindow();
    const QRect before = window->geometry();

    int done = 0;
    view->showPanel(b.get(), [&] { ++done; });
    ASSERT_TRUE(view->isSwapping());
    QVariantAnimation *anim = view->animation();
    ASSERT_NE(anim, nullptr);
    EXPECT_EQ(anim->duration(), 500);
    // Halfway, the window is between the two sizes and its corner has not moved.
    anim->pause();
    // Setting the time of a paused animation still applies that frame at once, so the state read
    // below is exactly the one at 250 of 500 ms.
    anim->setCurrentTime(250);
    const QRect halfway = window->geometry();
    EXPECT_EQ(a->parentWidget(), nullptr) << "the first frame takes the old panel out";
    EXPECT_EQ(halfway.topLeft(), before.topLeft());
    EXPECT_GT(halfway.height(), before.height());
    EXPECT_LT(halfway.height(), before.height() + 150);
    EXPECT_EQ(view->height(), halfway.height() - 30) << "the panel view follows its window";

    // Reaching the end finishes the swap inside this call, but the completion is only queued. A
    // caller therefore sees isSwapping() false before its completion has run.
    anim->setCurrentTime(anim->duration());
    EXPECT_FALSE(view->isSwapping());
    EXPECT_EQ(done, 0) << "the completion comes on the next turn of the event loop";
    QCoreApplication::processEvents();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(window->geometry(), QRect(before.topLeft(), QSize(before.width() - 40, before.height() + 150)));
    EXPECT_EQ(view->currentPanel(), b.get());
    EXPECT_EQ(b->geometry(), QRect(0, 0, 260, 350));
}

TEST_F(PanelViewTest, EqualSizesCrossFadeWithoutResizing)
{
    view->showPanel(a.get());
    showWindow();
    const QRect before = window->geometry();
    // The first pass fades from a to c without Shift, the second back to a with Shift held, which
    // makes the swap ten times as long. All of these panels are 300x200, so the window has no
    // reason to change.
    for (bool held : {false, true}) {
        shift = held;
        view->showPanel(held ? a.get() : c.get());
        ASSERT_TRUE(view->isSwapping());
        EXPECT_EQ(view->animation()->duration(), held ? 5000 : 500);
        view->animation()->pause();
        view->animation()->setCurrentTime(view->animation()->duration() / 2);
        EXPECT_EQ(window->geometry(), before);
        finishSwap();
        EXPECT_EQ(window->geometry(), before);
    }
    EXPECT_EQ(view->currentPanel(), a.get());
}

TEST_F(PanelViewTest, ShowingTheShownPanelOrNoneKeepsTheWindow)
{
    view->showPanel(a.get());
    showWindow();
    const QRect before = window->geometry();
    int done = 0;
    view->showPanel(a.get(), [&] { ++done; });
    EXPECT_FALSE(view->isSwapping());
    EXPECT_EQ(done, 1);
    // Showing none takes the panel out but gives no size to fit, so the window stays as it is.
    view->showPanel(nullptr);
    EXPECT_EQ(view->currentPanel(), nullptr);
    EXPECT_EQ(a->parentWidget(), nullptr);
    EXPECT_EQ(window->geometry(), before);
}

TEST_F(PanelViewTest, AskingForTheIncomingPanelAgainRunsTheFirstCompletionAtOnce)
{
    view->showPanel(a.get());
    showWindow();
    std::vector<int> order;
    view->showPanel(b.get(), [&] { order.push_back(1); });
    QVariantAnimation *anim = view->animation();
    anim->pause();
    // The swap has room for one completion. Asking again for the panel already on its way runs the
    // earlier one at once and puts the new one in its place, to run when the swap ends.
    view->showPanel(b.get(), [&] { order.push_back(2); });
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(view->animation(), anim) << "no second swap";
    finishSwap();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(view->currentPanel(), b.get());
}

TEST_F(PanelViewTest, ALaterRequestReplacesTheWaitingOne)
{
    view->showPanel(a.get());
    showWindow();
    const QRect start = window->geometry();
    std::vector<char> done;
    view->showPanel(b.get(), [&] { done.push_back('b'); });
    view->animation()->pause();
    // One request can wait behind a running swap. The one for d overwrites the one for c, so c is
    // never shown and its completion is dropped, while b's own completion still runs.
    view->showPanel(c.get(), [&] { done.push_back('c'); });
    view->showPanel(d.get(), [&] { done.push_back('d'); });
    EXPECT_TRUE(view->isSwapping()) << "the swap ends at its next step";

    // The animation is paused and its time is not moved here, so the swap to b can end only
    // because a request is waiting.
    QCoreApplication::processEvents(); // the swap to b ends, the one to d starts
    ASSERT_TRUE(view->isSwapping());
    finishSwap();
    EXPECT_EQ(view->currentPanel(), d.get());
    EXPECT_EQ(c->parentWidget(), nullptr);
    EXPECT_EQ(done, (std::vector<char>{'b', 'd'})) << "the replaced request's completion never runs";
    // From 300x230, fitting the 200x100 panel under the 30 point banner gives 200x130, with the
    // corner where it was before both swaps.
    EXPECT_EQ(window->geometry(), QRect(start.topLeft(), QSize(200, 130)));
}

TEST_F(PanelViewTest, AskingForNoneWhileSwappingEndsTheSwapAndDropsTheWaitingRequest)
{
    view->showPanel(a.get());
    showWindow();
    view->showPanel(b.get());
    view->animation()->pause();
    view->showPanel(c.get());
    // During a swap, asking for none does not empty the view: b still becomes the current panel,
    // and only the waiting request for c is lost.
    view->showPanel(nullptr);
    finishSwap();
    EXPECT_FALSE(view->isSwapping());
    EXPECT_EQ(view->currentPanel(), b.get());
    EXPECT_EQ(c->parentWidget(), nullptr);
}

TEST_F(PanelViewTest, SelectorCompletionReachesItsReceiver)
{
    QTimer receiver; // any object with an invokable method
    receiver.setSingleShot(true);
    // Long enough that the timer cannot fire during the test, so isActive() shows that "start" was
    // invoked by name.
    receiver.setInterval(100000);
    view->showPanel(a.get(), "start", &receiver);
    EXPECT_TRUE(receiver.isActive());
    view->showPanel(nullptr, "start", nullptr); // no receiver, no call
}

TEST_F(PanelViewTest, CallFromAnotherThreadReturnsOnceTheChangeHasStarted)
{
    view->showPanel(a.get());
    showWindow();
    bool swappingSeen = false;
    QThread *worker = QThread::create([&] {
        view->showPanel(b.get());
        swappingSeen = view->isSwapping();
    });
    worker->start();
    // The widgets live on this thread, so the worker's call needs this event loop to start the
    // change. Calling wait() straight away would leave both threads waiting for each other.
    while (!worker->isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker->wait();
    delete worker;
    EXPECT_TRUE(swappingSeen);
    finishSwap();
    EXPECT_EQ(view->currentPanel(), b.get());
}

// The incoming snapshot is drawn from the panel view's own origin; the view
// sits 30 points down in its window, and that offset must not shift it.
TEST_F(PanelViewTest, CrossFadeDrawsBothSnapshotsInsideTheView)
{
    view->showPanel(a.get());
    showWindow();
    view->showPanel(b.get());
    QVariantAnimation *anim = view->animation();
    anim->pause();

    // One millisecond before the end the swap is still on, so grab() catches the cross-fade and
    // not the finished panel.
    anim->setCurrentTime(anim->duration() - 1); // the incoming panel almost opaque
    QImage late = view->grab().toImage();
    // The corners are taken from the image's own size because it is in device pixels. A snapshot
    // drawn 30 points too low or too high would leave one pair of corners without blue.
    for (QPoint p : {QPoint(2, 2), QPoint(late.width() - 3, 2), QPoint(2, late.height() - 3),
                     QPoint(late.width() - 3, late.height() - 3)})
        EXPECT_TRUE(near(late.pixelColor(p), Qt::blue)) << p.x() << "," << p.y() << " "
                                                        << late.pixelColor(p).name().toStdString();

    anim->setCurrentTime(anim->duration() / 2); // both panels show, mixed
    QImage mid = view->grab().toImage();
    const QColor top = mid.pixelColor(mid.width() / 2, 5);
    // Pure red has no blue and pure blue has no red, so both channels can be well above zero only
    // where the two snapshots mix.
    EXPECT_GT(top.red(), 40);
    EXPECT_GT(top.blue(), 40);
    finishSwap();
}

TEST(ViewImage, SnapshotOfAHiddenViewShowsItAndLeavesItHidden)
{
    auto parent = std::make_unique<QWidget>();
    parent->resize(100, 100);
    auto panel = makePanel(Qt::magenta, 40, 30);
    panel->setParent(parent.get());
    panel->hide();
    const QImage image = imageRepresentation(panel.get()).toImage();
    // The image is in device pixels: at a ratio of 2 the 40x30 panel gives 80x60.
    EXPECT_EQ(image.size(), QSize(40, 30) * panel->devicePixelRatioF());
    EXPECT_TRUE(near(image.pixelColor(10, 10), Qt::magenta));
    EXPECT_TRUE(panel->isHidden());
    panel->setParent(nullptr);
}

TEST(ViewImage, BackgroundShowsWhereTheViewIsTransparent)
{
    auto reference = makePanel(Qt::cyan, 100, 100);
    QWidget holder;
    QLabel label(QStringLiteral("x"), &holder); // draws no background of its own
    label.resize(20, 20);
    // With false the reference's background is left out, and the corner pixel, away from the
    // letter, stays see-through. By default the background is laid under the view.
    const QImage plain = imageWithRespectTo(&label, reference.get(), false).toImage();
    const QImage laid = imageWithRespectTo(&label, reference.get()).toImage();
    EXPECT_LT(plain.pixelColor(1, 1).alpha(), 255);
    EXPECT_TRUE(near(laid.pixelColor(1, 1), Qt::cyan));
    EXPECT_EQ(laid.pixelColor(1, 1).alpha(), 255);
    EXPECT_FALSE(label.testAttribute(Qt::WA_SetPalette)) << "the borrowed palette is given back";
}

TEST(ViewImage, SwapInFadesAndThenDoesNothing)
{
    QWidget window;
    window.resize(100, 100);
    auto *in = new QWidget(&window);
    auto *out = new QWidget(&window);
    in->hide();
    // Not on screen: the flags change at once.
    swapIn(in, out);
    // The window has not been shown, so neither child can be visible. isHidden() reads the child's
    // own flag, which is what the swap changes.
    EXPECT_FALSE(in->isHidden());
    EXPECT_TRUE(out->isHidden());

    ASSERT_TRUE(test::showAndExpose(&window));
    // The arguments trade places: the widget now coming in is the one named out.
    swapIn(out, in); // fades for half a second, then returns
    EXPECT_FALSE(out->isHidden());
    EXPECT_TRUE(in->isHidden());
    // The effect used for the fade must not stay on the widget afterwards.
    EXPECT_EQ(out->graphicsEffect(), nullptr);

    QElapsedTimer t;
    t.start();
    swapIn(out, in); // already so: nothing to fade
    // A fade takes half a second, so returning in less than 400 ms shows that none was run.
    EXPECT_LT(t.elapsed(), 400);
}

TEST_F(PanelViewTest, APanelNeverShownIsLaidOutBeforeItsSnapshot)
{
    view->showPanel(a.get());
    showWindow();
    const QRect before = window->geometry();
    // A panel sized by its layout, never shown or resized yet: a white field
    // with a green block that the layouts push to the bottom right corner.
    auto laidOut = std::make_unique<QWidget>();
    laidOut->setAutoFillBackground(true);
    QPalette p = laidOut->palette();
    p.setColor(QPalette::Window, Qt::white);
    laidOut->setPalette(p);
    auto *column = new QVBoxLayout(laidOut.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The layout gives the widget to laidOut, which then deletes it, so the unique_ptr has to let
    // go.
    column->addWidget(makePanel(Qt::white, 280, 210).release());
    auto *row = new QWidget;
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    // The stretch takes the 280 - 50 = 230 points left of the block, and the column puts this row
    // under the 210 points of the white field. The block therefore belongs at (230, 210), and the
    // whole panel is 280x250.
    rowLayout->addStretch(1);
    QWidget *block = makePanel(Qt::darkGreen, 50, 40).release();
    rowLayout->addWidget(block);
    column->addWidget(row);

    view->showPanel(laidOut.get());
    QVariantAnimation *anim = view->animation();
    ASSERT_NE(anim, nullptr);
    anim->pause();
    const auto placed = [&] { return QRect(block->mapTo(laidOut.get(), QPoint(0, 0)), block->size()); };
    EXPECT_EQ(laidOut->size(), QSize(280, 250)) << "at the size its layout asks for";
    EXPECT_EQ(placed(), QRect(230, 210, 50, 40)) << "laid out before the cross-fade starts";
    anim->setCurrentTime(anim->duration() - 1);
    const QImage late = view->grab().toImage();
    // This point lies inside the block, which covers 230 to 279 across and 210 to 249 down. A
    // snapshot taken before the layouts had run would show something else here.
    EXPECT_TRUE(near(late.pixelColor(255, 230), Qt::darkGreen)) << late.pixelColor(255, 230).name().toStdString();
    EXPECT_TRUE(near(late.pixelColor(20, 20), Qt::white));
    finishSwap();
    // The view was 300x200 and the panel asks for 280x250, so the window gets 20 narrower and 50
    // taller.
    EXPECT_EQ(window->geometry(), QRect(before.topLeft(), QSize(before.width() - 20, before.height() + 50)));
    EXPECT_EQ(laidOut->size(), QSize(280, 250)) << "as the window was sized for";
    EXPECT_EQ(placed(), QRect(230, 210, 50, 40)) << "where the snapshot showed it";
    laidOut->setParent(nullptr);
}
