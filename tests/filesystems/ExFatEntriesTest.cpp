// exFAT entry sets read from bytes: what makes a set whole, malformed or damaged.
#include "filesystems/exfat/ExFatEntries.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vellimar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, as exFAT stores its numbers, so 5000 (0x1388) becomes 88 13. Both at
// and at + 1 must lie inside b.
void Put16(Bytes& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A live set for `name` (UTF-16 units), first cluster 9, 5000 bytes, NoFatChain, checksum set.
Bytes MakeSet(const std::u16string& name)
{
    // Rounds up, as a name entry holds 15 units: 5 units give one entry, 15 still one, 16 two.
    const std::size_t nameEntries = (name.size() + 14) / 15;
    Bytes b((2 + nameEntries) * 32, 0);
    b[0] = exfat::TypeFile;
    // Counts the entries after the first: the stream entry and the name entries. A.JPG gives 2,
    // for a set of three entries.
    b[exfat::FileSecondaryCount] = static_cast<std::uint8_t>(1 + nameEntries);
    Put16(b, exfat::FileAttributes, 0x20);
    std::uint8_t* stream = b.data() + 32;
    stream[0] = exfat::TypeStream;
    stream[exfat::StreamFlags] = 0x03;
    stream[exfat::StreamNameLength] = static_cast<std::uint8_t>(name.size());
    b[32 + exfat::StreamFirstCluster] = 9;
    Put16(b, 32 + exfat::StreamDataLength, 5000);
    for (std::size_t k = 0; k < nameEntries; ++k) {
        b[(2 + k) * 32] = exfat::TypeFileName;
        // Stops at the entry's 15 units or at the end of the name, leaving the rest of the last
        // entry zero. For k = 1 the first unit is name[15], stored at byte 98.
        for (std::size_t u = 0; u < 15 && k * 15 + u < name.size(); ++u)
            Put16(b, (2 + k) * 32 + 2 + 2 * u, name[k * 15 + u]);
    }
    // Comes last because the sum covers the fields written above; anything changed afterwards
    // leaves it stale, which the checksum cases rely on.
    Put16(b, exfat::FileSetChecksum, exfat::SetChecksum(b.data(), 2 + nameEntries, false));
    return b;
}

void Delete(Bytes& b)
{
    // Clears the top bit of the type byte of each 32-byte entry, so 0x85 becomes 0x05. The stored
    // checksum is left alone.
    for (std::size_t at = 0; at < b.size(); at += 32)
        b[at] &= 0x7F;
}

// Edit changes a finished set in place, after its checksum was stored. Name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct SetCase {
    const char* Name;
    std::function<void(Bytes&)> Edit;
    exfat::SetStatus Expected;
};
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.Name; }

class EntrySets : public ::testing::TestWithParam<SetCase> {};

TEST_P(EntrySets, Status)
{
    // Five units make three entries in 96 bytes: file at 0, stream at 32, name at 64. The offsets
    // in the cases depend on this layout.
    Bytes b = MakeSet(u"A.JPG");
    GetParam().Edit(b);
    exfat::EntrySet set;
    EXPECT_EQ(exfat::ReadEntrySet(b.data(), b.size(), set), GetParam().Expected);
}

// The malformed cases each break one structural rule. A name length of 16 needs two name entries
// where the set has one, and a secondary count of 3 asks for 128 bytes of a 96-byte buffer.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntrySets,
    ::testing::Values(
        SetCase{"live", [](Bytes&) {}, exfat::SetStatus::Whole},
        // Deleting clears the in-use bits and keeps the checksum of the live set.
        SetCase{"deleted", Delete, exfat::SetStatus::Whole},
        SetCase{"deleted_with_a_changed_name",
                [](Bytes& b) {
                    Delete(b);
                    b[2 * 32 + 2] = 'B';
                },
                exfat::SetStatus::BadChecksum},
        SetCase{"deleted_with_a_changed_size",
                [](Bytes& b) {
                    Delete(b);
                    // Turns 5000 into 5001, a size that is still plausible, so only the checksum
                    // can tell.
                    b[32 + exfat::StreamDataLength] ^= 1;
                },
                exfat::SetStatus::BadChecksum},
        SetCase{"live_set_with_one_deleted_entry", [](Bytes& b) { b[2 * 32] &= 0x7F; }, exfat::SetStatus::Malformed},
        SetCase{"deleted_set_with_one_live_entry",
                [](Bytes& b) {
                    Delete(b);
                    b[32] |= 0x80;
                },
                exfat::SetStatus::Malformed},
        SetCase{"one_secondary_only", [](Bytes& b) { b[exfat::FileSecondaryCount] = 1; }, exfat::SetStatus::Malformed},
        SetCase{"no_stream_first", [](Bytes& b) { b[32] = exfat::TypeFileName; }, exfat::SetStatus::Malformed},
        SetCase{"name_of_no_length", [](Bytes& b) { b[32 + exfat::StreamNameLength] = 0; },
                exfat::SetStatus::Malformed},
        SetCase{"name_longer_than_its_entries", [](Bytes& b) { b[32 + exfat::StreamNameLength] = 16; },
                exfat::SetStatus::Malformed},
        SetCase{"set_past_the_folder_end", [](Bytes& b) { b[exfat::FileSecondaryCount] = 3; },
                exfat::SetStatus::Malformed},
        SetCase{"volume_label_entry", [](Bytes& b) { b[0] = 0x83; }, exfat::SetStatus::NotASet},
        SetCase{"unused_entry", [](Bytes& b) { b[0] = 0x00; }, exfat::SetStatus::NotASet}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST(EntrySets, NameFieldsAndLongNames)
{
    // 40 units over three name entries, non-ASCII and a character outside the BMP.
    const std::u16string name = u"\u00C6r\u00F8sk\u00F8bing \U0001F4F7 Sommer am Meer, lange Stra\u00DFe.JPEG";
    Bytes b = MakeSet(name);
    Delete(b);
    exfat::EntrySet set;
    ASSERT_EQ(exfat::ReadEntrySet(b.data(), b.size(), set), exfat::SetStatus::Whole);
    // The surrogate pair in the UTF-16 name must come out as one character, not two.
    EXPECT_EQ(set.Name, "\u00C6r\u00F8sk\u00F8bing \U0001F4F7 Sommer am Meer, lange Stra\u00DFe.JPEG");
    EXPECT_TRUE(set.Deleted);
    EXPECT_FALSE(set.Directory);
    EXPECT_TRUE(set.NoFatChain);
    EXPECT_EQ(set.FirstCluster, 9u);
    EXPECT_EQ(set.DataLength, 5000u);
    // The name's 47 units need (47 + 14) / 15 = 4 name entries, so the set spans 6 with its file
    // and stream entries.
    EXPECT_EQ(set.Entries, 2 + (name.size() + 14) / 15);
}

} // namespace
} // namespace vellimar
