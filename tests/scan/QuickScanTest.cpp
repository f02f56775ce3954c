#include "scan/CopiedRuns.h"
#include "scan/Engine.h"
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::CardRun;
using testing::MakeTestJpeg;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

const std::string OTilde = "\u00F5"; // a deleted short name's first letter as decoded

// mtools takes FAT32's next-free hint; forgetting it makes the next file start in the first hole.
void ForgetNextFree(const fs::path& image, int fatType)
{
    if (fatType != 32)
        return;
    auto bytes = testing::ReadFileBytes(image);
    testing::st32(bytes, 512 + 492, 0xFFFFFFFF);
    testing::WriteFileBytes(image, bytes);
}

// Gives the deleted entry whose short name (after its first byte) is `shortTail` a new long name,
// written over the long-name entries in front of it; the number of entries stays the same.
void SetLongName(std::vector<std::uint8_t>& image, const std::string& shortTail, const std::u16string& name)
{
    std::vector<std::uint8_t> key{0xE5};
    key.insert(key.end(), shortTail.begin(), shortTail.end());
    auto it = std::search(image.begin(), image.end(), key.begin(), key.end());
    ASSERT_NE(it, image.end()) << "entry not on the card";
    const std::size_t at = static_cast<std::size_t>(it - image.begin());
    ASSERT_EQ(at % 32, 0u);
    std::vector<std::uint16_t> units(name.begin(), name.end());
    if (units.size() % 13 != 0) {
        units.push_back(0);
        while (units.size() % 13 != 0)
            units.push_back(0xFFFF);
    }
    static constexpr std::size_t Offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const std::size_t parts = units.size() / 13;
    for (std::size_t part = 0; part < parts; ++part) {
        const std::size_t entry = at - 32 * (part + 1); // the first part lies just before the short entry
        ASSERT_EQ(image[entry + 11], 0x0F) << "fewer long-name entries than the new name needs";
        for (std::size_t i = 0; i < 13; ++i) {
            image[entry + Offsets[i]] = static_cast<std::uint8_t>(units[part * 13 + i] & 0xFF);
            image[entry + Offsets[i] + 1] = static_cast<std::uint8_t>(units[part * 13 + i] >> 8);
        }
    }
    ASSERT_NE(image[at - 32 * (parts + 1) + 11], 0x0F) << "more long-name entries than the new name fills";
}

// Every cluster of a live file, in chain order, as mtools reports them ("<5> <8-10>").
std::vector<std::uint32_t> ClustersOf(const fs::path& image, const std::string& cardPath)
{
    const std::string cmd = "MTOOLS_SKIP_CHECK=1 mshowfat -i '" + image.string() + "' '::/" + cardPath + "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    std::vector<std::uint32_t> clusters;
    const std::size_t start = out.find('<');
    for (std::size_t i = start; i != std::string::npos && i < out.size();) {
        const std::size_t end = out.find_first_of(">,", i + 1);
        if (end == std::string::npos)
            break;
        const std::string range = out.substr(i + 1, end - i - 1);
        const std::size_t dash = range.find('-');
        const auto a = static_cast<std::uint32_t>(std::stoul(range.substr(0, dash)));
        const auto b = dash == std::string::npos ? a : static_cast<std::uint32_t>(std::stoul(range.substr(dash + 1)));
        for (std::uint32_t c = a; c <= b; ++c)
            clusters.push_back(c);
        i = out.find_first_of("<,", end);
    }
    return clusters;
}

using testing::FolderContents;

// A camera card: DCIM/100CANON with short and long names beyond the directory's first cluster,
// photos in the root, a deleted folder, a hidden folder, a photo written around a live file, a
// photo whose clusters a later file took, and a deleted JPG that is no photo.
struct CameraCard {
    std::map<std::string, std::vector<std::uint8_t>> Expected; // restored name -> bytes
    std::vector<std::string> Skipped;
    std::int64_t Found = 0;
    std::uint32_t DcimCluster = 0;
    std::vector<std::uint32_t> AroundLiveClusters;

