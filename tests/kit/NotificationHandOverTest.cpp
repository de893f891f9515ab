/*
 * Covers three ways of passing notifications on: an observer that fires a single time, a queue
 * that posts at once, soon or when idle and can merge entries, and a queue that posts on a chosen
 * thread. Each test makes its own center, whose observers record what arrives. Queued entries go
 * out only when an event loop runs, so the queue test compares the record before and after running
 * it.
 */
#include "kit/MainThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <atomic>

using namespace plenar;

namespace {

// Gives up after ms milliseconds without saying so; the checks that follow have to notice a
// timeout.
void processUntil(const std::function<bool()> &done, int ms = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

TEST(ObserveOnce, FiresOnceForItsNameAndSenderOnly)
{
    NotificationCenter center;
    QObject sender, other;
    int calls = 0;
    int postedInside = 0;
    observeOnce(center, QStringLiteral("VXMessagesUnblockNotification"), &sender, [&](const Notification &n) {
        ++calls;
        EXPECT_EQ(n.object, &sender);
        EXPECT_EQ(n.userInfo.value(QStringLiteral("k")).toInt(), 5);
        // Posting again from inside the block does not reach it.
        center.post(QStringLiteral("VXMessagesUnblockNotification"), &sender);
        // Reached only once the inner post has returned, so 1 here together with calls at 1 shows
        // that the block was not entered again.
        ++postedInside;
    });
    // A wrong name and then a wrong sender: neither may use up the single shot.
    center.post(QStringLiteral("Other"), &sender);
    center.post(QStringLiteral("VXMessagesUnblockNotification"), &other);
    EXPECT_EQ(calls, 0);
    center.post(QStringLiteral("VXMessagesUnblockNotification"), &sender, {{QStringLiteral("k"), 5}});
    // A second delivery would show twice, in calls and in the check for 5 inside the block.
    center.post(QStringLiteral("VXMessagesUnblockNotification"), &sender, {{QStringLiteral("k"), 6}});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(postedInside, 1);

    // With no sender, any sender fires it, on the posting thread.
    std::atomic<QThread *> firedOn = nullptr;
    observeOnce(center, QStringLiteral("N"), nullptr, [&](const Notification &) { firedOn = QThread::currentThread(); });
    QThread *worker = QThread::create([&] { center.post(QStringLiteral("N"), &other); });
    worker->start();
    worker->wait();
    EXPECT_EQ(firedOn.load(), worker);
    delete worker;
}

TEST(NotificationQueue, PostingStylesAndCoalescing)
{
    NotificationCenter center;
    QStringList posted;
    // The empty name and null sender match everything. The handler reads the sender's object name,
    // so a notification posted in this test must have a sender.
    center.addObserver(QString(), nullptr, nullptr,
                       [&](const Notification &n) { posted << n.name + QLatin1Char('/') + n.object->objectName(); });
    QObject a, b;
    a.setObjectName(QStringLiteral("a"));
    b.setObjectName(QStringLiteral("b"));
    const auto note = [](const char *name, QObject *o) { return Notification{QString::fromLatin1(name), o, {}}; };
    using Q = NotificationQueue;

    // A mask of 0 keeps entries apart, 1 merges those with the same name, and 3 merges only where
    // name and sender both agree.
    struct Step {
        Notification n;
        quint64 style, mask;
    };
    // atOnce is the record right after the enqueues and afterLoop the whole record once the loop
    // has run, so a notification posted at once appears in both. When entries merge, the later one
    // stays: with mask 1, X from a followed by X from b leaves X/b. PostNow also takes a matching
    // queued entry with it, so X goes out once and not twice.
    struct Case {
        const char *what;
        std::vector<Step> steps;
        QStringList atOnce, afterLoop;
    } cases[] = {
        {"now is at once", {{note("X", &a), Q::PostNow, 3}}, {QStringLiteral("X/a")}, {QStringLiteral("X/a")}},
        {"asap waits for the loop", {{note("X", &a), Q::PostASAP, 3}}, {}, {QStringLiteral("X/a")}},
        {"same name and sender merge", {{note("X", &a), Q::PostASAP, 3}, {note("X", &a), Q::PostASAP, 3}}, {},
         {QStringLiteral("X/a")}},
        {"other sender stays apart", {{note("X", &a), Q::PostASAP, 3}, {note("X", &b), Q::PostASAP, 3}}, {},
         {QStringLiteral("X/a"), QStringLiteral("X/b")}},
        {"on name only merges senders", {{note("X", &a), Q::PostASAP, 1}, {note("X", &b), Q::PostASAP, 1}}, {},
         {QStringLiteral("X/b")}},
        {"no coalescing keeps both", {{note("X", &a), Q::PostASAP, 0}, {note("X", &a), Q::PostASAP, 0}}, {},
         {QStringLiteral("X/a"), QStringLiteral("X/a")}},
        {"asap before idle", {{note("I", &a), Q::PostWhenIdle, 3}, {note("S", &a), Q::PostASAP, 3}}, {},
         {QStringLiteral("S/a"), QStringLiteral("I/a")}},
        {"now replaces a queued one", {{note("X", &a), Q::PostASAP, 3}, {note("X", &a), Q::PostNow, 3}},
         {QStringLiteral("X/a")}, {QStringLiteral("X/a")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        posted.clear();
        // Each case gets its own queue, so nothing pending is carried over, while the center and
        // its observer are shared.
        NotificationQueue queue(center);
        for (const Step &s : c.steps)
            queue.enqueueNotification(s.n, s.style, s.mask, {});
        EXPECT_EQ(posted, c.atOnce);
        processUntil([&] { return queue.pendingCount() == 0; });
        // One more turn after the queue is empty, to catch a post beyond the expected ones.
        QCoreApplication::processEvents();
        EXPECT_EQ(posted, c.afterLoop);
    }

    posted.clear();
    NotificationQueue queue(center);
    queue.enqueueNotification(note("X", &a), Q::PostASAP);
    queue.enqueueNotification(note("Y", &a), Q::PostASAP);
    // Only the name is compared, so X queued by a is removed although this note has b as its
    // sender. Y has another name and stays.
    queue.dequeueNotificationsMatching(note("X", &b), Q::NotificationCoalescingOnName);
    QCoreApplication::processEvents();
    EXPECT_EQ(posted, QStringList{QStringLiteral("Y/a")});
}

TEST(ThreadNotificationQueue, RequestsRunOnTheTargetThread)
{
    NotificationCenter center;
    QThread target;
    target.start();
    // Atomic, because the handler writes these on the target thread while the main thread polls
    // them.
    std::atomic<int> posts = 0;
    std::atomic<QThread *> postedOn = nullptr;
    center.addObserver(QStringLiteral("T"), nullptr, nullptr, [&](const Notification &) {
        postedOn = QThread::currentThread();
        ++posts;
    });
    QObject sender;
    {
        // The inner scope destroys the queue while target is still running its event loop; the
        // thread is stopped only afterwards.
        ThreadNotificationQueue queue(center, &target);
        EXPECT_EQ(queue.target(), &target);
        EXPECT_EQ(&queue.notifyCenter(), &center);
        queue.enqueueNotification({QStringLiteral("T"), &sender, {}}, NotificationQueue::PostASAP);
        queue.enqueueNotification({QStringLiteral("T"), &sender, {}}, NotificationQueue::PostASAP);
        processUntil([&] { return posts > 0; });
        EXPECT_EQ(postedOn.load(), &target);

        // Posting now happens on the target thread too, once.
        posts = 0;
        queue.enqueueNotification({QStringLiteral("T"), &sender, {}}, NotificationQueue::PostNow);
        // The post happens on another thread than the enqueue, so even PostNow has to be waited
        // for.
        processUntil([&] { return posts > 0; });
        EXPECT_EQ(posts.load(), 1);
    }
    target.quit();
    target.wait();
    // Built without arguments, the queue aims at the main thread.
    EXPECT_EQ(ThreadNotificationQueue().target(), QCoreApplication::instance()->thread());
    EXPECT_EQ(&ThreadNotificationQueue::defaultQueue(), &ThreadNotificationQueue::defaultQueue());
}
