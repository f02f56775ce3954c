// A few threads that judge the quick scan's copies while the card goes on being read. The scan
// hands each copy over as a task and takes the verdicts later, in its own order; it never waits for
// a core while a task waits in the queue, since the queue (MaxWaiting) is twice as long as the
// threads are many (one per processor, at most MaxThreads: each decode holds its own codec state).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vellimar {

class JudgeWorkers {
public:
    // Decodes at once: each holds its codec's state (a few MB for a camera's baseline photo; a
    // progressive photo keeps all its coefficients, about 70 MB at 24 megapixels). Whatever the
    // photos claim, the decodes of all the threads and of the scan's own hold at most the judging
    // budget together (formats/JudgeBudget.h): a decode waits for its room.
    static constexpr std::size_t MaxThreads = 8;
    // Copies handed over and not yet taken back: each holds an open file and, once judged, its
    // reduced-scale picture. Enough to carry the card through a few slow verdicts.
    static constexpr std::size_t MaxWaiting = 2 * MaxThreads;

    explicit JudgeWorkers(std::size_t threads);
    // Runs every task still queued, then ends the threads: a task closes the file it was given.
    ~JudgeWorkers();
    JudgeWorkers(const JudgeWorkers&) = delete;
    JudgeWorkers& operator=(const JudgeWorkers&) = delete;

    // Queues `task`; without a thread (none could be started) it runs when the future is asked.
    template <typename T>
    std::future<T> Submit(std::function<T()> task)
    {
        auto packaged = std::make_shared<std::packaged_task<T()>>(std::move(task));
        std::future<T> result = packaged->get_future();
        if (!Queue([packaged] { (*packaged)(); }))
            return std::async(std::launch::deferred, [packaged, r = std::move(result)]() mutable {
                (*packaged)();
                return r.get();
            });
        return result;
    }

    // One per processor the process may run on, at most MaxThreads: on a machine of many cores a
    // card read from the system's cache gives photos faster than four decoders judge them.
    static std::size_t DefaultThreads();

private:
    bool Queue(std::function<void()> task); // false when there is no thread to run it
    void Run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

} // namespace vellimar
