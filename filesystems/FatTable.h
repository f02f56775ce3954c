// How a volume holds its allocation table. A small table is held whole, its bytes in the volume's
// FatImage. A large one (a FAT32 table of hundreds of megabytes) is held as what the scans need of
// every cluster: a bit that says free or not (FAT32; exFAT has its own bitmap), with the entries
// themselves read from the card when a chain is followed, through a bounded cache of its sectors.
//
// Every copy of the table is read from: a sector that the copy in use cannot give is taken from
// the next copy, sector by sector, and a sector no copy gives is unknown. The entries in it are
// neither free nor in use: a chain through one is not known past it.
#pragma once

#include <cstdint>
#include <vector>

namespace vellimar {

class Volume;

// Where the copies of a table lie and how its entries are told apart.
struct TableLayout {
    std::vector<std::int64_t> CopyStarts; // first sector of each copy, the copy in use first
    std::int64_t Bytes = 0;               // bytes of one copy that are read (whole sectors)
    std::int64_t SectorSize = 0;
    // FAT32: a free bit is kept for every entry (an entry of 0 once its top four bits are masked).
    bool FreeBits = false;
};

// Tables of at most this many bytes are held whole: every FAT12 and FAT16 table, and FAT32 up to
// cards of about 128 GB at 32 KiB clusters, for which the whole table costs less than the rest of
// a scan.
constexpr std::int64_t DefaultWholeTableBytes = std::int64_t{16} << 20;

class FatTable {
public:
    // Reads the table of `layout`: into `image` when it is at most `wholeBytes`, else as bits.
    // False when no sector of it can be read from any copy, or when memory for it cannot be had.
    bool Load(Volume& volume, const TableLayout& layout, std::int64_t wholeBytes, std::vector<std::uint8_t>& image);
    void Clear();
    // Holds a table of `bytes` bytes, every entry free, as bits (the old table of a card formatted
    // again: nothing of it is on the card to be read). A free bit for every entry when `freeBits`.
    // False, the table cleared, when the memory cannot be had.
    bool HoldFree(std::int64_t bytes, bool freeBits);

    // Held as bits: its entries are read on demand.
    bool OnDemand() const { return onDemand_; }
    std::int64_t Bytes() const { return layout_.Bytes; }
    bool HasFreeBits() const { return !free_.empty(); }
    // The free bit of entry `n` (OnDemand and HasFreeBits; n inside the table).
    bool FreeBit(std::int64_t n) const
    {
        return (free_[static_cast<std::size_t>(n >> 6)] >> (n & 63) & 1) != 0;
    }

    // The `count` bytes at byte `offset` of an on-demand table, read from the card if need be;
    // null when a sector of them is unknown (or the read of the volume fails). Valid until the
    // next call. `count` is at most 4, and the bytes never cross a 4-byte boundary.
    const std::uint8_t* EntryBytes(Volume& volume, std::int64_t offset, std::int64_t count);

    // Whether bytes [from, to] of the table lie in sectors some copy gave.
    bool Known(std::int64_t from, std::int64_t to) const;
    // Sectors of the table that no copy gave.
    std::int64_t UnknownSectors() const { return unknownCount_; }

    // No copy of the table survives: every entry reads as free, none as unknown.
    void Forget();

private:
    struct Block {
        std::int64_t Index = -1;
        std::uint64_t Used = 0;
        std::vector<std::uint8_t> Bytes;
    };

    void MarkUnknown(std::int64_t firstSector, std::int64_t count);
    bool ReadStretch(Volume& volume, std::int64_t firstSector, std::int64_t sectors, std::uint8_t* out);
    bool LoadBits(Volume& volume);
    Block* BlockOf(Volume& volume, std::int64_t index);

    TableLayout layout_;
    bool onDemand_ = false;
    bool forgotten_ = false;
    std::vector<std::uint64_t> free_;
    std::vector<bool> unknown_; // by sector of the table; empty while none is unknown
    std::int64_t unknownCount_ = 0;
    std::vector<Block> cache_;
    std::vector<std::int32_t> slotOf_; // by block of the table: its slot in cache_, or -1
    std::uint64_t clock_ = 0;
};

} // namespace vellimar
