#include "filesystems/FatTable.h"

#include "filesystems/Volume.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <new>

namespace vellimar {

namespace {

// An on-demand table is read at load in pieces of this size (for its free bits), and cached
// afterwards in blocks of BlockBytes, at most CacheBlocks of them: a chain followed on a large
// card reads the few blocks its entries lie in.
constexpr std::int64_t ChunkBytes = std::int64_t{4} << 20;
constexpr std::int64_t BlockBytes = std::int64_t{64} << 10;
constexpr std::size_t CacheBlocks = 64;

} // namespace

void FatTable::Clear()
{
    layout_ = {};
    onDemand_ = false;
    forgotten_ = false;
    free_.clear();
    free_.shrink_to_fit();
    unknown_.clear();
    unknownCount_ = 0;
    cache_.clear();
    slotOf_.clear();
    clock_ = 0;
}

bool FatTable::HoldFree(std::int64_t bytes, bool freeBits)
{
    Clear();
    if (bytes <= 0)
        return false;
    try {
        if (freeBits)
            free_.assign(static_cast<std::size_t>((bytes / 4 + 63) / 64), ~std::uint64_t{0});
    } catch (const std::bad_alloc&) {
        Clear();
        return false;
    }
    layout_.Bytes = bytes;
    layout_.FreeBits = freeBits;
    onDemand_ = true;
    forgotten_ = true; // every entry reads as zero, the card never asked
    return true;
}

void FatTable::MarkUnknown(std::int64_t firstSector, std::int64_t count)
{
    if (unknown_.empty())
        unknown_.assign(static_cast<std::size_t>(layout_.Bytes / layout_.SectorSize), false);
    for (std::int64_t s = firstSector; s < firstSector + count; ++s) {
        if (!unknown_[static_cast<std::size_t>(s)]) {
            unknown_[static_cast<std::size_t>(s)] = true;
            ++unknownCount_;
        }
    }
}

// Reads table sectors [firstSector, firstSector + sectors) into `out`: from the copy in use, and
// what it cannot give from each further copy in turn. True when at least one sector was read;
// the sectors no copy gave are marked unknown and left zero.
bool FatTable::ReadStretch(Volume& volume, std::int64_t firstSector, std::int64_t sectors, std::uint8_t* out)
{
    const std::int64_t size = layout_.SectorSize;
    // Spans of sectors not read, from the stretch's first sector.
    std::vector<SectorSpan> missing;
    std::vector<SectorSpan> unread;
    const auto first = static_cast<std::uint64_t>(layout_.CopyStarts[0] + firstSector);
    if (!volume.ReadAround(first, out, sectors * size, &unread))
        for (const SectorSpan& u : unread)
            missing.push_back({u.First - first, u.Count});
    for (std::size_t copy = 1; copy < layout_.CopyStarts.size() && !missing.empty(); ++copy) {
        std::vector<SectorSpan> still;
        const auto start = static_cast<std::uint64_t>(layout_.CopyStarts[copy] + firstSector);
        for (const SectorSpan& m : missing) {
            if (volume.ReadAround(start + m.First, out + static_cast<std::int64_t>(m.First) * size,
                                  static_cast<std::int64_t>(m.Count) * size, &unread))
                continue;
            for (const SectorSpan& u : unread)
                still.push_back({u.First - start, u.Count});
        }
        missing.swap(still);
    }
    std::int64_t lost = 0;
    for (const SectorSpan& m : missing) {
        MarkUnknown(firstSector + static_cast<std::int64_t>(m.First), static_cast<std::int64_t>(m.Count));
        lost += static_cast<std::int64_t>(m.Count);
    }
    return lost < sectors;
}

bool FatTable::Load(Volume& volume, const TableLayout& layout, std::int64_t wholeBytes, std::vector<std::uint8_t>& image)
{
    Clear();
    image.clear();
    if (layout.Bytes <= 0 || layout.SectorSize <= 0 || layout.Bytes % layout.SectorSize != 0 || layout.CopyStarts.empty())
        return false;
    layout_ = layout;
    const std::int64_t sectors = layout.Bytes / layout.SectorSize;
    bool read = false;
    try {
        if (layout.Bytes <= wholeBytes) {
            image.assign(static_cast<std::size_t>(layout.Bytes), 0);
            read = ReadStretch(volume, 0, sectors, image.data());
        } else {
            read = LoadBits(volume);
        }
    } catch (const std::bad_alloc&) {
        read = false; // the run is told the table cannot be read
    }
    if (!read) {
        image.clear();
        Clear();
    }
    return read;
}

bool FatTable::LoadBits(Volume& volume)
{
    onDemand_ = true;
    const std::int64_t size = layout_.SectorSize;
    const std::int64_t entries = layout_.Bytes / 4;
    if (layout_.FreeBits)
        free_.assign(static_cast<std::size_t>((entries + 63) / 64), 0);
    slotOf_.assign(static_cast<std::size_t>((layout_.Bytes + BlockBytes - 1) / BlockBytes), -1);
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(ChunkBytes, layout_.Bytes)));
    const std::int64_t chunkSectors = static_cast<std::int64_t>(chunk.size()) / size;
    bool read = false;
    for (std::int64_t first = 0; first < layout_.Bytes / size; first += chunkSectors) {
        const std::int64_t n = std::min(chunkSectors, layout_.Bytes / size - first);
        read = ReadStretch(volume, first, n, chunk.data()) || read;
        if (!layout_.FreeBits)
            continue;
        // An unknown sector was left zero: its entries count as free, as the deep scan takes them.
        const std::int64_t base = first * size / 4;
        for (std::int64_t i = 0; i < n * size / 4; ++i)
            if ((bytes::Le32(chunk.data() + 4 * i) & 0x0FFFFFFF) == 0)
                free_[static_cast<std::size_t>((base + i) >> 6)] |= std::uint64_t{1} << ((base + i) & 63);
    }
    return read;
}

