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
