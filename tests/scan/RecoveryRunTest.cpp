// The run the window and the companion make: which scans a mode runs, when the deep scan is asked
// for after the quick scan, and what a reset clears.
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"

#include <gtest/gtest.h>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardRun;
using testing::TempDir;

struct ModeCase {
    const char* name;
    const char* fileName; // a photo saved under a name the quick scan takes (JPG) or not (DAT)
    ScanMode mode;
    bool goOn;  // the answer to the deep scan's question
    bool stop;  // the scan is stopped at its first pump
    int asked;  // times the question was asked
    std::int64_t found;
    ScanResult result;
};

class RecoveryRunModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(RecoveryRunModes, RunTheScansOfTheMode)
{
    const ModeCase& c = GetParam();
    TempDir dir;
    testing::CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    card.Put(c.fileName, testing::MakeTestJpeg(128, 96, 7));
    card.Delete(c.fileName);

    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    int asked = 0;
    run.scan.GoOnWithDeepScan = [&] {
        ++asked;
        return c.goOn;
    };
    if (c.stop)
        run.host.OnPump = [&](long) { run.state.ScanActive = false; };
    EXPECT_EQ(run.scan.Run(c.mode), c.result);
    EXPECT_EQ(run.scan.Result(), c.result);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(run.state.FoundCount, c.found);
    EXPECT_EQ(run.scan.FailedReads(), 0);
    EXPECT_TRUE(run.scan.WriteError().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RecoveryRunModes,
    ::testing::Values(
        ModeCase{"quick_finds_it_and_asks_nothing", "PHOTO.JPG", ScanMode::QuickThenDeep, true, false, 0, 1,
                 ScanResult::Completed},
        ModeCase{"empty_quick_goes_on", "PHOTO.DAT", ScanMode::QuickThenDeep, true, false, 1, 1, ScanResult::Completed},
        ModeCase{"empty_quick_declined", "PHOTO.DAT", ScanMode::QuickThenDeep, false, false, 1, 0,
                 ScanResult::Completed},
        ModeCase{"stopped_quick_asks_nothing", "PHOTO.DAT", ScanMode::QuickThenDeep, true, true, 0, 0,
                 ScanResult::Cancelled},
        ModeCase{"quick_alone", "PHOTO.DAT", ScanMode::Quick, true, false, 0, 0, ScanResult::Completed},
        ModeCase{"deep_alone", "PHOTO.DAT", ScanMode::Deep, true, false, 0, 1, ScanResult::Completed}),
    [](const ::testing::TestParamInfo<ModeCase>& p) { return std::string(p.param.name); });

// Without a question the empty quick scan goes on with the deep scan, as the companion wants.
TEST(RecoveryRun, WithoutAQuestionTheDeepScanFollows)
{
    TempDir dir;
    testing::CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    card.Put("PHOTO.DAT", testing::MakeTestJpeg(128, 96, 7));
    card.Delete("PHOTO.DAT");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.scan.Run(ScanMode::QuickThenDeep), ScanResult::Completed);
    EXPECT_EQ(run.state.FoundCount, 1);
    EXPECT_TRUE(fs::exists(dir / "out" / "File_1.jpg"));
}

// A reset clears all that the last run found and noted, the photo notes too.
TEST(RecoveryRun, ResetClearsWhatTheLastRunLeft)
{
    TempDir dir;
    testing::CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    card.Put("PHOTO.JPG", testing::MakeTestJpeg(128, 96, 7));
    card.Delete("PHOTO.JPG");
    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    run.state.KeepPhotoNotes = true;
    ASSERT_EQ(run.Quick(), ScanResult::Completed);
    ASSERT_EQ(run.state.FoundCount, 1);
    ASSERT_FALSE(run.state.PhotoNotes.empty());
    ASSERT_FALSE(run.state.WrittenFiles.empty());

    run.scan.Reset();
    EXPECT_EQ(run.state.FoundCount, 0);
    EXPECT_EQ(run.state.RestoredCount, 0);
    EXPECT_EQ(run.state.PreviewSlot, 0);
    EXPECT_TRUE(run.state.PhotoNotes.empty());
    EXPECT_TRUE(run.state.WrittenFiles.empty());
    EXPECT_EQ(run.scan.FailedReads(), 0);
}

} // namespace
} // namespace vellimar
