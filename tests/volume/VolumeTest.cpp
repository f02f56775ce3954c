/*
 * Checks how a Volume gets from a boot sector to readable clusters: the file system is detected,
 * the geometry read, the FAT loaded, and then chains are followed and sectors read. Later steps
 * rest on fields filled by earlier ones, so tests of a single step set the Geometry fields or
 * FatImage by hand. Most images are built in memory with worked numbers; the RealCards tests run
 * the whole path on image files and compare it with minfo and with the bytes written. The last
 * test follows the life of a file descriptor that an opener hands to the volume.
 */
#include "tests/fixtures/CardBuilder.h"
#include "volume/Volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <regex>

using namespace vellimar;
using namespace vellimar::testing;

namespace {

// A device that answers only reads of a whole number of `unit` bytes at aligned offsets, like a
// 4K-native card reader; it counts the reads it was asked for.
class UnitDevice : public RawDevice {
public:
    UnitDevice(std::vector<std::uint8_t> bytes, std::size_t unit, std::string fsName = {})
        : inner_(std::move(bytes)), unit_(unit), fsName_(std::move(fsName)) {}
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
    {
        // Counted before the check, so that refused reads show up in the probe's count as well.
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

// Everything after the boot sector stays zero. The image must be at least as long as the boot
// sector, as the copy does not check.
std::vector<std::uint8_t> ImageWithBoot(const BootFields& f, std::size_t sectorSize, std::size_t bytes)
{
    std::vector<std::uint8_t> image(bytes, 0);
    const std::vector<std::uint8_t> boot = MakeBootSector(f, sectorSize);
    std::copy(boot.begin(), boot.end(), image.begin());
    return image;
}

// Sets by hand the path and type that DetectFileSystem would set, so geometry can be tested apart
// from detection. The rest of the geometry is still unread.
Volume VolumeOver(std::vector<std::uint8_t> image, std::uint8_t fsType)
{
    Volume v(std::make_shared<MemoryDevice>(std::move(image)));
    v.DrivePath = "card";
    v.Geometry.FileSystemType = fsType;
    return v;
}

} // namespace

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
    Volume v = VolumeOver(ImageWithBoot(f, 512, 64 * 1024), 32);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    EXPECT_EQ(v.Geometry.SectorSize, 512);
    // Two FATs of 100 sectors follow the 32 reserved ones: 32 + 2 * 100 = 232. Cluster numbers
    // start at 2, so cluster 5 lies three clusters on, at 232 + 3 * 8 = 256.
    EXPECT_EQ(v.Geometry.FirstRootSector, 232);
    EXPECT_EQ(v.Geometry.RootDirSectors, 8); // one cluster on FAT32
    EXPECT_EQ(v.ClusterToSector(5), 256);
    EXPECT_EQ(v.ClusterToSector(2), 232);
    // Counted from all the volume's sectors, without taking off the reserved sectors and FATs.
    EXPECT_EQ(v.Geometry.ClusterCount, 20000 / 8);
    EXPECT_EQ(v.Geometry.FatBytes, 100 * 512);
}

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
    // Here the root directory has a fixed place between the FATs and cluster 2: 1 + 2 * 245 = 491,
    // then 512 entries of 32 bytes fill 32 sectors, so cluster 2 starts at 523.
    EXPECT_EQ(v.Geometry.FirstRootSector, 491);
    EXPECT_EQ(v.Geometry.RootDirSectors, 32);
    EXPECT_EQ(v.ClusterToSector(2), 523);
}

TEST(Geometry, Fat16TotalEstimatedWhen32BitFieldIsZero)
{
    BootFields f;
    f.FatType = 16;
    f.ReservedSectors = 4;
    f.SectorsPerFat = 32;
    f.TotalSectors = 0;
    Volume v = VolumeOver(ImageWithBoot(f, 512, 64 * 1024), 16);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    // The estimate comes from the FAT's size: 32 * 512 * 4 = 65536, less 68 sectors for two FATs
    // and the reserved area, gives 65468.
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
        // The fallback depends on the type: from 32 reserved sectors FAT16 gets 64 sectors per
        // cluster and FAT32 gets 32.
        EXPECT_EQ(v.Geometry.SectorsPerCluster, fat == 16 ? 64 : 32);
    }
}

