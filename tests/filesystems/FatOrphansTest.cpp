// Folders found by their own first clusters: a "." entry is taken only where it names the very
// cluster it lies in, since one naming another comes from another geometry and its entries would
// name clusters that hold other bytes.
#include "filesystems/OpenVolume.h"
#include "filesystems/fat/FatOrphans.h"
#include "filesystems/fat/FormerGeometry.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vellimar;
using namespace vellimar::testing;

namespace {

class Quiet : public TreeVisitor {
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

// A visitor whose header test answers as `answer` says: by the JPEG start at the file's first
// cluster in the volume's geometry as it is while asked, or always the same.
enum class Answer { JpegStart, Always, Never };
class HeaderTest final : public Quiet {
public:
    HeaderTest(Volume& volume, Answer answer) : volume_(volume), answer_(answer) {}
    bool StartsAtFirstCluster(const FoundFile& file) override
    {
        if (answer_ != Answer::JpegStart)
            return answer_ == Answer::Always;
        std::uint8_t head[512] = {};
        return volume_.ReadSectors(static_cast<std::uint64_t>(volume_.ClusterToSector(file.FirstCluster)), head, sizeof head) &&
               head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
    }

private:
    Volume& volume_;
    Answer answer_;
};

struct LoneCase {
    const char* Name;
    Answer Asked;
    std::int64_t ClusterBytes; // pinned; 0: none
};

class LoneFolder : public ::testing::TestWithParam<LoneCase> {};

// One camera folder of 4 KiB clusters left by a format of 1 KiB clusters whose tables lie over
// DCIM: the cluster size is the one where its files start as photos, and none where every size
// (or none) would do.
TEST_P(LoneFolder, PinsTheClusterSizeOnlyWhereOneSizeStartsItsFiles)
{
    const LoneCase c = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 40, .SectorsPerCluster = 8});
    card.MakeDir("DCIM");
    card.Put("DCIM/FILLER.BIN", std::vector<std::uint8_t>(400 << 10, 0x5A));
    card.MakeDir("DCIM/100CANON");
    for (std::uint32_t i = 1; i <= 4; ++i)
        card.Put("DCIM/100CANON/IMG_000" + std::to_string(i) + ".JPG", MakeTestJpeg(160, 120, i, false, 9000));
    RunProgram({"mkfs.fat", "-F", "16", "-s", "2", "-S", "512", "--invariant", card.Image().string()});

    Volume volume;
    ASSERT_TRUE(OpenVolume(volume, card.Image().string()).Opened());
    ASSERT_FALSE(volume.FormerGeometry) << "one folder alone pins nothing when the card is opened";
    const VolumeGeometry own = volume.Geometry;
    HeaderTest visitor(volume, c.Asked);
    const PinnedGeometry pinned = PinLoneFolder(volume, visitor);
    EXPECT_EQ(pinned.Votes > 0, c.ClusterBytes > 0);
    EXPECT_EQ(pinned.ClusterBytes, c.ClusterBytes);
    EXPECT_EQ(volume.Geometry.ClusterBytes(), own.ClusterBytes()) << "the volume is left in its own geometry";
    EXPECT_EQ(volume.ClusterToSector(2), own.FirstRootSector + own.RootDirSectors);
}

INSTANTIATE_TEST_SUITE_P(Cards, LoneFolder,
                         ::testing::Values(LoneCase{"FilesStartAsPhotos", Answer::JpegStart, 4096},
                                           LoneCase{"EverySizeWouldDo", Answer::Always, 0},
                                           LoneCase{"NoSizeDoes", Answer::Never, 0}),
                         [](const auto& param) { return std::string(param.param.Name); });

} // namespace
