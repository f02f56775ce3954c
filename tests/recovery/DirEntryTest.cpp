/*
 * Checks how 32-byte FAT directory entries become names, cluster numbers, sizes and attribute
 * text. The helpers build raw entries in memory, so no card image is needed. A long name is split
 * into padded UTF-16 units and packed into entries in disk order; GatherLongNameEntry then
 * collects them in one LongNameUnits, which DecodeLongName or DecodeShortEntry turns into text.
 */
#include "recovery/DirEntry.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vellimar {
namespace {

using Entry = std::array<std::uint8_t, 32>;

// The name field is an 8-byte base and a 3-byte extension with no dot or terminator. name11 must
// supply at least 11 bytes, padded with spaces, because memcpy reads that many whatever the
// string's length.
Entry ShortEntryBytes(const char* name11, std::uint8_t attr = 0x20)
{
    Entry e{};
    std::memcpy(e.data(), name11, 11);
    e[11] = attr;
    return e;
}

// A long-name entry holding the 13 units given (the caller pads with 0 and 0xFFFF).
Entry LongEntryBytes(const std::vector<std::uint16_t>& units13)
{
    // The units lie in runs of 5, 6 and 2, stepping over the attribute at byte 11, bytes 12 and
    // 13, and the cluster field at 26. Each is stored low byte first.
    static constexpr std::size_t Offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    Entry e{};
    e[11] = 0x0F;
    for (std::size_t i = 0; i < 13; ++i) {
        e[Offsets[i]] = static_cast<std::uint8_t>(units13[i] & 0xFF);
        e[Offsets[i] + 1] = static_cast<std::uint8_t>(units13[i] >> 8);
    }
    return e;
}

// The long-name entries for `name` in disk order (last part first).
std::vector<Entry> LongEntriesFor(const std::u16string& name)
{
    std::vector<std::uint16_t> units(name.begin(), name.end());
    // A name that exactly fills its last entry gets no terminator: 13 units stay 13, while 14 gain
    // a zero and eleven 0xFFFF to make 26.
    if (units.size() % 13 != 0) {
        units.push_back(0);
        while (units.size() % 13 != 0)
            units.push_back(0xFFFF);
    }
    std::vector<Entry> entries;
    // The test comes before the decrement, so for two entries the unsigned counter gives part 1,
    // then 0, and stops without wrapping into an index.
    for (std::size_t part = units.size() / 13; part-- > 0;)
        entries.push_back(LongEntryBytes({units.begin() + static_cast<long>(part * 13),
                                          units.begin() + static_cast<long>(part * 13 + 13)}));
    return entries;
}

// Entries go in last part first, so the name matches only if gathering and decoding together
// restore reading order.
std::string LongNameOf(const std::u16string& name)
{
    LongNameUnits units;
    for (const Entry& e : LongEntriesFor(name))
        GatherLongNameEntry(e.data(), units);
    return DecodeLongName(units);
}

TEST(DirEntry, DeletedShortNameStartsWithOTilde)
{
    // 0xE5 is both the deleted mark and a byte the name table maps to U+00F5, so the lost first
    // letter shows as that character.
    Entry e = ShortEntryBytes("\xE5MG_0001JPG");
    const ShortEntry s = DecodeShortEntry(e.data(), 32, {});
    EXPECT_TRUE(s.Deleted());
    EXPECT_EQ(s.Name, "\u00F5MG_0001");
    EXPECT_EQ(s.FullName(), "\u00F5MG_0001.JPG");
}

struct LongNameCase {
    const char* label;
    std::u16string name;
    std::string utf8;
};

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.label; }

class LongNames : public ::testing::TestWithParam<LongNameCase> {};

