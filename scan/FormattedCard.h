// A card formatted again: the new boot sector, tables and root describe nothing of what the camera
// wrote, while the old folders and photos lie in the data area as they were, on the old cluster
// boundaries. What the deep scan learns of them: the old folders (by their "." entries), the old
// geometry they pin, and the files their entries name.
#pragma once

#include "filesystems/FileSystem.h"
#include "filesystems/Volume.h"
#include "filesystems/exfat/ExFatFolders.h"
#include "volume/Timestamp.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellimar::formatted {

// Whether the volume is as a format leaves it (fat/FormerGeometry.h, exfat/ExFatOrphans.h), or was
// opened in the geometry its old folders pin.
bool LooksFormatted(Volume& volume);

// Whether the sector `start` begins a FAT folder's first cluster: its "." and ".." entries (their
// clusters into `self` and `parent`), and entries that read as a folder's.
bool FolderStartsHere(const std::uint8_t* start, std::size_t size, std::uint8_t fileSystemType, std::uint32_t& self,
                      std::uint32_t& parent);

// Most bytes of one folder's entries kept (65536 entries, the most a FAT folder holds).
constexpr std::size_t MaxFolderBytes = std::size_t{65536} * 32;

// A folder's first cluster found on the card.
struct FoundFolder {
    std::int64_t Offset = 0;    // its byte offset in the volume
    std::uint32_t Cluster = 0;  // the old cluster its "." names
    std::uint32_t Parent = 0;   // ... and its ".." (0: the root)
    std::vector<std::uint8_t> Entries; // its entries, from the "." up to the end mark
};

// Where the old clusters lay: cluster c starts at byte DataStart + (c - 2) * ClusterBytes.
struct OldGeometry {
    std::int64_t ClusterBytes = 0;
    std::int64_t DataStart = 0;
    std::int64_t OffsetOf(std::int64_t cluster) const { return DataStart + (cluster - 2) * ClusterBytes; }
    bool operator==(const OldGeometry& o) const { return ClusterBytes == o.ClusterBytes && DataStart == o.DataStart; }
};

// Whether `clusterBytes` is a cluster size a FAT or exFAT format gives for sectors of `sectorSize`.
bool IsClusterSize(std::int64_t clusterBytes, std::int64_t sectorSize);

// The geometry most pairs of folders agree on (each pair's two "." entries pin both unknowns), with
// the count of folders that lie where it puts them; none when no pair gives one.
std::optional<OldGeometry> GeometryOfFolders(const std::vector<FoundFolder>& folders, std::int64_t sectorSize,
                                             int& agreeing);

// A file an old folder names.
struct NamedFile {
    std::string Name;              // as the quick scan names it (long name, or 8.3 with its extension)
    std::string OtherExtension;    // the 8.3 extension ("JPE" for a long name in .jpeg)
    std::int64_t FirstCluster = 0; // an old cluster number
    std::int64_t Size = 0;
    std::optional<Timestamp> Modified;
    bool Deleted = false;          // the entry was deleted before the card was formatted
    std::string Folder;            // its folder's path below the save folder's root, "/DCIM/101CANON/"
};

// The tree the found folders make (each hung under the one its ".." names, the others under the
// root as DCIM or FOUND001 and on) and the files their entries name, live ones and deleted ones,
// with sizes above 0. `fileSystemType` reads the entries' cluster numbers.
std::vector<NamedFile> FilesOfFolders(const std::vector<FoundFolder>& folders, std::uint8_t fileSystemType);
// ... of exFAT folder clusters, by their cluster numbers (a folder's next clusters follow its first).
std::vector<NamedFile> FilesOfExFatFolders(const std::map<std::uint32_t, exfat::FolderCluster>& clusters);

// The geometry a search of the card by its old clusters takes: the medium read as the raw medium
// is (every cluster free, no folders), with `old`'s clusters, or with every sector a cluster where
// `old` is not known.
VolumeGeometry CarveGeometry(const VolumeGeometry& now, const std::optional<OldGeometry>& old);

} // namespace vellimar::formatted
