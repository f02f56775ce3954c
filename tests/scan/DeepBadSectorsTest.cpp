// The deep scan over a failing card: each bad sector asked once or twice in the scan, never more than
// three times with the last pass; every photo no bad sector touches found byte-identical, one just
// before a bad sector too; a photo that runs over one never called restored; a card that goes away
// not asked again.
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/FaultyDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::CardRun;
using testing::FaultyDevice;
using testing::MakeTestJpeg;
using testing::TempDir;

// A FAT16 card of 4 KiB clusters with `count` deleted photos written one after another.
struct PhotoCard {
    TempDir dir;
    fs::path image = dir / "card.img";
    std::vector<std::vector<std::uint8_t>> photos;
    std::vector<std::uint32_t> firstClusters;

    explicit PhotoCard(int count)
    {
        CardBuilder card(image, {16, 32, 8});
        card.MakeDir("DCIM");
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
        for (int i = 0; i < count; ++i) {
            photos.push_back(MakeTestJpeg(400 + 16 * (i % 5), 300, static_cast<std::uint32_t>(i + 1), true, 0, 90, 0, 1));
            files.emplace_back("IMG_" + std::to_string(1000 + i) + ".JPG", photos.back());
        }
        card.PutAll("DCIM", files);
        for (int i = 0; i < count; ++i)
            firstClusters.push_back(card.Clusters("DCIM/IMG_" + std::to_string(1000 + i) + ".JPG").front());
        for (int i = 0; i < count; ++i)
            card.Delete("DCIM/IMG_" + std::to_string(1000 + i) + ".JPG");
    }
};

// The card through a FaultyDevice, opened and ready for the deep scan.
struct FailingRun {
    std::shared_ptr<FaultyDevice> device;
    TempDir out;
    std::unique_ptr<CardRun> run;

    explicit FailingRun(const PhotoCard& card)
        : device(std::make_shared<FaultyDevice>(std::make_shared<FileDevice>(card.image.string())))
    {
        run = std::make_unique<CardRun>(device, card.image.string(), out.Path());
        EXPECT_TRUE(run->opened);
    }
    // The sectors photo `i`'s own bytes lie in (written in one run on a fresh card).
    SectorSpan SectorsOf(const PhotoCard& card, std::size_t i) const
    {
        const auto first = static_cast<std::uint64_t>(run->volume.ClusterToSector(card.firstClusters[i]));
        return {first, (card.photos[i].size() + 511) / 512};
    }
    std::vector<std::vector<std::uint8_t>> Saved() const
    {
        std::vector<std::vector<std::uint8_t>> files;
        for (const auto& entry : fs::directory_iterator(out.Path()))
            files.push_back(testing::ReadFileBytes(entry.path()));
        return files;
    }
};

bool Touches(const SectorSpan& span, const std::set<std::uint64_t>& bad)
{
    const auto it = bad.lower_bound(span.First);
    return it != bad.end() && *it < span.End();
}

TEST(DeepScanBadSectors, ScatteredBadSectorsAreAskedAtMostThriceAndEveryUntouchedPhotoComesBack)
{
    PhotoCard card(48);
    FailingRun f(card);
    // 200 bad sectors scattered over the first 16 MiB of clusters, photos and free space alike.
    const auto dataStart = static_cast<std::uint64_t>(f.run->volume.ClusterToSector(2));
    std::mt19937 random(35);
    std::set<std::uint64_t> bad;
    while (bad.size() < 200)
        bad.insert(dataStart + random() % (16 * 2048));
    for (const std::uint64_t s : bad)
        f.device->FailSectors(s);

    ASSERT_EQ(f.run->Deep(), ScanResult::Completed);
    EXPECT_FALSE(f.run->scan.CardGone()) << "scattered failures are not a card gone";
    EXPECT_LE(f.device->MostRequestsAtBadSector(), 3u);
    const double perBad = static_cast<double>(f.device->RequestsAtBadSectors()) / static_cast<double>(bad.size());
    RecordProperty("RequestsPerBadSector", std::to_string(perBad));
    EXPECT_LE(perBad, 3.0);
    EXPECT_EQ(f.run->volume.Faults().BadCount(), bad.size()) << "each bad sector known, no good one taken for bad";

    const auto saved = f.Saved();
    std::size_t untouched = 0, identical = 0;
    for (std::size_t i = 0; i < card.photos.size(); ++i) {
        const bool whole = std::find(saved.begin(), saved.end(), card.photos[i]) != saved.end();
        identical += whole ? 1 : 0;
        if (Touches(f.SectorsOf(card, i), bad))
            continue;
        ++untouched;
        EXPECT_TRUE(whole) << "photo " << i << " no bad sector touches is not back byte-identical";
    }
    EXPECT_GT(untouched, 24u) << "the faults leave most photos whole";
    EXPECT_LT(untouched, card.photos.size()) << "and touch some";
    // Restored means byte-identical: a photo with a bad sector in its bytes is at most partial.
    EXPECT_EQ(f.run->state.RestoredCount, static_cast<std::int64_t>(identical));
}

