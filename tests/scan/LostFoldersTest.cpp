// Folders the root no longer leads to: a FAT or exFAT card formatted again over its photos (with the
// same geometry or another), and a card whose first MiB (boot sector, tables, root) is gone. Their
// photos come back by name from the folders' own clusters, read where the old geometry puts them.
#include "scan/Engine.h"
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/ExFatCardBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::CardRun;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;

using testing::FolderContents;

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

// The byte offset of `cluster` on the FAT image `bytes` of 512-byte sectors, from its boot sector.
std::size_t ClusterOffset(const Bytes& bytes, std::uint32_t cluster)
{
    const std::size_t reserved = bytes[14] | bytes[15] << 8;
    const std::size_t rootSectors = (bytes[17] | bytes[18] << 8) * 32 / 512;
    std::size_t fatSectors = bytes[22] | bytes[23] << 8;
    if (fatSectors == 0)
        fatSectors = bytes[36] | bytes[37] << 8 | bytes[38] << 16;
    return (reserved + bytes[16] * fatSectors + rootSectors) * 512 + (cluster - 2) * bytes[13] * 512;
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
    int FatType;
    int OldSectorsPerCluster;     // of the card as the camera used it
    std::vector<std::string> New; // the second format's options
};

class FormattedAgain : public ::testing::TestWithParam<FormatCase> {};

// The photos of the old folders come back by name, whatever geometry the second format chose: the
// old entries' clusters are read where the old folders' own "." entries say they lie.
TEST_P(FormattedAgain, PhotosOfTheOldFoldersComeBackByNameWithTheirOwnBytes)
{
    const FormatCase c = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = c.FatType, .SizeMiB = 40, .SectorsPerCluster = c.OldSectorsPerCluster});
    const Files photos = PutCameraFolders(card);
    const std::uint32_t folder = card.Clusters("DCIM/100CANON").at(0);
    const std::size_t oldStart = ClusterOffset(card.ReadImage(), folder);
    std::vector<std::string> format = {"mkfs.fat", "-F", std::to_string(c.FatType), "-S", "512", "-n", "NEWCARD", "--invariant"};
    format.insert(format.end(), c.New.begin(), c.New.end());
    format.push_back(card.Image().string());
    testing::RunProgram(format);
    // The format left the old folder's first cluster as it was: its "." still names it.
    const Bytes image = card.ReadImage();
    ASSERT_EQ(std::string(image.begin() + static_cast<long>(oldStart), image.begin() + static_cast<long>(oldStart) + 11),
              ".          ");
    ASSERT_EQ(image[oldStart + 26] | image[oldStart + 27] << 8, static_cast<int>(folder));

    CardRun run(card.Image().string(), dir / "out");
    ASSERT_TRUE(run.opened);
    run.state.KeepPhotoNotes = true;
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    EXPECT_EQ(FolderContents(dir / "out"), photos);
    // The report counts them as come back from the old folders, and the photo log names each one's
    // (a folder whose name went with the entry of a parent the format overwrote is one of its own
    // making).
    EXPECT_TRUE(run.state.FormattedCard);
    EXPECT_EQ(run.state.FromOldFolders, static_cast<std::int64_t>(photos.size()));
    ASSERT_EQ(run.state.PhotoNotes.size(), photos.size());
    for (const PhotoNote& note : run.state.PhotoNotes) {
        const std::string name = note.File.filename().string();
        const std::string folder = name < "IMG_01" ? "/DCIM/100CANON/" : "/DCIM/101CANON/";
        EXPECT_TRUE(note.Folder == folder || note.Folder.rfind("/FOUND", 0) == 0) << name << " in " << note.Folder;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, FormattedAgain,
    ::testing::Values(FormatCase{"SameGeometry", 32, 1, {"-s", "1"}}, FormatCase{"TwoSectorClusters", 32, 1, {"-s", "2"}},
                      FormatCase{"EightSectorClusters", 32, 1, {"-s", "8"}},
                      FormatCase{"Fat16FourSectorClustersOverTwo", 16, 2, {"-s", "4"}},
                      // Four more reserved sectors, no alignment: the data start moves by half an old cluster.
                      FormatCase{"Fat16DataStartMovedHalfACluster", 16, 8, {"-s", "8", "-a", "-R", "4"}},
                      FormatCase{"Fat16DataStartMovedACluster", 16, 8, {"-s", "8", "-R", "9"}}),
    [](const auto& param) { return std::string(param.param.Name); });

