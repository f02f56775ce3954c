/*
 * Checks how raw FAT directory entries are turned into names, sizes, clusters and times, and how
 * the first letter that deletion overwrites is won back. The entries are built in memory by small
 * helpers that stack up: single 32-byte entries, then the parts of a long name, then a run with
 * sequence numbers and checksums, then a whole directory. Most checks are tables of rows fed to
 * one parameterised test, and each row's label becomes part of the test's name, so labels must be
 * distinct and hold only letters and digits. One test instead reads an entry that mtools wrote
 * into a card image. The tests share no state.
 */
#include "filesystems/fat/DirEntry.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace vellimar {
namespace {

using Entry = std::array<std::uint8_t, 32>;

// Copies exactly 11 bytes with no length check, so the name must be padded with spaces to 8 + 3
// and written without a dot. The default 0x20 is the archive attribute of a plain file; cluster,
// size and time stay zero.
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
    // The units lie in three groups of 5, 6 and 2, because bytes 11 to 13 and 26 to 27 keep the
    // places of the attribute, type, checksum and first cluster.
    static constexpr std::size_t Offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    Entry e{};
    // The attribute 0x0F marks a long-name entry. Sequence number (byte 0) and checksum (byte 13)
    // stay zero here; RunFor fills them in where a test needs them.
    e[11] = 0x0F;
    for (std::size_t i = 0; i < 13; ++i) {
        // Low byte first: U+0424 is stored as 0x24, 0x04.
        e[Offsets[i]] = static_cast<std::uint8_t>(units13[i] & 0xFF);
        e[Offsets[i] + 1] = static_cast<std::uint8_t>(units13[i] >> 8);
    }
    return e;
}

// The long-name entries for `name` in disk order (last part first).
std::vector<Entry> LongEntriesFor(const std::u16string& name)
{
    std::vector<std::uint16_t> units(name.begin(), name.end());
    // A name that fills its last entry gets no terminator. With 14 units a 0 and eleven 0xFFFF are
    // added to reach 26, two entries; with 13 nothing is added. An empty name gives no entries.
    if (units.size() % 13 != 0) {
        units.push_back(0);
        while (units.size() % 13 != 0)
            units.push_back(0xFFFF);
    }
    std::vector<Entry> entries;
    // The test uses the value before the decrement, so two parts run as 1, then 0, and the
    // unsigned counter does not wrap inside the loop.
    for (std::size_t part = units.size() / 13; part-- > 0;)
        entries.push_back(LongEntryBytes({units.begin() + static_cast<long>(part * 13),
                                          units.begin() + static_cast<long>(part * 13 + 13)}));
    return entries;
}

// Sends a name through encoding, gathering and decoding. The entries are gathered in disk order,
// last part first, so the result is right only if each earlier part is put in front of the later
// ones.
std::string LongNameOf(const std::u16string& name)
{
    LongNameUnits units;
    for (const Entry& e : LongEntriesFor(name))
        GatherLongNameEntry(e.data(), units);
    return DecodeLongName(units);
}

// Deletion overwrites the first byte with 0xE5. With no letter known to replace it, the byte goes
// through the character table like the others and comes out as U+00F5.
TEST(DirEntry, DeletedShortNameStartsWithOTilde)
{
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

// GoogleTest finds this by its name and prints the label of a failing row instead of a dump of its
// bytes.
void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.label; }

class LongNames : public ::testing::TestWithParam<LongNameCase> {};

TEST_P(LongNames, DecodeWhole)
{
    EXPECT_EQ(LongNameOf(GetParam().name), GetParam().utf8);
}

// The first three rows sit around the 13 units of one entry: 12 characters plus terminator fill
// it, 13 leave no room for a terminator, 14 need a second entry. U+FF00 is stored as 0x00, 0xFF,
// so a decoder that judged single bytes could take it for an end or for padding.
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

