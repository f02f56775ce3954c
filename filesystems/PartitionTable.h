// The partition table of a whole card (an image of the card, or the card's disk device rather than
// its partition): an MBR with its primary and extended partitions, or a GPT. Pure over the bytes the
// caller reads; nothing here knows a file system. Every count and offset the table gives is bounded
// before it drives a loop or an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vellimar {

// Reads `count` bytes at byte `offset` of the medium into `out` (zero-filled where nothing was
// delivered); false when the read failed.
using ReadMedium = std::function<bool(std::uint64_t offset, std::uint8_t* out, std::size_t count)>;

enum class TableKind { None, Mbr, Gpt };

struct PartitionEntry {
    int Number = 0;              // as the system numbers it: MBR 1-4 primary, 5 on logical; GPT 1 on
    std::uint64_t FirstByte = 0; // on the medium
    std::uint64_t Bytes = 0;     // as the table gives it (it may run past the medium's end)
    std::uint8_t MbrType = 0;    // the MBR's type byte; 0 on GPT
    bool BasicData = false;      // GPT: the type every FAT and exFAT card partition carries
};

struct PartitionTable {
    TableKind Kind = TableKind::None;
    std::uint32_t SectorSize = 512; // the sector the table counts in
    std::vector<PartitionEntry> Partitions; // in number order
};

// At most this many partitions are read (GPT entries, logical partitions of an extended one).
constexpr std::size_t MaxPartitions = 128;

// Whether the sector looks like an MBR: the boot signature and four entries whose status bytes are
// 0 or 0x80, at least one of them used. A FAT or exFAT boot sector passes this too; callers ask
// that question first.
bool LooksLikeMbr(const std::uint8_t* sector, std::size_t size);

// Reads the table of the medium of `mediumBytes` bytes (0: unknown). Sector 0 is read as an MBR; a
// protective MBR (type 0xEE) leads to the GPT at LBA 1, of 512- or 4096-byte sectors, whose header
// and entry array must pass their CRC-32 checks (else the backup header at the medium's last
// sector is tried). Entries of no size, or that start past the medium's end, are dropped.
PartitionTable ReadPartitionTable(const ReadMedium& read, std::uint64_t mediumBytes);

// The CRC-32 the GPT uses (that of zlib and Ethernet).
std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t size);

} // namespace vellimar
