// Pieces of the deep scan that tests and benchmarks reach directly.
#pragma once

#include "filesystems/Volume.h"
#include "formats/Format.h"
#include "formats/jpeg/JpegHeader.h"
#include "scan/ScanHost.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <utility>

namespace vellimar::deepscan {

// Most clusters read and searched in one window.
constexpr std::int64_t WindowClusters = 32;
// ... and most bytes: 32 exFAT clusters of 128 to 256 KiB would be 4 to 8 MiB a read.
constexpr std::int64_t WindowBytes = 8 * 1024 * 1024;

// Clusters in one window for clusters of `clusterBytes`: WindowClusters, fewer where that many
// would pass WindowBytes, at least one.
inline std::int64_t WindowClustersFor(std::int64_t clusterBytes)
{
    if (clusterBytes <= 0)
        return WindowClusters;
    return std::max<std::int64_t>(1, std::min(WindowClusters, WindowBytes / clusterBytes));
}

// What the search has passed by more than this is let go from the device's cache (Volume::
// ReleaseClusters), in steps of ReleaseStepBytes: only a join reads so far back, and it reads
// such a cluster from the card again. The card's cache stays small, and letting the card go at
// the scan's end does not wait for a whole card's cache to be dropped.
constexpr std::int64_t ReleaseBehindBytes = std::int64_t{128} * 1024 * 1024;
constexpr std::int64_t ReleaseStepBytes = std::int64_t{32} * 1024 * 1024;

// Clusters of at least this many bytes are searched by their first bytes alone: where no kind's
// file can start with them (Format::MayStartWith), the rest of the cluster is not read; a window
// with a cluster that may start a file is read whole from that cluster on. On a card, reading a
// page of each 128 KiB cluster takes fewer than a thousand reads a second to keep ahead of a
// sequential read at 90 MB/s, which card readers manage; at 32 KiB it would take four times as
// many, and there the windows are read whole.
constexpr std::int64_t HeadSearchClusterBytes = 128 * 1024;
// What is read of a cluster so searched: one page.
constexpr std::int64_t HeadReadBytes = 4096;
inline bool SearchesHeads(std::int64_t clusterBytes)
{
    return clusterBytes >= HeadSearchClusterBytes;
}

// Whether a file of one of `kinds` may start with head[0, size) (Format::MayStartWith; the
// formats other than JPEG are asked whatever the kinds, as their kind shows only in more bytes).
bool MayStartFile(const std::uint8_t* head, std::size_t size, KindSet kinds);

// Most bytes a photo is read to, counted from its header cluster: a stream whose end is not
// found by then is judged as it is.
constexpr std::int64_t PhotoBytes = std::int64_t{64} * 1024 * 1024;

// A photo that does not decode to its end is re-encoded so that it opens, into at most this many
// times its own bytes as read: a header that claims a large picture over a few bytes of data would
// make megabytes of grey. One that would be more is saved as read. A camera's photo cut at its
// middle and re-encoded at full quality takes about six times its half (what the codec draws from
// the rest is dense).
constexpr std::size_t MaxReencodeGrowth = 8;
// The longest side of the picture kept as the preview of a re-encoded photo (the window shows it
// smaller still).
constexpr int PreviewSide = 1024;

// Photos judged on workers while the search goes on after them, at most: so many, holding so many
// bytes together (copies of their reads, PhotoRing). A photo whose read is larger is judged on the
// scan's thread once the verdicts before it are taken. The bytes keep a large card's deep scan
// (8 MiB windows, a 10 MB photo's read) within 64 MB and its FAT or bitmap: a 2 TB FAT32 card's
// scan held 44 MiB besides its FAT before any photo waited, and 24 MiB more took it past that. On
// the bench's photo card 16 MiB judge half as slowly again as 24 or 32 MiB, still well ahead of
// the scan's thread alone.
constexpr std::size_t MaxPendingPhotos = 16;
constexpr std::size_t MaxPendingBytes = std::size_t{16} << 20;
// A card of clusters of at most 32 KiB and at most 4 Mi of them holds small windows and a small
// table, and its scan stays within 64 MB with twice the bytes pending: with them the judging keeps
// up with a card read at 300 MB/s and more (the bench's photo card at 1000 MB/s: 3.0 s against
// 4.0 s with 16 MiB, at 300 MB/s 6.8 s against 7.4 s; peak 60 MB against 44).
constexpr std::size_t SmallCardPendingBytes = std::size_t{32} << 20;
inline std::size_t PendingBytesFor(std::int64_t clusterBytes, std::int64_t clusterCount)
{
    return clusterBytes <= 32768 && clusterCount <= (std::int64_t{1} << 22) ? SmallCardPendingBytes : MaxPendingBytes;
}
// ... and the search goes on at most this far on the card past the oldest of them, so that what it
// searched in vain after a photo that is not clean is not long to search again, and is still in the
// cache (this and a photo's read, PhotoBytes, are ReleaseBehindBytes). At 1000 MB/s the judging
// keeps up only so far ahead: the bench's photo card 2.65-2.74 s against 2.96 with 32 MiB.
constexpr std::int64_t MaxAheadBytes = std::int64_t{64} << 20;

// Bytes of the photos waiting for their verdicts, in one buffer of `capacity` bytes, taken in the
// order the photos are found and given back oldest first (or newest first, when the search gives
// its latest photos up). One buffer, allocated at the first use, rather than a buffer a photo: the
// allocator keeps much of many large buffers freed one by one.
class PhotoRing {
public:
    explicit PhotoRing(std::size_t capacity) : capacity_(capacity) {}
    // Room for `size` bytes after the newest taken; nullptr while there is none (`size` larger than
    // the capacity: never).
    std::uint8_t* Take(std::size_t size)
    {
        constexpr std::size_t Align = 64;
        if (size == 0 || size > capacity_)
            return nullptr;
        size = (size + Align - 1) / Align * Align;
        std::size_t at = 0;
        if (!pieces_.empty()) {
            const std::size_t oldest = pieces_.front().first;
            const std::size_t end = pieces_.back().first + pieces_.back().second;
            if (pieces_.back().first >= oldest) { // free: [end, capacity) and [0, oldest)
                if (capacity_ - std::min(end, capacity_) >= size)
                    at = end;
                else if (oldest >= size)
                    at = 0;
                else
                    return nullptr;
            } else if (oldest - end >= size) { // free: [end, oldest)
                at = end;
            } else {
                return nullptr;
            }
        }
        if (!bytes_)
            bytes_.reset(static_cast<std::uint8_t*>(::operator new(capacity_, std::align_val_t{Align})));
        pieces_.emplace_back(at, size);
        return bytes_.get() + at;
    }
    void GiveBackOldest()
    {
        if (!pieces_.empty())
            pieces_.pop_front();
    }
    void GiveBackNewest(std::size_t count)
    {
        for (; count > 0 && !pieces_.empty(); --count)
            pieces_.pop_back();
    }
    std::size_t Taken() const { return pieces_.size(); }
    std::size_t Capacity() const { return capacity_; }
    // Everything given back, and the memory too; later photos get `capacity` bytes.
    void SetCapacity(std::size_t capacity) noexcept
    {
        Release();
        capacity_ = capacity;
    }
    // Gives everything back, and the memory too.
    void Release() noexcept
    {
        pieces_.clear();
        bytes_.reset();
    }

private:
    struct Free {
        void operator()(std::uint8_t* p) const noexcept { ::operator delete(p, std::align_val_t{64}); }
    };
    std::size_t capacity_;
    std::unique_ptr<std::uint8_t, Free> bytes_;
    std::deque<std::pair<std::size_t, std::size_t>> pieces_; // offset and size, oldest first
};

// The first read of a photo after its header cluster; later pieces grow with what was read, until
// the photo's end is found.
constexpr std::int64_t FirstPhotoRead = std::int64_t{1} << 20;

// Searches the starts of the clusters in the first `size` bytes of `buffer`, from the cluster at
// byte `from` on, for a JPEG header (IsJpegHeader), pumping the host's events once per cluster
// tested. Returns the byte offset of the first cluster that starts with a header, or -1. The
// cluster at `from` is always tested, whatever `size` is.
std::int64_t FindJpegHeader(const std::uint8_t* buffer, std::int64_t size, std::int64_t clusterBytes,
                            ScanHost& host, std::int64_t from = 0);

// Most bytes a file of another kind is read to (a video's media data is copied, never held).
constexpr std::uint64_t FileBytes = std::uint64_t{64} << 30;

// As FindJpegHeader, for a file of any of `kinds`: the formats' header tests in the table's order,
// JPEG's first (Format::StartsInCluster over the cluster and what follows it in the buffer).
// `format` receives the format whose file starts there.
std::int64_t FindFileHeader(const std::uint8_t* buffer, std::int64_t size, std::int64_t clusterBytes, ScanHost& host,
                            std::int64_t from, KindSet kinds, const Format*& format);

// The cluster after the one that holds byte `length - 1` of a photo read from `clusters`
// (the photo's length as the decoder measured it); 0 when the length says nothing.
std::int64_t ClusterAfterPhoto(const ClusterList& clusters, std::int64_t clusterBytes, std::size_t length);

} // namespace vellimar::deepscan