// Boot sectors that cannot describe a volume are refused (the run then reports a reading error)
// instead of dividing by zero or sizing a read from nonsense.
TEST(Geometry, RefusesBootSectorsThatDescribeNoVolume)
{
    struct Case {
        const char* name;
        int fat;
        // Applied to otherwise default fields, so each case differs from them only in what it
        // names.
        std::function<void(BootFields&)> edit;
    };
    // Each case breaks one calculation: 100 / 128 leaves no whole cluster, an estimated total of 0
    // - 9 is negative, and 0x7FFFFFFF sectors of 512 bytes no longer fit a 32-bit byte count.
    const std::vector<Case> cases = {
        {"no cluster size even after the fallback", 16,
         [](BootFields& f) { f.SectorsPerCluster = 0; f.ReservedSectors = 0; }},
        {"no clusters", 32, [](BootFields& f) { f.SectorsPerCluster = 128; f.TotalSectors = 100; }},
        {"negative estimated total", 16, [](BootFields& f) { f.TotalSectors = 0; f.SectorsPerFat = 0; f.ReservedSectors = 9; }},
        {"FAT beyond the volume", 32, [](BootFields& f) { f.TotalSectors = 5000; f.SectorsPerFat = 6000; }},
        {"huge FAT", 32, [](BootFields& f) { f.TotalSectors = 0xFFFFFFFF; f.SectorsPerFat = 0x7FFFFFFF; }},
    };
    for (const Case& c : cases) {
        BootFields f;
        f.FatType = c.fat;
        c.edit(f);
        Volume v = VolumeOver(ImageWithBoot(f, 512, 8192), static_cast<std::uint8_t>(c.fat));
        EXPECT_FALSE(v.ReadVolumeGeometry()) << c.name;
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
    // Seven refusals and one success make eight, so the read that settles the size also supplies
    // the boot sector.
    EXPECT_EQ(device->reads, 8); // 512, 1024, ... 3584 refused, 4096 read
}

TEST(Geometry, FailsWhenNoProbeSizeCanBeRead)
{
    // Reads of less than 8192 bytes are all refused, so the probe has to give up and report
    // failure.
    auto device = std::make_shared<UnitDevice>(std::vector<std::uint8_t>(8192, 0), 8192);
    Volume v(device);
    v.Geometry.FileSystemType = 16;
    EXPECT_FALSE(v.ReadVolumeGeometry());
}

TEST(ReadSectors, BoundIsTheStartSectorAgainstTotalSectors)
{
    // The image holds 16 sectors although the volume claims 10, so a refusal of sector 11 comes
    // from the volume's bound and not from the end of the device.
    std::vector<std::uint8_t> image(16 * 512, 0x5A);
    Volume v = VolumeOver(image, 16);
    v.Geometry.SectorSize = 512;
    v.Geometry.TotalSectors = 10;
    std::vector<std::uint8_t> buf(512, 0xEE);
    // Sector 10 equals TotalSectors and is still accepted; 11 is the first one refused.
    EXPECT_TRUE(v.ReadSectors(10, buf.data(), 512));
    EXPECT_EQ(buf[0], 0x5A);
    // Filled with a non-zero byte again, so the zeros found below must come from the refused read.
    buf.assign(512, 0xEE);
    EXPECT_FALSE(v.ReadSectors(11, buf.data(), 512));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 512) << "buffer is zeroed on refusal";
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
    // Set high enough that the sector bound does not refuse the read before it reaches the device.
    v.Geometry.TotalSectors = 0x7FFFFFFF;
    std::uint8_t b[512];
    ASSERT_TRUE(v.ReadSectors(0x01000001u, b, 512));
    // The offset is 8 GiB + 512. Cut to 32 bits it would be 512, which is sector 1.
    EXPECT_EQ(spy->last, std::uint64_t{0x01000001u} * 512);
}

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
        // A platform name, when there is one, reaches the volume through the device; with an empty
        // name the label in the boot sector decides.
        Volume v(std::make_shared<MemoryDevice>(image, c.platformName));
        EXPECT_EQ(v.DetectFileSystem("card"), c.expected) << c.platformName << "/" << c.fallbackLabel;
        // The path is kept even when no known file system was found, as in the ext4 case.
        EXPECT_EQ(v.DrivePath, "card");
    }
    Volume v(std::make_shared<MemoryDevice>(std::vector<std::uint8_t>(512, 0)));
    EXPECT_EQ(v.DetectFileSystem(""), 0);
}

