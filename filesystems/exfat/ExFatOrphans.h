// exFAT folders whose way from the root is gone: a card formatted again keeps its old folders'
// clusters, found here by their entry sets (ExFatFolders.h), since no "." entry names them.
#pragma once

#include "filesystems/exfat/ExFatFolders.h"
#include "filesystems/fat/FatOrphans.h"

#include <cstdint>
#include <vector>

namespace vellimar {

class Volume;
class TreeVisitor;

namespace exfat {

// Whether the exFAT volume is as a format leaves it: its root holds nothing but the label, the
// bitmap, the up-case table and the volume GUID, and the bitmap marks no cluster in use but theirs
// and the root's.
bool FreshlyFormatted(Volume& volume);

// The geometry the old folders vote for on a card formatted again: each folder set an old folder
// holds names its subfolder's first cluster F, which lies at heap + (F - 2) * cluster bytes; where
// that is the start of a folder found at a sector, the set votes for that cluster size and heap
// start. Sector starts up to FormattedSearchBytes past the new heap's start are looked at (old
// folders need not lie on the new cluster boundaries). Nothing pinned (Votes 0) unless two sets
// agree and no other geometry has as many.
struct HeapGeometry {
    std::int64_t HeapStart = 0;    // byte offset of cluster 2
    std::int64_t ClusterBytes = 0;
    int Votes = 0;
};
HeapGeometry FormerGeometry(Volume& volume);

// Takes `old` as the volume's geometry (as fat/FormerGeometry.h does for FAT): the old clusters,
// every one free but those that now hold the new bitmap, up-case table and root. False, the volume
// unchanged, when `old` is its own geometry or cannot be one of it.
bool AdoptFormerGeometry(Volume& volume, const HeapGeometry& old);

// A cluster of a folder found by its bytes.
struct FoundFolderCluster {
    std::uint32_t Cluster = 0;
    FolderCluster Sets;
};

// The folder clusters among clusters 2 to `lastCluster`, in cluster order, at most
// MaxOrphanFolders of them. False when the visitor stopped the search.
bool FindFolderClusters(Volume& volume, std::int64_t lastCluster, TreeVisitor& visitor,
                        std::vector<FoundFolderCluster>& found);

// The found clusters (in cluster order) as folders: a folder's next cluster follows its first where
// that one holds no end mark and no set names it; each hangs under the folder whose set names its
// first cluster (DotDot), named by that set. `clusters` receives each folder's count of clusters.
std::vector<OrphanFolder> GroupFolderClusters(const std::vector<FoundFolderCluster>& found,
                                              std::vector<std::uint32_t>& clusters);

} // namespace exfat
} // namespace vellimar
