// The folders of an exFAT volume, walked for one scan: the live folders are listed from their
// entry sets, each with where it lies; then every folder, live or deleted, is searched for deleted
// entry sets. A deleted set is trusted only when its checksum matches.
//
// exFAT names one folder whatever the letter case: the folders of one path, letter case folded,
// are examined together, under the handle of the first of them reported.
#include "filesystems/FolderNames.h"
#include "filesystems/FolderRead.h"
#include "filesystems/Volume.h"
#include "filesystems/exfat/ExFatEntries.h"
#include "filesystems/exfat/ExFatFileSystem.h"
#include "filesystems/exfat/ExFatOrphans.h"
#include "filesystems/fat/FatOrphans.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace vellimar {

namespace {

// Bytes of one folder that are read (a camera folder of 9999 photos takes under 1 MiB).
constexpr std::int64_t MaxExFatDirectoryBytes = 8 * 1024 * 1024;
// Nesting below which live folders are listed (a crafted card cannot exhaust the stack).
constexpr int MaxExFatDepth = 256;
// Folders of one name followed at each level of a path (a live one and deleted ones), as on FAT.
constexpr std::size_t MaxSameNamedDirs = 16;

// Names compared with the letters A to Z folded to lower case.
int CompareFolded(std::string_view a, std::string_view b)
{
    auto fold = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 ? static_cast<unsigned char>(std::tolower(u)) : u;
    };
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = fold(a[i]);
        const unsigned char y = fold(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// A name that can be a component of a folder path: no separator, not "." or "..".
bool IsFolderName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "." && name != "..";
}

// Walks the entry sets of one folder's bytes up to its end mark. `beforeEach` runs for every
// entry looked at; `visit` gets every live set and every deleted set whose checksum matches (a
// deleted set with a wrong one is passed over entry by entry, so sets written over it are still
// found). Either callback returns false to end the walk; the walk then returns false.
template <typename BeforeEach, typename Visit>
bool WalkSets(const std::vector<std::uint8_t>& data, BeforeEach&& beforeEach, Visit&& visit)
{
    std::size_t off = 0;
    while (off + exfat::EntryBytes <= data.size()) {
        if (data[off] == 0)
            break; // the end of the folder
        if (!beforeEach())
            return false;
        exfat::EntrySet set;
        const exfat::SetStatus status = exfat::ReadEntrySet(data.data() + off, data.size() - off, set);
        if (status == exfat::SetStatus::Whole || (status == exfat::SetStatus::BadChecksum && !set.Deleted)) {
            if (!visit(set))
                return false;
            off += set.Entries * exfat::EntryBytes;
        } else {
            off += exfat::EntryBytes;
        }
    }
    return true;
}

bool Always() { return true; }

class ExFatTree final : public FolderTree {
public:
    explicit ExFatTree(Volume& volume) : volume_(volume), first_(1, RootFolder), places_(1) {}

    void ListLive(TreeVisitor& visitor) override;
    void ExamineFolder(FolderHandle folder, TreeVisitor& visitor) override;
    // The bitmap already says what live files hold: exFAT has no lost chains to search.
    bool LostClusters(TreeVisitor& visitor, std::vector<bool>& lost) override
    {
        lost.clear();
        return visitor.Active();
    }
    FileClusters ClustersOf(const FoundFile& file) override;

private:
    // Where a folder lies.
    struct ExFatDir {
        std::uint32_t FirstCluster = 0;
        std::uint64_t Bytes = 0; // 0: as far as the chain goes
        bool NoFatChain = false;
        bool Deleted = false;
    };
    void ListLive(FolderHandle folder, const ExFatDir& where, int depth, TreeVisitor& visitor);
    // Lists the folders the root no longer leads to, found by their entry sets, where the card is
    // as a format leaves it: every file in them is one to bring back.
    void ListOrphans(TreeVisitor& visitor);
    // Whether the found folders' cluster numbers are in the volume's geometry: two subfolders lie
    // where their sets say they start, or most of the files asked of (a few) start where their
    // sets say, as a file of their kind does.
    bool InThisGeometry(const std::vector<exfat::FoundFolderCluster>& found, TreeVisitor& visitor);
    bool ExamineDirectory(FolderHandle folder, const std::vector<std::uint8_t>& data, TreeVisitor& visitor);
    bool ReadDirectory(const ExFatDir& where, std::vector<std::uint8_t>& data);
    // The handle of the subfolder `name` of `parent`, given one when it has none (`made`).
    FolderHandle SubfolderHandle(FolderHandle parent, const std::string& name, bool& made);
    // Forgets the handle given last.
    void DropLast();

