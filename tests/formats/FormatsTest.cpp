// The table of formats over real files: RAW layouts of real cameras, RAW files laid out as
// cameras do (read back by LibRaw's raw-identify), HEIC from heif-enc, MP4 and MOV from ffmpeg.
#include "formats/Format.h"
#include "formats/isobmff/Isobmff.h"
#include "formats/jpeg/JpegFormat.h"
#include "formats/tiff/Tiff.h"
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/MediaMaker.h"
#include "tests/fixtures/RawMaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

namespace vellimar {
namespace {

using testing::ClipPlan;
using testing::MakeClip;
using testing::MakeHeic;
using testing::MakeTiffRaw;
using testing::RawLayout;
using testing::TempDir;

// A file on disk, read where asked (never whole), as the quick scan reads back a copy it wrote.
class FileSource final : public ByteSource {
public:
    explicit FileSource(const std::filesystem::path& file)
        : in_(file, std::ios::binary), size_(std::filesystem::file_size(file))
    {
    }
    bool Open() const { return in_.is_open(); }
    std::uint64_t Size() const { return size_; }
    std::size_t Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override
    {
        if (offset >= size_)
            return 0;
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(std::min<std::uint64_t>(size, size_ - offset)));
        return static_cast<std::size_t>(in_.gcount());
    }
    std::uint64_t Available(std::uint64_t upTo) override { return std::min(upTo, size_); }

private:
    std::ifstream in_;
    std::uint64_t size_;
};

std::vector<std::uint8_t> ReadFixture(const std::string& name)
{
    std::ifstream in(std::string(VELLIMAR_RAW_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a scan sees on a card: the file, then whatever the next clusters hold.
std::vector<std::uint8_t> WithNoiseAfter(std::vector<std::uint8_t> bytes, std::size_t noise = 96 * 1024)
{
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < noise; ++i)
        bytes.push_back(static_cast<std::uint8_t>(rng()));
    return bytes;
}

struct Carved {
    const Format* Of = nullptr;
    FileExtent Extent;
    FileJudgement Judgement;
    Bitmap Thumbnail;
};

// A deep scan's questions: the header test, the end found through what follows, the judgement
// of the bytes up to that end.
Carved Carve(const std::vector<std::uint8_t>& card)
{
    Carved c;
    c.Of = FormatStartingAt(card.data(), std::min<std::size_t>(card.size(), 4096), KindSet::All());
    if (!c.Of)
        return c;
    MemorySource source(card.data(), card.size());
    c.Extent = c.Of->FindEnd(source, ~std::uint64_t{0}, false);
    if (c.Extent.Verdict != FileVerdict::NotThisKind)
        c.Judgement = c.Of->Judge(source, c.Extent.Length, &c.Thumbnail);
    return c;
}

// A quick scan's: the size comes from the directory entry.
FileJudgement JudgeSized(const std::vector<std::uint8_t>& file, Bitmap* thumbnail = nullptr)
{
    const Format* f = FormatStartingAt(file.data(), std::min<std::size_t>(file.size(), 4096), KindSet::All());
    if (!f)
        return {};
    MemorySource source(file.data(), file.size());
    return f->Judge(source, file.size(), thumbnail);
}

struct RealRaw {
    const char* File;
    const char* Extension;
    FileKind Kind;
    FileVerdict Judged; // the image data is cut out of these: where pointers name it, not whole
    std::size_t End;    // where the structure ends (exiftool's tests append text to the CR2)
    FileVerdict Ended = FileVerdict::Whole; // the RW2's strip offset is a marker past any file
};

class RealRawTest : public ::testing::TestWithParam<RealRaw> {};

TEST_P(RealRawTest, HeaderEndExtensionAndJudgement)
{
    const RealRaw& c = GetParam();
    const std::vector<std::uint8_t> file = ReadFixture(c.File);
    ASSERT_FALSE(file.empty()) << c.File;
    const Carved carved = Carve(WithNoiseAfter(file));
    ASSERT_NE(carved.Of, nullptr) << c.File;
    EXPECT_EQ(carved.Of->KindOf(file.data(), file.size()), c.Kind);
    EXPECT_EQ(carved.Extent.Extension, c.Extension);
    EXPECT_EQ(carved.Judgement.Verdict, c.Judged) << carved.Judgement.Problem;
    if (c.Judged == FileVerdict::Whole) {
        EXPECT_TRUE(carved.Judgement.HasPicture || c.Extension == std::string("nef"));
    }
    // The structure's end is the file's end: no byte of what follows is taken.
    EXPECT_EQ(carved.Extent.Verdict, c.Ended) << carved.Extent.Problem;
    EXPECT_EQ(carved.Extent.Length, c.End);
    // By name, with the size its entry gives, it judges the same.
    EXPECT_EQ(JudgeSized(file).Verdict, c.Judged) << JudgeSized(file).Problem;
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, RealRawTest,
    // The CR2's preview is a line of text and the CR3's samples lie past its end; the NEF keeps
    // no preview and its strips were shortened to what is left, the RAF keeps its small JPEG.
    ::testing::Values(RealRaw{"CanonRaw.cr2", "cr2", FileKind::Raw, FileVerdict::Partial, 8706},
                      RealRaw{"CanonRaw.cr3", "cr3", FileKind::Raw, FileVerdict::Partial, 52502},
                      RealRaw{"Nikon.nef", "nef", FileKind::Raw, FileVerdict::Whole, 6188},
                      RealRaw{"DNG.dng", "dng", FileKind::Raw, FileVerdict::Partial, 13662},
                      RealRaw{"FujiFilm.raf", "raf", FileKind::Raw, FileVerdict::Whole, 38452},
                      RealRaw{"Panasonic.rw2", "rw2", FileKind::Raw, FileVerdict::Partial, 12321, FileVerdict::Partial}),
    [](const auto& p) {
        std::string name = p.param.File;
        for (char& ch : name)
            if (ch == '.')
                ch = '_';
        return name;
    });

class MadeRawTest : public ::testing::TestWithParam<RawLayout> {};

TEST_P(MadeRawTest, WholeThroughWhatFollowsAndReadByLibRaw)
{
    const testing::RawFile raw = MakeTiffRaw(GetParam(), 1200, 800, 640, 11);
    TempDir dir;
    const auto path = dir / "made.raw";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(raw.Bytes.data()),
                                                static_cast<std::streamsize>(raw.Bytes.size()));
    const std::string identified = testing::RunProgram({"raw-identify", path.string()});
    EXPECT_NE(identified.find(GetParam() == RawLayout::Dng ? "is a Canon EOS 350D" : "is a Nikon D3X"),
              std::string::npos)
        << identified;

    const Carved carved = Carve(WithNoiseAfter(raw.Bytes));
    ASSERT_NE(carved.Of, nullptr);
    EXPECT_EQ(carved.Extent.Extension, GetParam() == RawLayout::Dng ? "dng" : "nef");
    EXPECT_EQ(carved.Extent.Verdict, FileVerdict::Whole) << carved.Extent.Problem;
    EXPECT_EQ(carved.Extent.Length, raw.Bytes.size());
    EXPECT_EQ(carved.Judgement.Verdict, FileVerdict::Whole) << carved.Judgement.Problem;
    // The preview, judged at an eighth of its size, is the thumbnail.
    EXPECT_EQ(carved.Thumbnail.Width, 640 / 8);
    EXPECT_TRUE(carved.Judgement.HasPicture);

    FileSource onDisk(path);
    ASSERT_TRUE(onDisk.Open());
    EXPECT_EQ(TiffFormat().Judge(onDisk, onDisk.Size(), nullptr).Verdict, FileVerdict::Whole);
}

TEST_P(MadeRawTest, CutShortOrWithADamagedPreviewIsPartial)
{
    const testing::RawFile raw = MakeTiffRaw(GetParam(), 1200, 800, 640, 12);

    // The card's free clusters end inside the raw data.
    std::vector<std::uint8_t> cut(raw.Bytes.begin(), raw.Bytes.end() - 5000);
    MemorySource source(cut.data(), cut.size());
    const FileExtent extent = TiffFormat().FindEnd(source, ~std::uint64_t{0}, false);
    EXPECT_EQ(extent.Verdict, FileVerdict::Partial);
    EXPECT_EQ(extent.Length, cut.size());
    EXPECT_EQ(TiffFormat().Judge(source, cut.size(), nullptr).Verdict, FileVerdict::Partial);

    // Another file overwrote a cluster of the preview's coded data.
    std::vector<std::uint8_t> damaged = raw.Bytes;
    for (std::size_t i = raw.PreviewOffset + raw.PreviewLength / 2; i < raw.PreviewOffset + raw.PreviewLength / 2 + 4096; ++i)
        damaged[i] = static_cast<std::uint8_t>(i * 37);
    const FileJudgement judged = JudgeSized(damaged);
    EXPECT_EQ(judged.Verdict, FileVerdict::Partial);
    EXPECT_NE(judged.Problem.find("preview"), std::string::npos) << judged.Problem;
}

INSTANTIATE_TEST_SUITE_P(Layouts, MadeRawTest, ::testing::Values(RawLayout::Dng, RawLayout::Nef),
                         [](const auto& p) { return p.param == RawLayout::Dng ? "Dng" : "Nef"; });

TEST(TiffHeader, PointersOutsideAndLoopsEndInAClearVerdict)
{
    const testing::RawFile raw = MakeTiffRaw(RawLayout::Dng, 64, 32, 64, 3);
    // IFD0's next pointer to itself: each IFD is read once.
    std::vector<std::uint8_t> looped = raw.Bytes;
    const std::uint32_t ifd0 = looped[4] | (looped[5] << 8);
    const std::uint32_t count = looped[ifd0] | (looped[ifd0 + 1] << 8);
    const std::size_t next = ifd0 + 2 + count * 12;
    for (int k = 0; k < 4; ++k)
        looped[next + k] = looped[4 + k];
    EXPECT_EQ(JudgeSized(looped).Verdict, FileVerdict::Whole) << JudgeSized(looped).Problem;

    // The raw strip's offset past the end of the file.
    std::vector<std::uint8_t> outside = raw.Bytes;
    outside.resize(raw.RawOffset + raw.RawLength / 2);
    const FileJudgement j = JudgeSized(outside);
    EXPECT_EQ(j.Verdict, FileVerdict::Partial);
    EXPECT_NE(j.Problem.find("outside"), std::string::npos) << j.Problem;

    // "II*\0" followed by noise is no RAW: the header test refuses it.
    std::vector<std::uint8_t> noise = WithNoiseAfter({'I', 'I', 42, 0, 8, 0, 0, 0}, 4096);
    EXPECT_FALSE(TiffFormat().StartsHere(noise.data(), noise.size()));
}

TEST(Heic, FromHeifEncIsWholeWithAThumbnailAndPartialWhenCut)
{
    TempDir dir;
    const std::vector<std::uint8_t> heic = MakeHeic(dir.Path(), 640, 480, 5);
    const Carved carved = Carve(WithNoiseAfter(heic));
    ASSERT_NE(carved.Of, nullptr);
    EXPECT_EQ(carved.Of->KindOf(heic.data(), heic.size()), FileKind::Heic);
    EXPECT_EQ(carved.Extent.Extension, "heic");
    EXPECT_EQ(carved.Extent.Verdict, FileVerdict::Whole) << carved.Extent.Problem;
    EXPECT_EQ(carved.Extent.Length, heic.size());
    EXPECT_EQ(carved.Judgement.Verdict, FileVerdict::Whole) << carved.Judgement.Problem;
    EXPECT_EQ(carved.Thumbnail.Width, 512);
    EXPECT_EQ(carved.Thumbnail.Height, 384);

    std::vector<std::uint8_t> cut(heic.begin(), heic.end() - 2000);
    const FileJudgement j = JudgeSized(cut);
    EXPECT_EQ(j.Verdict, FileVerdict::Partial);
    MemorySource source(cut.data(), cut.size());
    EXPECT_EQ(IsobmffFormat().FindEnd(source, ~std::uint64_t{0}, false).Verdict, FileVerdict::Partial);
}

// Where a file's box of type `type` holds its payload: [first, end).
std::pair<std::size_t, std::size_t> Payload(const std::vector<std::uint8_t>& file, const char* type)
{
    for (std::size_t at = 0; at + 8 <= file.size();) {
        const std::size_t size = (std::size_t{file[at]} << 24) | (std::size_t{file[at + 1]} << 16) |
                                 (std::size_t{file[at + 2]} << 8) | file[at + 3];
        if (std::equal(type, type + 4, file.begin() + static_cast<std::ptrdiff_t>(at + 4)))
            return {at + 8, at + size};
        if (size < 8)
            break;
        at += size;
    }
    return {0, 0};
}

TEST(Heic, WithItsOwnThumbnailIsJudgedByIt)
{
    TempDir dir;
    const std::vector<std::uint8_t> heic = MakeHeic(dir.Path(), 1024, 768, 6, 160);
    Bitmap thumbnail;
    const FileJudgement j = JudgeSized(heic, &thumbnail);
    EXPECT_EQ(j.Verdict, FileVerdict::Whole) << j.Problem;
    EXPECT_TRUE(j.HasPicture);
    EXPECT_EQ(thumbnail.Width, 160);
    EXPECT_EQ(thumbnail.Height, 120);
}

// A cluster of something else inside a picture's coded data (an erased one, another file's
// start) makes it not whole; libheif decodes such a picture without a complaint. (Another
// picture's coded data inside one NAL unit of this one is beyond any check short of a decoder
// that reports what it conceals, and libheif's does not.)
TEST(Heic, ForeignBytesInsideThePictureAreNotWhole)
{
    TempDir dir;
    const std::vector<std::uint8_t> heic = MakeHeic(dir.Path(), 1024, 768, 6, 160);
    const std::vector<std::uint8_t> photo = testing::MakeCameraJpeg(1024, 768, 8, testing::FirstSegment::Exif, 20);
    const auto [first, end] = Payload(heic, "mdat");
    ASSERT_GT(end, first + 16384);
    ASSERT_GT(photo.size(), 16384U);
    const std::size_t at = (first + end) / 2 & ~std::size_t{4095};
    struct Foreign {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
    };
    const std::vector<Foreign> cases = {
        {"erased (zeros)", std::vector<std::uint8_t>(4096, 0)},
        {"a JPEG's start", {photo.begin(), photo.begin() + 4096}},
    };
    for (const Foreign& f : cases) {
        std::vector<std::uint8_t> damaged = heic;
        std::copy(f.Bytes.begin(), f.Bytes.end(), damaged.begin() + static_cast<std::ptrdiff_t>(at));
        const FileJudgement j = JudgeSized(damaged);
        EXPECT_EQ(j.Verdict, FileVerdict::Partial) << f.Name;
        EXPECT_NE(j.Problem.find("coded picture"), std::string::npos) << f.Name << ": " << j.Problem;
    }
}

struct ClipCase {
    const char* Name;
    ClipPlan Plan;
    const char* Extension;
};

class ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTest, EndFromTheBoxChainAndEverySampleInside)
{
    const ClipCase& c = GetParam();
    TempDir dir;
    const std::vector<std::uint8_t> clip = MakeClip(dir.Path(), c.Plan);
    const Carved carved = Carve(WithNoiseAfter(clip));
    ASSERT_NE(carved.Of, nullptr);
    EXPECT_EQ(carved.Of->KindOf(clip.data(), clip.size()), FileKind::Video);
    EXPECT_EQ(carved.Extent.Extension, c.Extension);
    EXPECT_EQ(carved.Extent.Verdict, FileVerdict::Whole) << carved.Extent.Problem;
    EXPECT_EQ(carved.Extent.Length, clip.size());
    EXPECT_EQ(carved.Judgement.Verdict, FileVerdict::Whole) << carved.Judgement.Problem;
    EXPECT_FALSE(carved.Judgement.HasPicture);