TEST(DetectFileSystem, ProbeMapping)
{
    // The probe says vfat for every FAT width, so the second argument decides. FAT12 gets the same
    // name as FAT16, and exfat passes through as it is.
    EXPECT_EQ(FileSystemNameFromProbe("vfat", "FAT32"), "FAT32");
    EXPECT_EQ(FileSystemNameFromProbe("vfat", "FAT16"), "FAT");
    EXPECT_EQ(FileSystemNameFromProbe("vfat", "FAT12"), "FAT");
    EXPECT_EQ(FileSystemNameFromProbe("ntfs", ""), "NTFS");
    EXPECT_EQ(FileSystemNameFromProbe("exfat", "1.0"), "exfat");
}

namespace {

// Fills a FAT image with the given entries.
Volume WithFat(std::uint8_t fsType, std::size_t entries, const std::map<std::uint32_t, std::uint32_t>& next,
               std::int64_t clusterCount = 1000)
{
    // The device is empty: chain and free-cluster tests work on FatImage alone. The number of
    // table entries and ClusterCount are set apart, so that each limit can be tested without the
    // other.
    Volume v(std::make_shared<MemoryDevice>(std::vector<std::uint8_t>()));
    v.Geometry.FileSystemType = fsType;
    v.Geometry.ClusterCount = clusterCount;
    const std::size_t width = fsType == 16 ? 2 : 4;
    v.FatImage.assign(entries * width, 0);
    // Entries are stored lowest byte first. Each key must be below entries, or the write lands
    // outside the table.
    for (const auto& [c, value] : next)
        for (std::size_t i = 0; i < width; ++i)
            v.FatImage[c * width + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return v;
}

} // namespace

TEST(Chains, Walks)
{
    struct Case {
        const char* name;
        std::uint8_t fs;
        std::size_t entries;
        std::map<std::uint32_t, std::uint32_t> fat;
        std::int64_t start;
        ClusterList expected;
    };
    // The start is listed even if its entry is free, as a deleted file's is. A start outside the
    // table or ClusterCount gives an empty list, but a next cluster outside the table is still
    // listed before the walk stops, hence {5, 200}. FAT32 links use 28 bits, so 0xF000000A leads
    // to cluster 10.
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
        // Starts with a stray cluster to show that FollowChain replaces the list instead of adding
        // to it.
        ClusterList chain{99};
        v.FollowChain(c.start, chain);
        EXPECT_EQ(chain, c.expected) << c.name;
    }
}

TEST(Chains, LoopEndsAtTheTableEntryCount)
{
    Volume v = WithFat(32, 16, {{3, 4}, {4, 5}, {5, 3}});
    ClusterList chain;
    v.FollowChainFAT32(3, chain);
    // The chain 3, 4, 5 comes round again at index 3. A chain without a loop cannot be longer than
    // the table, so 16 entries are the limit.
    EXPECT_EQ(chain.size(), 16u);
    EXPECT_EQ(chain[0], 3u);
    EXPECT_EQ(chain[3], 3u);
}

