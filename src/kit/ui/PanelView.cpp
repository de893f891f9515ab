#include "kit/ui/PanelView.h"

#include "kit/KeyboardModifiers.h"
#include "kit/ui/PanelGeometry.h"
#include "kit/ui/ViewImage.h"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QLayout>
#include <QMetaObject>
#include <QPainter>
#include <QThread>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>
#include <stdexcept>

namespace plenar {

namespace {
// Holding Shift slows the animations down: the keyboard is asked through
// the graphical application once there is one (tests install their own).
void installKeyboardQuery()
{
    KeyboardModifiers::setQuery([] {
        return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::queryKeyboardModifiers()
                                                                              : Qt::NoModifier;
    });
}

// Runs the layouts of a view and of the views in it, outermost first.
void activateLayouts(QWidget *view)
{
    if (QLayout *layout = view->layout())
        layout->activate();
    for (QWidget *child : view->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->isWindow())
            activateLayouts(child);
}

// A panel that has never been shown is laid out as showing it would lay it
// out: at the size its layout asks for unless it was given one. The window's
// new size and the snapshot of the cross-fade are then those it will show.
void layOutBeforeFirstAppearance(QWidget *panel)
{
    panel->ensurePolished();
    if (!panel->testAttribute(Qt::WA_Resized))
        panel->adjustSize();
    activateLayouts(panel);
}
} // namespace
Q_COREAPP_STARTUP_FUNCTION(installKeyboardQuery)

PanelView::PanelView(QWidget *parent) : QWidget(parent) { setDefaults(); }

PanelView::~PanelView()
{
    if (anim_) {
        // Cut off first, so that no step or end handler reaches a view that is being destroyed.
        anim_->disconnect(this);
        delete anim_;
    }
}

void PanelView::setDefaults()
{
    // A change of 960 takes 2 s at this speed, or 20 s with Shift; changes below 240 fall under
    // the minimum.
    pixelPerSec_ = 480.0;
    minDuration_ = 0.5;
    shiftFactor_ = 10.0;
}

QList<QWidget *> PanelView::subviews() const
{
    return findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
}

QWidget *PanelView::currentPanel() const
{
    // The panel is found among the direct children and stored nowhere else, so no other child
    // widget may be added to this view: a second one makes this throw.
    const QList<QWidget *> views = subviews();
    if (views.size() > 1)
        throw std::logic_error("Internal error: PanelView with more than 1 subview");
    return views.isEmpty() ? nullptr : views.first();
}

void PanelView::showPanel(QWidget *panel) { showPanel(panel, Completion{}); }

void PanelView::showPanel(QWidget *panel, const char *whenDoneDo, QObject *with)
{
    // The completion may run long after this call, so the receiver is held weakly and the method
    // name is copied. If the receiver is gone by then, nothing is called. The name must be that of
    // a slot or invokable method without arguments.
    Completion done;
    if (with && whenDoneDo) {
        done = [receiver = QPointer<QObject>(with), member = QByteArray(whenDoneDo)] {
            if (receiver)
                QMetaObject::invokeMethod(receiver, member.constData(), Qt::DirectConnection);
        };
    }
    showPanel(panel, std::move(done));
}

void PanelView::showPanel(QWidget *panel, std::function<void()> whenDoneDoBlock)
{
    // From another thread the caller waits until the request has been taken up, not until the
    // animation ends. The thread test is needed because a blocking call to one's own thread would
    // deadlock.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, panel, done = std::move(whenDoneDoBlock)]() mutable { showPanelInternal(panel, std::move(done)); },
            Qt::BlockingQueuedConnection);
        return;
    }
    showPanelInternal(panel, std::move(whenDoneDoBlock));
}

