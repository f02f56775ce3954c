// Cards whose allocation table has bad sectors: what one copy cannot give is read from the other;
// only what no copy gives is lost, and the files it concerns are listed, not guessed.
#include "scan/Engine.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fixtures/FaultyDevice.h"
#include "volume/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::CardRun;
using testing::ExFatCardBuilder;
using testing::MakeTestJpeg;
using testing::TempDir;

// The card image with the listed 512-byte sectors failing every read that touches them.
std::shared_ptr<testing::FaultyDevice> Failing(const fs::path& image, const std::set<std::uint64_t>& bad)
{
    auto device = std::make_shared<testing::FaultyDevice>(std::make_shared<FileDevice>(image.string()));
    for (const std::uint64_t s : bad)
        device->FailSectors(s);
    return device;
}

using Photos = std::map<std::string, std::vector<std::uint8_t>>;

// The contents of the files a scan saved, as a set of byte strings.
std::set<std::vector<std::uint8_t>> SavedBytes(const fs::path& folder)
{
    std::set<std::vector<std::uint8_t>> saved;
    for (const auto& entry : fs::directory_iterator(folder))
        saved.insert(testing::ReadFileBytes(entry.path()));
    return saved;
}

// A FAT32 card of 512-byte clusters (128 entries in a sector of the table): eight deleted photos
// written one after another, and a live one after them.
struct Fat32Card {
    TempDir dir;
    fs::path image = dir / "card.img";
    Photos photos;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> clusters; // first and last
    std::uint64_t reserved = 0, sectorsPerFat = 0;

    Fat32Card()
    {
        CardBuilder card(image, {32, 40, 1});
        card.MakeDir("DCIM");
        card.MakeDir("DCIM/100TEST");
        for (int i = 1; i <= 8; ++i) {
            const std::string name = "Photo number " + std::to_string(i) + ".jpg";
            photos[name] = MakeTestJpeg(160 + 8 * i, 120, static_cast<std::uint32_t>(i), i % 2 == 0, 30000 + 9000 * i);
            card.Put("DCIM/100TEST/" + name, photos[name]);
            const auto chain = card.Clusters("DCIM/100TEST/" + name);
            clusters[name] = {chain.front(), chain.back()};
        }
        card.Put("DCIM/100TEST/KEEP.JPG", MakeTestJpeg(64, 64, 99));
        for (const auto& [name, bytes] : photos)
            card.Delete("DCIM/100TEST/" + name);
        const auto boot = card.ReadImage();
        reserved = bytes::Le16(boot.data() + 14);
        sectorsPerFat = bytes::Le32(boot.data() + 36);
    }
    // The sector of the table (from its start) that holds the entry of `cluster`.
    static std::uint64_t TableSector(std::uint32_t cluster) { return std::uint64_t{cluster} * 4 / 512; }
    std::uint64_t InCopy(int copy, std::uint64_t tableSector) const
    {
        return reserved + static_cast<std::uint64_t>(copy) * sectorsPerFat + tableSector;
    }
};

struct SpareCase {
    const char* name;
    bool deep;
    // Which photos' first entries are bad in the first copy and in the second (indexes 1..8; 0 none).
    int firstCopy;
    int secondCopy;
    bool bits = false; // the table held as bits, its entries read on demand
};

void PrintTo(const SpareCase& c, std::ostream* os) { *os << c.name; }

class BadTableSectors : public ::testing::TestWithParam<SpareCase> {};