// A long name replaces the short one whole, extension included, so FullName must not add ".JPG"
// once more. The entries carry neither sequence number nor checksum here; telling whose entries
// they are is tested with BelongingLongNameEntries below.
TEST(DirEntry, LongNameGoesWithItsShortEntryOnly)
{
    LongNameUnits units;
    for (const Entry& e : LongEntriesFor(u"Holiday photo.jpg"))
        GatherLongNameEntry(e.data(), units);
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
    // The byte under test is followed by seven spaces of padding, which TrimName takes off again,
    // so one character is left to compare.
    std::uint8_t name[8] = {GetParam().byte, ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(TrimName(DecodeShortName(name)), GetParam().utf8);
}

// The distance between byte and character is not constant: 0x80 gives U+00C0 (64 more) but 0xE0
// gives U+00F0 (16 more), so the rows sample several stretches. 0xE5 is an ordinary byte at this
// level; its meaning as deletion mark belongs to the whole entry.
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
    // The three extension bytes are spaces, so FullName must come out without a dot.
    Entry e = ShortEntryBytes("DCIM       ", 0x10);
    e[20] = 0x01; // high half of the first cluster
    e[26] = 0x05;
    // The size is an unsigned 32-bit field; read as signed, these four bytes would give -1.
    e[28] = 0xFF; e[29] = 0xFF; e[30] = 0xFF; e[31] = 0xFF;
    const ShortEntry fat32 = DecodeShortEntry(e.data(), 32, {});
    EXPECT_EQ(fat32.Name, "DCIM");
    EXPECT_EQ(fat32.FullName(), "DCIM");
    EXPECT_TRUE(fat32.IsDirectory());
    EXPECT_EQ(fat32.FirstCluster, 65536 + 5);
    EXPECT_EQ(fat32.Size, 4294967295); // 4 GiB - 1: a FAT32 file may be that long
    // FAT16 cluster numbers have 16 bits, so bytes 20 and 21 must not count: the same entry gives
    // 5 here and 65541 on FAT32.
    EXPECT_EQ(DecodeShortEntry(e.data(), 16, {}).FirstCluster, 5);
}

// Long-name entries for `name` as written for the short name `name11`: sequence numbers counting
// down from the last-part mark, the short name's checksum in each. `deleted` marks them all.
std::vector<Entry> RunFor(const std::u16string& name, const char* name11, bool deleted)
{
    std::vector<Entry> run = LongEntriesFor(name);
    // Taken over the name with its first letter still in place, as when the file was written.
    // Deletion changes only byte 0 of an entry, so this sum survives in a deleted run and can give
    // the letter back.
    const std::uint8_t sum = ShortNameChecksum(reinterpret_cast<const std::uint8_t*>(name11));
    for (std::size_t i = 0; i < run.size(); ++i) {
        // A live run of two entries gets 0x42, then 0x01. In a deleted one 0xE5 stands over both
        // numbers, so only the checksum and the text still tell what belongs together.
        run[i][0] = deleted ? 0xE5 : static_cast<std::uint8_t>((run.size() - i) | (i == 0 ? 0x40 : 0));
        run[i][13] = sum;
    }
    return run;
}

// The pointers lead into the vector passed in, which must outlive them and must not be changed
// while they are in use.
std::vector<const std::uint8_t*> Pointers(const std::vector<Entry>& entries)
{
    std::vector<const std::uint8_t*> p;
    for (const Entry& e : entries)
        p.push_back(e.data());
    return p;
}

// The checksum is one to one in the first byte, so it always names the lost one.
TEST(DirEntry, ChecksumNamesTheLostFirstByte)
{
    std::uint8_t name[11];
    std::memcpy(name, "IMG_0042JPG", 11);
    // A fixed value pins the algorithm itself; the loop below would also pass with a wrong sum
    // that is merely undone correctly.
    EXPECT_EQ(ShortNameChecksum(name), 0xA3);
    // The counter is an int because a byte would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        name[0] = static_cast<std::uint8_t>(b);
        EXPECT_EQ(FirstByteForChecksum(name, ShortNameChecksum(name)), b);
    }
}