    // Cut inside the media: a scan sees the chain end early, a file of that size has samples
    // outside it or its movie header cut.
    std::vector<std::uint8_t> cut(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(clip.size() * 2 / 3));
    EXPECT_EQ(Carve(cut).Extent.Verdict, FileVerdict::Partial);
    const FileJudgement j = JudgeSized(cut);
    EXPECT_EQ(j.Verdict, FileVerdict::Partial);
}

INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, ClipTest,
    ::testing::Values(ClipCase{"X264MoovAtEnd", {testing::VideoCodec::X264, "mp4", false}, "mp4"},
                      ClipCase{"X264FastStart", {testing::VideoCodec::X264, "mp4", true}, "mp4"},
                      ClipCase{"MjpegMov", {testing::VideoCodec::Mjpeg, "mov", false}, "mov"},
                      ClipCase{"MjpegMovFastStart", {testing::VideoCodec::Mjpeg, "mov", true}, "mov"}),
    [](const auto& p) { return std::string(p.param.Name); });

// A clip's own cover picture (ffmpeg's attached picture, kept as covr) is its thumbnail, judged
// as a photo: a cover whose bytes were changed makes the clip not whole.
TEST(Isobmff, AClipsCoverPictureIsItsThumbnail)
{
    TempDir dir;
    const std::vector<std::uint8_t> clip = MakeClip(dir.Path(), {testing::VideoCodec::X264, "mp4", true, 320, 240, 1.0, 3, true});
    Bitmap thumbnail;
    const FileJudgement j = JudgeSized(clip, &thumbnail);
    EXPECT_EQ(j.Verdict, FileVerdict::Whole) << j.Problem;
    EXPECT_TRUE(j.HasPicture);
    EXPECT_EQ(thumbnail.Width * 120, thumbnail.Height * 160) << thumbnail.Width << "x" << thumbnail.Height;
    EXPECT_GT(thumbnail.Width, 0);

    // The cover's last bytes of picture data changed: its decode runs short of the end marker.
    const auto covr = std::search(clip.begin(), clip.end(), std::begin("covr"), std::end("covr") - 1);
    ASSERT_NE(covr, clip.end());
    const std::size_t coverEnd = static_cast<std::size_t>(covr - clip.begin()) - 4 +
                                 ((std::size_t{covr[-4]} << 24) | (std::size_t{covr[-3]} << 16) |
                                  (std::size_t{covr[-2]} << 8) | covr[-1]);
    std::vector<std::uint8_t> damaged = clip;
    ASSERT_EQ(damaged[coverEnd - 2], 0xFF);
    ASSERT_EQ(damaged[coverEnd - 1], 0xD9);
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(coverEnd - 400), damaged.begin() + static_cast<std::ptrdiff_t>(coverEnd), 0);
    const FileJudgement d = JudgeSized(damaged);
    EXPECT_EQ(d.Verdict, FileVerdict::Partial);
    EXPECT_NE(d.Problem.find("cover"), std::string::npos) << d.Problem;
}

