// FAT load and chain walks over any table (FAT12, FAT16, FAT32, exFAT): every walk ends, within the
// table's entry count.
#include "filesystems/Volume.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    // Two bytes of cluster count and at least two of table.
    if (size < 4)
        return 0;
    for (std::uint8_t fs : {FsFat12, FsFat16, FsFat32, FsExFat}) {
        Volume v(std::make_shared<MemoryDevice>(std::vector<std::uint8_t>()));
        v.Geometry.FileSystemType = fs;
        // Little-endian, so at most 65535: bytes 0x00 0x20 give 8192, whatever the length of the
        // table after them.
        v.Geometry.ClusterCount = data[0] | data[1] << 8;
        v.FatImage.assign(data + 2, data + size);
        ClusterList chain;
        const std::int64_t entries = v.FatEntryCount();
        // With 10 entries the starts run from -1 to 11, past both ends of the table; the cap of 64
        // bounds the work on a large one.
        for (std::int64_t start = -1; start < entries + 2 && start < 64; ++start) {
            v.FollowChain(start, chain);
            // A chain longer than the entry count must hold a repeated or out-of-range cluster.
            if (static_cast<std::int64_t>(chain.size()) > entries)
                std::abort();
            (void)v.EntryOf(start);
            (void)v.IsClusterFree(start);
        }
        const ClusterList free = v.FreeClustersFrom(2, 100);
        for (std::uint32_t c : free)
            if (!v.IsClusterFree(c) || c > v.Geometry.ClusterCount)
                std::abort();
    }
    return 0;
}
