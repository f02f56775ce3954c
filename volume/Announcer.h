// What a scan will read next, told to the system on a thread of its own (Linux). Each hint of a
// block device's range has the system take and clear pages for it and send the requests: about
// 40 us for every 128 KiB, 0.7 s of the scan's own thread for a 2 GB card's free space, a third of
// the whole read at 1000 MB/s. Told here, the hints cost the scan's thread a queue entry, and the
// reads find their bytes read ahead as before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace vellimar {

class Announcer {
public:
    explicit Announcer(int fd); // the descriptor stays the caller's and open while this lives
    ~Announcer();               // what is still queued is never told
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Queued, told in order.
    void Announce(std::uint64_t offset, std::uint64_t count);
    // What is queued of the range is not told: the scan lets it go (and a hint told after that
    // would read it from the card again). A hint being told meanwhile is waited for.
    void Forget(std::uint64_t offset, std::uint64_t count);
    // Nothing queued is told (a card that failed a read gets no read-ahead).
    void Clear();

    // The system reads ahead at most this much for one hint (a card reader's read-ahead).
    static constexpr std::uint64_t Piece = 128 * 1024;

private:
    void Run();
    const int fd_;
    std::mutex lock_; // the queue
    std::condition_variable wake_;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> queue_; // [begin, end)
    bool stop_ = false;
    std::mutex telling_; // held while a hint is told
    std::thread thread_;
};

} // namespace vellimar
