// What a scan will read next, told to the system on a thread of its own (Linux). Each hint of a
// block device's range has the system take and clear pages for it and send the requests: about
// 40 us for every 128 KiB, 0.7 s of the scan's own thread for a 2 GB card's free space, a third of
// the whole read at 1000 MB/s; and letting 32 MiB of its cache go takes 3 ms. Told here, the hints
// cost the scan's thread a queue entry, and the reads find their bytes read ahead as before.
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
    // The scan is done with the range: what is queued of it is not told (a hint told after its
    // cache went would read it from the card again), and a block device's cache of it is let go
    // after the hints before it (an image file's pages stay).
    void Release(std::uint64_t offset, std::uint64_t count);
    // No hint queued is told (a card that failed a read gets no read-ahead); a hint being told
    // meanwhile is waited for.
    void Clear();

    // The system reads ahead at most this much for one hint (a card reader's read-ahead).
    static constexpr std::uint64_t Piece = 128 * 1024;

private:
    void Run();
    const int fd_;
    std::mutex lock_; // the queue
    std::condition_variable wake_;
    struct Range {
        std::uint64_t Begin, End;
        bool Release; // the cache of it let go, not read ahead
    };
    std::deque<Range> queue_;
    bool stop_ = false;
    bool block_ = false; // a block device (its cache is let go)
    std::mutex telling_; // held while a hint is told
    std::thread thread_;
};

} // namespace vellimar
