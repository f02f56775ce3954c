// The raw volume on Windows: a FAT card linked as a drive, read through \\.\E: with sector-aligned
// reads, its geometry, and both scans over it, checked against the card's image file and the
// photos that were put on it.
#include "WineCards.h"
#include "scan/Engine.h"
#include "tests/fixtures/CardRun.h"
#include "volume/DeviceWin32.h"
#include "volume/DrivesWin32.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using wine::WineCard;

struct ScanOutcome {
    std::uint8_t FileSystemType = 0;
    VolumeGeometry Geometry;
    // Completed is also what an outcome holds when no scan ran, so a test has to check
    // FileSystemType before this field means anything.
    ScanResult Result = ScanResult::Completed;
    std::int64_t Found = 0;
    std::int64_t FailedReads = 0;
    std::vector<std::string> Skipped;
    std::map<std::string, std::vector<std::uint8_t>> Files;
};

// A whole run as the companion does it, over `drivePath` (a drive or an image file path).
ScanOutcome Scan(const std::string& drivePath, bool deep, const fs::path& folder)
{
    ScanOutcome o;
    testing::CardRun run(drivePath, folder);
    o.FileSystemType = run.volume.Geometry.FileSystemType;
    if (o.FileSystemType != 16 && o.FileSystemType != 32)
        return o;
    EXPECT_TRUE(run.opened);
    EXPECT_EQ(static_cast<std::int64_t>(run.volume.FatImage.size()), run.volume.Geometry.FatBytes);
    o.Geometry = run.volume.Geometry;
    o.Result = run.Scan(deep);
    o.Found = run.state.FoundCount;
    o.FailedReads = run.volume.FailedReads;
    o.Skipped = run.state.SkippedFiles;
    o.Files = wine::FilesIn(folder);
    return o;
}

} // namespace
} // namespace vellimar

namespace vellimar::wine {
// Test names show the card.
void PrintTo(const WineCard& card, std::ostream* os) { *os << card.Name; }
} // namespace vellimar::wine

namespace vellimar {
namespace {

std::string ImagePath(const WineCard& card) { return wine::ImageOf(card).u8string(); }

class RawDrive : public ::testing::TestWithParam<WineCard> {};

TEST_P(RawDrive, ReadsTheCardAtAnyOffsetAndLength)
{
    const WineCard& card = GetParam();
    const std::vector<std::uint8_t> image = wine::ReadAll(wine::ImageOf(card));
    // Stops before the offsets are worked out: with an empty image, size - 100 would wrap round to
    // a huge unsigned number.
    ASSERT_GT(image.size(), 1u << 20) << "card image missing: " << ImagePath(card);
    FileDevice drive(card.Drive);
    EXPECT_EQ(drive.SizeBytes(), image.size());

    // Offsets and lengths that are not whole sectors, runs across the bounce buffer's pieces, and
    // the last bytes of the medium.
    struct Range {
        std::uint64_t Offset;
        std::size_t Count;
    };
    const std::uint64_t size = image.size();
    // {3, 1000} covers bytes 3 to 1002 and so begins and ends inside a sector; {511, 2} takes one
    // byte from each of two sectors; {4095, 8193} starts on the last byte of a sector and ends
    // exactly on a boundary, at 12288 = 24 * 512. The 9 MiB read starts aligned but ends 17 bytes
    // into a sector.
    const Range ranges[] = {{0, 512},          {3, 1000},          {511, 2},
                            {4095, 8193},      {12345, 3 << 20},   {1 << 20, (9 << 20) + 17},
                            {size - 100, 100}, {size - 4096, 4096}};
    for (const Range& r : ranges) {
        // The filler makes bytes that ReadAt did not deliver show up as differences from the
        // image.
        std::vector<std::uint8_t> got(r.Count, 0xEE);
        ASSERT_TRUE(drive.ReadAt(r.Offset, got.data(), r.Count)) << "offset " << r.Offset << " count " << r.Count;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + static_cast<std::ptrdiff_t>(r.Offset)))
            << "offset " << r.Offset << " count " << r.Count;
    }

