// Folders whose way from the root is gone (a card formatted again, or one whose first sectors and
// root folder are lost) found by their own first clusters: a folder's first cluster starts with its
// "." entry, which names that cluster, and its ".." entry, which names its parent's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellimar {

class Volume;
class TreeVisitor;

// Folders found at most, and the nesting kept below the root.
constexpr std::size_t MaxOrphanFolders = 4096;
constexpr int MaxOrphanDepth = 32;
// A card formatted again is searched this far past its root: cameras make their folders first.
constexpr std::int64_t FormattedSearchBytes = std::int64_t{64} << 20;

// What a folder's first cluster starts with: its "." entry, which names the folder's own cluster,
// then "..", which names its parent's (0 for the root).
struct FolderStart {
    std::uint32_t Self = 0;
    std::uint32_t Parent = 0;
};

// Whether `bytes` (`size` of them, at least two entries) start as a FAT folder's first cluster
// does: a "." folder entry, then a ".." one. The clusters they name are read with their high words
// on FAT32 (`fileSystemType` FsFat32) and without on FAT12/16. A "." naming cluster 0 or 1 names
// no cluster of a folder: false.
bool ReadFolderStart(const std::uint8_t* bytes, std::size_t size, int fileSystemType, FolderStart& out);

// Whether the bytes of a whole cluster, read where cluster `cluster` lies in the geometry the
// caller holds, are a folder's first cluster in that geometry: they start as one (ReadFolderStart)
// whose "." names `cluster` itself, and every entry up to the end mark decodes on a volume of
// `clusterCount` clusters. A "." naming another cluster belongs to another geometry.
bool IsFolderFirstCluster(const std::uint8_t* bytes, std::size_t size, std::uint32_t cluster, int fileSystemType,
                          std::int64_t clusterCount, FolderStart& out);

// A folder's "." entry met at a byte offset of the volume, with the cluster it names.
struct DotAt {
    std::int64_t Offset = 0;
    std::uint32_t Cluster = 0;
};

// A geometry the folders' own "." entries pin: a "." at byte B naming cluster C says
// B = DataStart + (C - 2) * ClusterBytes, so two folders give both.
struct PinnedGeometry {
    std::int64_t DataStart = 0;    // byte offset of cluster 2
    std::int64_t ClusterBytes = 0; // a power of two from `sectorBytes` to MaxClusterBytes
    int Votes = 0;                 // pairs of folders that agree on it; 0: nothing pinned
    int Against = 0;               // pairs that agree on another one
};

// The geometry most pairs of `dots` agree on (at most MaxPinnedDots of them are weighed, the first
// ones), with a data start that is a whole number of `sectorBytes` and not before the volume, but
// where `startBeforeVolume` (a volume rebuilt from an area that may begin past its first sectors).
constexpr std::size_t MaxPinnedDots = 512;
PinnedGeometry PinFolderGeometry(const std::vector<DotAt>& dots, std::int64_t sectorBytes, bool startBeforeVolume = false);

struct OrphanFolder {
    std::uint32_t Cluster = 0; // its first cluster
    std::uint32_t DotDot = 0;  // the cluster its ".." names (0: the root)
    std::string Name;          // as a found folder's entry names it; empty when none does
    bool HoldsCameraFolders = false; // a subfolder named as cameras name theirs ("100CANON")
    int Parent = -1;           // index of the found folder it hangs under; -1: the root
};

// The folders whose first cluster lies among clusters 2 to `lastCluster` (in cluster order, at
// most MaxOrphanFolders). Only a "." naming the very cluster it lies in is taken: one naming
// another comes from another geometry. False when the visitor stopped the search.
bool FindOrphanFolders(Volume& volume, std::int64_t lastCluster, TreeVisitor& visitor,
                       std::vector<OrphanFolder>& found);

// Whether `name` is one cameras give their folders of photos: three digits, then five characters.
bool IsCameraFolderName(const std::string& name);

// Hangs each folder under the found one its ".." names (Parent), cutting loops and nesting past
// MaxOrphanDepth, and names those no entry names: "DCIM" for the first one below the root that
// holds camera folders, else "FOUND001" and on. Answers the indexes parents first.
std::vector<std::size_t> PlaceOrphanFolders(std::vector<OrphanFolder>& folders);

} // namespace vellimar