    CameraCard(CardBuilder& card, int fatType)
    {
        const fs::path image = card.Image();
        card.MakeDir("DCIM");
        card.MakeDir("DCIM/100CANON");
        card.MakeDir("DCIM/101TRIP");
        card.MakeDir("DCIM/HIDDEN");
        card.MakeDir("DCIM/OLD.DIR"); // a short name with an extension, no long name
        DcimCluster = card.Clusters("DCIM").at(0);
        for (int i = 1; i <= 20; ++i) {
            const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            card.Put("DCIM/100CANON/F" + n + ".TXT", {std::uint8_t(i)});
            card.Put("R" + n + ".TXT", {std::uint8_t(i)});
        }
        const auto p1 = MakeTestJpeg(64, 48, 1, true, 3000);
        const auto p2 = MakeTestJpeg(64, 48, 2);
        const auto p3 = MakeTestJpeg(80, 60, 3, false, 9000);
        const auto p4 = MakeTestJpeg(64, 64, 4, true, 1536); // a whole number of sectors
        const auto p5 = MakeTestJpeg(40, 30, 5);
        const auto p6 = MakeTestJpeg(64, 48, 6, false, 2500);
        const auto p8 = MakeTestJpeg(64, 48, 8);
        const auto p9 = MakeTestJpeg(64, 48, 9);
        const auto around = MakeTestJpeg(96, 64, 10, true, 6000);
        const auto secret = MakeTestJpeg(32, 32, 11);
        const auto reused = MakeTestJpeg(64, 48, 12, false, 2000);
        std::vector<std::uint8_t> broken(3000, 0x42);
        card.Put("DCIM/100CANON/IMG_0001.JPG", p1);
        card.Put("DCIM/100CANON/IMG_0002.JPG", p2); // stays live
        card.Put("DCIM/100CANON/Holiday at the sea.jpg", p3);
        card.Put("DCIM/100CANON/Panorama.jpeg", p4);
        card.Put("DCIM/100CANON/IMG_0003.JPG", p8);
        card.Put("DCIM/101TRIP/Trip photo 1.jpg", p6);
        card.Put("DCIM/101TRIP/IMG_0003.JPG", p9);
        card.Put("DCIM/HIDDEN/Secret.jpg", secret);
        const auto old = MakeTestJpeg(48, 32, 13);
        card.Put("DCIM/OLD.DIR/IMG_0100.JPG", old);
        card.Put("ROOTPIC.JPG", p5);
        card.Put("DCIM/100CANON/BROKEN.JPG", broken);
        card.Put("DCIM/100CANON/FILL1.BIN", std::vector<std::uint8_t>(700, 1));
        card.Put("DCIM/100CANON/FILL2.BIN", std::vector<std::uint8_t>(700, 2));
        card.Put("DCIM/100CANON/FILL3.BIN", std::vector<std::uint8_t>(700, 3));
        card.SetAttributes("DCIM/HIDDEN", "+h");

        // A photo written into a hole, around the live FILL3.
        card.Delete("DCIM/100CANON/FILL2.BIN");
        ForgetNextFree(image, fatType);
        card.Put("DCIM/100CANON/Around live.jpg", around);
        AroundLiveClusters = ClustersOf(image, "DCIM/100CANON/Around live.jpg");

        // A photo whose clusters a later file (in another folder) took.
        card.Put("DCIM/100CANON/IMG_0009.JPG", reused);
        card.Delete("DCIM/100CANON/IMG_0009.JPG");
        ForgetNextFree(image, fatType);
        card.Put("NOTES.TXT", std::vector<std::uint8_t>(1500, 'n'));

        for (const char* f : {"DCIM/100CANON/IMG_0001.JPG", "DCIM/100CANON/Holiday at the sea.jpg",
                              "DCIM/100CANON/Panorama.jpeg", "DCIM/100CANON/IMG_0003.JPG",
                              "DCIM/100CANON/Around live.jpg", "DCIM/100CANON/BROKEN.JPG",
                              "DCIM/HIDDEN/Secret.jpg", "ROOTPIC.JPG"})
            card.Delete(f);
        card.DeleteTree("DCIM/101TRIP");
        card.DeleteTree("DCIM/OLD.DIR");

        // The live IMG_0002.JPG of 100CANON gives its deleted camera names their first letter back;
        // the deleted 101TRIP has no name that settles it.
        Expected = {{"IMG_0001.JPG", p1},
                    {"Holiday at the sea.jpg", p3},
                    {"Panorama.jpeg", p4},
                    {"IMG_0003.JPG", p8},
                    {OTilde + "MG_0003.JPG", p9},
                    {"Trip photo 1.jpg", p6},
                    {"Around live.jpg", around},
                    {"Secret.jpg", secret},
                    {OTilde + "MG_0100.JPG", old},
                    {OTilde + "OOTPIC.JPG", p5}};
        Skipped = {OTilde + "ROKEN.JPG", "IMG_0009.JPG"};
        Found = static_cast<std::int64_t>(Expected.size() + Skipped.size());
    }
};

class QuickScanCard : public ::testing::TestWithParam<int> {};

TEST_P(QuickScanCard, DeletedPhotosComeBackByNameByteForByte)
{
    const int fatType = GetParam();
    TempDir dir;
    // FAT12 holds fewer than 4085 clusters: 1 MiB of 512-byte clusters.
    CardBuilder card(dir / "card.img", {.FatType = fatType, .SizeMiB = fatType == 12 ? 1u : fatType == 16 ? 20u : 40u});
    const CameraCard layout(card, fatType);
    if (fatType == 16) {
        EXPECT_LT(layout.DcimCluster, 8u) << "the first folder of a FAT16 card lies in clusters 2 to 7";
    }
    ASSERT_GE(layout.AroundLiveClusters.size(), 2u);
    EXPECT_NE(std::adjacent_find(layout.AroundLiveClusters.begin(), layout.AroundLiveClusters.end(),
                                 [](std::uint32_t a, std::uint32_t b) { return b != a + 1; }),
              layout.AroundLiveClusters.end())
        << "photo not written around a live file";
    const auto imageBefore = card.ReadImage();

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.volume.Geometry.FileSystemType, fatType);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);

    EXPECT_EQ(FolderContents(dir / "out"), layout.Expected);
    std::vector<std::string> skipped = run.state.SkippedFiles;
    std::sort(skipped.begin(), skipped.end());
    std::vector<std::string> wantSkipped = layout.Skipped;
    std::sort(wantSkipped.begin(), wantSkipped.end());
    EXPECT_EQ(skipped, wantSkipped);
    EXPECT_EQ(run.state.FoundCount, layout.Found);
    ASSERT_FALSE(run.host.Found.empty());
    EXPECT_EQ(run.host.Found.back(), layout.Found);
    EXPECT_EQ(run.state.WrittenFiles.size(), layout.Expected.size());
    EXPECT_EQ(run.state.RestoredCount, static_cast<std::int64_t>(layout.Expected.size()));
    // Every restored photo decoded and was shown, in turn through the four slots.
    ASSERT_EQ(run.host.PreviewSlots.size(), layout.Expected.size());
    for (std::size_t i = 0; i < run.host.PreviewSlots.size(); ++i)
        EXPECT_EQ(run.host.PreviewSlots[i], static_cast<int>(i % 4) + 1);

    // The folders: the live tree sorted, then the deleted folders found on the way (short names
    // decoded with the deleted mark, an extension kept and followed).
    const std::vector<std::string> dirs = {"/", "/DCIM/", "/DCIM/100CANON/", "/DCIM/HIDDEN/",
                                           "/DCIM/" + OTilde + "01TRIP/", "/DCIM/" + OTilde + "LD.DIR/"};
    EXPECT_EQ(run.state.DirectoryList, dirs);
    EXPECT_EQ(run.host.Position, 6);
    EXPECT_EQ(run.host.Total, 6);
    EXPECT_EQ(run.host.Caption, PositionCaption::Folder);

    EXPECT_EQ(card.ReadImage(), imageBefore) << "the scan changed the card";

    // A second run into the same folder finds every photo there already, byte for byte: none is
    // written again, and each counts as restored.
    const auto firstRun = FolderContents(dir / "out");
    CardRun again(card.Image(), dir / "out");
    ASSERT_TRUE(again.opened);
    EXPECT_EQ(again.Quick(), ScanResult::Completed);
    EXPECT_EQ(FolderContents(dir / "out"), firstRun);
    EXPECT_EQ(again.state.RestoredCount, static_cast<std::int64_t>(layout.Expected.size()));
    EXPECT_TRUE(again.state.RenamedFiles.empty());
    EXPECT_EQ(again.host.PreviewSlots.size(), layout.Expected.size());

    // A file of the same name and size but other bytes is kept, and the photo saved beside it.
    auto changed = firstRun.at("Holiday at the sea.jpg");
    changed[changed.size() / 2] ^= 0xFF;
    testing::WriteFileBytes(dir / "out" / "Holiday at the sea.jpg", changed);
    CardRun third(card.Image(), dir / "out");
    ASSERT_TRUE(third.opened);
    EXPECT_EQ(third.Quick(), ScanResult::Completed);
    const auto now = FolderContents(dir / "out");
    EXPECT_EQ(now.size(), firstRun.size() + 1);
    EXPECT_EQ(now.at("Holiday at the sea.jpg"), changed);
    EXPECT_EQ(now.at("Holiday at the sea (2).jpg"), layout.Expected.at("Holiday at the sea.jpg"));
}

