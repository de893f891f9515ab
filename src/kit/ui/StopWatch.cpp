/*
 * Keeps an elapsed count, in whole seconds or microseconds, and its display text. The count is
 * base_, the sum of the finished periods, plus the time since start_ while timer_ exists; the
 * timer's ticks just refresh the text, so a late one costs no time. stop() folds the running
 * period into base_, and reset() clears base_, halting and restarting a running watch around it.
 * maxCount_ holds the highest count tracked and can take over the display. New text goes through
 * setValue(), which signals a real change.
 */
#include "kit/ui/StopWatch.h"

#include <QTimer>
#include <time.h>

namespace plenar {

namespace {
constexpr quint64 Million = 1000000;
}

quint64 roundToSeconds(quint64 microseconds)
{
    return microseconds / Million + (microseconds % Million >= Million / 2 ? 1 : 0);
}

QString elapsedTimeText(quint64 count, bool microSec, bool fixedWidth)
{
    // From here the count is in seconds. Rounding comes before the split so that it carries:
    // 3599600000 microseconds become 3600 and show as one hour, not as 59 minutes and 60 seconds.
    if (microSec)
        count = roundToSeconds(count);
    const unsigned s = unsigned(count % 60);
    const unsigned m = unsigned((count / 60) % 60);
    const quint64 h = count / 3600; // not wrapped: a long job shows its true hours
    if (fixedWidth)
        return QString::asprintf("%02llu:%02u:%02u", static_cast<unsigned long long>(h), m, s);
    if (h > 0)
        return QString::asprintf("%llu:%02u:%02u", static_cast<unsigned long long>(h), m, s);
    if (m > 0)
        return QString::asprintf("%u:%02u", m, s);
    return QString::number(s);
}

quint64 StopWatch::monotonicMicroseconds()
{
    // Not the time of day: a time sync during a job must not move the count.
    // The boot-time clock goes on while the computer sleeps, as a job's
    // elapsed time does.
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return quint64(ts.tv_sec) * Million + quint64(ts.tv_nsec) / 1000;
}

StopWatch::StopWatch(QObject *parent) : QObject(parent), clock_(&StopWatch::monotonicMicroseconds) { off(); }

StopWatch::~StopWatch() { dropTimer(); }

quint64 StopWatch::stopWatchNow() const
{
    const quint64 now = clock_();
    return microSec_ ? now : now / Million;
}

quint64 StopWatch::sinceStart() const
{
    // The difference is unsigned, so a start_ ahead of now would wrap to a huge count; it gives 0
    // instead. setMicroSec can bring this about by rounding start_ up: 1600000 becomes 2 while a
    // clock at 1700000 reads 1.
    const quint64 now = stopWatchNow();
    return now > start_ ? now - start_ : 0;
}

QString StopWatch::value() const
{
    QMutexLocker lock(&valueLock_);
    return value_;
}

void StopWatch::setValue(const QString &value)
{
    {
        QMutexLocker lock(&valueLock_);
        if (value_ == value)
            return;
        value_ = value;
    }
    // Emitted after the lock is released: valueLock_ is not recursive, and a directly connected
    // slot that calls value() would deadlock.
    Q_EMIT valueChanged(value);
}

void StopWatch::convert(quint64 count)
{
    raw_ = elapsedTimeText(count, microSec_, fixedWidth_);
    setValue(raw_);
}

void StopWatch::setIsRunning(bool running)
{
    if (running == isRunning_)
        return;
    isRunning_ = running;
    Q_EMIT startStopChanged(running);
}

void StopWatch::setIsOn(bool on)
{
    if (on == isOn_)
        return;
    isOn_ = on;
    Q_EMIT onOffChanged(on);
}

void StopWatch::setStartStop(bool run) { run ? start() : stop(); }
void StopWatch::setOnOff(bool on) { on ? reset() : off(); }

void StopWatch::dropTimer()
{
    delete timer_;
    timer_ = nullptr;
}

void StopWatch::off()
{
    dropTimer();
    raw_.clear();
    setValue(QString());
    setIsOn(false);
    setIsRunning(false);
    // Cleared here and not through setIsLocked(false), which would find the watch off and call
    // reset(), switching it on again.
    if (isLocked_) {
        isLocked_ = false;
        Q_EMIT isLockedChanged(false);
    }
}

void StopWatch::start()
{
    if (isLocked_)
        return;
    if (!isOn_)
        reset();
    if (timer_)
        return;
    start_ = stopWatchNow();
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &StopWatch::update);
    timer_->start();
    setIsRunning(true);
}

