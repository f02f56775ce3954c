// Folders found by their own first clusters: a "." entry is taken only where it names the very
// cluster it lies in, since one naming another comes from another geometry and its entries would
// name clusters that hold other bytes.
#include "filesystems/OpenVolume.h"
#include "filesystems/fat/FatOrphans.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vellimar;
using namespace vellimar::testing;

namespace {

class Quiet final : public TreeVisitor {
public:
    bool Pump() override { return true; }
    bool Active() const override { return true; }
    bool AddFolder(FolderHandle, const std::string&) override { return true; }
    bool DeletedFolder(FolderHandle, const std::string&) override { return true; }
    bool DeletedFile(const FoundFile&) override { return true; }
    void DeletedEntryCluster(std::uint32_t) override {}
};

struct DotCase {
    const char* Name;
    std::int64_t Shift; // added to the cluster the "." entry names
    bool Found;
};

class OrphanDot : public ::testing::TestWithParam<DotCase> {};

TEST_P(OrphanDot, AFolderIsFoundOnlyWhereItsDotNamesItsOwnCluster)
{
    const DotCase c = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    const std::uint32_t folder = card.Clusters("DCIM/100CANON").at(0);
    std::vector<std::uint8_t> image = card.ReadImage();
    const std::size_t reserved = image[14] | image[15] << 8;
    const std::size_t fatSectors = image[36] | image[37] << 8 | image[38] << 16;
    const std::size_t at = (reserved + image[16] * fatSectors) * 512 + (folder - 2) * 512;
    ASSERT_EQ(std::string(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at) + 11),
              ".          ");
    const auto named = static_cast<std::uint32_t>(folder + c.Shift);
    image[at + 26] = static_cast<std::uint8_t>(named);
    image[at + 27] = static_cast<std::uint8_t>(named >> 8);
    image[at + 20] = static_cast<std::uint8_t>(named >> 16);
    image[at + 21] = static_cast<std::uint8_t>(named >> 24);
    WriteFileBytes(card.Image(), image);

    Volume volume;
    ASSERT_TRUE(OpenVolume(volume, card.Image().string()).Opened());
    Quiet visitor;
    std::vector<OrphanFolder> found;
    ASSERT_TRUE(FindOrphanFolders(volume, volume.LastClusterOnMedium(), visitor, found));
    const bool listed = std::any_of(found.begin(), found.end(), [&](const OrphanFolder& f) { return f.Cluster == folder; });
    EXPECT_EQ(listed, c.Found) << c.Name;
    const bool wrong = std::any_of(found.begin(), found.end(), [&](const OrphanFolder& f) { return f.Cluster == named && named != folder; });
    EXPECT_FALSE(wrong) << "a folder is taken only at the cluster its own bytes lie in";
}

INSTANTIATE_TEST_SUITE_P(Cards, OrphanDot,
                         ::testing::Values(DotCase{"NamesItself", 0, true}, DotCase{"NamesTheNextCluster", 1, false},
                                           DotCase{"NamesAClusterOfAnotherGeometry", 1000, false}),
                         [](const auto& param) { return std::string(param.param.Name); });

} // namespace
