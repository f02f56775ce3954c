// What the sources of the ISO media format share: the box readers over bytes in memory.
#pragma once

#include "formats/isobmff/Isobmff.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellimar::isobmff {

// A big-endian number of `bytes` bytes (0, 2, 4 or 8) at p.
std::uint64_t ReadSized(const std::uint8_t* p, int bytes);

// Reads a box header at data[at, end): false when it does not fit there.
bool BoxAt(const std::uint8_t* data, std::size_t at, std::size_t end, Box& box);

// The children of a container fill it exactly (a few zero bytes may close a QuickTime one).
bool Children(const std::uint8_t* data, std::size_t from, std::size_t end, std::vector<Box>& out);

} // namespace vellimar::isobmff
