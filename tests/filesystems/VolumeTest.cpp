/*
 * Checks Volume from boot sector to file data: detecting the file system, deriving geometry,
 * loading the FAT, walking chains, and reading sectors or clusters. Many tests build a boot sector
 * from BootFields in a zeroed memory image, while others set the geometry or FatImage by hand or
 * use real card images made by CardBuilder. The order in a full run is DetectFileSystem,
 * ReadVolumeGeometry, LoadFatImage, then chains and reads, because each step uses Geometry fields
 * filled by the one before. Small RawDevice subclasses stand in for hardware and record or refuse
 * requests, so the tests can also see how the device was used.
 */
#include "filesystems/OpenVolume.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>

using namespace vellimar;
using namespace vellimar::testing;
namespace fs = std::filesystem;

namespace {

// A device that answers only reads of a whole number of `unit` bytes at aligned offsets, like a
// 4K-native card reader; it counts the reads it was asked for.
class UnitDevice : public RawDevice {
public:
    UnitDevice(std::vector<std::uint8_t> bytes, std::size_t unit, std::string fsName = {})
        : inner_(std::move(bytes)), unit_(unit), fsName_(std::move(fsName)) {}
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
    {
        // Counted before the alignment check, so refused reads count too; the sector size probe
        // test relies on this to see each attempt.
        ++reads;
        if (offset % unit_ != 0 || count % unit_ != 0)
            return false;
        return inner_.ReadAt(offset, buffer, count);
    }
    std::string FileSystemName() override { return fsName_; }
    int reads = 0;

private:
    MemoryDevice inner_;
    std::size_t unit_;
    std::string fsName_;
};

// Returns a zeroed image with the boot sector at its start, so FAT entries outside the boot sector
// read as free until a test writes them. The image must be at least as long as the boot sector,
// since the copy does not check the room.
std::vector<std::uint8_t> ImageWithBoot(const BootFields& f, std::size_t sectorSize, std::size_t bytes)
{
    std::vector<std::uint8_t> image(bytes, 0);
    const std::vector<std::uint8_t> boot = MakeBootSector(f, sectorSize);
    std::copy(boot.begin(), boot.end(), image.begin());
    return image;
}

// Sets the type by hand instead of calling DetectFileSystem, because ReadVolumeGeometry takes
// Geometry.FileSystemType as input. The path is just a label here: the device is already attached,
// so nothing named "card" needs to exist.
Volume VolumeOver(std::vector<std::uint8_t> image, std::uint8_t fsType)
{
    Volume v(std::make_shared<MemoryDevice>(std::move(image)));
    v.DrivePath = "card";
    v.Geometry.FileSystemType = fsType;
    return v;
}

} // namespace

// The root area starts after the reserved sectors and both FATs: 32 + 2 * 100 = 232. On FAT32 that
// is also where cluster 2 begins, so cluster 5 lies at 232 + (5 - 2) * 8 = 256. ClusterCount is
// the whole volume divided by the cluster size, 20000 / 8 = 2500, without taking off the reserved
// sectors and FATs.
TEST(Geometry, WorkedExampleFat32)
{
    BootFields f;
    f.FatType = 32;
    f.ReservedSectors = 32;
    f.FatCount = 2;
    f.SectorsPerFat = 100;
    f.SectorsPerCluster = 8;
    f.RootEntries = 0;
    f.TotalSectors = 20000;
    // The image holds 128 sectors although the boot sector claims 20000; the geometry is still
    // accepted, since it is worked out from the boot sector's figures. The limit of the medium
    // shows up later, in LoadFatImage and LastClusterOnMedium.
    Volume v = VolumeOver(ImageWithBoot(f, 512, 64 * 1024), 32);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    EXPECT_EQ(v.Geometry.SectorSize, 512);
    EXPECT_EQ(v.Geometry.FirstRootSector, 232);
    EXPECT_EQ(v.Geometry.RootDirSectors, 8); // one cluster on FAT32
    EXPECT_EQ(v.ClusterToSector(5), 256);
    EXPECT_EQ(v.ClusterToSector(2), 232);
    EXPECT_EQ(v.Geometry.ClusterCount, 20000 / 8);
    EXPECT_EQ(v.Geometry.FatBytes, 100 * 512);
}

// FAT16 has a fixed root directory between the FATs and the data, so cluster 2 is pushed back by
// it. The root starts at 1 + 2 * 245 = 491, its 512 entries of 32 bytes fill 512 * 32 / 512 = 32
// sectors, and the data begins at 491 + 32 = 523.
TEST(Geometry, WorkedExampleFat16)
{
    BootFields f;
    f.FatType = 16;
    f.ReservedSectors = 1;
    f.FatCount = 2;
    f.SectorsPerFat = 245;
    f.RootEntries = 512;
    f.SectorsPerCluster = 32;
    f.TotalSectors = 2000000;
    Volume v = VolumeOver(ImageWithBoot(f, 512, 64 * 1024), 16);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    EXPECT_EQ(v.Geometry.FirstRootSector, 491);
    EXPECT_EQ(v.Geometry.RootDirSectors, 32);
    EXPECT_EQ(v.ClusterToSector(2), 523);
}

// With no total in the boot sector the size is estimated from what the FAT can address. Here that
// is 32 * 512 * 4 = 65536 sectors, less two FATs of 32 sectors and 4 reserved ones, which gives
// 65468.
TEST(Geometry, Fat16TotalEstimatedWhen32BitFieldIsZero)
{
    BootFields f;
    f.FatType = 16;
    f.ReservedSectors = 4;
    f.SectorsPerFat = 32;
    f.TotalSectors = 0;
    Volume v = VolumeOver(ImageWithBoot(f, 512, 64 * 1024), 16);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    EXPECT_EQ(v.Geometry.TotalSectors, 32 * 512 * 4 - (32 * 2 + 4));
}

TEST(Geometry, ZeroSectorsPerClusterFallsBackToReservedCount)
{
    for (int fat : {16, 32}) {
        BootFields f;
        f.FatType = fat;
        f.SectorsPerCluster = 0;
        f.ReservedSectors = 32;
        f.TotalSectors = 100000;
        Volume v = VolumeOver(ImageWithBoot(f, 512, 64 * 1024), static_cast<std::uint8_t>(fat));
        ASSERT_TRUE(v.ReadVolumeGeometry()) << fat;
        // The fallback differs by type: FAT32 takes the reserved count as it is, 32, while FAT16
        // takes twice that, 64.
        EXPECT_EQ(v.Geometry.SectorsPerCluster, fat == 16 ? 64 : 32);
    }
}