    // Orders the first folders of their paths by the first folder of their parent, then by their
    // name, letter case folded.
    struct ByFoldedPath {
        using is_transparent = void;
        struct Key {
            FolderHandle Parent; // a first folder
            std::string_view Name;
        };
        const ExFatTree* tree;
        Key Of(FolderHandle f) const { return {tree->first_[tree->names_.Parent(f)], tree->names_.Name(f)}; }
        static bool Less(const Key& a, const Key& b)
        {
            return a.Parent != b.Parent ? a.Parent < b.Parent : CompareFolded(a.Name, b.Name) < 0;
        }
        bool operator()(FolderHandle a, FolderHandle b) const { return Less(Of(a), Of(b)); }
        bool operator()(FolderHandle a, const Key& b) const { return Less(Of(a), b); }
        bool operator()(const Key& a, FolderHandle b) const { return Less(a, Of(b)); }
    };

    Volume& volume_;
    std::set<std::uint32_t> enumerated_;   // folders listed by the live walk
    std::set<std::uint64_t> examined_;     // folders whose deleted sets were reported
    FolderNames names_;                    // the folders handed out, by their names as spelt
    std::vector<FolderHandle> first_;      // ... the first one of each one's path, letter case folded
    std::set<FolderHandle, ByFoldedPath> firstOfPath_{ByFoldedPath{this}}; // the first ones
    std::vector<std::vector<ExFatDir>> places_; // a first folder's folders, by handle
    std::set<FolderHandle> everyFile_;          // folders whose live files are brought back too
    std::set<std::uint32_t> orphanClusters_;    // first clusters of the folders ListOrphans found
    std::set<std::uint32_t> folderClusters_;    // ... and all their clusters: no deleted file's
};

FolderHandle ExFatTree::SubfolderHandle(FolderHandle parent, const std::string& name, bool& made)
{
    const FolderHandle folder = names_.Add(parent, name, made);
    if (!made)
        return folder;
    try {
        first_.push_back(folder);
        places_.emplace_back();
        const auto it = firstOfPath_.find(ByFoldedPath::Key{first_[parent], name});
        if (it != firstOfPath_.end())
            first_.back() = *it;
        else
            firstOfPath_.insert(folder);
    } catch (...) {
        DropLast();
        throw;
    }
    return folder;
}

void ExFatTree::DropLast()
{
    const auto last = static_cast<FolderHandle>(names_.Count() - 1);
    if (last == RootFolder)
        return;
    if (first_.size() > last) {
        const auto it = firstOfPath_.find(last);
        if (it != firstOfPath_.end() && *it == last)
            firstOfPath_.erase(it);
        first_.resize(last);
    }
    places_.resize(std::min<std::size_t>(places_.size(), last));
    names_.DropLast();
}

bool ExFatTree::ReadDirectory(const ExFatDir& where, std::vector<std::uint8_t>& data)
{
    const VolumeGeometry& g = volume_.Geometry;
    data.clear();
    const std::int64_t clusterBytes = g.ClusterBytes();
    if (clusterBytes <= 0 || where.FirstCluster < 2 || where.FirstCluster > g.ClusterCount)
        return false;
    const std::int64_t most = std::max<std::int64_t>(1, MaxExFatDirectoryBytes / clusterBytes);
    std::int64_t wanted = most;
    if (where.Bytes != 0)
        wanted = static_cast<std::int64_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(most), (where.Bytes + clusterBytes - 1) / clusterBytes));

    ClusterList clusters;
    if (where.Deleted && !volume_.IsClusterFree(where.FirstCluster))
        return false; // a later file took the folder's first cluster
    if (where.NoFatChain) {
        for (std::int64_t c = where.FirstCluster; c < where.FirstCluster + wanted && c <= g.ClusterCount; ++c)
            clusters.push_back(static_cast<std::uint32_t>(c));
    } else if (where.Deleted) {
        clusters = volume_.FreeClustersFrom(where.FirstCluster, wanted);
    } else {
        volume_.FollowChain(where.FirstCluster, clusters);
        if (static_cast<std::int64_t>(clusters.size()) > wanted)
            clusters.resize(static_cast<std::size_t>(wanted));
        clusters.erase(std::remove_if(clusters.begin(), clusters.end(),
                                      [&](std::uint32_t c) { return c < 2 || c > g.ClusterCount; }),
                       clusters.end());
    }
    if (clusters.empty())
        return false;
    data.resize(clusters.size() * static_cast<std::size_t>(clusterBytes));
    // A sector that cannot be read holds, for the walks, deleted name entries that complete no set:
    // its entry sets are lost, the others kept.
    static const FolderFiller filler = [] {
        FolderFiller f{};
        f[0] = exfat::TypeFileName & ~exfat::InUseBit;
        return f;
    }();
    return ReadFolderClusters(volume_, clusters, data.data(), filler).Read;
}