// A photo written around a folder's cluster (the folder made while the photo's first clusters were
// another file's) is read around it: the found folders' clusters are no deleted file's.
TEST(FormattedAgain, APhotoAroundAFoldersClusterIsReadAroundIt)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    card.Put("DCIM/100CANON/SPACER.BIN", Bytes(8 * 512, 0x5A));
    card.MakeDir("DCIM/101CANON");
    const std::uint32_t folder = card.Clusters("DCIM/101CANON").at(0);
    card.Delete("DCIM/100CANON/SPACER.BIN");
    card.ForgetNextFree();
    const Bytes photo = testing::MakeCameraJpeg(320, 240, 7);
    card.Put("DCIM/101CANON/IMG_0007.JPG", photo);
    const std::uint32_t first = card.Clusters("DCIM/101CANON/IMG_0007.JPG").at(0);
    ASSERT_LT(first, folder);
    ASSERT_GT(first + photo.size() / 512, folder) << "the photo's clusters go on past the folder's";
    testing::RunProgram({"mkfs.fat", "-F", "32", "-s", "2", "-S", "512", "--invariant", card.Image().string()});

    CardRun run(card.Image().string(), dir / "out");
    ASSERT_TRUE(run.opened);
    run.state.KeepPhotoNotes = true;
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    EXPECT_EQ(FolderContents(dir / "out"), (Files{{"IMG_0007.JPG", photo}}));
    ASSERT_EQ(run.state.PhotoNotes.size(), 1u);
    EXPECT_EQ(run.state.PhotoNotes[0].Taken, PhotoTaken::Clean) << "read as written, not joined from pieces";
}

// One camera folder under DCIM, the card formatted again with another geometry whose larger
// tables lie over DCIM's first cluster: the camera folder's "." is the only one left, and the
// files it names tell which cluster size puts their headers where their entries say.
class OneFolderFormattedAgain : public ::testing::TestWithParam<FormatCase> {};

TEST_P(OneFolderFormattedAgain, ComesBackByNameInItsOldGeometry)
{
    const FormatCase c = GetParam();
    TempDir dir;
    // FAT32 of 4 KiB clusters takes a card of 256 MiB at least; its new tables of 512-byte
    // clusters take 5 MiB.
    const bool fat32 = c.FatType == 32;
    CardBuilder card(dir / "card.img", {.FatType = c.FatType, .SizeMiB = fat32 ? 300u : 40u, .SectorsPerCluster = c.OldSectorsPerCluster});
    card.MakeDir("DCIM");
    // The camera folder lies past the new tables.
    card.Put("DCIM/FILLER.BIN", Bytes(fat32 ? 6 << 20 : 400 << 10, 0x5A));
    card.MakeDir("DCIM/100CANON");
    Files photos;
    for (std::uint32_t i = 1; i <= 5; ++i) {
        const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        photos[name] = testing::MakeCameraJpeg(240 + 16 * static_cast<int>(i), 180, 20 + i);
        card.Put("DCIM/100CANON/" + name, photos[name]);
    }
    const Bytes before = card.ReadImage();
    const std::size_t dcim = ClusterOffset(before, card.Clusters("DCIM").at(0));
    const std::size_t folder = ClusterOffset(before, card.Clusters("DCIM/100CANON").at(0));
    std::vector<std::string> format = {"mkfs.fat", "-F", std::to_string(c.FatType), "-S", "512", "-n", "NEWCARD", "--invariant"};
    format.insert(format.end(), c.New.begin(), c.New.end());
    format.push_back(card.Image().string());
    testing::RunProgram(format);
    const Bytes image = card.ReadImage();
    const auto dotAt = [&](std::size_t at) { return std::string(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at) + 11); };
    ASSERT_NE(dotAt(dcim), ".          ") << "DCIM's first cluster lies under the new tables";
    ASSERT_EQ(dotAt(folder), ".          ");
    ASSERT_NE(ClusterOffset(image, 2) % (c.OldSectorsPerCluster * 512u), ClusterOffset(before, 2) % (c.OldSectorsPerCluster * 512u))
        << "the old clusters do not lie on the new boundaries";

    EXPECT_EQ(QuickScan(card.Image(), dir / "out"), photos);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, OneFolderFormattedAgain,
    ::testing::Values(FormatCase{"Fat16QuarterTheClusterSize", 16, 8, {"-s", "2"}},
                      FormatCase{"Fat16QuarterTheClusterSizeUnaligned", 16, 8, {"-s", "2", "-a", "-R", "3"}},
                      FormatCase{"Fat32AnEighthOfTheClusterSize", 32, 8, {"-s", "1"}}),
    [](const auto& param) { return std::string(param.param.Name); });

