#include "scan/JudgeWorkers.h"

#include <algorithm>
#include <system_error>

namespace vellimar {

std::size_t JudgeWorkers::DefaultThreads()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MaxThreads);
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
