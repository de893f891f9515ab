#pragma once
// Changing one view's size inside a window laid out with fixed frames: what
// lies below it moves down, what lies beside it moves aside, the enclosing
// views and finally the window grow with it, and everything above and to the
// left stays where it is on the screen. The rules are in ShuffleGeometry.h.
#include "kit/ui/FrameGeometry.h"

#include <QList>
#include <QPointer>
#include <QVariantAnimation>
#include <optional>

class QLabel;

namespace plenar {

class ShuffleStepper;

// One frame change to animate: a view (frames in its parent's up-growing
// coordinates) or a window (its screen frame). A missing start or end frame
// means the target's frame at the time the animation is set up.
struct ShuffleViewEntry {
    QPointer<QWidget> target;
    std::optional<Frame> startFrame;
    std::optional<Frame> endFrame;
};

// Moves a window and its views together, the window first at every step,
// with screen updates held back while a step sets the frames.
class ShuffleViewAnimation : public QVariantAnimation {
    Q_OBJECT
public:
    explicit ShuffleViewAnimation(const QList<ShuffleViewEntry> &entries, QObject *parent = nullptr);
    ~ShuffleViewAnimation() override;

    void setViewAnimations(const QList<ShuffleViewEntry> &entries);
    const QList<ShuffleViewEntry> &viewAnimations() const { return entries_; }
    void setCurrentProgress(double progress);
    // Ends a running animation with every target at its end frame.
    void stopAnimation();
    // The window whose views are moved.
    QWidget *targetWindow() const { return window_; }

protected:
    void updateCurrentValue(const QVariant &value) override;

private:
    QList<ShuffleViewEntry> entries_;
    std::vector<int> parentEntry_; // the entry moving each view's parent, or -1
    std::unique_ptr<ShuffleStepper> stepper_;
    QPointer<QWidget> window_;
};

// The view's frame in its parent's up-growing coordinates.
Frame shuffleFrameOf(const QWidget *view);

// Each answers the animation it started, or none when the change was made at once.
ShuffleViewAnimation *shuffleView(QWidget *view, bool animate, double deltaWidth, double deltaHeight);
ShuffleViewAnimation *shuffleHeightBy(QWidget *view, double deltaHeight, bool animate);
ShuffleViewAnimation *shuffleWidthBy(QWidget *view, double deltaWidth, bool animate);
ShuffleViewAnimation *shuffleWidthBy(QWidget *view, double deltaWidth, double heightBy, bool animate);
ShuffleViewAnimation *shuffleHeightTo(QWidget *view, double height, bool animate);
ShuffleViewAnimation *shuffleWidthTo(QWidget *view, double width, bool animate);
ShuffleViewAnimation *shuffleWidthTo(QWidget *view, double width, double heightTo, bool animate);

// Non-blocking, 0.5 s (5 s while Shift is held), linear; made, or made and started.
ShuffleViewAnimation *makeShuffleAnimation(const QList<ShuffleViewEntry> &entries);
ShuffleViewAnimation *startShuffleAnimation(const QList<ShuffleViewEntry> &entries);
ShuffleViewEntry shuffleEntryForView(QWidget *view, double deltaHeight, double deltaWidth, double deltaY);
ShuffleViewEntry shuffleEntryWithFrame(QWidget *target, const Frame &frame);

// Text fields (labels here): the height the text needs at the field's width,
// 0 for no text; the font's line height; paragraph spacing as a multiple of
// the line height; and growing or shrinking the field to fit its text.
double contentHeight(const QLabel *field);
double lineHeight(const QLabel *field);
void setParagraphSpacing(QLabel *field, double factor);
void shuffleToFitContentHeight(QLabel *field);
void setDefaultParagraphSpacingAndFit(QLabel *field);

} // namespace plenar
