// A folder read from a failing card: around the sectors that cannot be read (Volume::ReadAround),
// so that only the entries in them are lost. The bytes of those sectors are filled with an entry
// that every walk of the folder passes over (`filler`, one 32-byte entry of the file system's own):
// zeros there would read as the folder's end, and the entries after them would be lost too.
#pragma once

#include "filesystems/FileSystem.h"

#include <array>
#include <cstdint>

namespace vellimar {

class Volume;

using FolderFiller = std::array<std::uint8_t, 32>;

struct FolderRead {
    bool Read = false;      // some of it was read (false: none, or the card is gone)
    bool FirstLost = false; // its first sector could not be read
};

// Reads `bytes` from `sector` into `into`.
FolderRead ReadFolderSectors(Volume& volume, std::uint64_t sector, std::uint8_t* into, std::int64_t bytes,
                             const FolderFiller& filler);
// Reads the listed clusters, in order, into `out` (clusters.size() * ClusterBytes() bytes), one
// read per run of consecutive cluster numbers.
FolderRead ReadFolderClusters(Volume& volume, const ClusterList& clusters, std::uint8_t* out,
                              const FolderFiller& filler);

} // namespace vellimar
