// Folders found by their "." entries (FatOrphans.h).
#include "filesystems/fat/FatOrphans.h"

#include "filesystems/Volume.h"
#include "filesystems/fat/DirEntry.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace vellimar {

namespace {

// Cluster starts hinted to the device at a time.
constexpr std::int64_t StartsPerBatch = 1024;

bool IsDotEntry(const std::uint8_t* e, bool twoDots)
{
    static const char dot[] = ".          ";
    static const char dotDot[] = "..         ";
    return std::equal(e, e + 11, twoDots ? dotDot : dot) && (e[DIR_Attr] & 0x10) != 0 && e[DIR_Attr] != AttrLongName;
}

std::uint32_t EntryCluster(const std::uint8_t* e, std::uint8_t type)
{
    std::uint32_t c = bytes::Le16(e + DIR_FstClusLO);
    if (type == FsFat32)
        c |= bytes::Le16(e + DIR_FstClusHI) << 16;
    return c;
}

} // namespace

bool FindOrphanFolders(Volume& volume, std::int64_t lastCluster, TreeVisitor& visitor,
                       std::vector<OrphanFolder>& found)
{
    found.clear();
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    if (clusterBytes <= 0 || g.SectorSize < static_cast<std::int64_t>(DirEntrySize * 2))
        return true;
    lastCluster = std::min(lastCluster, volume.LastClusterOnMedium());
    std::vector<std::uint8_t> start(static_cast<std::size_t>(g.SectorSize));
    std::vector<std::uint8_t> cluster(static_cast<std::size_t>(clusterBytes));
    for (std::int64_t first = 2; first <= lastCluster; first += StartsPerBatch) {
        if (!visitor.Pump())
            return false;
        const std::int64_t last = std::min(lastCluster, first + StartsPerBatch - 1);
        ClusterList batch;
        for (std::int64_t c = first; c <= last; ++c)
            batch.push_back(static_cast<std::uint32_t>(c));
        volume.PrefetchClusterStarts(batch, g.SectorSize);
        for (const std::uint32_t c : batch) {
            if (!volume.ReadSectors(static_cast<std::uint64_t>(volume.ClusterToSector(c)), start.data(), g.SectorSize))
                continue;
            const std::uint8_t* e = start.data();
            // A "." naming another cluster is a folder of another geometry: its entries would name
            // clusters that hold other bytes here.
            if (!IsDotEntry(e, false) || EntryCluster(e, g.FileSystemType) != c || !IsDotEntry(e + DirEntrySize, true))
                continue;
            if (!volume.ReadClusters({c}, cluster.data()) ||
                !IsDirectoryCluster(cluster.data(), cluster.size(), g.ClusterCount))
                continue;
            OrphanFolder folder;
            folder.Cluster = c;
            folder.DotDot = EntryCluster(e + DirEntrySize, g.FileSystemType);
            found.push_back(folder);
            if (found.size() >= MaxOrphanFolders)
                return true;
        }
    }
    return true;
}

bool IsCameraFolderName(const std::string& name)
{
    if (name.size() != 8)
        return false;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (i < 3 ? !std::isdigit(c) : !(std::isalnum(c) || c == '_'))
            return false;
    }
    return name[0] != '0';
}

std::vector<std::size_t> PlaceOrphanFolders(std::vector<OrphanFolder>& folders)
{
    std::map<std::uint32_t, std::size_t> byCluster;
    for (std::size_t i = 0; i < folders.size(); ++i)
        byCluster.emplace(folders[i].Cluster, i);
    for (OrphanFolder& f : folders) {
        const auto parent = byCluster.find(f.DotDot);
        f.Parent = parent == byCluster.end() || parent->second == static_cast<std::size_t>(&f - folders.data())
                       ? -1
                       : static_cast<int>(parent->second);
    }
    // A loop of ".." links, or nesting too deep, is cut where it is met: that folder goes below the root.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        int depth = 0;
        for (int p = folders[i].Parent; p >= 0; p = folders[static_cast<std::size_t>(p)].Parent) {
            if (static_cast<std::size_t>(p) == i || ++depth >= MaxOrphanDepth) {
                folders[i].Parent = -1;
                break;
            }
        }
    }
    std::vector<std::vector<std::size_t>> children(folders.size());
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].Parent < 0)
            order.push_back(i);
        else
            children[static_cast<std::size_t>(folders[i].Parent)].push_back(i);
    }
    bool dcimGiven = false;
    int made = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        OrphanFolder& f = folders[order[k]];
        if (f.Name.empty() && f.Parent < 0 && f.HoldsCameraFolders && !dcimGiven) {
            f.Name = "DCIM";
            dcimGiven = true;
        } else if (f.Name.empty()) {
            char name[24];
            std::snprintf(name, sizeof name, "FOUND%03d", ++made);
            f.Name = name;
        }
        for (const std::size_t c : children[order[k]])
            order.push_back(c);
    }
    return order;
}

} // namespace vellimar
