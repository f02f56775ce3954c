// A card that fails mid-scan, and the promise that a card is only ever read.
#include "scan/Engine.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::MakeTestJpeg;
using testing::CardRun;
using testing::TempDir;

// Passes reads to a card image until read number `FailFrom` (counting from 1); from then on every
// read fails, as when a card is pulled out, or comes back half filled, as from a failing card.
class FaultyDevice : public RawDevice {
public:
    enum class Fault { Fail, Short };
    FaultyDevice(const fs::path& image, Fault fault) : inner_(image.string()), fault_(fault) {}
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
    {
        ++reads;
        if (FailFrom > 0 && reads >= FailFrom) {
            if (fault_ == Fault::Short && count > 1)
                inner_.ReadAt(offset, buffer, count / 2);
            return false;
        }
        return inner_.ReadAt(offset, buffer, count);
    }
    std::string FileSystemName() override { return inner_.FileSystemName(); }
    std::uint64_t SizeBytes() override { return inner_.SizeBytes(); }
    // A pulled card says so; a failing one only fails.
    CardGoneCause GoneCause() override
    {
        return fault_ == Fault::Fail && FailFrom > 0 && reads >= FailFrom ? CardGoneCause::NoMedium
                                                                          : CardGoneCause::None;
    }
    long reads = 0;
    long FailFrom = 0; // 0: never

private:
    FileDevice inner_;
    Fault fault_;
};

struct Card {
    TempDir dir;
    fs::path image = dir / "card.img";
    std::map<std::string, std::vector<std::uint8_t>> photos; // deleted photos by name

    explicit Card(int fatType)
    {
        CardBuilder card(image, {fatType, fatType == 32 ? 40u : 16u, fatType == 32 ? 1 : 4});
        card.MakeDir("DCIM");
        card.MakeDir("DCIM/100TEST");
        for (int i = 1; i <= 6; ++i) {
            const std::string name = "Photo number " + std::to_string(i) + ".jpg";
            photos[name] = MakeTestJpeg(160 + 16 * i, 120, static_cast<std::uint32_t>(i), i % 2 == 0, 20000 * i);
            card.Put("DCIM/100TEST/" + name, photos[name]);
        }
        card.Put("DCIM/100TEST/KEEP.JPG", MakeTestJpeg(64, 64, 99));
        for (const auto& [name, bytes] : photos)
            card.Delete("DCIM/100TEST/" + name);
    }
};

