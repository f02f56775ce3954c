// Folders the root no longer leads to: a card formatted again over its photos, and a card whose
// first MiB (boot sector, tables, root) is gone. Their photos come back by name from the folders'
// own first clusters.
#include "scan/Engine.h"
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::CardRun;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;

Files FolderContents(const fs::path& folder)
{
    Files files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = testing::ReadFileBytes(entry.path());
    return files;
}

// DCIM/100CANON and DCIM/101CANON with camera photos (several clusters each); `filler` bytes in
// DCIM first push the camera folders that far into the data area.
Files PutCameraFolders(CardBuilder& card, std::size_t filler = 0)
{
    card.MakeDir("DCIM");
    if (filler > 0)
        card.Put("DCIM/FILLER.BIN", Bytes(filler, 0x5A));
    card.MakeDir("DCIM/100CANON");
    card.MakeDir("DCIM/101CANON");
    Files photos;
    for (std::uint32_t i = 1; i <= 3; ++i)
        photos["IMG_000" + std::to_string(i) + ".JPG"] = testing::MakeCameraJpeg(320, 240, i);
    photos["IMG_0101.JPG"] = testing::MakeCameraJpeg(400, 300, 11);
    photos["IMG_0102.JPG"] = testing::MakeCameraJpeg(240, 160, 12);
    for (const auto& [name, bytes] : photos)
        card.Put((name < "IMG_01" ? "DCIM/100CANON/" : "DCIM/101CANON/") + name, bytes);
    return photos;
}

// The byte offset of `cluster` on the FAT32 image `bytes`, from its boot sector.
std::size_t Fat32ClusterOffset(const Bytes& bytes, std::uint32_t cluster, std::size_t clusterBytes)
{
    const std::size_t reserved = bytes[14] | bytes[15] << 8;
    const std::size_t fatSectors = bytes[36] | bytes[37] << 8 | bytes[38] << 16;
    return (reserved + bytes[16] * fatSectors) * 512 + (cluster - 2) * clusterBytes;
}

Files QuickScan(const fs::path& image, const fs::path& out)
{
    CardRun run(image.string(), out);
    EXPECT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    return FolderContents(out);
}

struct FormatCase {
    const char* Name;
    int SectorsPerCluster; // of the second format; the card is made with 1
};

class FormattedAgain : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormattedAgain, PhotosOfTheOldFoldersComeBackByNameOnlyWithTheirOwnBytes)
{
    const FormatCase c = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    const Files photos = PutCameraFolders(card);
    const std::uint32_t folder = card.Clusters("DCIM/100CANON").at(0);
    testing::RunProgram({"mkfs.fat", "-F", "32", "-s", std::to_string(c.SectorsPerCluster), "-S", "512", "-n",
                         "NEWCARD", "--invariant", card.Image().string()});
    if (c.SectorsPerCluster == 1) {
        // The format left the old folder's first cluster as it was: its "." still names it.
        const Bytes image = card.ReadImage();
        const std::size_t at = Fat32ClusterOffset(image, folder, 512);
        ASSERT_EQ(std::string(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at) + 11),
                  ".          ");
        ASSERT_EQ(image[at + 26] | image[at + 27] << 8, static_cast<int>(folder));
    }

    const Files saved = QuickScan(card.Image(), dir / "out");
    if (c.SectorsPerCluster == 1) {
        EXPECT_EQ(saved, photos);
        return;
    }
    // Under another geometry the old entries name clusters that hold other bytes: no photo is
    // saved under one of their names unless its bytes are the photo's own.
    for (const auto& [name, bytes] : saved) {
        if (photos.count(name) != 0) {
            EXPECT_EQ(bytes, photos.at(name)) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, FormattedAgain,
                         ::testing::Values(FormatCase{"SameGeometry", 1}, FormatCase{"TwoSectorClusters", 2},
                                           FormatCase{"EightSectorClusters", 8}),
                         [](const auto& param) { return std::string(param.param.Name); });

TEST(FirstMiBLost, PhotosOfTheSurvivingFoldersComeBackByName)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 64, .SectorsPerCluster = 4});
    // DCIM's first cluster lies in the first MiB; its camera folders lie past it.
    const Files photos = PutCameraFolders(card, 1200 * 1024);
    ASSERT_GT(card.Clusters("DCIM/100CANON").at(0) * 2048u, 1024u * 1024);
    testing::RunProgram({"dd", "if=/dev/zero", "of=" + card.Image().string(), "bs=1M", "count=1", "conv=notrunc"});

    CardRun run(card.Image().string(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.open.BootSector, BootSectorFound::Rebuilt);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    EXPECT_EQ(FolderContents(dir / "out"), photos);
}

} // namespace
} // namespace vellimar
