#include "output/NewFile.h"
#include "output/SaveFolder.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

namespace vellimar {
namespace {

struct NameCase {
    const char* label;
    std::string decoded;
    std::string written;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class SafeNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeNames, NeverLeaveTheFolder)
{
    EXPECT_EQ(SafeFileName(GetParam().decoded), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    SaveFolder, SafeNames,
    ::testing::Values(NameCase{"Plain", "IMG_0001.JPG", "IMG_0001.JPG"},
                      NameCase{"Unicode", "\u00F5MG_0001.JPG", "\u00F5MG_0001.JPG"},
                      NameCase{"Slash", "a/b.jpg", "a_b.jpg"},
                      NameCase{"ParentPath", "../../evil.jpg", ".._.._evil.jpg"},
                      NameCase{"Backslash", "..\\x.jpg", ".._x.jpg"},
                      NameCase{"Control", "a\nb\x7F.jpg", "a_b_.jpg"},
                      NameCase{"OnlyDots", "...", "_"},
                      NameCase{"DotDot", "..", "_"},
                      NameCase{"Empty", "", "_"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(SaveFolder, OverlongNameKeepsItsExtension)
{
    const std::string name = SafeFileName(std::string(400, 'a') + ".jpg");
    EXPECT_LE(name.size(), 240u);
    EXPECT_EQ(name.substr(name.size() - 4), ".jpg");
}

TEST(SaveFolder, TakenNameGetsNumberBeforeExtension)
{
    testing::TempDir dir;
    EXPECT_EQ(FreePathInFolder(dir.Path(), "IMG.JPG"), dir / "IMG.JPG");
    testing::WriteFileBytes(dir / "IMG.JPG", {1});
    EXPECT_EQ(FreePathInFolder(dir.Path(), "IMG.JPG"), dir / "IMG (2).JPG");
    testing::WriteFileBytes(dir / "IMG (2).JPG", {1});
    EXPECT_EQ(FreePathInFolder(dir.Path(), "IMG.JPG"), dir / "IMG (3).JPG");
    testing::WriteFileBytes(dir / "_", {1});
    EXPECT_EQ(FreePathInFolder(dir.Path(), "_"), dir / "_ (2)");
}

class PortableNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(PortableNames, HoldNoCharacterThatWindowsFileSystemsRefuse)
{
    EXPECT_EQ(PortableFileName(GetParam().decoded, 64), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    SaveFolder, PortableNames,
    ::testing::Values(NameCase{"Plain", "IMG_0001.JPG", "IMG_0001.JPG"},
                      NameCase{"Question", "what?.jpg", "what_.jpg"},
                      NameCase{"EveryRefusedCharacter", "a?b*c:d\"e<f>g|h\\i.jpg", "a_b_c_d_e_f_g_h_i.jpg"},
                      NameCase{"TrailingDot", "photo.", "photo_"},
                      NameCase{"Unicode", "\u00F5MG:1.JPG", "\u00F5MG_1.JPG"},
                      NameCase{"CutToTheLimitKeepingTheExtension", std::string(100, 'x') + ".jpeg",
                               std::string(59, 'x') + ".jpeg"}),
    [](const auto& p) { return std::string(p.param.label); });

// The engine records each name it had to change; a name free in the folder is no rename.
TEST(SaveFolder, NewFilesRecordTheirRenames)
{
    testing::TempDir dir;
    std::vector<RenamedFile> renames;
    std::filesystem::path path;
    for (const char* name : {"IMG.jpg", "IMG (2).jpg", "IMG.jpg"}) {
        const int fd = CreateNewFile(dir.Path(), name, path, renames);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    EXPECT_EQ(path, dir / "IMG (3).jpg");
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].WantedName, "IMG.jpg");
    EXPECT_EQ(renames[0].SavedAs, dir / "IMG (3).jpg");
    EXPECT_EQ(renames[0].Reason, RenameReason::NameTaken);

    // A folder that is gone stops the copy: nothing is renamed for it.
    EXPECT_LT(CreateNewFile(dir / "gone", "A.jpg", path, renames), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(renames.size(), 1u);
}

// A save folder on the card being searched is refused. A device node for the very device the
// temporary folder lives on stands for the card mounted there.
TEST(SaveFolder, FolderOnTheDriveBeingSearched)
{
    testing::TempDir dir;
    struct stat place {};
    ASSERT_EQ(::stat(dir.Path().c_str(), &place), 0);
    const auto same = dir / "same";
    const auto other = dir / "other";
    if (::mknod(same.c_str(), S_IFBLK | 0600, place.st_dev) != 0 ||
        ::mknod(other.c_str(), S_IFBLK | 0600, makedev(major(place.st_dev) + 1, 7)) != 0)
        GTEST_SKIP() << "device nodes cannot be made here";
    // The folder need not exist yet: the folder that would hold it decides.
    const auto folder = dir / "Restored Files" / "";
    EXPECT_TRUE(SaveFolderIsOnDrive(folder, same.string()));
    EXPECT_FALSE(SaveFolderIsOnDrive(folder, other.string()));
    // An image file mounted nowhere is no drive the folder can lie on.
    testing::WriteFileBytes(dir / "card.img", {0});
    EXPECT_FALSE(SaveFolderIsOnDrive(folder, (dir / "card.img").string()));
    EXPECT_FALSE(SaveFolderIsOnDrive(folder, (dir / "missing").string()));
}

// New contents take a file's place whole or not at all: a write that fails (here past the process's
// file size limit) leaves the file as it was, and no part-written file behind.
TEST(SaveFolder, ReplacedContentsArriveWholeOrNotAtAll)
{
    testing::TempDir dir;
    const auto file = dir / "IMG_0001.JPG";
    const std::vector<std::uint8_t> before(3000, 0x11), after(9000, 0x22);
    testing::WriteFileBytes(file, before);

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool replaced = ReplaceFileContents(file, after.data(), after.size());
    const int err = errno;
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(testing::ReadFileBytes(file), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1) << "a part-written file was left";

    // Whole, it keeps the time its copy had from the card.
    ASSERT_TRUE(ReplaceFileContents(file, after.data(), after.size(), Timestamp{2019, 7, 14, 12, 0, 0, 0, 120}));
    EXPECT_EQ(testing::ReadFileBytes(file), after);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1563098400);
}

// A link put where the copy was is replaced, and what it points to is left alone.
TEST(SaveFolder, ReplacedContentsNeverFollowALink)
{
    testing::TempDir dir;
    const auto outside = dir / "outside.txt";
    const std::vector<std::uint8_t> kept{1, 2, 3};
    testing::WriteFileBytes(outside, kept);
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_symlink(outside, dir / "out" / "IMG_0001.JPG");
    const std::vector<std::uint8_t> photo(100, 0x33);
    ASSERT_TRUE(ReplaceFileContents(dir / "out" / "IMG_0001.JPG", photo.data(), photo.size()));
    EXPECT_EQ(testing::ReadFileBytes(outside), kept);
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "out" / "IMG_0001.JPG"));
    EXPECT_EQ(testing::ReadFileBytes(dir / "out" / "IMG_0001.JPG"), photo);
}

// "link/.." is where the kernel puts it, above the link's target: a folder named through a link
// into the card is on the card, though its path, read as text, is not.
TEST(SaveFolder, FolderThroughALinkIsWhereTheLinkLeads)
{
    testing::TempDir dir;
    const std::filesystem::path shm = "/dev/shm";
    struct stat here {}, there {};
    if (::stat(dir.Path().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const std::filesystem::path card = shm / ("vellimar-link-" + std::to_string(::getpid()));
    std::filesystem::create_directories(card / "DCIM");
    const auto node = dir / "card";
    if (::mknod(node.c_str(), S_IFBLK | 0600, there.st_dev) != 0) {
        std::filesystem::remove_all(card);
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    std::filesystem::create_directory_symlink(card / "DCIM", dir / "link");
    EXPECT_TRUE(SaveFolderIsOnDrive(dir / "link" / ".." / "Restored", node.string()));
    EXPECT_FALSE(SaveFolderIsOnDrive(dir / "Restored", node.string()));
    std::filesystem::remove_all(card);
}

} // namespace
} // namespace vellimar
