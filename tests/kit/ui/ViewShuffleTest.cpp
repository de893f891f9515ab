/*
 * Applies size changes to real Qt widgets and checks where the view, its neighbours and the window
 * end up. The fixture builds one small window, and its tests grow or shrink the field V at once or
 * through an animation. Animations are paused and set to a chosen time, so results do not depend
 * on real time. Expected positions are Qt's, measured from the top, while the frames given to
 * entries are measured from the bottom. Further tests cover a scroll area, the measuring of label
 * text and the building of an animation from entries.
 */
#include "kit/KeyboardModifiers.h"
#include "kit/ui/ViewShuffle.h"

#include "ShowWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QWindow>

#include <gtest/gtest.h>
#include <memory>

using namespace plenar;

namespace {

// The worked case in a real window, laid out with fixed frames: a panel
// filling a 400x200 window holds a field V, a button X below it and a label
// L above it (Qt's top-down rectangles of the same frames).
class ViewShuffleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Replaces the real keyboard, so a key held during the run cannot change a duration.
        KeyboardModifiers::setQuery([this] { return shift ? Qt::ShiftModifier : Qt::NoModifier; });
        window = std::make_unique<QWidget>();
        window->setGeometry(100, 100, 400, 200);
        panel = new QWidget(window.get());
        panel->setGeometry(0, 0, 400, 200);
        v = new QWidget(panel);
        // From the bottom V lies at 100 with height 20 in a panel of 200, so its top is at 200 -
        // 100 - 20 = 80. X and L follow in the same way.
        v->setGeometry(20, 80, 300, 20);
        x = new QWidget(panel);
        x->setGeometry(20, 110, 100, 20);
        l = new QWidget(panel);
        l->setGeometry(20, 30, 300, 20);
    }
    // The query captures this fixture, so it must be taken out before the fixture is destroyed.
    void TearDown() override { KeyboardModifiers::setQuery({}); }
    void show() { ASSERT_TRUE(test::showAndExpose(window.get())); }
    void expectWorkedCaseEnd(int fieldHeight)
    {
        // The growth shared by everything below the field's top. At a height of 50 it is 30: X
        // moves from 110 to 140, panel and window become 230 high, and L above stays where it was.
        const int d = fieldHeight - 20;
        EXPECT_EQ(v->geometry(), QRect(20, 80, 300, fieldHeight));
        EXPECT_EQ(x->geometry(), QRect(20, 110 + d, 100, 20));
        EXPECT_EQ(l->geometry(), QRect(20, 30, 300, 20));
        EXPECT_EQ(panel->geometry(), QRect(0, 0, 400, 200 + d));
        EXPECT_EQ(window->geometry(), QRect(100, 100, 400, 200 + d));
    }

    bool shift = false;
    std::unique_ptr<QWidget> window;
    // Children of the window, which deletes them with itself.
    QWidget *panel, *v, *x, *l;
};

} // namespace

TEST_F(ViewShuffleTest, WorkedCaseAtOnce)
{
    show();
    // A change made at once returns no animation.
    EXPECT_EQ(shuffleHeightTo(v, 50, false), nullptr);
    expectWorkedCaseEnd(50);
}

TEST_F(ViewShuffleTest, NoChangeDoesNothing)
{
    show();
    EXPECT_EQ(shuffleWidthBy(v, 0, 0, true), nullptr);
    EXPECT_EQ(window->geometry(), QRect(100, 100, 400, 200));
}

TEST_F(ViewShuffleTest, WorkedCaseAnimatedKeepsTheTopsInPlace)
{
    show();
    // The first pass grows the field from 20 to 50; the second shrinks it back with Shift held,
    // which makes the animation ten times as long.
    for (bool held : {false, true}) {
        shift = held;
        ShuffleViewAnimation *anim = shuffleHeightTo(v, held ? 20 : 50, true);
        ASSERT_NE(anim, nullptr);
        EXPECT_EQ(anim->duration(), held ? 5000 : 500);
        // Paused, so that only the calls below move it.
        anim->pause();
        anim->setCurrentTime(anim->duration() / 2);
        // The second pass starts from a window 230 high, so its growth is negative halfway.
        const int growth = window->height() - (held ? 230 : 200);
        EXPECT_NE(growth, 0);
        EXPECT_EQ(window->geometry().topLeft(), QPoint(100, 100));
        EXPECT_EQ(v->y(), 80) << "the field's top edge stays on the screen";
        EXPECT_EQ(l->y(), 30);
        EXPECT_EQ(x->y() - (v->y() + v->height()), 10) << "the button moves with the field's bottom edge";
        // Reaching the end finishes the animation, so the next pass starts from settled frames.
        anim->setCurrentTime(anim->duration());
        QCoreApplication::processEvents();
    }
    expectWorkedCaseEnd(20);
}

TEST_F(ViewShuffleTest, ASecondChangeStartsWhereTheRunningOneEnds)
{
    show();
    // A guarded pointer, since the animation may be deleted once it has ended.
    QPointer<ShuffleViewAnimation> first = shuffleHeightTo(v, 50, true);
    ASSERT_TRUE(first);
    first->pause();
    first->setCurrentTime(first->duration() / 2); // the frames are halfway now

    shuffleHeightTo(v, 100, false);
    ASSERT_TRUE(!first || first->state() == QAbstractAnimation::Stopped) << "the running change is ended";
    // The growth counts from the first layout: 100 - 20 = 80, so the window is 280 high with
    // nothing left over from the halfway frames.
    expectWorkedCaseEnd(100);
    QCoreApplication::processEvents(); // a stopped animation moves nothing any more
    expectWorkedCaseEnd(100);
}

