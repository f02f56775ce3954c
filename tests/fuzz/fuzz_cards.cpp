// A whole card as the fuzzer makes it: its bytes at the medium's start and again at 1 MiB (where a
// card's volume usually starts), zeros elsewhere. The partition table, the boot-sector search and
// the rebuilt geometry each end in a clear outcome within the medium, and whatever opens is a volume
// the scans can use; a medium that holds none opens raw.
#include "filesystems/GeometryRebuild.h"
#include "filesystems/OpenVolume.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace vellimar;

constexpr std::uint64_t Second = 1024 * 1024;

class TwiceMedium final : public RawDevice {
public:
    TwiceMedium(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
    {
        std::memset(buffer, 0, count);
        for (const std::uint64_t base : {std::uint64_t{0}, Second}) {
            const std::uint64_t from = std::max(offset, base);
            const std::uint64_t to = std::min<std::uint64_t>(offset + count, base + bytes_.size());
            if (from < to)
                std::memcpy(buffer + (from - offset), bytes_.data() + (from - base), to - from);
        }
        return true;
    }
    std::string FileSystemName() override { return {}; }
    std::uint64_t SizeBytes() override { return Second + bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto medium = std::make_shared<TwiceMedium>(data, size);
    const std::uint64_t mediumBytes = medium->SizeBytes();
    const ReadMedium read = [&medium](std::uint64_t offset, std::uint8_t* out, std::size_t count) {
        return medium->ReadAt(offset, out, count);
    };

    const PartitionTable table = ReadPartitionTable(read, mediumBytes);
    if (table.Partitions.size() > MaxPartitions)
        std::abort();
    std::vector<std::uint64_t> starts;
    for (const PartitionEntry& p : table.Partitions) {
        if (p.FirstByte >= mediumBytes || p.Bytes == 0)
            std::abort();
        starts.push_back(p.FirstByte);
    }

    const FoundBoot found = SearchBootSector(read, mediumBytes, starts);
    if (found.Type != 0 && (found.Offset < 0 || static_cast<std::uint64_t>(found.Offset) >= mediumBytes ||
                            found.BootSector.size() > 4096))
        std::abort();

    // A rebuilt geometry is one its own boot sector check accepts.
    const RebuiltVolume rebuilt = RebuildGeometry(read, mediumBytes);
    if (rebuilt.Boot.Type != 0 &&
        (rebuilt.Boot.BootSector.size() != 512 || FatBootType(rebuilt.Boot.BootSector.data(), 512) == 0))
        std::abort();

    Volume volume(medium);
    OpenResult open = OpenVolume(volume, "fuzz");
    if (open.Status == OpenStatus::NoFileSystem || open.Status == OpenStatus::BadBootSector)
        OpenRawMedium(volume, open);
    if (open.Opened()) {
        const VolumeGeometry& g = volume.Geometry;
        if (g.SectorSize <= 0 || g.SectorsPerCluster <= 0 || g.ClusterCount <= 0 || g.FatBytes > MaxFatBytes ||
            static_cast<std::uint64_t>(volume.TableBytes()) > mediumBytes)
            std::abort();
        (void)volume.LastClusterOnMedium();
        (void)volume.IsClusterFree(g.ClusterCount);
    }
    return 0;
}