// What a scan with failing reads must leave behind: only whole photos, and a count of the failures
// for the report.
struct FaultCase {
    const char* name;
    int fatType;
    bool deep;
    FaultyDevice::Fault fault;
    int afterPhoto; // the card fails right after the clean run's n-th photo was counted
    int extraReads; // ... and this many reads more
    bool gone;      // the failures go on long enough for the card to count as gone
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class CardFailsMidScan : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CardFailsMidScan, LeavesOnlyWholePhotosAndCountsTheFailedReads)
{
    const FaultCase c = GetParam();
    Card card(c.fatType);

    std::vector<long> readsAtFound; // reads made when each photo was counted, in a clean run
    {
        TempDir out;
        auto device = std::make_shared<FaultyDevice>(card.image, c.fault);
        CardRun clean(device, card.image.string(), out.Path());
        EXPECT_TRUE(clean.opened);
        const long before = device->reads;
        clean.host.OnFound = [&](std::int64_t) { readsAtFound.push_back(device->reads - before); };
        ASSERT_EQ(clean.Scan(c.deep), ScanResult::Completed);
        ASSERT_GE(clean.state.WrittenFiles.size(), 6u) << "the clean run restores every photo";
    }
    ASSERT_GT(readsAtFound.size(), static_cast<std::size_t>(c.afterPhoto));

    TempDir out;
    auto device = std::make_shared<FaultyDevice>(card.image, c.fault);
    CardRun run(device, card.image.string(), out.Path());
    EXPECT_TRUE(run.opened);
    device->FailFrom = device->reads + readsAtFound[static_cast<std::size_t>(c.afterPhoto) - 1] + 1 + c.extraReads;
    // A card that fails a few reads ends the scan normally; one that fails every read from then on
    // is taken for gone, and the scan stops as at a device change without asking it again.
    EXPECT_EQ(run.Scan(c.deep), c.gone ? ScanResult::Cancelled : ScanResult::Completed);
    EXPECT_EQ(run.scan.CardGone(), c.gone);
    if (c.gone) {
        EXPECT_EQ(device->reads - device->FailFrom + 1,
                  c.fault == FaultyDevice::Fault::Fail ? 1 : ReadFaults::GoneAfterFailures)
            << "no read once it is gone";
    }
    EXPECT_GT(run.volume.FailedReads, 0) << "the run can tell the user that reads failed";
    EXPECT_EQ(run.scan.FailedReads(), run.volume.FailedReads) << "every failed read came during the run";

    for (const auto& entry : fs::directory_iterator(out.Path())) {
        const auto bytes = testing::ReadFileBytes(entry.path());
        if (c.deep) {
            int w = 0, h = 0;
            EXPECT_FALSE(testing::DecodeRgb(bytes, &w, &h).empty()) << entry.path();
        } else {
            // Whole, or saved with the bytes the card could not give left zero and reported so.
            const std::string name = entry.path().filename().string();
            ASSERT_EQ(card.photos.count(name), 1u) << name;
            std::vector<std::uint8_t> expected = card.photos.at(name);
            if (const UnreadFile* unread = run.state.UnreadReason(name, true)) {
                ASSERT_EQ(bytes.size(), expected.size()) << name;
                for (const ByteRange& r : unread->Unread)
                    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(r.From),
                              expected.begin() + static_cast<std::ptrdiff_t>(r.To), 0);
            }
            EXPECT_EQ(bytes, expected) << name << " is restored whole, or partial with what could not be read";
        }
    }
    EXPECT_LT(run.state.WrittenFiles.size(), 6u) << "the failure came before the last photo";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CardFailsMidScan,
    ::testing::Values(FaultCase{"quick_fat16_pulled_at_the_first_sector", 16, false, FaultyDevice::Fault::Fail, 2, 0, true},
                      FaultCase{"quick_fat16_pulled_mid_copy", 16, false, FaultyDevice::Fault::Fail, 4, 1, true},
                      FaultCase{"quick_fat32_short_reads_mid_copy", 32, false, FaultyDevice::Fault::Short, 3, 1, false},
                      FaultCase{"deep_fat16_pulled", 16, true, FaultyDevice::Fault::Fail, 2, 0, true},
                      FaultCase{"deep_fat32_short_reads", 32, true, FaultyDevice::Fault::Short, 4, 0, true}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// The image file disappears mid-scan, as a card reader's device node does when the card is pulled:
// the card is gone, and the scan ends at once as at a device change.
TEST(CardPulled, ImageGoneMidQuickScanEndsTheScanWithWholeFilesOnly)
{
    Card card(16);
    TempDir out;
    CardRun run(std::make_shared<FileDevice>(card.image.string()), card.image.string(), out.Path());
    EXPECT_TRUE(run.opened);
    run.host.OnFound = [&](std::int64_t found) {
        if (found == 3)
            fs::rename(card.image, card.dir / "gone.img");
    };
    EXPECT_EQ(run.Scan(false), ScanResult::Cancelled);
    EXPECT_TRUE(run.scan.CardGone());
    EXPECT_EQ(run.volume.Faults().GoneCause(), CardGoneCause::NodeGone);
    EXPECT_GT(run.volume.FailedReads, 0);
    EXPECT_EQ(run.scan.FailedReads(), run.volume.FailedReads);
    EXPECT_EQ(run.state.WrittenFiles.size(), 2u) << "photos before the pull stay";
    for (const fs::path& file : run.state.WrittenFiles)
        EXPECT_EQ(testing::ReadFileBytes(file), card.photos.at(file.filename().string()));
}

// Whole quick and deep scans leave the card image's bytes and modification time as they were, and
// never open it for writing.
TEST(ReadOnly, WholeScansLeaveTheCardUntouched)
{
    for (int fat : {16, 32}) {
        Card card(fat);
        const auto before = testing::ReadFileBytes(card.image);
        struct stat st0 {};
        ASSERT_EQ(::stat(card.image.c_str(), &st0), 0);

        const int watch = inotify_init1(IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, card.image.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB), 0);

        for (bool deep : {false, true}) {
            TempDir out;
            CardRun run(std::make_shared<FileDevice>(card.image.string()), card.image.string(), out.Path());
            EXPECT_TRUE(run.opened);
            ASSERT_EQ(run.Scan(deep), ScanResult::Completed);
            EXPECT_GE(run.state.WrittenFiles.size(), 6u);
        }

        char events[4096];
        EXPECT_LT(::read(watch, events, sizeof events), 0) << "the card image was opened for writing or changed";
        ::close(watch);
        struct stat st1 {};
        ASSERT_EQ(::stat(card.image.c_str(), &st1), 0);
        EXPECT_EQ(testing::ReadFileBytes(card.image), before);
        EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
        EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
    }
}

} // namespace
} // namespace vellimar
