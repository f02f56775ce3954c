// exFAT in the volume layer: the boot sector's checks, detection, and real cards made by
// mkfs.exfat read as dump.exfat (exfatprogs' own reader) reads them.
#include "filesystems/OpenVolume.h"
#include "filesystems/exfat/ExFat.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/ExFatCardBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>

using namespace vellimar;
using namespace vellimar::testing;

namespace {

// Stores the low 32 bits first, giving a little-endian 64-bit field; eight bytes from at must lie
// inside b.
void st64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v)
{
    st32(b, at, static_cast<std::uint32_t>(v));
    st32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

// A sound boot sector: 512-byte sectors, 8 sectors a cluster, FAT at 24 for 8 sectors, heap at
// 64, 1000 clusters, root in cluster 4.
std::vector<std::uint8_t> ExFatBoot()
{
    std::vector<std::uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x76;
    b[2] = 0x90;
    std::memcpy(&b[3], "EXFAT   ", 8);
    // The volume ends exactly where the heap does, at sector 8064, so a single cluster more no
    // longer fits.
    st64(b, exfat::BS_VolumeLength, 64 + 1000 * 8);
    st32(b, exfat::BS_FatOffset, 24);
    // 1000 clusters need 1002 FAT entries of 4 bytes, as numbering starts at 2. That is 4008
    // bytes, which fit in 8 sectors (4096) but not in 7 (3584).
    st32(b, exfat::BS_FatLength, 8);
    st32(b, exfat::BS_ClusterHeapOffset, 64);
    st32(b, exfat::BS_ClusterCount, 1000);
    st32(b, exfat::BS_FirstClusterOfRootDirectory, 4);
    // Sizes are stored as powers of two: 1 << 9 is 512 bytes a sector and 1 << 3 is 8 sectors a
    // cluster.
    b[exfat::BS_BytesPerSectorShift] = 9;
    b[exfat::BS_SectorsPerClusterShift] = 3;
    b[exfat::BS_NumberOfFats] = 1;
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// Edit changes a sound boot sector in place, and Accepted is what the parser must then return.
struct BootCase {
    const char* Name;
    std::function<void(std::vector<std::uint8_t>&)> Edit;
    bool Accepted;
};
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.Name; }

class ExFatBootSector : public ::testing::TestWithParam<BootCase> {};

TEST_P(ExFatBootSector, ChecksEveryRegion)
{
    std::vector<std::uint8_t> b = ExFatBoot();
    GetParam().Edit(b);
    exfat::BootSector s;
    EXPECT_EQ(exfat::ParseBootSector(b.data(), b.size(), s), GetParam().Accepted);
}

// Most rejected rows change one field and sit close to a limit. The FAT ends at sector 32, so a
// heap at 30 overlaps it; 1001 clusters end at sector 8072, past 8064, though the FAT could still
// hold them; the clusters run from 2 to 1001, so a root in 1002 is outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExFatBootSector,
    ::testing::Values(
        BootCase{"sound", [](auto&) {}, true},
        BootCase{"largest_cluster_32_MiB",
                 [](auto& b) {
                     // 512 << 16 is exactly 32 MiB. The other fields must change too, since 1000
                     // clusters of this size would not fit in the volume.
                     b[exfat::BS_SectorsPerClusterShift] = 16; // 32 MiB clusters
                     st32(b, exfat::BS_ClusterCount, 2);
                     // Two clusters are numbered 2 and 3, so the usual root in cluster 4 would lie
                     // outside the heap.
                     st32(b, exfat::BS_FirstClusterOfRootDirectory, 3);
                     st64(b, exfat::BS_VolumeLength, 64 + 2 * 65536);
                 },
                 true},
        BootCase{"wrong_name", [](auto& b) { b[3] = 'N'; }, false},
        BootCase{"fat_name_only", [](auto& b) { std::memcpy(&b[3], "MSDOS5.0", 8); }, false},
        BootCase{"sector_shift_8", [](auto& b) { b[exfat::BS_BytesPerSectorShift] = 8; }, false},
        BootCase{"sector_shift_13", [](auto& b) { b[exfat::BS_BytesPerSectorShift] = 13; }, false},
        BootCase{"cluster_over_32_MiB", [](auto& b) { b[exfat::BS_SectorsPerClusterShift] = 17; }, false},
        BootCase{"three_fats", [](auto& b) { b[exfat::BS_NumberOfFats] = 3; }, false},
        BootCase{"fat_inside_the_boot_region", [](auto& b) { st32(b, exfat::BS_FatOffset, 12); }, false},
        BootCase{"fat_too_short_for_the_clusters", [](auto& b) { st32(b, exfat::BS_FatLength, 7); }, false},
        BootCase{"heap_over_the_fat", [](auto& b) { st32(b, exfat::BS_ClusterHeapOffset, 30); }, false},
        BootCase{"heap_beyond_the_volume", [](auto& b) { st32(b, exfat::BS_ClusterCount, 1001); }, false},
        BootCase{"no_clusters", [](auto& b) { st32(b, exfat::BS_ClusterCount, 0); }, false},
        BootCase{"root_outside_the_heap", [](auto& b) { st32(b, exfat::BS_FirstClusterOfRootDirectory, 1002); }, false},
        BootCase{"root_in_cluster_1", [](auto& b) { st32(b, exfat::BS_FirstClusterOfRootDirectory, 1); }, false},
        BootCase{"volume_length_zero", [](auto& b) { st64(b, exfat::BS_VolumeLength, 0); }, false},
        BootCase{"volume_length_huge_clusters_unchecked",
                 [](auto& b) {
                     // All bits set is the largest unsigned length, and -1 if taken as signed. It
                     // must be refused even though the heap would fit below it.
                     st64(b, exfat::BS_VolumeLength, ~std::uint64_t{0});
                 },
                 false}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST(ExFatBitmap, BitsFromClusterTwo)
{
    // Cluster c is bit c - 2, lowest bit of each byte first. The first byte marks clusters 2 and
    // 4, and the top bit of the second is bit 15, cluster 17.
    const std::vector<std::uint8_t> bitmap = {0b00000101, 0b10000000};
    struct Case { std::int64_t cluster; bool used; };
    // Numbers outside 2 to 17 have no bit and must count as in use, so that they are never taken
    // for free space.
    for (const Case c : {Case{2, true}, Case{3, false}, Case{4, true}, Case{9, false}, Case{17, true},
                         Case{0, true}, Case{1, true}, Case{18, true} /* beyond 16 clusters */})
        EXPECT_EQ(exfat::BitmapMarksUsed(bitmap, 16, c.cluster), c.used) << c.cluster;
    // Cluster 12 is within the 16 clusters, but its bit 10 lies in a second byte that this bitmap
    // lacks.
    EXPECT_TRUE(exfat::BitmapMarksUsed({0x00}, 16, 12)) << "beyond a short bitmap counts as in use";
}

// "EXFAT   " holds "FAT": the boot-sector fallback names exFAT, not FAT16.
TEST(ExFatDetect, PlatformNameAndBootSectorFallback)
{
    // Only the first sector is filled in. Detection must manage with that, although the boot
    // sector claims 8064 sectors and the image has 8.
    std::vector<std::uint8_t> image(4096, 0);
    const auto boot = ExFatBoot();
    std::copy(boot.begin(), boot.end(), image.begin());
    for (const char* platform : {"exFAT", ""}) {
        Volume v(std::make_shared<MemoryDevice>(image, platform));
        EXPECT_EQ(v.DetectFileSystem("card"), FsExFat) << platform;
    }
    EXPECT_TRUE(IsReadableFileSystem(FsExFat));
    EXPECT_FALSE(IsReadableFileSystem(FsNtfs));
    EXPECT_FALSE(IsReadableFileSystem(0));
}

// dump.exfat's reading of a field, or -1.
std::int64_t DumpField(const std::string& dump, const std::string& name)
{
    std::smatch m;
    // Allows more text between the name and the colon, such as a unit, but stays on one line. The
    // name is used as a pattern, so special characters in it would need escaping.
    const std::regex re(name + R"([^:\n]*:\s*(\d+))");
    // The first match counts. A missing field gives -1, which no size or count equals, so the
    // comparison fails instead of passing unnoticed.
    return std::regex_search(dump, m, re) ? std::stoll(m[1]) : -1;
}

struct ExFatCardCase {
    const char* Name;
    std::uint64_t SizeMiB;
    std::uint32_t ClusterKiB;
};
void PrintTo(const ExFatCardCase& c, std::ostream* os) { *os << c.Name; }
class RealExFatCards : public ::testing::TestWithParam<ExFatCardCase> {};

TEST_P(RealExFatCards, GeometryAndBitmapMatchDumpExfat)
{
    std::string why;
    // A machine that cannot make these cards fails the test here with the reason, rather than
    // skipping it.
    ASSERT_TRUE(CanMakeExFatCards(&why)) << why;
    const ExFatCardCase& c = GetParam();
    TempDir dir;
    ExFatCardBuilder card(dir / "card.img", {.SizeMiB = c.SizeMiB, .ClusterKiB = c.ClusterKiB});
    card.Mount();
    card.MakeDir("DCIM/100CAMERA");
    // Five bytes over three clusters make the file occupy a fourth, so the bitmap has a run of
    // used clusters to show.
    card.Put("DCIM/100CAMERA/A.BIN", std::vector<std::uint8_t>(3 * card.ClusterBytes() + 5, 7));
    card.Put("B.BIN", std::vector<std::uint8_t>(1000, 8));
    card.Unmount();
    card.Check();
    // Taken after unmounting, when the card is complete, and compared with the image at the end.
    const auto before = card.ReadImage();
    const std::string dump = RunProgram({"dump.exfat", card.Image().string()});

    Volume v;
    ASSERT_TRUE(OpenVolume(v, card.Image().string()).Opened());
    ASSERT_EQ(v.Geometry.FileSystemType, FsExFat);
    // Without a loaded bitmap the free count below would have nothing to rest on, so the test
    // stops here.
    ASSERT_FALSE(v.AllocationBitmap.empty());
    const VolumeGeometry& g = v.Geometry;
    EXPECT_EQ(g.ClusterBytes(), std::int64_t{c.ClusterKiB} * 1024);
    EXPECT_EQ(g.TotalSectors, DumpField(dump, "Volume Length"));
    EXPECT_EQ(g.ReservedSectors, DumpField(dump, "FAT Offset"));
    EXPECT_EQ(g.FirstRootSector, DumpField(dump, "Cluster Heap Offset"));
    // ClusterCount in the geometry is the highest cluster number, not how many there are: 1000
    // clusters are numbered 2 to 1001, hence the 1 taken off.
    EXPECT_EQ(g.ClusterCount - 1, DumpField(dump, "Cluster Count"));
    EXPECT_EQ(g.RootCluster, DumpField(dump, "Root Cluster"));
    EXPECT_EQ(static_cast<std::int64_t>(v.AllocationBitmap.size()), DumpField(dump, "Bitmap size"));
    std::int64_t free = 0;
    // The upper bound is included for the same reason; stopping before it would miss the last
    // cluster.
    for (std::int64_t cl = 2; cl <= g.ClusterCount; ++cl)
        free += v.IsClusterFree(cl) ? 1 : 0;
    EXPECT_EQ(free, DumpField(dump, "Free Clusters"));
    EXPECT_FALSE(v.IsClusterFree(g.RootCluster));
    EXPECT_FALSE(v.IsClusterFree(g.ClusterCount + 1)) << "beyond the heap is never free";
    EXPECT_EQ(card.ReadImage(), before) << "reading changed the card";
}

// The sizes give at most 1536, 768 and 512 clusters, so bitmap length and cluster size both differ
// from card to card.
INSTANTIATE_TEST_SUITE_P(Cards, RealExFatCards,
                         ::testing::Values(ExFatCardCase{"exfat_32k_clusters", 48, 32},
                                           ExFatCardCase{"exfat_128k_clusters", 96, 128},
                                           ExFatCardCase{"exfat_256k_clusters", 128, 256}),
                         [](const auto& p) { return std::string(p.param.Name); });

} // namespace
