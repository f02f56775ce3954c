// The test for a JPEG header at a cluster's start, without decoding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellimar {

// The header test at byte p of bytes[0, size): bytes p+6 .. p+9 spell "JFIF" or "EXIF" (ASCII
// case ignored), or a start-of-image marker is followed by a well-formed marker segment (APP0 to
// APP15, DQT, DHT, SOF, DRI, COM) whose length stays inside the cluster, which starts at p and is
// `clusterBytes` long (0: up to `size`). A photo whose first segment is quantisation tables, XMP
// or an ICC profile passes as well as a JFIF or Exif one.
bool IsJpegHeader(const std::uint8_t* bytes, std::size_t size, std::size_t p, std::size_t clusterBytes = 0);

// Whether IsJpegHeader can pass at the start of bytes[0, size), whatever follows them: bytes 6 .. 9
// spell "JFIF" or "EXIF", or the first three are a start-of-image marker and the next marker's
// first byte. Looks at the first 10 bytes at most.
bool MayBeJpegHeader(const std::uint8_t* bytes, std::size_t size);

} // namespace vellimar
