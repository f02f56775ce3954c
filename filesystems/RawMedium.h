// The medium read without a file system, for a card none could be had of: every sector a cluster
// of its own (cluster 2 is the first sector), every cluster free, no folders. Only the deep scan
// runs over it, and it judges what it finds by the files' own structure as on any card.
#pragma once

#include "filesystems/FileSystem.h"

namespace vellimar {

const FileSystem& RawMediumOf();

// Most sectors the raw medium numbers: cluster numbers stay within 32 bits (2 TiB of 512-byte sectors).
constexpr std::int64_t MaxRawSectors = 0xFFFFFFF0ll - 2;

} // namespace vellimar