FatTable::Block* FatTable::BlockOf(Volume& volume, std::int64_t index)
{
    if (index < 0 || index >= static_cast<std::int64_t>(slotOf_.size()))
        return nullptr;
    const std::int32_t held = slotOf_[static_cast<std::size_t>(index)];
    if (held >= 0) {
        cache_[static_cast<std::size_t>(held)].Used = ++clock_;
        return &cache_[static_cast<std::size_t>(held)];
    }
    std::size_t slot = cache_.size();
    if (cache_.size() < CacheBlocks) {
        cache_.emplace_back();
    } else {
        slot = static_cast<std::size_t>(
            std::min_element(cache_.begin(), cache_.end(), [](const Block& a, const Block& b) { return a.Used < b.Used; }) -
            cache_.begin());
        slotOf_[static_cast<std::size_t>(cache_[slot].Index)] = -1;
    }
    Block& block = cache_[slot];
    const std::int64_t from = index * BlockBytes;
    block.Bytes.assign(static_cast<std::size_t>(std::min(BlockBytes, layout_.Bytes - from)), 0);
    // A block that no copy gives at all is kept too: its sectors are unknown from now on, and the
    // card is not asked for them again.
    ReadStretch(volume, from / layout_.SectorSize, static_cast<std::int64_t>(block.Bytes.size()) / layout_.SectorSize,
                block.Bytes.data());
    block.Index = index;
    block.Used = ++clock_;
    slotOf_[static_cast<std::size_t>(index)] = static_cast<std::int32_t>(slot);
    return &block;
}

const std::uint8_t* FatTable::EntryBytes(Volume& volume, std::int64_t offset, std::int64_t count)
{
    static const std::uint8_t zeros[4] = {};
    if (!onDemand_ || offset < 0 || count <= 0 || count > 4 || offset + count > layout_.Bytes)
        return nullptr;
    if (forgotten_)
        return zeros;
    Block* block = BlockOf(volume, offset / BlockBytes);
    if (!block || !Known(offset, offset + count - 1))
        return nullptr;
    return block->Bytes.data() + (offset - block->Index * BlockBytes);
}

bool FatTable::Known(std::int64_t from, std::int64_t to) const
{
    if (unknownCount_ == 0 || layout_.SectorSize <= 0)
        return true;
    const std::int64_t last = std::min(to / layout_.SectorSize, static_cast<std::int64_t>(unknown_.size()) - 1);
    for (std::int64_t s = std::max<std::int64_t>(0, from / layout_.SectorSize); s <= last; ++s)
        if (unknown_[static_cast<std::size_t>(s)])
            return false;
    return true;
}

void FatTable::Forget()
{
    forgotten_ = true;
    unknown_.clear();
    unknownCount_ = 0;
    std::fill(free_.begin(), free_.end(), ~std::uint64_t{0});
    cache_.clear();
    std::fill(slotOf_.begin(), slotOf_.end(), -1);
}

} // namespace vellimar
