/*
 * Resizes a view and moves its neighbours, and if need be the window, to make room, at once or
 * animated. shuffleView copies the view's ancestors and their siblings into a ShuffleTree, has
 * planShuffle work out the new frames, then sets them directly or hands them to a
 * ShuffleViewAnimation. Frames are kept in up-growing coordinates, so turning one into a Qt
 * rectangle takes the parent's height as it will be, not as it is. The window's running animations
 * are brought to their end before a new change is measured. The last functions fit a label's
 * height to its text.
 */
#include "kit/ui/ViewShuffle.h"

#include "kit/KeyboardModifiers.h"
#include "kit/ui/ShuffleGeometry.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <cmath>

namespace plenar {

namespace {

// A scroll area's viewport lays its document out from the top: frames in it
// are taken as they stand instead of being measured from its bottom edge.
bool isScrollViewport(const QWidget *w)
{
    const auto *area = w ? qobject_cast<const QAbstractScrollArea *>(w->parentWidget()) : nullptr;
    return area && area->viewport() == w;
}

Frame frameInParent(const QRect &r, const QWidget *parent, double parentHeight)
{
    if (isScrollViewport(parent))
        return {double(r.x()), double(r.y()), double(r.width()), double(r.height())};
    return frameFromQt(QRectF(r), parentHeight);
}

QRect qtRectInParent(const Frame &f, const QWidget *parent, double parentHeight)
{
    if (isScrollViewport(parent))
        return QRectF(f.x, f.y, f.width, f.height).toRect();
    return qtRectFromFrame(f, parentHeight);
}

// Layouts would move the children of a view whose frame the engine sets; they
// are held off while it does, as fixed-frame views keep their children.
template<typename F>
void withLayoutOff(QWidget *w, F &&change)
{
    // This is the layout inside w, which places w's children. One that was already disabled stays
    // so afterwards.
    QLayout *layout = w->layout();
    const bool was = layout && layout->isEnabled();
    if (was)
        layout->setEnabled(false);
    change();
    if (was)
        layout->setEnabled(true);
}

QList<QWidget *> subviews(const QWidget *w)
{
    QList<QWidget *> views;
    for (QWidget *child : w->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->isWindow())
            views.append(child);
    return views;
}

// The animations running now, so a new change can end them first.
QList<QPointer<ShuffleViewAnimation>> &runningAnimations()
{
    static QList<QPointer<ShuffleViewAnimation>> running;
    return running;
}

void stopAnimationsIn(QWidget *window)
{
    // A change made while another runs starts from where that one ends.
    const QList<QPointer<ShuffleViewAnimation>> running = runningAnimations();
    // The loop runs over a copy, as ending an animation can run code that adds or removes entries.
    for (const QPointer<ShuffleViewAnimation> &anim : running)
        if (anim && anim->targetWindow() == window)
            anim->stopAnimation();
}

} // namespace

Frame shuffleFrameOf(const QWidget *view)
{
    if (view->isWindow())
        return windowFrameOf(view);
    const QWidget *parent = view->parentWidget();
    return frameInParent(view->geometry(), parent, parent->height());
}

ShuffleViewAnimation::ShuffleViewAnimation(const QList<ShuffleViewEntry> &entries, QObject *parent)
    : QVariantAnimation(parent)
{
    setStartValue(0.0);
    setEndValue(1.0);
    setEasingCurve(QEasingCurve::Linear);
    setViewAnimations(entries);
    runningAnimations().append(this);
}

ShuffleViewAnimation::~ShuffleViewAnimation() { runningAnimations().removeAll(this); }

void ShuffleViewAnimation::setViewAnimations(const QList<ShuffleViewEntry> &entries)
{
    entries_.clear();
    for (const ShuffleViewEntry &given : entries) {
        QWidget *target = given.target;
        if (!target)
            continue;
        const Frame now = shuffleFrameOf(target);
        entries_.append({target, given.startFrame.value_or(now), given.endFrame.value_or(now)});
        // ShuffleStepper wants the window first. The swap sends the former first entry to the end:
        // A, B, window becomes window, B, A.
        if (target->isWindow())
            entries_.swapItemsAt(0, entries_.size() - 1);
    }
    std::vector<ShuffleStepper::Entry> steps;
    parentEntry_.clear();
    window_ = nullptr;
    for (const ShuffleViewEntry &e : std::as_const(entries_)) {
        steps.push_back({e.target->isWindow(), *e.startFrame, *e.endFrame});
        int parent = -1;
        // Finds the index of the parent's own entry; it stays -1 when the parent does not move
        // with this animation.
        for (int i = 0; i < entries_.size(); ++i)
            if (entries_[i].target == e.target->parentWidget())
                parent = i;
        parentEntry_.push_back(parent);
        if (!window_)
            window_ = e.target->window();
    }
    stepper_ = std::make_unique<ShuffleStepper>(std::move(steps));
}

void ShuffleViewAnimation::updateCurrentValue(const QVariant &value)
{
    // Qt may compute a value while the animation is still being set up. That must not move the
    // targets, so a stopped animation is heeded only at its full duration.
    if (state() != QAbstractAnimation::Stopped || currentTime() == duration())
        setCurrentProgress(value.toDouble());
}

void ShuffleViewAnimation::setCurrentProgress(double progress)
{
    if (!stepper_ || entries_.isEmpty())
        return;
    const std::vector<Frame> &frames = stepper_->step(progress);
    QWidget *top = window_;
    // Painting is held until the window and the views have their new frames, so no half-moved
    // state shows. A window whose updates were already off stays that way.
    const bool updates = top && top->updatesEnabled();
    if (updates)
        top->setUpdatesEnabled(false);
    for (int i = 0; i < entries_.size(); ++i) {
        QWidget *target = entries_[i].target;
        if (!target)
            continue;
        if (target->isWindow()) {
            withLayoutOff(target, [&] { setWindowFrame(target, frames[i]); });
            continue;
        }
        QWidget *parent = target->parentWidget();
        // The parent's frame of this same step is used, whether or not it has been set yet. With
        // its bottom at 30 and a height of 20, a view's top lies 50 below the top of a parent 100
        // high, but 60 below that of one 110 high.
        const double parentHeight = parentEntry_[i] >= 0 ? frames[parentEntry_[i]].height : parent->height();
        withLayoutOff(target, [&] { target->setGeometry(qtRectInParent(frames[i], parent, parentHeight)); });
    }
    if (updates)
        top->setUpdatesEnabled(true);
}

void ShuffleViewAnimation::stopAnimation()
{
    if (state() == QAbstractAnimation::Stopped)
        return;
    // Stopping alone would leave the targets mid-way, so the final frames are set afterwards. An
    // animation started with DeleteWhenStopped is still there for this, as Qt deletes it later
    // from the event loop.
    stop();
    setCurrentProgress(1.0);
}

ShuffleViewAnimation *makeShuffleAnimation(const QList<ShuffleViewEntry> &entries)
{
    // The animation is returned unstarted. Without a window it has no parent, and the caller owns
    // it.
    auto *anim = new ShuffleViewAnimation(entries);
    // A window that goes mid-way takes its animation with it.
    if (QWidget *window = anim->targetWindow())
        anim->setParent(window);
    anim->setDuration(KeyboardModifiers::shiftKeyDown() ? 5000 : 500);
    return anim;
}

ShuffleViewAnimation *startShuffleAnimation(const QList<ShuffleViewEntry> &entries)
{
    ShuffleViewAnimation *anim = makeShuffleAnimation(entries);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
    return anim;
}

ShuffleViewEntry shuffleEntryForView(QWidget *view, double deltaHeight, double deltaWidth, double deltaY)
{
    // y is the bottom edge, so extra height goes upwards. To grow downwards, pass deltaY as well:
    // y 50 and height 20 with deltaHeight 10 and deltaY -10 give 40 and 30, the top still at 70.
    Frame f = shuffleFrameOf(view);
    f.height += deltaHeight;
    f.width += deltaWidth;
    f.y += deltaY;
    return {view, std::nullopt, f};
}

ShuffleViewEntry shuffleEntryWithFrame(QWidget *target, const Frame &frame) { return {target, std::nullopt, frame}; }

ShuffleViewAnimation *shuffleView(QWidget *view, bool animate, double deltaWidth, double deltaHeight)
{
    // A change of nothing leaves a running animation alone, as this comes before stopAnimationsIn.
    if (deltaWidth == 0.0 && deltaHeight == 0.0)
        return nullptr;
    QWidget *top = view->window();
    stopAnimationsIn(top);
    const bool inWindow = top->isVisible();
    if (!inWindow)
        animate = false;

    // The model: the views from the changed one up to the window, with all
    // their siblings.
    ShuffleTree tree;
    QHash<const QWidget *, int> ids;
    QList<QWidget *> widgets;
    auto add = [&](QWidget *w, int parent) {
        // The top of the tree (the window's content) has its origin at zero.
        const Frame f = w == top ? Frame{0, 0, double(w->width()), double(w->height())} : shuffleFrameOf(w);
        const int id = tree.add(f, parent, qobject_cast<QAbstractScrollArea *>(w) != nullptr);
        ids.insert(w, id);
        widgets.append(w);
        return id;
    };
    QList<QWidget *> chain;
    for (QWidget *w = view; w; w = w->isWindow() ? nullptr : w->parentWidget())
        chain.prepend(w);
    add(top, -1);
    // The changed view's own children stay out of the model. For C inside A inside the window W,
    // with B beside A and D beside C, the tree is W, then A and B, then C and D.
    for (int level = 0; level + 1 < chain.size(); ++level)
        for (QWidget *child : subviews(chain[level]))
            add(child, ids.value(chain[level]));
    // A window that is not on screen counts as none, so planShuffle gets its top as a plain view
    // tree.
    tree.contentView = inWindow ? ids.value(top) : -1;
    tree.windowFrame = windowFrameOf(top);

    const ShufflePlan plan = planShuffle(tree, ids.value(view), deltaWidth, deltaHeight);
    if (plan.isEmpty())
        return nullptr;

    if (animate) {
        QList<ShuffleViewEntry> entries;
        for (const ShuffleChange &c : plan.changes)
            entries.append(shuffleEntryWithFrame(widgets[c.node], c.frame));
        if (plan.window)
            entries.append(shuffleEntryWithFrame(top, *plan.window));
        return startShuffleAnimation(entries);
    }

    // At once: each view is placed against its parent's final height, since
    // in top-down coordinates a view's place depends on it.
    QHash<int, Frame> finalFrames;
    for (const ShuffleChange &c : plan.changes)
        finalFrames.insert(c.node, c.frame);
    // This replaces a frame already stored for the top, so its children are measured against the
    // window's new height.
    if (plan.window)
        finalFrames.insert(ids.value(top), *plan.window);
    for (const ShuffleChange &c : plan.changes) {
        QWidget *w = widgets[c.node];
        if (w == top) {
            // Just the size is taken: in the model the top's origin is zero, which says nothing
            // about its place on the screen.
            withLayoutOff(w, [&] { w->resize(int(std::lround(c.frame.width)), int(std::lround(c.frame.height))); });
            continue;
        }
        QWidget *parent = w->parentWidget();
        const int parentId = ids.value(parent);
        const double parentHeight = finalFrames.contains(parentId) ? finalFrames.value(parentId).height : parent->height();
        withLayoutOff(w, [&] { w->setGeometry(qtRectInParent(c.frame, parent, parentHeight)); });
    }
    if (plan.window)
        withLayoutOff(top, [&] { setWindowFrame(top, *plan.window); });
    return nullptr;
}

ShuffleViewAnimation *shuffleHeightBy(QWidget *view, double deltaHeight, bool animate) { return shuffleView(view, animate, 0, deltaHeight); }
ShuffleViewAnimation *shuffleWidthBy(QWidget *view, double deltaWidth, bool animate) { return shuffleView(view, animate, deltaWidth, 0); }
ShuffleViewAnimation *shuffleWidthBy(QWidget *view, double deltaWidth, double heightBy, bool animate)
{
    return shuffleView(view, animate, deltaWidth, heightBy);
}
ShuffleViewAnimation *shuffleHeightTo(QWidget *view, double height, bool animate)
{
    // With a view at 150 on its way from 100 to 200, a wanted height of 300 would otherwise become
    // a change of 150 applied to the final 200, ending at 350.
    stopAnimationsIn(view->window()); // the change is measured from the final frames
    return shuffleView(view, animate, 0, height - view->height());
}
ShuffleViewAnimation *shuffleWidthTo(QWidget *view, double width, bool animate)
{
    stopAnimationsIn(view->window());
    return shuffleView(view, animate, width - view->width(), 0);
}
ShuffleViewAnimation *shuffleWidthTo(QWidget *view, double width, double heightTo, bool animate)
{
    stopAnimationsIn(view->window());
    return shuffleView(view, animate, width - view->width(), heightTo - view->height());
}

constexpr double MeasuringHeight = 100000.0;

double contentHeight(const QLabel *field)
{
    if (field->text().isEmpty())
        return 0.0;
    const int width = field->width();
    const int h = field->heightForWidth(width);
    if (h >= 0)
        return h;
    // A label that does not wrap needs its one line, however tall it could be.
    return std::min<double>(field->sizeHint().height(), MeasuringHeight);
}

double lineHeight(const QLabel *field) { return QFontMetricsF(field->font()).lineSpacing(); }

void setParagraphSpacing(QLabel *field, double factor)
{
    if (field->text().isEmpty())
        return;
    QTextDocument doc;
    doc.setDefaultFont(field->font());
    // Plain text must not be parsed as HTML, or a "<" in it could be taken for the start of a tag.
    const bool rich = field->textFormat() == Qt::RichText
        || (field->textFormat() == Qt::AutoText && Qt::mightBeRichText(field->text()));
    if (rich)
        doc.setHtml(field->text());
    else
        doc.setPlainText(field->text());
    const double spacing = std::floor(lineHeight(field) * factor);
    QTextCursor cursor(&doc);
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        cursor.setPosition(block.position());
        // The block's own format is changed and put back, so alignment and the like survive. The
        // margin is replaced, not added to, so a second call does not pile up spacing.
        QTextBlockFormat format = block.blockFormat();
        format.setBottomMargin(spacing);
        cursor.setBlockFormat(format);
    }
    field->setTextFormat(Qt::RichText);
    field->setText(doc.toHtml());
}

void shuffleToFitContentHeight(QLabel *field) { shuffleHeightTo(field, contentHeight(field), true); }

void setDefaultParagraphSpacingAndFit(QLabel *field)
{
    // The spacing changes the height the text needs, so it has to be set before the fit.
    setParagraphSpacing(field, 0.5);
    shuffleToFitContentHeight(field);
}

} // namespace plenar
