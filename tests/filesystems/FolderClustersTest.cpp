// Folder clusters told by their own bytes, where nothing leads to them any more: the geometry a FAT
// folder's "." entries pin, and exFAT folder clusters told by their entry sets.
#include "filesystems/OpenVolume.h"
#include "filesystems/exfat/ExFatFolders.h"
#include "filesystems/fat/FatOrphans.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/ExFatCardBuilder.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace vellimar;
using namespace vellimar::testing;

namespace {

struct PinCase {
    const char* Name;
    std::vector<DotAt> Dots;
    int Votes; // 0: nothing to be pinned
};

class PinGeometry : public ::testing::TestWithParam<PinCase> {};

// Cluster 2 at byte 1 MiB, 4 KiB clusters.
constexpr std::int64_t Start = 1 << 20;
constexpr std::int64_t Cluster = 4096;
DotAt At(std::uint32_t cluster, std::int64_t shift = 0) { return {Start + (cluster - 2) * Cluster + shift, cluster}; }

TEST_P(PinGeometry, TheFoldersAgreeOnTheirClusterSizeAndDataStart)
{
    const PinCase& c = GetParam();
    const PinnedGeometry pinned = PinFolderGeometry(c.Dots, 512);
    EXPECT_EQ(pinned.Votes, c.Votes);
    if (c.Votes > 0) {
        EXPECT_EQ(pinned.DataStart, Start);
        EXPECT_EQ(pinned.ClusterBytes, Cluster);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinGeometry,
    ::testing::Values(PinCase{"TwoFolders", {At(3), At(40)}, 1}, PinCase{"OneFolderAlone", {At(3)}, 0},
                      // A folder of an older format, half a cluster off, is outvoted by three that agree.
                      PinCase{"AStrayFolderOutvoted", {At(3), At(9, 2048), At(17), At(300)}, 3},
                      // Two folders a cluster apart that name clusters three apart pin no power of two.
                      PinCase{"NoClusterSizeFits", {At(3), {Start + 2 * Cluster, 6}}, 0}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST(ExFatFolderCluster, OnlyTheFoldersClustersOfARealCardHoldEntrySets)
{
    std::string why;
    ASSERT_TRUE(CanMakeExFatCards(&why)) << why;
    TempDir dir;
    ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 48, .ClusterKiB = 32});
    card.Mount();
    card.MakeDir("DCIM/100CAMERA");
    card.Put("DCIM/100CAMERA/IMG_0001.JPG", std::vector<std::uint8_t>(3 * card.ClusterBytes() + 5, 7));
    card.Put("DCIM/100CAMERA/IMG_0002.JPG", std::vector<std::uint8_t>(1000, 8));
    card.Delete("DCIM/100CAMERA/IMG_0002.JPG");
    card.Unmount();

    Volume v;
    ASSERT_TRUE(OpenVolume(v, card.Image().string()).Opened());
    const VolumeGeometry& g = v.Geometry;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(g.ClusterBytes()));
    std::map<std::string, bool> names; // every set found, deleted or not
    int folders = 0;
    for (std::int64_t c = 2; c <= g.ClusterCount + 1 && c < 200; ++c) {
        ASSERT_TRUE(v.ReadClusters({static_cast<std::uint32_t>(c)}, bytes.data()));
        exfat::FolderCluster found;
        if (!exfat::IsFolderCluster(bytes.data(), bytes.size(), found))
            continue;
        EXPECT_NE(c, g.RootCluster) << "the root holds the bitmap and up-case entries";
        ++folders;
        for (const exfat::FoundSet& s : found.Sets)
            names[s.Set.Name] = s.Set.Deleted;
    }
    EXPECT_EQ(folders, 2) << "DCIM and 100CAMERA, none of the files' clusters";
    EXPECT_EQ(names, (std::map<std::string, bool>{{"100CAMERA", false}, {"IMG_0001.JPG", false}, {"IMG_0002.JPG", true}}));
}

// A live set for `name`, its checksum and name hash set as a volume writes them.
std::vector<std::uint8_t> FolderWith(const std::u16string& name)
{
    std::vector<std::uint8_t> b(4096, 0);
    b[0] = exfat::TypeFile;
    b[exfat::FileSecondaryCount] = 2;
    b[32] = exfat::TypeStream;
    b[32 + exfat::StreamNameLength] = static_cast<std::uint8_t>(name.size());
    b[32 + exfat::StreamFirstCluster] = 9;
    bool known = false;
    const std::uint16_t hash = exfat::NameHash(name, known);
    b[32 + exfat::StreamNameHash] = static_cast<std::uint8_t>(hash);
    b[32 + exfat::StreamNameHash + 1] = static_cast<std::uint8_t>(hash >> 8);
    b[64] = exfat::TypeFileName;
    for (std::size_t u = 0; u < name.size(); ++u)
        b[64 + 2 + 2 * u] = static_cast<std::uint8_t>(name[u]);
    const std::uint16_t sum = exfat::SetChecksum(b.data(), 3, false);
    b[exfat::FileSetChecksum] = static_cast<std::uint8_t>(sum);
    b[exfat::FileSetChecksum + 1] = static_cast<std::uint8_t>(sum >> 8);
    return b;
}

struct ClusterCase {
    const char* Name;
    std::function<void(std::vector<std::uint8_t>&)> Edit;
    bool Folder;
};

class ExFatFolderBytes : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ExFatFolderBytes, AreAFolderOnlyWhereEverySetAddsUp)
{
    std::vector<std::uint8_t> b = FolderWith(u"img_0001.jpg");
    GetParam().Edit(b);
    exfat::FolderCluster found;
    EXPECT_EQ(exfat::IsFolderCluster(b.data(), b.size(), found), GetParam().Folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExFatFolderBytes,
    ::testing::Values(
        ClusterCase{"OneSet", [](auto&) {}, true},
        // The hash is of the name in upper case: one of the name as written is wrong.
        ClusterCase{"NameHashOfAnotherName",
                    [](auto& b) {
                        b[32 + exfat::StreamNameHash] ^= 1;
                        const std::uint16_t sum = exfat::SetChecksum(b.data(), 3, false);
                        b[exfat::FileSetChecksum] = static_cast<std::uint8_t>(sum);
                        b[exfat::FileSetChecksum + 1] = static_cast<std::uint8_t>(sum >> 8);
                    },
                    false},
        ClusterCase{"ChecksumWrong", [](auto& b) { b[exfat::FileSetChecksum] ^= 1; }, false},
        // The secondaries of a set begun in the cluster before come first.
        ClusterCase{"SetBegunBefore",
                    [](auto& b) {
                        std::vector<std::uint8_t> tail(b.begin() + 32, b.begin() + 96);
                        b.insert(b.begin(), tail.begin(), tail.end());
                        b.resize(4096);
                    },
                    true},
        ClusterCase{"PhotoBytes",
                    [](auto& b) {
                        for (std::size_t i = 0; i < b.size(); ++i)
                            b[i] = static_cast<std::uint8_t>(i * 7 + 0xFF);
                    },
                    false},
        ClusterCase{"Empty", [](auto& b) { std::fill(b.begin(), b.end(), 0); }, false}),
    [](const auto& p) { return std::string(p.param.Name); });

} // namespace