void ExFatTree::ListLive(TreeVisitor& visitor)
{
    ExFatDir root;
    root.FirstCluster = static_cast<std::uint32_t>(volume_.Geometry.RootCluster);
    places_[RootFolder] = {root};
    enumerated_.insert(root.FirstCluster);
    // In the geometry a card had before it was formatted again, the new root lies over the old
    // one: no root is read, and every folder is found by its own clusters.
    if (!volume_.FormerGeometry)
        ListLive(RootFolder, root, 0, visitor);
    ListOrphans(visitor);
}

bool ExFatTree::InThisGeometry(const std::vector<exfat::FoundFolderCluster>& found, TreeVisitor& visitor)
{
    // An exFAT folder names no cluster of its own: its sets' first clusters are what tell.
    std::set<std::uint32_t> starts;
    for (const exfat::FoundFolderCluster& f : found)
        starts.insert(f.Cluster);
    constexpr int MostAsked = 8;
    int linked = 0;
    int asked = 0;
    int started = 0;
    const VolumeGeometry& g = volume_.Geometry;
    for (const exfat::FoundFolderCluster& f : found)
        for (const exfat::FoundSet& s : f.Sets.Sets) {
            const exfat::EntrySet& set = s.Set;
            if (set.Directory) {
                linked += starts.count(set.FirstCluster) != 0 && set.FirstCluster != f.Cluster ? 1 : 0;
                continue;
            }
            if (asked >= MostAsked || set.DataLength == 0 || set.FirstCluster < 2 || set.FirstCluster > g.ClusterCount)
                continue;
            FoundFile file;
            file.Name = set.Name;
            file.FirstCluster = set.FirstCluster;
            file.Size = static_cast<std::int64_t>(std::min<std::uint64_t>(set.DataLength, INT64_MAX));
            ++asked;
            started += visitor.StartsAtFirstCluster(file) ? 1 : 0;
        }
    return linked >= 2 || (asked > 0 && 2 * started > asked);
}

