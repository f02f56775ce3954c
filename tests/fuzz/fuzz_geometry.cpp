// Boot sector and geometry (FAT and exFAT): any sector 0 ends in a clear outcome, and an accepted geometry never
// leads a read outside what it describes.
#include "filesystems/Volume.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    std::vector<std::uint8_t> image(data, data + size);
    image.resize(64 * 1024, 0);
    for (const char* name : {"", "FAT", "FAT32", "exFAT", "vfat-unknown"}) {
        Volume v(std::make_shared<MemoryDevice>(image, name));
        const std::uint8_t type = v.DetectFileSystem("fuzz");
        if (!IsReadableFileSystem(type))
            continue;
        // The probe's name stands: an exFAT name never comes back as FAT and the other way round.
        const std::string probed = name;
        if ((probed == "FAT" || probed == "FAT32" || probed == "exFAT") && (probed == "exFAT") != (type == FsExFat))
            std::abort();
        v.Geometry.FileSystemType = type;
        if (!v.ReadVolumeGeometry())
            continue;
        const VolumeGeometry& g = v.Geometry;
        if (g.SectorsPerCluster <= 0 || g.ClusterCount <= 0 || g.FatBytes > MaxFatBytes)
            std::abort();
        (void)v.ClusterToSector(g.ClusterCount);
        // A loaded FAT is exactly one copy, and lies on the medium: no boot sector makes the program
        // allocate more than the card holds.
        if (v.LoadFatImage() && (v.TableBytes() != g.FatBytes || static_cast<std::uint64_t>(v.TableBytes()) > image.size()))
            std::abort();
        // exFAT: a loaded bitmap has a bit for every cluster and was read from the medium.
        if (v.IsExFat() && v.TableBytes() > 0 &&
            (v.AllocationBitmap.size() != static_cast<std::size_t>((g.ClusterCount - 1 + 7) / 8) ||
             v.AllocationBitmap.size() > image.size()))
            std::abort();
        // The same table held as bits, its entries read on demand, answers as the whole one does.
        if (v.TableBytes() > 0) {
            Volume bits(std::make_shared<MemoryDevice>(image, name));
            bits.Geometry = g;
            bits.DrivePath = "fuzz";
            bits.ExFatClusterCount = v.ExFatClusterCount;
            bits.ActiveFat = v.ActiveFat;
            bits.WholeTableBytes = 0;
            if (!bits.LoadFatImage() || bits.TableBytes() != v.TableBytes() ||
                bits.AllocationBitmap != v.AllocationBitmap)
                std::abort();
            ClusterList a, b;
            for (std::int64_t c = -1; c < v.FatEntryCount() + 2 && c < 100; ++c) {
                const FatEntry x = v.EntryOf(c), y = bits.EntryOf(c);
                if (x.Kind != y.Kind || x.Next != y.Next || v.IsClusterFree(c) != bits.IsClusterFree(c) ||
                    v.FollowChain(c, a) != bits.FollowChain(c, b) || a != b)
                    std::abort();
            }
            if (v.FreeClustersFrom(2, 300) != bits.FreeClustersFrom(2, 300))
                std::abort();
        }
        if (v.IsExFat() && g.ClusterBytes() > std::int64_t{32} * 1024 * 1024)
            std::abort();
    }
    return 0;
}
