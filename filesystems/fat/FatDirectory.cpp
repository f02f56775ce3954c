/*
 * Reads the bytes of one FAT directory and judges whether they are still that directory's.
 * ReadFatDirectory takes one of three paths: a run of sectors for the fixed root area, the cluster
 * chain when the table links the first cluster, or else the first cluster plus the free ones after
 * it that pass as its continuation. Its data and lost-first-sector flag then go to HoldsDirectory,
 * which needs both, since an unreadable sector comes back as filler instead of dot entries.
 */
#include "filesystems/fat/FatDirectory.h"

#include "filesystems/FolderRead.h"
#include "filesystems/Volume.h"
#include "filesystems/fat/DirEntry.h"

#include <algorithm>

namespace vellimar {

const FolderFiller& FatFolderFiller()
{
    static const FolderFiller filler = [] {
        FolderFiller f{};
        // The first byte must not be 0: that is the end mark, and a walk would stop there and miss
        // the entries after the lost sector.
        f[0] = DeletedMark;
        for (std::size_t i = 1; i < 11; ++i)
            f[i] = ' ';
        return f;
    }();
    return filler;
}

namespace {

// A deleted directory has only its first cluster to go by: the free clusters after it are read on
// while they hold directory entries, as a folder that grew past one cluster took the next free ones.
bool ReadDeletedDirectory(Volume& volume, std::uint32_t first, std::vector<std::uint8_t>& data,
                          ClusterList& clusters, bool& firstLost)
{
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    // One cluster is allowed even if it is larger than the limit. With 32 KiB clusters the cap is
    // 2097152 / 32768 = 64 clusters.
    const std::size_t maxClusters =
        static_cast<std::size_t>(std::max<std::int64_t>(1, MaxDirectoryBytes / clusterBytes));
    clusters.assign(1, first);
    data.resize(static_cast<std::size_t>(clusterBytes));
    const FolderRead head = ReadFolderClusters(volume, clusters, data.data(), FatFolderFiller());
    firstLost = head.FirstLost;
    if (!head.Read)
        return false;
    std::vector<std::uint8_t> next(static_cast<std::size_t>(clusterBytes));
    std::int64_t from = first + 1;
    // The directory goes on only while its last cluster has no end mark.
    auto full = [&] {
        // Only the last cluster is scanned, as the loop has already found those before it full.
        // Filler entries start with 0xE5, so an unreadable sector does not count as an end mark.
        for (std::size_t off = data.size() - static_cast<std::size_t>(clusterBytes); off < data.size(); off += DirEntrySize)
            if (data[off] == 0)
                return false;
        return true;
    };
    while (clusters.size() < maxClusters && full()) {
        const ClusterList candidate = volume.FreeClustersFrom(from, 1);
        if (candidate.empty() || candidate[0] > g.ClusterCount)
            break;
        // A cluster that starts a folder ("." and "..") is that folder's, never a continuation; one
        // whose start cannot be read is not taken for one on a guess.
        const FolderRead more = ReadFolderClusters(volume, candidate, next.data(), FatFolderFiller());
        // IsDirectoryCluster accepts filler entries, hence the separate test for a lost start. The
        // first candidate that fails ends the directory; later free clusters are not tried.
        if (!more.Read || more.FirstLost || !IsDirectoryCluster(next.data(), next.size(), g.ClusterCount) ||
            StartsWithDotEntries(next))
            break;
        clusters.push_back(candidate[0]);
        data.insert(data.end(), next.begin(), next.end());
        from = candidate[0] + 1;
    }
    return true;
}

} // namespace

bool StartsWithDotEntries(const std::vector<std::uint8_t>& data)
{
    return data.size() >= 64 && data[0] == '.' && data[32] == '.' && data[33] == '.';
}

bool ReadFatDirectory(Volume& volume, const FatDirLocation& where, std::vector<std::uint8_t>& data,
                      ClusterList* read, bool* firstLost)
{
    const VolumeGeometry& g = volume.Geometry;
    data.clear();
    if (read)
        read->clear();
    bool lost = false;
    if (firstLost)
        *firstLost = false;
    if (where.FixedArea) {
        // The size follows the boot sector's entry count: 512 root entries with 512-byte sectors
        // give 32 sectors, 16384 bytes.
        const std::int64_t bytes = std::min(g.RootDirSectors * g.SectorSize, MaxDirectoryBytes);
        if (bytes <= 0)
            return false;
        data.resize(static_cast<std::size_t>(bytes));
        return ReadFolderSectors(volume, static_cast<std::uint64_t>(g.FirstRootSector), data.data(), bytes, FatFolderFiller())
            .Read;
    }
    const std::int64_t clusterBytes = g.ClusterBytes();
    // FAT numbers its data clusters from 2. Refusing a cluster size of 0 here also guards the
    // divisions by it below and in ReadDeletedDirectory.
    if (clusterBytes <= 0 || where.Cluster < 2 || where.Cluster > g.ClusterCount)
        return false;
    ClusterList clusters;
    const FatEntry entry = volume.EntryOf(where.Cluster);
    // A free entry, one outside the table and one no table copy gives all leave no chain to
    // follow, so they share the deleted path.
    if (entry.Kind != FatEntryKind::Next && entry.Kind != FatEntryKind::EndOfChain) {
        const bool got = ReadDeletedDirectory(volume, where.Cluster, data, clusters, lost);
        if (firstLost)
            *firstLost = lost;
        if (got && read)
            *read = clusters;
        return got;
    }
    // A live directory is read along its chain.
    volume.FollowChain(where.Cluster, clusters);
    const std::size_t maxClusters =
        static_cast<std::size_t>(std::max<std::int64_t>(1, MaxDirectoryBytes / clusterBytes));
    std::size_t keep = 0;
    // The chain is cut at its first number out of range, not filtered: with 800 clusters, 5, 6,
    // 900, 9 keeps 5 and 6.
    while (keep < clusters.size() && keep < maxClusters && clusters[keep] >= 2 &&
           clusters[keep] <= g.ClusterCount)
        ++keep;
    clusters.resize(keep);
    if (clusters.empty())
        return false;
    // Set before the read, so a live directory's clusters are reported even when reading them
    // fails; the deleted path reports them only on success.
    if (read)
        *read = clusters;
    data.resize(clusters.size() * static_cast<std::size_t>(clusterBytes));
    const FolderRead r = ReadFolderClusters(volume, clusters, data.data(), FatFolderFiller());
    if (firstLost)
        *firstLost = r.FirstLost;
    return r.Read;
}

bool HoldsDirectory(Volume& volume, const FatDirLocation& where, const std::vector<std::uint8_t>& data,
                    bool firstLost)
{
    if (where.Root)
        return true;
    if (!firstLost)
        return StartsWithDotEntries(data);
    const FatEntry entry = volume.EntryOf(where.Cluster);
    if (entry.Kind == FatEntryKind::Next || entry.Kind == FatEntryKind::EndOfChain)
        return true;
    // Only the first cluster is judged, as later ones were tested when they were added. The floor
    // of 0 keeps a negative size from becoming a huge unsigned one.
    const auto clusterBytes = static_cast<std::size_t>(std::max<std::int64_t>(volume.Geometry.ClusterBytes(), 0));
    return IsDirectoryCluster(data.data(), std::min(data.size(), clusterBytes), volume.Geometry.ClusterCount);
}

FoundFile FoundFileOf(const ShortEntry& entry)
{
    FoundFile file;
    file.Name = entry.FullName();
    // Kept even under a long name, whose own extension may differ from the three-character one.
    file.OtherExtension = entry.Extension;
    file.FirstCluster = entry.FirstCluster;
    file.Size = entry.Size;
    file.Modified = entry.Modified;
    return file;
}

} // namespace vellimar
