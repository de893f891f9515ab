/*
 * Exercises a controller that watches the properties of a content object, mostly with changes made
 * on worker threads. A Job emits its notify signals on whichever thread sets it,
 * RecordingController notes each handled change and the thread it came in on, and processUntil
 * runs the main event loop so that queued changes get through. Changes from a worker have to wait
 * for that loop, while changes made on the main thread do not. Further tests replace or destroy
 * the content or the controller with changes under way, and the last one covers typed member
 * function calls, direct and delayed.
 */
#include "kit/MainThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <vector>

using namespace plenar;

namespace {

// Stands for the copy job: notifying properties changed from its own thread.
class Job : public QObject {
    Q_OBJECT
    Q_PROPERTY(int progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(int plain READ plain CONSTANT)
public:
    int progress() const { return progress_.load(); }
    void setProgress(int p)
    {
        // Stored before the signal goes out, so that a receiver reading the property from its slot
        // gets the new value.
        progress_ = p;
        Q_EMIT progressChanged();
    }
    QString status() const { return QStringLiteral("s%1").arg(status_.load()); }
    void setStatus(int s)
    {
        status_ = s;
        Q_EMIT statusChanged(s);
    }
    int plain() const { return 7; }

Q_SIGNALS:
    void progressChanged();
    // The signal carries the bare number while the property is a string, so the reported value has
    // to come from the getter: 3 arrives as "s3".
    void statusChanged(int);

private:
    // Atomic, because a worker sets these while the main thread may be reading them through the
    // getters.
    std::atomic<int> progress_ = 0;
    std::atomic<int> status_ = 0;
};

struct Seen {
    QString keyPath;
    QVariant value;
    void *context;
    bool onMainThread;
};

class RecordingController : public ObjectControllerMainThread {
public:
    std::vector<Seen> seen;

protected:
    void handleChange(const QString &keyPath, QObject *object, const QVariantMap &change, void *context) override
    {
        // No lock is needed: where a change is handled on a worker, the test reads seen only after
        // that thread has been joined.
        seen.push_back({keyPath, change.value(QStringLiteral("new")), context,
                        QThread::currentThread() == QCoreApplication::instance()->thread()});
        // Handed on after recording, so that the controller's normal handling still takes place.
        ObjectControllerMainThread::handleChange(keyPath, object, change, context);
    }
};

// Runs f on a new thread and blocks until it is done. wait does not run the main event loop, so
// anything the worker queued for the main thread is still undelivered on return, and the tests
// rely on that.
template <typename F>
void runOnThread(F f)
{
    QThread *t = QThread::create(f);
    t->start();
    t->wait();
    delete t;
}

// Runs the event loop in short turns until done holds or five seconds have passed. A timeout is
// not reported, so callers check the condition again afterwards.
void processUntil(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

TEST(ObjectControllerMainThread, WorkerChangesArriveLaterOnTheMainThreadInOrder)
{
    Job job;
    RecordingController controller;
    controller.setContent(&job);
    EXPECT_EQ(controller.value(QStringLiteral("progress")).toInt(), 0);
    EXPECT_EQ(controller.value(QStringLiteral("plain")).toInt(), 7);

    QStringList delivered;
    QObject::connect(&controller, &ObjectController::valueChanged,
                     [&](const QString &key, const QVariant &v) { delivered << key + v.toString(); });

    runOnThread([&] {
        for (int i = 1; i <= 50; ++i)
            job.setProgress(i);
        job.setStatus(3);
    });
    // Nothing is handled on the worker thread, nor before the main loop runs.
    EXPECT_TRUE(controller.seen.empty());
    // 50 progress changes and one status change: none may be merged or lost, or the wait runs into
    // its time limit.
    processUntil([&] { return controller.seen.size() == 51; });
    ASSERT_EQ(controller.seen.size(), 51u);
    // The worker set 1 to 50, so entry i holds i + 1. Each change keeps the value it had when it
    // was made; reading the property only on delivery would give 50 throughout.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(controller.seen[i].keyPath, QStringLiteral("progress"));
        EXPECT_EQ(controller.seen[i].value.toInt(), i + 1);
        EXPECT_TRUE(controller.seen[i].onMainThread);
        EXPECT_EQ(controller.seen[i].context, nullptr);
    }
    EXPECT_EQ(controller.seen[50].keyPath, QStringLiteral("status"));
    EXPECT_EQ(controller.seen[50].value.toString(), QStringLiteral("s3"));
    EXPECT_EQ(controller.value(QStringLiteral("progress")).toInt(), 50);
    EXPECT_EQ(delivered.size(), 51);
    // The key "status" followed by the value "s3".
    EXPECT_EQ(delivered.last(), QStringLiteral("statuss3"));
}

TEST(ObjectControllerMainThread, MainThreadChangeIsHandledBeforeTheCallReturns)
{
    Job job;
    RecordingController controller;
    controller.setContent(&job);
    // No event loop runs in this test, so the change can only have been handled inside this call.
    job.setProgress(9);
    ASSERT_EQ(controller.seen.size(), 1u);
    EXPECT_EQ(controller.value(QStringLiteral("progress")).toInt(), 9);
}

TEST(ObjectControllerMainThread, ContextSurvivesTheHandOver)
{
    RecordingController controller;
    int marker = 0;
    QObject object;
    runOnThread([&] {
        // Called directly, with key paths that object has no property for, so that only the
        // hand-over between threads is tested and no content is needed.
        controller.observeValueForKeyPath(QStringLiteral("a"), &object, {{QStringLiteral("new"), 1}}, nullptr);
        controller.observeValueForKeyPath(QStringLiteral("b"), &object, {{QStringLiteral("new"), 2}}, &marker);
    });
    EXPECT_TRUE(controller.seen.empty());
    processUntil([&] { return controller.seen.size() == 2; });
    ASSERT_EQ(controller.seen.size(), 2u);
    EXPECT_EQ(controller.seen[0].context, nullptr);
    EXPECT_EQ(controller.seen[1].context, &marker);
    EXPECT_EQ(controller.seen[1].value.toInt(), 2);
}

TEST(ObjectControllerMainThread, ChangeKindBackRestoresPlainDelivery)
{
    Job job;
    RecordingController controller;
    controller.setContent(&job);
    // The content is not set again after the switch, so the watching already in place has to
    // follow the new kind.
    ObjectControllerMainThread::changeKind(&controller, false);
    EXPECT_FALSE(controller.deliversOnMainThread());
    runOnThread([&] { job.setProgress(4); });
    // The plain controller handles the change on the changing thread, at once.
    ASSERT_EQ(controller.seen.size(), 1u);
    EXPECT_FALSE(controller.seen[0].onMainThread);

    ObjectControllerMainThread::changeKind(&controller, true);
    runOnThread([&] { job.setProgress(5); });
    EXPECT_EQ(controller.seen.size(), 1u);
    processUntil([&] { return controller.seen.size() == 2; });
    ASSERT_EQ(controller.seen.size(), 2u);
    EXPECT_TRUE(controller.seen[1].onMainThread);
}

TEST(ObjectControllerMainThread, ReplacedContentIsNoLongerWatchedAndDeadControllerGetsNothing)
{
    Job first, second;
    RecordingController controller;
    controller.setContent(&first);
    controller.setContent(&second);
    // first is still alive, and a main thread change would be handled at once, so an empty list
    // shows that it is no longer watched.
    first.setProgress(1);
    EXPECT_TRUE(controller.seen.empty());
    second.setProgress(2);
    EXPECT_EQ(controller.seen.size(), 1u);
    controller.setContent(nullptr);
    second.setProgress(3);
    EXPECT_EQ(controller.seen.size(), 1u);
    EXPECT_FALSE(controller.value(QStringLiteral("progress")).isValid());

    // Changes queued for a controller that is destroyed before they run are dropped.
    auto *doomed = new RecordingController;
    doomed->setContent(&first);
    // The thread has ended when this returns, but its change is still queued when the controller
    // is deleted.
    runOnThread([&] { first.setProgress(8); });
    delete doomed;
    QCoreApplication::processEvents();
}

TEST(ObjectControllerMainThread, ContentSwitchedWhileTheWorkerKeepsChangingIt)
{
    Job job;
    std::atomic<bool> stop = false;
    QThread *worker = QThread::create([&] {
        for (int i = 0; !stop; ++i)
            job.setProgress(i);
    });
    worker->start();
    {
        // The inner scope destroys the controller while the worker is still changing job. job
        // itself has to outlast the worker, which is stopped and joined only after the scope.
        ObjectControllerMainThread controller;
        for (int round = 0; round < 200; ++round) {
            // Even rounds set the job and odd rounds clear it. Round 199 clears it, which is why
            // it is set once more after the loop.
            controller.setContent(round % 2 ? nullptr : &job);
            QCoreApplication::processEvents();
        }
        controller.setContent(&job);
        processUntil([&] { return controller.value(QStringLiteral("progress")).toInt() > 0; });
        EXPECT_GT(controller.value(QStringLiteral("progress")).toInt(), 0);
    }
    stop = true;
    worker->wait();
    delete worker;
    // Gives changes still queued for the destroyed controller a chance to run; they must not reach
    // it.
    QCoreApplication::processEvents();
}

TEST(ObjectControllerMainThread, ContentGoneBeforeTheController)
{
    RecordingController controller;
    {
        Job job;
        controller.setContent(&job);
        job.setProgress(1);
    }
    QCoreApplication::processEvents(); // the relay goes with the job
    EXPECT_EQ(controller.content(), nullptr);
    Job next;
    controller.setContent(&next);
    next.setProgress(2);
    // The first entry is the change made by job, so the one from next is the second.
    ASSERT_EQ(controller.seen.size(), 2u);
    EXPECT_EQ(controller.seen[1].value.toInt(), 2);
}

TEST(TypedPerforms, VoidWithObjectComparisonAndDelay)
{
    struct Target : QObject {
        int calls = 0;
        int last = 0;
        void bump() { ++calls; }
        int bumpReturning() { return ++calls; }
        void take(const int &v) { last = v; }
        int compare(const int &v) const { return last - v; }
    } t;
    // The receiver may be given as a reference or as a pointer, and the result of bumpReturning is
    // dropped.
    performVoidSelector(t, &Target::bump);
    performVoidSelector(&t, &Target::bumpReturning);
    performVoidSelector(t, &Target::take, 12);
    EXPECT_EQ(t.calls, 2);
    EXPECT_EQ(t.last, 12);
    // compare returns last - v, and only its sign counts. With last at 12, the argument 20 gives
    // -8, 12 gives 0 and 3 gives 9.
    EXPECT_EQ(performComparisonSelector(t, &Target::compare, 20), OrderedAscending);
    EXPECT_EQ(performComparisonSelector(t, &Target::compare, 12), OrderedSame);
    EXPECT_EQ(performComparisonSelector(t, &Target::compare, 3), OrderedDescending);

    // A delay of 0 runs after the current event, not inside the call.
    performVoidSelector(&t, &Target::bump, std::chrono::duration<double>(0));
    EXPECT_EQ(t.calls, 2);
    processUntil([&] { return t.calls == 3; });
    EXPECT_EQ(t.calls, 3);

    // Nothing runs for a receiver gone before the delay is over.
    auto *gone = new Target;
    performVoidSelector(gone, &Target::bump, std::chrono::duration<double>(0));
    delete gone;
    // A call still pending for the deleted Target would run here.
    QCoreApplication::processEvents();
}

#include "MainThreadTest.moc"