INSTANTIATE_TEST_SUITE_P(QuickScan, QuickScanCard, ::testing::Values(12, 16, 32),
                         [](const auto& p) { return "FAT" + std::to_string(p.param); });


// A photo whose first clusters are whole and 64 KiB inside it noise, and one with no photo left:
// the damaged photo stays in the folder as the card holds it and is named as partial; the skipped
// list names only the file that is not there.
TEST(QuickScan, ADamagedPhotoIsKeptAndNamedAsPartial)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    auto photo = testing::MakeCameraJpeg(1024, 768, 5);
    ASSERT_GT(photo.size(), 256u * 1024);
    std::mt19937 noise(5);
    std::generate_n(photo.begin() + 128 * 1024, 64 * 1024, [&] { return static_cast<std::uint8_t>(noise()); });
    card.MakeDir("DCIM");
    card.Put("DCIM/DSC_0005.JPG", photo);
    card.Put("DCIM/BROKEN.JPG", std::vector<std::uint8_t>(2000, 0x11));
    card.Delete("DCIM/DSC_0005.JPG");
    card.Delete("DCIM/BROKEN.JPG");

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);

    const auto files = FolderContents(dir / "out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.at(OTilde + "SC_0005.JPG") == photo);
    EXPECT_EQ(run.state.PartialFiles, std::vector<std::string>{OTilde + "SC_0005.JPG"});
    EXPECT_EQ(run.state.SkippedFiles, std::vector<std::string>{OTilde + "ROKEN.JPG"});
    EXPECT_EQ(run.state.FoundCount, 2);
    EXPECT_EQ(run.state.RestoredCount, 0);
    EXPECT_EQ(run.state.PartialCount, 1);
    EXPECT_EQ(run.state.PartialKeptCount, 1);
}

// A photo its camera tagged "Rotate 90 CW" shows upright in the thumbnail, in both scans: the
// picture passed to the host is as tall as the photo is wide. The saved file is the card's, byte
// for byte.
TEST(QuickScan, AThumbnailShowsAsItsExifOrientationSays)
{
    TempDir dir;
    testing::WriteFileBytes(dir / "photo.jpg", testing::MakeTestJpeg(96, 48, 7));
    testing::RunProgram({"exiftool", "-q", "-overwrite_original", "-Orientation=Rotate 90 CW", (dir / "photo.jpg").string()});
    const auto photo = testing::ReadFileBytes(dir / "photo.jpg");
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16});
    card.Put("IMG_0001.JPG", photo);
    card.Delete("IMG_0001.JPG");
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep" : "quick");
        const fs::path out = dir / (deep ? "deep" : "quick");
        fs::create_directory(out);
        CardRun run(card.Image(), out);
        ASSERT_TRUE(run.opened);
        EXPECT_EQ(run.Scan(deep), ScanResult::Completed);
        ASSERT_EQ(run.state.WrittenFiles.size(), 1u);
        EXPECT_EQ(testing::ReadFileBytes(run.state.WrittenFiles[0]), photo);
        const Bitmap& shown = run.host.LastPreview;
        ASSERT_FALSE(shown.Empty());
        EXPECT_EQ(shown.Width * 2, shown.Height) << shown.Width << " x " << shown.Height;
    }
}

// Every written photo is judged. Photos whose first segment is neither JFIF nor Exif are restored;
// of two photos whose clusters alternate, one whose bytes are mixed is written as the card holds it,
// reported as partial by the name it is saved under and never counted as restored.
TEST(QuickScan, EveryWrittenPhotoIsJudged)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 32, .SectorsPerCluster = 8});
    const auto dqtFirst = testing::MakeCameraJpeg(320, 240, 21, testing::FirstSegment::Dqt);
    const auto xmpFirst = testing::MakeCameraJpeg(320, 240, 22, testing::FirstSegment::Xmp);
    const auto p = testing::MakeCameraJpeg(480, 360, 23);
    const auto q = testing::MakeCameraJpeg(480, 360, 24);
    card.MakeDir("DCIM");
    card.Put("DCIM/TABLES.JPG", dqtFirst);
    card.Put("DCIM/XMP.JPG", xmpFirst);
    card.PutInterleaved("DCIM", "P.JPG", p, "Q.JPG", q, 1);
    ASSERT_EQ(card.Clusters("DCIM/P.JPG").front(), card.Clusters("DCIM/Q.JPG").front() + 1);
    for (const char* f : {"DCIM/TABLES.JPG", "DCIM/XMP.JPG", "DCIM/P.JPG", "DCIM/Q.JPG"})
        card.Delete(f);

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);

    const auto files = FolderContents(dir / "out");
    ASSERT_EQ(files.size(), 4u);
    EXPECT_TRUE(files.at(OTilde + "ABLES.JPG") == dqtFirst);
    EXPECT_TRUE(files.at(OTilde + "MP.JPG") == xmpFirst);
    // The interleaved pair: each file is the photo itself (its pieces joined) and restored, or the
    // card's mixed bytes, partial and not restored.
    const auto& one = files.at(OTilde + ".JPG");
    const auto& two = files.at(OTilde + " (2).JPG");
    EXPECT_EQ(std::minmax(one.size(), two.size()), std::minmax(p.size(), q.size()));
    const std::int64_t identical = std::int64_t{one == p || one == q} + std::int64_t{two == p || two == q};
    EXPECT_TRUE(run.state.SkippedFiles.empty()) << "every damaged copy is in the folder";
    EXPECT_EQ(run.state.PartialFiles.size(), static_cast<std::size_t>(2 - identical));
    EXPECT_EQ(run.state.PartialKeptCount, 2 - identical);
    for (const std::string& name : run.state.PartialFiles) {
        ASSERT_TRUE(files.count(name)) << name << " is named but not in the folder";
        EXPECT_NE(files.at(name), p);
        EXPECT_NE(files.at(name), q);
    }
    EXPECT_EQ(run.state.FoundCount, 4);
    EXPECT_EQ(run.state.RestoredCount, 2 + identical);
}