TEST(Fat, FreeTestAndFreeClusters)
{
    // The table covers clusters 0 to 31 while the volume has clusters up to 40. Entry 6 has only
    // one of its top four bits set.
    Volume v = WithFat(32, 32, {{4, 0x0FFFFFFF}, {6, 0x10000000}}, 40);
    EXPECT_TRUE(v.IsClusterFree(3));
    EXPECT_FALSE(v.IsClusterFree(4));
    EXPECT_FALSE(v.IsClusterFree(6)) << "all four bytes count for the free test";
    EXPECT_TRUE(v.IsClusterFree(31 + 1)) << "beyond the table counts as free";
    // EntryOf looks at the low 28 bits only, so it calls this entry free while IsClusterFree does
    // not. The two are not interchangeable.
    EXPECT_EQ(v.EntryOf(6).Kind, FatEntryKind::Free);
    EXPECT_EQ(v.EntryOf(4).Kind, FatEntryKind::EndOfChain);
    // Four free clusters are asked for, and 4 and 6 are passed over on the way.
    EXPECT_EQ(v.FreeClustersFrom(3, 4), (ClusterList{3, 5, 7, 8}));
    // Ten are asked for but the search ends at ClusterCount, so the list may be shorter than the
    // request.
    EXPECT_EQ(v.FreeClustersFrom(39, 10), (ClusterList{39, 40}));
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
// Lets GoogleTest print the parameter readably. It is found through the argument's namespace, so
// it has to stay in the one that holds CardFormat.
void PrintTo(const CardFormat& f, std::ostream* os) { *os << "FAT" << f.FatType << ", " << f.SizeMiB << " MiB"; }
} // namespace vellimar::testing

class RealCards : public ::testing::TestWithParam<CardFormat> {};

TEST_P(RealCards, GeometryMatchesMinfoAndImageStaysUnchanged)
{
    const CardFormat format = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img", format);
    card.MakeDir("DCIM");
    card.Put("DCIM/A.TXT", std::vector<std::uint8_t>(3000, 7));
    struct stat before{};
    ASSERT_EQ(::stat(card.Image().c_str(), &before), 0);
    // Taken once the card is fully built, so any difference at the end comes from the volume's own
    // work.
    const std::vector<std::uint8_t> bytesBefore = card.ReadImage();

    Volume v;
    v.Geometry.FileSystemType = v.DetectFileSystem(card.Image().string());
    ASSERT_EQ(v.Geometry.FileSystemType, format.FatType);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    ASSERT_TRUE(v.LoadFatImage());

    EXPECT_EQ(v.Geometry.SectorSize, format.SectorSize);
    EXPECT_EQ(v.Geometry.SectorsPerCluster, format.SectorsPerCluster);
    EXPECT_EQ(static_cast<std::int64_t>(v.FatImage.size()), v.Geometry.FatBytes);
    // The FAT starts with the media byte entry.
    EXPECT_EQ(v.FatImage[0], 0xF8);

    ClusterList chain;
    const std::vector<std::uint32_t> clusters = card.Clusters("DCIM/A.TXT");
    // The card builder's cluster list gives the starting cluster and is also what the walked chain
    // is compared with.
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
        // popen succeeds even if the shell cannot find minfo. The output is then empty and the
        // comparisons below fail on -1.
        FILE* p = popen(("MTOOLS_SKIP_CHECK=1 minfo -i '" + card.Image().string() + "' ::").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            minfo += buf;
        pclose(p);
    }
    // Takes the first match of a name followed by a colon or equals sign and a decimal number, or
    // -1 if there is none. The name is part of a regular expression, so its brackets must be
    // escaped.
    auto field = [&](const std::string& name) {
        std::smatch m;
        const std::regex re(name + R"(\s*[:=]\s*(\d+))");
        return std::regex_search(minfo, m, re) ? std::stoll(m[1]) : -1;
    };
    EXPECT_EQ(v.Geometry.ReservedSectors, field("reserved \\(boot\\) sectors"));
    EXPECT_EQ(v.Geometry.FatCount, field("fats"));
    // FAT32 keeps its FAT length in a wider field of its own, which minfo lists under another
    // name.
    EXPECT_EQ(v.Geometry.SectorsPerFat, format.FatType == 32 ? field("Big fatlen") : field("sectors per fat"));
    if (format.FatType == 32) {
        EXPECT_EQ(v.Geometry.TotalSectors, field("big size"));
        EXPECT_EQ(v.Geometry.RootCluster, field("rootCluster"));
    }
    else
        EXPECT_EQ(v.Geometry.RootDirSectors, field("max available root directory slots") * 32 / format.SectorSize);

    struct stat after{};
    ASSERT_EQ(::stat(card.Image().c_str(), &after), 0);
    // Bytes and modification time are both compared, because writing back the same bytes would
    // show only in the time.
    EXPECT_EQ(card.ReadImage(), bytesBefore);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, RealCards,
    ::testing::Values(CardFormat{16, 16, 4, 512, 0x11112222, "FAT16"}, CardFormat{16, 64, 8, 512, 0x11112223, "FAT16B"},
                      CardFormat{32, 40, 1, 512, 0x33334444, "FAT32"}, CardFormat{32, 300, 8, 512, 0x33334445, "FAT32B"}),
    [](const ::testing::TestParamInfo<CardFormat>& p) {
        // Test names may hold only letters, digits and underscores and must be unique; type, size
        // and cluster size are enough to tell these cards apart.
        return "Fat" + std::to_string(p.param.FatType) + "_" + std::to_string(p.param.SizeMiB) + "MiB_spc" +
               std::to_string(p.param.SectorsPerCluster);
    });

