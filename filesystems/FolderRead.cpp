/*
 * Reads a folder in one go and, where that fails, writes filler entries over the spans reported
 * lost. The cluster version splits its list into runs, has the sector version read each, and
 * merges the results. A card that is gone, or a cluster that has no sector, makes the whole
 * cluster read count as not read.
 */
#include "filesystems/FolderRead.h"

#include "filesystems/Volume.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vellimar {

FolderRead ReadFolderSectors(Volume& volume, std::uint64_t sector, std::uint8_t* into, std::int64_t bytes,
                             const FolderFiller& filler)
{
    FolderRead r;
    const std::int64_t sectorSize = volume.Geometry.SectorSize;
    if (bytes <= 0 || sectorSize <= 0)
        return r;
    std::vector<SectorSpan> lost;
    if (volume.ReadAround(sector, into, bytes, &lost)) {
        r.Read = true;
        return r;
    }
    if (lost.empty() || volume.Faults().CardGone())
        return r; // not on the volume, or nothing more to be had of the card
    const auto size = static_cast<std::uint64_t>(bytes);
    const auto ss = static_cast<std::uint64_t>(sectorSize);
    std::uint64_t lostBytes = 0;
    for (const SectorSpan& span : lost) {
        if (span.First < sector)
            continue;
        const std::uint64_t from = (span.First - sector) * ss;
        // Ending here relies on the spans coming in ascending order.
        if (from >= size)
            break;
        const std::uint64_t to = std::min(size, from + span.Count * ss);
        lostBytes += to - from;
        r.FirstLost = r.FirstLost || from == 0;
        // With 512-byte sectors, one lost sector two past the start covers bytes 1024 to 1536 and
        // takes 16 fillers.
        for (std::uint64_t e = from; e + filler.size() <= to; e += filler.size())
            std::memcpy(into + e, filler.data(), filler.size());
    }
    r.Read = lostBytes < size;
    return r;
}

FolderRead ReadFolderClusters(Volume& volume, const ClusterList& clusters, std::uint8_t* out,
                              const FolderFiller& filler)
{
    FolderRead r;
    const std::int64_t clusterBytes = volume.Geometry.ClusterBytes();
    for (std::size_t i = 0; i < clusters.size();) {
        // Clusters 5, 6, 7, 20 make two runs, of three clusters and of one.
        std::size_t j = i + 1;
        while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1)
            ++j;
        const std::int64_t sector = volume.ClusterToSector(clusters[i]);
        if (sector < 0)
            return FolderRead{};
        const FolderRead run = ReadFolderSectors(volume, static_cast<std::uint64_t>(sector),
                                                 out + static_cast<std::int64_t>(i) * clusterBytes,
                                                 static_cast<std::int64_t>(j - i) * clusterBytes, filler);
        if (!run.Read && volume.Faults().CardGone())
            return FolderRead{};
        // Only the first run holds the folder's first sector, and a run that gave nothing lost it
        // even if its own FirstLost is unset.
        if (i == 0)
            r.FirstLost = run.FirstLost || !run.Read;
        r.Read = r.Read || run.Read;
        // The sector version can return before it fills anything, so the run is filled here.
        if (!run.Read) // nothing of the run: every entry of it passed over
            for (std::int64_t e = 0; e + 32 <= static_cast<std::int64_t>(j - i) * clusterBytes; e += 32)
                std::memcpy(out + static_cast<std::int64_t>(i) * clusterBytes + e, filler.data(), filler.size());
        i = j;
    }
    return r;
}

} // namespace vellimar
