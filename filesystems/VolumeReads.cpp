// The volume's reads of its device, and what they learn of a failing card (ReadFaults). A failing
// card's reader retries each failed request for seconds: a sector that failed is not asked again,
// a failed read is narrowed only where the caller needs the bytes around it (ReadAround), and a card
// that went away is not asked at all.
#include "filesystems/Volume.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vellimar {

namespace {

// A failed read longer than this is first narrowed to pieces of it, then sector by sector within
// the pieces that fail. Each step asks the bad sector once more: two steps keep a bad sector to
// three requests however long the read, where halving would ask it once per halving.
constexpr std::uint64_t PieceBytes = 32 * 1024;

} // namespace

void Volume::KeepFaultsInStep()
{
    const std::int64_t start = SliceStart();
    if (start != faultsSliceStart_ || Geometry.SectorSize != faultsSectorSize_) {
        faults_.ForgetSectors();
        faultsSliceStart_ = start;
        faultsSectorSize_ = Geometry.SectorSize;
    }
}

bool Volume::OnVolume(std::uint64_t sector) const
{
    // A start sector equal to TotalSectors still reaches the device; only what lies beyond is refused.
    if (Geometry.TotalSectors < 0 || sector > static_cast<std::uint64_t>(Geometry.TotalSectors) ||
        Geometry.SectorSize <= 0)
        return false;
    return sector <= std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(Geometry.SectorSize);
}

std::uint64_t Volume::SectorsOf(std::int64_t count) const
{
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(Geometry.SectorSize, 1));
    return (static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)) + size - 1) / size;
}

bool Volume::Request(std::uint64_t sector, std::uint8_t* buffer, std::size_t bytes)
{
    RawDevice* device = Device();
    if (!device)
        return false;
    const bool good = device->ReadAt(sector * static_cast<std::uint64_t>(Geometry.SectorSize), buffer, bytes);
    faults_.NoteRequest(good);
    if (!good) {
        const CardGoneCause cause = device->GoneCause();
        if (cause != CardGoneCause::None)
            faults_.SetCardGone(cause);
    }
    return good;
}

bool Volume::ReadSectors(std::uint64_t sector, std::uint8_t* buffer, std::int64_t count)
{
    if (count < 0)
        return false;
    std::memset(buffer, 0, static_cast<std::size_t>(count));
    if (!OnVolume(sector))
        return false;
    KeepFaultsInStep();
    const std::uint64_t sectors = SectorsOf(count);
    if (faults_.CardGone() || (sectors > 0 && (faults_.AnyBad(sector, sectors) ||
                                               faults_.HoldsFailedRange(sector, sectors)))) {
        ++FailedReads;
        return false;
    }
    if (!Request(sector, buffer, static_cast<std::size_t>(count))) {
        std::memset(buffer, 0, static_cast<std::size_t>(count)); // what a failed read left is not the card's
        ++FailedReads;
        // One sector is known bad now; a longer read is known to hold one, somewhere.
        if (sectors == 1)
            faults_.MarkBad(sector, 1, faults_.PriorFailures(sector) + 1);
        else
            faults_.NoteFailedRange(sector, sectors);
        return false;
    }
    return true;
}

namespace {

// The sectors of one ReadAround not read, joined where they touch.
void AddUnread(std::vector<SectorSpan>& spans, std::uint64_t first, std::uint64_t count)
{
    if (count == 0)
        return;
    if (!spans.empty() && spans.back().End() == first)
        spans.back().Count += count;
    else
        spans.push_back({first, count});
}

} // namespace

bool Volume::ReadAround(std::uint64_t sector, std::uint8_t* buffer, std::int64_t count,
                        std::vector<SectorSpan>* unreadable)
{
    if (unreadable)
        unreadable->clear();
    if (count < 0)
        return false;
    std::memset(buffer, 0, static_cast<std::size_t>(count));
    if (count == 0)
        return true;
    const std::uint64_t sectors = SectorsOf(count);
    std::vector<SectorSpan> unread;
    const bool onVolume = OnVolume(sector);
    if (!onVolume) {
        AddUnread(unread, sector, sectors); // beyond the volume: nothing of it can be read
    } else {
        KeepFaultsInStep();
        around_ = {sector, static_cast<std::uint64_t>(count), buffer, &unread};
        // The runs between the sectors known bad, each read as one range first.
        std::uint64_t s = sector;
        const std::uint64_t end = sector + sectors;
        while (s < end) {
            const std::uint64_t good = faults_.NextNotBad(s);
            if (good > s) {
                AddUnread(unread, s, std::min(good, end) - s);
                s = std::min(good, end);
                continue;
            }
            const std::uint64_t runEnd = faults_.FirstBad(s, end - s).value_or(end);
            ReadRun(s, runEnd, 0);
            s = runEnd;
        }
        around_ = {};
    }
    if (!unread.empty() && onVolume)
        ++FailedReads;
    const bool whole = unread.empty();
    if (unreadable)
        *unreadable = std::move(unread);
    return whole;
}

std::size_t Volume::AroundBytes(std::uint64_t first, std::uint64_t end) const
{
    const std::uint64_t size = static_cast<std::uint64_t>(Geometry.SectorSize);
    const std::uint64_t to = std::min((end - around_.First) * size, around_.Bytes);
    return static_cast<std::size_t>(to - (first - around_.First) * size);
}

bool Volume::RequestAround(std::uint64_t first, std::uint64_t end)
{
    const std::uint64_t size = static_cast<std::uint64_t>(Geometry.SectorSize);
    std::uint8_t* at = around_.Buffer + (first - around_.First) * size;
    const std::size_t bytes = AroundBytes(first, end);
    if (Request(first, at, bytes))
        return true;
    std::memset(at, 0, bytes);
    return false;
}

void Volume::ReadRun(std::uint64_t first, std::uint64_t end, int asked)
{
    // `asked`: requests of this call that failed over every sector of [first, end) already.
    if (faults_.CardGone()) {
        AddUnread(*around_.Unread, first, end - first);
        return;
    }
    const bool requested = !faults_.HoldsFailedRange(first, end - first);
    if (requested) {
        if (RequestAround(first, end))
            return;
        ++asked;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(Geometry.SectorSize);
    const std::uint64_t piece = std::max<std::uint64_t>(1, PieceBytes / size);
    if (end - first > piece && asked < 2) {
        for (std::uint64_t p = first; p < end; p += piece)
            ReadRun(p, std::min(end, p + piece), asked);
        return;
    }
    for (std::uint64_t s = first; s < end; ++s) {
        if (faults_.CardGone()) {
            AddUnread(*around_.Unread, s, end - s);
            return;
        }
        // A range of one sector asked above had its own request.
        const bool single = end - first > 1 || !requested;
        if (single && RequestAround(s, s + 1))
            continue;
        const int tries = faults_.PriorFailures(s) + asked + (single ? 1 : 0);
        faults_.MarkBad(s, 1, tries);
        AddUnread(*around_.Unread, s, 1);
    }
    faults_.ForgetFailedRanges(first, end - first);
}

} // namespace vellimar