TEST(Fat, LoadRefusesFatBeyondTheMedium)
{
    BootFields f;
    f.FatType = 32;
    f.SectorsPerCluster = 1;
    f.ReservedSectors = 32;
    f.SectorsPerFat = 4000; // 2 MB of FAT on a 64 KB medium
    f.TotalSectors = 3000000;
    Volume v = VolumeOver(ImageWithBoot(f, 512, 64 * 1024), 32);
    // The geometry is accepted because 4000 sectors fit the claimed 3000000; only loading meets
    // the real size of the medium. The image must then stay empty, not partly filled.
    ASSERT_TRUE(v.ReadVolumeGeometry());
    EXPECT_FALSE(v.LoadFatImage());
    EXPECT_TRUE(v.FatImage.empty());
}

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
    // Cluster 61 starts at 8 + 59 * 2 = 126, and 62 would start at 128, the first sector past the
    // medium.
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
    // The opener stands between path and device: the drive named here need not exist, as the image
    // file is opened in its place. The descriptor then belongs to the FdDevice.
    v.SetOpener([&](const std::string& path) -> std::shared_ptr<RawDevice> {
        ++opens;
        EXPECT_EQ(path, "/dev/sdz1");
        lastFd = ::open(card.Image().c_str(), O_RDONLY | O_CLOEXEC);
        return lastFd < 0 ? nullptr : std::make_shared<FdDevice>(lastFd);
    });
    v.Geometry.FileSystemType = v.DetectFileSystem("/dev/sdz1");
    ASSERT_EQ(v.Geometry.FileSystemType, 32);
    ASSERT_TRUE(v.ReadVolumeGeometry());
    ASSERT_TRUE(v.LoadFatImage());
    EXPECT_EQ(v.Device()->FileSystemName(), "FAT32");
    EXPECT_EQ(v.Device()->SizeBytes(), 40u << 20);
    const std::vector<std::uint32_t> clusters = card.Clusters("A.TXT");
    std::vector<std::uint8_t> first(static_cast<std::size_t>(v.Geometry.ClusterBytes()));
    ASSERT_TRUE(v.ReadClusters({clusters.front()}, first.data()));
    EXPECT_EQ(first[0], 9);
    EXPECT_EQ(opens, 1);
    // Still open after all the reads, so the failure after CloseDevice is due to that call.
    ASSERT_GE(::fcntl(lastFd, F_GETFD), 0);

    v.CloseDevice();
    // Has to come before anything else is opened, since the system may give the same number to a
    // new descriptor.
    EXPECT_EQ(::fcntl(lastFd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // The next scan opens the drive again; an opener that fails is not asked again for each read.
    int refusals = 0;
    v.SetOpener([&](const std::string&) -> std::shared_ptr<RawDevice> {
        ++refusals;
        return nullptr;
    });
    std::vector<std::uint8_t> sector(512);
    EXPECT_FALSE(v.ReadSectors(0, sector.data(), 512));
    EXPECT_FALSE(v.ReadSectors(1, sector.data(), 512));
    // Two failed reads but one call: the refusal is remembered, so a drive that cannot be opened
    // does not trouble the opener for every sector.
    EXPECT_EQ(refusals, 1);
}