TEST_P(BadTableSectors, WhatNoCopyGivesIsListedAndEveryOtherPhotoComesBack)
{
    const SpareCase c = GetParam();
    Fat32Card card;
    const auto nameOf = [](int i) { return "Photo number " + std::to_string(i) + ".jpg"; };
    std::set<std::uint64_t> bad;
    std::set<std::uint64_t> lostSectors; // table sectors that neither copy gives
    if (c.firstCopy)
        bad.insert(card.InCopy(0, Fat32Card::TableSector(card.clusters[nameOf(c.firstCopy)].first)));
    if (c.secondCopy)
        bad.insert(card.InCopy(1, Fat32Card::TableSector(card.clusters[nameOf(c.secondCopy)].first)));
    if (c.firstCopy && c.firstCopy == c.secondCopy)
        lostSectors.insert(Fat32Card::TableSector(card.clusters[nameOf(c.firstCopy)].first));

    TempDir out;
    CardRun run(Failing(card.image, bad), card.image.string(), out.Path());
    ASSERT_TRUE(run.opened) << "a table one copy can make whole opens the card";
    if (c.bits) {
        run.volume.WholeTableBytes = 0;
        ASSERT_TRUE(run.volume.LoadFatImage());
        ASSERT_TRUE(run.volume.FatImage.empty());
    }
    EXPECT_EQ(run.volume.UnknownTableSectors(), static_cast<std::int64_t>(lostSectors.size()));
    ASSERT_EQ(run.Scan(c.deep), ScanResult::Completed);
    EXPECT_GT(run.volume.FailedReads, 0) << "the bad sectors were asked and are told";

    const auto saved = SavedBytes(out.Path());
    for (const auto& [name, bytes] : card.photos) {
        const auto [first, last] = card.clusters[name];
        bool throughLost = false;
        for (std::uint64_t s = Fat32Card::TableSector(first); s <= Fat32Card::TableSector(last); ++s)
            throughLost = throughLost || lostSectors.count(s) != 0;
        if (throughLost && !c.deep) {
            EXPECT_EQ(saved.count(bytes), 0u) << name << " is not taken on a guess";
            EXPECT_NE(std::find(run.state.SkippedFiles.begin(), run.state.SkippedFiles.end(), name),
                      run.state.SkippedFiles.end())
                << name << " is listed";
            const UnreadFile* why = run.state.UnreadReason(name, false);
            EXPECT_TRUE(why && why->TableUnread) << name << " is listed with the table as its reason";
        } else {
            EXPECT_EQ(saved.count(bytes), 1u) << name << " comes back byte for byte";
        }
    }
    if (!c.deep) {
        for (const auto& file : run.state.WrittenFiles)
            EXPECT_EQ(card.photos.count(file.filename().string()), 1u) << file << " is saved under its own name";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, BadTableSectors,
    ::testing::Values(SpareCase{"one_bad_sector_in_the_first_copy_quick", false, 3, 0},
                      SpareCase{"one_bad_sector_in_the_first_copy_deep", true, 3, 0},
                      SpareCase{"bad_sectors_in_both_copies_apart_quick", false, 2, 7},
                      SpareCase{"the_same_sector_bad_in_both_quick", false, 5, 5},
                      SpareCase{"the_same_sector_bad_in_both_deep", true, 5, 5},
                      SpareCase{"bad_sectors_in_both_copies_apart_quick_bits", false, 2, 7, true},
                      SpareCase{"the_same_sector_bad_in_both_quick_bits", false, 5, 5, true},
                      SpareCase{"the_same_sector_bad_in_both_deep_bits", true, 5, 5, true}),
    [](const ::testing::TestParamInfo<SpareCase>& p) { return std::string(p.param.name); });

TEST(BadTableSectors, ATableNoCopyGivesStopsTheCard)
{
    Fat32Card card;
    std::set<std::uint64_t> bad;
    for (int copy = 0; copy < 2; ++copy)
        for (std::uint64_t s = 0; s < card.sectorsPerFat; ++s)
            bad.insert(card.InCopy(copy, s));
    TempDir out;
    CardRun run(Failing(card.image, bad), card.image.string(), out.Path());
    EXPECT_FALSE(run.opened);
    EXPECT_EQ(run.open.Status, OpenStatus::TableUnreadable);
}

// exFAT with one FAT (as mkfs.exfat makes it): photos written as one run need no FAT, and a bitmap
// that cannot be read counts as free space.
struct ExFatCard {
    TempDir dir;
    fs::path image = dir / "card.img";
    Photos photos;
    std::uint64_t fatOffset = 0, fatLength = 0, heapOffset = 0, bitmapCluster = 0;
    int clusterShift = 0;

    ExFatCard()
    {
        ExFatCardBuilder card(image, {.SizeMiB = 96, .ClusterKiB = 32});
        card.Mount();
        card.MakeDir("DCIM/100TEST");
        // 5 MiB of live data first: the photos' FAT entries lie past the table's first sector.
        card.Put("SPACER.BIN", std::vector<std::uint8_t>(5 << 20, 0x5A));
        for (int i = 1; i <= 4; ++i) {
            const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
            photos[name] = MakeTestJpeg(200, 150, static_cast<std::uint32_t>(40 + i), true, 150000 * i);
            card.Put("DCIM/100TEST/" + name, photos[name]);
        }
        for (const auto& [name, bytes] : photos)
            card.Delete("DCIM/100TEST/" + name);
        card.Unmount();
        const auto b = card.ReadImage();
        fatOffset = bytes::Le32(b.data() + 80);
        fatLength = bytes::Le32(b.data() + 84);
        heapOffset = bytes::Le32(b.data() + 88);
        clusterShift = b[109];
        const std::uint64_t root = bytes::Le32(b.data() + 96);
        const std::size_t rootAt = static_cast<std::size_t>((heapOffset + ((root - 2) << clusterShift)) * 512);
        for (std::size_t off = rootAt; off < rootAt + (std::size_t{512} << clusterShift); off += 32)
            if (b[off] == 0x81)
                bitmapCluster = bytes::Le32(b.data() + off + 20);
    }
};

struct ExFatCase {
    const char* name;
    bool deep;
    bool fatBad;    // every sector of the FAT but its first
    bool bitmapBad; // the bitmap's first sector
};

void PrintTo(const ExFatCase& c, std::ostream* os) { *os << c.name; }

class ExFatBadTables : public ::testing::TestWithParam<ExFatCase> {};

TEST_P(ExFatBadTables, EveryPhotoComesBack)
{
    const ExFatCase c = GetParam();
    ExFatCard card;
    ASSERT_NE(card.bitmapCluster, 0u);
    std::set<std::uint64_t> bad;
    if (c.fatBad)
        for (std::uint64_t s = 1; s < card.fatLength; ++s)
            bad.insert(card.fatOffset + s);
    if (c.bitmapBad)
        bad.insert(card.heapOffset + ((card.bitmapCluster - 2) << card.clusterShift));
    TempDir out;
    CardRun run(Failing(card.image, bad), card.image.string(), out.Path());
    ASSERT_TRUE(run.opened);
    ASSERT_EQ(run.Scan(c.deep), ScanResult::Completed);
    const auto saved = SavedBytes(out.Path());
    for (const auto& [name, bytes] : card.photos)
        EXPECT_EQ(saved.count(bytes), 1u) << name << " comes back byte for byte";
}

INSTANTIATE_TEST_SUITE_P(Cards, ExFatBadTables,
                         ::testing::Values(ExFatCase{"fat_quick", false, true, false},
                                           ExFatCase{"fat_deep", true, true, false},
                                           ExFatCase{"bitmap_quick", false, false, true},
                                           ExFatCase{"bitmap_deep", true, false, true}),
                         [](const ::testing::TestParamInfo<ExFatCase>& p) { return std::string(p.param.name); });

// The files both scans save, by name, and those they list, with the table held whole and as bits.
struct Outcome {
    std::map<std::string, std::vector<std::uint8_t>> saved;
    std::vector<std::string> skipped;
};

Outcome ScanWith(const fs::path& image, bool deep, std::int64_t wholeBytes)
{
    TempDir out;
    CardRun run(image.string(), out.Path());
    EXPECT_TRUE(run.opened);
    run.volume.WholeTableBytes = wholeBytes;
    EXPECT_TRUE(run.volume.LoadFatImage());
    EXPECT_EQ(run.Scan(deep), ScanResult::Completed);
    Outcome o;
    for (const auto& entry : fs::directory_iterator(out.Path()))
        o.saved[entry.path().filename().string()] = testing::ReadFileBytes(entry.path());
    o.skipped = run.state.SkippedFiles;
    return o;
}

TEST(TableAsBits, BothScansBringBackTheSameFilesAsWithTheWholeTable)
{
    const Fat32Card fat32;
    const ExFatCard exfat;
    for (const fs::path& image : {fat32.image, exfat.image}) {
        for (const bool deep : {false, true}) {
            const Outcome whole = ScanWith(image, deep, DefaultWholeTableBytes);
            const Outcome bits = ScanWith(image, deep, 0);
            EXPECT_FALSE(whole.saved.empty());
            EXPECT_EQ(bits.saved, whole.saved) << image << (deep ? " deep" : " quick");
            EXPECT_EQ(bits.skipped, whole.skipped) << image << (deep ? " deep" : " quick");
        }
    }
}

} // namespace
} // namespace vellimar
