// Both scans on exFAT cards made by mkfs.exfat and written through exfat-fuse.
#include "filesystems/exfat/ExFatEntries.h"
#include "scan/Engine.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/ExFatCardBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardRun;
using testing::ExFatCardBuilder;
using testing::MakeTestJpeg;
using testing::TempDir;

using testing::FolderContents;

// The whole deleted set whose name is `name`, read from the card image; false when there is none.
bool DeletedSet(const std::vector<std::uint8_t>& image, const std::string& name, exfat::EntrySet& found,
                std::size_t* offset = nullptr)
{
    for (std::size_t off = 0; off + 32 <= image.size(); off += 32) {
        if (image[off] != 0x05)
            continue;
        exfat::EntrySet set;
        // Whole: the checksum exfat-fuse wrote matches ours, with the in-use bits set back.
        if (exfat::ReadEntrySet(image.data() + off, image.size() - off, set) == exfat::SetStatus::Whole &&
            set.Name == name) {
            found = set;
            if (offset)
                *offset = off;
            return true;
        }
    }
    return false;
}

const std::string LongName =
    "\u00C6r\u00F8sk\u00F8bing \u2013 Sommer am Meer, Stra\u00DFe & Caf\u00E9 \u65E5\u672C\u306E\u98A8\u666F.jpeg";

// A camera card of 128 KiB clusters: DCIM/100CAMERA with a big contiguous photo, a long
// non-ASCII name, two photos written into the holes between live spacer files (one of them over
// 3 MB), a photo whose cluster a later file took, a deleted folder with a photo, a live photo.
struct ExFatCameraCard {
    TempDir dir;
    fs::path image = dir / "card.img";
    std::map<std::string, std::vector<std::uint8_t>> Expected; // restored name -> bytes
    std::vector<std::string> Skipped;
    std::vector<std::uint8_t> Live;

    ExFatCameraCard()
    {
        ExFatCardBuilder card(image, {.SizeMiB = 96, .ClusterKiB = 128});
        const std::size_t cluster = card.ClusterBytes();
        card.Mount();
        card.MakeDir("DCIM/100CAMERA");
        card.MakeDir("DCIM/TRIP");
        card.MakeDir("SPACERS");
        const auto big = MakeTestJpeg(320, 240, 1, true, 3400 * 1000);
        const auto longNamed = MakeTestJpeg(200, 150, 2, false, 300 * 1000);
        const auto trip = MakeTestJpeg(160, 120, 3, true, 200 * 1000);
        const auto fragmentedBig = MakeTestJpeg(240, 180, 4, false, 3200 * 1000);
        const auto fragmentedSmall = MakeTestJpeg(120, 90, 5, true, 400 * 1000);
        const auto overwritten = MakeTestJpeg(64, 48, 6);
        Live = MakeTestJpeg(64, 48, 7);
        card.Put("DCIM/100CAMERA/IMG_0001.JPG", big);
        card.Put("DCIM/100CAMERA/IMG_0002.JPG", Live);
        card.Put("DCIM/100CAMERA/" + LongName, longNamed);
        card.Put("DCIM/TRIP/Trip photo.JPG", trip);
        // Sixty one-cluster spacers, every other one deleted: the next files go into the holes.
        for (int i = 0; i < 60; ++i)
            card.Put("SPACERS/S" + std::to_string(i) + ".BIN", std::vector<std::uint8_t>(cluster, std::uint8_t(i)));
        for (int i = 1; i < 60; i += 2)
            card.Delete("SPACERS/S" + std::to_string(i) + ".BIN");
        card.Put("DCIM/100CAMERA/Fragmented big.jpg", fragmentedBig);
        card.Put("DCIM/100CAMERA/Fragmented small.JPEG", fragmentedSmall);
        // A photo deleted before a later file was written: the file takes its cluster.
        card.Put("DCIM/100CAMERA/IMG_0099.JPG", overwritten);
        card.Delete("DCIM/100CAMERA/IMG_0099.JPG");
        card.Put("NOTES.TXT", std::vector<std::uint8_t>(5000, 'n'));

        card.Delete("DCIM/100CAMERA/IMG_0001.JPG");
        card.Delete("DCIM/100CAMERA/" + LongName);
        card.Delete("DCIM/100CAMERA/Fragmented big.jpg");
        card.Delete("DCIM/100CAMERA/Fragmented small.JPEG");
        card.DeleteTree("DCIM/TRIP");
        card.Unmount();
        card.Check();

        Expected = {{"IMG_0001.JPG", big},
                    {LongName, longNamed},
                    {"Trip photo.JPG", trip},
                    {"Fragmented big.jpg", fragmentedBig},
                    {"Fragmented small.JPEG", fragmentedSmall}};
        Skipped = {"IMG_0099.JPG"};
    }
};