// Ten deleted entries naming one run of clusters (a card of a few bytes of entries can name one
// long run a thousand times): the run is copied once, and the other entries are listed as the same
// data as the file saved from it.
TEST(QuickScan, EntriesNamingClustersRestoredAlreadyAreTheSameDataAndNotCopiedAgain)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 32, .SectorsPerCluster = 8});
    const auto photo = MakeTestJpeg(320, 240, 5, true, 60000);
    card.MakeDir("DCIM");
    card.Put("DCIM/IMG_0001.JPG", photo);
    card.Delete("DCIM/IMG_0001.JPG");
    auto image = card.ReadImage();
    const Bytes entry = {0xE5, 'M', 'G', '_', '0', '0', '0', '1', 'J', 'P', 'G'};
    const auto at = static_cast<std::size_t>(
        std::search(image.begin(), image.end(), entry.begin(), entry.end()) - image.begin());
    ASSERT_LT(at, image.size());
    ASSERT_EQ(at % 32, 0u);
    // Nine copies of the entry after it, IMG_0002 to IMG_0010; the last one names only the run's
    // first half.
    for (int k = 1; k <= 9; ++k) {
        const std::size_t copy = at + 32 * static_cast<std::size_t>(k);
        ASSERT_EQ(image[copy], 0);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), 32, image.begin() + static_cast<std::ptrdiff_t>(copy));
        const std::string number = k == 9 ? "10" : "0" + std::to_string(k + 1);
        std::copy(number.begin(), number.end(), image.begin() + static_cast<std::ptrdiff_t>(copy + 6));
    }
    const std::size_t last = at + 32 * 9;
    testing::st32(image, last + 28, static_cast<std::uint32_t>(photo.size() / 2));
    testing::WriteFileBytes(card.Image(), image);

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    const auto files = FolderContents(dir / "out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.at(OTilde + "MG_0001.JPG") == photo);
    EXPECT_EQ(run.state.FoundCount, 10);
    EXPECT_EQ(run.state.RestoredCount, 1);
    EXPECT_TRUE(run.state.SkippedFiles.empty());
    ASSERT_EQ(run.state.SameDataFiles.size(), 9u);
    EXPECT_EQ(run.state.SameDataFiles.front().Name, OTilde + "MG_0002.JPG");
    EXPECT_EQ(run.state.SameDataFiles.back().Name, OTilde + "MG_0010.JPG");
    for (const ScanState::SameData& same : run.state.SameDataFiles)
        EXPECT_EQ(same.SameAs, OTilde + "MG_0001.JPG");
}

// Clusters shared with a file copied before: all of them make the same data; some of them are
// copied again while the run allows as many clusters again in all.
TEST(CopiedRuns, SharedClustersAreTheSameDataOnceTheyPassWhatTheRunAllows)
{
    auto run = [](std::uint32_t from, std::uint32_t to) {
        ClusterList c;
        for (std::uint32_t k = from; k <= to; ++k)
            c.push_back(k);
        return c;
    };
    CopiedRuns copied;
    copied.Reset(9);
    std::string sameAs;
    EXPECT_FALSE(copied.SameData(run(10, 19), 10, false, sameAs));
    copied.Add(run(10, 19), 10, "A");
    EXPECT_TRUE(copied.SameData(run(12, 15), 4, false, sameAs)) << "all copied";
    EXPECT_EQ(sameAs, "A");
    sameAs.clear();
    EXPECT_TRUE(copied.SameData(run(10, 30), 21, true, sameAs)) << "the same first cluster";
    EXPECT_EQ(sameAs, "A");
    EXPECT_FALSE(copied.SameData(run(12, 15), 4, true, sameAs)) << "guessed: 4 copied again, 5 left";
    EXPECT_FALSE(copied.SameData(run(15, 24), 10, false, sameAs)) << "5 copied again, none left";
    copied.Add(run(15, 24), 10, "B");
    EXPECT_TRUE(copied.SameData(run(20, 22), 3, false, sameAs));
    EXPECT_EQ(sameAs, "B");
    EXPECT_TRUE(copied.SameData(run(24, 30), 7, true, sameAs)) << "one copied again, past what is left";
    EXPECT_EQ(sameAs, "B");
    EXPECT_FALSE(copied.SameData(run(40, 41), 2, false, sameAs));
}

// Deleted folders in folders, deeper than the live walk goes: they are followed as deep as live
// ones (256 levels), so a card of thousands of levels cannot make the scan hold their paths by the
// gigabyte; a photo above the bound still comes back.
TEST(QuickScan, DeletedFoldersAreFollowedAsDeepAsLiveOnes)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 32, .SectorsPerCluster = 1});
    const auto photo = MakeTestJpeg(64, 48, 8);
    std::string path = "D";
    for (int level = 1; level <= 300; ++level, path += "/D") {
        card.MakeDir(path);
        if (level == 200)
            card.Put(path + "/IMG_0200.JPG", photo);
    }
    card.DeleteTree("D");

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    std::size_t deepest = 0;
    for (const std::string& folder : run.state.DirectoryList)
        deepest = std::max<std::size_t>(deepest, static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/')) - 1);
    EXPECT_EQ(deepest, 256u);
    EXPECT_EQ(run.state.DirectoryList.size(), 257u);
    EXPECT_TRUE(FolderContents(dir / "out").at(OTilde + "MG_0200.JPG") == photo);
}

// Names from the card are outside input: they never choose a place outside the save folder.
TEST(QuickScan, NamesWithSlashesOrOnlyDotsStayInTheSaveFolder)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    const auto a = MakeTestJpeg(32, 32, 21);
    const auto b = MakeTestJpeg(32, 32, 22);
    card.Put("AAAAAAevil.jpg", a);
    card.Put("dotsonly_x.jpg", b);
    card.Delete("AAAAAAevil.jpg");
    card.Delete("dotsonly_x.jpg");
    auto image = card.ReadImage();
    SetLongName(image, "AAAAA~1JPG", u"../../evil.jpg");
    SetLongName(image, "OTSON~1JPG", u"..............");
    testing::WriteFileBytes(card.Image(), image);

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    const std::map<std::string, std::vector<std::uint8_t>> want = {{".._.._evil.jpg", a}, {"_", b}};
    EXPECT_EQ(FolderContents(dir / "out"), want);
    EXPECT_FALSE(fs::exists(dir.Path().parent_path() / "evil.jpg"));
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"card.img", "out"}));
}

