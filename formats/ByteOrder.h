// A file's byte order, chosen once per file, over the readers of volume/Bytes.h.
#pragma once

#include "volume/Bytes.h"

#include <cstdint>

namespace vellimar::bytes {

// Big-endian ("MM") or little-endian ("II") reads, chosen once per file.
struct Order {
    bool Big = false;
    std::uint16_t U16(const std::uint8_t* p) const { return static_cast<std::uint16_t>(Big ? Be16(p) : Le16(p)); }
    std::uint32_t U32(const std::uint8_t* p) const { return Big ? Be32(p) : Le32(p); }
};

inline bool Is4(const std::uint8_t* p, const char* want)
{
    return p[0] == static_cast<std::uint8_t>(want[0]) && p[1] == static_cast<std::uint8_t>(want[1]) &&
           p[2] == static_cast<std::uint8_t>(want[2]) && p[3] == static_cast<std::uint8_t>(want[3]);
}

} // namespace vellimar::bytes
