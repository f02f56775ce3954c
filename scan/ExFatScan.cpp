// The quick scan on exFAT: the live folders are listed from their entry sets, each with where it
// lies; then every folder, live or deleted, is searched for deleted entry sets. A deleted set is
// trusted only when its checksum matches; its photo is restored by RestoreFile like a FAT one.
#include "filesystems/exfat/ExFatEntries.h"
#include "scan/Engine.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace vellimar {

namespace {

// Bytes of one folder that are read (a camera folder of 9999 photos takes under 1 MiB).
constexpr std::int64_t MaxExFatDirectoryBytes = 8 * 1024 * 1024;
// Nesting below which live folders are listed (a crafted card cannot exhaust the stack).
constexpr int MaxExFatDepth = 256;

std::string FoldedPath(const std::string& s)
{
    std::string f = s;
    for (char& c : f)
        if (static_cast<unsigned char>(c) < 0x80)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return f;
}

bool IsPhotoName(const std::string& name)
{
    const std::string f = FoldedPath(name);
    auto ends = [&](const std::string& tail) {
        return f.size() > tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends(".jpg") || ends(".jpeg");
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

} // namespace

bool RecoveryEngine::ReadExFatDirectory(const ExFatDir& where, std::vector<std::uint8_t>& data)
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

void RecoveryEngine::ListExFat()
{
    exFatDirs_.clear();
    ExFatDir root;
    root.FirstCluster = static_cast<std::uint32_t>(volume_.Geometry.RootCluster);
    exFatDirs_[FoldedPath("/")].push_back(root);
    enumerated_.insert(root.FirstCluster);
    ListExFat("/", root, 0);
}

// Lists the live folders below `dir`, depth first. A folder already listed (a corrupt card may
// loop) is not entered again. A folder's bytes are let go before its subfolders are read, so a
// deep tree holds one folder in memory at a time.
void RecoveryEngine::ListExFat(const std::string& dir, const ExFatDir& where, int depth)
{
    if (!state_.ScanActive || depth >= MaxExFatDepth)
        return;
    std::vector<std::pair<std::string, ExFatDir>> subfolders;
    {
        std::vector<std::uint8_t> data;
        if (!ReadExFatDirectory(where, data))
            return;
        const VolumeGeometry& g = volume_.Geometry;
        WalkSets(data, Always, [&](const exfat::EntrySet& set) {
            if (set.Deleted || !set.Directory || !IsFolderName(set.Name))
                return true;
            host_.PumpEvents();
            if (!state_.ScanActive)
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
        if (!state_.ScanActive)
            return;
        AddDirectory(path);
        exFatDirs_[FoldedPath(path)].push_back(sub);
        ListExFat(path, sub, depth + 1);
    }
}

ScanResult RecoveryEngine::FindDeletedFilesExFat(const std::string& dir)
{
    const auto it = exFatDirs_.find(FoldedPath(dir));
    if (it == exFatDirs_.end())
        return ScanResult::Completed;
    const std::vector<ExFatDir> places = it->second; // the map grows while the folders are examined
    std::vector<std::uint8_t> data;
    for (const ExFatDir& where : places) {
        // A folder reached twice (a deleted entry naming a live folder, a loop) is examined once.
        if (!examined_.insert(where.FirstCluster).second)
            continue;
        if (!ReadExFatDirectory(where, data))
            continue;
        const ScanResult r = ExamineExFatDirectory(dir, data);
        if (r != ScanResult::Completed)
            return r;
        if (!state_.ScanActive)
            return ScanResult::Completed;
    }
    return ScanResult::Completed;
}

ScanResult RecoveryEngine::ExamineExFatDirectory(const std::string& dir, const std::vector<std::uint8_t>& data)
{
    const VolumeGeometry& g = volume_.Geometry;
    ScanResult result = ScanResult::Completed;
    auto pump = [this] { return Pump(); };
    WalkSets(data, pump, [&](const exfat::EntrySet& set) {
        if (!set.Deleted)
            return true;
        if (set.Directory) {
            if (!IsFolderName(set.Name) || set.FirstCluster < 2 || set.FirstCluster > g.ClusterCount)
                return true;
            const std::string path = dir + set.Name + "/";
            AddDirectory(path);
            ExFatDir sub;
            sub.FirstCluster = set.FirstCluster;
            sub.Bytes = set.DataLength;
            sub.NoFatChain = set.NoFatChain;
            sub.Deleted = true;
            exFatDirs_[FoldedPath(path)].push_back(sub);
            host_.SetTotal(static_cast<std::int64_t>(state_.DirectoryList.size()));
            return true;
        }
        if (!IsPhotoName(set.Name) || set.DataLength == 0 ||
            set.DataLength > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
            set.FirstCluster < 2 || set.FirstCluster > g.ClusterCount)
            return true;
        state_.FoundCount += 1;
        host_.SetFoundCount(state_.FoundCount);
        result = RestoreFile(set.Name, set.FirstCluster, static_cast<std::int32_t>(set.DataLength), set.NoFatChain);
        // A write failure ends the scan; so does a stop asked for during the copy.
        return result != ScanResult::WriteFailed && state_.ScanActive;
    });
    return result;
}

} // namespace vellimar
