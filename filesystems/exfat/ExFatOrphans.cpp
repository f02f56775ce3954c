// exFAT folders found by their entry sets (ExFatOrphans.h).
#include "filesystems/exfat/ExFatOrphans.h"

#include "filesystems/Volume.h"
#include "filesystems/exfat/ExFat.h"
#include "filesystems/fat/FatOrphans.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <string>

namespace vellimar::exfat {

namespace {

// The search reads this much at a time; of a larger cluster, only this much of its start (a
// folder's entries begin there, and a camera folder's sets take a few KiB).
constexpr std::int64_t WindowBytes = 1 << 20;
// The root is read this far for its entries.
constexpr std::int64_t RootBytes = 64 * 1024;

// Root entries a format writes: the bitmap, the up-case table, the label (set or not), the GUID.
bool FormatEntry(std::uint8_t type)
{
    return type == 0x81 || type == 0x82 || type == 0x83 || type == 0x03 || type == 0xA0 || type == 0x20;
}

} // namespace

bool FreshlyFormatted(Volume& volume)
{
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    if (g.FileSystemType != FsExFat || clusterBytes <= 0 || g.RootCluster < 2 || g.RootCluster > g.ClusterCount)
        return false;
    ClusterList root;
    volume.FollowChain(g.RootCluster, root);
    if (root.empty() || root.size() > 16)
        return false; // a format's root takes a cluster or two
    std::vector<std::uint8_t> dir(root.size() * static_cast<std::size_t>(clusterBytes));
    if (!volume.ReadClusters(root, dir.data()))
        return false;
    // The clusters a format gives: the root's, the bitmap's and the up-case table's.
    std::vector<std::pair<std::int64_t, std::int64_t>> used; // [first, last]
    for (const std::uint32_t c : root)
        used.emplace_back(c, c);
    const std::size_t searched = std::min<std::size_t>(dir.size(), RootBytes);
    for (std::size_t off = 0; off + EntryBytes <= searched && dir[off] != 0; off += EntryBytes) {
        const std::uint8_t* e = dir.data() + off;
        if (!FormatEntry(e[0]))
            return false;
        if (e[0] == 0x81 || e[0] == 0x82) {
            const std::int64_t first = bytes::Le32(e + EntryFirstCluster);
            const std::uint64_t length = bytes::Le64(e + EntryDataLength);
            const auto clusters = static_cast<std::int64_t>(
                std::min<std::uint64_t>(length / static_cast<std::uint64_t>(clusterBytes) + 1,
                                        static_cast<std::uint64_t>(g.ClusterCount)));
            used.emplace_back(first, first + clusters - 1);
        }
    }
    for (std::int64_t c = 2; c <= g.ClusterCount; ++c) {
        if (volume.IsClusterFree(c))
            continue;
        const bool theirs = std::any_of(used.begin(), used.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
        if (!theirs)
            return false;
    }
    return true;
}

HeapGeometry FormerGeometry(Volume& volume)
{
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t sector = g.SectorSize;
    if (sector < 512 || WindowBytes % sector != 0)
        return {};
    const std::int64_t heap = volume.ClusterToSector(2);
    const std::int64_t end = std::min(g.TotalSectors, heap + FormattedSearchBytes / sector);
    // Where a run of sectors of folder entries starts, and the folder sets met in the runs.
    std::vector<std::int64_t> starts;
    // Each folder set's first cluster, and where the run of the folder that holds it starts: a
    // folder is never its own subfolder.
    std::vector<std::pair<std::uint32_t, std::int64_t>> named;
    // Enough for a camera card's folders; the votes cost cluster sizes x sets x starts.
    constexpr std::size_t MaxStarts = 256;
    constexpr std::size_t MaxNamed = 64;
    std::vector<std::uint8_t> window(static_cast<std::size_t>(WindowBytes));
    const std::int64_t perWindow = WindowBytes / sector;
    bool previous = false;
    for (std::int64_t first = heap; first < end && starts.size() < MaxStarts; first += perWindow) {
        const std::int64_t count = std::min(perWindow, end - first);
        if (!volume.ReadSectors(static_cast<std::uint64_t>(first), window.data(), count * sector)) {
            previous = false;
            continue;
        }
        for (std::int64_t k = 0; k < count && starts.size() < MaxStarts; ++k) {
            const std::uint8_t* at = window.data() + k * sector;
            FolderCluster found;
            const bool hit = IsFolderCluster(at, static_cast<std::size_t>(sector), found);
            if (hit && !previous)
                starts.push_back((first + k) * sector);
            for (const FoundSet& f : found.Sets)
                if (f.Set.Directory && f.Offset < static_cast<std::size_t>(sector) && named.size() < MaxNamed)
                    named.emplace_back(f.Set.FirstCluster, starts.back());
            previous = hit;
        }
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    std::map<std::pair<std::int64_t, std::int64_t>, int> votes; // (cluster bytes, heap start)
    for (std::int64_t cb = sector; cb <= MaxClusterBytes; cb *= 2)
        for (const auto& [f, own] : named)
            for (const std::int64_t at : starts) {
                const std::int64_t start = at - (std::int64_t{f} - 2) * cb;
                if (f >= 2 && at != own && start >= 0 && start % sector == 0)
                    ++votes[{cb, start}];
            }
    HeapGeometry best;
    bool tied = false;
    for (const auto& [key, n] : votes) {
        if (n > best.Votes) {
            best = {key.second, key.first, n};
            tied = false;
        } else if (n == best.Votes) {
            tied = true;
        }
    }
    return best.Votes >= 2 && !tied ? best : HeapGeometry{};
}

bool AdoptFormerGeometry(Volume& volume, const HeapGeometry& old)
{
    VolumeGeometry g = volume.Geometry;
    if (old.Votes <= 0 || g.SectorSize <= 0 || old.ClusterBytes % g.SectorSize != 0 ||
        old.ClusterBytes > MaxClusterBytes || old.HeapStart % g.SectorSize != 0)
        return false;
    const std::int64_t spc = old.ClusterBytes / g.SectorSize;
    const std::int64_t heap = old.HeapStart / g.SectorSize;
    if (spc == g.SectorsPerCluster && heap == volume.ClusterToSector(2))
        return false; // the format kept the geometry
    if (heap <= 0 || heap + spc > g.TotalSectors)
        return false;
    // The new bitmap's, up-case table's and root's bytes, which the old clusters over them now hold.
    std::vector<std::pair<std::int64_t, std::int64_t>> taken; // sectors [first, end)
    for (std::int64_t c = 2; c <= g.ClusterCount; ++c)
        if (!volume.IsClusterFree(c))
            taken.emplace_back(volume.ClusterToSector(c), volume.ClusterToSector(c) + g.SectorsPerCluster);
    const std::int64_t count = std::min((g.TotalSectors - heap) / spc, MaxClusterCount);
    std::vector<std::uint8_t> bitmap;
    try {
        bitmap.assign(static_cast<std::size_t>(BitmapBytes(count)), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (const auto& [from, to] : taken)
        for (std::int64_t c = std::max<std::int64_t>(2, (from - heap) / spc + 2); c <= count + 1 && heap + (c - 2) * spc < to; ++c)
            bitmap[static_cast<std::size_t>((c - 2) / 8)] |= static_cast<std::uint8_t>(1 << ((c - 2) % 8));
    if (!volume.HoldFreeTable(4 * (count + 2)))
        return false;
    g.SectorsPerCluster = spc;
    g.FirstRootSector = heap;
    g.ClusterCount = count + 1;
    g.RootCluster = 2; // read nowhere: the new root lies over the old one
    g.FatBytes = 4 * (count + 2);
    volume.Geometry = g;
    volume.ExFatClusterCount = count;
    volume.AllocationBitmap = std::move(bitmap);
    volume.FormerGeometry = true;
    return true;
}

bool FindFolderClusters(Volume& volume, std::int64_t lastCluster, TreeVisitor& visitor,
                        std::vector<FoundFolderCluster>& found)
{
    found.clear();
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    if (clusterBytes <= 0 || clusterBytes > MaxClusterBytes)
        return true;
    lastCluster = std::min(lastCluster, volume.LastClusterOnMedium());
    // Small clusters are read a window of them at a time; of a large one, its start.
    const std::int64_t perWindow = std::max<std::int64_t>(1, WindowBytes / clusterBytes);
    const std::int64_t looked = std::min(clusterBytes, WindowBytes);
    std::vector<std::uint8_t> window(static_cast<std::size_t>(perWindow * looked));
    for (std::int64_t first = 2; first <= lastCluster; first += perWindow) {
        if (!visitor.Pump())
            return false;
        const std::int64_t count = std::min(perWindow, lastCluster - first + 1);
        bool whole = false;
        if (looked == clusterBytes) {
            ClusterList batch;
            for (std::int64_t c = first; c < first + count; ++c)
                batch.push_back(static_cast<std::uint32_t>(c));
            whole = volume.ReadClusters(batch, window.data());
        }
        for (std::int64_t k = 0; k < count; ++k) {
            const std::int64_t c = first + k;
            std::uint8_t* bytes = window.data() + k * looked;
            if (!whole && !volume.ReadSectors(static_cast<std::uint64_t>(volume.ClusterToSector(c)), bytes, looked))
                continue;
            FoundFolderCluster cluster;
            cluster.Cluster = static_cast<std::uint32_t>(c);
            if (!IsFolderCluster(bytes, static_cast<std::size_t>(looked), cluster.Sets))
                continue;
            found.push_back(std::move(cluster));
            if (found.size() >= MaxOrphanFolders)
                return true;
        }
    }
    return true;
}

namespace {

// A name that can be a component of a folder path: no separator, not "." or "..".
bool IsPathComponent(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "." && name != "..";
}

} // namespace

std::vector<OrphanFolder> GroupFolderClusters(const std::vector<FoundFolderCluster>& found,
                                              std::vector<std::uint32_t>& clusters)
{
    std::set<std::uint32_t> named; // first clusters a folder set names
    for (const FoundFolderCluster& f : found)
        for (const FoundSet& s : f.Sets.Sets)
            if (s.Set.Directory)
                named.insert(s.Set.FirstCluster);
    std::vector<OrphanFolder> folders;
    std::vector<std::size_t> groupOf(found.size());
    clusters.clear();
    for (std::size_t i = 0; i < found.size(); ++i) {
        const bool goesOn = i > 0 && found[i].Cluster == found[i - 1].Cluster + 1 && !found[i - 1].Sets.EndMark &&
                            named.count(found[i].Cluster) == 0;
        if (!goesOn) {
            OrphanFolder folder;
            folder.Cluster = found[i].Cluster;
            folders.push_back(folder);
            clusters.push_back(0);
        }
        groupOf[i] = folders.size() - 1;
        ++clusters.back();
    }
    std::map<std::uint32_t, std::size_t> byFirst;
    for (std::size_t k = 0; k < folders.size(); ++k)
        byFirst.emplace(folders[k].Cluster, k);
    std::vector<bool> liveName(folders.size(), false);
    for (std::size_t i = 0; i < found.size(); ++i) {
        OrphanFolder& parent = folders[groupOf[i]];
        for (const FoundSet& s : found[i].Sets.Sets) {
            if (!s.Set.Directory)
                continue;
            if (IsCameraFolderName(s.Set.Name))
                parent.HoldsCameraFolders = true;
            const auto sub = byFirst.find(s.Set.FirstCluster);
            if (sub == byFirst.end() || sub->second == groupOf[i] || (liveName[sub->second] && s.Set.Deleted))
                continue;
            // A live set names a folder before a deleted one of the same cluster does.
            folders[sub->second].DotDot = parent.Cluster;
            folders[sub->second].Name = IsPathComponent(s.Set.Name) ? s.Set.Name : std::string();
            liveName[sub->second] = !s.Set.Deleted;
        }
    }
    return folders;
}

} // namespace vellimar::exfat
