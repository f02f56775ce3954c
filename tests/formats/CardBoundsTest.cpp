// A card is outside input: what a file claims never sets the memory, time or work its reading
// takes. Each case is a small file made here that claims much; reading it stops at a bound of the
// program's own, and a bound reached leaves the file not whole.
#include "formats/Format.h"
#include "formats/tiff/Tiff.h"

#include <gtest/gtest.h>

#include <cstdint>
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
        if (c.Judged == FileVerdict::Partial)
            EXPECT_EQ(j.Problem, "the IFDs hold too many values to walk");
    }
}

} // namespace
} // namespace vellimar
