#include "output/NewFile.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>

namespace vellimar {
namespace {

std::size_t FilesIn(const std::filesystem::path& folder)
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// Bytes handed over 1000 at a time; the source gives out at `end`.
class Pieces final : public PieceSource {
public:
    Pieces(const std::vector<std::uint8_t>& bytes, std::size_t end) : bytes_(bytes), end_(end) {}
    const std::uint8_t* Piece(std::uint64_t offset, std::size_t most, std::size_t& size) override
    {
        if (offset >= end_)
            return nullptr;
        size = std::min({most, std::size_t{1000}, end_ - static_cast<std::size_t>(offset)});
        return bytes_.data() + offset;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t end_;
};

// Saved whole, a file is synced, takes the card's time and records the number its name took;
// read back before it is finished, it gives what was written.
TEST(NewFile, SavedWholeWithItsTimeAndItsRename)
{
    testing::TempDir dir;
    testing::WriteFileBytes(dir / "IMG.JPG", {1});
    std::vector<std::uint8_t> bytes(5500);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31);

    NewFile file;
    ASSERT_TRUE(file.Create(dir.Path(), "IMG.JPG"));
    Pieces source(bytes, bytes.size());
    ASSERT_EQ(file.Write(source, bytes.size()), NewFileResult::Written);
    std::vector<std::uint8_t> back(bytes.size() + 10);
    EXPECT_EQ(file.ReadBack(0, back.data(), back.size()), bytes.size());
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    ASSERT_TRUE(file.Finish(Timestamp{2019, 7, 14, 12, 0, 0, 0, 120}));

    EXPECT_EQ(file.Path(), dir / "IMG (2).JPG");
    EXPECT_EQ(testing::ReadFileBytes(dir / "IMG (2).JPG"), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1563098400);
    ASSERT_TRUE(file.Rename());
    EXPECT_EQ(file.Rename()->WantedName, "IMG.JPG");
    EXPECT_EQ(file.Rename()->Reason, RenameReason::NameTaken);
    EXPECT_EQ(testing::ReadFileBytes(dir / "IMG.JPG"), std::vector<std::uint8_t>{1}) << "never replaced";
}

struct Unfinished {
    const char* label;
    std::size_t sourceEnd;  // where the source gives out
    int piecesBeforeStop;   // goOn says no before this piece (-1: never)
    NewFileResult result;
};

void PrintTo(const Unfinished& c, std::ostream* os) { *os << c.label; }

class NewFileUnfinished : public ::testing::TestWithParam<Unfinished> {};

// A file not carried through to its end leaves nothing behind, and nothing to finish.
TEST_P(NewFileUnfinished, LeavesNothingBehind)
{
    testing::TempDir dir;
    const std::vector<std::uint8_t> bytes(5000, 0x5A);
    Pieces source(bytes, GetParam().sourceEnd);
    int asked = 0;
    const auto goOn = [&] { return ++asked != GetParam().piecesBeforeStop; };
    testing::WriteFileBytes(dir / "File_1.mp4", {1});
    NewFile file;
    ASSERT_TRUE(file.Create(dir.Path(), "File_1.mp4"));
    EXPECT_EQ(file.Write(source, bytes.size(), goOn), GetParam().result);
    EXPECT_EQ(file.Path(), dir / "File_1 (2).mp4");
    EXPECT_FALSE(std::filesystem::exists(file.Path()));
    EXPECT_EQ(FilesIn(dir.Path()), 1u);
    EXPECT_FALSE(file.Finish());
}

INSTANTIATE_TEST_SUITE_P(NewFile, NewFileUnfinished,
                         ::testing::Values(Unfinished{"SourceGivesOut", 3500, -1, NewFileResult::SourceShort},
                                           Unfinished{"StopBetweenPieces", 5000, 3, NewFileResult::Stopped}),
                         [](const auto& p) { return std::string(p.param.label); });

// A write that the system refuses midway (here a file-size limit, as a full disk would) removes
// the partial file and names the cause; so does a folder that is gone.
TEST(NewFile, FailedWriteRemovesThePartialFile)
{
    testing::TempDir dir;
    std::vector<std::uint8_t> bytes(3000000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7919 % 251);
    MemoryPieces source(bytes.data(), bytes.size());
    NewFile file;

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_TRUE(file.Create(dir.Path(), "File_2.jpg"));
    const NewFileResult result = file.Write(source, bytes.size());
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(result, NewFileResult::WriteFailed);
    EXPECT_FALSE(std::filesystem::exists(dir / "File_2.jpg"));
    EXPECT_EQ(file.ErrorText(), "Could not write File_2.jpg to " + dir.Path().string() + ": File too large");

    EXPECT_FALSE(file.Create(dir / "gone", "File_3.jpg"));
    EXPECT_NE(file.ErrorText().find("No such file or directory"), std::string::npos);
}

// A file created at a path that is taken fails, and the file there stays as it was.
TEST(NewFile, CreatedAtATakenPathNeverReplaces)
{
    testing::TempDir dir;
    const std::vector<std::uint8_t> before{1, 2, 3};
    testing::WriteFileBytes(dir / "File_1.jpg", before);
    NewFile file;
    EXPECT_FALSE(file.CreateAt(dir / "File_1.jpg"));
    EXPECT_EQ(file.Error(), EEXIST);
    file.Discard();
    EXPECT_EQ(testing::ReadFileBytes(dir / "File_1.jpg"), before);
}

} // namespace
} // namespace vellimar
