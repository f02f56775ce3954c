// The folders of an exFAT volume, walked for one scan: the live folders are listed from their
// entry sets, each with where it lies; then every folder, live or deleted, is searched for deleted
// entry sets. A deleted set is trusted only when its checksum matches.
#include "filesystems/Volume.h"
#include "filesystems/exfat/ExFatEntries.h"
#include "filesystems/exfat/ExFatFileSystem.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <set>

namespace vellimar {

namespace {

// Bytes of one folder that are read (a camera folder of 9999 photos takes under 1 MiB).
constexpr std::int64_t MaxExFatDirectoryBytes = 8 * 1024 * 1024;
// Nesting below which live folders are listed (a crafted card cannot exhaust the stack).
constexpr int MaxExFatDepth = 256;
// Folders of one name followed at each level of a path (a live one and deleted ones), as on FAT.
constexpr std::size_t MaxSameNamedDirs = 16;

std::string FoldedPath(const std::string& s)
{
    std::string f = s;
    for (char& c : f)
        if (static_cast<unsigned char>(c) < 0x80)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return f;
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
    explicit ExFatTree(Volume& volume) : volume_(volume) {}

    void ListLive(TreeVisitor& visitor) override;
    void ExamineFolder(const std::string& dir, TreeVisitor& visitor) override;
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
    void ListLive(const std::string& dir, const ExFatDir& where, int depth, TreeVisitor& visitor);
    bool ExamineDirectory(const std::string& dir, const std::vector<std::uint8_t>& data, TreeVisitor& visitor);
    bool ReadDirectory(const ExFatDir& where, std::vector<std::uint8_t>& data);

    Volume& volume_;
    std::set<std::uint32_t> enumerated_;             // folders listed by the live walk
    std::set<std::uint64_t> examined_;               // folders whose deleted sets were reported
    std::map<std::string, std::vector<ExFatDir>> dirs_; // folded path -> its folders
};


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
    return volume_.ReadClusters(clusters, data.data());
}

void ExFatTree::ListLive(TreeVisitor& visitor)
{
    dirs_.clear();
    ExFatDir root;
    root.FirstCluster = static_cast<std::uint32_t>(volume_.Geometry.RootCluster);
    dirs_[FoldedPath("/")].push_back(root);
    enumerated_.insert(root.FirstCluster);
    ListLive("/", root, 0, visitor);
}

// Lists the live folders below `dir`, depth first. A folder already listed (a corrupt card may
// loop) is not entered again. A folder's bytes are let go before its subfolders are read, so a
// deep tree holds one folder in memory at a time.
void ExFatTree::ListLive(const std::string& dir, const ExFatDir& where, int depth, TreeVisitor& visitor)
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
            subfolders.emplace_back(dir + set.Name + "/", sub);
            return true;
        });
    }
    for (const auto& [path, sub] : subfolders) {
        if (!visitor.Active())
            return;
        visitor.AddFolder(path);
        dirs_[FoldedPath(path)].push_back(sub);
        ListLive(path, sub, depth + 1, visitor);
    }
}

void ExFatTree::ExamineFolder(const std::string& dir, TreeVisitor& visitor)
{
    if (!visitor.Active())
        return;
    const auto it = dirs_.find(FoldedPath(dir));
    if (it == dirs_.end())
        return;
    const std::vector<ExFatDir> places = it->second; // the map grows while the folders are examined
    std::vector<std::uint8_t> data;
    for (const ExFatDir& where : places) {
        // A folder reached twice (a deleted entry naming a live folder, a loop) is examined once.
        if (!examined_.insert(where.FirstCluster).second)
            continue;
        if (!ReadDirectory(where, data))
            continue;
        if (!ExamineDirectory(dir, data, visitor) || !visitor.Active())
            return;
    }
}

bool ExFatTree::ExamineDirectory(const std::string& dir, const std::vector<std::uint8_t>& data, TreeVisitor& visitor)
{
    const VolumeGeometry& g = volume_.Geometry;
    auto pump = [&visitor] { return visitor.Pump(); };
    return WalkSets(data, pump, [&](const exfat::EntrySet& set) {
        if (!set.Deleted)
            return true;
        if (set.Directory) {
            if (!IsFolderName(set.Name) || set.FirstCluster < 2 || set.FirstCluster > g.ClusterCount)
                return true;
            const std::string path = dir + set.Name + "/";
            // As on FAT, a bounded number of folders of one name are followed: a card of many
            // same-named deleted folders cannot make the scan read each one's megabytes.
            std::vector<ExFatDir>& named = dirs_[FoldedPath(path)];
            if (named.size() >= MaxSameNamedDirs)
                return true;
            visitor.DeletedFolder(path);
            ExFatDir sub;
            sub.FirstCluster = set.FirstCluster;
            sub.Bytes = set.DataLength;
            sub.NoFatChain = set.NoFatChain;
            sub.Deleted = true;
            named.push_back(sub);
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
    if (!volume_.IsClusterFree(file.FirstCluster)) {
        out.Overwritten = true;
        return out;
    }
    if (file.Contiguous) {
        for (std::int64_t c = file.FirstCluster; c < file.FirstCluster + needed && c <= g.ClusterCount; ++c)
            out.Clusters.push_back(static_cast<std::uint32_t>(c));
    } else {
        out.Clusters = volume_.FreeClustersFrom(file.FirstCluster, needed);
        out.Guessed = true; // the free clusters after the first one are a guess
    }
    return out;
}

} // namespace

std::unique_ptr<FolderTree> MakeExFatTree(Volume& volume) { return std::make_unique<ExFatTree>(volume); }

} // namespace vellimar
