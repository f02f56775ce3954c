// Boot sector and geometry: any sector 0 ends in a clear outcome, and an accepted geometry never
// leads a read outside what it describes.
#include "volume/Volume.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    std::vector<std::uint8_t> image(data, data + size);
    image.resize(64 * 1024, 0);
    for (const char* name : {"", "FAT", "FAT32", "vfat-unknown"}) {
        Volume v(std::make_shared<MemoryDevice>(image, name));
        const std::uint8_t type = v.DetectFileSystem("fuzz");
        if (type != 16 && type != 32)
            continue;
        v.Geometry.FileSystemType = type;
        if (!v.ReadVolumeGeometry())
            continue;
        const VolumeGeometry& g = v.Geometry;
        if (g.SectorsPerCluster <= 0 || g.ClusterCount <= 0 || g.FatBytes > MaxFatBytes)
            std::abort();
        (void)v.ClusterToSector(g.ClusterCount);
        // A loaded FAT is exactly one copy, and lies on the medium: no boot sector makes the program
        // allocate more than the card holds.
        if (v.LoadFatImage() && (static_cast<std::int64_t>(v.FatImage.size()) != g.FatBytes ||
                                 v.FatImage.size() > image.size()))
            std::abort();
    }
    return 0;
}
