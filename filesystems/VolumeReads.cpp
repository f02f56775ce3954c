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

// A failed read of up to this many bytes is narrowed sector by sector: one more failed request for
// each bad sector, and good ones that cost far less than a failing card's retries of a failed one.
// A longer one is first narrowed to pieces of PieceBytes, then sector by sector within the pieces
// that fail: a bad sector is asked three times at most however long the read, where halving would
// ask it once for each halving.
constexpr std::uint64_t SingleSectorBytes = 1024 * 1024;
constexpr std::uint64_t PieceBytes = 64 * 1024;
// So many sectors in a row that fail one by one are a bad stretch: the rest of the piece is not
// asked now (it counts as bad, for the last pass's retries), so that a stretch of bad sectors
// costs a few failed requests, not one for each.
constexpr int BadStretch = 8;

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

bool Volume::Request(std::uint64_t sector, std::uint8_t* buffer, std::size_t bytes, bool retry)
{
    RawDevice* device = Device();
    if (!device)
        return false;
    const bool good = device->ReadAt(sector * static_cast<std::uint64_t>(Geometry.SectorSize), buffer, bytes);
    faults_.NoteRequest(good, retry);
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
                        std::vector<SectorSpan>* unreadable, bool wanted)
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
    if (wanted && onVolume)
        for (const SectorSpan& u : unread)
            faults_.MarkWanted(u.First, u.Count);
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
    if ((end - first) * size > SingleSectorBytes && asked < 2) {
        const std::uint64_t piece = std::max<std::uint64_t>(1, PieceBytes / size);
        for (std::uint64_t p = first; p < end; p += piece)
            ReadRun(p, std::min(end, p + piece), asked);
        return;
    }
    int failedInRow = 0;
    for (std::uint64_t s = first; s < end; ++s) {
        if (faults_.CardGone()) {
            AddUnread(*around_.Unread, s, end - s);
            return;
        }
        if (failedInRow >= BadStretch) {
            s = PassBadStretch(s, end, asked) - 1;
            failedInRow = 0;
            continue;
        }
        // A range of one sector asked above had its own request.
        const bool single = end - first > 1 || !requested;
        if (single && RequestAround(s, s + 1)) {
            failedInRow = 0;
            continue;
        }
        ++failedInRow;
        faults_.MarkBad(s, 1, faults_.PriorFailures(s) + asked + (single ? 1 : 0));
        AddUnread(*around_.Unread, s, 1);
    }
    faults_.ForgetFailedRanges(first, end - first);
}

std::uint64_t Volume::PassBadStretch(std::uint64_t from, std::uint64_t end, int asked)
{
    // Every BadStretch-th sector is asked until one reads; from it the sectors before it are asked
    // one by one back to the first that fails. The sectors between the ones that failed are not
    // asked: they count as bad, for the last pass.
    std::uint64_t failed = from - 1; // the last sector known to fail
    const auto lost = [&](std::uint64_t first, std::uint64_t to) {
        for (std::uint64_t r = first; r < to; ++r)
            faults_.MarkBad(r, 1, faults_.PriorFailures(r) + asked);
        AddUnread(*around_.Unread, first, to - first);
    };
    while (failed + 1 < end && !faults_.CardGone()) {
        const std::uint64_t probe = std::min(end - 1, failed + BadStretch);
        if (!RequestAround(probe, probe + 1)) {
            lost(failed + 1, probe);
            faults_.MarkBad(probe, 1, faults_.PriorFailures(probe) + asked + 1);
            AddUnread(*around_.Unread, probe, 1);
            failed = probe;
            continue;
        }
        std::uint64_t back = probe;
        while (back > failed + 1 && RequestAround(back - 1, back))
            --back;
        if (back > failed + 1) {
            lost(failed + 1, back - 1);
            faults_.MarkBad(back - 1, 1, faults_.PriorFailures(back - 1) + asked + 1);
            AddUnread(*around_.Unread, back - 1, 1);
        }
        return probe + 1;
    }
    if (failed + 1 < end)
        AddUnread(*around_.Unread, failed + 1, end - failed - 1); // the card went
    return end;
}

std::int64_t Volume::BytesBeforeBad(std::uint64_t sector, std::int64_t bytes) const
{
    if (bytes <= 0 || Geometry.SectorSize <= 0 || faults_.BadCount() == 0)
        return std::max<std::int64_t>(bytes, 0);
    const std::optional<std::uint64_t> bad = faults_.FirstBad(sector, SectorsOf(bytes));
    if (!bad)
        return bytes;
    return std::min(bytes, static_cast<std::int64_t>(*bad - sector) * Geometry.SectorSize);
}

bool Volume::ClusterHoldsBadSector(std::int64_t cluster) const
{
    const std::int64_t sector = ClusterToSector(cluster);
    return sector >= 0 && faults_.BadCount() > 0 &&
           faults_.AnyBad(static_cast<std::uint64_t>(sector), static_cast<std::uint64_t>(Geometry.SectorsPerCluster));
}

bool Volume::ReadClustersAround(const ClusterList& clusters, std::uint8_t* out, std::int64_t* readable)
{
    const std::int64_t clusterBytes = Geometry.ClusterBytes();
    std::vector<SectorSpan> unread;
    std::size_t i = 0;
    while (i < clusters.size()) {
        std::size_t j = i + 1;
        while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1)
            ++j;
        const std::int64_t at = static_cast<std::int64_t>(i) * clusterBytes;
        const std::int64_t sector = ClusterToSector(clusters[i]);
        const std::int64_t bytes = static_cast<std::int64_t>(j - i) * clusterBytes;
        if (sector < 0 || !ReadAround(static_cast<std::uint64_t>(sector), out + at, bytes, &unread)) {
            if (readable)
                *readable = sector < 0 || unread.empty()
                                ? at
                                : at + static_cast<std::int64_t>(unread.front().First - static_cast<std::uint64_t>(sector)) *
                                           Geometry.SectorSize;
            return false;
        }
        i = j;
    }
    if (readable)
        *readable = static_cast<std::int64_t>(clusters.size()) * clusterBytes;
    return true;
}

std::uint64_t Volume::RetryBadSectors(const std::function<bool(std::uint64_t asked, std::uint64_t total)>& goOn,
                                      std::chrono::steady_clock::duration budget)
{
    std::vector<std::uint64_t> weak;
    for (const SectorSpan& span : faults_.BadSpans())
        for (std::uint64_t s = span.First; s < span.End() && weak.size() < MaxRetrySectors; ++s)
            if (faults_.Tries(s) < ReadFaults::MaxTries && faults_.IsWanted(s))
                weak.push_back(s);
    const auto until = std::chrono::steady_clock::now() + budget;
    std::vector<std::uint8_t> sector(static_cast<std::size_t>(std::max<std::int64_t>(Geometry.SectorSize, 0)));
    std::uint64_t read = 0;
    for (std::size_t i = 0; i < weak.size() && !sector.empty(); ++i) {
        if (faults_.CardGone() || std::chrono::steady_clock::now() >= until || (goOn && !goOn(i, weak.size())))
            break;
        const std::uint64_t s = weak[i];
        for (int tries = faults_.Tries(s); tries < ReadFaults::MaxTries && !faults_.CardGone(); ++tries) {
            if (Request(s, sector.data(), sector.size(), true)) {
                faults_.MarkGood(s, 1);
                ++read;
                break;
            }
            faults_.MarkBad(s, 1, tries + 1);
        }
    }
    return read;
}

} // namespace vellimar
