#include "formats/Format.h"
#include "formats/jpeg/PhotoJudge.h"
#include "tests/fixtures/CardBuilder.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vellimar {
namespace {

using testing::MakeTestJpeg;
using Bytes = std::vector<std::uint8_t>;

// 512 x 384 rows of 16: the coded data spans many kilobytes, so damage in its middle leaves
// rows that decoded before it.
Bytes Photo(std::uint32_t seed) { return MakeTestJpeg(512, 384, seed, true, 0, 95); }

// Where the entropy-coded data of a photo begins (just after its start-of-scan segment).
std::size_t ScanData(const Bytes& jpeg)
{
    for (std::size_t p = 2; p + 4 < jpeg.size();) {
        const std::size_t length = (std::size_t{jpeg[p + 2]} << 8) | jpeg[p + 3];
        if (jpeg[p + 1] == 0xDA)
            return p + 2 + length;
        p += 2 + length;
    }
    return 0;
}

struct JudgeCase {
    std::string Name;
    std::function<Bytes()> Make;
    PhotoVerdict Verdict;
};

class PhotoJudgeCases : public ::testing::TestWithParam<JudgeCase> {};

// A source is read in pieces, memory in one: the judgement must not depend on which.
void ExpectSameJudgement(const PhotoJudgement& file, const PhotoJudgement& memory)
{
    EXPECT_EQ(file.Verdict, memory.Verdict);
    if (memory.Verdict == PhotoVerdict::NotAPhoto)
        return; // memory without a start marker is refused before the codec sees it
    EXPECT_EQ(file.Length, memory.Length);
    EXPECT_EQ(file.SoundBytes, memory.SoundBytes);
    EXPECT_EQ(file.SoundRows, memory.SoundRows);
    EXPECT_EQ(file.Warnings, memory.Warnings);
    EXPECT_EQ(file.ReachedEnd, memory.ReachedEnd);
    EXPECT_EQ(file.FirstProblem, memory.FirstProblem);
}

TEST_P(PhotoJudgeCases, Verdict)
{
    const Bytes bytes = GetParam().Make();
    Bitmap thumb;
    const PhotoJudgement j = JudgePhoto(bytes.data(), bytes.size(), &thumb);
    EXPECT_EQ(j.Verdict, GetParam().Verdict) << j.FirstProblem;
    MemorySource pieces(bytes.data(), bytes.size());
    Bitmap fileThumb;
    ExpectSameJudgement(JudgePhotoFrom(pieces, &fileThumb), j);
    EXPECT_EQ(fileThumb.Rgb, thumb.Rgb);
    if (j.Verdict == PhotoVerdict::NotAPhoto) {
        EXPECT_TRUE(thumb.Empty());
        return;
    }
    const bool large = GetParam().Name.rfind("Large", 0) == 0;
    EXPECT_EQ(j.Width, large ? 1280 : 512);
    EXPECT_EQ(j.Height, large ? 960 : 384);
    EXPECT_EQ(thumb.Width, j.Width / 8);
    EXPECT_EQ(thumb.Height, j.Height / 8);
    if (j.Verdict == PhotoVerdict::Partial) {
        EXPECT_GT(j.Warnings + static_cast<int>(!j.ReachedEnd), 0);
        EXPECT_FALSE(j.FirstProblem.empty());
        EXPECT_EQ(j.Length, 0u);
        // Coded data of a like photo may decode without complaint to the last row: the verdict
        // then rests on the end of the data.
        EXPECT_LE(j.SoundRows, j.Height);
    }
}

Bytes Truncated()
{
    Bytes p = Photo(1);
    p.resize(p.size() * 2 / 3);
    return p;
}

// The second half of the coded data replaced by the coded data of another photo (a tail that
// another file overwrote, or a neighbour's clusters read in its place).
Bytes TailFromAnotherPhoto()
{
    Bytes a = Photo(2);
    const Bytes b = Photo(9);
    const std::size_t cut = ScanData(a) + (a.size() - ScanData(a)) / 2;
    a.resize(cut);
    a.insert(a.end(), b.begin() + static_cast<std::ptrdiff_t>(ScanData(b) + (b.size() - ScanData(b)) / 2), b.end());
    return a;
}

// Two photos interleaved 4 KiB by 4 KiB, as a card hands out clusters to two files at once.
Bytes Interleaved()
{
    const Bytes a = Photo(3);
    const Bytes b = Photo(4);
    Bytes out;
    for (std::size_t at = 0; at < a.size(); at += 4096) {
        out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(at),
                   a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), at + 4096)));
        if (at < b.size())
            out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 4096)));
    }
    return out;
}

