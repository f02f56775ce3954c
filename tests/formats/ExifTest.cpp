// The camera's facts read from a photo's Exif segment, as exiftool (an independent writer) puts
// them there; and what is left unread when the segment is cut or lies.
#include "formats/jpeg/Exif.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vellimar {
namespace {

using testing::TempDir;

// A photo of ours with the tags `assignments` ("-Make=Canon", ...) written by exiftool.
std::vector<std::uint8_t> PhotoWithTags(const TempDir& dir, const std::vector<std::string>& assignments)
{
    const auto file = dir / "photo.jpg";
    testing::WriteFileBytes(file, testing::MakeTestJpeg(64, 48, 3));
    std::vector<std::string> command = {"exiftool", "-q", "-overwrite_original"};
    command.insert(command.end(), assignments.begin(), assignments.end());
    command.push_back(file.string());
    testing::RunProgram(command);
    return testing::ReadFileBytes(file);
}

// The thumbnail exiftool writes into IFD1 is found where it lies, byte for byte; a photo without
// one, or whose segment is cut inside it, has none.
TEST(Exif, TheThumbnailIsFoundWhereIfd1PutsIt)
{
    TempDir dir;
    const auto thumb = testing::MakeTestJpeg(32, 24, 9);
    testing::WriteFileBytes(dir / "thumb.jpg", thumb);
    const auto photo = PhotoWithTags(dir, {"-Make=Canon", "-ThumbnailImage<=" + (dir / "thumb.jpg").string()});
    const ExifFacts facts = ReadExif(photo.data(), photo.size());
    ASSERT_EQ(facts.ThumbnailSize, thumb.size());
    ASSERT_LE(facts.ThumbnailAt + facts.ThumbnailSize, photo.size());
    EXPECT_TRUE(std::equal(thumb.begin(), thumb.end(), photo.begin() + static_cast<std::ptrdiff_t>(facts.ThumbnailAt)));
    const auto plain = PhotoWithTags(dir, {"-Make=Canon"});
    EXPECT_EQ(ReadExif(plain.data(), plain.size()).ThumbnailSize, 0u);
    const std::vector<std::uint8_t> cut(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(facts.ThumbnailAt + 10));
    EXPECT_EQ(ReadExif(cut.data(), cut.size()).ThumbnailSize, 0u);
}

TEST(Exif, MakeColourSpaceAndTheMomentWithItsOffset)
{
    TempDir dir;
    const auto photo = PhotoWithTags(dir, {"-Make=NIKON CORPORATION", "-ExifIFD:ColorSpace=Uncalibrated",
                                           "-DateTimeOriginal=2019:07:14 10:23:46", "-OffsetTimeOriginal=+02:00",
                                           "-SubSecTimeOriginal=25"});
    const ExifFacts facts = ReadExif(photo.data(), photo.size());
    EXPECT_EQ(facts.Make, "NIKON CORPORATION");
    EXPECT_EQ(facts.ColorSpace, 0xFFFF);
    ASSERT_TRUE(facts.Taken.has_value());
    EXPECT_EQ(*facts.Taken, (Timestamp{2019, 7, 14, 10, 23, 46, 250, 120}));
}

TEST(Exif, WithoutAnOffsetTheTimeIsTheCamerasLocalTime)
{
    TempDir dir;
    const auto photo = PhotoWithTags(dir, {"-Make=Canon", "-ExifIFD:ColorSpace=sRGB",
                                           "-DateTimeOriginal=2024:02:29 23:59:58"});
    const ExifFacts facts = ReadExif(photo.data(), photo.size());
    EXPECT_EQ(facts.Make, "Canon");
    EXPECT_EQ(facts.ColorSpace, 1);
    EXPECT_EQ(facts.Taken, (Timestamp{2024, 2, 29, 23, 59, 58, 0, {}}));
}

TEST(Exif, TheOrientationIsRead)
{
    TempDir dir;
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"-Orientation=Rotate 90 CW"}, 6},
        {{"-Orientation=Rotate 270 CW"}, 8},
        {{"-ExifByteOrder=Big-endian", "-Orientation=Mirror horizontal"}, 2},
        {{"-Orientation#=9"}, 0}, // no orientation of Exif's
        {{"-Make=Canon"}, 0},
    };
    for (const auto& [tags, orientation] : cases) {
        const auto photo = PhotoWithTags(dir, tags);
        EXPECT_EQ(ReadExif(photo.data(), photo.size()).Orientation, orientation) << tags.back();
    }
}

