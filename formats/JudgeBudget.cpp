/*
 * Keeps one process-wide total of the memory that rooms hold. Take, TryResize and Release change
 * that total and the room's own held_ together under one lock, then wake the waiters to check
 * again. Only Take waits, and tickets decide whose turn it is.
 */
#include "formats/JudgeBudget.h"

#include <condition_variable>
#include <mutex>

namespace vellimar {

namespace {

struct Budget {
    std::mutex lock;
    std::condition_variable freed;
    std::uint64_t held = 0;
    std::uint64_t nextTicket = 0; // the order rooms were asked for
    std::uint64_t serving = 0;    // the first ticket not yet given its room
};

Budget& Shared()
{
    static Budget budget;
    return budget;
}

} // namespace

JudgeRoom& JudgeRoom::operator=(JudgeRoom&& other) noexcept
{
    if (this != &other) {
        Release();
        held_ = other.held_;
        other.held_ = 0;
    }
    return *this;
}

bool JudgeRoom::Take(std::uint64_t bytes)
{
    Release();
    if (bytes > JudgingBudgetBytes)
        return false;
    Budget& b = Shared();
    std::unique_lock<std::mutex> hold(b.lock);
    const std::uint64_t ticket = b.nextTicket++;
    // Both conditions are needed: with 300 MiB held, a request for 400 MiB waits, and a later one
    // for 10 MiB waits behind it although it would fit.
    b.freed.wait(hold, [&] { return b.serving == ticket && b.held + bytes <= JudgingBudgetBytes; });
    b.held += bytes;
    b.serving += 1;
    held_ = bytes;
    hold.unlock();
    b.freed.notify_all(); // the next in line may fit too
    return true;
}

bool JudgeRoom::TryResize(std::uint64_t bytes)
{
    Budget& b = Shared();
    {
        const std::lock_guard<std::mutex> hold(b.lock);
        // Growth is measured without this room's old share and passes by the ticket queue;
        // shrinking always succeeds.
        if (bytes > held_ && b.held - held_ + bytes > JudgingBudgetBytes)
            return false;
        b.held = b.held - held_ + bytes;
        held_ = bytes;
    }
    b.freed.notify_all();
    return true;
}

void JudgeRoom::Release()
{
    if (held_ == 0)
        return;
    Budget& b = Shared();
    {
        const std::lock_guard<std::mutex> hold(b.lock);
        b.held -= held_;
        held_ = 0;
    }
    b.freed.notify_all();
}

std::uint64_t JudgingBytesHeld()
{
    Budget& b = Shared();
    const std::lock_guard<std::mutex> hold(b.lock);
    return b.held;
}

} // namespace vellimar