// Boot sectors that cannot describe a volume are refused (the run then reports a reading error)
// instead of dividing by zero or sizing a read from nonsense.
TEST(Geometry, RefusesBootSectorsThatDescribeNoVolume)
{
    // Each case edits the default fields so that one figure becomes impossible. For example, 100
    // sectors at 128 per cluster give 100 / 128 = 0 clusters, and an estimate from a FAT of 0
    // sectors less 9 reserved ones falls below zero.
    struct Case {
        const char* name;
        int fat;
        std::function<void(BootFields&)> edit;
    };
    const std::vector<Case> cases = {
        {"no cluster size even after the fallback", 16,
         [](BootFields& f) { f.SectorsPerCluster = 0; f.ReservedSectors = 0; }},
        {"no clusters", 32, [](BootFields& f) { f.SectorsPerCluster = 128; f.TotalSectors = 100; }},
        {"negative estimated total", 16, [](BootFields& f) { f.TotalSectors = 0; f.SectorsPerFat = 0; f.ReservedSectors = 9; }},
        {"FAT beyond the volume", 32, [](BootFields& f) { f.TotalSectors = 5000; f.SectorsPerFat = 6000; }},
        {"huge FAT", 32, [](BootFields& f) { f.TotalSectors = 0xFFFFFFFF; f.SectorsPerFat = 0x7FFFFFFF; }},
        // A 0 sectors-per-cluster byte falls back to the reserved count: 65535 reserved sectors
        // would make 32 MiB (FAT32) or 64 MiB (FAT16) clusters, and the deep scan reads 32 of them.
        {"FAT16 fallback cluster of 64 MiB", 16,
         [](BootFields& f) { f.SectorsPerCluster = 0; f.ReservedSectors = 65535; f.TotalSectors = 0xFFFFFFFF; }},
        {"FAT32 fallback cluster of 32 MiB", 32,
         [](BootFields& f) { f.SectorsPerCluster = 0; f.ReservedSectors = 65535; f.TotalSectors = 0xFFFFFFFF; }},
    };
    for (const Case& c : cases) {
        BootFields f;
        f.FatType = c.fat;
        c.edit(f);
        // The edit must run before the image is built, because ImageWithBoot copies the fields
        // into bytes and later changes to them would have no effect.
        Volume v = VolumeOver(ImageWithBoot(f, 512, 8192), static_cast<std::uint8_t>(c.fat));
        EXPECT_FALSE(v.ReadVolumeGeometry()) << c.name;
    }
}

// The largest FAT cluster, 64 KiB, is taken; twice that is not, whatever the sector size.
TEST(Geometry, ClusterOf64KiBIsTheLargestTaken)
{
    // The limit is on bytes, not on sectors per cluster: 512 * 128 and 4096 * 16 are both 65536
    // and pass, while 4096 * 32 is 131072 and fails. The same count of 128 is therefore taken with
    // small sectors and refused with large ones.
    struct Case {
        const char* name;
        std::size_t sectorSize;
        std::uint8_t sectorsPerCluster;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"512 x 128", 512, 128, true},
        {"4096 x 16", 4096, 16, true},
        {"4096 x 32", 4096, 32, false},
        {"4096 x 128", 4096, 128, false},
    };
    for (const Case& c : cases) {
        BootFields f;
        f.FatType = 32;
        f.BytesPerSector = static_cast<std::uint16_t>(c.sectorSize);
        f.SectorsPerCluster = c.sectorsPerCluster;
        f.ReservedSectors = 8;
        f.SectorsPerFat = 4;
        f.TotalSectors = 100000;
        // The device accepts no read smaller than the case's sector size, so the probe has to
        // settle on that size and the cluster limit is tested against it.
        auto device = std::make_shared<UnitDevice>(ImageWithBoot(f, c.sectorSize, 64 * 1024), c.sectorSize);
        Volume v(device);
        v.DrivePath = "card";
        v.Geometry.FileSystemType = 32;
        EXPECT_EQ(v.ReadVolumeGeometry(), c.taken) << c.name;
        if (c.taken) {
            EXPECT_LE(v.Geometry.ClusterBytes(), MaxClusterBytes) << c.name;
        }
    }
}

// A block device reports its logical sector size; buffered reads of 512 bytes succeed on it all
// the same, so the size comes from the device, whatever the boot sector's own field says. An image
// file names none: the first size that reads is taken, or the one its boot sector names.
TEST(Geometry, BlockDeviceSectorSizeComesFromTheDevice)
{
    // Unlike UnitDevice, this one serves reads of any size, so a probe by trial would stop at 512
    // even on a 4096-byte card. That leaves LogicalSectorSize and the boot sector's field as the
    // two sources that can give 4096.
    class LogicalDevice : public RawDevice {
    public:
        LogicalDevice(std::vector<std::uint8_t> bytes, std::uint32_t logical) : inner_(std::move(bytes)), logical_(logical) {}
        bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
        {
            return inner_.ReadAt(offset, buffer, count); // any size, like a buffered block device
        }
        std::string FileSystemName() override { return "FAT32"; }
        // Zero means that the device names no size, as with an image file; the choice then falls
        // to the probe and the boot sector's field.
        std::uint32_t LogicalSectorSize() override { return logical_; }

    private:
        MemoryDevice inner_;
        std::uint32_t logical_;
    };
    struct Case {
        const char* name;
        std::uint32_t logical;
        std::uint16_t field; // bytes per sector in the boot sector
        std::int64_t expected;
    };
    // The device's figure wins over a damaged field of 0. With no figure from the device, a field
    // of 4096 is honoured although a 512-byte read works, and a field of 0 leaves the first size
    // that reads, 512.
    const std::vector<Case> cases = {
        {"device names 4096", 4096, 4096, 4096},
        {"device names 4096, field damaged", 4096, 0, 4096},
        {"device names 512", 512, 512, 512},
        {"image file, field damaged: first size that reads", 0, 0, 512},
        {"image file of a 4096-byte card", 0, 4096, 4096},
    };
    for (const Case& c : cases) {
        BootFields f;
        f.FatType = 32;
        f.BytesPerSector = c.field;
        f.SectorsPerCluster = 1;
        f.ReservedSectors = 8;
        f.SectorsPerFat = 4;
        f.TotalSectors = 1000;
        Volume v(std::make_shared<LogicalDevice>(ImageWithBoot(f, 4096, 64 * 1024), c.logical));
        v.DrivePath = "card";
        // The device names itself FAT32, so detection does not depend on the boot sector, and the
        // cases with a damaged field test the sector size alone.
        v.Geometry.FileSystemType = v.DetectFileSystem("card");
        ASSERT_TRUE(v.ReadVolumeGeometry()) << c.name;
        EXPECT_EQ(v.Geometry.SectorSize, c.expected) << c.name;
    }
}