Bytes ZeroedMiddle()
{
    Bytes p = Photo(5);
    const std::size_t from = ScanData(p) + (p.size() - ScanData(p)) / 3;
    std::fill(p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(from + 2000), 0);
    return p;
}

Bytes HeaderThenZeros()
{
    Bytes p = Photo(6);
    p.resize(ScanData(p) - 40);
    p.resize(p.size() + 8192, 0);
    return p;
}

// Larger than the pieces a file is read in (256 KiB), damaged where a piece ends and beyond.
Bytes Large() { return MakeTestJpeg(1280, 960, 14, true, 0, 92, 0, 12); }

Bytes LargeCutAtAPiece()
{
    Bytes p = Large();
    p.resize(256 * 1024);
    return p;
}

Bytes LargeDamagedAcrossPieces()
{
    Bytes p = Large();
    for (std::size_t at = 256 * 1024 - 700; at + 1400 < p.size(); at += 256 * 1024)
        std::fill(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + 1400), 0x3C);
    return p;
}

Bytes NoStartMarker()
{
    Bytes p = Photo(7);
    p[1] = 0xD9;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Judge, PhotoJudgeCases,
    ::testing::Values(JudgeCase{"WholePhoto", [] { return Photo(8); }, PhotoVerdict::Clean},
                      JudgeCase{"PhotoFollowedByOtherBytes",
                                [] {
                                    Bytes p = Photo(8);
                                    p.insert(p.end(), 3000, 0x5C);
                                    return p;
                                },
                                PhotoVerdict::Clean},
                      JudgeCase{"Truncated", Truncated, PhotoVerdict::Partial},
                      JudgeCase{"TailFromAnotherPhoto", TailFromAnotherPhoto, PhotoVerdict::Partial},
                      JudgeCase{"InterleavedWithAnotherPhoto", Interleaved, PhotoVerdict::Partial},
                      JudgeCase{"ZeroedMiddle", ZeroedMiddle, PhotoVerdict::Partial},
                      JudgeCase{"HeaderThenZeros", HeaderThenZeros, PhotoVerdict::NotAPhoto},
                      JudgeCase{"LargeWhole", Large, PhotoVerdict::Clean},
                      JudgeCase{"LargeCutAtAPiece", LargeCutAtAPiece, PhotoVerdict::Partial},
                      JudgeCase{"LargeDamagedAcrossPieces", LargeDamagedAcrossPieces, PhotoVerdict::Partial},
                      JudgeCase{"NoStartMarker", NoStartMarker, PhotoVerdict::NotAPhoto}),
    [](const ::testing::TestParamInfo<JudgeCase>& c) { return c.param.Name; });

TEST(PhotoJudge, CleanPhotoGivesItsLengthAndAThumbnailOfIt)
{
    const Bytes photo = Photo(11);
    Bytes data = photo;
    data.insert(data.end(), 10000, 0xAB);
    Bitmap thumb;
    const PhotoJudgement j = JudgePhoto(data.data(), data.size(), &thumb);
    ASSERT_EQ(j.Verdict, PhotoVerdict::Clean) << j.FirstProblem;
    EXPECT_EQ(j.Length, photo.size());
    EXPECT_EQ(j.SoundBytes, photo.size());
    EXPECT_EQ(j.SoundRows, 384);
    EXPECT_EQ(j.Warnings, 0);
    EXPECT_TRUE(j.ReachedEnd);
    EXPECT_TRUE(j.FirstProblem.empty());

    // The thumbnail is the photo, an eighth of its size.
    int w = 0, h = 0;
    const Bytes full = testing::DecodeRgb(photo, &w, &h);
    Bytes reduced(static_cast<std::size_t>(64 * 48 * 3));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < 8; ++dy)
                    for (int dx = 0; dx < 8; ++dx)
                        sum += full[((static_cast<std::size_t>(y) * 8 + dy) * w + x * 8 + dx) * 3 + c];
                reduced[(static_cast<std::size_t>(y) * 64 + x) * 3 + c] = static_cast<std::uint8_t>(sum / 64);
            }
    EXPECT_GT(testing::Psnr(reduced, thumb.Rgb), 28.0);
}

