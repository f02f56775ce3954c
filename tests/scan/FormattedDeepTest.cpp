// Cards formatted again over their photos, searched by the deep scan: every photo comes back by its
// content however the new format aligned its clusters, and the old folders give each photo that
// judges whole its name, folder and date. No name goes on bytes that are not the named photo's.
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/ExFatCardBuilder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::CardRun;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Files = std::map<std::string, Bytes>;

using testing::FolderContents;

std::int64_t UnixSeconds(fs::file_time_type t)
{
    const auto system = std::chrono::time_point_cast<std::chrono::seconds>(
        t - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
    return system.time_since_epoch().count();
}

std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The byte offset of the data area (cluster 2) of the FAT image `bytes`, from its boot sector.
std::int64_t DataStart(const Bytes& bytes)
{
    const std::int64_t sector = bytes[11] | bytes[12] << 8;
    const std::int64_t reserved = bytes[14] | bytes[15] << 8;
    const std::int64_t rootEntries = bytes[17] | bytes[18] << 8;
    std::int64_t fatSectors = bytes[22] | bytes[23] << 8;
    if (fatSectors == 0)
        fatSectors = bytes[36] | bytes[37] << 8 | bytes[38] << 16;
    return (reserved + bytes[16] * fatSectors) * sector + rootEntries * 32;
}

// DCIM/100CANON and DCIM/101CANON with camera photos of several clusters each.
Files PutCameraFolders(CardBuilder& card)
{
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    card.MakeDir("DCIM/101CANON");
    Files photos;
    for (std::uint32_t i = 1; i <= 3; ++i)
        photos["IMG_000" + std::to_string(i) + ".JPG"] = testing::MakeCameraJpeg(320 + 16 * static_cast<int>(i), 240, i);
    photos["IMG_0101.JPG"] = testing::MakeCameraJpeg(400, 300, 11);
    photos["IMG_0102.JPG"] = testing::MakeCameraJpeg(240, 160, 12);
    for (const auto& [name, bytes] : photos)
        card.Put((name < "IMG_01" ? "DCIM/100CANON/" : "DCIM/101CANON/") + name, bytes);
    return photos;
}

struct FormatCase {
    const char* Name;
    int FatType;
    int OldSectorsPerCluster;
    int NewSectorsPerCluster;
    int ShiftSectors; // more reserved sectors in the new format: its data area starts later
    int RootEntries;  // FAT16: the new root's entries (fewer: its data area starts sooner); 0: as mkfs.fat
};

class FormattedCardDeepScan : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormattedCardDeepScan, PhotosComeBackUnderTheirNamesFoldersAndDates)
{
    const FormatCase c = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img",
                     {.FatType = c.FatType, .SizeMiB = 80, .SectorsPerCluster = c.OldSectorsPerCluster});
    const std::int64_t before = Now();
    const Files photos = PutCameraFolders(card);
    const std::int64_t after = Now();
    const std::uint32_t folder = card.Clusters("DCIM/101CANON").at(0);
    const Bytes old = card.ReadImage();
    const std::int64_t oldStart = DataStart(old);
    const std::int64_t oldCluster = 512 * c.OldSectorsPerCluster;

    std::vector<std::string> format = {"mkfs.fat", "-F", std::to_string(c.FatType), "-s",
                                       std::to_string(c.NewSectorsPerCluster), "-S", "512", "-n", "NEWCARD"};
    const bool moved = c.ShiftSectors != 0 || c.RootEntries != 0;
    if (moved) {
        const std::int64_t reserved = (old[14] | old[15] << 8) + c.ShiftSectors;
        format.insert(format.end(), {"-a", "-R", std::to_string(reserved)});
    }
    if (c.RootEntries != 0)
        format.insert(format.end(), {"-r", std::to_string(c.RootEntries)});
    format.push_back(card.Image().string());
    testing::RunProgram(format);
    const Bytes now = card.ReadImage();
    if (moved) {
        ASSERT_NE((DataStart(now) - oldStart) % oldCluster, 0) << "the new clusters lie on the old boundaries";
    }
    // The format left the old folder's first cluster as it was: its "." still names it.
    const std::size_t at = static_cast<std::size_t>(oldStart + (folder - 2) * oldCluster);
    ASSERT_EQ(std::string(now.begin() + static_cast<long>(at), now.begin() + static_cast<long>(at) + 11), ".          ");
    ASSERT_EQ(now[at + 26] | now[at + 27] << 8, static_cast<int>(folder & 0xFFFF));

    CardRun run(card.Image().string(), dir / "out");
    ASSERT_TRUE(run.opened);
    run.state.KeepPhotoNotes = true;
    ASSERT_EQ(run.Deep(), ScanResult::Completed);
    EXPECT_EQ(FolderContents(dir / "out"), photos);
    EXPECT_TRUE(run.state.FormattedCard);
    EXPECT_EQ(run.state.FromOldFolders, static_cast<std::int64_t>(photos.size()));
    EXPECT_EQ(run.state.RestoredCount, static_cast<std::int64_t>(photos.size()));
    EXPECT_TRUE(run.state.SkippedFiles.empty());
    for (const auto& [name, bytes] : photos) {
        // The entry's date (the moment it was copied), not the photo's Exif one.
        const std::int64_t t = UnixSeconds(fs::last_write_time(dir / "out" / name));
        EXPECT_GE(t, before - 2) << name;
        EXPECT_LE(t, after + 2) << name;
    }
    std::map<std::string, std::string> folders;
    for (const PhotoNote& note : run.state.PhotoNotes)
        folders[note.File.filename().string()] = note.Folder;
    EXPECT_EQ(folders["IMG_0001.JPG"], "/DCIM/100CANON/");
    EXPECT_EQ(folders["IMG_0102.JPG"], "/DCIM/101CANON/");
}