void PanelView::showPanelInternal(QWidget *panel, Completion whenDone)
{
    if (swapping_) {
        if (panel && panel == nextPanel_) {
            // Already coming in: the earlier completion is due now, this one at the end.
            if (Completion earlier = std::exchange(notify_, std::move(whenDone)))
                earlier();
        } else {
            // One waiting request at most; a later one takes its place.
            hasPending_ = true;
            pendingPanel_ = panel;
            pendingNotify_ = std::move(whenDone);
            // The swap is brought to its end at its next step, so requests
            // made in one go leave only the last one waiting.
            if (anim_ && !endRequested_) {
                endRequested_ = true;
                QTimer::singleShot(0, anim_, [anim = anim_] { anim->setCurrentTime(anim->duration()); });
            }
        }
        return;
    }

    if (!panel) {
        if (QWidget *shown = currentPanel()) {
            detachPanel(shown);
            Q_EMIT currentPanelChanged();
        }
        if (whenDone)
            whenDone();
        return;
    }

    panel->move(0, 0);
    layOutBeforeFirstAppearance(panel);
    QWidget *shown = currentPanel();
    if (!shown)
        setPanel(panel, std::move(whenDone));
    else
        swapPanel(shown, panel, std::move(whenDone));
}

void PanelView::computeDeltas(QWidget *next)
{
    // Measured against this view, not the old panel: a view 200 high and a panel of 260 give 60,
    // which is added to the window as well, so the space around the view stays the same.
    deltaHeight_ = next->height() - height();
    deltaWidth_ = next->width() - width();
}

void PanelView::swapPanel(QWidget *old, QWidget *next, Completion whenDone)
{
    if (next == old) {
        if (whenDone)
            whenDone();
        return;
    }
    // Only a visible window is worth an animation; a hidden one changes panels at once.
    if (window()->isVisible()) {
        nextPanel_ = next;
        computeDeltas(next);
        initialImage_ = imageWithRespectTo(old, this);
        finalImage_ = imageWithRespectTo(next, this);
        notify_ = std::move(whenDone);
        swapping_ = true;
        prevPanel_ = old;
        // Sent once the swap's state is in place, so a slot that asks for another panel finds
        // swapping_ set and its request waits.
        Q_EMIT swappingChanged(true);
        doAnimation(window());
        return;
    }
    detachPanel(old);
    setPanel(next, std::move(whenDone));
}

void PanelView::setPanel(QWidget *next, Completion whenDone)
{
    computeDeltas(next);
    QWidget *w = window();
    // Read before the window changes, since a layout may resize the view along with it and the
    // deltas belong to the earlier size.
    const QSize view = size();
    setWindowFrame(w, growFromTopLeft(windowFrameOf(w), deltaWidth_, deltaHeight_));
    // When the view is itself the window, setWindowFrame has already given it the new size.
    if (w != this)
        resize(view.width() + int(deltaWidth_), view.height() + int(deltaHeight_));
    w->update();
    attachPanel(next);
    Q_EMIT currentPanelChanged();
    if (whenDone)
        whenDone();
}

void PanelView::doAnimation(QWidget *w)
{
    animResizes_ = !(deltaWidth_ == 0.0 && deltaHeight_ == 0.0);
    if (animResizes_) {
        // Each step is worked out from these start values and not from the step before, so
        // rounding errors do not add up.
        windowStart_ = windowFrameOf(w);
        windowEnd_ = growFromTopLeft(windowStart_, deltaWidth_, deltaHeight_);
        viewStart_ = size();
    }
    const double seconds = panelAnimationDuration(deltaWidth_, deltaHeight_, pixelPerSec_, minDuration_,
                                                  KeyboardModifiers::shiftKeyDown(), shiftFactor_);
    progress_ = 0;
    endRequested_ = false;
    anim_ = new QVariantAnimation(this);
    anim_->setStartValue(0.0);
    anim_->setEndValue(1.0);
    anim_->setDuration(int(std::lround(seconds * 1000)));
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { animationStep(v.toDouble()); });
    connect(anim_, &QVariantAnimation::finished, this, &PanelView::animationDidEnd);
    anim_->start();
}

void PanelView::animationStep(double progress)
{
    if (!swapping_)
        return;
    progress_ = progress;
    // The first frame takes the old panel out; from then on only the two images show.
    if (prevPanel_) {
        detachPanel(prevPanel_);
        prevPanel_ = nullptr;
    }
    if (animResizes_) {
        static const QEasingCurve easeInOut(QEasingCurve::InOutQuad);
        // The window's size is eased while the fade stays linear: at progress 0.25 the window has
        // made 0.125 of its change and the new image is a quarter opaque.
        const Frame f = interpolateFrame(windowStart_, windowEnd_, easeInOut.valueForProgress(progress));
        QWidget *w = window();
        setWindowFrame(w, f);
        if (w != this)
            resize(viewStart_.width() + int(std::lround(f.width - windowStart_.width)),
                   viewStart_.height() + int(std::lround(f.height - windowStart_.height)));
        update();
    } else {
        repaint();
    }
}

