/*
 * Runs queued tasks on a fixed set of threads, first in, first out. Queue appends under lock_ and
 * wakes one thread; each thread loops in Run, taking the front task under the same lock and
 * running it outside. The destructor sets ending_, and the threads drain the queue before they are
 * joined.
 */
#include "scan/JudgeWorkers.h"

#include <algorithm>
#include <system_error>

#ifdef __linux__
#include <sched.h>
#endif

namespace vellimar {

std::size_t JudgeWorkers::DefaultThreads()
{
    std::size_t cores = std::thread::hardware_concurrency();
#ifdef __linux__
    // The processors this process may run on (a container's or `taskset`'s), not all the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        cores = std::min<std::size_t>(cores == 0 ? MaxThreads : cores, static_cast<std::size_t>(CPU_COUNT(&allowed)));
#endif
    // A core count of 0 (unknown) still gives at least one thread; 16 cores with 3 allowed give 3,
    // 32 unrestricted give 8.
    return std::clamp<std::size_t>(cores, 1, MaxThreads);
}

JudgeWorkers::JudgeWorkers(std::size_t threads)
{
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            break; // the threads started so far do the work
        }
    }
}

JudgeWorkers::~JudgeWorkers()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock, so that a thread between its test and its sleep cannot miss the
        // wake-up.
        ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

bool JudgeWorkers::Queue(std::function<void()> task)
{
    if (threads_.empty())
        return false;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void JudgeWorkers::Run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [this] { return ending_ || !tasks_.empty(); });
            if (tasks_.empty())
                return; // ending, and every queued task has run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

} // namespace vellimar
