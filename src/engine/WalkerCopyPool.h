#pragma once
// Copies of new files handed to a few threads while the walk goes on, so that
// the fixed cost of each small file (opens, creation, metadata) overlaps with
// the next ones. The walk waits for them all at the end of each pass.
#include "platform/files/CopyFile.h"

#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plenar {

// One copy at a time goes through a channel: its copyfile state and what its
// progress callback has reported of the file being copied.
struct CopyChannel {
    files::CopyFileState state;
    quint64 bytesReported = 0;
    quint64 lastReported = 0;
};

class WalkerCopyPool {
public:
    using Task = std::function<void(CopyChannel &)>;
    // setUp prepares each thread's channel (its progress callback); stopped is
    // told, on the thread of the task that threw, once the others are to stop.
    WalkerCopyPool(int threads, const std::function<void(CopyChannel &)> &setUp,
                   std::function<void()> stopped = {});
    // Tasks not yet started are dropped: what they would work on may be gone
    // with whoever handed them in. Running ones are waited for.
    ~WalkerCopyPool();
    WalkerCopyPool(const WalkerCopyPool &) = delete;
    WalkerCopyPool &operator=(const WalkerCopyPool &) = delete;

    // Waits while the queue is full.
    void submit(Task task);
    // Returns once every task handed in so far has ended. With a helper the
    // caller takes tasks that no thread has started yet: that is quicker than
    // waking one and waiting for it. The first exception a task threw is
    // thrown again here, on the caller's thread.
    void drain(CopyChannel *helper = nullptr);
    // A task has thrown: the tasks still queued were dropped, and no more run.
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

private:
    void run(CopyChannel &channel);
    // Runs one task, keeping what it throws; false when it threw.
    bool guarded(const Task &task, CopyChannel &channel);

    std::mutex lock_;
    std::condition_variable wake_, room_, idle_;
    std::deque<Task> queue_;
    size_t running_ = 0;
    size_t limit_;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
    std::function<void()> stopped_;
    std::vector<std::unique_ptr<CopyChannel>> channels_;
    std::vector<std::thread> threads_;
};

} // namespace plenar
