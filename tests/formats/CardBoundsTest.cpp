// A card is outside input: what a file claims never sets the memory, time or work its reading
// takes. Each case is a small file made here that claims much; reading it stops at a bound of the
// program's own, and a bound reached leaves the file not whole.
#include "formats/Format.h"
#include "formats/isobmff/Isobmff.h"
#include "formats/tiff/Tiff.h"
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vellimar {
namespace {

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}

// A little-endian TIFF whose IFD0 holds `entries` SubIFDs lists of 65,536 SHORT values each, all
// of them in one zero-filled array (offset 0: no IFD to follow).
std::vector<std::uint8_t> TiffOfValueLists(std::uint32_t entries)
{
    const std::size_t array = 8 + 2 + entries * 12 + 4;
    std::vector<std::uint8_t> b(array + 2 * 65536, 0);
    b[0] = 'I';
    b[1] = 'I';
    Put16(b, 2, 42);
    Put32(b, 4, 8);
    Put16(b, 8, entries);
    for (std::uint32_t k = 0; k < entries; ++k) {
        const std::size_t e = 10 + k * 12;
        Put16(b, e, 0x014A); // SubIFDs
        Put16(b, e + 2, 3);  // SHORT
        Put32(b, e + 4, 65536);
        Put32(b, e + 8, static_cast<std::uint32_t>(array));
    }
    return b;
}

TEST(TiffBounds, TheValuesOfAWholeWalkAreBoundedOncePerFile)
{
    struct Case {
        std::uint32_t Lists;
        FileVerdict Judged;
    };
    // 15 lists (983,040 values) fit the walk's budget; 17 (1,114,112) do not, though each list
    // alone is within the bound of one entry.
    static_assert(15 * 65536 < tiff::MaxWalkValues && 17 * 65536 > tiff::MaxWalkValues);
    for (const Case& c : {Case{15, FileVerdict::Whole}, Case{17, FileVerdict::Partial}}) {
        const std::vector<std::uint8_t> file = TiffOfValueLists(c.Lists);
        MemorySource source(file.data(), file.size());
        const FileJudgement j = TiffFormat().Judge(source, file.size(), nullptr);
        EXPECT_EQ(j.Verdict, c.Judged) << c.Lists << " lists: " << j.Problem;
        const FileExtent sized = TiffFormat().FindEnd(source, file.size(), true);
        EXPECT_EQ(sized.Verdict, c.Judged) << c.Lists << " lists: " << sized.Problem;
        if (c.Judged == FileVerdict::Partial) {
            EXPECT_EQ(j.Problem, "the IFDs hold too many values to walk");
        }
    }
}

using Bytes = std::vector<std::uint8_t>;

void Append(Bytes& b, std::uint64_t v, int bytes)
{
    for (int k = bytes - 1; k >= 0; --k)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// A box of `type` around `payload`; a full box (version and flags 0) when `full`.
Bytes BoxOf(const char* type, const Bytes& payload, bool full = false)
{
    Bytes b;
    Append(b, 8 + (full ? 4 : 0) + payload.size(), 4);
    b.insert(b.end(), type, type + 4);
    if (full)
        Append(b, 0, 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// An iloc (version 2: counts of 32 bits; no offsets, lengths or base) of `items` items of one
// extent each.
Bytes IlocOf(std::uint32_t items)
{
    Bytes p = {2, 0, 0, 0, 0, 0}; // version, flags; offset, length, base and index sizes 0
    Append(p, items, 4);
    for (std::uint32_t i = 0; i < items; ++i) {
        Append(p, i + 1, 4); // item id
        Append(p, 0, 2);     // in the file
        Append(p, 0, 2);     // data reference
        Append(p, 1, 2);     // one extent
    }
    return BoxOf("iloc", p);
}

// A picture's meta box: no coded items, an iloc of `items` items, and one hvcC of `units`
// parameter units associated `associations` times by ipma.
Bytes MetaOf(std::uint32_t items, std::uint32_t units, std::uint32_t associations)
{
    Bytes hvcc(21, 0);
    hvcc.push_back(3); // NAL lengths of 4 bytes
    hvcc.push_back(1); // one array
    hvcc.push_back(32);
    Append(hvcc, units, 2);
    for (std::uint32_t u = 0; u < units; ++u) {
        Append(hvcc, 2, 2);
        Append(hvcc, 0x4001, 2);
    }
    Bytes ipma;
    const std::uint32_t entries = (associations + 254) / 255;
    Append(ipma, entries, 4);
    for (std::uint32_t e = 0, left = associations; e < entries; ++e) {
        const std::uint32_t n = std::min<std::uint32_t>(left, 255);
        Append(ipma, e + 1, 2);
        ipma.push_back(static_cast<std::uint8_t>(n));
        ipma.insert(ipma.end(), n, 1); // property 1: the hvcC
        left -= n;
    }
    const Bytes iinf = BoxOf("iinf", {0, 0}, true);
    const Bytes iprp = BoxOf("iprp", Concat({BoxOf("ipco", BoxOf("hvcC", hvcc)), BoxOf("ipma", ipma, true)}));
    return BoxOf("meta", Concat({iinf, IlocOf(items), iprp}), true);
}

std::string CheckMeta(const Bytes& meta, bool& checked)
{
    std::string problem;
    checked = isobmff::CheckItems(meta.data(), meta.size(), meta.size(), problem);
    MemorySource source(meta.data(), meta.size());
    if (checked)
        checked = isobmff::CheckCodedItems(meta.data(), meta.size(), source, meta.size(), problem);
    return problem;
}

TEST(HeicBounds, ItemsBeyondTheBoundAreNotChecked)
{
    for (const std::uint32_t items : {std::uint32_t{1000}, isobmff::MaxItems, isobmff::MaxItems + 1}) {
        bool checked = false;
        const std::string problem = CheckMeta(MetaOf(items, 1, 1), checked);
        EXPECT_EQ(checked, items <= isobmff::MaxItems) << items << " items: " << problem;
        if (items > isobmff::MaxItems) {
            EXPECT_EQ(problem, "too many items to check");
        }
    }
}

// A decoder setup of many units associated with thousands of items is checked once: the check
// takes what its tables' size does, not their product (which here is about four billion steps).
TEST(HeicBounds, ADecoderSetupIsCheckedOnceHoweverManyItemsShareIt)
{
    const Bytes meta = MetaOf(1, 65535, 60000);
    const auto start = std::chrono::steady_clock::now();
    bool checked = false;
    const std::string problem = CheckMeta(meta, checked);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(checked) << problem;
    EXPECT_LT(seconds, 2.0);

    // More associations than items the tables may describe: not checked.
    EXPECT_FALSE((CheckMeta(MetaOf(1, 1, isobmff::MaxItems + 1), checked), checked));
}

// A 512 x 512 tile coded by heif-enc: its decoder setup (the hvcC box) and its coded data (the
// mdat payload: the JPEG it comes from has no Exif, so the picture is all the mdat holds).
struct Tile {
    Bytes Hvcc;
    Bytes Coded;
};

Tile EncodeTile(const testing::TempDir& dir)
{
    const Bytes photo = testing::MakeCameraJpeg(512, 512, 3, testing::FirstSegment::Dqt, 0);
    const std::string jpeg = (dir.Path() / "tile.jpg").string(), heic = (dir.Path() / "tile.heic").string();
    std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<const char*>(photo.data()),
                                                static_cast<std::streamsize>(photo.size()));
    testing::RunProgram({"heif-enc", "-q", "50", jpeg, "-o", heic});
    std::ifstream in(heic, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto boxAt = [&](const char* type) {
        const auto at = std::search(file.begin(), file.end(), type, type + 4);
        const std::size_t from = static_cast<std::size_t>(at - file.begin()) - 4;
        const std::size_t size = (std::size_t{file[from]} << 24) | (std::size_t{file[from + 1]} << 16) |
                                 (std::size_t{file[from + 2]} << 8) | file[from + 3];
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(from),
                     file.begin() + static_cast<std::ptrdiff_t>(from + size));
    };
    const Bytes mdat = boxAt("mdat");
    return {boxAt("hvcC"), Bytes(mdat.begin() + 8, mdat.end())};
}

struct GridPlan {
    int Rows, Columns;
    std::uint32_t CanvasWidth, CanvasHeight; // what the grid's own data states
    std::uint32_t IspeWidth, IspeHeight;     // what the grid item's size property states
};

// A HEIC whose primary picture is a grid of the same tile, Rows x Columns times.
Bytes GridHeic(const Tile& tile, const GridPlan& g)
{
    auto infe = [](std::uint32_t id, const char* type) {
        Bytes p;
        Append(p, id, 2);
        Append(p, 0, 2);
        p.insert(p.end(), type, type + 4);
        p.push_back(0);
        Bytes box = BoxOf("infe", p, true);
        box[8] = 2; // version 2
        return box;
    };
    auto ispe = [](std::uint32_t w, std::uint32_t h) {
        Bytes p;
        Append(p, w, 4);
        Append(p, h, 4);
        return BoxOf("ispe", p, true);
    };
    Bytes hdlr(4, 0);
    hdlr.insert(hdlr.end(), {'p', 'i', 'c', 't'});
    hdlr.insert(hdlr.end(), 13, 0);
    const std::uint32_t tiles = static_cast<std::uint32_t>(g.Rows * g.Columns);
    Bytes dimg;
    Append(dimg, 2, 2);
    Append(dimg, tiles, 2);
    for (std::uint32_t t = 0; t < tiles; ++t)
        Append(dimg, 1, 2);
    Bytes ipma;
    Append(ipma, 2, 4);
    ipma.insert(ipma.end(), {0, 1, 2, 0x81, 2, 0, 2, 1, 3}); // tile: hvcC, 512 x 512; grid: its ispe
    Bytes grid = {0, 1, static_cast<std::uint8_t>(g.Rows - 1), static_cast<std::uint8_t>(g.Columns - 1)};
    Append(grid, g.CanvasWidth, 4);
    Append(grid, g.CanvasHeight, 4);
    Bytes iinf;
    Append(iinf, 2, 2);
    const Bytes ftyp = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0,
                        'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
    auto meta = [&](std::uint32_t codedAt) {
        Bytes iloc = {1, 0, 0, 0, 0x44, 0x00};
        Append(iloc, 2, 2);
        for (std::uint32_t id : {1U, 2U}) {
            Append(iloc, id, 2);
            Append(iloc, id == 1 ? 0 : 1, 2); // the tile in the file, the grid in idat
            Append(iloc, 0, 2);
            Append(iloc, 1, 2);
            Append(iloc, id == 1 ? codedAt : 0, 4);
            Append(iloc, id == 1 ? tile.Coded.size() : grid.size(), 4);
        }
        return BoxOf("meta",
                     Concat({BoxOf("hdlr", hdlr, true), BoxOf("pitm", {0, 2}, true),
                             BoxOf("iinf", Concat({iinf, infe(1, "hvc1"), infe(2, "grid")}), true),
                             BoxOf("iref", BoxOf("dimg", dimg), true),
                             BoxOf("iprp", Concat({BoxOf("ipco", Concat({tile.Hvcc, ispe(512, 512),
                                                                         ispe(g.IspeWidth, g.IspeHeight)})),
                                                   BoxOf("ipma", ipma, true)})),
                             BoxOf("idat", grid), BoxOf("iloc", iloc)}),
                     true);
    };
    const std::size_t metaSize = meta(0).size();
    return Concat({ftyp, meta(static_cast<std::uint32_t>(ftyp.size() + metaSize + 8)), BoxOf("mdat", tile.Coded)});
}

// The decoder is told nothing it could refuse in time: the need is stated from the picture's size
// and grid before it decodes, and a picture beyond the bound is too large to check.
TEST(HeicBounds, APictureIsDecodedOnlyWhereItsNeedIsWithinTheBound)
{
    if (!isobmff::CanDecodeHeif())
        GTEST_SKIP() << "this build has no HEIF decoder";
    testing::TempDir dir;
    const Tile tile = EncodeTile(dir);
    struct Case {
        const char* Name;
        GridPlan Grid;
        bool Decoded;
    };
    const Case cases[] = {
        {"a grid of four tiles", {2, 2, 1024, 1024, 1024, 1024}, true},
        {"a canvas beyond the bound", {17, 17, 8704, 8704, 8704, 8704}, false},
        {"a canvas larger than its size property says", {17, 17, 8704, 8704, 1024, 1024}, false},
        {"one tile drawn 4,096 times onto a small canvas", {64, 64, 1024, 1024, 1024, 1024}, false},
    };
    for (const Case& c : cases) {
        const Bytes heic = GridHeic(tile, c.Grid);
        MemorySource source(heic.data(), heic.size());
        Bitmap thumbnail;
        const FileJudgement j = IsobmffFormat().Judge(source, heic.size(), &thumbnail);
        if (c.Decoded) {
            EXPECT_EQ(j.Verdict, FileVerdict::Whole) << c.Name << ": " << j.Problem;
            EXPECT_EQ(thumbnail.Width, 512) << c.Name;
            EXPECT_EQ(thumbnail.Height, 512) << c.Name;
        } else {
            EXPECT_EQ(j.Verdict, FileVerdict::Partial) << c.Name;
            EXPECT_EQ(j.Problem, isobmff::TooLargeToCheck) << c.Name;
            EXPECT_TRUE(thumbnail.Empty()) << c.Name;
        }
    }
}

} // namespace
} // namespace vellimar