    // A read running past the end delivers the card's last bytes and leaves the rest untouched.
    std::vector<std::uint8_t> tail(8192, 0xEE);
    // Asks for 8192 bytes where 1000 are left. The call still succeeds, and the other 7192 bytes
    // must keep their filler.
    ASSERT_TRUE(drive.ReadAt(size - 1000, tail.data(), tail.size()));
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 1000, image.end() - 1000));
    EXPECT_TRUE(std::all_of(tail.begin() + 1000, tail.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

// Reads through announced runs of clusters (taken from the device's read-ahead), with reads that
// nobody announced between them, give the card's bytes, on the drive and on its image file.
TEST_P(RawDrive, ReadsThroughAnnouncedBytesGiveTheCardsBytes)
{
    const WineCard& card = GetParam();
    const std::vector<std::uint8_t> image = wine::ReadAll(wine::ImageOf(card));
    // All fixed offsets below lie under 12 MiB, the highest being the 4096 bytes read at 11 MiB,
    // so a larger image covers every one of them.
    ASSERT_GT(image.size(), std::size_t{12} << 20) << "card image missing: " << ImagePath(card);
    const std::uint64_t size = image.size();
    struct Range {
        std::uint64_t Offset;
        std::size_t Count;
    };
    // Runs as a copy announces them: one over several read-ahead pieces, short ones with gaps,
    // one that is not whole sectors, and one running past the end of the medium.
    const Range runs[] = {{1 << 20, (3 << 20) + 4096}, {5 << 20, 32768}, {(5 << 20) + 65536, 2 << 20},
                          {(9 << 20) + 7, 5000},       {size - 6000, 6000}};
    for (const std::string& path : {std::string(card.Drive), ImagePath(card)}) {
        // A new device for each path, so nothing announced or read for the drive carries over to
        // the image file.
        FileDevice device(path);
        // All runs are announced before the first read, then read in the same order. Only the last
        // run ends at the end of the medium, so only its announcement is lengthened, to 4096 bytes
        // beyond it.
        for (const Range& r : runs)
            device.Prefetch(r.Offset, r.Count + (r.Offset + r.Count == size ? 4096 : 0));
        for (const Range& r : runs) {
            std::size_t done = 0;
            // Starts afresh for each run and changes after each read, so that reads do not line up
            // with sectors or read-ahead pieces: 12345, 37547, 113153, 339971, then 303625 once
            // the remainder by 716800 takes effect. The 512 added keeps the step above zero, so
            // the loop always moves on.
            std::size_t step = 12345;
            while (done < r.Count) {
                // The last read of a run is cut to what is left. The runs of 5000 and 6000 bytes
                // are shorter than the first step and are read in one go.
                const std::size_t n = std::min(step, r.Count - done);
                std::vector<std::uint8_t> got(n, 0xEE);
                ASSERT_TRUE(device.ReadAt(r.Offset + done, got.data(), n)) << path << " offset " << r.Offset + done;
                ASSERT_TRUE(std::equal(got.begin(), got.end(), image.begin() + static_cast<std::ptrdiff_t>(r.Offset + done)))
                    << path << " offset " << r.Offset + done << " count " << n;
                done += n;
                step = step * 3 % (700 * 1024) + 512;
            }
            std::vector<std::uint8_t> other(4096);
            // 11 MiB lies outside every announced run. Reading it after each run checks that such
            // a read gets the right bytes and does not upset the runs still waiting.
            ASSERT_TRUE(device.ReadAt(11 << 20, other.data(), other.size())) << path;
            EXPECT_TRUE(std::equal(other.begin(), other.end(), image.begin() + (11 << 20))) << path;
        }
        // Past the end, as without the read-ahead: the card's last bytes, the rest untouched.
        std::vector<std::uint8_t> tail(8192, 0xEE);
        // These 1000 bytes belong to the last run and have been read once already, so this also
        // covers a second read of announced bytes.
        ASSERT_TRUE(device.ReadAt(size - 1000, tail.data(), tail.size())) << path;
        EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 1000, image.end() - 1000)) << path;
        EXPECT_TRUE(std::all_of(tail.begin() + 1000, tail.end(), [](std::uint8_t b) { return b == 0xEE; })) << path;
    }
}

