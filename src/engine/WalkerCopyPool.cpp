/*
 * Runs queued tasks on a fixed set of threads, each with its own channel, and hands the first
 * exception back to whoever calls drain. One mutex guards the queue and the counters and is
 * released while a task runs. Workers sleep on wake_, a submitter facing a full queue on room_,
 * and drain on idle_.
 */
#include "WalkerCopyPool.h"

namespace plenar {

// The queue holds four tasks per thread: with 3 threads, submit waits once 12 are queued.
WalkerCopyPool::WalkerCopyPool(int threads, const std::function<void(CopyChannel &)> &setUp,
                               std::function<void()> stopped)
    : limit_(size_t(threads) * 4), stopped_(std::move(stopped))
{
    for (int i = 0; i < threads; ++i) {
        channels_.push_back(std::make_unique<CopyChannel>());
        setUp(*channels_.back());
    }
    // Threads start only after every channel is set up, so none sees a half prepared one.
    for (auto &c : channels_)
        threads_.emplace_back([this, channel = c.get()] { run(*channel); });
}

WalkerCopyPool::~WalkerCopyPool()
{
    {
        std::lock_guard<std::mutex> l(lock_);
        // Workers leave only when the queue is empty.
        queue_.clear();
        stopping_ = true;
    }
    wake_.notify_all();
    room_.notify_all();
    for (auto &t : threads_)
        t.join();
}

void WalkerCopyPool::submit(Task task)
{
    std::unique_lock<std::mutex> l(lock_);
    room_.wait(l, [this] { return queue_.size() < limit_ || failed_; });
    if (failed_)
        return; // dropped like the others; drain reports why
    queue_.push_back(std::move(task));
    l.unlock();
    wake_.notify_one();
}

bool WalkerCopyPool::guarded(const Task &task, CopyChannel &channel)
{
    try {
        task(channel);
        return true;
    } catch (...) {
        std::unique_lock<std::mutex> l(lock_);
        const bool first = !failure_;
        if (first)
            failure_ = std::current_exception();
        failed_ = true;
        queue_.clear();
        // The callback runs without the lock, so it may use the pool's state without deadlock.
        l.unlock();
        room_.notify_all();
        if (first && stopped_)
            stopped_();
    }
    return false;
}

void WalkerCopyPool::drain(CopyChannel *helper)
{
    std::unique_lock<std::mutex> l(lock_);
    while (helper && !queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        room_.notify_one();
        guarded(task, *helper);
        l.lock();
    }
    // The helper's own tasks are not counted in running_; they have ended by now.
    idle_.wait(l, [this] { return queue_.empty() && running_ == 0; });
    if (failure_)
        std::rethrow_exception(failure_);
}

void WalkerCopyPool::run(CopyChannel &channel)
{
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
        wake_.wait(l, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return; // stopping
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        l.unlock();
        room_.notify_one();
        guarded(task, channel);
        l.lock();
        --running_;
        if (queue_.empty() && running_ == 0)
            idle_.notify_all();
    }
}

} // namespace plenar