// A computer writes "img_0029.jpg" as the short name IMG_0029JPG with the lower-case flags, and
// mtools does the same: the folders are listed and walked, and the photos come back, in lower case.
TEST(QuickScan, LowerCaseShortNamesComeBackInLowerCase)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    card.MakeDir("dcim");
    card.MakeDir("dcim/100canon");
    const auto lower = MakeTestJpeg(32, 32, 31);
    const auto mixed = MakeTestJpeg(32, 32, 32);
    card.Put("dcim/100canon/img_0029.jpg", lower);
    card.Put("dcim/100canon/img_0031.JPG", mixed);
    card.Put("dcim/100canon/IMG_0030.JPG", MakeTestJpeg(32, 32, 33)); // settles the lost first letter
    card.Delete("dcim/100canon/img_0029.jpg");
    card.Delete("dcim/100canon/img_0031.JPG");

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    const std::map<std::string, std::vector<std::uint8_t>> want = {{"img_0029.jpg", lower}, {"img_0031.JPG", mixed}};
    EXPECT_EQ(FolderContents(dir / "out"), want);
    EXPECT_NE(std::find(run.state.DirectoryList.begin(), run.state.DirectoryList.end(), "/dcim/100canon/"),
              run.state.DirectoryList.end());
}

// A photo alone in its camera folder, its first letter lost with no sibling to settle it: the
// photo's own Exif (written by exiftool) names the maker, whose one prefix that fits gives it back.
// The FAT entry's write time, local and in two-second steps (mcopy -m keeps the file's own), is
// the restored file's time.
TEST(QuickScan, ALoneCameraPhotoGetsItsLetterFromItsExifAndKeepsItsTime)
{
    TempDir dir;
    const auto photo = dir / "IMG_0042.JPG";
    testing::WriteFileBytes(photo, MakeTestJpeg(64, 48, 42));
    testing::RunProgram({"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-ExifIFD:ColorSpace=sRGB",
                         photo.string()});
    const auto bytes = testing::ReadFileBytes(photo);
    const std::int64_t written = testing::SetLocalFileTime(photo, 2018, 12, 24, 18, 5, 31);

    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    testing::RunProgram({"mcopy", "-m", "-i", card.Image().string(), photo.string(), "::/DCIM/100CANON/IMG_0042.JPG"});
    card.Delete("DCIM/100CANON/IMG_0042.JPG");

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    const std::map<std::string, std::vector<std::uint8_t>> want = {{"IMG_0042.JPG", bytes}};
    EXPECT_EQ(FolderContents(dir / "out"), want);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out" / "IMG_0042.JPG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, written - 1) << "31 seconds kept as 30";
}

// Three deleted photos in the root of a small card.
struct ThreePhotos {
    std::vector<std::vector<std::uint8_t>> Photos;
    explicit ThreePhotos(CardBuilder& card, std::size_t bigSize = 0)
    {
        Photos = {MakeTestJpeg(64, 48, 31, false, 4000), MakeTestJpeg(64, 48, 32, false, bigSize),
                  MakeTestJpeg(64, 48, 33, false, 4000)};
        for (int i = 0; i < 3; ++i)
            card.Put("PHOTO" + std::to_string(i + 1) + ".JPG", Photos[static_cast<std::size_t>(i)]);
        for (int i = 0; i < 3; ++i)
            card.Delete("PHOTO" + std::to_string(i + 1) + ".JPG");
    }
};

TEST(QuickScan, SaveFolderRemovedMidScanStopsWithTheCause)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    ThreePhotos photos(card);
    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    run.host.OnFound = [&](std::int64_t found) {
        if (found == 2)
            fs::remove_all(dir / "out");
    };
    EXPECT_EQ(run.Quick(), ScanResult::WriteFailed);
    EXPECT_EQ(run.scan.WriteError(), "Could not write " + OTilde + "HOTO2.JPG to " + (dir / "out").string() +
                                           ": No such file or directory");
    EXPECT_EQ(run.state.FoundCount, 2) << "the scan went on after the failure";
}

// Runs the quick scan while no file may grow past `limit` bytes (a full disk's write failure).
void QuickUnderFileSizeLimit(CardRun& run, rlim_t limit, ScanResult& result)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    result = run.Quick();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
}

TEST(QuickScan, IncompleteWriteRemovesThePartialFileAndStops)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    ThreePhotos photos(card, 300000); // the second photo exceeds the limit below
    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);

    ScanResult result = ScanResult::Completed;
    ASSERT_NO_FATAL_FAILURE(QuickUnderFileSizeLimit(run, 100 * 1024, result));

    EXPECT_EQ(result, ScanResult::WriteFailed);
    EXPECT_EQ(run.scan.WriteError(),
              "Could not write " + OTilde + "HOTO2.JPG to " + (dir / "out").string() + ": File too large");
    const std::map<std::string, std::vector<std::uint8_t>> want = {{OTilde + "HOTO1.JPG", photos.Photos[0]}};
    EXPECT_EQ(FolderContents(dir / "out"), want);
}

// A copy given up after a failed write leaves no rename in the report: the file it named is gone.
TEST(QuickScan, AnAbandonedCopyLeavesNoRenameBehind)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    ThreePhotos photos(card, 300000); // the second photo exceeds the limit below
    fs::create_directory(dir / "out");
    testing::WriteFileBytes(dir / "out" / (OTilde + "HOTO2.JPG"), {1, 2, 3}); // its name is taken
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);

    ScanResult result = ScanResult::Completed;
    ASSERT_NO_FATAL_FAILURE(QuickUnderFileSizeLimit(run, 100 * 1024, result));

    EXPECT_EQ(result, ScanResult::WriteFailed);
    EXPECT_FALSE(fs::exists(dir / "out" / (OTilde + "HOTO2 (2).JPG")));
    EXPECT_TRUE(run.state.RenamedFiles.empty()) << run.state.RenamedFiles.front().SavedAs;
}