INSTANTIATE_TEST_SUITE_P(
    Cards, FormattedCardDeepScan,
    ::testing::Values(FormatCase{"Fat32SameGeometry", 32, 1, 1, 0, 0}, FormatCase{"Fat32OtherClusterSize", 32, 2, 8, 0, 0},
                      FormatCase{"Fat32HalfClusterOff", 32, 2, 2, 1, 0}, FormatCase{"Fat16HalfClusterOff", 16, 4, 4, 0, 480},
                      FormatCase{"Fat16OtherClusterSize", 16, 4, 16, 0, 0}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST(FormattedCardDeepScan, AnEntryWhoseClusterHoldsAnotherPhotoGivesItsNameToNoBytes)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 80, .SectorsPerCluster = 2});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    // The later photo goes there, so that the deleted entry stays as it was.
    card.MakeDir("DCIM/101CANON");
    const Bytes first = testing::MakeCameraJpeg(360, 240, 1);
    const Bytes second = testing::MakeCameraJpeg(480, 320, 2);
    const Bytes third = testing::MakeCameraJpeg(320, 240, 3);
    const Bytes later = testing::MakeCameraJpeg(240, 160, 9);
    card.Put("DCIM/100CANON/IMG_0001.JPG", first);
    card.Put("DCIM/100CANON/IMG_0002.JPG", second);
    card.Put("DCIM/100CANON/IMG_0003.JPG", third);
    const std::uint32_t freed = card.Clusters("DCIM/100CANON/IMG_0002.JPG").at(0);
    card.Delete("DCIM/100CANON/IMG_0002.JPG");
    card.ForgetNextFree();
    card.Put("DCIM/101CANON/IMG_0009.JPG", later);
    ASSERT_EQ(card.Clusters("DCIM/101CANON/IMG_0009.JPG").at(0), freed);
    testing::RunProgram({"mkfs.fat", "-F", "32", "-s", "2", "-S", "512", "-a", "-R", "33", "-n", "NEWCARD",
                         card.Image().string()});

    CardRun run(card.Image().string(), dir / "out");
    ASSERT_TRUE(run.opened);
    ASSERT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(run.state.SkippedFiles, std::vector<std::string>{"IMG_0002.JPG"});
    const Files saved = FolderContents(dir / "out");
    EXPECT_EQ(saved.at("IMG_0001.JPG"), first);
    EXPECT_EQ(saved.at("IMG_0003.JPG"), third);
    EXPECT_EQ(saved.at("IMG_0009.JPG"), later);
    // The deleted entry of IMG_0002 names the clusters IMG_0009 took: no file bears its name.
    for (const auto& [name, bytes] : saved)
        EXPECT_EQ(name.find("MG_0002"), std::string::npos) << name;
}

