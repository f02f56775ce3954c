// The in-memory volume, the same on every platform.
#include "volume/Device.h"

#include <algorithm>
#include <cstring>

namespace vellimar {

bool MemoryDevice::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)
{
    if (offset >= bytes_.size())
        return true; // past the end: nothing delivered, like a short read
    const std::size_t n = std::min<std::uint64_t>(count, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return true;
}

} // namespace vellimar