TEST(DeepScanBadSectors, APhotoJustBeforeABadSectorIsFoundAndTheOneOverItIsPartial)
{
    PhotoCard card(6);
    FailingRun f(card);
    // In the second cluster of photo 3, less than a window after photo 2's header.
    const std::uint64_t badSector = f.SectorsOf(card, 3).First + 8 + 3;
    f.device->FailSectors(badSector);
    ASSERT_EQ(f.run->Deep(), ScanResult::Completed);
    const auto saved = f.Saved();
    for (std::size_t i : {0, 1, 2, 4, 5})
        EXPECT_NE(std::find(saved.begin(), saved.end(), card.photos[i]), saved.end()) << "photo " << i;
    EXPECT_EQ(std::find(saved.begin(), saved.end(), card.photos[3]), saved.end());
    EXPECT_EQ(f.run->state.RestoredCount, 5);
    EXPECT_GE(f.run->state.PartialCount, 1) << "the photo over the bad sector is saved as far as it reads";
    EXPECT_LE(f.device->RequestsAt(badSector), 3u) << "twice in the scan, once more on the last pass";
    EXPECT_EQ(f.run->volume.Faults().BadSpans(), (std::vector<SectorSpan>{{badSector, 1}}));
}

// After the scan, the sectors that failed are asked again: a weak one reads on its third try, a bad
// one is asked three times in all and stays bad.
TEST(DeepScanBadSectors, TheLastPassReadsAWeakSectorAndAsksNoSectorMoreThanThrice)
{
    PhotoCard card(6);
    FailingRun f(card);
    const std::uint64_t weak = f.SectorsOf(card, 1).First + 9;
    const std::uint64_t bad = f.SectorsOf(card, 4).First + 9;
    f.device->WeakSectors(weak, 1, 3);
    f.device->FailSectors(bad);
    ASSERT_EQ(f.run->Deep(), ScanResult::Completed);
    EXPECT_EQ(f.run->scan.LastPassRead(), 1);
    EXPECT_EQ(f.device->RequestsAt(weak), 3u);
    EXPECT_EQ(f.device->RequestsAt(bad), 3u);
    EXPECT_EQ(f.run->volume.Faults().BadSpans(), (std::vector<SectorSpan>{{bad, 1}}));
}

TEST(DeepScanBadSectors, ACardPulledMidScanIsNotAskedAgain)
{
    PhotoCard card(24);
    FailingRun f(card);
    // Gone once the deep scan has read about half the photos.
    const auto dataStart = static_cast<std::uint64_t>(f.run->volume.ClusterToSector(2));
    f.device->GoneAfterBytes(f.device->BytesServed() + (f.SectorsOf(card, 16).First - dataStart) * 512);
    EXPECT_EQ(f.run->Deep(), ScanResult::Cancelled);
    EXPECT_TRUE(f.run->scan.CardGone());
    EXPECT_EQ(f.device->RequestsWhileGone(), 0u);
    EXPECT_EQ(f.run->volume.Faults().BadCount(), 0u) << "a pulled card's sectors are not bad";
    EXPECT_GE(f.run->state.RestoredCount, 1) << "what was found before the pull is saved";
    for (const auto& file : f.Saved())
        EXPECT_NE(std::find(card.photos.begin(), card.photos.begin() + 16, file), card.photos.begin() + 16)
            << "only whole photos read before the pull";
}

} // namespace
} // namespace vellimar