class ExFatScan : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        ASSERT_TRUE(testing::CanMakeExFatCards(&why)) << why;
        card_ = std::make_unique<ExFatCameraCard>();
    }
    static void TearDownTestSuite() { card_.reset(); }
    static std::unique_ptr<ExFatCameraCard> card_;
};
std::unique_ptr<ExFatCameraCard> ExFatScan::card_;

TEST_F(ExFatScan, TheCardIsWhatTheTestNeeds)
{
    ASSERT_TRUE(card_);
    const auto image = testing::ReadFileBytes(card_->image);
    exfat::EntrySet set;
    ASSERT_TRUE(DeletedSet(image, "Fragmented big.jpg", set));
    EXPECT_FALSE(set.NoFatChain) << "written into the holes, it has a FAT chain";
    ASSERT_TRUE(DeletedSet(image, "IMG_0001.JPG", set));
    EXPECT_TRUE(set.NoFatChain) << "written in one run";
    EXPECT_GT(set.DataLength, 3u * 1024 * 1024);
    ASSERT_TRUE(DeletedSet(image, LongName, set));
    ASSERT_TRUE(DeletedSet(image, "TRIP", set));
    EXPECT_TRUE(set.Directory);
}

TEST_F(ExFatScan, QuickScanRestoresEveryRecoverablePhotoByNameByteForByte)
{
    ASSERT_TRUE(card_);
    TempDir out;
    const auto imageBefore = testing::ReadFileBytes(card_->image);
    CardRun run(card_->image, out.Path());
    ASSERT_TRUE(run.opened && run.volume.IsExFat());
    EXPECT_EQ(run.volume.Geometry.ClusterBytes(), 128 * 1024);
    EXPECT_EQ(run.Quick(), ScanResult::Completed);

    EXPECT_EQ(FolderContents(out.Path()), card_->Expected);
    EXPECT_EQ(run.state.SkippedFiles, card_->Skipped) << "the overwritten photo is listed, not written";
    const auto found = static_cast<std::int64_t>(card_->Expected.size() + card_->Skipped.size());
    EXPECT_EQ(run.state.FoundCount, found);
    ASSERT_FALSE(run.host.Found.empty());
    EXPECT_EQ(run.host.Found.back(), found);
    EXPECT_EQ(run.host.PreviewSlots.size(), card_->Expected.size());

    const std::vector<std::string> dirs = {"/", "/DCIM/", "/DCIM/100CAMERA/", "/SPACERS/", "/DCIM/TRIP/"};
    EXPECT_EQ(run.state.DirectoryList, dirs);
    EXPECT_EQ(run.host.Caption, PositionCaption::Folder);
    EXPECT_EQ(run.host.Total, 5);
    EXPECT_EQ(run.host.Position, 5);

    EXPECT_EQ(testing::ReadFileBytes(card_->image), imageBefore) << "the scan changed the card";
}

// A deleted set whose checksum does not match its entries is not trusted: its photo is neither
// restored nor counted, while the other photos still come back.
TEST_F(ExFatScan, ADeletedSetWithAWrongChecksumIsNotTrusted)
{
    ASSERT_TRUE(card_);
    TempDir work;
    auto image = testing::ReadFileBytes(card_->image);
    exfat::EntrySet set;
    std::size_t at = 0;
    ASSERT_TRUE(DeletedSet(image, "Trip photo.JPG", set, &at));
    image[at + 2 * 32 + 2] ^= 0x20; // one letter of the name: "trip photo.JPG"
    ASSERT_EQ(exfat::ReadEntrySet(image.data() + at, image.size() - at, set), exfat::SetStatus::BadChecksum);
    const fs::path damaged = work / "damaged.img";
    testing::WriteFileBytes(damaged, image);
    fs::create_directory(work / "out");

    CardRun run(damaged, work / "out");
    ASSERT_TRUE(run.opened && run.volume.IsExFat());
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    auto expected = card_->Expected;
    expected.erase("Trip photo.JPG");
    EXPECT_EQ(FolderContents(work / "out"), expected);
    EXPECT_EQ(run.state.FoundCount, static_cast<std::int64_t>(expected.size() + card_->Skipped.size()));
}

