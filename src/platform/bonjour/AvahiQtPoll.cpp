/*
 * Maps Avahi's poll interface onto Qt: a watch becomes a pair of socket notifiers and a timeout a
 * single-shot timer. Avahi creates, changes and frees them through the table at the end, and their
 * signals call the stored Avahi callbacks. Notifiers and timers work in the thread that made them,
 * so that thread must run an event loop.
 */
#include "AvahiQtPoll.h"

#include <QDateTime>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

struct AvahiWatch {
    int fd;
    AvahiWatchEvent wanted;
    AvahiWatchEvent happened;
    AvahiWatchCallback callback;
    void *userdata;
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
};

struct AvahiTimeout {
    QTimer *timer;
    AvahiTimeoutCallback callback;
    void *userdata;
};

namespace {

void fire(AvahiWatch *w, AvahiWatchEvent e)
{
    // Stored before the call, so that watchGetEvents gives the right answer from inside the
    // callback.
    w->happened = e;
    w->callback(w, w->fd, e, w->userdata);
    // w may be freed by the callback; nothing touches it afterwards.
}

void watchUpdate(AvahiWatch *w, AvahiWatchEvent event)
{
    w->wanted = event;
    // Hang-up and error have no notifier of their own: asking for either enables the read one, and
    // the callback is told AVAHI_WATCH_IN.
    w->read->setEnabled(event & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR));
    w->write->setEnabled(event & AVAHI_WATCH_OUT);
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void *userdata)
{
    auto *w = new AvahiWatch{fd, event, AvahiWatchEvent(0), callback, userdata};
    w->read = new QSocketNotifier(fd, QSocketNotifier::Read);
    w->write = new QSocketNotifier(fd, QSocketNotifier::Write);
    QObject::connect(w->read, &QSocketNotifier::activated, [w] { fire(w, AVAHI_WATCH_IN); });
    QObject::connect(w->write, &QSocketNotifier::activated, [w] { fire(w, AVAHI_WATCH_OUT); });
    // New notifiers start enabled, so the wanted events are applied before the event loop can run.
    watchUpdate(w, event);
    return w;
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w) { return w->happened; }

void watchFree(AvahiWatch *w)
{
    // Freed from inside its own callback at times: let the notifiers go later.
    w->read->setEnabled(false);
    // The notifiers outlive w for a moment and their slots hold its address; disabled, they cannot
    // fire into freed memory.
    w->write->setEnabled(false);
    w->read->deleteLater();
    w->write->deleteLater();
    delete w;
}

void timeoutUpdate(AvahiTimeout *t, const struct timeval *tv)
{
    // No time means disarmed, not freed: a later update can start the timer again.
    if (!tv) {
        t->timer->stop();
        return;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Never before the deadline: whole milliseconds rounded up, on a precise
    // timer (a coarse one may fire 5% early).
    const qint64 us = (qint64(tv->tv_sec) - now.tv_sec) * 1000000 + (qint64(tv->tv_usec) - now.tv_usec);
    // With 1200 µs to go this gives (1200 + 999) / 1000 = 2 ms; a deadline already past gives 0
    // and fires on the next pass of the loop.
    const qint64 ms = us <= 0 ? 0 : (us + 999) / 1000;
    t->timer->start(int(qMin(ms, qint64(24 * 3600 * 1000))));
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback callback, void *userdata)
{
    auto *t = new AvahiTimeout{new QTimer, callback, userdata};
    t->timer->setSingleShot(true);
    t->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(t->timer, &QTimer::timeout, [t] { t->callback(t, t->userdata); });
    timeoutUpdate(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout *t)
{
    t->timer->stop();
    // The timeout may be freed from its own callback, so the timer must survive until its signal
    // has returned.
    t->timer->deleteLater();
    delete t;
}

const AvahiPoll table = {nullptr, watchNew, watchUpdate, watchGetEvents, watchFree, timeoutNew, timeoutUpdate, timeoutFree};

} // namespace

namespace plenar {
const AvahiPoll *avahiQtPoll() { return &table; }
} // namespace plenar