TEST_F(ViewShuffleTest, OutsideAWindowTheTopViewGrows)
{
    // Not on screen: never animated, and the top of the tree takes the change.
    EXPECT_EQ(shuffleHeightBy(v, 30, true), nullptr);
    EXPECT_EQ(window->size(), QSize(400, 230));
    EXPECT_EQ(v->geometry(), QRect(20, 80, 300, 50));
    EXPECT_EQ(x->geometry(), QRect(20, 140, 100, 20));
}

TEST_F(ViewShuffleTest, CollapsingMovesTheWindowsBottomEdgeUp)
{
    show();
    shuffleHeightTo(v, 0, false);
    EXPECT_EQ(v->geometry(), QRect(20, 80, 300, 0));
    // The field gives up its 20 points, so X rises from 110 to 90 and the window shrinks from 200
    // to 180 with its top in place.
    EXPECT_EQ(x->geometry(), QRect(20, 90, 100, 20));
    EXPECT_EQ(l->geometry(), QRect(20, 30, 300, 20));
    EXPECT_EQ(window->geometry(), QRect(100, 100, 400, 180));
}

TEST(ViewShuffle, InsideAScrollViewOnlyTheDocumentGrows)
{
    QWidget window;
    window.setGeometry(50, 60, 300, 200);
    auto *scroll = new QScrollArea(&window);
    scroll->setGeometry(0, 0, 300, 200);
    // Created without a parent because setWidget hands it to the scroll area, which then owns it.
    auto *document = new QWidget;
    document->resize(280, 400);
    auto *v = new QWidget(document);
    v->setGeometry(0, 0, 280, 400);
    scroll->setWidget(document);
    window.show();
    QCoreApplication::processEvents();

    shuffleHeightBy(v, 40, false);
    // The 40 points go to the view and the document around it. The scroll area and the window keep
    // their size, as the document can scroll.
    EXPECT_EQ(v->geometry(), QRect(0, 0, 280, 440));
    EXPECT_EQ(document->size(), QSize(280, 440));
    EXPECT_EQ(scroll->geometry(), QRect(0, 0, 300, 200));
    EXPECT_EQ(window.geometry(), QRect(50, 60, 300, 200));
}

TEST(TextMeasure, ContentHeightFollowsTheText)
{
    QLabel field;
    field.setWordWrap(true);
    field.resize(120, 20);
    EXPECT_EQ(contentHeight(&field), 0.0);
    QFont big = field.font();
    big.setPointSize(40);
    field.setFont(big);
    EXPECT_EQ(contentHeight(&field), 0.0) << "empty, whatever its font";

    // Back to the default font, so the 40 points do not affect the measurements below.
    field.setFont(QFont());
    field.setText(QStringLiteral("one"));
    const double one = contentHeight(&field);
    EXPECT_GE(one, lineHeight(&field));
    field.setText(QStringLiteral("a text long enough to need several lines at this width"));
    const double several = contentHeight(&field);
    EXPECT_GT(several, 2 * one);

    field.setText(QStringLiteral("first paragraph\nsecond paragraph"));
    const double tight = contentHeight(&field);
    // A line break separates paragraphs, so spacing between them must add height to the same text.
    setParagraphSpacing(&field, 1.0);
    EXPECT_GT(contentHeight(&field), tight);
    EXPECT_TRUE(field.text().contains(QStringLiteral("second paragraph")));
}

TEST(TextMeasure, FittingGrowsTheFieldToItsText)
{
    QWidget window;
    window.resize(200, 100);
    auto *field = new QLabel(&window);
    field->setWordWrap(true);
    field->setGeometry(10, 10, 120, 10);
    field->setText(QStringLiteral("a text long enough to need several lines at this width"));
    // Not on screen, so the change is made at once; there is room below it.
    shuffleToFitContentHeight(field);
    // The field started too low for its text. It grows downwards into the free room, so its top
    // and the window's height stay the same.
    EXPECT_EQ(field->height(), int(contentHeight(field)));
    EXPECT_EQ(field->y(), 10);
    EXPECT_EQ(window.height(), 100);
}

TEST_F(ViewShuffleTest, EntriesPutTheWindowFirstAndSkipMissingTargets)
{
    show();
    const Frame end{20, 100, 300, 50};
    // The test owns the animation and never starts it. The entry without a target is dropped, and
    // the window's entry moves to the front although it was given last.
    std::unique_ptr<ShuffleViewAnimation> anim(makeShuffleAnimation(
        {shuffleEntryWithFrame(v, end), ShuffleViewEntry{}, shuffleEntryForView(window.get(), 30, 0, -30)}));
    ASSERT_EQ(anim->viewAnimations().size(), 2);
    EXPECT_EQ(anim->viewAnimations().at(0).target, window.get());
    EXPECT_EQ(anim->viewAnimations().at(1).startFrame, shuffleFrameOf(v)) << "no start frame: the frame now";
    EXPECT_EQ(anim->viewAnimations().at(1).endFrame, end);
    anim->setCurrentProgress(1.0);
    // The bottom edge goes down by 30 as the height grows by 30, so the window's top stays at 100.
    EXPECT_EQ(window->geometry(), QRect(100, 100, 400, 230));
    EXPECT_EQ(shuffleFrameOf(v), end);
}
