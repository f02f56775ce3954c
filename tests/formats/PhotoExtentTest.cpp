// A photo's file past its main image: the images its maker note or MPF index names there, followed
// within a bound, and whole only with each of them whole.
#include "formats/jpeg/PhotoExtent.h"
#include "formats/jpeg/PhotoJudge.h"
#include "formats/tiff/Tiff.h"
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

// ---- The makers' notes: where each names its preview --------------------------------------------

// A little-endian TIFF structure as an Exif segment holds it: IFD0 (Make, the Exif IFD), the Exif
// IFD (the maker note), the note (`header`, then an IFD of `entries`, each {tag, type, count, value};
// a value of Sub stands for the offset of a second IFD of `sub` entries after it). The note's
// offsets count from the TIFF header, or from `fromNote` bytes into the note where that is not 0.
struct NoteEntry {
    std::uint16_t Tag, Type;
    std::uint32_t Count, Value;
};
constexpr std::uint32_t Sub = 0xFFFFFFFF;

void Put(std::vector<std::uint8_t>& b, std::uint32_t v, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void PutIfd(std::vector<std::uint8_t>& b, const std::vector<NoteEntry>& entries, std::uint32_t sub, std::uint32_t base)
{
    Put(b, static_cast<std::uint32_t>(entries.size()), 2);
    for (const NoteEntry& e : entries) {
        Put(b, e.Tag, 2);
        Put(b, e.Type, 2);
        Put(b, e.Count, 4);
        Put(b, e.Value == Sub ? sub - base : e.Value, 4);
    }
    Put(b, 0, 4);
}

std::vector<std::uint8_t> TiffWithNote(const std::string& make, const std::string& header, std::uint32_t fromNote,
                                       const std::vector<NoteEntry>& entries, const std::vector<NoteEntry>& sub)
{
    std::vector<std::uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto makeAt = std::uint32_t{38};
    const auto makeBytes = static_cast<std::uint32_t>((make.size() + 2) / 2 * 2);
    const std::uint32_t exifAt = makeAt + makeBytes;
    const std::uint32_t noteAt = exifAt + 18;
    const auto noteIfd = static_cast<std::uint32_t>(noteAt + header.size());
    const auto subAt = static_cast<std::uint32_t>(noteIfd + 6 + 12 * entries.size());
    const auto noteBytes = static_cast<std::uint32_t>(subAt + (sub.empty() ? 0 : 6 + 12 * sub.size()) - noteAt);
    PutIfd(t, {{0x010F, 2, static_cast<std::uint32_t>(make.size() + 1), makeAt}, {0x8769, 4, 1, exifAt}}, 0, 0);
    t.insert(t.end(), make.begin(), make.end());
    t.resize(exifAt, 0);
    PutIfd(t, {{0x927C, 7, noteBytes, noteAt}}, 0, 0);
    t.insert(t.end(), header.begin(), header.end());
    const std::uint32_t base = fromNote == 0 ? 0 : noteAt + fromNote;
    PutIfd(t, entries, subAt, base);
    if (!sub.empty())
        PutIfd(t, sub, 0, 0);
    return t;
}

struct NoteCase {
    const char* Name;
    std::vector<std::uint8_t> Tiff;
    std::uint32_t Start; // where the preview lies, from the TIFF header
};

void PrintTo(const NoteCase& c, std::ostream* os) { *os << c.Name; }

class MakerNote : public ::testing::TestWithParam<NoteCase> {};

// The preview past the Exif segment is named, and left out where it ends past the bound.
TEST_P(MakerNote, NamesItsPreview)
{
    const NoteCase& c = GetParam();
    const std::vector<EmbeddedJpeg> previews = tiff::ExifPreviews(c.Tiff.data(), c.Tiff.size(), 1 << 20);
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0].Offset, c.Start);
    EXPECT_EQ(previews[0].Length, 5000u);
    EXPECT_TRUE(tiff::ExifPreviews(c.Tiff.data(), c.Tiff.size(), c.Start + 4999).empty());
}

constexpr std::uint32_t At = 300000;
// Nikon's note: "Nikon\0", a version, a TIFF header of its own that its offsets count from.
const std::string NikonHeader("Nikon\0\x02\x10\0\0II*\0\x08\0\0\0", 18);

INSTANTIATE_TEST_SUITE_P(
    Cameras, MakerNote,
    ::testing::Values(
        NoteCase{"pentax", TiffWithNote("PENTAX Corporation", std::string("AOC\0II", 6), 0,
                                        {{0x0003, 4, 1, 5000}, {0x0004, 4, 1, At}}, {}), At},
        NoteCase{"minolta", TiffWithNote("Minolta Co., Ltd.", "", 0, {{0x0088, 4, 1, At}, {0x0089, 4, 1, 5000}}, {}),
                 At},
        NoteCase{"olympus_older_note", TiffWithNote("OLYMPUS CORPORATION", std::string("OLYMP\0\x01\0", 8), 0,
                                                    {{0x2020, 13, 1, Sub}}, {{0x0101, 4, 1, At}, {0x0102, 4, 1, 5000}}),
                 At},
        // 17 letters: the note at 74, its offsets from its TIFF header at 84.
        NoteCase{"nikon", TiffWithNote("NIKON CORPORATION", NikonHeader, 10, {{0x0011, 13, 1, Sub}},
                                       {{0x0201, 4, 1, At - 84}, {0x0202, 4, 1, 5000}}),
                 At},
        NoteCase{"sony", TiffWithNote("SONY", std::string("SONY DSC \0\0\0", 12), 0, {{0x2001, 7, 5000, At}}, {}), At}),
    [](const auto& param) { return std::string(param.param.Name); });

// IFD1's thumbnail is followed where it lies past the Exif segment, as a maker note's preview is.
TEST(ExifThumbnail, OutsideTheSegmentIsNamed)
{
    std::vector<std::uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    PutIfd(t, {{0x0112, 3, 1, 1}}, 0, 0); // IFD0 at 8: the orientation, 18 bytes
    t[8 + 2 + 12] = 26;                   // the next IFD, IFD1, at 26
    PutIfd(t, {{0x0201, 4, 1, At}, {0x0202, 4, 1, 5000}}, 0, 0);
    const std::vector<EmbeddedJpeg> previews = tiff::ExifPreviews(t.data(), t.size(), 1 << 20);
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0].Offset, At);
    EXPECT_EQ(previews[0].Length, 5000u);
}

} // namespace
} // namespace vellimar
