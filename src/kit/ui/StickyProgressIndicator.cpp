/*
 * Maps a value or a wish to animate onto the range and value of a QProgressBar. The setters store
 * their field and call refresh(), which derives the bar from all the fields together, so they may
 * come in any order. The sticky variant wraps the base methods with a mark and uses it to resume
 * after a change of mode.
 */
#include "kit/ui/StickyProgressIndicator.h"

#include <cmath>

namespace plenar {

namespace {
constexpr int Steps = 10000; // the bar's resolution in determinate mode
}

ProgressIndicator::ProgressIndicator(QWidget *parent) : QProgressBar(parent)
{
    setTextVisible(false);
    refresh();
}

void ProgressIndicator::setIndeterminate(bool indeterminate)
{
    if (indeterminate == indeterminate_)
        return;
    // This call is virtual, so in the sticky class it clears the mark as well.
    stopAnimation();
    indeterminate_ = indeterminate;
    refresh();
}

void ProgressIndicator::startAnimation()
{
    animating_ = true;
    refresh();
}

void ProgressIndicator::stopAnimation()
{
    animating_ = false;
    refresh();
}

void ProgressIndicator::setDoubleValue(double value)
{
    value_ = value;
    refresh();
}

void ProgressIndicator::setMinValue(double value)
{
    min_ = value;
    refresh();
}

void ProgressIndicator::setMaxValue(double value)
{
    max_ = value;
    refresh();
}

void ProgressIndicator::refresh()
{
    if (indeterminate_) {
        // A busy bar (an empty range) is the style's own animation; a still
        // one shows empty.
        if (animating_)
            setRange(0, 0);
        else {
            setRange(0, 1);
            setValue(0);
        }
        return;
    }
    setRange(0, Steps);
    const double span = max_ - min_;
    // An empty or reversed range shows an empty bar; otherwise 25 between 0 and 100 gives 2500 of
    // 10000 steps.
    const double fraction = span > 0 ? std::clamp((value_ - min_) / span, 0.0, 1.0) : 0.0;
    setValue(int(std::lround(fraction * Steps)));
}

StickyProgressIndicator::StickyProgressIndicator(QWidget *parent) : ProgressIndicator(parent) {}

void StickyProgressIndicator::startAnimation()
{
    mark_.setValue(true);
    ProgressIndicator::startAnimation();
}

void StickyProgressIndicator::stopAnimation()
{
    mark_.setValue(false);
    ProgressIndicator::stopAnimation();
}

void StickyProgressIndicator::setIndeterminate(bool indeterminate)
{
    const bool meantToAnimate = mark_.value();
    ProgressIndicator::setIndeterminate(indeterminate); // may stop, and so clear the mark
    // Restored for determinate mode too, so that a later return to indeterminate finds it.
    mark_.setValue(meantToAnimate);
    if (indeterminate && meantToAnimate)
        ProgressIndicator::startAnimation();
}

} // namespace plenar