void ExFatTree::ListOrphans(TreeVisitor& visitor)
{
    const VolumeGeometry& g = volume_.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    if (!visitor.Active() || clusterBytes <= 0 || (!volume_.FormerGeometry && !exfat::FreshlyFormatted(volume_)))
        return;
    // Cameras make their folders first: they lie in the first MiBs after the new root.
    const std::int64_t last = std::min(g.ClusterCount, g.RootCluster + FormattedSearchBytes / clusterBytes);
    std::vector<exfat::FoundFolderCluster> found;
    if (!exfat::FindFolderClusters(volume_, last, visitor, found))
        return;
    if (!volume_.FormerGeometry && !InThisGeometry(found, visitor))
        return; // folders of another geometry: their cluster numbers name other bytes here
    std::vector<std::uint32_t> sizes;
    std::vector<OrphanFolder> folders = exfat::GroupFolderClusters(found, sizes);
    const std::vector<std::size_t> order = PlaceOrphanFolders(folders);
    std::vector<FolderHandle> handles(folders.size(), NoFolder);
    for (const std::size_t i : order) {
        const OrphanFolder& f = folders[i];
        if (enumerated_.count(f.Cluster) != 0)
            continue; // the live walk reached it
        const FolderHandle parent = f.Parent < 0 ? RootFolder : handles[static_cast<std::size_t>(f.Parent)];
        if (parent == NoFolder)
            continue;
        bool made = false;
        FolderHandle folder = SubfolderHandle(parent, f.Name, made);
        if (!made) // a name given twice: the second one is told by its cluster
            folder = SubfolderHandle(parent, "FOUND" + std::to_string(f.Cluster), made);
        if (!made)
            continue;
        ExFatDir where;
        where.FirstCluster = f.Cluster;
        where.Bytes = std::uint64_t{sizes[i]} * static_cast<std::uint64_t>(clusterBytes);
        where.NoFatChain = true; // the clusters found, one run
        places_[first_[folder]].push_back(where);
        everyFile_.insert(folder);
        orphanClusters_.insert(f.Cluster);
        for (std::uint32_t k = 0; k < sizes[i]; ++k)
            folderClusters_.insert(f.Cluster + k);
        handles[i] = folder;
        visitor.AddFolder(folder, names_.PathOf(folder));
    }
}

// Lists the live subfolders of `folder`, depth first. A folder already listed (a corrupt card may
// loop) is not entered again. A folder's bytes are let go before its subfolders are read, so a
// deep tree holds one folder in memory at a time.
void ExFatTree::ListLive(FolderHandle folder, const ExFatDir& where, int depth, TreeVisitor& visitor)
{
    if (!visitor.Active() || depth >= MaxExFatDepth)
        return;
    std::vector<std::pair<std::string, ExFatDir>> subfolders;
    {
        std::vector<std::uint8_t> data;
        if (!ReadDirectory(where, data))
            return;
        const VolumeGeometry& g = volume_.Geometry;
        WalkSets(data, Always, [&](const exfat::EntrySet& set) {
            if (set.Deleted || !set.Directory || !IsFolderName(set.Name))
                return true;
            if (!visitor.Pump())
                return false;
            if (set.FirstCluster < 2 || set.FirstCluster > g.ClusterCount)
                return true;
            if (!enumerated_.insert(set.FirstCluster).second)
                return true;
            ExFatDir sub;
            sub.FirstCluster = set.FirstCluster;
            sub.Bytes = set.DataLength;
            sub.NoFatChain = set.NoFatChain;
            subfolders.emplace_back(set.Name, sub);
            return true;
        });
    }
    for (const auto& [name, sub] : subfolders) {
        if (!visitor.Active())
            return;
        bool made = false;
        const FolderHandle subfolder = SubfolderHandle(folder, name, made);
        visitor.AddFolder(subfolder, names_.PathOf(subfolder));
        places_[first_[subfolder]].push_back(sub);
        ListLive(subfolder, sub, depth + 1, visitor);
    }
}

void ExFatTree::ExamineFolder(FolderHandle folder, TreeVisitor& visitor)
{
    if (!visitor.Active() || folder >= names_.Count())
        return;
    // A copy: places_ grows while the folders are examined.
    const std::vector<ExFatDir> places = places_[first_[folder]];
    std::vector<std::uint8_t> data;
    for (const ExFatDir& where : places) {
        // A folder reached twice (a deleted entry naming a live folder, a loop) is examined once.
        if (!examined_.insert(where.FirstCluster).second)
            continue;
        if (!ReadDirectory(where, data))
            continue;
        if (!ExamineDirectory(folder, data, visitor) || !visitor.Active())
            return;
    }
}