// Many deleted folders of one name, each in a cluster of its own: a bounded number of them is read,
// as on FAT, so that a card cannot make the scan read each one's megabytes over and over.
TEST_F(ExFatScan, SameNamedDeletedFoldersAreFollowedABoundedNumberOfTimes)
{
    ASSERT_TRUE(card_);
    TempDir work;
    auto image = testing::ReadFileBytes(card_->image);
    exfat::EntrySet trip;
    std::size_t at = 0;
    ASSERT_TRUE(DeletedSet(image, "TRIP", trip, &at));
    CardRun probe(card_->image, work.Path());
    ASSERT_TRUE(probe.opened && probe.volume.IsExFat());
    const auto cb = static_cast<std::size_t>(probe.volume.Geometry.ClusterBytes());
    const auto offsetOf = [&](std::int64_t c) {
        return static_cast<std::size_t>(probe.volume.ClusterToSector(c) * probe.volume.Geometry.SectorSize);
    };
    // Twenty more sets of that name after the last entry of DCIM, each naming a free cluster that
    // holds a copy of TRIP's entries (its deleted photo among them).
    const std::size_t setBytes = trip.Entries * 32;
    std::size_t end = at;
    while (image[end] != 0)
        end += 32;
    std::int64_t cluster = probe.volume.LastClusterOnMedium();
    for (int k = 0; k < 20; ++k, end += setBytes) {
        while (!probe.volume.IsClusterFree(cluster))
            --cluster;
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offsetOf(trip.FirstCluster)), cb,
                    image.begin() + static_cast<std::ptrdiff_t>(offsetOf(cluster)));
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), setBytes, image.begin() + static_cast<std::ptrdiff_t>(end));
        testing::st32(image, end + 32 + 20, static_cast<std::uint32_t>(cluster--));
        const std::uint16_t sum = exfat::SetChecksum(image.data() + end, trip.Entries, true);
        testing::st16(image, end + 2, sum);
        exfat::EntrySet clone;
        ASSERT_EQ(exfat::ReadEntrySet(image.data() + end, image.size() - end, clone), exfat::SetStatus::Whole);
    }
    ASSERT_LT(end % cb, cb - 32) << "the sets stay inside DCIM's cluster";
    const fs::path many = work / "many.img";
    testing::WriteFileBytes(many, image);
    fs::create_directory(work / "out");
    CardRun run(many, work / "out");
    ASSERT_TRUE(run.opened && run.volume.IsExFat());
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    // The first TRIP and 15 of its namesakes: the trip photo is found 16 times.
    const auto found = static_cast<std::int64_t>(card_->Expected.size() + card_->Skipped.size());
    EXPECT_EQ(run.state.FoundCount, found + 15);
}

// Nine more deleted sets naming the big photo's clusters: they are copied once, as on FAT.
TEST_F(ExFatScan, SetsNamingClustersRestoredAlreadyAreTheSameDataAndNotCopiedAgain)
{
    ASSERT_TRUE(card_);
    TempDir work;
    auto image = testing::ReadFileBytes(card_->image);
    exfat::EntrySet big;
    std::size_t at = 0;
    ASSERT_TRUE(DeletedSet(image, "IMG_0001.JPG", big, &at));
    const std::size_t setBytes = big.Entries * 32;
    std::size_t end = at;
    while (image[end] != 0)
        end += 32;
    for (int k = 0; k < 9; ++k, end += setBytes)
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(at), setBytes, image.begin() + static_cast<std::ptrdiff_t>(end));
    const fs::path many = work / "many.img";
    testing::WriteFileBytes(many, image);
    fs::create_directory(work / "out");
    CardRun run(many, work / "out");
    ASSERT_TRUE(run.opened && run.volume.IsExFat());
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    EXPECT_EQ(FolderContents(work / "out"), card_->Expected);
    ASSERT_EQ(run.state.SameDataFiles.size(), 9u);
    for (const ScanState::SameData& same : run.state.SameDataFiles) {
        EXPECT_EQ(same.Name, "IMG_0001.JPG");
        EXPECT_EQ(same.SameAs, "IMG_0001.JPG");
    }
    EXPECT_EQ(run.state.FoundCount, static_cast<std::int64_t>(card_->Expected.size() + card_->Skipped.size() + 9));
}

