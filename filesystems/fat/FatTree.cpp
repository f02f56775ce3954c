// The folders of a FAT volume, walked for one scan: the live tree listed (and the clusters its
// files hold gathered), then each folder of a path, live and deleted ones of its name, searched for
// deleted entries.
//
// Paths are "/" for the root and "/DCIM/100CANON/" below it: the root is the fixed prefix "/",
// components are separated by "/" and every path ends with "/". The tree keeps each folder it
// reports as a handle (FolderNames) with the directories its path leads to, found from its
// parent's once: no path is followed from the root again.
#include "filesystems/FolderNames.h"
#include "filesystems/Volume.h"
#include "filesystems/fat/DirEntry.h"
#include "filesystems/fat/EntryWalk.h"
#include "filesystems/fat/FatDirectory.h"
#include "filesystems/fat/FatOrphans.h"
#include "filesystems/fat/FormerGeometry.h"
#include "filesystems/fat/FatFileSystem.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellimar {

namespace {

// Nesting below which live directories are listed (a crafted card cannot exhaust the stack).
constexpr int MaxDepth = 256;
// Directories of one name followed at each level of a path (a live one and deleted ones).
constexpr std::size_t MaxSameNamedDirs = 16;

bool Always() { return true; }

// The name of the folder `dir` ("/DCIM/100CANON/" gives "100CANON"; the root gives "").
std::string LastComponent(std::string dir)
{
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    const std::size_t slash = dir.rfind('/');
    return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

// The components of a folder's name: a name with "/" in it (a damaged or crafted card) is followed
// as the path that shows it reads.
std::vector<std::string_view> NameParts(std::string_view name)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        if (end > start)
            parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

class FatTree final : public FolderTree {
public:
    explicit FatTree(Volume& volume) : volume_(volume), places_(1) { SetRootCluster(); }

    void ListLive(TreeVisitor& visitor) override;
    void ExamineFolder(FolderHandle folder, TreeVisitor& visitor) override;
    bool LostClusters(TreeVisitor& visitor, std::vector<bool>& lost) override;
    FileClusters ClustersOf(const FoundFile& file) override;
    std::string RestoredName(const FoundFile& file, const CameraFacts& camera) const override;

private:
    using DirLocation = FatDirLocation;
    // The directories the path of a folder handed out leads to: a live one and deleted ones of
    // its name at each level (a folder deleted and made again under the same name leaves two).
    struct FolderPlaces {
        bool Known = false;
        std::vector<DirLocation> Dirs;
    };
    // A deleted camera name reported with its first letter unsettled (FoundFile::UnsettledName).
    struct LostLetter {
        std::array<std::uint8_t, 8> ShortName{};
        bool LowerCaseBase = false;
        FolderHandle Folder = RootFolder;
    };

    void SetRootCluster();
    DirLocation RootLocation() const;
    // `read`, when given, receives the clusters read; lastFirstLost_, whether its first sector
    // could not be read.
    bool ReadDirectory(const DirLocation& where, std::vector<std::uint8_t>& data, ClusterList* read = nullptr);
    bool lastFirstLost_ = false;
    // Walks the live tree from the root: every folder listed into the visitor when `listing`, and
    // the clusters of live files and folders gathered (owned_).
    void WalkLive(TreeVisitor& visitor, bool listing);
    // `folder`: the handle of the directory at `where` (NoFolder when not listing).
    void WalkLive(FolderHandle folder, const DirLocation& where, int depth, TreeVisitor& visitor);
    // Lists the folders the root no longer leads to (FatOrphans.h), where the root holds nothing
    // or was lost: every file in them is one to bring back.
    void ListOrphans(TreeVisitor& visitor);
    // The last cluster ListOrphans searches (below 2: none).
    std::int64_t OrphanSearchEnd() const;
    // A card formatted again whose one surviving folder lies in another geometry: takes the
    // geometry its "." and its files' headers pin (PinLoneFolder), and reads the card in it from
    // then on as one whose folders pinned it when it was opened. False when none is taken.
    bool TakeLoneFolderGeometry(TreeVisitor& visitor);
    // Names the found folders from their parents' entries, and tells which hold camera folders.
    void NameOrphans(std::vector<OrphanFolder>& found);
    // Marks the chain from `start` as owned by a live file or folder.
    void MarkOwned(std::int64_t start);
    // Whether a live file or folder's chain holds `cluster` (false while the owned set is unknown).
    bool Owned(std::int64_t cluster) const;
    // The handle of the subfolder `name` of `parent`, given one when it has none (`made`).
    FolderHandle SubfolderHandle(FolderHandle parent, const std::string& name, bool& made);
    // Finds the directories of `folder` (places_), and first those of its parents where they are
    // not known yet. False when the visitor stopped the walk.
    bool FindPlaces(FolderHandle folder, TreeVisitor& visitor);
    // Finds them for `folder` from its parent's, whose are known; a sibling whose are not known
    // either is given its own in the same walk.
    bool FindPlacesFromParent(FolderHandle folder, TreeVisitor& visitor);
    // Hands every subdirectory entry (live or deleted) of the directories `dirs` to
    // `found(entry)`; false when the visitor stopped the walk.
    template <typename Found>
    bool WalkSubdirectories(const std::vector<DirLocation>& dirs, TreeVisitor& visitor, Found&& found);
    // Reports the deleted entries of one directory's bytes, a directory of `folder`; false when the
    // visitor ended the walk.
    bool ExamineDirectory(FolderHandle folder, const std::vector<std::uint8_t>& data, TreeVisitor& visitor);
    // Tells the visitor the first clusters that the folder's deleted entries name.
    void NoteNamedClusters(const std::vector<std::uint8_t>& data, TreeVisitor& visitor) const;

    Volume& volume_;
    std::uint32_t rootCluster_ = 2;      // FAT32 root directory
    std::set<std::uint32_t> enumerated_; // directories listed by the live walk
    std::set<std::uint64_t> examined_;   // directories whose deleted entries were reported
    std::set<std::uint32_t> examinedClusters_; // their clusters
    bool listing_ = true;                // the live walk lists what it finds
    std::vector<bool> owned_;            // clusters of live files and folders, by cluster
    bool ownedWhole_ = false;            // owned_ came from a walk of the whole live tree
    FolderNames names_;                  // the folders handed out
    std::vector<FolderPlaces> places_;   // ... their directories, by handle
    std::vector<LostLetter> unsettled_; // by FoundFile::UnsettledName - 1
    bool rootOnlyLabel_ = false; // the live walk met no folder or file in the root, a label aside
    std::set<FolderHandle> everyFile_;       // folders whose live files are brought back too
    std::set<std::uint32_t> orphanClusters_; // first clusters of the folders ListOrphans found
    std::set<std::uint32_t> folderClusters_; // ... and all their clusters: no deleted file's
    // The free clusters from `from` on, passing over the found folders' clusters as over a live file's.
    ClusterList FreeRunOutsideFolders(std::int64_t from, std::int64_t needed) const;
};

void FatTree::SetRootCluster()
{
    // The FAT32 root starts at the cluster the boot sector names (cluster 2 on nearly every card).
    const VolumeGeometry& g = volume_.Geometry;
    rootCluster_ = 2;
    if (g.FileSystemType == FsFat32 && g.RootCluster >= 2 && g.RootCluster <= g.ClusterCount)
        rootCluster_ = static_cast<std::uint32_t>(g.RootCluster);
}

FatTree::DirLocation FatTree::RootLocation() const
{
    DirLocation root;
    root.Root = true;
    root.FixedArea = volume_.HasFixedRoot();
    root.Cluster = root.FixedArea ? 0 : rootCluster_;
    return root;
}

bool FatTree::ReadDirectory(const DirLocation& where, std::vector<std::uint8_t>& data, ClusterList* read)
{
    return ReadFatDirectory(volume_, where, data, read, &lastFirstLost_);
}

void FatTree::ListLive(TreeVisitor& visitor)
{
    owned_.clear();
    ownedWhole_ = false;
    SetRootCluster();
    WalkLive(visitor, true);
    ListOrphans(visitor);
}

void FatTree::ListOrphans(TreeVisitor& visitor)
{
    if (!visitor.Active() || volume_.Geometry.ClusterBytes() <= 0)
        return;
    const std::int64_t last = OrphanSearchEnd();
    std::vector<OrphanFolder> found;
    if (last < 2 || !FindOrphanFolders(volume_, last, visitor, found))
        return;
    if (found.empty() && rootOnlyLabel_ && TakeLoneFolderGeometry(visitor) &&
        !FindOrphanFolders(volume_, OrphanSearchEnd(), visitor, found))
        return;
    // A folder the live walk listed is reached from the root already.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const OrphanFolder& f) { return enumerated_.count(f.Cluster) != 0; }),
                found.end());
    NameOrphans(found);
    const std::vector<std::size_t> order = PlaceOrphanFolders(found);
    std::vector<FolderHandle> handles(found.size(), NoFolder);
    for (const std::size_t i : order) {
        const OrphanFolder& f = found[i];
        const FolderHandle parent = f.Parent < 0 ? RootFolder : handles[static_cast<std::size_t>(f.Parent)];
        if (parent == NoFolder)
            continue;
        bool made = false;
        FolderHandle folder = SubfolderHandle(parent, f.Name, made);
        if (!made) // a name given twice: the second one is told by its cluster
            folder = SubfolderHandle(parent, "FOUND" + std::to_string(f.Cluster), made);
        if (!made)
            continue;
        DirLocation where;
        where.Cluster = f.Cluster;
        places_[folder].Dirs = {where};
        places_[folder].Known = true;
        everyFile_.insert(folder);
        orphanClusters_.insert(f.Cluster);
        handles[i] = folder;
        visitor.AddFolder(folder, names_.PathOf(folder));
    }
}

std::int64_t FatTree::OrphanSearchEnd() const
{
    const VolumeGeometry& g = volume_.Geometry;
    if (volume_.GeometryRebuilt)
        return g.ClusterCount + 1;
    if (rootOnlyLabel_ && g.ClusterBytes() > 0)
        return std::min(g.ClusterCount + 1, 1 + FormattedSearchBytes / g.ClusterBytes());
    return 0;
}

bool FatTree::TakeLoneFolderGeometry(TreeVisitor& visitor)
{
    if (volume_.FormerGeometry || volume_.GeometryRebuilt || !FreshlyFormatted(volume_) ||
        !AdoptFormerGeometry(volume_, PinLoneFolder(volume_, visitor)))
        return false;
    // What the walk learnt is in the new geometry's clusters: learnt again in the old one's.
    examined_.clear();
    examinedClusters_.clear();
    enumerated_.clear();
    SetRootCluster();
    WalkLive(visitor, false);
    return visitor.Active();
}

void FatTree::NameOrphans(std::vector<OrphanFolder>& found)
{
    std::map<std::int64_t, std::size_t> byCluster;
    for (std::size_t i = 0; i < found.size(); ++i)
        byCluster.emplace(found[i].Cluster, i);
    std::vector<std::uint8_t> data;
    for (OrphanFolder& f : found) {
        DirLocation where;
        where.Cluster = f.Cluster;
        ClusterList read;
        if (!ReadDirectory(where, data, &read))
            continue;
        folderClusters_.insert(read.begin(), read.end());
        WalkEntries(data, volume_.Geometry.FileSystemType, Always, [&](const ShortEntry& entry) {
            if (entry.IsDotOrEmpty() || !entry.IsDirectory())
                return true;
            const std::string name = entry.FullName();
            if (IsCameraFolderName(name))
                f.HoldsCameraFolders = true;
            const auto sub = byCluster.find(entry.FirstCluster);
            // A live entry names a folder before a deleted one of the same cluster does.
            if (sub != byCluster.end() && found[sub->second].DotDot == f.Cluster &&
                (found[sub->second].Name.empty() || !entry.Deleted()))
                found[sub->second].Name = name;
            return true;
        });
    }
}

bool FatTree::LostClusters(TreeVisitor& visitor, std::vector<bool>& lost)
{
    lost.clear();
    owned_.clear();
    ownedWhole_ = false;
    SetRootCluster();
    enumerated_.clear();
    WalkLive(visitor, false);
    if (!visitor.Active())
        return false;
    if (!ownedWhole_)
        return true; // a part of the tree unread: its files' clusters must not pass for lost
    const std::uint32_t badMark = BadClusterMark(volume_.Geometry.FileSystemType);
    lost.assign(owned_.size(), false);
    for (std::size_t c = 2; c < owned_.size(); ++c) {
        // Free clusters are passed over by their bit where the table is held as bits, so that its
        // entries are read from the card only for clusters in use that no live file holds.
        if (owned_[c] || volume_.IsClusterFree(static_cast<std::int64_t>(c)))
            continue;
        const FatEntry e = volume_.EntryOf(static_cast<std::int64_t>(c));
        const bool used = e.Kind == FatEntryKind::EndOfChain || (e.Kind == FatEntryKind::Next && e.Next != badMark);
        lost[c] = used && !owned_[c];
    }
    return true;
}

void FatTree::WalkLive(TreeVisitor& visitor, bool listing)
{
    // The walk also gathers the clusters of every live file and folder (owned_), bounded by the
    // table: it is whole unless a folder could not be read or lay too deep.
    const VolumeGeometry& g = volume_.Geometry;
    owned_.assign(static_cast<std::size_t>(std::max<std::int64_t>(
                      0, std::min(volume_.FatEntryCount(), g.ClusterCount + 1))),
                  false);
    ownedWhole_ = true;
    listing_ = listing;
    const DirLocation root = RootLocation();
    if (!root.FixedArea)
        MarkOwned(root.Cluster);
    enumerated_.insert(root.Cluster);
    rootOnlyLabel_ = true;
    // In the geometry a card had before it was formatted again, the new root lies over the old
    // one's first bytes: no root is read, and every folder is found by its own first cluster.
    if (!volume_.FormerGeometry)
        WalkLive(listing ? RootFolder : NoFolder, root, 0, visitor);
    listing_ = true;
    if (!visitor.Active())
        ownedWhole_ = false;
}

// Lists the live subdirectories of `folder`, depth first, from the volume itself: hidden and
// system ones included, each directory read along its chain. A directory already listed (a
// corrupt card may loop) is not entered again.
void FatTree::WalkLive(FolderHandle folder, const DirLocation& where, int depth, TreeVisitor& visitor)
{
    if (!visitor.Active())
        return;
    std::vector<std::uint8_t> data;
    if (!ReadDirectory(where, data)) {
        ownedWhole_ = false;
        rootOnlyLabel_ = rootOnlyLabel_ && depth > 0;
        return;
    }
    const VolumeGeometry& g = volume_.Geometry;
    WalkEntries(data, g.FileSystemType, Always, [&](const ShortEntry& entry) {
        if (depth == 0 && (entry.Deleted() || (entry.Attr & AttrVolumeId) == 0))
            rootOnlyLabel_ = false;
        if (entry.Deleted() || (entry.Attr & AttrVolumeId))
            return true; // a file listing shows neither deleted entries nor the volume label
        if (!visitor.Pump())
            return false;
        if (entry.IsDotOrEmpty())
            return true;
        if (!entry.IsDirectory()) {
            MarkOwned(entry.FirstCluster);
            return true;
        }
        if (entry.FirstCluster < 2 || entry.FirstCluster > g.ClusterCount)
            return true;
        if (depth >= MaxDepth) {
            ownedWhole_ = false;
            return true;
        }
        MarkOwned(entry.FirstCluster);
        const auto cluster = static_cast<std::uint32_t>(entry.FirstCluster);
        if (!enumerated_.insert(cluster).second)
            return true;
        FolderHandle subfolder = NoFolder;
        if (listing_) {
            bool made = false;
            subfolder = SubfolderHandle(folder, entry.FullName(), made);
            visitor.AddFolder(subfolder, names_.PathOf(subfolder));
        }
        DirLocation sub;
        sub.Cluster = cluster;
        WalkLive(subfolder, sub, depth + 1, visitor);
        return visitor.Active();
    });
}

void FatTree::MarkOwned(std::int64_t start)
{
    // Chains never share clusters: a cluster met again (a loop, or chains joined on a damaged card)
    // ends the walk, so the whole tree costs at most one step per cluster.
    for (std::int64_t c = start; c >= 2 && c < static_cast<std::int64_t>(owned_.size());) {
        if (owned_[static_cast<std::size_t>(c)])
            return;
        owned_[static_cast<std::size_t>(c)] = true;
        const FatEntry next = volume_.EntryOf(c);
        if (next.Kind == FatEntryKind::Unknown)
            ownedWhole_ = false; // the rest of this chain is not known: no cluster passes for lost
        if (next.Kind != FatEntryKind::Next)
            return;
        c = next.Next;
    }
}

bool FatTree::Owned(std::int64_t cluster) const
{
    return ownedWhole_ && cluster >= 0 && cluster < static_cast<std::int64_t>(owned_.size()) &&
           owned_[static_cast<std::size_t>(cluster)];
}

void FatTree::ExamineFolder(FolderHandle folder, TreeVisitor& visitor)
{
    if (!visitor.Active() || folder >= names_.Count() || !FindPlaces(folder, visitor))
        return;
    // A copy: places_ grows while the folder is examined (its deleted subfolders).
    const std::vector<DirLocation> folders = places_[folder].Dirs;
    std::vector<std::uint8_t> data;
    for (const DirLocation& where : folders) {
        // A directory reached twice (by two paths, or a deleted entry naming a live folder) is
        // examined once, so no photo is restored twice and a looping card ends.
        const std::uint64_t key = where.FixedArea ? 0 : where.Cluster;
        if (!examined_.insert(key).second)
            continue;
        ClusterList read;
        if (!ReadDirectory(where, data, &read) || !HoldsDirectory(volume_, where, data, lastFirstLost_))
            continue;
        // Every directory cluster is examined once: a deleted folder read on past its first cluster
        // stops at one examined already.
        const auto cb = static_cast<std::size_t>(volume_.Geometry.ClusterBytes());
        for (std::size_t k = 0; k < read.size(); ++k) {
            if (!examinedClusters_.insert(read[k]).second && k > 0) {
                data.resize(std::min(data.size(), k * cb));
                break;
            }
        }
        if (!ExamineDirectory(folder, data, visitor) || !visitor.Active())
            return;
    }
}

FolderHandle FatTree::SubfolderHandle(FolderHandle parent, const std::string& name, bool& made)
{
    const FolderHandle folder = names_.Add(parent, name, made);
    if (made) {
        try {
            places_.emplace_back();
        } catch (...) {
            names_.DropLast();
            throw;
        }
    }
    return folder;
}

bool FatTree::FindPlaces(FolderHandle folder, TreeVisitor& visitor)
{
    // Parents are examined before their subfolders, so their directories are nearly always known.
    std::vector<FolderHandle> unknown; // the folder, then its parents whose directories are unknown
    for (FolderHandle f = folder; !places_[f].Known; f = names_.Parent(f)) {
        unknown.push_back(f);
        if (f == RootFolder)
            break;
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
        if (*it == RootFolder) {
            places_[RootFolder].Dirs = {RootLocation()};
            places_[RootFolder].Known = true;
        } else if (!places_[*it].Known && !FindPlacesFromParent(*it, visitor)) {
            return false;
        }
    }
    return true;
}

template <typename Found>
bool FatTree::WalkSubdirectories(const std::vector<DirLocation>& dirs, TreeVisitor& visitor, Found&& found)
{
    const VolumeGeometry& g = volume_.Geometry;
    auto pump = [&visitor] { return visitor.Pump(); };
    std::vector<std::uint8_t> data;
    for (const DirLocation& where : dirs) {
        if (!ReadDirectory(where, data) || !HoldsDirectory(volume_, where, data, lastFirstLost_))
            continue;
        const bool walked = WalkEntries(data, g.FileSystemType, pump, [&](const ShortEntry& entry) {
            if (!entry.IsDotOrEmpty() && entry.IsDirectory() && entry.FirstCluster >= 2 &&
                entry.FirstCluster <= g.ClusterCount)
                found(entry);
            return true;
        });
        if (!walked)
            return false;
    }
    return true;
}

bool FatTree::FindPlacesFromParent(FolderHandle folder, TreeVisitor& visitor)
{
    // Every directory of the folder's name is followed, live and deleted ones alike.
    auto add = [](std::vector<DirLocation>& dirs, std::int64_t cluster) {
        const bool seen = std::any_of(dirs.begin(), dirs.end(),
                                      [&](const DirLocation& d) { return d.Cluster == cluster; });
        if (!seen && dirs.size() < MaxSameNamedDirs) {
            DirLocation sub;
            sub.Cluster = static_cast<std::uint32_t>(cluster);
            dirs.push_back(sub);
        }
    };
    const FolderHandle parent = names_.Parent(folder);
    const std::string& name = names_.Name(folder);
    if (name.find('/') != std::string::npos) {
        std::vector<DirLocation> current = places_[parent].Dirs;
        for (std::string_view part : NameParts(name)) {
            std::vector<DirLocation> next;
            if (!WalkSubdirectories(current, visitor, [&](const ShortEntry& entry) {
                    if (entry.FullName() == part)
                        add(next, entry.FirstCluster);
                }))
                return false;
            current = std::move(next);
            if (current.empty())
                break; // the path cannot be followed on the disk
        }
        places_[folder].Dirs = std::move(current);
        places_[folder].Known = true;
        return true;
    }
    // One walk of the parent's directories finds those of every sibling not known yet.
    auto pending = [&](FolderHandle f) {
        return f != NoFolder && !places_[f].Known && names_.Name(f).find('/') == std::string::npos;
    };
    const bool walked = WalkSubdirectories(places_[parent].Dirs, visitor, [&](const ShortEntry& entry) {
        const FolderHandle f = names_.Find(parent, entry.FullName());
        if (pending(f))
            add(places_[f].Dirs, entry.FirstCluster);
    });
    for (const FolderHandle f : names_.ChildrenOf(parent)) {
        if (!pending(f))
            continue;
        if (walked)
            places_[f].Known = true;
        else
            places_[f].Dirs.clear(); // a stopped walk found only some of them
    }
    return walked;
}

bool FatTree::ExamineDirectory(FolderHandle folder, const std::vector<std::uint8_t>& data, TreeVisitor& visitor)
{
    const VolumeGeometry& g = volume_.Geometry;
    NoteNamedClusters(data, visitor);
    auto pump = [&visitor] { return visitor.Pump(); };
    const bool every = everyFile_.count(folder) != 0;
    return WalkEntries(data, g.FileSystemType, pump, [&](const ShortEntry& entry) {
        if (entry.IsDotOrEmpty() || (!entry.Deleted() && (!every || (entry.Attr & AttrVolumeId))))
            return true;
        if (entry.IsDirectory()) {
            if (orphanClusters_.count(static_cast<std::uint32_t>(entry.FirstCluster)) != 0)
                return true; // listed as a found folder already
            // Deleted folders go as deep as live ones: a card of folders in folders thousands deep
            // would hold their paths by the gigabyte.
            if (names_.Depth(folder) >= MaxDepth)
                return true;
            bool made = false;
            const FolderHandle sub = SubfolderHandle(folder, entry.FullName(), made);
            if (!visitor.DeletedFolder(sub, names_.PathOf(sub)) && made) {
                names_.DropLast(); // listed already under another spelling: never examined
                places_.pop_back();
            } else if (made && !entry.Deleted()) {
                everyFile_.insert(sub);
            }
            return true;
        }
        if (entry.Size <= 0 || entry.FirstCluster == 0 || entry.FirstCluster > g.ClusterCount)
            return true;
        FoundFile file = FoundFileOf(entry);
        if (!entry.HasLongName && entry.FirstLetterLost) {
            unsettled_.push_back({entry.ShortName, entry.LowerCaseBase, folder});
            file.UnsettledName = static_cast<std::uint32_t>(unsettled_.size());
        }
        return visitor.DeletedFile(file);
    });
}

void FatTree::NoteNamedClusters(const std::vector<std::uint8_t>& data, TreeVisitor& visitor) const
{
    const VolumeGeometry& g = volume_.Geometry;
    for (std::size_t off = 0; off + DirEntrySize <= data.size(); off += DirEntrySize) {
        const std::uint8_t* e = data.data() + off;
        if (e[DIR_Name] == 0)
            break;
        if (e[DIR_Name] != DeletedMark || e[DIR_Attr] == AttrLongName || (e[DIR_Attr] & AttrVolumeId))
            continue; // live, a long-name part, or the volume label
        std::uint32_t c = static_cast<std::uint32_t>(e[26] | (e[27] << 8));
        if (g.FileSystemType == FsFat32)
            c |= static_cast<std::uint32_t>(e[20] | (e[21] << 8)) << 16;
        if (c >= 2 && c <= g.ClusterCount)
            visitor.DeletedEntryCluster(c);
    }
}

std::string FatTree::RestoredName(const FoundFile& file, const CameraFacts& camera) const
{
    // The deleted mark as a short name decodes it stands for the first letter.
    static const std::string lostMark = "\u00F5";
    if (file.UnsettledName == 0 || file.UnsettledName > unsettled_.size() ||
        file.Name.compare(0, lostMark.size(), lostMark) != 0)
        return file.Name;
    const LostLetter& lost = unsettled_[file.UnsettledName - 1];
    const std::string folderName = LastComponent(names_.PathOf(lost.Folder));
    std::uint8_t letter = CameraFirstLetter(lost.ShortName.data(), {camera.Make, folderName, camera.ColorSpace});
    if (letter == 0)
        return file.Name;
    if (lost.LowerCaseBase && letter >= 'A' && letter <= 'Z')
        letter = static_cast<std::uint8_t>(letter - 'A' + 'a');
    return std::string(1, static_cast<char>(letter)) + file.Name.substr(lostMark.size());
}

ClusterList FatTree::FreeRunOutsideFolders(std::int64_t from, std::int64_t needed) const
{
    if (folderClusters_.empty())
        return volume_.FreeClustersFrom(from, needed);
    ClusterList run;
    while (static_cast<std::int64_t>(run.size()) < needed) {
        const ClusterList more = volume_.FreeClustersFrom(from, needed - static_cast<std::int64_t>(run.size()));
        if (more.empty())
            break;
        for (const std::uint32_t c : more)
            if (folderClusters_.count(c) == 0)
                run.push_back(c);
        from = static_cast<std::int64_t>(more.back()) + 1;
    }
    return run;
}

FileClusters FatTree::ClustersOf(const FoundFile& file)
{
    // Deleting a file clears its FAT entries, so a free first cluster is the usual case: the bytes
    // lie in that cluster and the free clusters after it, a file written around a live one
    // skipping the live one's clusters.
    //
    // A first cluster that a live file's or folder's chain holds (at its start or inside it) means
    // a camera wrote another file there: following that chain would save the live file's bytes
    // under the deleted name. A chain no live file owns is the deleted file's own, left in the table.
    FileClusters out;
    const std::int64_t clusterBytes = volume_.Geometry.ClusterBytes();
    if (clusterBytes <= 0 || file.Size <= 0)
        return out;
    const std::int64_t needed = (file.Size + clusterBytes - 1) / clusterBytes;
    if (Owned(file.FirstCluster) || folderClusters_.count(static_cast<std::uint32_t>(file.FirstCluster)) != 0) {
        out.Overwritten = true;
        return out;
    }
    const FatEntry first = volume_.EntryOf(file.FirstCluster);
    switch (first.Kind) {
    case FatEntryKind::Free:
        out.Clusters = FreeRunOutsideFolders(file.FirstCluster, needed);
        out.Guessed = true; // the free clusters after the first one are a guess
        // Entries no copy of the table gives count as free: a run over them may take a live file's.
        out.TableUnreadable = !out.Clusters.empty() && !volume_.EntriesKnown(file.FirstCluster, out.Clusters.back());
        break;
    case FatEntryKind::Next:
        out.TableUnreadable = !volume_.FollowChain(file.FirstCluster, out.Clusters);
        break;
    case FatEntryKind::EndOfChain:
        if (!ownedWhole_) { // without the owned set, an end mark is taken for a live file's
            out.Overwritten = true;
            return out;
        }
        volume_.FollowChain(file.FirstCluster, out.Clusters);
        break;
    case FatEntryKind::OutsideTable:
        break;
    case FatEntryKind::Unknown:
        out.TableUnreadable = true;
        break;
    }
    if (out.TableUnreadable)
        out = {false, {}, false, true};
    return out;
}

} // namespace

std::unique_ptr<FolderTree> MakeFatTree(Volume& volume) { return std::make_unique<FatTree>(volume); }

} // namespace vellimar