// A row holds a function that builds the run, so the entries are made when the test runs and can
// be damaged first.
struct RunCase {
    const char* label;
    std::function<std::vector<Entry>()> run; // in disk order
    const char* shortName11;                 // as on the card (0xE5 first when deleted)
    // How many entries, counted back from the short entry, are its own.
    std::size_t belonging;
    // The first letter won from the checksum; 0 when the short entry is live or nothing belongs to
    // it.
    std::uint8_t lostFirst;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

class LongNameRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(LongNameRuns, KeepOnlyTheEntriesThatBelongToTheShortEntry)
{
    const std::vector<Entry> run = GetParam().run();
    const Entry shortEntry = ShortEntryBytes(GetParam().shortName11);
    // No row expects 0xAA, so the check below also proves that the function writes a 0 when it
    // finds no letter.
    std::uint8_t lost = 0xAA;
    EXPECT_EQ(BelongingLongNameEntries(Pointers(run), shortEntry.data(), &lost), GetParam().belonging);
    EXPECT_EQ(lost, GetParam().lostFirst);
}

// A live run must agree in checksum, order and completeness or it is dropped whole. For a deleted
// one the checksum alone cannot refuse a stranger, since some first byte fits whatever sum is
// found; the Zebra row therefore has to fail on its text.
INSTANTIATE_TEST_SUITE_P(
    DirEntry, LongNameRuns,
    ::testing::Values(
        RunCase{"LiveRunBelongs", [] { return RunFor(u"Holiday at the sea.jpg", "HOLIDA~1JPG", false); },
                "HOLIDA~1JPG", 2, 0},
        RunCase{"LiveRunOfAnotherShortName", [] { return RunFor(u"Holiday at the sea.jpg", "HOLIDA~2JPG", false); },
                "HOLIDA~1JPG", 0, 0},
        RunCase{"LiveRunOutOfOrder",
                [] {
                    auto r = RunFor(u"Holiday at the sea.jpg", "HOLIDA~1JPG", false);
                    // The numbers now read 0x01, 0x42 while the checksums still agree, so only the
                    // order can give this run away.
                    std::swap(r[0][0], r[1][0]);
                    return r;
                },
                "HOLIDA~1JPG", 0, 0},
        RunCase{"LiveRunWithoutItsLastPart",
                [] {
                    auto r = RunFor(u"Holiday at the sea.jpg", "HOLIDA~1JPG", false);
                    // Removes the entry with the 0x40 mark; the part left over is numbered 1 and
                    // has the right checksum, but the name has no end.
                    r.erase(r.begin());
                    return r;
                },
                "HOLIDA~1JPG", 0, 0},
        RunCase{"DeletedRunSettlesTheLetter", [] { return RunFor(u"img_0042.jpeg", "IMG_0042JPE", true); },
                "\xE5MG_0042JPE", 1, 'I'},
        RunCase{"DeletedRunOfAnotherFile", [] { return RunFor(u"Zebra crossing.jpg", "ZEBRAC~1JPG", true); },
                "\xE5MG_0042JPG", 0, 0},
        RunCase{"DeletedRunWithMixedChecksums",
                [] {
                    auto r = RunFor(u"Holiday at the sea.jpg", "HOLIDA~1JPG", true);
                    // The two parts now disagree. The one still carrying the right sum holds only
                    // "Holiday at th", 13 units without an end, so it cannot stand for the name
                    // either.
                    r[0][13] ^= 1;
                    return r;
                },
                "\xE5OLIDA~1JPG", 0, 0},
        RunCase{"DeletedLeftoverPartInFront",
                [] {
                    auto r = RunFor(u"Older photo with a long name.jpg", "OLDERP~1JPG", true);
                    const auto own = RunFor(u"Holiday at the sea.jpg", "HOLIDA~1JPG", true);
                    // The older name has 32 units and so three parts; its one remaining entry
                    // comes before the two of the sea photo. Its checksum differs from theirs,
                    // which is where the count must stop: 2 of 3.
                    r.erase(r.begin(), r.end() - 1); // only its first part is left
                    r.insert(r.end(), own.begin(), own.end());
                    return r;
                },
                "\xE5OLIDA~1JPG", 2, 'H'},
        // A camera reused the slots of the later parts: what is left is no whole name (its
        // extension is not the short name's).
        RunCase{"DeletedFirstPartAloneFillsItsUnits",
                [] {
                    auto r = RunFor(u"Holiday photo at the sea.jpg", "HOLIDA~1JPG", true);
                    // The 28 units made three parts; the one kept is "Holiday photo", exactly 13
                    // units, which looks like a complete name without terminator.
                    r.erase(r.begin(), r.end() - 1);
                    return r;
                },
                "\xE5OLIDA~1JPG", 0, 0},
        RunCase{"LiveShortEntryAfterDeletedRun", [] { return RunFor(u"Holiday at the sea.jpg", "HOLIDA~1JPG", true); },
                "HOLIDA~1JPG", 0, 0}),
    [](const auto& p) { return std::string(p.param.label); });

// A directory made of entries in disk order, ended by an end mark.
std::vector<std::uint8_t> Directory(const std::vector<Entry>& entries)
{
    std::vector<std::uint8_t> data;
    for (const Entry& e : entries)
        data.insert(data.end(), e.begin(), e.end());
    // Adds four zeroed entries; a first byte of 0 is the end mark of a FAT directory.
    data.resize(data.size() + 32 * 4, 0);
    return data;
}

struct LetterCase {
    const char* label;
    std::function<std::vector<Entry>()> entries;
    // Counts long-name entries too, since LostFirstBytes gives one byte for each entry of the
    // directory.
    std::size_t index; // the deleted entry looked at
    std::uint8_t letter;
};

void PrintTo(const LetterCase& c, std::ostream* os) { *os << c.label; }

class LostFirstLetter : public ::testing::TestWithParam<LetterCase> {};

TEST_P(LostFirstLetter, ComesFromTheFolderWhereItIsSettled)
{
    const std::vector<Entry> entries = GetParam().entries();
    const std::vector<std::uint8_t> lost = LostFirstBytes(Directory(entries));
    // Stops the test before the lines below index past the end of a result that is too short.
    ASSERT_GT(lost.size(), GetParam().index);
    EXPECT_EQ(lost[GetParam().index], GetParam().letter);
    if (GetParam().letter != 0) {
        // Handing the letter in must change only the name; the entry still counts as deleted,
        // because its byte on the card is still 0xE5.
        const ShortEntry e = DecodeShortEntry(entries[GetParam().index].data(), 32, {}, lost[GetParam().index]);
        EXPECT_TRUE(e.Deleted());
        // The cast is needed where char is signed; it makes both sides unsigned bytes.
        EXPECT_EQ(static_cast<std::uint8_t>(e.Name[0]), GetParam().letter);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DirEntry, LostFirstLetter,
    ::testing::Values(
        LetterCase{"LiveSibling", [] { return std::vector<Entry>{ShortEntryBytes("IMG_0002JPG"), ShortEntryBytes("\xE5MG_0001JPG")}; },
                   1, 'I'},
        LetterCase{"LiveSiblingAfterIt", [] { return std::vector<Entry>{ShortEntryBytes("\xE5SC_0001JPG"), ShortEntryBytes("DSC_0102JPG")}; },
                   0, 'D'},
        LetterCase{"NothingSettlesIt", [] { return std::vector<Entry>{ShortEntryBytes("\xE5MG_0001JPG"), ShortEntryBytes("\xE5MG_0002JPG")}; },
                   0, 0},
        LetterCase{"SiblingsDisagree",
                   [] { return std::vector<Entry>{ShortEntryBytes("IMG_0002JPG"), ShortEntryBytes("XMG_0003JPG"), ShortEntryBytes("\xE5MG_0001JPG")}; },
                   2, 0},
        LetterCase{"OtherPatternOnly",
                   [] { return std::vector<Entry>{ShortEntryBytes("DSC_0002JPG"), ShortEntryBytes("\xE5MG_0001JPG")}; }, 1, 0},
        LetterCase{"NotACameraName",
                   [] { return std::vector<Entry>{ShortEntryBytes("ROOTPIC JPG"), ShortEntryBytes("\xE5OOTPIC JPG")}; }, 1, 0},
        LetterCase{"DeletedLongNameCutShortLeavesTheCameraName",
                   [] {
                       std::vector<Entry> e{ShortEntryBytes("IMG_0002JPG")};
                       // The 25 units make two parts, of which only "IMG_0001 on t" is kept. It
                       // cannot be accepted as a long name, so the letter has to come from the
                       // live IMG_0002.
                       std::vector<Entry> run = RunFor(u"IMG_0001 on the beach.jpg", "IMG_0001JPG", true);
                       e.push_back(run.back()); // the first part, 13 units, no end
                       e.push_back(ShortEntryBytes("\xE5MG_0001JPG"));
                       return e;
                   },
                   2, 'I'},
        LetterCase{"DeletedLongNameSettlesItsSibling",
                   [] {
                       // The letter travels in two steps: the checksum of the long name gives
                       // entry 1 its I, and entry 1 then serves as the neighbour that settles
                       // entry 2. The name has 13 units, hence a single long-name entry at index
                       // 0.
                       std::vector<Entry> e = RunFor(u"img_0007.jpeg", "IMG_0007JPE", true);
                       e.push_back(ShortEntryBytes("\xE5MG_0007JPE"));
                       e.push_back(ShortEntryBytes("\xE5MG_0008JPG"));
                       return e;
                   },
                   2, 'I'}),
    [](const auto& p) { return std::string(p.param.label); });

struct CaseFlagCase {
    const char* label;
    const char* name11;
    // 0x08 lowers the base name and 0x10 the extension.
    std::uint8_t flags; // byte 12
    // 0 means that the letter is not known, and the mark's own character is shown instead.
    std::uint8_t lostFirstByte;
    bool withLongName;
    const char* fullName;
};

void PrintTo(const CaseFlagCase& c, std::ostream* os) { *os << c.label; }

class LowerCaseFlags : public ::testing::TestWithParam<CaseFlagCase> {};

TEST_P(LowerCaseFlags, LowerTheNameAsTheSystemThatWroteItShowsIt)
{
    const CaseFlagCase& row = GetParam();
    Entry e = ShortEntryBytes(row.name11);
    e[DIR_NTRes] = row.flags;
    LongNameUnits longName;
    // Without a long name the units stay empty and the short name is used, flags and all.
    if (row.withLongName)
        for (const Entry& part : LongEntriesFor(u"Holiday.JPG"))
            GatherLongNameEntry(part.data(), longName);
    EXPECT_EQ(DecodeShortEntry(e.data(), 32, longName, row.lostFirstByte).FullName(), row.fullName);
}

INSTANTIATE_TEST_SUITE_P(
    DirEntry, LowerCaseFlags,
    ::testing::Values(CaseFlagCase{"NoFlags", "IMG_0029JPG", 0x00, 0, false, "IMG_0029.JPG"},
                      CaseFlagCase{"BaseAndExtension", "IMG_0029JPG", 0x18, 0, false, "img_0029.jpg"},
                      CaseFlagCase{"BaseOnly", "IMG_0029JPG", 0x08, 0, false, "img_0029.JPG"},
                      CaseFlagCase{"ExtensionOnly", "IMG_0029JPG", 0x10, 0, false, "IMG_0029.jpg"},
                      CaseFlagCase{"OtherBitsAreNotCase", "IMG_0029JPG", 0xE7, 0, false, "IMG_0029.JPG"},
                      CaseFlagCase{"DeletedWithItsLetterFound", "\xE5MG_0029JPG", 0x18, 'I', false, "img_0029.jpg"},
                      CaseFlagCase{"DeletedWithItsLetterLost", "\xE5MG_0029JPG", 0x18, 0, false, "\u00F5mg_0029.jpg"},
                      CaseFlagCase{"CodePageLettersStay", "\x80\x81" "B     TXT", 0x18, 0, false, "\u00C0\u00C1b.txt"},
                      CaseFlagCase{"ALongNameStandsAsWritten", "HOLIDAY JPG", 0x18, 0, true, "Holiday.JPG"}),
    [](const auto& p) { return std::string(p.param.label); });

struct CameraCase {
    const char* label;
    const char* name8; // the first byte is lost
    // Maker, folder and Exif colour space, where 1 is sRGB, 0xFFFF is uncalibrated, which cameras
    // write for Adobe RGB, and 0 is unknown.
    CameraHints hints;
    std::uint8_t letter;
};

void PrintTo(const CameraCase& c, std::ostream* os) { *os << c.label; }

class CameraPrefix : public ::testing::TestWithParam<CameraCase> {};

TEST_P(CameraPrefix, GivesTheLetterOnlyWhenOnePrefixOfTheMakerFits)
{
    const CameraCase& row = GetParam();
    EXPECT_EQ(CameraFirstLetter(reinterpret_cast<const std::uint8_t*>(row.name8), row.hints), row.letter);
}

// With the colour space unknown, both IMG_ and _MG_ fit a Canon name, so no letter is given. Nikon
// needs no colour space, since DSC_ and _DSC differ in the bytes that are left. In the Olympus
// name C15 is December 15, the month as a hex digit. A maker that is known but does not fit is not
// overruled by the folder, as the Leica row shows.
INSTANTIATE_TEST_SUITE_P(
    DirEntry, CameraPrefix,
    ::testing::Values(
        CameraCase{"CanonInSrgb", "\xE5MG_0001", {"Canon", "100CANON", 1}, 'I'},
        CameraCase{"CanonInAdobeRgb", "\xE5MG_0001", {"Canon", "100CANON", 0xFFFF}, '_'},
        CameraCase{"CanonColourSpaceUnknownFitsTwo", "\xE5MG_0001", {"Canon", "100CANON", 0}, 0},
        CameraCase{"NikonByItsMake", "\xE5SC_0104", {"NIKON CORPORATION", "", 0}, 'D'},
        CameraCase{"NikonByItsFolder", "\xE5SC_0104", {"", "100NIKON", 0}, 'D'},
        CameraCase{"NikonAdobeRgb", "\xE5" "DSC0104", {"NIKON CORPORATION", "100NIKON", 0}, '_'},
        CameraCase{"NikonCoolpix", "\xE5SCN0007", {"NIKON", "100NIKON", 1}, 'D'},
        CameraCase{"SonyByItsFolder", "\xE5SC01234", {"", "100MSDCF", 0}, 'D'},
        CameraCase{"Fujifilm", "\xE5SCF0001", {"FUJIFILM", "100_FUJI", 1}, 'D'},
        CameraCase{"OlympusMonthAndDay", "\xE5""C150001", {"OLYMPUS CORPORATION", "100OLYMP", 1}, 'P'},
        CameraCase{"GoPro", "\xE5OPR0042", {"GoPro", "100GOPRO", 0}, 'G'},
        CameraCase{"DjiByItsFolder", "\xE5JI_0042", {"", "100MEDIA", 0}, 'D'},
        CameraCase{"NoPrefixOfThatMakerFits", "\xE5SC_0001", {"Canon", "100CANON", 1}, 0},
        CameraCase{"TheMakeWinsOverTheFolder", "\xE5MG_0001", {"Leica Camera AG", "100CANON", 1}, 0},
        CameraCase{"NotADcfFolder", "\xE5MG_0001", {"", "PHOTOS", 1}, 0},
        CameraCase{"NoMakeNoFolder", "\xE5MG_0001", {"", "", 1}, 0},
        CameraCase{"NotFourDigits", "\xE5MG_00A1", {"Canon", "100CANON", 1}, 0}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(DirEntry, WriteTimeIsTheLocalTimeMtoolsKeptFromTheFile)
{
    // mcopy -m keeps the file's own modification time, stored as FAT stores it: local, two-second steps.
    testing::TempDir dir;
    const auto file = dir / "IMG_0001.JPG";
    testing::WriteFileBytes(file, {1, 2, 3});
    // Set after the bytes are written, since writing would renew the time, and before mcopy reads
    // it.
    testing::SetLocalFileTime(file, 2019, 7, 14, 10, 23, 47);
    testing::CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16});
    // The image must exist by now; "::" is mtools' name for the image given with -i.
    testing::RunProgram({"mcopy", "-m", "-i", (dir / "card.img").string(), file.string(), "::/IMG_0001.JPG"});
    const std::vector<std::uint8_t> image = card.ReadImage();
    const std::string name = "IMG_0001JPG";
    // A short entry starts with its 11 name bytes, so the place where they are found is the start
    // of the entry. The file's own three bytes cannot match.
    const auto at = std::search(image.begin(), image.end(), name.begin(), name.end());
    ASSERT_NE(at, image.end());
    const ShortEntry e = DecodeShortEntry(&*at, 16, {});
    ASSERT_TRUE(e.Modified.has_value());
    EXPECT_EQ(*e.Modified, (Timestamp{2019, 7, 14, 10, 23, 46, 0, {}})); // 47 s kept as 46
}

TEST(DirEntry, DirectoryClusterTellsEntriesFromPhotoBytes)
{
    // The 22 units of this name take two entries, so with the two short ones added below IMG_0002
    // is entry 3, which is what the offsets 32 * 3 rely on.
    std::vector<Entry> entries = RunFor(u"Holiday at the sea.jpg", "HOLIDA~1JPG", true);
    entries.push_back(ShortEntryBytes("\xE5OLIDA~1JPG"));
    entries.push_back(ShortEntryBytes("IMG_0002JPG"));
    std::vector<std::uint8_t> dir = Directory(entries);
    dir.resize(4096, 0);
    EXPECT_TRUE(IsDirectoryCluster(dir.data(), dir.size(), 1000));

    std::vector<std::uint8_t> photo(4096, 0);
    const std::uint8_t jfif[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01};
    std::memcpy(photo.data(), jfif, sizeof jfif);
    // A fixed pattern instead of random bytes, so that a failure can be repeated.
    for (std::size_t i = sizeof jfif; i < photo.size(); ++i)
        photo[i] = static_cast<std::uint8_t>(i * 131 + 7);
    EXPECT_FALSE(IsDirectoryCluster(photo.data(), photo.size(), 1000));
    // The temporary vector lives until the end of the full expression, so its data is still there
    // during the call.
    EXPECT_FALSE(IsDirectoryCluster(std::vector<std::uint8_t>(4096, 0).data(), 4096, 1000)) << "an empty cluster";
    // Differs from the accepted directory in two bytes only, so a refusal can come from nothing
    // but the cluster number: 0xFFFF is 65535, against a limit of 1000.
    std::vector<std::uint8_t> farCluster = dir;
    farCluster[32 * 3 + 26] = 0xFF; // IMG_0002's first cluster far beyond the volume
    farCluster[32 * 3 + 27] = 0xFF;
    EXPECT_FALSE(IsDirectoryCluster(farCluster.data(), farCluster.size(), 1000));
}

TEST(DirEntry, AttributeBits)
{
    EXPECT_EQ(AttributeBits(0x10), "00010000");
    EXPECT_EQ(AttributeBits(0x20), "00100000");
    // The highest bit is written first, so index 3 is bit 4, 0x10, the directory attribute.
    EXPECT_EQ(AttributeBits(0x30)[3], '1');
    EXPECT_EQ(AttributeBits(0x20)[3], '0');
    EXPECT_EQ(AttributeBits(0xFF), "11111111");
}

} // namespace
} // namespace vellimar
