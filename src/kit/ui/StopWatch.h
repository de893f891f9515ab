#pragma once
// The elapsed-time display: counts while it runs, shows the count as text.
#include <QMutex>
#include <QObject>
#include <QString>
#include <functional>

class QTimer;

namespace plenar {

// Half up: 1.5 s counts as 2.
quint64 roundToSeconds(quint64 microseconds);

// The display text of a count: with fixedWidth "HH:MM:SS", otherwise without
// the leading parts that are zero ("7", "1:05", "1:02:05"). The hours are
// the true hours, however many.
QString elapsedTimeText(quint64 count, bool microSec, bool fixedWidth);

class StopWatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(bool startStop READ startStop WRITE setStartStop NOTIFY startStopChanged)
    Q_PROPERTY(bool onOff READ onOff WRITE setOnOff NOTIFY onOffChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY startStopChanged)
    Q_PROPERTY(bool isOn READ isOn NOTIFY onOffChanged)
    Q_PROPERTY(bool isLocked READ isLocked WRITE setIsLocked NOTIFY isLockedChanged)
    Q_PROPERTY(bool fixedWidth READ fixedWidth WRITE setFixedWidth)
    Q_PROPERTY(bool microSec READ microSec WRITE setMicroSec)
    Q_PROPERTY(bool trackTide READ trackTide WRITE setTrackTide)
    Q_PROPERTY(bool showTide READ showTide WRITE setShowTide)

public:
    // Microseconds on a clock that only moves forward; replaceable so tests
    // need not wait.
    using Clock = std::function<quint64()>;
    static quint64 monotonicMicroseconds();

    explicit StopWatch(QObject *parent = nullptr);
    ~StopWatch() override;

    void setClock(Clock clock) { clock_ = std::move(clock); }

    // Thread-safe.
    QString value() const;
    void setValue(const QString &value);

    bool startStop() const { return isRunning_; }
    void setStartStop(bool run);
    bool onOff() const { return isOn_; }
    void setOnOff(bool on);

    void setIsRunning(bool running);
    void setIsOn(bool on);
    bool isOn() const { return isOn_; }
    bool isRunning() const { return isRunning_; }
    bool isLocked() const { return isLocked_; }
    void setIsLocked(bool locked);
    bool fixedWidth() const { return fixedWidth_; }
    void setFixedWidth(bool fixedWidth);
    bool microSec() const { return microSec_; }
    void setMicroSec(bool microSec);
    bool trackTide() const { return trackTide_; }
    void setTrackTide(bool track) { trackTide_ = track; }
    bool showTide() const { return showTide_; }
    void setShowTide(bool show);

    // The count in the watch's unit, and in seconds and microseconds; the
    // same for the high-water mark.
    quint64 rawValue() const;
    quint64 seconds() const;
    quint64 microseconds() const;
    quint64 rawHighValue() const { return maxCount_; }
    quint64 highSeconds() const;
    quint64 highMicroseconds() const;

    // The repeating one-second timer, present exactly while counting.
    const QTimer *timer() const { return timer_; }

public Q_SLOTS:
    void off();
    void start();
    void stop();
    void reset();
    void resetTide();
    void resetAll();
    // One timer tick.
    void update();

Q_SIGNALS:
    void valueChanged(const QString &value);
    void startStopChanged(bool running);
    void onOffChanged(bool on);
    void isLockedChanged(bool locked);

protected:
    // Shows a count.
    void convert(quint64 count);

private:
    quint64 stopWatchNow() const;
    // The count of the running period; never less than nothing.
    quint64 sinceStart() const;
    QString zeroText() const { return fixedWidth_ ? QStringLiteral("00:00:00") : QStringLiteral("0"); }
    void dropTimer();

    quint64 base_ = 0;
    quint64 start_ = 0;
    quint64 maxCount_ = 0;
    QString raw_;
    mutable QMutex valueLock_;
    QString value_;
    QTimer *timer_ = nullptr;
    bool isOn_ = false;
    bool isRunning_ = false;
    bool isLocked_ = false;
    bool fixedWidth_ = true;
    bool microSec_ = false;
    bool trackTide_ = false;
    bool showTide_ = false;
    Clock clock_;
};

// A stopwatch counting in microseconds.
class MicroStopWatch : public StopWatch {
    Q_OBJECT
public:
    explicit MicroStopWatch(QObject *parent = nullptr) : StopWatch(parent) { setMicroSec(true); }
};

} // namespace plenar