void StopWatch::update()
{
    // While the high-water mark is shown, a count at or below it leaves the text alone: with
    // maxCount_ at 90 and a count of 40 the display stays as it is.
    const quint64 current = base_ + sinceStart();
    if (trackTide_ && current > maxCount_) {
        maxCount_ = current;
        convert(current);
    } else if (!showTide_) {
        convert(current);
    }
}

void StopWatch::stop()
{
    if (!isOn_) {
        reset();
        return;
    }
    if (!timer_)
        return;
    dropTimer();
    base_ += sinceStart();
    if (trackTide_ && maxCount_ < base_) {
        maxCount_ = base_;
        convert(base_);
    } else if (!showTide_) {
        convert(base_);
    }
    setIsRunning(false);
}

void StopWatch::reset()
{
    const bool wasRunning = timer_ != nullptr;
    if (wasRunning)
        stop();
    base_ = 0;
    // Resetting a watch that is on keeps maxCount_, and the text too if that shows the mark;
    // coming from off, both start at zero.
    if (!(showTide_ && isOn_)) {
        if (!isOn_)
            maxCount_ = 0;
        setIsOn(true);
        raw_ = zeroText();
        setValue(raw_);
    }
    setIsLocked(false);
    if (wasRunning)
        start();
}

void StopWatch::resetTide()
{
    if (!showTide_) {
        maxCount_ = 0;
        return;
    }
    const bool wasRunning = timer_ != nullptr;
    if (wasRunning)
        stop();
    maxCount_ = 0;
    raw_ = zeroText();
    setValue(raw_);
    if (wasRunning)
        start();
}

void StopWatch::resetAll()
{
    // Done first: with the mark still shown, reset() would leave the old text standing.
    setShowTide(false);
    reset();
    resetTide();
}

void StopWatch::setIsLocked(bool locked)
{
    if (locked == isLocked_)
        return;
    if (locked && timer_)
        stop();
    else if (!isOn_)
        reset();
    isLocked_ = locked;
    Q_EMIT isLockedChanged(locked);
}

void StopWatch::setShowTide(bool show)
{
    if (show == showTide_)
        return;
    showTide_ = show;
    if (isOn_)
        convert(show ? maxCount_ : rawValue());
}

void StopWatch::setFixedWidth(bool fixedWidth)
{
    fixedWidth_ = fixedWidth;
    if (!isOn_)
        return;
    if (timer_)
        update();
    else
        convert(base_);
}

void StopWatch::setMicroSec(bool microSec)
{
    if (microSec == microSec_)
        return;
    // The three stored counts change unit together, or a running watch would subtract a start in
    // one unit from a clock in the other.
    auto convertCount = [microSec](quint64 c) { return microSec ? c * Million : roundToSeconds(c); };
    base_ = convertCount(base_);
    start_ = convertCount(start_);
    maxCount_ = convertCount(maxCount_);
    microSec_ = microSec;
}

quint64 StopWatch::rawValue() const { return timer_ ? base_ + sinceStart() : base_; }

quint64 StopWatch::seconds() const { return microSec_ ? roundToSeconds(rawValue()) : rawValue(); }
quint64 StopWatch::microseconds() const { return microSec_ ? rawValue() : rawValue() * Million; }
quint64 StopWatch::highSeconds() const { return microSec_ ? roundToSeconds(maxCount_) : maxCount_; }
quint64 StopWatch::highMicroseconds() const { return microSec_ ? maxCount_ : maxCount_ * Million; }

} // namespace plenar
