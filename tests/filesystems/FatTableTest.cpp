// A large table held as bits, its entries read on demand, answers every question as the table
// held whole does: on real cards, with the cache of its sectors full, and over a bad sector of
// the copy in use.
#include "filesystems/OpenVolume.h"
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fixtures/FaultyDevice.h"
#include "volume/Bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::ExFatCardBuilder;
using testing::FaultyDevice;
using testing::MakeTestJpeg;
using testing::TempDir;

// A volume over `device`, opened with tables up to `wholeBytes` held whole.
std::unique_ptr<Volume> Opened(std::shared_ptr<RawDevice> device, std::int64_t wholeBytes)
{
    auto v = std::make_unique<Volume>(std::move(device));
    v->WholeTableBytes = wholeBytes;
    EXPECT_TRUE(OpenVolume(*v, "card").Opened());
    return v;
}

// Every entry, free mark and chain of `bits` against `whole`, the clusters visited from the last
// to the first and then in order, so that the cache of table sectors is emptied and filled again.
void ExpectSameTable(const Volume& whole, const Volume& bits)
{
    ASSERT_FALSE(whole.FatImage.empty());
    ASSERT_TRUE(bits.FatImage.empty()) << "held as bits";
    ASSERT_EQ(bits.TableBytes(), whole.TableBytes());
    ASSERT_EQ(bits.FatEntryCount(), whole.FatEntryCount());
    const std::int64_t entries = whole.FatEntryCount();
    int differences = 0;
    for (std::int64_t k = 0; k < 2 * (entries + 2) && differences < 5; ++k) {
        const std::int64_t c = k <= entries + 1 ? entries + 1 - k : k - entries - 2;
        const FatEntry a = whole.EntryOf(c);
        const FatEntry b = bits.EntryOf(c);
        if (a.Kind != b.Kind || a.Next != b.Next || whole.IsClusterFree(c) != bits.IsClusterFree(c)) {
            ADD_FAILURE() << "cluster " << c;
            ++differences;
        }
    }
    ClusterList a, b;
    for (std::int64_t c = 2; c < entries; c += 97) {
        EXPECT_EQ(whole.FollowChain(c, a), bits.FollowChain(c, b));
        EXPECT_EQ(a, b) << "chain from " << c;
    }
    EXPECT_EQ(whole.FreeClustersFrom(2, entries), bits.FreeClustersFrom(2, entries));
}

// A FAT32 card of 512-byte clusters larger than the cache of table sectors (4 MiB of entries):
// files written, some deleted, two of them interleaved, one whose chain spans several cache blocks.
struct LargeFat32Card {
    TempDir dir;
    fs::path image = dir / "card.img";
    std::uint64_t reserved = 0;
    std::uint32_t photoCluster = 0;

    LargeFat32Card()
    {
        CardBuilder card(image, {32, 640, 1});
        card.MakeDir("DCIM");
        for (int i = 0; i < 6; ++i)
            card.Put("DCIM/F" + std::to_string(i) + ".JPG", MakeTestJpeg(64, 64, static_cast<std::uint32_t>(i), false,
                                                                          static_cast<std::size_t>(20000 + 7000 * i)));
        card.PutInterleaved("DCIM", "P.JPG", MakeTestJpeg(96, 64, 10, false, 30000), "Q.JPG",
                            MakeTestJpeg(96, 64, 11, false, 30000), 3);
        card.Put("DCIM/BIG.BIN", std::vector<std::uint8_t>(24 << 20, 0x11)); // its chain fills several blocks
        card.Put("DCIM/LAST.JPG", MakeTestJpeg(64, 64, 20, false, 40000));
        photoCluster = card.Clusters("DCIM/LAST.JPG").front();
        card.Delete("DCIM/F1.JPG");
        card.Delete("DCIM/F4.JPG");
        reserved = bytes::Le16(card.ReadImage().data() + 14);
    }
};

TEST(FatTable, Fat32HeldAsBitsAnswersAsTheWholeTable)
{
    LargeFat32Card card;
    const auto whole = Opened(std::make_shared<FileDevice>(card.image.string()), DefaultWholeTableBytes);
    const auto bits = Opened(std::make_shared<FileDevice>(card.image.string()), 0);
    ASSERT_TRUE(bits->TableHasFreeBits());
    ASSERT_GT(bits->TableBytes(), std::int64_t{4} << 20) << "the table outgrows the cache";
    ExpectSameTable(*whole, *bits);
}

