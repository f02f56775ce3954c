// exFAT folders found by their own bytes, where nothing leads to them any more (a card formatted
// again keeps its old folders' clusters). An exFAT folder has no "." entry naming its cluster: a
// cluster of one holds entry sets, each with a checksum over its entries and a hash of its name,
// which other bytes match by chance about once in 2^32. Pure over bytes; nothing here reads the disk.
#pragma once

#include "filesystems/exfat/ExFatEntries.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellimar::exfat {

// An entry set met in a folder cluster, and its place there.
struct FoundSet {
    std::size_t Offset = 0; // bytes from the cluster's start
    EntrySet Set;
};

struct FolderCluster {
    std::vector<FoundSet> Sets; // the whole sets, in the cluster's order
    bool EndMark = false;       // the folder's end lies in this cluster
};

// Whether the `size` bytes of one cluster are a cluster of an exFAT folder other than the root:
// every entry up to the end mark is one a folder holds (File sets, live or deleted, their
// secondary entries, vendor entries), at least one set is whole (its checksum matches, and its
// name hash where the name's upper case is known here) and none is live with a wrong checksum.
// A set begun in the folder's cluster before (its secondary entries first) or running on into the
// next one is passed over. `out` receives the whole sets (none when false).
bool IsFolderCluster(const std::uint8_t* bytes, std::size_t size, FolderCluster& out);

} // namespace vellimar::exfat