TEST(Geometry, ProbeFindsSectorSizeOfDeviceThatRefusesSmallerReads)
{
    BootFields f;
    f.FatType = 32;
    f.BytesPerSector = 4096;
    f.SectorsPerCluster = 1;
    f.ReservedSectors = 8;
    f.SectorsPerFat = 4;
    f.TotalSectors = 1000;
    auto device = std::make_shared<UnitDevice>(ImageWithBoot(f, 4096, 64 * 1024), 4096);
    Volume v(device);
    v.DrivePath = "card";
    v.Geometry.FileSystemType = 32;
    ASSERT_TRUE(v.ReadVolumeGeometry());
    EXPECT_EQ(v.Geometry.SectorSize, 4096);
    // The sizes go up in steps of 512, so 4096 is the eighth try. An exact count also shows that
    // the successful read serves as the boot sector and is not repeated.
    EXPECT_EQ(device->reads, 8); // 512, 1024, ... 3584 refused, 4096 read
}

// The device wants units of 8192 bytes, more than any size the probe tries, so every attempt is
// refused and the geometry must report failure instead of keeping a default sector size.
TEST(Geometry, FailsWhenNoProbeSizeCanBeRead)
{
    auto device = std::make_shared<UnitDevice>(std::vector<std::uint8_t>(8192, 0), 8192);
    Volume v(device);
    v.Geometry.FileSystemType = 16;
    EXPECT_FALSE(v.ReadVolumeGeometry());
}

// The check is start > TotalSectors, so sector 10 of 10 is still read and 11 is the first one
// refused. The image has 16 sectors, so both lie on the medium and the refusal can come only from
// the bound.
TEST(ReadSectors, BoundIsTheStartSectorAgainstTotalSectors)
{
    std::vector<std::uint8_t> image(16 * 512, 0x5A);
    Volume v = VolumeOver(image, 16);
    v.Geometry.SectorSize = 512;
    v.Geometry.TotalSectors = 10;
    std::vector<std::uint8_t> buf(512, 0xEE);
    EXPECT_TRUE(v.ReadSectors(10, buf.data(), 512));
    EXPECT_EQ(buf[0], 0x5A);
    // Refilled with a nonzero pattern so that the zeros counted below must come from the refused
    // call. Callers that ignore the result then see zeros, not stale data.
    buf.assign(512, 0xEE);
    EXPECT_FALSE(v.ReadSectors(11, buf.data(), 512));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 512) << "buffer is zeroed on refusal";
    // A negative length is refused even at a valid start sector; converted to an unsigned size it
    // would become an enormous read.
    EXPECT_FALSE(v.ReadSectors(0, buf.data(), -1));
}

TEST(ReadSectors, OffsetsBeyond4GiBAreExact)
{
    // A device that records where it was asked to read.
    struct Spy : RawDevice {
        std::uint64_t last = 0;
        bool ReadAt(std::uint64_t offset, std::uint8_t*, std::size_t) override { last = offset; return true; }
        std::string FileSystemName() override { return {}; }
    };
    auto spy = std::make_shared<Spy>();
    Volume v(spy);
    v.Geometry.SectorSize = 512;
    v.Geometry.TotalSectors = 0x7FFFFFFF;
    std::uint8_t b[512];
    ASSERT_TRUE(v.ReadSectors(0x01000001u, b, 512));
    // Sector 0x01000001 times 512 is 0x200000200, just over 8 GiB. In 32-bit arithmetic this would
    // wrap to 0x200 and quietly read sector 1, so the multiplication has to be done in 64 bits.
    EXPECT_EQ(spy->last, std::uint64_t{0x01000001u} * 512);
}

// Neighbouring clusters are joined into one hint, and the last hint is cut at the end of the
// volume. The list 5, 6, 7, 10, 11, 21, 22, 23 thus gives three ranges, starting at clusters 5, 10
// and 21.
TEST(PrefetchClusters, OneHintForEachRunAndNoneBeyondTheVolume)
{
    // A device that records the ranges it is told will be read.
    struct Spy : RawDevice {
        std::vector<std::pair<std::uint64_t, std::size_t>> hints;
        bool ReadAt(std::uint64_t, std::uint8_t*, std::size_t) override { return true; }
        std::string FileSystemName() override { return {}; }
        void Prefetch(std::uint64_t offset, std::size_t count) override { hints.emplace_back(offset, count); }
    };
    auto spy = std::make_shared<Spy>();
    Volume v(spy);
    v.Geometry.SectorSize = 512;
    v.Geometry.SectorsPerCluster = 4;
    v.Geometry.FileSystemType = 32;
    v.Geometry.FirstRootSector = 100; // FAT32: cluster 2 starts there
    v.Geometry.ClusterCount = 50;
    // This makes 182 sectors. Cluster 21 covers sectors 176 to 179, cluster 22 starts at 180 and
    // would run to 183, and cluster 23 would start at 184, so it gets no hint.
    v.Geometry.TotalSectors = 100 + 4 * 20 + 2; // cluster 22 reaches past the end, 23 lies beyond it
    v.PrefetchClusters({5, 6, 7, 10, 11, 21, 22, 23});
    const auto at = [&](std::int64_t c) { return static_cast<std::uint64_t>(v.ClusterToSector(c)) * 512; };
    ASSERT_EQ(spy->hints.size(), 3u);
    EXPECT_EQ(spy->hints[0], std::make_pair(at(5), std::size_t{3 * 2048}));
    EXPECT_EQ(spy->hints[1], std::make_pair(at(10), std::size_t{2 * 2048}));
    // The range runs from sector 176 to the end at 182: 6 sectors or 3072 bytes, where two whole
    // clusters would be 4096.
    EXPECT_EQ(spy->hints[2], std::make_pair(at(21), std::size_t{(100 + 4 * 20 + 2) * 512} - at(21)));
}