// Memory that runs out while copies wait for their verdicts: every copy is still counted, restored
// or skipped, and no descriptor is left open, wherever the allocation failed.
TEST(QuickScan, AFailedAllocationLeavesEveryCopyCountedAndNoDescriptorOpen)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    ThreePhotos photos(card);
    auto openDescriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
    bool completed = false;
    for (long failAt = 1; failAt < 400 && !completed; ++failAt) {
        SCOPED_TRACE("allocation failing at pump " + std::to_string(failAt));
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        const auto before = openDescriptors();
        {
            CardRun run(card.Image(), dir / "out");
            ASSERT_TRUE(run.opened);
            run.host.OnPump = [failAt](long pump) {
                if (pump == failAt)
                    throw std::bad_alloc();
            };
            const ScanResult result = run.Quick();
            completed = result == ScanResult::Completed;
            ASSERT_TRUE(completed || result == ScanResult::OutOfMemory);
            const std::size_t saved = FolderContents(dir / "out").size();
            EXPECT_EQ(run.state.WrittenFiles.size(), saved);
            EXPECT_EQ(static_cast<std::size_t>(run.state.RestoredCount) + run.state.PartialFiles.size(), saved)
                << "a copy in the folder counted neither restored nor partial";
            run.volume.CloseDevice();
        }
        EXPECT_EQ(openDescriptors(), before);
    }
    EXPECT_TRUE(completed);
}

// A photo whose camera appended a preview after its end, the preview's clusters between another
// deleted photo's: it is restored only when all of its bytes are the camera's (here joined, preview
// and all), and its copy does not take the other photo's clusters, which comes back whole.
TEST(QuickScan, APreviewAfterThePhotoCountsAsPartOfIt)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {32, 300, 8});
    card.MakeDir("DCIM");
    Bytes p = MakeTestJpeg(48, 32, 71, true);
    ASSERT_LT(p.size(), 4096u) << "the main image lies in the first cluster";
    const Bytes preview = MakeTestJpeg(640, 480, 72, false, 0, 92, 0, 12);
    p.insert(p.end(), preview.begin(), preview.end());
    const Bytes q = MakeTestJpeg(640, 480, 73, true, 0, 92, 0, 12);
    card.PutInterleaved("DCIM", "PA.JPG", p, "QB.JPG", q, 2);
    card.Delete("DCIM/PA.JPG");
    card.Delete("DCIM/QB.JPG");
    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    ASSERT_EQ(run.Quick(), ScanResult::Completed);
    int identical = 0;
    bool qBack = false;
    for (const auto& [name, bytes] : FolderContents(dir / "out")) {
        identical += bytes == p || bytes == q;
        qBack = qBack || bytes == q;
    }
    EXPECT_TRUE(qBack) << "the other photo's clusters were taken";
    EXPECT_EQ(identical, 2) << "the photo and its preview are joined from their pieces";
    EXPECT_EQ(run.state.RestoredCount, identical) << "a photo counted restored is the camera's, byte for byte";
}

// A deleted folder whose first cluster is full is read on into the next free cluster, but not when
// that cluster starts another deleted folder: each photo is found once.
TEST(QuickScan, AFolderIsNeverReadOnIntoTheNextFolder)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20, .SectorsPerCluster = 1});
    card.MakeDir("A");
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> empty;
    for (int i = 1; i <= 14; ++i) // with "." and "..", one 512-byte cluster full, no data clusters
        empty.emplace_back("E" + std::to_string(10 + i) + ".TXT", std::vector<std::uint8_t>{});
    card.PutAll("A", empty);
    card.MakeDir("B");
    const Bytes photo = MakeTestJpeg(64, 48, 81, true);
    card.Put("B/IMG_0001.JPG", photo);
    ASSERT_EQ(card.Clusters("A").size(), 1u);
    ASSERT_EQ(card.Clusters("B").front(), card.Clusters("A").front() + 1);
    card.DeleteTree("A");
    card.DeleteTree("B");
    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    ASSERT_EQ(run.Quick(), ScanResult::Completed);
    EXPECT_EQ(run.state.FoundCount, 1);
    EXPECT_EQ(run.state.RestoredCount, 1);
    EXPECT_EQ(FolderContents(dir / "out").size(), 1u);
}

// A deleted entry whose chain is still in the FAT (the delete left the table alone) is read along
// its chain; a photo far larger than one copy piece comes back whole.
TEST(QuickScan, ChainStillInTheTableIsFollowedAndLargePhotosCopyWhole)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    const auto big = MakeTestJpeg(200, 150, 41, true, 2600000);
    card.Put("GAP1.BIN", std::vector<std::uint8_t>(600, 1));
    card.Put("GAP2.BIN", std::vector<std::uint8_t>(600, 2));
    card.Put("GAP3.BIN", std::vector<std::uint8_t>(600, 3));
    card.Delete("GAP2.BIN");
    ForgetNextFree(card.Image(), 32);
    card.Put("CHAINED.JPG", big); // around GAP3
    card.Put("FREED.JPG", big);
    card.Delete("FREED.JPG");
    auto image = card.ReadImage();
    const std::string name = "CHAINED JPG";
    auto it = std::search(image.begin(), image.end(), name.begin(), name.end());
    ASSERT_NE(it, image.end());
    *it = 0xE5; // deleted in the directory only
    testing::WriteFileBytes(card.Image(), image);

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    const std::map<std::string, std::vector<std::uint8_t>> want = {{OTilde + "HAINED.JPG", big},
                                                                    {OTilde + "REED.JPG", big}};
    EXPECT_EQ(FolderContents(dir / "out"), want);
}

// A deleted folder whose entry names its own parent: the scan ends, and the parent's photo is
// restored once.
TEST(QuickScan, DeletedFolderPointingAtItsParentEnds)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/LOOP");
    const auto photo = MakeTestJpeg(32, 32, 51);
    card.Put("DCIM/IMG_0001.JPG", photo);
    const std::uint32_t dcim = card.Clusters("DCIM").at(0);
    card.Delete("DCIM/IMG_0001.JPG");
    card.DeleteTree("DCIM/LOOP");
    auto image = card.ReadImage();
    const std::string name = "OOP       ";
    std::vector<std::uint8_t> key{0xE5};
    key.insert(key.end(), name.begin(), name.end());
    auto it = std::search(image.begin(), image.end(), key.begin(), key.end());
    ASSERT_NE(it, image.end());
    it[26] = static_cast<std::uint8_t>(dcim & 0xFF);
    it[27] = static_cast<std::uint8_t>(dcim >> 8);
    testing::WriteFileBytes(card.Image(), image);

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    const std::map<std::string, std::vector<std::uint8_t>> want = {{OTilde + "MG_0001.JPG", photo}};
    EXPECT_EQ(FolderContents(dir / "out"), want);
    EXPECT_EQ(run.state.FoundCount, 1);
}

// Cancelling through the host: the scan stops at the next pump and nothing more happens.
class QuickScanCancel : public ::testing::TestWithParam<double> {};

