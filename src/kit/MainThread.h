#pragma once
// Carrying work across the border between the copy job's thread and the main
// thread, or deferring it: property changes re-delivered on the main thread,
// one-time notification observers, typed performs, a thread-bound queue.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <compare>
#include <concepts>
#include <functional>
#include <type_traits>

#include "NotificationCenter.h"

namespace plenar {

class PropertyNotifyRelay;

// Watches every property of its content that has a NOTIFY signal and hands
// each change, with the new value, to observeValueForKeyPath(). The plain
// handling keeps the value and emits valueChanged(); bound views read
// value() or listen to that signal.
class ObjectController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *content READ content WRITE setContent NOTIFY contentChanged)
public:
    explicit ObjectController(QObject *parent = nullptr);
    ~ObjectController() override;

    QObject *content() const;
    // Reads every notifying property of the new content at once.
    void setContent(QObject *content);

    // The last value delivered for a property name; invalid when unknown.
    QVariant value(const QString &keyPath) const;

    // Called on the thread that changed the property. The change holds the
    // new value under "new".
    // With main-thread delivery on, a call on another thread hands the change
    // over to the main thread and returns at once.
    virtual void observeValueForKeyPath(const QString &keyPath, QObject *object, const QVariantMap &change,
                                        void *context);

    bool deliversOnMainThread() const { return mainThread_; }

Q_SIGNALS:
    void contentChanged();
    void valueChanged(const QString &keyPath, const QVariant &value);

protected:
    // The plain handling of one change.
    virtual void handleChange(const QString &keyPath, QObject *object, const QVariantMap &change, void *context);

private:
    friend class ObjectControllerMainThread;
    friend class PropertyNotifyRelay;
    void propertySignalled(QObject *object, const QList<int> &properties);
    void detachRelay();
    void observeValueForKeyPathHelper(const QString &keyPath, const QPointer<QObject> &object,
                                      const QVariantMap &change, void *context);

    QPointer<QObject> content_;
    QPointer<PropertyNotifyRelay> relay_;
    QHash<QString, QVariant> values_;
    std::atomic<bool> mainThread_ = false;
};

// An object controller that delivers every change on the main thread, in the
// order the changes were made, without ever blocking the changing thread.
class ObjectControllerMainThread : public ObjectController {
    Q_OBJECT
public:
    explicit ObjectControllerMainThread(QObject *parent = nullptr);

    // YES gives an existing controller the main-thread delivery, NO takes it away.
    static void changeKind(ObjectController *controller, bool mainThread);
};

// Registers an observer that removes itself before it runs the block, at the
// first matching notification; it runs on the posting thread.
void observeOnce(NotificationCenter &center, const QString &name, const QObject *object,
                 std::function<void(const Notification &)> block);

// Typed performs. A selector is anything std::invoke takes with the receiver
// first: a pointer to a member function, or a callable.
template <typename R, typename Sel>
    requires std::invocable<Sel, R &>
void performVoidSelector(R &&receiver, Sel selector)
{
    (void)std::invoke(selector, receiver);
}

template <typename R, typename Sel, typename A>
    requires std::invocable<Sel, R &, const A &>
void performVoidSelector(R &&receiver, Sel selector, const A &object)
{
    (void)std::invoke(selector, receiver, object);
}

// Runs the selector after the delay from the receiver's event loop; nothing
// runs when the receiver is gone by then.
template <typename Obj, typename Sel>
    requires std::derived_from<Obj, QObject> && std::invocable<Sel, Obj *>
void performVoidSelector(Obj *receiver, Sel selector, std::chrono::duration<double> afterDelay)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(afterDelay);
    QTimer::singleShot(ms, receiver, [receiver, selector] { (void)std::invoke(selector, receiver); });
}

enum ComparisonResult : int { OrderedAscending = -1, OrderedSame = 0, OrderedDescending = 1 };

