/*
 * Turns sector 0, and what it points to, into one list of partitions. ReadPartitionTable first
 * asks LooksLikeMbr; a protective slot then sends it to the GPT, otherwise the primary slots are
 * listed before the logical ones ReadLogical finds. Both kinds of table pass through Add, which
 * drops unusable entries and caps the list. A GPT attempt writes to the table only after both
 * checksums hold, so ReadGpt can try one header after another on the same table.
 */
#include "filesystems/PartitionTable.h"

#include "volume/Bytes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace vellimar {

namespace {

// Four entries of 16 bytes fill bytes 446 to 509, right up to the signature at 510.
constexpr std::size_t MbrEntries = 446;
constexpr std::size_t MbrEntryBytes = 16;
constexpr std::uint8_t ProtectiveType = 0xEE;
// Largest GPT entry array read (the usual one is 128 entries of 128 bytes, 16 KiB).
constexpr std::uint64_t MaxGptArrayBytes = 1024 * 1024;

bool IsExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The basic data partition's type GUID as it is stored (its first three fields little-endian).
constexpr std::array<std::uint8_t, 16> BasicDataGuid = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Sector numbers are widened from the 32 bits on disk, so multiplying them by 512 later cannot
// overflow.
struct MbrSlot {
    std::uint8_t Status;
    std::uint8_t Type;
    std::uint64_t Lba;
    std::uint64_t Count;
};

// `sector` must hold 512 bytes and `i` run from 0 to 3. Slot 1 starts at byte 462, with its type
// at 466, its first sector at 470 and its count at 474.
MbrSlot SlotOf(const std::uint8_t* sector, int i)
{
    const std::uint8_t* e = sector + MbrEntries + static_cast<std::size_t>(i) * MbrEntryBytes;
    return {e[0], e[4], bytes::Le32(e + 8), bytes::Le32(e + 12)};
}

bool HasSignature(const std::uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// Adds a partition of `count` sectors from byte `first`, unless it is empty or starts past the end.
void Add(PartitionTable& table, int number, std::uint64_t first, std::uint64_t bytes, std::uint8_t type,
         bool basic, std::uint64_t mediumBytes)
{
    // With the medium's size unknown (0), the start is not checked against it. A partition that
    // starts inside the medium but ends beyond it is kept, with the size its table gives.
    if (bytes == 0 || first == 0 || (mediumBytes != 0 && first >= mediumBytes) ||
        table.Partitions.size() >= MaxPartitions)
        return;
    table.Partitions.push_back({number, first, bytes, type, basic});
}

// The logical partitions of the extended partition at sector `extStart`: each extended boot record
// names one, and the next record relative to the extended partition's start.
void ReadLogical(const ReadMedium& read, std::uint64_t extStart, std::uint64_t mediumBytes, PartitionTable& table)
{
    std::array<std::uint8_t, 512> ebr{};
    std::set<std::uint64_t> seen;
    std::uint64_t at = extStart;
    int number = 5;
    // A record visited before ends the walk, so a chain that loops stops. The number of records is
    // limited too, since empty ones add nothing to the list.
    while (seen.insert(at).second && seen.size() <= MaxPartitions) {
        if ((mediumBytes != 0 && at * 512 >= mediumBytes) || !read(at * 512, ebr.data(), ebr.size()) ||
            !HasSignature(ebr.data()))
            return;
        const MbrSlot logical = SlotOf(ebr.data(), 0);
        const MbrSlot next = SlotOf(ebr.data(), 1);
        // The partition counts from its own record, the next record from `extStart`. With extStart
        // 2048, a logical Lba of 63 starts at sector 2111 and a next Lba of 10000 leads to sector
        // 12048. The number advances even where Add drops the entry.
        if (logical.Type != 0 && logical.Count != 0)
            Add(table, number++, (at + logical.Lba) * 512, logical.Count * 512, logical.Type, false, mediumBytes);
        if (!IsExtended(next.Type) || next.Lba == 0)
            return;
        at = extStart + next.Lba;
    }
}

bool ReadGptAt(const ReadMedium& read, std::uint64_t headerLba, std::uint32_t sectorSize, std::uint64_t mediumBytes,
               PartitionTable& table)
{
    std::vector<std::uint8_t> header(sectorSize, 0);
    if (!read(headerLba * sectorSize, header.data(), header.size()) || std::memcmp(header.data(), "EFI PART", 8) != 0)
        return false;
    const std::uint32_t headerSize = bytes::Le32(header.data() + 12);
    // 92 bytes cover the fields read below, up to the entries' checksum at 88; the upper limit
    // keeps the checksum run inside the buffer.
    if (headerSize < 92 || headerSize > sectorSize)
        return false;
    const std::uint32_t headerCrc = bytes::Le32(header.data() + 16);
    // The header's checksum is computed with its own field as zero, so the stored value is taken
    // out first.
    std::memset(header.data() + 16, 0, 4);
    if (Crc32(header.data(), headerSize) != headerCrc)
        return false;
    const std::uint64_t entriesLba = bytes::Le64(header.data() + 72);
    const std::uint32_t entryCount = bytes::Le32(header.data() + 80);
    const std::uint32_t entrySize = bytes::Le32(header.data() + 84);
    // These limits bound the allocation and keep the byte offset within 64 bits: 2^40 sectors of
    // 4096 bytes are 2^52 bytes.
    if (entrySize < 128 || entrySize > 4096 || entrySize % 8 != 0 || entryCount == 0 ||
        static_cast<std::uint64_t>(entryCount) * entrySize > MaxGptArrayBytes || entriesLba > (std::uint64_t{1} << 40))
        return false;
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(entryCount) * entrySize, 0);
    if (!read(entriesLba * sectorSize, entries.data(), entries.size()) ||
        Crc32(entries.data(), entries.size()) != bytes::Le32(header.data() + 88))
        return false;
    table.Kind = TableKind::Gpt;
    table.SectorSize = sectorSize;
    for (std::uint32_t i = 0; i < entryCount; ++i) {
        const std::uint8_t* e = entries.data() + static_cast<std::size_t>(i) * entrySize;
        static const std::array<std::uint8_t, 16> unused{};
        if (std::memcmp(e, unused.data(), 16) == 0)
            continue;
        const std::uint64_t first = bytes::Le64(e + 32);
        const std::uint64_t last = bytes::Le64(e + 40);
        // `last` is inclusive: sectors 2048 to 4095 of 512 bytes are 2048 sectors, 1 MiB long and
        // starting at 1 MiB.
        if (last < first || last >= (std::uint64_t{1} << 48) / sectorSize)
            continue;
        const bool basic = std::memcmp(e, BasicDataGuid.data(), 16) == 0;
        // The number is the entry's place in the array, so skipped entries leave gaps in the
        // numbering.
        Add(table, static_cast<int>(i) + 1, first * sectorSize, (last - first + 1) * sectorSize, 0, basic, mediumBytes);
    }
    return true;
}

bool ReadGpt(const ReadMedium& read, std::uint64_t mediumBytes, PartitionTable& table)
{
    // The sector size is not known beforehand, and it decides where LBA 1 lies: at byte 512 or at
    // byte 4096.
    for (const std::uint32_t size : {512u, 4096u}) {
        if (ReadGptAt(read, 1, size, mediumBytes, table))
            return true;
        // The primary header or its entries are damaged: the backup lies in the last sector.
        if (mediumBytes >= 2 * size && ReadGptAt(read, mediumBytes / size - 1, size, mediumBytes, table))
            return true;
    }
    return false;
}

} // namespace

