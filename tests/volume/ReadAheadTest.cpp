// The read-ahead a device without the system's own (Windows) keeps in front of the scan: reads
// through announced and unannounced bytes give the medium's bytes, each announced byte comes from
// the medium once, bytes read ahead are taken without the medium, a failed read is never passed on
// as bytes, and what is held stays within its bound.
#include "volume/ReadAhead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace vellimar {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// A medium in memory that counts how often each byte was read from it.
class CountingMedium {
public:
    explicit CountingMedium(std::size_t size) : bytes_(size), reads_(size)
    {
        std::uint32_t x = 12345;
        for (std::uint8_t& b : bytes_) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
    }

    ReadAhead::Reader Reader()
    {
        return [this](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
            std::unique_lock<std::mutex> hold(lock_);
            if (Refuse || (FailFrom < offset + count && offset < FailTo))
                return false;
            const std::size_t end = std::min<std::size_t>(bytes_.size(), offset + count);
            for (std::size_t i = offset; i < end; ++i)
                ++reads_[i];
            if (offset < end)
                std::memcpy(buffer, bytes_.data() + offset, end - offset);
            served_ += end > offset ? end - offset : 0;
            mostServedAhead_ = std::max<std::int64_t>(mostServedAhead_, static_cast<std::int64_t>(served_) - Taken);
            changed_.notify_all();
            return true;
        };
    }

    // Waits (at most a minute: a failure, not a measure) until the medium has served `bytes`.
    bool WaitServed(std::size_t bytes)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::minutes(1), [&] { return served_ >= bytes; });
    }

    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    std::int64_t MostServedAhead()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        return mostServedAhead_;
    }
    int ReadsOf(std::size_t i)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        return reads_[i];
    }

    std::uint64_t FailFrom = 1, FailTo = 0; // reads touching [FailFrom, FailTo) fail
    std::atomic<bool> Refuse{false};         // every read fails (a card pulled)
    std::atomic<std::int64_t> Taken{0};      // bytes the test has read through the read-ahead

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<int> reads_;
    std::size_t served_ = 0;
    std::int64_t mostServedAhead_ = 0; // most bytes served and not yet taken
    std::mutex lock_;
    std::condition_variable changed_;
};

bool ReadsAsTheMedium(ReadAhead& ahead, CountingMedium& medium, std::uint64_t offset, std::size_t count)
{
    std::vector<std::uint8_t> got(count, 0xEE);
    if (!ahead.Read(offset, got.data(), count))
        return false;
    medium.Taken += static_cast<std::int64_t>(count);
    return std::equal(got.begin(), got.end(), medium.Bytes().begin() + static_cast<std::ptrdiff_t>(offset));
}

TEST(ReadAhead, ReadsThroughAnnouncedAndOtherBytesGiveTheMediumsBytesEachAnnouncedByteReadOnce)
{
    CountingMedium medium(40 * MiB);
    ReadAhead ahead(medium.Reader(), medium.Bytes().size());
    // Runs of clusters as a copy announces them: contiguous, with gaps, one across a piece's end.
    struct Run {
        std::uint64_t Offset;
        std::size_t Count;
    };
    const Run runs[] = {{1 * MiB, 3 * MiB + 4096}, {5 * MiB, 32768}, {5 * MiB + 65536, 2 * MiB}, {9 * MiB + 7, 5000}};
    for (const Run& r : runs)
        ahead.Announce(r.Offset, r.Count);
    // Read in pieces that do not match the read-ahead's, with an unannounced read between.
    for (const Run& r : runs) {
        std::size_t done = 0;
        std::size_t step = 12345;
        while (done < r.Count) {
            const std::size_t n = std::min(step, r.Count - done);
            ASSERT_TRUE(ReadsAsTheMedium(ahead, medium, r.Offset + done, n)) << r.Offset + done;
            done += n;
            step = step * 3 % (700 * 1024) + 512;
        }
        ASSERT_TRUE(ReadsAsTheMedium(ahead, medium, 20 * MiB, 4096)) << "a read nobody announced";
    }
    for (const Run& r : runs)
        for (std::uint64_t i = r.Offset; i < r.Offset + r.Count; i += 511)
            ASSERT_EQ(medium.ReadsOf(static_cast<std::size_t>(i)), 1) << "byte " << i;
    // Twice the same bytes: the second read is the medium's too.
    ASSERT_TRUE(ReadsAsTheMedium(ahead, medium, 1 * MiB, 8192));
}

