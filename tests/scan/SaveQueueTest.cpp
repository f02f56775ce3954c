#include "scan/SaveQueue.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/Recorder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vellimar {
namespace {

std::unique_ptr<NewFile> Written(const std::filesystem::path& folder, const std::string& name,
                                 const std::vector<std::uint8_t>& bytes)
{
    auto file = std::make_unique<NewFile>();
    EXPECT_TRUE(file->Create(folder, name));
    EXPECT_TRUE(file->Write(bytes.data(), bytes.size()));
    return file;
}

// The deep scan's files are found as they are handed over, and counted restored or partial in the
// order they were saved, each only once synced and at the latest when the next one is handed over;
// its rename and its time come with it.
TEST(SaveQueue, CountsEachFileOnceSyncedInTheOrderSaved)
{
    testing::TempDir dir;
    testing::WriteFileBytes(dir / "File_2.mp4", {1});
    ScanState state;
    state.OutputFolder = dir.Path();
    testing::Recorder host(state);
    std::string error;
    {
        SaveQueue saves(state, host, error);
        EXPECT_EQ(saves.Saved(), 0);
        ASSERT_TRUE(saves.Hand(Written(dir.Path(), "File_1.jpg", std::vector<std::uint8_t>(3000, 1)),
                               Timestamp{2019, 7, 14, 12, 0, 0, 0, 120}, SaveQueue::Counts::Restored));
        EXPECT_EQ(saves.Saved(), 1);
        EXPECT_EQ(state.FoundCount, 1) << "a file is found as it is handed over";
        ASSERT_TRUE(saves.Hand(Written(dir.Path(), "File_2.mp4", std::vector<std::uint8_t>(5000, 2)), std::nullopt,
                               SaveQueue::Counts::PartialOther));
        EXPECT_EQ(state.RestoredCount, 1) << "the first file is counted when the second is handed over";
        EXPECT_EQ(state.WrittenFiles.size(), 1u);
        EXPECT_EQ(saves.Saved(), 2);
        ASSERT_TRUE(saves.Hand(Written(dir.Path(), "File_3.jpg", std::vector<std::uint8_t>(100, 3)), std::nullopt,
                               SaveQueue::Counts::Partial));
    } // the last one is counted before the queue goes
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(host.Found, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(state.WrittenFiles,
              (std::vector<std::filesystem::path>{dir / "File_1.jpg", dir / "File_2 (2).mp4", dir / "File_3.jpg"}));
    EXPECT_EQ(state.RestoredCount, 1);
    EXPECT_EQ(state.PartialCount, 2);
    EXPECT_EQ(state.PartialOtherCount, 1);
    ASSERT_EQ(state.RenamedFiles.size(), 1u);
    EXPECT_EQ(state.RenamedFiles[0].SavedAs, dir / "File_2 (2).mp4");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "File_1.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1563098400);
    EXPECT_EQ(testing::ReadFileBytes(dir / "File_2 (2).mp4"), std::vector<std::uint8_t>(5000, 2));
}

} // namespace
} // namespace vellimar
