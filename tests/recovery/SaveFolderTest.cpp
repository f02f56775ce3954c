/*
 * Checks that names decoded from a card become names that stay inside the save folder, and that a
 * taken name gets a number instead of overwriting a file. The name checks work on strings alone;
 * the numbering check uses real files in a temporary folder.
 */
#include "recovery/SaveFolder.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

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

// Separators become underscores, so "../../evil.jpg" ends as one path component. Names of dots
// alone, or with nothing in them, become "_" because they cannot name a new file.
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
    // The input is 404 bytes, so the cut to 240 must come out of the base, not the end.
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
    // With no extension to stand before, the number goes at the end.
    testing::WriteFileBytes(dir / "_", {1});
    EXPECT_EQ(FreePathInFolder(dir.Path(), "_"), dir / "_ (2)");
}

} // namespace
} // namespace vellimar
