// The boot sector alone (FAT and exFAT), fast: the first byte picks the name the system gives the
// file system, the rest is the volume's first 8 KiB. Any sector ends in a clear outcome, and an
// accepted geometry is one the scans can use. fuzz_geometry goes on to the tables.
#include "filesystems/Volume.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    if (size < 1)
        return 0;
    static const char* const names[] = {"", "FAT", "FAT32", "exFAT", "vfat-unknown"};
    std::vector<std::uint8_t> image(data + 1, data + size);
    image.resize(8 * 1024, 0);
    Volume v(std::make_shared<MemoryDevice>(std::move(image), names[data[0] % 5]));
    const std::uint8_t type = v.DetectFileSystem("fuzz");
    if (!IsReadableFileSystem(type))
        return 0;
    v.Geometry.FileSystemType = type;
    if (!v.ReadVolumeGeometry())
        return 0;
    const VolumeGeometry& g = v.Geometry;
    if (g.SectorSize <= 0 || g.SectorsPerCluster <= 0 || g.ClusterCount <= 0 || g.FatBytes > MaxFatBytes ||
        g.ClusterBytes() <= 0 || (v.IsExFat() && g.ClusterBytes() > std::int64_t{32} * 1024 * 1024))
        std::abort();
    (void)v.ClusterToSector(g.ClusterCount);
    (void)v.LastClusterOnMedium();
    return 0;
}