TEST_P(QuickScanCancel, StopsAtTheNextPump)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    for (int i = 1; i <= 6; ++i)
        card.Put("DCIM/100CANON/IMG_000" + std::to_string(i) + ".JPG", MakeTestJpeg(32, 32, std::uint32_t(i)));
    for (int i = 1; i <= 6; ++i)
        card.Delete("DCIM/100CANON/IMG_000" + std::to_string(i) + ".JPG");
    long total = 0;
    {
        fs::create_directory(dir / "full");
        CardRun full(card.Image(), dir / "full");
        ASSERT_TRUE(full.opened);
        ASSERT_EQ(full.Quick(), ScanResult::Completed);
        ASSERT_EQ(full.state.WrittenFiles.size(), 6u);
        total = full.host.Pumps;
    }
    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    const long stopAt = std::max(1L, static_cast<long>(GetParam() * static_cast<double>(total)));
    std::size_t foundAtStop = 0;
    run.host.OnPump = [&](long pump) {
        if (pump == stopAt) {
            run.state.ScanActive = false;
            foundAtStop = run.host.Found.size();
        }
    };
    EXPECT_EQ(run.Quick(), ScanResult::Cancelled);
    EXPECT_EQ(run.host.Pumps, stopAt);
    EXPECT_EQ(run.host.PumpsAfterStop, 0);
    EXPECT_EQ(run.host.Found.size(), foundAtStop) << "a photo was taken up after the stop";
    // What was written stays, each photo whole (one being copied at the stop is finished).
    const auto written = FolderContents(dir / "out");
    EXPECT_EQ(written.size(), run.state.WrittenFiles.size());
    EXPECT_LE(written.size(), foundAtStop);
    // Every photo written before the stop was judged, the last ones too.
    EXPECT_EQ(run.state.RestoredCount, static_cast<std::int64_t>(written.size()));
    for (const auto& [name, bytes] : written)
        EXPECT_EQ(bytes, FolderContents(dir / "full").at(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(QuickScan, QuickScanCancel, ::testing::Values(0.0, 0.3, 0.6, 0.95),
                         [](const auto& p) { return "At" + std::to_string(int(p.param * 100)) + "Percent"; });

} // namespace
} // namespace vellimar

namespace vellimar {
namespace {

// Marks a live short entry deleted in place (its first byte), leaving its FAT chain as it was: a
// chain left in the table.
void MarkDeletedLeavingChain(std::vector<std::uint8_t>& image, const std::string& name11)
{
    const auto it = std::search(image.begin(), image.end(), name11.begin(), name11.end());
    ASSERT_NE(it, image.end()) << name11;
    ASSERT_EQ((it - image.begin()) % 32, 0);
    *it = 0xE5;
}

// A live file's bytes: one cluster of other data, then a photo (a raw file with its preview).
std::vector<std::uint8_t> RawWithPreview(std::size_t clusterBytes, const std::vector<std::uint8_t>& preview)
{
    std::vector<std::uint8_t> raw(clusterBytes, 0x33);
    raw.insert(raw.end(), preview.begin(), preview.end());
    return raw;
}

struct OwnedCase {
    const char* name;
    // Lays out the card; returns the deleted name the scan sees, and whether it must come back.
    std::function<void(CardBuilder&, std::vector<std::uint8_t>& deletedPhoto)> make;
    bool restored;
};

void PrintTo(const OwnedCase& c, std::ostream* os) { *os << c.name; }

class OwnedClusters : public ::testing::TestWithParam<OwnedCase> {};

// A deleted photo whose first cluster a live file now holds (at its start or inside it) is
// overwritten: it is listed damaged and nothing is written under its name. A chain that no live
// file owns (its entry marked deleted, the table left as it was) is the photo's own and followed.
TEST_P(OwnedClusters, ALiveFilesClustersNeverComeBackUnderADeletedName)
{
    TempDir dir;
    // FAT16: each mtools run allocates from the first free cluster, as a camera does.
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 32, .SectorsPerCluster = 8});
    std::vector<std::uint8_t> deleted;
    GetParam().make(card, deleted);

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    EXPECT_EQ(run.state.FoundCount, 1);
    const auto files = FolderContents(dir / "out");
    if (GetParam().restored) {
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files.begin()->second, deleted);
        EXPECT_TRUE(run.state.SkippedFiles.empty());
    } else {
        EXPECT_TRUE(files.empty()) << "a live file's bytes were saved as " << files.begin()->first;
        EXPECT_EQ(run.state.SkippedFiles, std::vector<std::string>{OTilde + "ELETED.JPG"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    QuickScan, OwnedClusters,
    ::testing::Values(
        OwnedCase{"LiveFileStartsAtTheFirstCluster",
                  [](CardBuilder& card, std::vector<std::uint8_t>& deleted) {
                      deleted = MakeTestJpeg(64, 48, 41, false, 3000);
                      card.MakeDir("DCIM");
                      card.Put("DCIM/DELETED.JPG", deleted);
                      card.Delete("DCIM/DELETED.JPG");
                      // In another folder, so that its entry does not take the deleted one's place.
                      card.Put("LIVE.JPG", MakeTestJpeg(64, 48, 42, false, 9000));
                  },
                  false},
        OwnedCase{"LiveFileHoldsTheFirstClusterInside",
                  [](CardBuilder& card, std::vector<std::uint8_t>& deleted) {
                      card.Put("SPACER.BIN", std::vector<std::uint8_t>(4096, 1));
                      deleted = MakeTestJpeg(64, 48, 43, false, 3000);
                      card.Put("DELETED.JPG", deleted);
                      card.Delete("SPACER.BIN");
                      card.Delete("DELETED.JPG");
                      // Its second cluster starts with a photo, where the deleted one started.
                      card.Put("LIVE.CR2", RawWithPreview(4096, MakeTestJpeg(64, 48, 44, false, 6000)));
                  },
                  false},
        OwnedCase{"OneClusterChainLeftInTheTable",
                  [](CardBuilder& card, std::vector<std::uint8_t>& deleted) {
                      deleted = MakeTestJpeg(48, 32, 45, false, 2500);
                      card.Put("DELETED.JPG", deleted);
                      auto image = card.ReadImage();
                      MarkDeletedLeavingChain(image, "DELETED JPG");
                      testing::WriteFileBytes(card.Image(), image);
                  },
                  true},
        OwnedCase{"LongChainLeftInTheTable",
                  [](CardBuilder& card, std::vector<std::uint8_t>& deleted) {
                      deleted = MakeTestJpeg(64, 48, 46, false, 11000);
                      card.Put("DELETED.JPG", deleted);
                      auto image = card.ReadImage();
                      MarkDeletedLeavingChain(image, "DELETED JPG");
                      testing::WriteFileBytes(card.Image(), image);
                  },
                  true}),
    [](const auto& p) { return std::string(p.param.name); });

// A deleted folder of 300 photos at 4 KiB clusters holds its entries in three clusters: the photos
// listed past the first one come back too. The folder is as large as it grew before the photos
// were written (its clusters together), as on a card whose folder was filled once before.
TEST(QuickScan, DeletedFolderLongerThanOneClusterIsReadWhole)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 32, .SectorsPerCluster = 8});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100TEST");
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> placeholders;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> photos;
    for (int i = 1; i <= 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%07d.JPG", i);
        placeholders.emplace_back(name, std::vector<std::uint8_t>{});
        photos.emplace_back(name, MakeTestJpeg(16, 16, static_cast<std::uint32_t>(i)));
    }
    card.PutAll("DCIM/100TEST", placeholders);
    ASSERT_EQ(card.Clusters("DCIM/100TEST").size(), 3u) << "the folder should span three clusters";
    card.Delete("DCIM/100TEST/*");
    card.PutAll("DCIM/100TEST", photos);
    ASSERT_EQ(card.Clusters("DCIM/100TEST").size(), 3u);
    card.DeleteTree("DCIM/100TEST");

    fs::create_directory(dir / "out");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    EXPECT_EQ(run.state.FoundCount, 300);
    const auto files = FolderContents(dir / "out");
    ASSERT_EQ(files.size(), 300u);
    for (const auto& [name, bytes] : photos)
        EXPECT_EQ(files.at(OTilde + name.substr(1)), bytes) << name;
}

