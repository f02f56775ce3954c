/*
 * Serves reads of a slice by clipping each range to the slice and to the medium's first byte, then
 * passing the rest on at medium offsets. OnMedium does that arithmetic for reads, prefetches and
 * releases alike. A read is built in layers: zeros, then the medium's bytes, then the overlay, so
 * the order of these steps decides which bytes win.
 */
#include "volume/SliceDevice.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vellimar {

SliceDevice::SliceDevice(RawDevice& medium, std::int64_t start, std::uint64_t length, std::vector<std::uint8_t> overlay)
    : medium_(medium), start_(start), length_(length), overlay_(std::move(overlay))
{
}

// False means there is nothing to ask of the medium, not that something failed. `skipped` is how
// many leading bytes fall before the medium: with a start of -512 and no length, 1024 bytes from
// offset 0 give skipped 512, from 0 and bytes 512. The medium's own end is not checked here.
bool SliceDevice::OnMedium(std::uint64_t offset, std::uint64_t count, std::uint64_t& from, std::uint64_t& bytes,
                           std::uint64_t& skipped) const
{
    from = 0;
    bytes = 0;
    skipped = 0;
    if (length_ != 0) {
        if (offset >= length_)
            return false;
        count = std::min(count, length_ - offset);
    }
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The sums below are signed, so offset plus count must fit in 63 bits.
    if (offset > limit || count > limit - offset)
        return false;
    const std::int64_t first = start_ + static_cast<std::int64_t>(offset);
    const std::int64_t end = first + static_cast<std::int64_t>(count);
    if (end <= 0)
        return false;
    skipped = first < 0 ? static_cast<std::uint64_t>(-first) : 0;
    from = static_cast<std::uint64_t>(std::max<std::int64_t>(first, 0));
    bytes = static_cast<std::uint64_t>(end) - from;
    return bytes > 0;
}

bool SliceDevice::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)
{
    // What lies before the medium or past the slice reads as zeros, as past the end of a medium.
    std::memset(buffer, 0, count);
    std::uint64_t from = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;
    if (OnMedium(offset, count, from, bytes, skipped) &&
        !medium_.ReadAt(from, buffer + skipped, static_cast<std::size_t>(bytes)))
        return false;
    // The overlay goes last to cover what the medium returned. Checking `offset` first keeps the
    // subtraction from wrapping: 100 bytes from offset 500 take 12 from a 512-byte overlay.
    if (offset < overlay_.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, overlay_.size() - offset));
        std::memcpy(buffer, overlay_.data() + offset, n);
    }
    return true;
}

std::uint64_t SliceDevice::SizeBytes()
{
    const std::uint64_t medium = medium_.SizeBytes();
    if (medium == 0)
        return length_;
    // A negative start adds the lost leading bytes to the size: a medium of 10,000 bytes gives
    // 10,512 for a start of -512, and 5,904 for a start of 4,096.
    const std::int64_t available = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                       medium, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) -
                                   start_;
    if (available <= 0)
        return 0;
    const std::uint64_t onMedium = static_cast<std::uint64_t>(available);
    return length_ == 0 ? onMedium : std::min(onMedium, length_);
}

void SliceDevice::Prefetch(std::uint64_t offset, std::size_t count)
{
    std::uint64_t from = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;
    // No buffer is filled here, so `skipped` plays no part.
    if (OnMedium(offset, count, from, bytes, skipped))
        medium_.Prefetch(from, static_cast<std::size_t>(bytes));
}

void SliceDevice::Release(std::uint64_t offset, std::uint64_t count)
{
    std::uint64_t from = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;
    if (OnMedium(offset, count, from, bytes, skipped))
        medium_.Release(from, bytes);
}

} // namespace vellimar