bool LooksLikeMbr(const std::uint8_t* sector, std::size_t size)
{
    if (size < 512 || !HasSignature(sector))
        return false;
    bool used = false;
    for (int i = 0; i < 4; ++i) {
        const MbrSlot slot = SlotOf(sector, i);
        if (slot.Status != 0 && slot.Status != 0x80)
            return false;
        if (slot.Type != 0 && (slot.Lba == 0 || slot.Count == 0) && slot.Type != ProtectiveType)
            return false;
        used = used || (slot.Type != 0 && slot.Count != 0);
    }
    return used;
}

PartitionTable ReadPartitionTable(const ReadMedium& read, std::uint64_t mediumBytes)
{
    PartitionTable table;
    std::array<std::uint8_t, 512> mbr{};
    if (!read(0, mbr.data(), mbr.size()) || !LooksLikeMbr(mbr.data(), mbr.size()))
        return table;
    for (int i = 0; i < 4; ++i) {
        if (SlotOf(mbr.data(), i).Type == ProtectiveType) {
            if (ReadGpt(read, mediumBytes, table))
                return table;
            // A protective entry without a valid GPT yields Kind None and an empty list, rather
            // than being listed as a partition itself.
            table = PartitionTable{};
            return table;
        }
    }
    table.Kind = TableKind::Mbr;
    for (int i = 0; i < 4; ++i) {
        const MbrSlot slot = SlotOf(mbr.data(), i);
        if (IsExtended(slot.Type))
            continue;
        if (slot.Type != 0)
            Add(table, i + 1, slot.Lba * 512, slot.Count * 512, slot.Type, false, mediumBytes);
    }
    // Logical partitions are added after the primaries, so numbers rise from 1-4 to 5 on,
    // whichever slot is the extended one.
    for (int i = 0; i < 4; ++i) {
        const MbrSlot slot = SlotOf(mbr.data(), i);
        if (IsExtended(slot.Type) && slot.Lba != 0) {
            ReadLogical(read, slot.Lba, mediumBytes, table);
            break; // an MBR holds one extended partition
        }
    }
    return table;
}

// Works a byte at a time from a table built on the first call. The ASCII digits 123456789 give
// 0xCBF43926; no bytes give 0.
std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t size)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

} // namespace vellimar