TEST(FatTable, AChainReadOnDemandOverABadSectorTakesTheSpareCopy)
{
    LargeFat32Card card;
    const auto whole = Opened(std::make_shared<FileDevice>(card.image.string()), DefaultWholeTableBytes);
    auto failing = std::make_shared<FaultyDevice>(std::make_shared<FileDevice>(card.image.string()));
    const std::uint64_t bad = card.reserved + std::uint64_t{card.photoCluster} * 4 / 512;
    failing->FailSectors(bad);
    const auto bits = Opened(failing, 0);
    EXPECT_EQ(bits->UnknownTableSectors(), 0);
    ExpectSameTable(*whole, *bits);
    EXPECT_LE(failing->RequestsAt(bad), 3u) << "the bad sector is not asked for every chain through it";
}

TEST(FatTable, ExFatHeldOnDemandAnswersAsTheWholeTable)
{
    TempDir dir;
    ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 300, .ClusterKiB = 4});
    card.Mount();
    card.MakeDir("DCIM/100TEST");
    for (int i = 0; i < 8; ++i)
        card.Put("DCIM/100TEST/P" + std::to_string(i) + ".JPG",
                 MakeTestJpeg(64, 64, static_cast<std::uint32_t>(i), false, static_cast<std::size_t>(30000 * (i + 1))));
    for (int i = 0; i < 8; i += 2)
        card.Delete("DCIM/100TEST/P" + std::to_string(i) + ".JPG");
    // A file grown after others: its chain is in the FAT, not one run.
    card.Put("DCIM/100TEST/GROWN.BIN", std::vector<std::uint8_t>(5 << 20, 0x22));
    card.Unmount();
    const auto whole = Opened(std::make_shared<FileDevice>(card.Image().string()), DefaultWholeTableBytes);
    const auto bits = Opened(std::make_shared<FileDevice>(card.Image().string()), 0);
    EXPECT_FALSE(bits->TableHasFreeBits()) << "exFAT's free clusters are its bitmap's";
    EXPECT_EQ(bits->AllocationBitmap, whole->AllocationBitmap);
    ExpectSameTable(*whole, *bits);
}

// A card formatted again, read in its old geometry: the old table, every entry free, is held as
// bits where a table read from the card would be, and answers as the one held whole.
void ExpectFormerTableHeldAsBits(const fs::path& image)
{
    const auto whole = Opened(std::make_shared<FileDevice>(image.string()), DefaultWholeTableBytes);
    const auto bits = Opened(std::make_shared<FileDevice>(image.string()), 0);
    ASSERT_TRUE(whole->FormerGeometry);
    ASSERT_TRUE(bits->FormerGeometry);
    EXPECT_EQ(bits->Geometry.ClusterBytes(), whole->Geometry.ClusterBytes());
    EXPECT_EQ(bits->TableHasFreeBits(), bits->Geometry.FileSystemType == FsFat32);
    EXPECT_EQ(bits->AllocationBitmap, whole->AllocationBitmap);
    ExpectSameTable(*whole, *bits);
}

// Camera folders written in one cluster size, the card formatted again with another.
TEST(FatTable, Fat32FormattedAgainHoldsItsOldTableAsBits)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    card.MakeDir("DCIM/101CANON");
    card.Put("DCIM/100CANON/IMG_0001.JPG", testing::MakeCameraJpeg(320, 240, 1));
    card.Put("DCIM/101CANON/IMG_0101.JPG", testing::MakeCameraJpeg(320, 240, 2));
    testing::RunProgram({"mkfs.fat", "-F", "32", "-s", "2", "-S", "512", "--invariant", card.Image().string()});
    ExpectFormerTableHeldAsBits(card.Image());
}

TEST(FatTable, ExFatFormattedAgainHoldsItsOldTableAsBits)
{
    TempDir dir;
    ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 64, .ClusterKiB = 32});
    card.Mount();
    card.MakeDir("DCIM/100CANON");
    card.MakeDir("DCIM/101CANON");
    card.Put("DCIM/100CANON/IMG_0001.JPG", testing::MakeCameraJpeg(320, 240, 1));
    card.Put("DCIM/101CANON/IMG_0101.JPG", testing::MakeCameraJpeg(320, 240, 2));
    card.Unmount();
    testing::RunProgram({"mkfs.exfat", "-c", "16K", "-L", "NEWCARD", card.Image().string()});
    ExpectFormerTableHeldAsBits(card.Image());
}

} // namespace
} // namespace vellimar