// The platform's name is used first and the text at offset 54 of sector 0 is the fallback. The
// results are 16, 32 and 64 for FAT, FAT32 and NTFS, and 0 for a system that is not supported,
// such as ext4.
TEST(DetectFileSystem, PlatformNamesAndBootSectorFallback)
{
    struct Case {
        std::string platformName;
        std::string fallbackLabel; // written at offset 54 of sector 0
        std::uint8_t expected;
    };
    const std::vector<Case> cases = {
        {"FAT32", "", 32}, {"FAT", "", 16}, {"NTFS", "", 64},
        {"", "FAT16   ", 16}, {"", "FAT32   ", 32}, {"ext4", "", 0}, {"", "NTFS    ", 64},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> image(4096, 0);
        std::copy(c.fallbackLabel.begin(), c.fallbackLabel.end(), image.begin() + 54);
        Volume v(std::make_shared<MemoryDevice>(image, c.platformName));
        EXPECT_EQ(v.DetectFileSystem("card"), c.expected) << c.platformName << "/" << c.fallbackLabel;
        // Detection also stores the path, which later reads need if the device has to be opened
        // again.
        EXPECT_EQ(v.DrivePath, "card");
    }
    Volume v(std::make_shared<MemoryDevice>(std::vector<std::uint8_t>(512, 0)));
    EXPECT_EQ(v.DetectFileSystem(""), 0);
}

// The probe reports one type, vfat, for all FAT widths, so the version decides. FAT12 and FAT16
// both become "FAT", because the exact width is settled later from the cluster count.
TEST(DetectFileSystem, ProbeMapping)
{
    EXPECT_EQ(FileSystemNameFromProbe("vfat", "FAT32"), "FAT32");
    EXPECT_EQ(FileSystemNameFromProbe("vfat", "FAT16"), "FAT");
    EXPECT_EQ(FileSystemNameFromProbe("vfat", "FAT12"), "FAT");
    EXPECT_EQ(FileSystemNameFromProbe("ntfs", ""), "NTFS");
    EXPECT_EQ(FileSystemNameFromProbe("exfat", "1.0"), "exFAT");
}