// Photos in the root alone: the format's new root lies over the old one, no folder is left to name
// them. The quick scan finds nothing, and the question that offers the deep scan knows the card was
// formatted; the deep scan finds every photo by its content.
TEST(FormattedCardDeepScan, AQuickScanThatFindsNothingOffersTheDeepScanKnowingTheCardWasFormatted)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 80, .SectorsPerCluster = 2});
    std::set<Bytes> photos;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        const Bytes photo = testing::MakeCameraJpeg(320, 200 + 8 * static_cast<int>(i), 40 + i);
        card.Put("IMG_000" + std::to_string(i) + ".JPG", photo);
        photos.insert(photo);
    }
    testing::RunProgram({"mkfs.fat", "-F", "32", "-s", "2", "-S", "512", "-a", "-R", "33", "-n", "NEWCARD",
                         card.Image().string()});

    CardRun run(card.Image().string(), dir / "out");
    ASSERT_TRUE(run.opened);
    int asked = 0;
    run.scan.GoOnWithDeepScan = [&] {
        ++asked;
        EXPECT_EQ(run.state.FoundCount, 0);
        EXPECT_TRUE(run.state.FormattedCard);
        return true;
    };
    ASSERT_EQ(run.scan.Run(ScanMode::QuickThenDeep), ScanResult::Completed);
    EXPECT_EQ(asked, 1);
    std::set<Bytes> saved;
    for (const auto& [name, bytes] : FolderContents(dir / "out"))
        saved.insert(bytes);
    EXPECT_EQ(saved, photos);
    EXPECT_TRUE(run.state.FormattedSearched);
    EXPECT_EQ(run.state.FromOldFolders, 0);
}

struct ExFatCase {
    const char* Name;
    std::uint32_t OldClusterKiB;
    const char* NewCluster; // mkfs.exfat -c
};

class FormattedExFatDeepScan : public ::testing::TestWithParam<ExFatCase> {};

TEST_P(FormattedExFatDeepScan, PhotosComeBackUnderTheirNamesFolderAndDates)
{
    const ExFatCase c = GetParam();
    TempDir dir;
    testing::ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 64, .ClusterKiB = c.OldClusterKiB});
    card.Mount();
    // The new format's bitmap, up-case table and root take its first clusters (of 32 KiB): the
    // folders and photos lie past them.
    card.Put("FILLER.BIN", Bytes(256 * 1024, 0x5A));
    card.MakeDir("DCIM/100CANON");
    Files photos;
    for (std::uint32_t i = 1; i <= 4; ++i) {
        const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        photos[name] = testing::MakeCameraJpeg(300 + 20 * static_cast<int>(i), 220, i);
        card.Put("DCIM/100CANON/" + name, photos[name]);
        card.SetModifiedTime("DCIM/100CANON/" + name, 1622903424 + 60 * i); // 2021-06-05 14:30:24 UTC on
    }
    card.Unmount();
    testing::RunProgram({"mkfs.exfat", "-c", c.NewCluster, "-L", "NEWCARD", card.Image().string()});

    CardRun run(card.Image().string(), dir / "out");
    ASSERT_TRUE(run.opened);
    run.state.KeepPhotoNotes = true;
    ASSERT_EQ(run.Deep(), ScanResult::Completed);
    EXPECT_TRUE(run.state.FormattedSearched);
    EXPECT_EQ(FolderContents(dir / "out"), photos);
    EXPECT_EQ(run.state.FromOldFolders, static_cast<std::int64_t>(photos.size()));
    for (std::uint32_t i = 1; i <= 4; ++i) {
        const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
        EXPECT_LE(std::abs(UnixSeconds(fs::last_write_time(dir / "out" / name)) - (1622903424 + 60 * i)), 1) << name;
    }
    for (const PhotoNote& note : run.state.PhotoNotes)
        EXPECT_EQ(note.Folder, "/DCIM/100CANON/") << note.File;
}

INSTANTIATE_TEST_SUITE_P(Cards, FormattedExFatDeepScan,
                         ::testing::Values(ExFatCase{"SameClusterSize", 4, "4K"},
                                           ExFatCase{"OtherClusterSize", 4, "32K"}),
                         [](const auto& param) { return std::string(param.param.Name); });

} // namespace
} // namespace vellimar