void PanelView::paintEvent(QPaintEvent *)
{
    if (!swapping_ || initialImage_.isNull() || finalImage_.isNull())
        return;
    const QSizeF initialSize = initialImage_.deviceIndependentSize();
    const QSizeF finalSize = finalImage_.deviceIndependentSize();
    const SwapImageRects rects = swapImageRects(QSizeF(size()), initialSize, finalSize, deltaHeight_);

    const double viewHeight = height();
    // Destinations in this view's coordinates, sources in the image's pixels.
    auto destination = [viewHeight](const Frame &f) { return qtFromFrame(f, viewHeight); };
    auto source = [](const Frame &f, const QPixmap &image) {
        // Rectangles are in logical units but drawPixmap takes its source in pixels: at a ratio of
        // 2 a part 300 high covers 600.
        const double ratio = image.devicePixelRatio();
        const QRectF r = qtFromFrame(f, image.deviceIndependentSize().height());
        return QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio);
    };
    const Frame &initialDest = rects.initialIsSmall ? rects.smallDestination : rects.bigDestination;
    const Frame &initialSrc = rects.initialIsSmall ? rects.smallSource : rects.bigSource;
    const Frame &finalDest = rects.initialIsSmall ? rects.bigDestination : rects.smallDestination;
    const Frame &finalSrc = rects.initialIsSmall ? rects.bigSource : rects.smallSource;

    QPainter painter(this);
    // The old image replaces what lies beneath it; the new one is then blended over it with the
    // progress as its opacity.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setOpacity(1.0);
    painter.drawPixmap(destination(initialDest), initialImage_, source(initialSrc, initialImage_));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(progress_);
    painter.drawPixmap(destination(finalDest), finalImage_, source(finalSrc, finalImage_));
}

void PanelView::animationDidEnd()
{
    if (!swapping_)
        return;
    // Still set if no step came before the end. The old panel must be out before the next goes in,
    // or there would be two children.
    if (prevPanel_) {
        detachPanel(prevPanel_);
        prevPanel_ = nullptr;
    }
    if (nextPanel_)
        attachPanel(nextPanel_);
    // The state is cleared before the signals below, so their slots see a finished swap and may
    // ask for a new one.
    swapping_ = false;
    initialImage_ = QPixmap();
    finalImage_ = QPixmap();
    nextPanel_ = nullptr;
    if (anim_) {
        anim_->disconnect(this);
        // This runs inside the animation's own finished signal, so the animation may not be
        // deleted on the spot.
        anim_->deleteLater();
        anim_ = nullptr;
    }
    update();
    Q_EMIT swappingChanged(false);
    Q_EMIT currentPanelChanged();

    // Posted, not called, so it runs after this method has returned, and not at all if the view is
    // destroyed first.
    if (Completion done = std::exchange(notify_, {}))
        QTimer::singleShot(0, this, std::move(done));

    if (hasPending_) {
        // The waiting request is moved out of the members before it is carried out, because it may
        // start a swap that collects a waiting request of its own.
        hasPending_ = false;
        QWidget *panel = pendingPanel_;
        pendingPanel_ = nullptr;
        Completion done = std::exchange(pendingNotify_, {});
        if (panel)
            showPanelInternal(panel, std::move(done));
        else if (done)
            done(); // nothing follows the swap, but the request is done
    }
}

void PanelView::attachPanel(QWidget *panel)
{
    panel->setParent(this);
    panel->move(0, 0);
    // setParent leaves a widget hidden, so the panel has to be shown again.
    panel->show();
}

void PanelView::detachPanel(QWidget *panel)
{
    panel->hide();
    // Without a parent the panel is no longer deleted with this view; keeping or deleting it is up
    // to whoever supplied it.
    panel->setParent(nullptr);
}

} // namespace plenar
