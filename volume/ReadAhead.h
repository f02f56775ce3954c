// Read-ahead for a device whose system does not read announced bytes ahead by itself (a Windows
// volume handle): a thread of its own reads the announced ranges, piece by piece, into memory
// while the scan works on what it read before, and the scan's reads take the bytes from there.
//
// Every byte handed out is one the device delivered for that offset; a read the read-ahead cannot
// serve goes to the device, and a range read that way is not read ahead any more, so a byte is
// read from the device once as long as the scan reads what it announced. Memory stays bounded:
// at most MaxHeldBytes read ahead and not yet taken, at most MaxAnnouncedBytes announced and not
// yet read (later hints are dropped: they are only hints).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vellimar {

class ReadAhead {
public:
    // Reads `count` bytes at `offset` from the device as RawDevice::ReadAt does; may be called
    // from the read-ahead's thread and the scan's at once.
    using Reader = std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)>;

    static constexpr std::size_t PieceBytes = std::size_t{1} << 20;
    static constexpr std::size_t MaxHeldBytes = std::size_t{16} << 20;
    static constexpr std::uint64_t MaxAnnouncedBytes = std::uint64_t{256} << 20;
    static constexpr std::size_t MaxAnnouncedRanges = 4096;

    // `size`: the medium's size in bytes; nothing past it is read ahead (0: nothing is).
    ReadAhead(Reader read, std::uint64_t size);
    // Waits for a piece being read, then ends the thread.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Bytes [offset, offset + count) will be read soon.
    void Announce(std::uint64_t offset, std::size_t count);

    // As RawDevice::ReadAt: the bytes read ahead where they are, the device for the rest.
    bool Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count);

private:
    struct Range {
        std::uint64_t Begin;
        std::uint64_t End;
    };
    struct Piece {
        std::uint64_t Begin = 0;
        std::uint64_t End = 0;
        std::uint64_t Order = 0; // pieces are read in the order they were announced
        std::vector<std::uint8_t> Bytes;
        // The span handed out so far; the piece is let go once it covers the whole piece.
        std::uint64_t TakenBegin = 0;
        std::uint64_t TakenEnd = 0;
    };

    void Run();
    void StartThread(); // under lock_
    // No longer read ahead: [begin, end) is read from the device by the scan itself. True when
    // some of it had been announced.
    bool Forget(std::uint64_t begin, std::uint64_t end); // under lock_
    // Lets the oldest piece go when the scan has gone on past it (taken bytes of a later piece, or
    // read bytes announced later from the device): it skipped it. Only when room is needed.
    bool DropSkipped(); // under lock_

    Reader read_;
    std::uint64_t size_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Range> announced_;
    std::uint64_t announcedBytes_ = 0;
    std::list<Piece> held_;
    std::size_t heldBytes_ = 0; // held_ and the piece being read
    bool reading_ = false;      // a piece [readingBegin_, readingEnd_) is being read
    std::uint64_t readingBegin_ = 0;
    std::uint64_t readingEnd_ = 0;
    std::uint64_t nextOrder_ = 0;
    std::uint64_t lastTakenOrder_ = 0; // pieces of a lower order were skipped (0: none yet)
    bool ending_ = false;
    bool started_ = false;
    std::thread thread_;
};

} // namespace vellimar
