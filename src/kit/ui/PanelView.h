#pragma once
// The one-panel container of a window. Showing another panel swaps it in
// while the window changes its size to fit the new panel exactly, its
// top-left corner staying put, and the old panel fades into the new one.
#include "kit/ui/FrameGeometry.h"

#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>

class QVariantAnimation;

namespace plenar {

class PanelView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double pixelPerSec READ pixelPerSec WRITE setPixelPerSec)
    Q_PROPERTY(double minDuration READ minDuration WRITE setMinDuration)
    Q_PROPERTY(double shiftFactor READ shiftFactor WRITE setShiftFactor)
    Q_PROPERTY(QWidget *currentPanel READ currentPanel NOTIFY currentPanelChanged)
    Q_PROPERTY(bool swapping READ isSwapping NOTIFY swappingChanged)

public:
    explicit PanelView(QWidget *parent = nullptr);
    ~PanelView() override;

    // Shows the panel (none removes the shown one). The panel becomes this
    // view's child; a panel taken out again has no parent and belongs to
    // the caller. May be called from any thread: the change is started on
    // the main thread while the caller waits.
    void showPanel(QWidget *panel);
    // The same; when the change is complete, the slot or invokable method
    // named whenDoneDo (a bare name, "panelShown") is called on `with`.
    void showPanel(QWidget *panel, const char *whenDoneDo, QObject *with);
    // The same with a function as completion.
    void showPanel(QWidget *panel, std::function<void()> whenDoneDoBlock);

    // The shown panel, or none. Throws std::logic_error ("Internal error")
    // when something else put a second child view in.
    QWidget *currentPanel() const;
    // Every child view comes in through the panel mechanism.
    void addSubview(QWidget *view) { showPanel(view); }

    void setDefaults();
    double pixelPerSec() const { return pixelPerSec_; }
    void setPixelPerSec(double v) { pixelPerSec_ = v; }
    double minDuration() const { return minDuration_; }
    void setMinDuration(double v) { minDuration_ = v; }
    double shiftFactor() const { return shiftFactor_; }
    void setShiftFactor(double v) { shiftFactor_ = v; }

    bool isSwapping() const { return swapping_; }
    // The running swap's animation (its progress runs from 0 to 1), or none.
    QVariantAnimation *animation() const { return anim_; }

Q_SIGNALS:
    void currentPanelChanged();
    void swappingChanged(bool swapping);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    using Completion = std::function<void()>;

    void showPanelInternal(QWidget *panel, Completion whenDone);
    void swapPanel(QWidget *old, QWidget *next, Completion whenDone);
    void setPanel(QWidget *next, Completion whenDone);
    void doAnimation(QWidget *window);
    void animationStep(double progress);
    void animationDidEnd();

    QList<QWidget *> subviews() const;
    void attachPanel(QWidget *panel);
    void detachPanel(QWidget *panel);
    void computeDeltas(QWidget *next);

    bool swapping_ = false;
    double deltaHeight_ = 0;
    double deltaWidth_ = 0;
    QPixmap initialImage_;
    QPixmap finalImage_;
    QPointer<QWidget> nextPanel_;
    QPointer<QWidget> prevPanel_;
    Completion notify_;
    bool hasPending_ = false;
    QPointer<QWidget> pendingPanel_;
    Completion pendingNotify_;
    QVariantAnimation *anim_ = nullptr;
    double progress_ = 0;
    bool endRequested_ = false;
    // Where the window and this view started, for a resizing swap.
    bool animResizes_ = false;
    Frame windowStart_, windowEnd_;
    QSize viewStart_;

    double pixelPerSec_ = 480.0;
    double minDuration_ = 0.5;
    double shiftFactor_ = 10.0;
};

} // namespace plenar