TEST_P(RawDrive, DriveSpellingsNameTheSameDevice)
{
    const WineCard& card = GetParam();
    const std::string letter(1, card.Drive[0]);
    std::vector<std::uint8_t> expected(4096);
    ASSERT_TRUE(FileDevice(card.Drive).ReadAt(0, expected.data(), expected.size()));
    for (const std::string& spelling : {"\\\\.\\" + letter + ":", letter + ":\\", std::string(1, char(card.Drive[0] + 32)) + ":"}) {
        std::vector<std::uint8_t> got(4096);
        ASSERT_TRUE(FileDevice(spelling).ReadAt(0, got.data(), got.size())) << spelling;
        EXPECT_EQ(got, expected) << spelling;
    }
    EXPECT_EQ(DriveLetterOf(card.Drive), card.Drive[0]);
    EXPECT_EQ(DriveLetterOf(ImagePath(card)), 0) << "an image path is no drive";
}

TEST_P(RawDrive, FileSystemAndGeometryMatchTheImage)
{
    const WineCard& card = GetParam();
    FileDevice drive(card.Drive);
    // Windows reports FAT16 simply as "FAT", so this name does not give the number that
    // DetectFileSystem returns below.
    EXPECT_EQ(drive.FileSystemName(), card.FatType == 32 ? "FAT32" : "FAT");

    Volume overDrive;
    Volume overImage;
    ASSERT_EQ(overDrive.DetectFileSystem(card.Drive), card.FatType);
    ASSERT_EQ(overImage.DetectFileSystem(ImagePath(card)), card.FatType) << "image files work on Windows too";
    // Has to be set by hand before ReadVolumeGeometry, since these volumes do not go through Scan.
    overDrive.Geometry.FileSystemType = overImage.Geometry.FileSystemType = static_cast<std::uint8_t>(card.FatType);
    ASSERT_TRUE(overDrive.ReadVolumeGeometry());
    ASSERT_TRUE(overImage.ReadVolumeGeometry());
    const VolumeGeometry& a = overDrive.Geometry;
    const VolumeGeometry& b = overImage.Geometry;
    // The fixed figures are checked on the drive only; the comparisons after them carry them over
    // to the image. They make a cluster of 512 bytes on the FAT32 card and 2048 on the FAT16 card.
    EXPECT_EQ(a.SectorSize, 512);
    EXPECT_EQ(a.SectorsPerCluster, card.FatType == 32 ? 1 : 4);
    EXPECT_EQ(a.SectorSize, b.SectorSize);
    EXPECT_EQ(a.SectorsPerCluster, b.SectorsPerCluster);
    EXPECT_EQ(a.TotalSectors, b.TotalSectors);
    EXPECT_EQ(a.ReservedSectors, b.ReservedSectors);
    EXPECT_EQ(a.FatCount, b.FatCount);
    EXPECT_EQ(a.SectorsPerFat, b.SectorsPerFat);
    EXPECT_EQ(a.FirstRootSector, b.FirstRootSector);
    EXPECT_EQ(a.RootDirSectors, b.RootDirSectors);
    EXPECT_EQ(a.ClusterCount, b.ClusterCount);
    // Loaded after the geometry, as in Scan, and then compared as a whole, so one differing entry
    // fails the test.
    ASSERT_TRUE(overDrive.LoadFatImage());
    ASSERT_TRUE(overImage.LoadFatImage());
    EXPECT_EQ(overDrive.FatImage, overImage.FatImage);
}

