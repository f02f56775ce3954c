// A photo's file past its main image: the images its maker note or MPF index names there, followed
// within a bound, and whole only with each of them whole.
#include "formats/jpeg/PhotoExtent.h"
#include "formats/jpeg/PhotoJudge.h"
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellimar {
namespace {

using testing::NamedAfter;

constexpr std::uint64_t Limit = std::uint64_t{64} << 20;

std::size_t MainLength(const std::vector<std::uint8_t>& photo)
{
    const PhotoJudgement j = JudgePhoto(photo.data(), photo.size());
    EXPECT_EQ(j.Verdict, PhotoVerdict::Clean);
    return j.Length;
}

struct NamedCase {
    const char* Name;
    NamedAfter How;
    std::size_t Gap;
};

void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.Name; }

class NamedImage : public ::testing::TestWithParam<NamedCase> {};

// Whole through the named image, the gap before it included; the file as a directory entry gives it
// judges whole too, and the format's end is its end.
TEST_P(NamedImage, TheFileEndsWithIt)
{
    const NamedCase& c = GetParam();
    const auto second = testing::MakeTestJpeg(320, 240, 9);
    const auto photo = testing::WithImageAfterEnd(640, 480, 3, second, c.How, c.Gap);
    const std::size_t main = MainLength(photo);
    ASSERT_EQ(main + c.Gap + second.size(), photo.size());

    const NamedImages named = NamedImagesOf(photo.data(), photo.size(), main, Limit);
    ASSERT_EQ(named.Images.size(), 1u);
    EXPECT_EQ(named.Images[0].Offset, main + c.Gap);
    EXPECT_EQ(named.End, photo.size());
    const PhotoFile file = PhotoFileOf(photo.data(), photo.size(), main, Limit);
    EXPECT_TRUE(file.Whole) << file.Problem;
    EXPECT_EQ(file.Length, photo.size());

    MemorySource source(photo.data(), photo.size());
    EXPECT_EQ(JpegFormat().JudgeFile(source, photo.size(), nullptr).Verdict, FileVerdict::Whole);
    const FileExtent extent = JpegFormat().FindEnd(source, Limit, false);
    EXPECT_EQ(extent.Verdict, FileVerdict::Whole);
    EXPECT_EQ(extent.Length, photo.size());

    // Cut inside the named image, or with its bytes overwritten: not whole, the main image kept.
    const std::vector<std::uint8_t> cut(photo.begin(), photo.end() - 100);
    const PhotoFile short_ = PhotoFileOf(cut.data(), cut.size(), main, Limit);
    EXPECT_FALSE(short_.Whole);
    EXPECT_EQ(short_.Length, main);
    std::vector<std::uint8_t> overwritten = photo;
    std::fill(overwritten.end() - static_cast<std::ptrdiff_t>(second.size()) / 2, overwritten.end(), 0x55);
    EXPECT_FALSE(PhotoFileOf(overwritten.data(), overwritten.size(), main, Limit).Whole);
}

INSTANTIATE_TEST_SUITE_P(Cameras, NamedImage,
                         ::testing::Values(NamedCase{"maker_note_preview_after_a_gap", NamedAfter::SonyMakerNote, 32000},
                                           NamedCase{"maker_note_preview_right_after", NamedAfter::SonyMakerNote, 0},
                                           NamedCase{"mpf_image_right_after", NamedAfter::Mpf, 0},
                                           NamedCase{"mpf_image_after_a_gap", NamedAfter::Mpf, 511}),
                         [](const auto& param) { return std::string(param.param.Name); });

// An index that names bytes past the bound (4 GB away, or just past it) is not followed: nothing to
// read there, and the photo is its main image. One naming bytes inside the main image is no
// camera's: not whole.
TEST(NamedImageBounds, AFarClaimIsNotFollowed)
{
    const auto second = testing::MakeTestJpeg(160, 120, 4);
    for (NamedAfter how : {NamedAfter::SonyMakerNote, NamedAfter::Mpf}) {
        for (std::uint32_t claim : {0xF0000000u, static_cast<std::uint32_t>(Limit)}) {
            const auto photo = testing::WithImageAfterEnd(320, 240, 5, second, how, 0, claim);
            const std::size_t main = MainLength(photo);
            EXPECT_TRUE(NamedImagesOf(photo.data(), photo.size(), main, Limit).Images.empty()) << claim;
            const PhotoFile file = PhotoFileOf(photo.data(), photo.size(), main, Limit);
            EXPECT_TRUE(file.Whole);
            EXPECT_EQ(file.Length, main);
            MemorySource source(photo.data(), photo.size());
            EXPECT_EQ(JpegFormat().FindEnd(source, Limit, false).Length, main);
        }
        // Its offsets count from the index's TIFF header, 12 bytes (Exif) or 10 (MPF) into the photo.
        const std::size_t main = MainLength(testing::WithImageAfterEnd(320, 240, 5, second, how, 0));
        const auto header = static_cast<std::uint32_t>(how == NamedAfter::SonyMakerNote ? 12 : 10);
        const auto inside =
            testing::WithImageAfterEnd(320, 240, 5, second, how, 0, static_cast<std::uint32_t>(main) - header - 10);
        const PhotoFile file = PhotoFileOf(inside.data(), inside.size(), main, Limit);
        EXPECT_FALSE(file.Whole);
        EXPECT_EQ(file.Length, main);
    }
}

} // namespace
} // namespace vellimar