// Deleted folders in folders are followed as deep as live ones, as on FAT.
TEST(ExFatFolders, DeletedFoldersAreFollowedAsDeepAsLiveOnes)
{
    std::string why;
    ASSERT_TRUE(testing::CanMakeExFatCards(&why)) << why;
    TempDir dir;
    const fs::path image = dir / "card.img";
    const auto photo = MakeTestJpeg(64, 48, 8);
    {
        ExFatCardBuilder card(image, {.SizeMiB = 16, .ClusterKiB = 4});
        card.Mount();
        std::string path = "D";
        std::string at200;
        for (int level = 1; level < 300; ++level, path += "/D")
            if (level == 200)
                at200 = path;
        card.MakeDir(path);
        card.Put(at200 + "/IMG_0200.JPG", photo);
        card.DeleteTree("D");
        card.Unmount();
    }
    fs::create_directory(dir / "out");
    CardRun run(image, dir / "out");
    ASSERT_TRUE(run.opened && run.volume.IsExFat());
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    std::size_t deepest = 0;
    for (const std::string& folder : run.state.DirectoryList)
        deepest = std::max<std::size_t>(deepest, static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/')) - 1);
    EXPECT_EQ(deepest, 256u);
    EXPECT_EQ(FolderContents(dir / "out").count("IMG_0200.JPG"), 1u);
}

TEST_F(ExFatScan, DeepScanFindsTheDeletedPhotosInTheFreeClusters)
{
    ASSERT_TRUE(card_);
    TempDir out;
    const auto imageBefore = testing::ReadFileBytes(card_->image);
    CardRun run(card_->image, out.Path());
    ASSERT_TRUE(run.opened && run.volume.IsExFat());
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    EXPECT_EQ(run.host.Caption, PositionCaption::Cluster);
    EXPECT_EQ(run.host.Total, run.volume.Geometry.ClusterCount);

    // Every deleted photo whose clusters are free comes back whole, with the camera's own bytes:
    // the contiguous ones, those over 3 MB, and those written into the holes between live files.
    // The live photo and the overwritten one are not free and not carved.
    std::vector<std::vector<std::uint8_t>> saved;
    for (const auto& [name, bytes] : FolderContents(out.Path()))
        saved.push_back(bytes);
    for (const auto& [name, photo] : card_->Expected)
        EXPECT_NE(std::find(saved.begin(), saved.end(), photo), saved.end()) << name;
    EXPECT_EQ(std::find(saved.begin(), saved.end(), card_->Live), saved.end()) << "a live photo is not carved";
    EXPECT_EQ(saved.size(), card_->Expected.size());
    EXPECT_EQ(run.state.FoundCount, static_cast<std::int64_t>(saved.size()));

    EXPECT_EQ(testing::ReadFileBytes(card_->image), imageBefore) << "the scan changed the card";
}

// The zone the process (and the drivers it starts) runs in, for one test.
struct ZoneForTest {
    explicit ZoneForTest(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneForTest()
    {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> old_;
};

// exfat-fuse keeps a file's time as the local time of its zone with the zone's UTC offset; a photo
// restored in another zone keeps the same moment.
TEST(ExFatTimes, ARestoredPhotoKeepsItsMomentAtTheCardsUtcOffset)
{
    std::string why;
    ASSERT_TRUE(testing::CanMakeExFatCards(&why)) << why;
    TempDir dir;
    const fs::path image = dir / "card.img";
    const auto photo = MakeTestJpeg(64, 48, 41);
    const std::int64_t taken = UtcSeconds({2023, 8, 5, 14, 30, 20, 0, 0});
    {
        ZoneForTest india("IST-5:30");
        ExFatCardBuilder card(image, {.SizeMiB = 16, .ClusterKiB = 32});
        card.Mount();
        card.MakeDir("DCIM");
        card.Put("DCIM/IMG_0007.JPG", photo);
        card.SetModifiedTime("DCIM/IMG_0007.JPG", taken);
        card.Delete("DCIM/IMG_0007.JPG");
        card.Unmount();
    }
    exfat::EntrySet set;
    ASSERT_TRUE(DeletedSet(testing::ReadFileBytes(image), "IMG_0007.JPG", set));
    ASSERT_TRUE(set.Modified.has_value());
    EXPECT_EQ(*set.Modified, (Timestamp{2023, 8, 5, 20, 0, 20, 0, 330})) << "local time in India, +05:30";

    ZoneForTest newYork("EST5EDT,M3.2.0,M11.1.0");
    TempDir out;
    CardRun run(image, out.Path());
    ASSERT_TRUE(run.opened && run.volume.IsExFat());
    EXPECT_EQ(run.Quick(), ScanResult::Completed);
    struct stat st {};
    ASSERT_EQ(::stat((out.Path() / "IMG_0007.JPG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, taken);
}

} // namespace
} // namespace vellimar
