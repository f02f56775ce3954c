/*
 * Works out what a card held before it was formatted, from folders found in its data. A folder's
 * first cluster tells its own number and its parent's; set against the offsets where folders lie,
 * such numbers give the old cluster size and data start, which become a raw geometry for carving.
 * The file listings, one for FAT and one for exFAT, rebuild the folder tree first and then give
 * each file its path. The functions share no state; results pass through arguments and return
 * values.
 */
#include "scan/FormattedCard.h"

#include "filesystems/RawMedium.h"
#include "filesystems/fat/DirEntry.h"
#include "filesystems/fat/EntryWalk.h"
#include "filesystems/exfat/ExFatOrphans.h"
#include "filesystems/fat/FatOrphans.h"
#include "filesystems/fat/FormerGeometry.h"

#include <algorithm>
#include <array>
#include <climits>
#include <map>

namespace vellimar::formatted {

bool LooksFormatted(Volume& volume)
{
    // FAT: as the volume was opened (it may have taken the old folders' geometry already).
    if (volume.FormerGeometry)
        return true;
    return volume.IsExFat() ? exfat::FreshlyFormatted(volume) : FreshlyFormatted(volume);
}

// The dot entries and the cluster's look as a directory must both pass. `self` and `parent` are
// written only on success, so a caller's values survive a refusal.
bool FolderStartsHere(const std::uint8_t* start, std::size_t size, std::uint8_t fileSystemType, std::uint32_t& self,
                      std::uint32_t& parent)
{
    constexpr std::int64_t AnyClusterCount = 0x0FFFFFF5; // the old cluster count is not known
    FolderStart dots;
    if (!ReadFolderStart(start, size, fileSystemType, dots) || !IsDirectoryCluster(start, size, AnyClusterCount))
        return false;
    self = dots.Self;
    parent = dots.Parent;
    return true;
}

bool IsClusterSize(std::int64_t clusterBytes, std::int64_t sectorSize)
{
    constexpr std::int64_t MostBytes = std::int64_t{32} << 20; // exFAT's largest
    if (sectorSize <= 0 || clusterBytes < sectorSize || clusterBytes > MostBytes || clusterBytes % sectorSize != 0)
        return false;
    const std::int64_t sectors = clusterBytes / sectorSize;
    // A power of two has a single bit set: 32768 / 512 = 64 and 64 & 63 = 0 passes, while 24576 /
    // 512 = 48 and 48 & 47 = 32 is refused. The checks above keep `sectors` at 1 or more, so zero
    // cannot slip through as a power of two.
    return (sectors & (sectors - 1)) == 0;
}

// Pins one geometry from all the folders' offsets and cluster numbers together. Without a vote
// there is no geometry and `agreeing` stays 0.
std::optional<OldGeometry> GeometryOfFolders(const std::vector<FoundFolder>& folders, std::int64_t sectorSize,
                                             int& agreeing)
{
    agreeing = 0;
    std::vector<DotAt> dots;
    for (const FoundFolder& f : folders)
        dots.push_back({f.Offset, f.Cluster});
    const PinnedGeometry pinned = PinFolderGeometry(dots, sectorSize);
    if (pinned.Votes == 0)
        return std::nullopt;
    const OldGeometry old{pinned.ClusterBytes, pinned.DataStart};
    // Counted afresh over all folders: one that lies elsewhere than the geometry puts its cluster
    // is not dropped, it just adds nothing, so the caller can weigh `agreeing` against the number
    // of folders.
    for (const FoundFolder& f : folders)
        agreeing += old.OffsetOf(f.Cluster) == f.Offset ? 1 : 0;
    return old;
}

namespace {

bool Always() { return true; }

// The name a file listing shows for `entry`, its lost first letter given back where its folder's
// name tells the camera ("100CANON": IMG_).
std::string NameOf(const ShortEntry& entry, const std::string& folderName)
{
    if (entry.HasLongName || !entry.FirstLetterLost)
        return entry.FullName();
    CameraHints hints;
    hints.Folder = folderName;
    const std::uint8_t letter = CameraFirstLetter(entry.ShortName.data(), hints);
    // No letter can be told from the folder, so the name stays as the entry gives it.
    if (letter == 0)
        return entry.FullName();
    std::array<std::uint8_t, 8> name8 = entry.ShortName;
    name8[0] = letter;
    std::string base = TrimName(DecodeShortName(name8.data()));
    // The base is rebuilt from the stored short name, so the entry's lower-case flag has to be
    // applied again here; only A to Z change.
    if (entry.LowerCaseBase)
        std::transform(base.begin(), base.end(), base.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return entry.Extension.empty() ? base : base + "." + entry.Extension;
}

// Names each found folder from its parent's entry and tells which hold camera folders.
void NameFolders(const std::vector<FoundFolder>& folders, std::vector<OrphanFolder>& placed,
                 std::uint8_t fileSystemType)
{
    // Where two found folders claim the same cluster number, emplace keeps the first, and only
    // that one can be named through the map.
    std::map<std::uint32_t, std::size_t> byCluster;
    for (std::size_t i = 0; i < placed.size(); ++i)
        byCluster.emplace(placed[i].Cluster, i);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        WalkEntries(folders[i].Entries, fileSystemType, Always, [&](const ShortEntry& entry) {
            if (entry.IsDotOrEmpty() || !entry.IsDirectory())
                return true;
            const std::string name = entry.FullName();
            // Set from the entry alone, whether or not the camera folder itself was found.
            if (IsCameraFolderName(name))
                placed[i].HoldsCameraFolders = true;
            // The subfolder's own parent number must point back to this folder; otherwise an old
            // entry whose cluster now starts another folder would give it a wrong name.
            const auto sub = byCluster.find(static_cast<std::uint32_t>(entry.FirstCluster));
            // A live entry names a folder before a deleted one of the same cluster does.
            if (sub != byCluster.end() && placed[sub->second].DotDot == placed[i].Cluster &&
                (placed[sub->second].Name.empty() || !entry.Deleted()))
                placed[sub->second].Name = name;
            return true;
        });
    }
}

} // namespace

// `folders`, `placed` and `paths` share one index throughout. Names have to be filled in before
// the folders are placed, and a folder's path has to be known before its files are listed.
std::vector<NamedFile> FilesOfFolders(const std::vector<FoundFolder>& folders, std::uint8_t fileSystemType)
{
    std::vector<OrphanFolder> placed(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        placed[i].Cluster = folders[i].Cluster;
        placed[i].DotDot = folders[i].Parent;
    }
    NameFolders(folders, placed, fileSystemType);
    const std::vector<std::size_t> order = PlaceOrphanFolders(placed);
    std::vector<std::string> paths(folders.size());
    std::vector<NamedFile> files;
    for (const std::size_t i : order) {
        const OrphanFolder& f = placed[i];
        // Reads the parent's finished path, so `order` must bring a parent before its children; a
        // child that came first would get a path without its parents. A parent of "/DCIM/" and the
        // name "100CANON" give "/DCIM/100CANON/".
        paths[i] = (f.Parent < 0 ? std::string("/") : paths[static_cast<std::size_t>(f.Parent)]) + f.Name + "/";
        WalkEntries(folders[i].Entries, fileSystemType, Always, [&](const ShortEntry& entry) {
            // Only entries that can lead to data are kept: FAT numbers its data clusters from 2,
            // so a lower first cluster points at none.
            if (entry.IsDotOrEmpty() || entry.IsDirectory() || (entry.Attr & AttrVolumeId) || entry.Size <= 0 ||
                entry.FirstCluster < 2)
                return true;
            NamedFile file;
            file.Name = NameOf(entry, f.Name);
            file.OtherExtension = entry.Extension;
            file.FirstCluster = entry.FirstCluster;
            file.Size = entry.Size;
            file.Modified = entry.Modified;
            file.Deleted = entry.Deleted();
            file.Folder = paths[i];
            files.push_back(std::move(file));
            return true;
        });
    }
    return files;
}

// The map hands the clusters over in ascending order, which the grouping into runs depends on.
// Unlike a FAT entry, a deleted exFAT set keeps its whole name, so no first letter has to be
// guessed.
std::vector<NamedFile> FilesOfExFatFolders(const std::map<std::uint32_t, exfat::FolderCluster>& clusters)
{
    std::vector<exfat::FoundFolderCluster> found;
    for (const auto& [cluster, sets] : clusters)
        found.push_back({cluster, sets});
    std::vector<std::uint32_t> sizes;
    std::vector<OrphanFolder> placed = exfat::GroupFolderClusters(found, sizes);
    const std::vector<std::size_t> order = PlaceOrphanFolders(placed);
    // Each found cluster's folder: the groups are runs of found clusters, in cluster order.
    std::vector<std::size_t> groupOf;
    // Adds k once for each cluster of group k: sizes 2, 1, 3 give 0, 0, 1, 2, 2, 2, so groupOf[i]
    // is the folder of found[i].
    for (std::size_t k = 0; k < sizes.size(); ++k)
        groupOf.insert(groupOf.end(), sizes[k], k);
    std::vector<std::string> paths(placed.size());
    // All paths are built before any file is listed, as the files below go by cluster and not in
    // the order of parents first.
    for (const std::size_t k : order) {
        const OrphanFolder& f = placed[k];
        paths[k] = (f.Parent < 0 ? std::string("/") : paths[static_cast<std::size_t>(f.Parent)]) + f.Name + "/";
    }
    std::vector<NamedFile> files;
    for (std::size_t i = 0; i < found.size() && i < groupOf.size(); ++i) {
        for (const exfat::FoundSet& s : found[i].Sets.Sets) {
            // The length is unsigned on the card and signed in NamedFile; one above INT64_MAX
            // would turn negative.
            if (s.Set.Directory || s.Set.DataLength == 0 || s.Set.FirstCluster < 2 ||
                s.Set.DataLength > static_cast<std::uint64_t>(INT64_MAX))
                continue;
            NamedFile file;
            file.Name = s.Set.Name;
            file.FirstCluster = s.Set.FirstCluster;
            file.Size = static_cast<std::int64_t>(s.Set.DataLength);
            file.Modified = s.Set.Modified;
            file.Deleted = s.Set.Deleted;
            file.Folder = paths[groupOf[i]];
            files.push_back(std::move(file));
        }
    }
    return files;
}

// Describes the card as raw, with no FAT or root folder. With an old geometry, clusters have its
// size and begin at its data start; without one, each sector is a cluster, counted from the card's
// first.
VolumeGeometry CarveGeometry(const VolumeGeometry& now, const std::optional<OldGeometry>& old)
{
    VolumeGeometry g = now;
    g.FileSystemType = FsRaw;
    g.ReservedSectors = 0;
    g.FatCount = 0;
    g.SectorsPerFat = 0;
    g.FatBytes = 0;
    g.RootDirSectors = 0;
    g.RootCluster = 0;
    g.SectorsPerCluster = old && now.SectorSize > 0 ? old->ClusterBytes / now.SectorSize : 1;
    g.FirstRootSector = old && now.SectorSize > 0 ? old->DataStart / now.SectorSize : 0;
    // At least one sector, even where the old data start lies at or past the card's end.
    const std::int64_t sectors = std::max<std::int64_t>(g.TotalSectors - g.FirstRootSector, 1);
    // ClusterCount is the highest valid cluster number, and numbering starts at 2, hence the added
    // 1. A last partial cluster counts: 800 sectors at 64 a cluster round up to 13 clusters,
    // numbered 2 to 14.
    g.ClusterCount = std::min<std::int64_t>(1 + (sectors + g.SectorsPerCluster - 1) / g.SectorsPerCluster,
                                            MaxRawSectors);
    return g;
}

} // namespace vellimar::formatted