TEST_P(RawDrive, QuickScanRestoresTheDeletedPhotosByteForByte)
{
    const WineCard& card = GetParam();
    const auto deleted = wine::DeletedPhotosOf(card);
    ASSERT_FALSE(deleted.empty());
    wine::TempFolder out(std::string("quick-") + card.Name);
    const ScanOutcome o = Scan(card.Drive, false, out.Path());
    // Comes first because Scan returns early for a type it does not handle, with Result still
    // Completed and no failed reads.
    ASSERT_EQ(o.FileSystemType, card.FatType);
    EXPECT_EQ(o.Result, ScanResult::Completed);
    EXPECT_EQ(o.FailedReads, 0);
    EXPECT_TRUE(o.Skipped.empty());
    EXPECT_EQ(o.Found, static_cast<std::int64_t>(deleted.size()));
    // The same names, each with the same bytes.
    EXPECT_EQ(wine::ShortNamesFromSecondLetter(o.Files), wine::ShortNamesFromSecondLetter(deleted));
}

TEST_P(RawDrive, DeepScanFindsThePhotosInFreeSpaceAsOverTheImage)
{
    const WineCard& card = GetParam();
    const auto deleted = wine::DeletedPhotosOf(card);
    // Separate folders, so the files of one scan neither mix with those of the other nor change
    // the names it gives.
    wine::TempFolder fromDrive(std::string("deep-drive-") + card.Name);
    wine::TempFolder fromImage(std::string("deep-image-") + card.Name);
    const ScanOutcome a = Scan(card.Drive, true, fromDrive.Path());
    const ScanOutcome b = Scan(ImagePath(card), true, fromImage.Path());
    ASSERT_EQ(a.FileSystemType, card.FatType);
    EXPECT_EQ(a.Result, ScanResult::Completed);
    EXPECT_EQ(a.FailedReads, 0);
    // Every deleted photo lies in free clusters; the live ones do not.
    EXPECT_EQ(a.Files.size(), deleted.size());
    EXPECT_EQ(a.Found, static_cast<std::int64_t>(deleted.size()));
    // Compares names as well as bytes, so a deep scan must name its photos alike on both sources.
    EXPECT_EQ(a.Files, b.Files) << "the drive and its image file give the same photos";
    // Equal results could still be equally damaged, so each photo must also decode as a JPEG.
    JpegCodec codec;
    for (const auto& [name, bytes] : a.Files) {
        Bitmap photo;
        EXPECT_TRUE(codec.DecodeMemory(bytes.data(), bytes.size(), photo)) << name;
    }
}

// Runs every RawDrive test once per card. The card's name becomes part of the test name, where
// GoogleTest accepts only letters, digits and underscores, and it must differ between cards.
INSTANTIATE_TEST_SUITE_P(WineCards, RawDrive, ::testing::Values(wine::Fat32Card, wine::Fat16Card),
                         [](const ::testing::TestParamInfo<WineCard>& p) { return std::string(p.param.Name); });

// Needs the cards linked as E: and F: and reported as removable by Windows.
TEST(Drives, RemovableDrivesListTheCards)
{
    const std::vector<std::string> drives = RemovableDrives();
    EXPECT_NE(std::find(drives.begin(), drives.end(), "E:"), drives.end());
    EXPECT_NE(std::find(drives.begin(), drives.end(), "F:"), drives.end());
    EXPECT_EQ(std::find(drives.begin(), drives.end(), "C:"), drives.end()) << "the system drive is fixed";
}

TEST(RawDeviceErrors, AMissingDriveFailsToOpenAndRead)
{
    // Constructing a device for a missing drive does not throw; the failure shows in ReadAt
    // returning false and a size of 0.
    FileDevice missing("Q:");
    std::uint8_t buffer[512];
    EXPECT_FALSE(missing.ReadAt(0, buffer, sizeof buffer));
    EXPECT_EQ(missing.SizeBytes(), 0u);
    EXPECT_FALSE(DeviceOpenError("Q:").empty());
    // An empty text means the device could be opened. The working card shows that the text for Q:
    // is not simply given for every drive.
    EXPECT_TRUE(DeviceOpenError(wine::Fat32Card.Drive).empty());
}

} // namespace
} // namespace vellimar