// A failed allocation anywhere in a scan ends it with a message instead of ending the program.
TEST(Scans, AFailedAllocationEndsTheScanWithAMessage)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    ThreePhotos photos(card);
    for (const bool deep : {false, true}) {
        fs::create_directories(dir / "out");
        CardRun run(card.Image(), dir / "out");
        ASSERT_TRUE(run.opened);
        run.host.OnPump = [](long pump) {
            if (pump == 5)
                throw std::bad_alloc();
        };
        EXPECT_EQ(deep ? run.Deep() : run.Quick(), ScanResult::OutOfMemory) << deep;
        EXPECT_EQ(run.scan.WriteError(), "Not enough memory to go on with the scan.");
        EXPECT_TRUE(run.volume.LostClusters().empty()) << "the lost-chain map lives for one deep scan only";
    }
}

// The renames a run reports are the ones the engine made: a card that holds both Img.jpg and
// Img (2).jpg (mixed case, so that mtools writes long names) restores both under their own names, and only a second run into the same folder
// renames them.
TEST(QuickScan, RenamesAreRecordedWhenTheyHappen)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    const auto a = MakeTestJpeg(48, 32, 61);
    const auto b = MakeTestJpeg(48, 32, 62);
    card.Put("Img.jpg", a);
    card.Put("Img (2).jpg", b);
    card.Delete("Img.jpg");
    card.Delete("Img (2).jpg");
    fs::create_directory(dir / "out");

    CardRun first(card.Image(), dir / "out");
    ASSERT_TRUE(first.opened);
    EXPECT_EQ(first.Quick(), ScanResult::Completed);
    EXPECT_EQ(FolderContents(dir / "out"), (std::map<std::string, std::vector<std::uint8_t>>{{"Img.jpg", a}, {"Img (2).jpg", b}}));
    EXPECT_TRUE(first.state.RenamedFiles.empty());

    // The folder's files changed since (the same sizes, other bytes): the photos are saved beside them.
    for (const char* name : {"Img.jpg", "Img (2).jpg"}) {
        auto bytes = testing::ReadFileBytes(dir / "out" / name);
        bytes[bytes.size() / 2] ^= 0xFF;
        testing::WriteFileBytes(dir / "out" / name, bytes);
    }
    CardRun second(card.Image(), dir / "out");
    ASSERT_TRUE(second.opened);
    EXPECT_EQ(second.Quick(), ScanResult::Completed);
    std::vector<std::pair<std::string, std::string>> renames;
    for (const RenamedFile& r : second.state.RenamedFiles) {
        EXPECT_EQ(r.Reason, RenameReason::NameTaken);
        renames.emplace_back(r.WantedName, r.SavedAs.filename().string());
    }
    std::sort(renames.begin(), renames.end());
    EXPECT_EQ(renames, (std::vector<std::pair<std::string, std::string>>{{"Img (2).jpg", "Img (2) (2).jpg"},
                                                                         {"Img.jpg", "Img (3).jpg"}}));
}

// A save folder on exFAT (through exfat-fuse) refuses "?" and its like: the photo is saved under a
// safe replacement, reported as renamed, and the scan goes on to the photos after it.
TEST(QuickScan, NameTheSaveFolderRefusesIsSavedUnderASafeReplacement)
{
    TempDir dir;
    testing::LoopMount exfat(dir / "save.img", 32);
    if (!exfat.Usable())
        GTEST_SKIP() << exfat.Why();
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    const auto a = MakeTestJpeg(48, 32, 63);
    const auto b = MakeTestJpeg(48, 32, 64);
    card.Put("what is.jpg", a);
    card.Put("LATER.JPG", b);
    card.Delete("what is.jpg");
    card.Delete("LATER.JPG");
    auto image = card.ReadImage();
    SetLongName(image, "HATIS~1JPG", u"what?.jpg"); // mtools itself will not write such a name
    testing::WriteFileBytes(card.Image(), image);

    const fs::path out = exfat.MountPoint() / "out";
    fs::create_directory(out);
    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Quick(), ScanResult::Completed) << run.scan.WriteError();
    EXPECT_EQ(FolderContents(out),
              (std::map<std::string, std::vector<std::uint8_t>>{{"what_.jpg", a}, {OTilde + "ATER.JPG", b}}));
    ASSERT_EQ(run.state.RenamedFiles.size(), 1u);
    EXPECT_EQ(run.state.RenamedFiles[0].WantedName, "what?.jpg");
    EXPECT_EQ(run.state.RenamedFiles[0].SavedAs, out / "what_.jpg");
    EXPECT_EQ(run.state.RenamedFiles[0].Reason, RenameReason::NameRefused);
}

} // namespace
} // namespace vellimar