TEST_P(LongNames, DecodeWhole)
{
    EXPECT_EQ(LongNameOf(GetParam().name), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    DirEntry, LongNames,
    ::testing::Values(
        LongNameCase{"TwelveCharactersInOneEntry", u"IMG_0001.JPG", "IMG_0001.JPG"},
        LongNameCase{"ThirteenFillOneEntryWithoutTerminator", u"IMG_00001.JPG", "IMG_00001.JPG"},
        LongNameCase{"FourteenOverTwoEntries", u"IMG_000001.JPG", "IMG_000001.JPG"},
        // U+00FF holds a 0xFF byte: it is a character of the name, not padding.
        LongNameCase{"YDiaeresisKept", u"\u00FF\u00FFkka.jpg", "\u00FF\u00FFkka.jpg"},
        LongNameCase{"UnitFF00Kept", u"a\uFF00b.jpg", "a\uFF00b.jpg"},
        LongNameCase{"Cyrillic", u"\u0424\u043E\u0442\u043E.jpeg", "\u0424\u043E\u0442\u043E.jpeg"},
        LongNameCase{"SurrogatePair", u"\U0001F600.jpg", "\U0001F600.jpg"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(DirEntry, LongNameGoesWithItsShortEntryOnly)
{
    LongNameUnits units;
    for (const Entry& e : LongEntriesFor(u"Holiday photo.jpg"))
        GatherLongNameEntry(e.data(), units);
    // The first 13 units are "Holiday photo" and the second entry holds ".jpg". The long name
    // already carries its extension, so FullName must not append the short entry's JPG.
    Entry shortEntry = ShortEntryBytes("\xE5OLIDA~1JPG");
    const ShortEntry s = DecodeShortEntry(shortEntry.data(), 16, units);
    EXPECT_TRUE(s.HasLongName);
    EXPECT_EQ(s.Name, "Holiday photo.jpg");
    EXPECT_EQ(s.FullName(), "Holiday photo.jpg");
}

struct ShortNameCase {
    const char* label;
    std::uint8_t byte;
    std::string utf8;
};

void PrintTo(const ShortNameCase& c, std::ostream* os) { *os << c.label; }

class ShortNameBytes : public ::testing::TestWithParam<ShortNameCase> {};

TEST_P(ShortNameBytes, MapThroughTable)
{
    // The field has no terminator, so spaces fill it to 8 bytes and TrimName removes them before
    // the comparison.
    std::uint8_t name[8] = {GetParam().byte, ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(TrimName(DecodeShortName(name)), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(DirEntry, ShortNameBytes,
                         ::testing::Values(ShortNameCase{"Ascii41", 0x41, "A"},
                                           ShortNameCase{"Byte80", 0x80, "\u00C0"},
                                           ShortNameCase{"ByteAF", 0xAF, "\u00EF"},
                                           ShortNameCase{"ByteC4", 0xC4, "\u0097"},
                                           ShortNameCase{"ByteE0", 0xE0, "\u00F0"},
                                           ShortNameCase{"ByteE5", 0xE5, "\u00F5"},
                                           ShortNameCase{"ByteF0", 0xF0, "\u00A8"},
                                           ShortNameCase{"ByteF1", 0xF1, "\u00B8"},
                                           ShortNameCase{"ByteFF", 0xFF, "\u00A9"}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST(DirEntry, PaddedShortNameAndFields)
{
    Entry e = ShortEntryBytes("DCIM       ", 0x10);
    // A 1 here adds 65536 to the low half's 5 on FAT32. FAT16 must ignore these bytes, so the same
    // entry decodes to cluster 5 there.
    e[20] = 0x01; // high half of the first cluster
    e[26] = 0x05;
    // Four 0xFF bytes read as a signed 32-bit size give -1.
    e[28] = 0xFF; e[29] = 0xFF; e[30] = 0xFF; e[31] = 0xFF;
    const ShortEntry fat32 = DecodeShortEntry(e.data(), 32, {});
    EXPECT_EQ(fat32.Name, "DCIM");
    EXPECT_EQ(fat32.FullName(), "DCIM");
    EXPECT_TRUE(fat32.IsDirectory());
    EXPECT_EQ(fat32.FirstCluster, 65536 + 5);
    EXPECT_EQ(fat32.Size, -1);
    EXPECT_EQ(DecodeShortEntry(e.data(), 16, {}).FirstCluster, 5);
}

TEST(DirEntry, AttributeBits)
{
    // The highest bit is written first, so index 3 is bit 0x10, the directory flag: 0x30 gives
    // "00110000" with '1' there.
    EXPECT_EQ(AttributeBits(0x10), "00010000");
    EXPECT_EQ(AttributeBits(0x20), "00100000");
    EXPECT_EQ(AttributeBits(0x30)[3], '1');
    EXPECT_EQ(AttributeBits(0x20)[3], '0');
    EXPECT_EQ(AttributeBits(0xFF), "11111111");
}

} // namespace
} // namespace vellimar