template <typename V>
ComparisonResult toComparisonResult(V v)
{
    if constexpr (std::is_same_v<V, ComparisonResult>)
        return v;
    else // an integer sign or a std::*_ordering
        return v < 0 ? OrderedAscending : v > 0 ? OrderedDescending : OrderedSame;
}

// The receiver's answer, as an ordering of the receiver against the object.
template <typename R, typename Sel, typename A>
ComparisonResult performComparisonSelector(const R &receiver, Sel selector, const A &object)
{
    return toComparisonResult(std::invoke(selector, receiver, object));
}

// A notification queue of one thread: posting styles and coalescing as the
// platform's, modes ignored (there is one event loop). Posts go through its
// centre on the queue's thread.
class NotificationQueue {
public:
    enum PostingStyle : quint64 { PostWhenIdle = 1, PostASAP = 2, PostNow = 3 };
    enum CoalesceMask : quint64 { NotificationNoCoalescing = 0, NotificationCoalescingOnName = 1,
                                  NotificationCoalescingOnSender = 2 };

    explicit NotificationQueue(NotificationCenter &center);
    ~NotificationQueue();
    NotificationQueue(const NotificationQueue &) = delete;
    NotificationQueue &operator=(const NotificationQueue &) = delete;

    // Binds the queue to another thread; its posts run there.
    void moveToThread(QThread *thread);
    QObject *context() const { return context_; }

    void enqueueNotification(const Notification &notification, quint64 postingStyle);
    void enqueueNotification(const Notification &notification, quint64 postingStyle, quint64 coalesceMask,
                             const QStringList &modes);
    void dequeueNotificationsMatching(const Notification &notification, quint64 coalesceMask);

    NotificationCenter &center() const { return center_; }
    int pendingCount() const { return int(pending_.size()); }

private:
    struct Pending {
        Notification notification;
        quint64 style;
    };
    static bool matches(const Notification &a, const Notification &b, quint64 mask);
    void schedule();
    void postPending();

    NotificationCenter &center_;
    QObject *context_; // lives on the queue's thread
    QList<Pending> pending_;
    bool scheduled_ = false;
};

struct ThreadNotificationQueueWrapper {
    quint64 postingStyle = 0;
    quint64 coalesceMask = 0;
    Notification notification;
    QStringList modes; // empty: the default modes

    static ThreadNotificationQueueWrapper newWith(const Notification &notification, quint64 postingStyle,
                                                  quint64 coalesceMask, const QStringList &modes);
};

// A notification queue bound to a thread: enqueue and dequeue requests from
// any thread are carried out on the target thread, without waiting.
class ThreadNotificationQueue {
public:
    ThreadNotificationQueue();                                   // main thread, default centre
    explicit ThreadNotificationQueue(QThread *thread);           // that thread, default centre
    explicit ThreadNotificationQueue(NotificationCenter &center); // main thread, that centre
    ThreadNotificationQueue(NotificationCenter &center, QThread *thread);
    ~ThreadNotificationQueue();
    ThreadNotificationQueue(const ThreadNotificationQueue &) = delete;
    ThreadNotificationQueue &operator=(const ThreadNotificationQueue &) = delete;

    static ThreadNotificationQueue &defaultQueue();

    void enqueueNotification(const Notification &notification, quint64 postingStyle);
    void enqueueNotification(const Notification &notification, quint64 postingStyle, quint64 coalesceMask,
                             const QStringList &modes);
    void dequeueNotificationsMatching(const Notification &notification, quint64 coalesceMask);

    QThread *target() const { return target_; }
    NotificationCenter &notifyCenter() const { return notifyCenter_; }
    // The queue that carries out the requests, on the target thread.
    const NotificationQueue *queue() const { return queue_; }

private:
    QThread *target_;
    NotificationCenter &notifyCenter_;
    NotificationQueue *queue_; // lives on the target thread
};

} // namespace plenar
