// Names read from a card become file names on Windows: whatever the card says, the file lands in
// the save folder under an ordinary name (no drive, no stream, no device, nothing dropped).
#include "output/SaveFolder.h"

#include <gtest/gtest.h>

namespace vellimar {
namespace {

struct NameCase {
    const char* Label;
    const char* FromCard;
    const char* Written;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.Label; }

class WindowsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsNames, BecomeOrdinaryNamesInTheSaveFolder)
{
    const NameCase& c = GetParam();
    const std::string name = SafeFileName(c.FromCard);
    EXPECT_EQ(name, c.Written);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "vellimar-names";
    const std::filesystem::path file = FreePathInFolder(folder, name);
    EXPECT_EQ(file.parent_path(), folder) << file.u8string();
}

INSTANTIATE_TEST_SUITE_P(
    FromCards, WindowsNames,
    ::testing::Values(NameCase{"Plain", "IMG_0001.JPG", "IMG_0001.JPG"},
                      NameCase{"DriveRelative", "C:evil.jpg", "C_evil.jpg"},
                      NameCase{"Stream", "a.jpg:hidden", "a.jpg_hidden"},
                      NameCase{"Wildcards", "x*?\"<>|.jpg", "x______.jpg"},
                      NameCase{"Device", "NUL.jpg", "_NUL.jpg"},
                      NameCase{"DeviceAnyCase", "com1.JPG", "_com1.JPG"},
                      NameCase{"DeviceWithoutExtension", "aux", "_aux"},
                      NameCase{"NotADevice", "CONSOLE.JPG", "CONSOLE.JPG"},
                      NameCase{"TrailingDotsAndSpaces", "photo. .", "photo___"},
                      NameCase{"Utf8", "\xC3\x89t\xC3\xA9.jpg", "\xC3\x89t\xC3\xA9.jpg"}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return std::string(p.param.Label); });

} // namespace
} // namespace vellimar