// The byte offset of `name` written in UTF-16 on `image` (as an exFAT name entry holds it).
std::size_t Utf16At(const Bytes& image, const std::string& name)
{
    Bytes units;
    for (const char c : name) {
        units.push_back(static_cast<std::uint8_t>(c));
        units.push_back(0);
    }
    return static_cast<std::size_t>(std::search(image.begin(), image.end(), units.begin(), units.end()) - image.begin());
}

struct ExFatFormatCase {
    const char* Name;
    std::uint32_t OldClusterKiB;
    std::uint32_t NewClusterKiB;
};

class ExFatFormattedAgain : public ::testing::TestWithParam<ExFatFormatCase> {};

TEST_P(ExFatFormattedAgain, PhotosOfTheOldFoldersComeBackByNameWithTheirOwnBytesAndTimes)
{
    std::string why;
    ASSERT_TRUE(testing::CanMakeExFatCards(&why)) << why;
    const ExFatFormatCase c = GetParam();
    TempDir dir;
    testing::ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 64, .ClusterKiB = c.OldClusterKiB});
    card.Mount();
    card.MakeDir("DCIM/100CANON");
    card.MakeDir("DCIM/101CANON");
    Files photos;
    for (std::uint32_t i = 1; i <= 3; ++i)
        photos["IMG_000" + std::to_string(i) + ".JPG"] = testing::MakeCameraJpeg(320 + 16 * i, 240, i);
    photos["IMG_0101.JPG"] = testing::MakeCameraJpeg(400, 300, 11);
    photos["IMG_0102.JPG"] = testing::MakeCameraJpeg(240, 160, 12);
    const std::int64_t taken = 1700000000; // 2023-11-14
    for (const auto& [name, bytes] : photos) {
        const std::string path = (name < "IMG_01" ? "DCIM/100CANON/" : "DCIM/101CANON/") + name;
        card.Put(path, bytes);
        card.SetModifiedTime(path, taken);
    }
    card.Delete("DCIM/101CANON/IMG_0102.JPG"); // deleted before the format: it comes back as well
    card.Unmount();
    const Bytes before = card.ReadImage();
    const std::size_t entry = Utf16At(before, "IMG_0002.JPG");
    ASSERT_LT(entry, before.size());
    testing::RunProgram({"mkfs.exfat", "-c", std::to_string(c.NewClusterKiB) + "K", "-L", "NEWCARD", card.Image().string()});
    // The format left the old folder's entries where they were.
    const Bytes after = card.ReadImage();
    ASSERT_TRUE(std::equal(before.begin() + static_cast<long>(entry) - 64, before.begin() + static_cast<long>(entry) + 24,
                           after.begin() + static_cast<long>(entry) - 64));

    EXPECT_EQ(QuickScan(card.Image(), dir / "out"), photos);
    for (const auto& [name, bytes] : photos) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / "out" / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, taken) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, ExFatFormattedAgain,
                         ::testing::Values(ExFatFormatCase{"SameGeometry", 32, 32}, ExFatFormatCase{"HalfTheClusterSize", 32, 16},
                                           ExFatFormatCase{"AQuarterOfTheClusterSize", 64, 16}),
                         [](const auto& param) { return std::string(param.param.Name); });

// One camera folder under DCIM, the card formatted with half the cluster size: one subfolder's set
// cannot pin the old geometry, and the files' cluster numbers read in the new one name other bytes.
// No photo is saved under a name whose bytes are not its own.
TEST(ExFatFormattedAgain, OneFolderOfAnotherGeometryGivesNoNameToOtherBytes)
{
    std::string why;
    ASSERT_TRUE(testing::CanMakeExFatCards(&why)) << why;
    TempDir dir;
    testing::ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 64, .ClusterKiB = 32});
    card.Mount();
    card.MakeDir("DCIM/100CANON");
    Files photos;
    // Photos of one cluster each: read in the new geometry, the first cluster of every other one
    // is where an earlier photo starts.
    for (std::uint32_t i = 1; i <= 8; ++i) {
        const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        photos[name] = testing::MakeCameraJpeg(160, 120, i);
        ASSERT_LE(photos[name].size(), card.ClusterBytes());
        card.Put("DCIM/100CANON/" + name, photos[name]);
    }
    card.Unmount();
    testing::RunProgram({"mkfs.exfat", "-c", "16K", "-L", "NEWCARD", card.Image().string()});

    for (const auto& [name, bytes] : QuickScan(card.Image(), dir / "out")) {
        ASSERT_EQ(photos.count(name), 1u) << name;
        EXPECT_EQ(bytes, photos.at(name)) << name;
    }
}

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