// A picture of three by two pixels a b c / d e f, stored as the camera held it: turned upright
// as each orientation's first row and first column say (1: top and left; 2: top and right; 3:
// bottom and right; 4: bottom and left; 5: left and top; 6: right and top; 7: right and bottom;
// 8: left and bottom).
TEST(Exif, EachOrientationTurnsThePictureUpright)
{
    const std::pair<int, std::vector<std::string>> cases[] = {
        {0, {"abc", "def"}}, {1, {"abc", "def"}}, {2, {"cba", "fed"}}, {3, {"fed", "cba"}},
        {4, {"def", "abc"}}, {5, {"ad", "be", "cf"}}, {6, {"da", "eb", "fc"}}, {7, {"fc", "eb", "da"}},
        {8, {"cf", "be", "ad"}},
    };
    for (const auto& [orientation, rows] : cases) {
        Bitmap picture;
        picture.Width = 3;
        picture.Height = 2;
        for (char c : std::string("abcdef"))
            picture.Rgb.insert(picture.Rgb.end(), {std::uint8_t(c), std::uint8_t(c + 1), std::uint8_t(c + 2)});
        ApplyOrientation(picture, orientation);
        std::vector<std::string> seen(static_cast<std::size_t>(picture.Height));
        for (int y = 0; y < picture.Height; ++y)
            for (int x = 0; x < picture.Width; ++x) {
                const std::size_t at = (static_cast<std::size_t>(y) * picture.Width + x) * 3;
                EXPECT_EQ(picture.Rgb[at + 2], picture.Rgb[at] + 2) << "a pixel's colours stay together";
                seen[static_cast<std::size_t>(y)] += static_cast<char>(picture.Rgb[at]);
            }
        EXPECT_EQ(seen, rows) << "orientation " << orientation;
        EXPECT_EQ(picture.Rgb.size(), 18u);
    }
}

TEST(Exif, BigEndianTiffReadsAlike)
{
    TempDir dir;
    const auto photo = PhotoWithTags(dir, {"-ExifByteOrder=Big-endian", "-Make=FUJIFILM",
                                           "-DateTimeOriginal=2021:03:04 05:06:07", "-OffsetTimeOriginal=-05:30"});
    const ExifFacts facts = ReadExif(photo.data(), photo.size());
    EXPECT_EQ(facts.Make, "FUJIFILM");
    EXPECT_EQ(facts.Taken, (Timestamp{2021, 3, 4, 5, 6, 7, 0, -330}));
}

TEST(Exif, AnUnknownDateOrACutSegmentGivesNoMoment)
{
    TempDir dir;
    const auto unknown = PhotoWithTags(dir, {"-Make=GoPro", "-DateTimeOriginal=0000:00:00 00:00:00"});
    EXPECT_EQ(ReadExif(unknown.data(), unknown.size()).Make, "GoPro");
    EXPECT_FALSE(ReadExif(unknown.data(), unknown.size()).Taken.has_value());

    const auto photo = PhotoWithTags(dir, {"-Make=Canon", "-DateTimeOriginal=2019:07:14 10:23:46"});
    // Every cut of the first 400 bytes ends in a clear answer with nothing read past the cut.
    for (std::size_t cut = 0; cut < 400 && cut < photo.size(); ++cut) {
        const std::vector<std::uint8_t> head(photo.begin(), photo.begin() + static_cast<long>(cut));
        const ExifFacts facts = ReadExif(head.data(), head.size());
        EXPECT_TRUE(!facts.Taken || *facts.Taken == (Timestamp{2019, 7, 14, 10, 23, 46, 0, {}})) << cut;
    }
    EXPECT_FALSE(ReadExif(photo.data(), 0).Taken.has_value());
}

} // namespace
} // namespace vellimar
