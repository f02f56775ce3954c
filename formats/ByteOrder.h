// Integers in a file's byte order, read from byte spans (never by casting a buffer).
#pragma once

#include <cstdint>

namespace vellimar::bytes {

inline std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t Be32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t Be64(const std::uint8_t* p) { return (std::uint64_t{Be32(p)} << 32) | Be32(p + 4); }
inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[1] << 8) | p[0]); }
inline std::uint32_t Le32(const std::uint8_t* p)
{
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// Big-endian ("MM") or little-endian ("II") reads, chosen once per file.
struct Order {
    bool Big = false;
    std::uint16_t U16(const std::uint8_t* p) const { return Big ? Be16(p) : Le16(p); }
    std::uint32_t U32(const std::uint8_t* p) const { return Big ? Be32(p) : Le32(p); }
};

inline bool Is4(const std::uint8_t* p, const char* want)
{
    return p[0] == static_cast<std::uint8_t>(want[0]) && p[1] == static_cast<std::uint8_t>(want[1]) &&
           p[2] == static_cast<std::uint8_t>(want[2]) && p[3] == static_cast<std::uint8_t>(want[3]);
}

} // namespace vellimar::bytes