TEST(Isobmff, ASizeZeroMediaBoxEndsWhereTheSamplesDo)
{
    TempDir dir;
    std::vector<std::uint8_t> clip = MakeClip(dir.Path(), {testing::VideoCodec::X264, "mp4", true});
    // A writer that could not go back sets the media box's size to 0: to the end of the file.
    MemorySource whole(clip.data(), clip.size());
    const isobmff::Chain chain = isobmff::WalkChain(whole, clip.size(), true);
    const isobmff::Box* mdat = chain.Find(isobmff::Fourcc("mdat"));
    ASSERT_NE(mdat, nullptr);
    ASSERT_EQ(mdat->Offset + mdat->Size, clip.size()) << "faststart puts the media last";
    for (int k = 0; k < 4; ++k)
        clip[mdat->Offset + static_cast<std::size_t>(k)] = 0;
    EXPECT_EQ(JudgeSized(clip).Verdict, FileVerdict::Whole);
    const Carved carved = Carve(WithNoiseAfter(clip));
    EXPECT_EQ(carved.Extent.Verdict, FileVerdict::Whole) << carved.Extent.Problem;
    EXPECT_EQ(carved.Extent.Length, clip.size());
}

// A photo's file is whole only with all that follows its main image whole previews; the kinds
// that are one structure to their end judge their file as Judge does. Only a photo is joined
// from pieces, and only a photo's header must end inside its cluster.
TEST(Jpeg, AFileIsWholeOnlyWithWholePreviewsAfterThePhoto)
{
    const std::vector<std::uint8_t> photo = testing::MakeTestJpeg(320, 240, 3);
    const std::vector<std::uint8_t> preview = testing::MakeTestJpeg(64, 48, 4);
    auto judged = [](const std::vector<std::uint8_t>& file) {
        MemorySource source(file.data(), file.size());
        Bitmap thumbnail;
        const FileJudgement j = JpegFormat().JudgeFile(source, file.size(), &thumbnail);
        EXPECT_EQ(j.HasPicture, !thumbnail.Empty());
        return j.Verdict;
    };
    std::vector<std::uint8_t> withPreview = photo;
    withPreview.insert(withPreview.end(), preview.begin(), preview.end());
    std::vector<std::uint8_t> withJunk = photo;
    withJunk.insert(withJunk.end(), 100, 0x5A);
    std::vector<std::uint8_t> cutPreview(withPreview.begin(), withPreview.end() - 40);
    EXPECT_EQ(judged(photo), FileVerdict::Whole);
    EXPECT_EQ(judged(withPreview), FileVerdict::Whole);
    EXPECT_EQ(judged(withJunk), FileVerdict::Partial);
    EXPECT_EQ(judged(cutPreview), FileVerdict::Partial);
    EXPECT_EQ(judged(std::vector<std::uint8_t>(photo.begin() + 1, photo.end())), FileVerdict::NotThisKind);

    for (const Format* f : Formats())
        EXPECT_EQ(f->Joinable(), f->Kind() == FileKind::Jpeg) << f->Name();

    // In the deep scan's search a photo's first segment (here its quantisation table) must end
    // inside the cluster it starts.
    std::vector<std::uint8_t> dqtFirst = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    dqtFirst.resize(512, 1);
    EXPECT_TRUE(JpegFormat().StartsHere(dqtFirst.data(), dqtFirst.size()));
    EXPECT_TRUE(JpegFormat().StartsInCluster(dqtFirst.data(), dqtFirst.size(), 512));
    EXPECT_FALSE(JpegFormat().StartsInCluster(dqtFirst.data(), dqtFirst.size(), 64));
    const std::vector<std::uint8_t> cr3 = ReadFixture("CanonRaw.cr3");
    MemorySource source(cr3.data(), cr3.size());
    EXPECT_EQ(IsobmffFormat().JudgeFile(source, cr3.size(), nullptr).Verdict,
              IsobmffFormat().Judge(source, cr3.size(), nullptr).Verdict);
}