bool ExFatTree::ExamineDirectory(FolderHandle folder, const std::vector<std::uint8_t>& data, TreeVisitor& visitor)
{
    const VolumeGeometry& g = volume_.Geometry;
    auto pump = [&visitor] { return visitor.Pump(); };
    // In a folder found by its own clusters every set is one to bring back: the table that kept
    // its files went with the format.
    const bool every = everyFile_.count(folder) != 0;
    return WalkSets(data, pump, [&](const exfat::EntrySet& set) {
        if (!set.Deleted && !every)
            return true;
        if (set.Directory) {
            if (orphanClusters_.count(set.FirstCluster) != 0)
                return true; // listed as a found folder already
            // As deep as live folders, as on FAT.
            if (!IsFolderName(set.Name) || set.FirstCluster < 2 || set.FirstCluster > g.ClusterCount ||
                names_.Depth(folder) >= MaxExFatDepth)
                return true;
            bool made = false;
            const FolderHandle subfolder = SubfolderHandle(folder, set.Name, made);
            const FolderHandle first = first_[subfolder];
            // As on FAT, a bounded number of folders of one name are followed: a card of many
            // same-named deleted folders cannot make the scan read each one's megabytes.
            if (places_[first].size() >= MaxSameNamedDirs) {
                if (made)
                    DropLast();
                return true;
            }
            const bool listed = visitor.DeletedFolder(subfolder, names_.PathOf(subfolder));
            ExFatDir sub;
            sub.FirstCluster = set.FirstCluster;
            sub.Bytes = set.DataLength;
            sub.NoFatChain = set.NoFatChain;
            sub.Deleted = true;
            places_[first].push_back(sub);
            if (!listed && made && first != subfolder)
                DropLast(); // another spelling of a path listed already: never examined itself
            else if (made && every)
                everyFile_.insert(subfolder);
            return true;
        }
        // Files past 4 GiB (a long clip) are listed like any other: the scan copies them in pieces.
        if (set.DataLength == 0 ||
            set.DataLength > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            set.FirstCluster < 2 || set.FirstCluster > g.ClusterCount)
            return true;
        FoundFile file;
        file.Name = set.Name;
        file.FirstCluster = set.FirstCluster;
        file.Size = static_cast<std::int64_t>(set.DataLength);
        file.Contiguous = set.NoFatChain;
        file.Modified = set.Modified;
        return visitor.DeletedFile(file);
    });
}

FileClusters ExFatTree::ClustersOf(const FoundFile& file)
{
    // The bitmap says what is in use. A first cluster in use was overwritten; a file written as one
    // run is read as that run, any other from the free clusters on, as on FAT.
    FileClusters out;
    const VolumeGeometry& g = volume_.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    if (clusterBytes <= 0 || file.Size <= 0)
        return out;
    const std::int64_t needed = (file.Size + clusterBytes - 1) / clusterBytes;
    if (!volume_.IsClusterFree(file.FirstCluster) ||
        folderClusters_.count(static_cast<std::uint32_t>(file.FirstCluster)) != 0) {
        out.Overwritten = true;
        return out;
    }
    if (file.Contiguous) {
        for (std::int64_t c = file.FirstCluster; c < file.FirstCluster + needed && c <= g.ClusterCount; ++c)
            out.Clusters.push_back(static_cast<std::uint32_t>(c));
    } else {
        // The free clusters on, passing over the found folders' as over a live file's.
        for (std::int64_t from = file.FirstCluster; static_cast<std::int64_t>(out.Clusters.size()) < needed;) {
            const ClusterList more =
                volume_.FreeClustersFrom(from, needed - static_cast<std::int64_t>(out.Clusters.size()));
            if (more.empty())
                break;
            for (const std::uint32_t c : more)
                if (folderClusters_.count(c) == 0)
                    out.Clusters.push_back(c);
            from = static_cast<std::int64_t>(more.back()) + 1;
        }
        out.Guessed = true; // the free clusters after the first one are a guess
    }
    return out;
}

} // namespace

std::unique_ptr<FolderTree> MakeExFatTree(Volume& volume) { return std::make_unique<ExFatTree>(volume); }

} // namespace vellimar