TEST(ReadAhead, BytesReadAheadAreTakenWithoutTheMedium)
{
    CountingMedium medium(8 * MiB);
    ReadAhead ahead(medium.Reader(), medium.Bytes().size());
    ahead.Announce(2 * MiB, 3 * MiB);
    ASSERT_TRUE(medium.WaitServed(3 * MiB)) << "nothing was read ahead";
    medium.Refuse = true; // from here on the medium gives nothing
    EXPECT_TRUE(ReadsAsTheMedium(ahead, medium, 2 * MiB, 3 * MiB));
    // Past what was read ahead the medium is asked, and its failure is the read's.
    std::vector<std::uint8_t> more(4096);
    EXPECT_FALSE(ahead.Read(5 * MiB, more.data(), more.size()));
}

TEST(ReadAhead, AFailedReadAheadIsNeverPassedOnAsBytes)
{
    CountingMedium medium(8 * MiB);
    medium.FailFrom = 3 * MiB;
    medium.FailTo = 3 * MiB + 1;
    ReadAhead ahead(medium.Reader(), medium.Bytes().size());
    ahead.Announce(2 * MiB, 4 * MiB);
    ASSERT_TRUE(medium.WaitServed(2 * MiB)) << "the readable pieces were not read ahead";
    std::vector<std::uint8_t> got(4 * MiB);
    EXPECT_FALSE(ahead.Read(2 * MiB, got.data(), got.size())) << "the bad byte's read must fail";
    EXPECT_TRUE(ReadsAsTheMedium(ahead, medium, 2 * MiB, 1 * MiB));
    EXPECT_TRUE(ReadsAsTheMedium(ahead, medium, 4 * MiB, 2 * MiB));
}

TEST(ReadAhead, HoldsAtMostItsBoundAheadAndNothingPastTheEnd)
{
    const std::size_t size = 24 * MiB + 1000; // the medium ends inside a piece
    CountingMedium medium(size);
    ReadAhead ahead(medium.Reader(), size);
    ahead.Announce(0, 2 * size); // runs past the end
    for (std::uint64_t at = 0; at < size; at += 256 * 1024) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(256 * 1024, size - at));
        ASSERT_TRUE(ReadsAsTheMedium(ahead, medium, at, n)) << at;
    }
    EXPECT_LE(medium.MostServedAhead(), static_cast<std::int64_t>(ReadAhead::MaxHeldBytes + ReadAhead::PieceBytes));
    // A read running past the end leaves the rest as it was, as the medium's own read does.
    std::vector<std::uint8_t> tail(8192, 0xEE);
    ASSERT_TRUE(ahead.Read(size - 1000, tail.data(), tail.size()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 1000, medium.Bytes().end() - 1000));
    EXPECT_TRUE(std::all_of(tail.begin() + 1000, tail.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST(ReadAhead, PiecesTheScanWentPastMakeRoomForTheNext)
{
    CountingMedium medium(32 * MiB);
    ReadAhead ahead(medium.Reader(), medium.Bytes().size());
    // A copy given up: its announced bytes are never read, and fill what may be held.
    ahead.Announce(0, ReadAhead::MaxHeldBytes);
    ASSERT_TRUE(medium.WaitServed(ReadAhead::MaxHeldBytes));
    // The next copy's bytes are still read ahead once the scan takes some of them.
    ahead.Announce(20 * MiB, 8 * MiB);
    ASSERT_TRUE(ReadsAsTheMedium(ahead, medium, 20 * MiB, 1 * MiB));
    ASSERT_TRUE(medium.WaitServed(ReadAhead::MaxHeldBytes + 8 * MiB)) << "the read-ahead stalled";
    medium.Refuse = true;
    EXPECT_TRUE(ReadsAsTheMedium(ahead, medium, 21 * MiB, 7 * MiB));
}

} // namespace
} // namespace vellimar