// Damage is located: the decoder complains near where the bad bytes begin, and the rows before it
// are counted as sound.
TEST(PhotoJudge, TellsWhereTheDamageBegins)
{
    Bytes p = Photo(12);
    const std::size_t from = ScanData(p) + (p.size() - ScanData(p)) / 2;
    std::fill(p.begin() + static_cast<std::ptrdiff_t>(from), p.end(), 0);
    const PhotoJudgement j = JudgePhoto(p.data(), p.size());
    ASSERT_EQ(j.Verdict, PhotoVerdict::Partial);
    EXPECT_GE(j.SoundBytes + 64, from);
    EXPECT_LE(j.SoundBytes, p.size());
    EXPECT_GT(j.SoundRows, 0);
    EXPECT_LT(j.SoundRows, 384);
    EXPECT_EQ(j.SoundRows % 8, 0);

    const Bytes q = Truncated();
    const PhotoJudgement t = JudgePhoto(q.data(), q.size());
    EXPECT_FALSE(t.ReachedEnd);
    EXPECT_LE(t.SoundBytes, q.size());
    EXPECT_GE(t.SoundBytes + 64, q.size());
}

TEST(PhotoJudge, JudgesSourcesReadInPieces)
{
    const Bytes photo = Photo(13);
    MemorySource a(photo.data(), photo.size());
    Bitmap thumb;
    const PhotoJudgement j = JudgePhotoFrom(a, &thumb);
    EXPECT_EQ(j.Verdict, PhotoVerdict::Clean) << j.FirstProblem;
    EXPECT_EQ(j.Length, photo.size());
    EXPECT_EQ(thumb.Width, 64);

    const Bytes cut = Truncated();
    MemorySource b(cut.data(), cut.size());
    const PhotoJudgement t = JudgePhotoFrom(b);
    EXPECT_EQ(t.Verdict, PhotoVerdict::Partial);
    EXPECT_LE(t.SoundBytes, cut.size());
    EXPECT_GE(t.SoundBytes + 64, cut.size());

    MemorySource none(nullptr, 0);
    const PhotoJudgement missing = JudgePhotoFrom(none);
    EXPECT_EQ(missing.Verdict, PhotoVerdict::NotAPhoto);
    EXPECT_FALSE(missing.FirstProblem.empty());
}

TEST(JpegWalk, FindsTheEndWithoutDecoding)
{
    const Bytes photo = Photo(14);
    Bytes data = photo;
    data.insert(data.end(), 5000, 0xD9);
    JpegWalk w = WalkJpeg(data.data(), data.size());
    EXPECT_EQ(w.Status, JpegWalkStatus::End);
    EXPECT_EQ(w.Length, photo.size());
    // The header's segments end where the start-of-scan segment begins.
    const std::size_t sosLength = (std::size_t{photo[w.SegmentsEnd + 2]} << 8) | photo[w.SegmentsEnd + 3];
    EXPECT_EQ(photo[w.SegmentsEnd + 1], 0xDA);
    EXPECT_EQ(w.SegmentsEnd + 2 + sosLength, ScanData(photo));

    w = WalkJpeg(photo.data(), photo.size() - 1);
    EXPECT_EQ(w.Status, JpegWalkStatus::NeedMore);

    // A photo's start inside another's coded data breaks the structure there.
    Bytes joined(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2));
    const std::size_t at = joined.size();
    joined.insert(joined.end(), photo.begin(), photo.end());
    w = WalkJpeg(joined.data(), joined.size());
    EXPECT_EQ(w.Status, JpegWalkStatus::Broken);
    EXPECT_LE(w.Length, at);
    EXPECT_GE(w.Length + 1, at);

    const Bytes notJpeg(100, 0x11);
    EXPECT_EQ(WalkJpeg(notJpeg.data(), notJpeg.size()).Status, JpegWalkStatus::Broken);
}

} // namespace
} // namespace vellimar