namespace {

// Fills a FAT image with the given entries.
Volume WithFat(std::uint8_t fsType, std::size_t entries, const std::map<std::uint32_t, std::uint32_t>& next,
               std::int64_t clusterCount = 1000)
{
    Volume v(std::make_shared<MemoryDevice>(std::vector<std::uint8_t>()));
    v.Geometry.FileSystemType = fsType;
    v.Geometry.ClusterCount = clusterCount;
    const std::size_t width = fsType == 16 ? 2 : 4;
    v.FatImage.assign(entries * width, 0);
    for (const auto& [c, value] : next)
        for (std::size_t i = 0; i < width; ++i)
            v.FatImage[c * width + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return v;
}

} // namespace

TEST(Chains, Walks)
{
    // A start cluster is refused when it is negative, above ClusterCount or outside the table:
    // with 64 entries the last index is 63, so 64 gives an empty list. A next value is treated
    // differently: 200 is still listed, and the walk stops there because its entry cannot be
    // looked up. A deleted file, whose entry is 0, yields just its start cluster.
    struct Case {
        const char* name;
        std::uint8_t fs;
        std::size_t entries;
        std::map<std::uint32_t, std::uint32_t> fat;
        std::int64_t start;
        ClusterList expected;
    };
    const std::vector<Case> cases = {
        {"5 -> 6 -> 7 -> end", 16, 64, {{5, 6}, {6, 7}, {7, 0xFFFF}}, 5, {5, 6, 7}},
        {"deleted file, entry 0", 16, 64, {}, 5, {5}},
        {"FAT32 end mark", 32, 64, {{9, 0x0FFFFFFF}}, 9, {9}},
        {"FAT32 end mark with top bits set", 32, 64, {{9, 0xFFFFFFFF}}, 9, {9}},
        {"FAT32 top bits ignored in next", 32, 64, {{9, 0xF000000A}, {10, 0x0FFFFFF8}}, 9, {9, 10}},
        {"start beyond ClusterCount", 16, 64, {}, 1001, {}},
        {"start beyond the table", 16, 64, {}, 64, {}},
        {"negative start", 32, 64, {}, -3, {}},
        {"next cluster beyond the table ends the list", 16, 64, {{5, 200}}, 5, {5, 200}},
    };
    for (const Case& c : cases) {
        Volume v = WithFat(c.fs, c.entries, c.fat);
        // Starts with a stray value to show that FollowChain replaces the list instead of
        // appending, also when it refuses the start cluster.
        ClusterList chain{99};
        v.FollowChain(c.start, chain);
        EXPECT_EQ(chain, c.expected) << c.name;
    }
}

// The chain 3, 4, 5, 3 never meets an end mark. No valid chain can be longer than the table, so
// the walk stops after 16 clusters, the number of entries; the repeats stay in the list, as
// chain[3] shows.
TEST(Chains, LoopEndsAtTheTableEntryCount)
{
    Volume v = WithFat(32, 16, {{3, 4}, {4, 5}, {5, 3}});
    ClusterList chain;
    v.FollowChain(3, chain);
    EXPECT_EQ(chain.size(), 16u);
    EXPECT_EQ(chain[0], 3u);
    EXPECT_EQ(chain[3], 3u);
}

TEST(Fat, FreeTestAndFreeClusters)
{
    // The table has 32 entries but the volume 40 clusters, so clusters 32 to 40 have no entry.
    // Entry 6 has just a reserved bit set and is free; entry 7 keeps the value 9 under its
    // reserved bits and is in use.
    Volume v = WithFat(32, 32, {{4, 0x0FFFFFFF}, {6, 0x10000000}, {7, 0xF0000009}}, 40);
    EXPECT_TRUE(v.IsClusterFree(3));
    EXPECT_FALSE(v.IsClusterFree(4));
    EXPECT_TRUE(v.IsClusterFree(31 + 1)) << "beyond the table counts as free";
    EXPECT_EQ(v.EntryOf(4).Kind, FatEntryKind::EndOfChain);
    // Collects up to four free clusters, passing over the used ones: 4 and 7 are skipped, so the
    // result reaches cluster 8.
    EXPECT_EQ(v.FreeClustersFrom(3, 4), (ClusterList{3, 5, 6, 8}));
    // The search ends at ClusterCount, 40, so it returns two clusters although ten were asked for.
    // Both lie beyond the table and count as free.
    EXPECT_EQ(v.FreeClustersFrom(39, 10), (ClusterList{39, 40}));
}

// One meaning of a FAT entry: the free test, the entry's kind and the chain walk agree on every
// value, the reserved top four bits of a FAT32 entry included.
TEST(Fat, FreeMeansTheSameToEveryQuestion)
{
    struct Case {
        const char* name;
        std::uint8_t fs;
        std::uint32_t value;
        bool free;
    };
    const std::vector<Case> cases = {
        {"FAT32 zero", 32, 0, true},
        {"FAT32 only reserved bits", 32, 0xF0000000, true},
        {"FAT32 one reserved bit", 32, 0x10000000, true},
        {"FAT32 next with reserved bits", 32, 0x10000009, false},
        {"FAT32 end", 32, 0x0FFFFFFF, false},
        {"FAT32 bad cluster", 32, 0x0FFFFFF7, false},
        {"FAT16 zero", 16, 0, true},
        {"FAT16 next", 16, 9, false},
        {"FAT16 end", 16, 0xFFFF, false},
    };
    for (const Case& c : cases) {
        Volume v = WithFat(c.fs, 32, {{5, c.value}}, 30);
        EXPECT_EQ(v.IsClusterFree(5), c.free) << c.name;
        EXPECT_EQ(v.EntryOf(5).Kind == FatEntryKind::Free, c.free) << c.name;
        ClusterList chain;
        v.FollowChain(5, chain);
        // The walk is checked for free entries alone, where it must stop at the start cluster. An
        // end mark gives the same one-cluster list, so the length by itself could not tell free
        // from used.
        if (c.free) {
            EXPECT_EQ(chain, ClusterList{5}) << c.name;
        }
        const ClusterList freeRun = v.FreeClustersFrom(5, 1);
        // If cluster 5 is in use, the search returns a later free cluster instead, so the first
        // element is compared and not just whether the list is empty.
        EXPECT_EQ(!freeRun.empty() && freeRun[0] == 5, c.free) << c.name;
    }
}

TEST(Fat, LoadRefusesEmptySize)
{
    Volume v = VolumeOver(std::vector<std::uint8_t>(4096, 0), 16);
    v.Geometry.SectorSize = 512;
    v.Geometry.TotalSectors = 8;
    v.Geometry.FatBytes = 0;
    EXPECT_FALSE(v.LoadFatImage());
}

// Geometry of real cards made by mkfs.fat, against what mtools' minfo reports of them.
namespace vellimar::testing {
// GoogleTest finds PrintTo through the namespace of its argument, so this one cannot move into the
// anonymous namespace with the other helpers.
void PrintTo(const CardFormat& f, std::ostream* os) { *os << "FAT" << f.FatType << ", " << f.SizeMiB << " MiB"; }
} // namespace vellimar::testing

class RealCards : public ::testing::TestWithParam<CardFormat> {};

// Compares Volume with two independent readers, CardBuilder's cluster list and minfo, then proves
// that nothing was written. The snapshot has to be taken after the files are put on the card and
// before Volume opens it.
TEST_P(RealCards, GeometryMatchesMinfoAndImageStaysUnchanged)
{
    const CardFormat format = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img", format);
    card.MakeDir("DCIM");
    card.Put("DCIM/A.TXT", std::vector<std::uint8_t>(3000, 7));
    struct stat before{};
    ASSERT_EQ(::stat(card.Image().c_str(), &before), 0);
    const std::vector<std::uint8_t> bytesBefore = card.ReadImage();

    Volume v;
    v.Geometry.FileSystemType = v.DetectFileSystem(card.Image().string());
    // The probe names FAT12 and FAT16 alike; the geometry tells them apart by cluster count.
    ASSERT_EQ(v.Geometry.FileSystemType, format.FatType == 12 ? 16 : format.FatType);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    // ReadVolumeGeometry may rewrite the type: a FAT12 card comes in as 16 and leaves as 12.
    // LoadFatImage and EntryOf must therefore run after it, or they would use the wrong entry
    // width.
    ASSERT_EQ(v.Geometry.FileSystemType, format.FatType);
    ASSERT_TRUE(v.LoadFatImage());

    EXPECT_EQ(v.Geometry.SectorSize, format.SectorSize);
    EXPECT_EQ(v.Geometry.SectorsPerCluster, format.SectorsPerCluster);
    EXPECT_EQ(static_cast<std::int64_t>(v.FatImage.size()), v.Geometry.FatBytes);
    // The FAT starts with the media byte entry.
    EXPECT_EQ(v.FatImage[0], 0xF8);

    ClusterList chain;
    const std::vector<std::uint32_t> clusters = card.Clusters("DCIM/A.TXT");
    v.FollowChain(clusters.front(), chain);
    EXPECT_EQ(ClusterList(clusters.begin(), clusters.end()), chain);

    // The file's bytes are where the geometry says its first cluster is.
    std::vector<std::uint8_t> first(static_cast<std::size_t>(v.Geometry.SectorSize));
    ASSERT_TRUE(v.ReadSectors(static_cast<std::uint64_t>(v.ClusterToSector(chain.front())), first.data(),
                              v.Geometry.SectorSize));
    EXPECT_EQ(first[0], 7);

    // minfo's own reading of the boot sector.
    std::string minfo;
    {
        // The variable makes mtools skip most of its sanity checks, which could otherwise refuse
        // an image it finds unusual. The path is put in single quotes for the shell, so it must
        // not contain one itself.
        FILE* p = popen(("MTOOLS_SKIP_CHECK=1 minfo -i '" + card.Image().string() + "' ::").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            minfo += buf;
        pclose(p);
    }
    // The name is used as a regular expression, which is why the caller escapes the brackets in
    // "reserved \\(boot\\) sectors". A label that is not found gives -1, so a change in minfo's
    // wording fails the comparison instead of passing unnoticed.
    auto field = [&](const std::string& name) {
        std::smatch m;
        const std::regex re(name + R"(\s*[:=]\s*(\d+))");
        return std::regex_search(minfo, m, re) ? std::stoll(m[1]) : -1;
    };
    EXPECT_EQ(v.Geometry.ReservedSectors, field("reserved \\(boot\\) sectors"));
    EXPECT_EQ(v.Geometry.FatCount, field("fats"));
    // FAT32 keeps its FAT length in a separate 32-bit field and leaves the 16-bit one at zero, so
    // the label to look for depends on the type.
    EXPECT_EQ(v.Geometry.SectorsPerFat, format.FatType == 32 ? field("Big fatlen") : field("sectors per fat"));
    // FAT32 has its root directory in a cluster chain, so the root cluster is compared. The other
    // types have a fixed number of 32-byte slots, so 512 slots, for example, make 512 * 32 / 512 =
    // 32 sectors.
    if (format.FatType == 32) {
        EXPECT_EQ(v.Geometry.TotalSectors, field("big size"));
        EXPECT_EQ(v.Geometry.RootCluster, field("rootCluster"));
    }
    else
        EXPECT_EQ(v.Geometry.RootDirSectors, field("max available root directory slots") * 32 / format.SectorSize);

    struct stat after{};
    ASSERT_EQ(::stat(card.Image().c_str(), &after), 0);
    EXPECT_EQ(card.ReadImage(), bytesBefore);
    // The modification time is compared down to nanoseconds because a write that puts back
    // identical bytes would pass the comparison of contents.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The generated names, such as Fat12_4MiB_spc4, must be unique within the suite. They are built
// from type, size and sectors per cluster, so a new card has to differ in at least one of these.
INSTANTIATE_TEST_SUITE_P(
    Cards, RealCards,
    ::testing::Values(CardFormat{12, 4, 4, 512, 0x11110000, "FAT12"}, CardFormat{12, 1, 1, 512, 0x11110001, "FAT12S"},
                      CardFormat{16, 16, 4, 512, 0x11112222, "FAT16"}, CardFormat{16, 64, 8, 512, 0x11112223, "FAT16B"},
                      CardFormat{32, 40, 1, 512, 0x33334444, "FAT32"}, CardFormat{32, 300, 8, 512, 0x33334445, "FAT32B"}),
    [](const ::testing::TestParamInfo<CardFormat>& p) {
        return "Fat" + std::to_string(p.param.FatType) + "_" + std::to_string(p.param.SizeMiB) + "MiB_spc" +
               std::to_string(p.param.SectorsPerCluster);
    });

// FAT12 or FAT16 is decided by the number of data clusters alone: below 4085 is FAT12.
struct FatTypeCase {
    const char* Name;
    std::uint32_t DataClusters;
    std::uint8_t Expected;
    bool SmallSizeField; // the size in the 16-bit field, the 32-bit one 0
};
void PrintTo(const FatTypeCase& c, std::ostream* os) { *os << c.Name; }
class FatTypeByClusterCount : public ::testing::TestWithParam<FatTypeCase> {};

TEST_P(FatTypeByClusterCount, DecidesTheEntryWidth)
{
    const FatTypeCase& c = GetParam();
    BootFields f;
    f.FatType = 16;
    f.SectorsPerCluster = 1;
    f.ReservedSectors = 1;
    f.FatCount = 2;
    f.RootEntries = 512; // 32 sectors
    f.SectorsPerFat = 16;
    // Sums the reserved sector, two FATs of 16 sectors and the 32 root sectors, 65 in all, then
    // adds the data clusters at one sector each. So 4084 clusters need 4149 sectors, and one more
    // sector tips the volume to FAT16.
    const std::uint32_t total = 1 + 2 * 16 + 32 + c.DataClusters;
    f.TotalSectors = c.SmallSizeField ? 0 : total;
    std::vector<std::uint8_t> image = ImageWithBoot(f, 512, 64 * 1024);
    // A small volume may keep its size in the 16-bit field at offset 19 and leave the 32-bit one
    // zero. That field must then be used before any estimate from the FAT size, or the cluster
    // count and the type would be based on a guess.
    if (c.SmallSizeField)
        st16(image, 19, static_cast<std::uint16_t>(total));
    // Entries 2 and 3 as FAT12 reads them: 2 -> 3, 3 end of chain (0x003, 0xFFF in three bytes).
    image[512 + 3] = 0x03;
    image[512 + 4] = 0xF0;
    image[512 + 5] = 0xFF;
    Volume v = VolumeOver(image, 16);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    EXPECT_EQ(v.Geometry.FileSystemType, c.Expected);
    ASSERT_TRUE(v.LoadFatImage());
    ClusterList chain;
    v.FollowChain(2, chain);
    if (c.Expected == FsFat12) {
        EXPECT_EQ(chain, (ClusterList{2, 3}));
        EXPECT_EQ(v.Geometry.TotalSectors, total);
        EXPECT_EQ(v.EntryOf(3).Kind, FatEntryKind::EndOfChain);
        EXPECT_TRUE(v.IsClusterFree(4));
        // At 12 bits an entry takes one and a half bytes, so 8192 bytes hold 5461 whole entries;
        // the division drops the incomplete last one.
        EXPECT_EQ(v.FatEntryCount(), 16 * 512 * 2 / 3);
    } else {
        // The same bytes as 16-bit entries: entry 1 is 0x0300, entry 2 0xFFF0.
        EXPECT_EQ(v.EntryOf(1).Next, 0x0300u);
        EXPECT_EQ(v.EntryOf(2).Next, 0xFFF0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Boundary, FatTypeByClusterCount,
                         ::testing::Values(FatTypeCase{"fat12_4084_clusters", 4084, FsFat12, false},
                                           FatTypeCase{"fat16_4085_clusters", 4085, FsFat16, false},
                                           FatTypeCase{"fat12_size_in_16_bit_field", 3000, FsFat12, true},
                                           FatTypeCase{"fat16_size_in_16_bit_field", 5000, FsFat16, true}),
                         [](const auto& p) { return std::string(p.param.Name); });

// Twelve-bit entries, two in three bytes, end marks from 0xFF8.
TEST(Fat12, EntriesAndEndMarks)
{
    struct Case { const char* name; std::uint16_t value; FatEntryKind kind; };
    // The end marks begin at 0xFF8, so the cases 0xFF7 and 0xFF8 sit on either side of the border.
    // 0xFF7 is reported as Next with its value kept.
    const Case cases[] = {{"free", 0x000, FatEntryKind::Free},      {"next", 0x123, FatEntryKind::Next},
                          {"highest next", 0xFF7, FatEntryKind::Next}, {"end mark FF8", 0xFF8, FatEntryKind::EndOfChain},
                          {"end mark FFF", 0xFFF, FatEntryKind::EndOfChain}};
    for (const Case& c : cases) {
        for (std::uint32_t cluster : {6u, 7u}) { // an even and an odd entry
            BootFields f;
            f.SectorsPerCluster = 1;
            f.TotalSectors = 3000;
            std::vector<std::uint8_t> image = ImageWithBoot(f, 512, 64 * 1024);
            // The neighbour of the pair is all ones, so a wrong nibble shows.
            const std::size_t at = 512 + cluster / 2 * 3;
            image[at] = image[at + 1] = image[at + 2] = 0xFF;
            if (cluster % 2 == 0) {
                image[at] = static_cast<std::uint8_t>(c.value & 0xFF);
                // An even entry has its low eight bits in the first byte and its top four in the
                // low nibble of the second. For 0x123 the bytes are 23 F1 FF, and the F nibble
                // belongs to the neighbour.
                image[at + 1] = static_cast<std::uint8_t>(0xF0 | c.value >> 8);
            } else {
                // An odd entry has its low four bits in the high nibble of the second byte and the
                // rest in the third. For 0x123 the bytes are FF 3F 12, and the neighbour still
                // reads as 0xFFF.
                image[at + 1] = static_cast<std::uint8_t>(0x0F | (c.value & 0x0F) << 4);
                image[at + 2] = static_cast<std::uint8_t>(c.value >> 4);
            }
            Volume v = VolumeOver(image, 16);
            ASSERT_TRUE(v.ReadVolumeGeometry());
            ASSERT_EQ(v.Geometry.FileSystemType, FsFat12);
            ASSERT_TRUE(v.LoadFatImage());
            const FatEntry e = v.EntryOf(cluster);
            EXPECT_EQ(e.Kind, c.kind) << c.name << " cluster " << cluster;
            if (c.kind == FatEntryKind::Next) {
                EXPECT_EQ(e.Next, c.value) << c.name << " cluster " << cluster;
            }
            EXPECT_EQ(v.IsClusterFree(cluster), c.kind == FatEntryKind::Free) << c.name;
            // Flipping the lowest bit turns 6 into 7 and back, which gives the other entry in the
            // same three bytes.
            EXPECT_FALSE(v.IsClusterFree(cluster ^ 1)) << c.name << ": the neighbour is in use";
        }
    }
}

// The FAT fits the volume the boot sector claims, so the geometry passes; the load is what meets
// the real end of the medium. FatImage must stay empty after that, so that no part-filled table is
// taken for a real one.
TEST(Fat, LoadRefusesFatBeyondTheMedium)
{
    BootFields f;
    f.FatType = 32;
    f.SectorsPerCluster = 1;
    f.ReservedSectors = 32;
    f.SectorsPerFat = 4000; // 2 MB of FAT on a 64 KB medium
    f.TotalSectors = 3000000;
    Volume v = VolumeOver(ImageWithBoot(f, 512, 64 * 1024), 32);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    EXPECT_FALSE(v.LoadFatImage());
    EXPECT_TRUE(v.FatImage.empty());
}

// Cluster c starts at sector 8 + (c - 2) * 2, so cluster 61 starts at 126 and cluster 62 at 128,
// the first sector past the 64 KiB medium. Without this bound a scan would follow the claimed size
// far beyond the card.
TEST(Geometry, LastClusterOnMediumIsBoundedByTheCardsSize)
{
    BootFields f;
    f.FatType = 32;
    f.SectorsPerCluster = 2;
    f.ReservedSectors = 4;
    f.FatCount = 1;
    f.SectorsPerFat = 4;
    f.TotalSectors = 0x7FFFFFF0; // claims a terabyte
    Volume v = VolumeOver(ImageWithBoot(f, 512, 64 * 1024), 32);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    // 128 sectors on the medium, data from sector 8: clusters 2 .. 61 start on it.
    EXPECT_EQ(v.LastClusterOnMedium(), 61);
    EXPECT_LT(v.ClusterToSector(61), 128);
    EXPECT_GE(v.ClusterToSector(62), 128);
}

// A card handed over as an open descriptor (what the disk service gives a user who may not open
// the node): the opener is asked once for the scan, every read goes through that descriptor, the
// probe finds the file system through it, and it is closed when the scan lets go of the device.
TEST(FdDevice, OneDescriptorServesTheScanAndIsClosedAtItsEnd)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", CardFormat{32, 40, 1, 512, 0x33334446, "FDCARD"});
    card.Put("A.TXT", std::vector<std::uint8_t>(3000, 9));

    int opens = 0;
    int lastFd = -1;
    Volume v;
    v.SetOpener([&](const std::string& path) -> std::shared_ptr<RawDevice> {
        ++opens;
        // The path is passed through to the opener unchanged and never opened by this test; the
        // opener puts the image file in its place.
        EXPECT_EQ(path, "/dev/sdz1");
        // The number is kept outside so the test can ask the system about the descriptor after
        // FdDevice has taken it over. FdDevice closes it, so the test must not.
        lastFd = ::open(card.Image().c_str(), O_RDONLY | O_CLOEXEC);
        return lastFd < 0 ? nullptr : std::make_shared<FdDevice>(lastFd);
    });
    ASSERT_TRUE(OpenVolume(v, "/dev/sdz1").Opened());
    ASSERT_EQ(v.Geometry.FileSystemType, 32);
    ASSERT_EQ(static_cast<std::int64_t>(v.FatImage.size()), v.Geometry.FatBytes);
    EXPECT_EQ(v.Device()->FileSystemName(), "FAT32");
    EXPECT_EQ(v.Device()->SizeBytes(), 40u << 20);
    const std::vector<std::uint32_t> clusters = card.Clusters("A.TXT");
    std::vector<std::uint8_t> first(static_cast<std::size_t>(v.Geometry.ClusterBytes()));
    ASSERT_TRUE(v.ReadClusters({clusters.front()}, first.data()));
    EXPECT_EQ(first[0], 9);
    EXPECT_EQ(opens, 1);
    // F_GETFD succeeds only on an open descriptor, so this proves that the reads above did not
    // close it early; otherwise the check after CloseDevice would mean nothing.
    ASSERT_GE(::fcntl(lastFd, F_GETFD), 0);

    v.CloseDevice();
    // This must follow CloseDevice directly: the system hands out the lowest free number again, so
    // any file opened in between could make the old one look open. The test also keeps no shared
    // pointer to the device, which would hold it open.
    EXPECT_EQ(::fcntl(lastFd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // The next scan opens the drive again; an opener that fails is not asked again for each read.
    int refusals = 0;
    v.SetOpener([&](const std::string&) -> std::shared_ptr<RawDevice> {
        ++refusals;
        return nullptr;
    });
    std::vector<std::uint8_t> sector(512);
    // The geometry from the scan is still set, so both sectors are within bounds and the reads
    // fail for want of a device. A single refusal for two reads shows that the failed opening is
    // remembered.
    EXPECT_FALSE(v.ReadSectors(0, sector.data(), 512));
    EXPECT_FALSE(v.ReadSectors(1, sector.data(), 512));
    EXPECT_EQ(refusals, 1);
}

namespace {

// Zeroes sector 0 of an image file (a damaged boot sector).
void ZeroBootSector(const fs::path& image, std::size_t sectorSize)
{
    // Opened for both reading and writing because output mode alone would truncate the image to
    // nothing.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    const std::vector<char> zeros(sectorSize, 0);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(f.good());
}

Volume OpenedImage(const std::string& path)
{
    Volume v;
    v.Geometry.FileSystemType = v.DetectFileSystem(path);
    return v;
}

} // namespace

// FAT32 keeps a copy of its boot sector (sector 6 on every card mkfs.fat makes); a card whose
// sector 0 was wiped is read through it with the same geometry as before.
TEST(BackupBootSector, WipedSectorZeroIsReadFromTheBackup)
{
    TempDir dir;
    for (const int sectorSize : {512, 4096}) {
        // FAT32 needs at least 65525 clusters, so the size has to grow with the sector: 40 MiB
        // gives about 81920 clusters of 512 bytes but just 10240 of 4096, while 260 MiB gives
        // about 66560.
        CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = sectorSize == 512 ? 40u : 260u,
                                            .SectorsPerCluster = 1, .SectorSize = sectorSize});
        card.Put("A.TXT", std::vector<std::uint8_t>(3000, 7));
        // The reference values must be read before the wipe. The FAT is loaded here as well, since
        // it is later compared byte for byte with the one found through the backup.
        Volume intact = OpenedImage(card.Image().string());
        ASSERT_TRUE(intact.ReadVolumeGeometry());
        EXPECT_FALSE(intact.UsedBackupBootSector);
        ASSERT_TRUE(intact.LoadFatImage());

        ZeroBootSector(card.Image(), static_cast<std::size_t>(sectorSize));
        // A new Volume is needed, because the first one already holds its geometry and would not
        // show whether detection and reading work with an empty sector 0.
        Volume v = OpenedImage(card.Image().string());
        ASSERT_EQ(v.Geometry.FileSystemType, 32) << sectorSize;
        ASSERT_TRUE(v.ReadVolumeGeometry()) << sectorSize;
        EXPECT_TRUE(v.UsedBackupBootSector);
        EXPECT_EQ(v.Geometry.SectorSize, sectorSize);
        EXPECT_EQ(v.Geometry.ClusterCount, intact.Geometry.ClusterCount);
        EXPECT_EQ(v.Geometry.FirstRootSector, intact.Geometry.FirstRootSector);
        EXPECT_EQ(v.Geometry.RootCluster, intact.Geometry.RootCluster);
        ASSERT_TRUE(v.LoadFatImage());
        EXPECT_EQ(v.FatImage, intact.FatImage);
    }
}

TEST(BackupBootSector, NoUsableCopyStillFails)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    const std::vector<Case> cases = {
        {"backup wiped too", [](std::vector<std::uint8_t>& b) { std::fill(b.begin() + 6 * 512, b.begin() + 7 * 512, 0); }},
        {"backup without its signature", [](std::vector<std::uint8_t>& b) { b[6 * 512 + 510] = 0; }},
    };
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    const auto original = card.ReadImage();
    for (const Case& c : cases) {
        auto bytes = original;
        std::fill(bytes.begin(), bytes.begin() + 512, 0);
        c.damage(bytes);
        // The type is set to 32 directly, so the failure comes from reading the geometry and not
        // from detection.
        Volume v = VolumeOver(bytes, 32);
        EXPECT_FALSE(v.ReadVolumeGeometry()) << c.name;
    }
}

// A card of 4096-byte logical sectors in a reader: a loop device made with that sector size.
// Buffered reads of 512 bytes succeed on it, so only the device's own figure gives 4096.
TEST(BlockDevice, LoopDeviceOf4096ByteSectors)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 260, .SectorsPerCluster = 1, .SectorSize = 4096});
    card.Put("A.TXT", std::vector<std::uint8_t>(9000, 7));
    const std::uint32_t first = card.Clusters("A.TXT").at(0);
    std::string loop;
    {
        // The options attach the image read-only to the first free loop device and print its name.
        // Errors are discarded, so empty output means that no device was made and the test is
        // skipped.
        FILE* p = popen(("losetup --sector-size 4096 -r -f --show '" + card.Image().string() + "' 2>/dev/null").c_str(), "r");
        char buf[128] = {};
        if (p && fgets(buf, sizeof buf, p))
            loop = buf;
        if (p)
            pclose(p);
    }
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' '))
        loop.pop_back();
    if (loop.empty())
        GTEST_SKIP() << "no loop device can be made here (needs root and /dev/loop-control)";
    // Detaches the device on every way out, including an early return from a failed ASSERT. It is
    // declared after the temporary directory and before the devices that use the loop, so these
    // close first, then the loop is detached, and the image file is deleted last.
    struct Detach {
        std::string dev;
        ~Detach() { std::system(("losetup -d " + dev).c_str()); }
    } detach{loop};

    FileDevice device(loop);
    EXPECT_EQ(device.LogicalSectorSize(), 4096u);
    EXPECT_EQ(FileDevice(card.Image().string()).LogicalSectorSize(), 0u) << "an image file names none";
    Volume v;
    // OpenVolume runs detection, geometry and the FAT load in one call, which is why the type,
    // sector size and FatImage can all be checked right after it.
    ASSERT_TRUE(OpenVolume(v, loop).Opened());
    ASSERT_EQ(v.Geometry.FileSystemType, 32);
    EXPECT_EQ(v.Geometry.SectorSize, 4096);
    ASSERT_EQ(static_cast<std::int64_t>(v.FatImage.size()), v.Geometry.FatBytes);
    std::vector<std::uint8_t> data(4096);
    ASSERT_TRUE(v.ReadSectors(static_cast<std::uint64_t>(v.ClusterToSector(first)), data.data(), 4096));
    EXPECT_EQ(data[0], 7);
}
