/*
 * Passes read-ahead and cache-drop hints to posix_fadvise from one worker thread, so that callers
 * only edit a queue. Announce adds ranges at the back, Release and Clear take out hints not yet
 * told, and Run works from the front. lock_ guards the queue and the stop flag, while telling_
 * marks a hint in progress.
 */
#include "volume/Announcer.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

namespace vellimar {

namespace {

bool IsBlockDevice(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

} // namespace

// thread_ is declared last in the class, so the queue, the locks and the flags exist before Run
// starts using them.
Announcer::Announcer(int fd) : fd_(fd), block_(IsBlockDevice(fd)), thread_([this] { Run(); }) {}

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
    // The end of the range must fit the signed off_t that posix_fadvise takes; testing by
    // subtraction keeps the sum from wrapping.
    if (count == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) - count)
        return;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        // A range that goes on from the last one queued joins it.
        if (!queue_.empty() && !queue_.back().Release && queue_.back().End == offset)
            queue_.back().End = offset + count;
        else
            queue_.push_back({offset, offset + count, false});
    }
    wake_.notify_one();
}

void Announcer::Release(std::uint64_t offset, std::uint64_t count)
{
    if (count == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) - count)
        return;
    const std::uint64_t end = offset + count;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        std::deque<Range> kept;
        for (const Range& r : queue_) {
            if (r.Release) {
                kept.push_back(r);
                continue;
            }
            // What lies outside the released range survives: releasing 100 to 200 from a queued 0
            // to 300 leaves 0 to 100 and 200 to 300.
            if (r.Begin < offset)
                kept.push_back({r.Begin, std::min(r.End, offset), false});
            if (r.End > end)
                kept.push_back({std::max(r.Begin, end), r.End, false});
        }
        queue_ = std::move(kept);
        if (block_)
            queue_.push_back({offset, end, true});
    }
    wake_.notify_one();
}

void Announcer::Clear()
{
    {
        const std::lock_guard<std::mutex> lock(lock_);
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [](const Range& r) { return !r.Release; }),
                     queue_.end());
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
        // A hint one piece at a time, so that a range released meanwhile is not told further.
        Range& front = queue_.front();
        const bool release = front.Release;
        const std::uint64_t from = front.Begin;
        const std::uint64_t to = release ? front.End : std::min(front.End, from + Piece);
        front.Begin = to;
        if (front.Begin >= front.End)
            queue_.pop_front();
        // Taken before lock_ is let go, so Clear cannot slip in between a hint leaving the queue
        // and its being told, and return too early.
        const std::lock_guard<std::mutex> told(telling_);
        lock.unlock();
        ::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                        release ? POSIX_FADV_DONTNEED : POSIX_FADV_WILLNEED);
    }
}

} // namespace vellimar
