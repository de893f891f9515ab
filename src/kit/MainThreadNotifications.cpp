#include "DebugLog.h"
#include "MainThread.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <memory>
#include <optional>

namespace plenar {

void observeOnce(NotificationCenter &center, const QString &name, const QObject *object,
                 std::function<void(const Notification &)> block)
{
    // Shared because post() copies the handler: a flag kept in the lambda itself would be separate
    // in each copy. The token comes this way too, since addObserver() returns it only after the
    // handler is built.
    struct Slot {
        std::optional<NotificationCenter::Token> token;
        // Posts on two threads can both pick this observer before either removes it; exchange()
        // returns false to just one of them.
        std::atomic<bool> fired = false;
    };
    auto slot = std::make_shared<Slot>();
    slot->token = center.addObserver(name, object, nullptr, [&center, slot, block](const Notification &n) {
        // The flag also covers a centre that delivers to a removed observer
        // until its current post is over.
        if (slot->fired.exchange(true))
            return;
        const NotificationCenter::Token token = slot->token.value_or(0);
        DebugLog::msgWithFormat("observeOnceFiring, center %p, observer %p\n", static_cast<void *>(&center),
                                reinterpret_cast<void *>(quintptr(token)));
        // This erases the centre's copy of the handler. The one now running is the copy held by
        // post(), which keeps slot and block alive, and post() has released the lock that removal
        // takes.
        center.removeObserver(token);
        block(n);
    });
}

NotificationQueue::NotificationQueue(NotificationCenter &center) : center_(center), context_(new QObject) {}

NotificationQueue::~NotificationQueue()
{
    // Its pending posts die with it: none may reach a queue that is gone.
    QThread *thread = context_->thread();
    if (thread == QThread::currentThread() || thread->isFinished()) {
        delete context_;
    } else {
        QCoreApplication::removePostedEvents(context_);
        context_->deleteLater();
    }
}

void NotificationQueue::moveToThread(QThread *thread)
{
    context_->moveToThread(thread);
}

// Senders are compared by address, and user information is ignored. With mask 3 (1 | 2) name and
// sender must both agree; with mask 1 the same name is enough; mask 0 matches nothing, so such a
// request displaces no other.
bool NotificationQueue::matches(const Notification &a, const Notification &b, quint64 mask)
{
    if (mask == NotificationNoCoalescing)
        return false;
    if ((mask & NotificationCoalescingOnName) && a.name != b.name)
        return false;
    if ((mask & NotificationCoalescingOnSender) && a.object != b.object)
        return false;
    return true;
}

void NotificationQueue::enqueueNotification(const Notification &notification, quint64 postingStyle)
{
    enqueueNotification(notification, postingStyle, NotificationCoalescingOnName | NotificationCoalescingOnSender,
                        {});
}

void NotificationQueue::enqueueNotification(const Notification &notification, quint64 postingStyle,
                                            quint64 coalesceMask, const QStringList &)
{
    // A coalesced notification replaces the queued ones it matches.
    dequeueNotificationsMatching(notification, coalesceMask);
    if (postingStyle == PostNow) {
        center_.post(notification.name, notification.object, notification.userInfo);
        return;
    }
    pending_.append({notification, postingStyle});
    schedule();
}

void NotificationQueue::dequeueNotificationsMatching(const Notification &notification, quint64 coalesceMask)
{
    pending_.removeIf([&](const Pending &p) { return matches(p.notification, notification, coalesceMask); });
}

void NotificationQueue::schedule()
{
    // One timer serves all requests made until it fires. Dequeuing does not stop it, so
    // postPending() may find an empty list.
    if (scheduled_)
        return;
    scheduled_ = true;
    QTimer::singleShot(0, context_, [this] { postPending(); });
}

void NotificationQueue::postPending()
{
    scheduled_ = false;
    QList<Pending> batch;
    batch.swap(pending_);
    // An observer may delete the queue: nothing of it is touched from here on.
    NotificationCenter &center = center_;
    // As soon as possible comes before when idle.
    for (quint64 style : {quint64(PostASAP), quint64(PostWhenIdle)})
        for (const Pending &p : batch)
            if (p.style == style)
                center.post(p.notification.name, p.notification.object, p.notification.userInfo);
}

ThreadNotificationQueueWrapper ThreadNotificationQueueWrapper::newWith(const Notification &notification,
                                                                       quint64 postingStyle, quint64 coalesceMask,
                                                                       const QStringList &modes)
{
    ThreadNotificationQueueWrapper w;
    w.postingStyle = postingStyle;
    w.coalesceMask = coalesceMask;
    w.notification = notification;
    w.modes = modes;
    return w;
}

namespace {
QThread *mainThread()
{
    // Without an application object the thread constructing the queue becomes its target.
    return QCoreApplication::instance() ? QCoreApplication::instance()->thread() : QThread::currentThread();
}
} // namespace

ThreadNotificationQueue::ThreadNotificationQueue()
    : ThreadNotificationQueue(NotificationCenter::defaultCenter(), mainThread())
{
}

ThreadNotificationQueue::ThreadNotificationQueue(QThread *thread)
    : ThreadNotificationQueue(NotificationCenter::defaultCenter(), thread)
{
}

ThreadNotificationQueue::ThreadNotificationQueue(NotificationCenter &center)
    : ThreadNotificationQueue(center, mainThread())
{
}

ThreadNotificationQueue::ThreadNotificationQueue(NotificationCenter &center, QThread *thread)
    : target_(thread), notifyCenter_(center), queue_(new NotificationQueue(center))
{
    queue_->moveToThread(thread);
}

namespace {

// Deletes a queue when deleted itself, on the queue's thread: a deferred
// delete from another thread is carried out after the requests posted before
// it, and by a thread that ends its loop first as part of finishing.
class QueueDisposal : public QObject {
public:
    explicit QueueDisposal(NotificationQueue *queue) : queue_(queue) {}
    ~QueueDisposal() override { delete queue_; }

private:
    NotificationQueue *queue_;
};

} // namespace

ThreadNotificationQueue::~ThreadNotificationQueue()
{
    // Requests still on their way to the target thread run before the queue goes.
    QThread *thread = queue_->context()->thread();
    if (thread->isFinished()) {
        // Nothing runs there any more.
        delete queue_;
    } else if (thread == QThread::currentThread()) {
        // This thread's loop may never run again: carry them out now.
        QCoreApplication::sendPostedEvents(queue_->context(), QEvent::MetaCall);
        delete queue_;
    } else {
        auto *disposal = new QueueDisposal(queue_);
        disposal->moveToThread(thread);
        disposal->deleteLater();
    }
}

ThreadNotificationQueue &ThreadNotificationQueue::defaultQueue()
{
    static ThreadNotificationQueue *queue = new ThreadNotificationQueue;
    return *queue;
}

void ThreadNotificationQueue::enqueueNotification(const Notification &notification, quint64 postingStyle)
{
    enqueueNotification(notification, postingStyle,
                        NotificationQueue::NotificationCoalescingOnName |
                            NotificationQueue::NotificationCoalescingOnSender,
                        {});
}

void ThreadNotificationQueue::enqueueNotification(const Notification &notification, quint64 postingStyle,
                                                  quint64 coalesceMask, const QStringList &modes)
{
    const auto wrapper = ThreadNotificationQueueWrapper::newWith(notification, postingStyle, coalesceMask, modes);
    // Carried out on the target thread by the queue living there.
    NotificationQueue *queue = queue_;
    // Queued even if the caller is on the target thread, so PostNow means on arrival there, not
    // before this call returns.
    QMetaObject::invokeMethod(
        queue->context(),
        [queue, wrapper] {
            queue->enqueueNotification(wrapper.notification, wrapper.postingStyle, wrapper.coalesceMask,
                                       wrapper.modes);
        },
        Qt::QueuedConnection);
}

void ThreadNotificationQueue::dequeueNotificationsMatching(const Notification &notification, quint64 coalesceMask)
{
    // Takes the same route as enqueuing, so it arrives after requests made earlier on the calling
    // thread. Dequeuing does not read the style, here 0.
    const auto wrapper = ThreadNotificationQueueWrapper::newWith(notification, 0, coalesceMask, {});
    NotificationQueue *queue = queue_;
    QMetaObject::invokeMethod(
        queue->context(), [queue, wrapper] { queue->dequeueNotificationsMatching(wrapper.notification, wrapper.coalesceMask); },
        Qt::QueuedConnection);
}

} // namespace plenar
