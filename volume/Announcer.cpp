#include "volume/Announcer.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>

namespace vellimar {

Announcer::Announcer(int fd) : fd_(fd), thread_([this] { Run(); }) {}

Announcer::~Announcer()
{
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void Announcer::Announce(std::uint64_t offset, std::uint64_t count)
{
    if (count == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) - count)
        return;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        // A range that goes on from the last one queued joins it.
        if (!queue_.empty() && queue_.back().second == offset)
            queue_.back().second = offset + count;
        else
            queue_.emplace_back(offset, offset + count);
    }
    wake_.notify_one();
}

void Announcer::Forget(std::uint64_t offset, std::uint64_t count)
{
    if (count == 0 || offset > UINT64_MAX - count)
        return;
    const std::uint64_t end = offset + count;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        std::deque<std::pair<std::uint64_t, std::uint64_t>> kept;
        for (const auto& [from, to] : queue_) {
            if (from < offset)
                kept.emplace_back(from, std::min(to, offset));
            if (to > end)
                kept.emplace_back(std::max(from, end), to);
        }
        queue_ = std::move(kept);
    }
    const std::lock_guard<std::mutex> told(telling_);
}

void Announcer::Clear()
{
    {
        const std::lock_guard<std::mutex> lock(lock_);
        queue_.clear();
    }
    const std::lock_guard<std::mutex> told(telling_);
}

void Announcer::Run()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(lock_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        // One piece at a time, so that a range forgotten meanwhile is not told further.
        auto& front = queue_.front();
        const std::uint64_t from = front.first;
        const std::uint64_t to = std::min(front.second, from + Piece);
        front.first = to;
        if (front.first >= front.second)
            queue_.pop_front();
        const std::lock_guard<std::mutex> told(telling_);
        lock.unlock();
        ::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
    }
}

} // namespace vellimar