TEST(Kinds, ParsedFromTheOptionsList)
{
    KindSet kinds = KindSet::None();
    std::string error;
    ASSERT_TRUE(ParseKinds("raw, HEIC", kinds, error));
    EXPECT_TRUE(kinds.Has(FileKind::Raw));
    EXPECT_TRUE(kinds.Has(FileKind::Heic));
    EXPECT_FALSE(kinds.Has(FileKind::Jpeg));
    EXPECT_EQ(KindList(kinds), "raw,heic");
    EXPECT_EQ(KindList(KindSet::All()), "jpeg,raw,heic,video");
    EXPECT_FALSE(ParseKinds("jpeg,gif", kinds, error));
    EXPECT_EQ(error, "unknown kind \"gif\"");
    EXPECT_FALSE(ParseKinds(" , ", kinds, error));
    EXPECT_EQ(KindList(kinds), "raw,heic") << "a refused list leaves the kinds as they were";

    // A file's kind decides whether the header test answers for it.
    const std::vector<std::uint8_t> cr3 = ReadFixture("CanonRaw.cr3");
    ParseKinds("video", kinds, error);
    EXPECT_EQ(FormatStartingAt(cr3.data(), cr3.size(), kinds), nullptr);
    ParseKinds("raw", kinds, error);
    EXPECT_EQ(FormatStartingAt(cr3.data(), cr3.size(), kinds), &IsobmffFormat());
    EXPECT_EQ(FormatForExtension("NEF"), &TiffFormat());
    EXPECT_EQ(FormatForExtension("Mov"), &IsobmffFormat());
    EXPECT_EQ(FormatForExtension("txt"), nullptr);
    FileKind kind = FileKind::Jpeg;
    EXPECT_EQ(FormatForName("IMG_0001.HEIC", KindSet::All(), &kind), &IsobmffFormat());
    EXPECT_EQ(kind, FileKind::Heic);
    EXPECT_EQ(FormatForName("IMG_0001.CR3", kinds, &kind), &IsobmffFormat()) << "raw only";
    EXPECT_EQ(kind, FileKind::Raw);
    EXPECT_EQ(FormatForName("MVI_0001.MP4", kinds), nullptr) << "raw only";
    EXPECT_EQ(FormatForName("README", KindSet::All()), nullptr);
}

} // namespace
} // namespace vellimar
