#pragma once
// Progress bars with an indeterminate mode that animates while asked to.
#include "kit/ui/MutableBool.h"

#include <QProgressBar>

namespace plenar {

// A progress bar with the platform's indicator behaviour: determinate with
// a value between a minimum and a maximum, or indeterminate, animating only
// between startAnimation and stopAnimation. Changing the mode stops the
// animation.
class ProgressIndicator : public QProgressBar {
    Q_OBJECT
    Q_PROPERTY(bool indeterminate READ isIndeterminate WRITE setIndeterminate)
    Q_PROPERTY(bool animating READ isAnimating)
public:
    explicit ProgressIndicator(QWidget *parent = nullptr);

    bool isIndeterminate() const { return indeterminate_; }
    virtual void setIndeterminate(bool indeterminate);
    bool isAnimating() const { return animating_; }
    virtual void startAnimation();
    virtual void stopAnimation();

    double doubleValue() const { return value_; }
    void setDoubleValue(double value);
    void setMinValue(double value);
    void setMaxValue(double value);

private:
    void refresh();

    bool indeterminate_ = true;
    bool animating_ = false;
    double value_ = 0, min_ = 0, max_ = 100;
};

// An indicator that keeps animating across a change of mode: it remembers
// whether it is meant to be animating and, back in the indeterminate mode,
// starts again.
class StickyProgressIndicator : public ProgressIndicator {
    Q_OBJECT
public:
    explicit StickyProgressIndicator(QWidget *parent = nullptr);

    void startAnimation() override;
    void stopAnimation() override;
    void setIndeterminate(bool indeterminate) override;

    // Whether the indicator is meant to be animating.
    const MutableBool &animatingMark() const { return mark_; }

private:
    MutableBool mark_;
};

} // namespace plenar
