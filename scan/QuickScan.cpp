// The quick scan: deleted photos that the directory tree still describes, brought back by name,
// byte for byte.
//
// DirectoryList holds "/" for the root and "/DCIM/100CANON/" below it: the root is the fixed
// prefix "/", components are separated by "/" and every path ends with "/".
#include "filesystems/fat/DirEntry.h"
#include "formats/jpeg/PhotoJudge.h"
#include "output/FileOps.h"
#include "output/SaveFolder.h"
#include "scan/DeepScanDetail.h"
#include "scan/Engine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace vellimar {

namespace {

// A directory holds at most 65536 entries; no walk reads more than that.
constexpr std::int64_t MaxDirectoryBytes = 65536 * 32;
// Nesting below which live directories are listed (a crafted card cannot exhaust the stack).
constexpr int MaxDepth = 256;
// Directories of one name followed at each level of a path (a live one and deleted ones).
constexpr std::size_t MaxSameNamedDirs = 16;
// A restored file is copied in pieces of about this size.
constexpr std::int64_t CopyPieceBytes = 1 << 20;

// Copies judged at once while the next photo is copied: one per processor, at most four. Each
// holds a file handle and a reduced-scale picture.
std::size_t CopiesInFlight()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

std::string Folded(const std::string& s)
{
    std::string f = s;
    for (char& c : f)
        if (static_cast<unsigned char>(c) < 0x80)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return f;
}

bool EndsWithNoCase(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && Folded(s.substr(s.size() - tail.size())) == Folded(tail);
}

bool IsJpgExtension(const ShortEntry& e)
{
    std::string ext = e.Extension;
    for (char& c : ext)
        if (static_cast<unsigned char>(c) < 0x80)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!ext.empty() && ext == "JPG")
        return true;
    // A long name in .jpeg keeps only "JPE" in its short extension.
    return e.HasLongName && EndsWithNoCase(e.Name, ".jpeg");
}

// A subdirectory's first cluster starts with its "." and ".." entries; anything else means the
// cluster no longer holds that directory.
bool StartsWithDotEntries(const std::vector<std::uint8_t>& data)
{
    return data.size() >= 64 && data[0] == '.' && data[32] == '.' && data[33] == '.';
}

std::string ErrorText(int err) { return std::strerror(err != 0 ? err : EIO); }

std::string WriteErrorText(const std::filesystem::path& file, const std::filesystem::path& folder, int err)
{
    return "Could not write " + file.filename().string() + " to " + folder.string() + ": " + ErrorText(err);
}

// Walks the 32-byte entries of one directory's data up to its end mark. `beforeEach` runs for every
// entry, long-name ones included (the scans pump events there); long-name entries are gathered, and
// every short entry is handed to `visit` decoded, with the long name in front of it. Either callback
// returns false to end the walk early; the walk then returns false.
//
// A long-name run is kept only where it belongs to the short entry after it (sequence numbers and
// checksum); otherwise the short name stands. A deleted camera name gets back the first letter the
// folder settles (LostFirstBytes), so every walk names a file alike.
template <typename BeforeEach, typename Visit>
bool WalkEntries(const std::vector<std::uint8_t>& data, int fileSystemType, BeforeEach&& beforeEach, Visit&& visit)
{
    const std::vector<std::uint8_t> lostFirst = LostFirstBytes(data);
    std::vector<const std::uint8_t*> run;
    LongNameUnits longName;
    for (std::size_t off = 0; off + DirEntrySize <= data.size(); off += DirEntrySize) {
        const std::uint8_t* e = data.data() + off;
        if (e[DIR_Name] == 0)
            break;
        if (!beforeEach())
            return false;
        if (e[DIR_Attr] == AttrLongName) {
            if (e[DIR_Name] != DeletedMark && (e[DIR_Name] & 0x40) != 0)
                run.clear(); // a live run starts with its last part
            run.push_back(e);
            continue;
        }
        longName.clear();
        const std::size_t belonging = run.empty() ? 0 : BelongingLongNameEntries(run, e);
        for (std::size_t k = run.size() - belonging; k < run.size(); ++k)
            GatherLongNameEntry(run[k], longName);
        run.clear();
        const ShortEntry entry = DecodeShortEntry(e, fileSystemType, longName, lostFirst[off / DirEntrySize]);
        if (!visit(entry))
            return false;
    }
    return true;
}

bool Always() { return true; }

} // namespace

bool RecoveryEngine::Pump()
{
    host_.PumpEvents();
    return state_.ScanActive;
}

RecoveryEngine::DirLocation RecoveryEngine::RootLocation() const
{
    DirLocation root;
    root.Root = true;
    root.FixedArea = volume_.Geometry.HasFixedRoot();
    root.Cluster = root.FixedArea ? 0 : rootCluster_;
    return root;
}

bool RecoveryEngine::ReadDirectory(const DirLocation& where, std::vector<std::uint8_t>& data)
{
    const VolumeGeometry& g = volume_.Geometry;
    data.clear();
    if (where.FixedArea) {
        const std::int64_t bytes = std::min(g.RootDirSectors * g.SectorSize, MaxDirectoryBytes);
        if (bytes <= 0)
            return false;
        data.resize(static_cast<std::size_t>(bytes));
        return volume_.ReadSectors(static_cast<std::uint64_t>(g.FirstRootSector), data.data(), bytes);
    }
    const std::int64_t clusterBytes = g.ClusterBytes();
    if (clusterBytes <= 0 || where.Cluster < 2 || where.Cluster > g.ClusterCount)
        return false;
    // A live directory is read along its chain. A deleted one has only its first cluster to go by:
    // the free clusters after it are read on while they hold directory entries, as a folder that
    // grew past one cluster took the next free ones.
    const std::size_t maxClusters =
        static_cast<std::size_t>(std::max<std::int64_t>(1, MaxDirectoryBytes / clusterBytes));
    ClusterList clusters;
    const FatEntry entry = volume_.EntryOf(where.Cluster);
    if (entry.Kind == FatEntryKind::Next || entry.Kind == FatEntryKind::EndOfChain) {
        volume_.FollowChain(where.Cluster, clusters);
    } else {
        clusters.push_back(where.Cluster);
        data.resize(static_cast<std::size_t>(clusterBytes));
        if (!volume_.ReadClusters(clusters, data.data()))
            return false;
        std::vector<std::uint8_t> next(static_cast<std::size_t>(clusterBytes));
        std::int64_t from = where.Cluster + 1;
        // The directory goes on only while its last cluster has no end mark.
        auto full = [&] {
            for (std::size_t off = data.size() - static_cast<std::size_t>(clusterBytes); off < data.size(); off += DirEntrySize)
                if (data[off] == 0)
                    return false;
            return true;
        };
        while (clusters.size() < maxClusters && full()) {
            const ClusterList candidate = volume_.FreeClustersFrom(from, 1);
            if (candidate.empty() || candidate[0] > g.ClusterCount ||
                !volume_.ReadClusters(candidate, next.data()) ||
                !IsDirectoryCluster(next.data(), next.size(), g.ClusterCount))
                break;
            clusters.push_back(candidate[0]);
            data.insert(data.end(), next.begin(), next.end());
            from = candidate[0] + 1;
        }
        return true;
    }
    std::size_t keep = 0;
    while (keep < clusters.size() && keep < maxClusters && clusters[keep] >= 2 &&
           clusters[keep] <= g.ClusterCount)
        ++keep;
    clusters.resize(keep);
    if (clusters.empty())
        return false;
    data.resize(clusters.size() * static_cast<std::size_t>(clusterBytes));
    return volume_.ReadClusters(clusters, data.data());
}

bool RecoveryEngine::AddDirectory(const std::string& path)
{
    if (!listing_)
        return false;
    if (!listedPaths_.insert(Folded(path)).second)
        return false;
    state_.DirectoryList.push_back(path);
    return true;
}

ScanResult RecoveryEngine::Guarded(ScanResult (RecoveryEngine::*scan)())
{
    try {
        return (this->*scan)();
    } catch (const std::bad_alloc&) {
        writeError_ = "Not enough memory to go on with the scan.";
        return ScanResult::OutOfMemory;
    }
}

ScanResult RecoveryEngine::QuickScan()
{
    // Every copy still being judged is settled before the scan ends, however it ends.
    struct Drain {
        std::deque<JudgedCopy>& judging;
        ~Drain() { judging.clear(); } // waits for the workers; only after an exception
    } drain{judging_};
    judging_.clear();
    const ScanResult scan = Guarded(&RecoveryEngine::QuickScanUnguarded);
    const std::string scanError = writeError_;
    const ScanResult settled = Guarded(&RecoveryEngine::SettleAllCopies);
    if (scan == ScanResult::WriteFailed || scan == ScanResult::OutOfMemory) {
        writeError_ = scanError; // the first failure is the one to tell
        return scan;
    }
    return settled == ScanResult::Completed ? scan : settled;
}
ScanResult RecoveryEngine::DeepScan()
{
    // Clusters the FAT holds for no live file are searched like free ones, for headers and for a
    // photo's bytes; the map lives for this scan only.
    struct LostScope {
        Volume& volume;
        ~LostScope() { volume.SetLostClusters({}); }
    } scope{volume_};
    return Guarded(&RecoveryEngine::DeepScanWithLostChains);
}

ScanResult RecoveryEngine::DeepScanWithLostChains()
{
    if (!WalkLiveTree())
        return ScanResult::Cancelled;
    volume_.SetLostClusters(LostClusters());
    return DeepScanUnguarded();
}

bool RecoveryEngine::WalkLiveTree()
{
    owned_.clear();
    ownedWhole_ = false;
    if (volume_.IsExFat())
        return state_.ScanActive; // the bitmap already says what live files hold
    SetRootCluster();
    enumerated_.clear();
    listing_ = false;
    ScanDirFAT("/");
    listing_ = true;
    return state_.ScanActive;
}

void RecoveryEngine::SetRootCluster()
{
    // The FAT32 root starts at the cluster the boot sector names (cluster 2 on nearly every card).
    const VolumeGeometry& g = volume_.Geometry;
    rootCluster_ = 2;
    if (g.FileSystemType == 32 && g.RootCluster >= 2 && g.RootCluster <= g.ClusterCount)
        rootCluster_ = static_cast<std::uint32_t>(g.RootCluster);
}

void RecoveryEngine::MarkOwned(std::int64_t start)
{
    // Chains never share clusters: a cluster met again (a loop, or chains joined on a damaged card)
    // ends the walk, so the whole tree costs at most one step per cluster.
    for (std::int64_t c = start; c >= 2 && c < static_cast<std::int64_t>(owned_.size());) {
        if (owned_[static_cast<std::size_t>(c)])
            return;
        owned_[static_cast<std::size_t>(c)] = true;
        const FatEntry next = volume_.EntryOf(c);
        if (next.Kind != FatEntryKind::Next)
            return;
        c = next.Next;
    }
}

bool RecoveryEngine::Owned(std::int64_t cluster) const
{
    return ownedWhole_ && cluster >= 0 && cluster < static_cast<std::int64_t>(owned_.size()) &&
           owned_[static_cast<std::size_t>(cluster)];
}

std::vector<bool> RecoveryEngine::LostClusters() const
{
    if (!ownedWhole_)
        return {}; // a part of the tree unread: its files' clusters must not pass for lost
    const std::uint8_t type = volume_.Geometry.FileSystemType;
    const std::uint32_t badMark = type == FsFat12 ? 0x0FF7u : type == FsFat16 ? 0xFFF7u : 0x0FFFFFF7u;
    std::vector<bool> lost(owned_.size(), false);
    for (std::size_t c = 2; c < owned_.size(); ++c) {
        const FatEntry e = volume_.EntryOf(static_cast<std::int64_t>(c));
        const bool used = e.Kind == FatEntryKind::EndOfChain || (e.Kind == FatEntryKind::Next && e.Next != badMark);
        lost[c] = used && !owned_[c];
    }
    return lost;
}

ScanResult RecoveryEngine::QuickScanUnguarded()
{
    writeError_.clear();
    enumerated_.clear();
    examined_.clear();
    listedPaths_.clear();
    StartClaims();
    owned_.clear();
    ownedWhole_ = false;
    SetRootCluster();

    host_.SetPositionCaption(PositionCaption::Folder);
    state_.DirectoryList.clear();
    AddDirectory("/");
    if (volume_.IsExFat())
        ListExFat();
    else
        ScanDirFAT("/");
    std::stable_sort(state_.DirectoryList.begin(), state_.DirectoryList.end(),
                     [](const std::string& a, const std::string& b) { return Folded(a) < Folded(b); });
    host_.SetTotal(static_cast<std::int64_t>(state_.DirectoryList.size()));
    if (!state_.ScanActive)
        return ScanResult::Cancelled;

    // Deleted directories are appended while the loop runs; the count is read on every pass.
    std::size_t i = 0;
    for (; i < state_.DirectoryList.size(); ++i) {
        host_.PumpEvents();
        if (!state_.ScanActive)
            return ScanResult::Cancelled;
        host_.StepProgress();
        host_.SetPosition(static_cast<std::int64_t>(i));
        const std::string dir = state_.DirectoryList[i]; // the list may grow inside
        const ScanResult found = volume_.IsExFat() ? FindDeletedFilesExFat(dir) : FindDeletedFilesFAT(dir);
        if (found == ScanResult::WriteFailed)
            return ScanResult::WriteFailed;
        if (!state_.ScanActive)
            return ScanResult::Cancelled;
    }
    if (!state_.ScanActive)
        return ScanResult::Cancelled;
    host_.SetPosition(static_cast<std::int64_t>(state_.DirectoryList.size()));
    return ScanResult::Completed;
}

void RecoveryEngine::ScanDirFAT(const std::string& dir)
{
    // The walk also gathers the clusters of every live file and folder (owned_), bounded by the
    // table: it is whole unless a folder could not be read or lay too deep.
    const VolumeGeometry& g = volume_.Geometry;
    owned_.assign(static_cast<std::size_t>(std::max<std::int64_t>(
                      0, std::min(volume_.FatEntryCount(), g.ClusterCount + 1))),
                  false);
    ownedWhole_ = true;
    const DirLocation root = RootLocation();
    if (!root.FixedArea)
        MarkOwned(root.Cluster);
    enumerated_.insert(root.Cluster);
    ScanDirFAT(dir, root, 0);
    if (!state_.ScanActive)
        ownedWhole_ = false;
}

// Lists the live subdirectories below `dir`, depth first, from the volume itself: hidden and
// system ones included, each directory read along its chain. A directory already listed (a
// corrupt card may loop) is not entered again.
void RecoveryEngine::ScanDirFAT(const std::string& dir, const DirLocation& where, int depth)
{
    if (!state_.ScanActive)
        return;
    std::vector<std::uint8_t> data;
    if (!ReadDirectory(where, data)) {
        ownedWhole_ = false;
        return;
    }
    const VolumeGeometry& g = volume_.Geometry;
    WalkEntries(data, g.FileSystemType, Always, [&](const ShortEntry& entry) {
        if (entry.Deleted() || (entry.Attr & AttrVolumeId))
            return true; // a file listing shows neither deleted entries nor the volume label
        host_.PumpEvents();
        if (!state_.ScanActive)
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
        const std::string path = dir + entry.FullName() + "/";
        AddDirectory(path);
        DirLocation sub;
        sub.Cluster = cluster;
        ScanDirFAT(path, sub, depth + 1);
        return state_.ScanActive;
    });
}

ScanResult RecoveryEngine::FindDeletedFilesFAT(const std::string& dir)
{
    if (!state_.ScanActive)
        return ScanResult::Completed;
    const VolumeGeometry& g = volume_.Geometry;

    // Components below the root.
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start < dir.size()) {
        host_.PumpEvents();
        if (!state_.ScanActive)
            return ScanResult::Completed;
        std::size_t end = dir.find('/', start);
        if (end == std::string::npos)
            end = dir.size();
        if (end > start)
            parts.push_back(dir.substr(start, end - start));
        start = end + 1;
    }

    // Every directory of the component's name is followed, live and deleted ones alike: a folder
    // deleted and made again under the same name leaves two of them.
    auto pump = [this] { return Pump(); };
    std::vector<DirLocation> current{RootLocation()};
    std::vector<std::uint8_t> data;
    for (const std::string& part : parts) {
        std::vector<DirLocation> next;
        for (const DirLocation& where : current) {
            if (!ReadDirectory(where, data) || (!where.Root && !StartsWithDotEntries(data)))
                continue;
            const bool walked = WalkEntries(data, g.FileSystemType, pump, [&](const ShortEntry& entry) {
                if (entry.IsDotOrEmpty() || !entry.IsDirectory() || entry.FullName() != part)
                    return true;
                if (entry.FirstCluster < 2 || entry.FirstCluster > g.ClusterCount)
                    return true;
                DirLocation sub;
                sub.Cluster = static_cast<std::uint32_t>(entry.FirstCluster);
                const bool seen = std::any_of(next.begin(), next.end(),
                                              [&](const DirLocation& d) { return d.Cluster == sub.Cluster; });
                if (!seen && next.size() < MaxSameNamedDirs)
                    next.push_back(sub);
                return true;
            });
            if (!walked)
                return ScanResult::Completed;
        }
        current = std::move(next);
        if (current.empty())
            return ScanResult::Completed; // the path cannot be followed on the disk
    }

    for (const DirLocation& where : current) {
        // A directory reached twice (by two paths, or a deleted entry naming a live folder) is
        // examined once, so no photo is restored twice and a looping card ends.
        const std::uint64_t key = where.FixedArea ? 0 : where.Cluster;
        if (!examined_.insert(key).second)
            continue;
        if (!ReadDirectory(where, data) || (!where.Root && !StartsWithDotEntries(data)))
            continue;
        const ScanResult r = ExamineDirectory(dir, data);
        if (r != ScanResult::Completed)
            return r;
        if (!state_.ScanActive)
            return ScanResult::Completed;
    }
    return ScanResult::Completed;
}

ScanResult RecoveryEngine::ExamineDirectory(const std::string& dir, const std::vector<std::uint8_t>& data)
{
    const VolumeGeometry& g = volume_.Geometry;
    ScanResult result = ScanResult::Completed;
    NoteNamedClusters(data);
    auto pump = [this] { return Pump(); };
    WalkEntries(data, g.FileSystemType, pump, [&](const ShortEntry& entry) {
        if (!entry.Deleted() || entry.IsDotOrEmpty())
            return true;
        const std::string name = entry.FullName();
        if (entry.IsDirectory()) {
            AddDirectory(dir + name + "/");
            host_.SetTotal(static_cast<std::int64_t>(state_.DirectoryList.size()));
            return true;
        }
        if (!IsJpgExtension(entry) || entry.Size <= 0 || entry.FirstCluster == 0 ||
            entry.FirstCluster > g.ClusterCount)
            return true;
        state_.FoundCount += 1;
        host_.SetFoundCount(state_.FoundCount);
        result = RestoreFile(name, entry.FirstCluster, entry.Size);
        // A write failure ends the scan; so does a stop asked for during the copy.
        return result != ScanResult::WriteFailed && state_.ScanActive;
    });
    return result;
}

ScanResult RecoveryEngine::RestoreFile(const std::string& FName, std::int64_t FCluster, std::int32_t FSize,
                                       bool contiguous)
{
    const VolumeGeometry& g = volume_.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    if (clusterBytes <= 0 || FSize <= 0)
        return ScanResult::Completed;

    // Which clusters hold the file. Deleting a file clears its FAT entries, so a free first cluster
    // is the usual case: the bytes lie in that cluster and the free clusters after it, a file
    // written around a live one skipping the live one's clusters.
    ClusterList& clusters = state_.ClusterChain;
    clusters.clear();
    const std::int64_t needed = (std::int64_t{FSize} + clusterBytes - 1) / clusterBytes;
    if (volume_.IsExFat()) {
        // exFAT: the bitmap says what is in use. A first cluster in use was overwritten; a file
        // written as one run is read as that run, any other from the free clusters on, as on FAT.
        if (!volume_.IsClusterFree(FCluster)) {
            state_.SkippedFiles.push_back(FName);
            return ScanResult::Completed;
        }
        if (contiguous) {
            for (std::int64_t c = FCluster; c < FCluster + needed && c <= g.ClusterCount; ++c)
                clusters.push_back(static_cast<std::uint32_t>(c));
        } else {
            clusters = volume_.FreeClustersFrom(FCluster, needed);
        }
    } else {
        //
        // A first cluster that a live file's or folder's chain holds (at its start or inside it) means
        // a camera wrote another photo there: following that chain would save the live photo's bytes
        // under the deleted name. A chain no live file owns is the deleted file's own, left in the table.
        if (Owned(FCluster)) {
            state_.SkippedFiles.push_back(FName);
            return ScanResult::Completed;
        }
        const FatEntry first = volume_.EntryOf(FCluster);
        switch (first.Kind) {
        case FatEntryKind::Free:
            clusters = volume_.FreeClustersFrom(FCluster, needed);
            break;
        case FatEntryKind::Next:
            volume_.FollowChain(FCluster, clusters);
            break;
        case FatEntryKind::EndOfChain:
            if (!ownedWhole_) { // without the owned set, an end mark is taken for a live file's
                state_.SkippedFiles.push_back(FName);
                return ScanResult::Completed;
            }
            volume_.FollowChain(FCluster, clusters);
            break;
        case FatEntryKind::OutsideTable:
            break;
        }
    }

    // The header test reads the first cluster: a first segment must end inside it. No segment is
    // longer than 65539 bytes with its marker, so a large (exFAT) cluster is read only that far.
    const std::int64_t headerBytes =
        std::min<std::int64_t>(clusterBytes, (65540 + g.SectorSize - 1) / g.SectorSize * g.SectorSize);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(headerBytes));
    const std::int64_t firstSector = volume_.ClusterToSector(FCluster);
    if (firstSector < 0 || !volume_.ReadSectors(static_cast<std::uint64_t>(firstSector), buffer.data(), headerBytes))
        return ScanResult::Completed;
    if (!IsJpegHeader(buffer.data(), buffer.size(), 0, buffer.size()) || clusters.empty()) {
        state_.SkippedFiles.push_back(FName);
        return ScanResult::Completed;
    }

    // A new file: an existing one of that name is never replaced, and a name the save folder's
    // file system refuses is saved under a safe replacement; the engine records either rename.
    std::filesystem::path file;
    const int fd = CreateNewFile(state_.OutputFolder, SafeFileName(FName), file, state_.RenamedFiles);
    auto fail = [&](int err) {
        writeError_ = WriteErrorText(file, state_.OutputFolder, err);
        return ScanResult::WriteFailed;
    };
    if (fd < 0)
        return fail(errno);

    auto writeAll = [&](const std::uint8_t* p, std::int64_t count) {
        while (count > 0) {
            const long long n = fileops::WriteSome(fd, p, static_cast<std::size_t>(count));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            count -= n;
        }
        return true;
    };
    auto abandon = [&](int err) {
        fileops::Close(fd);
        fileops::Remove(file);
        return fail(err);
    };

    // Copied in pieces: memory stays bounded whatever size the entry records. A piece that cannot
    // be read (a card pulled or failing mid-copy) makes the copy worthless: it is removed and the
    // photo listed as skipped, so no file with missing bytes is left behind.
    const std::size_t piece =
        static_cast<std::size_t>(std::max<std::int64_t>(1, CopyPieceBytes / clusterBytes));
    buffer.resize(piece * static_cast<std::size_t>(clusterBytes));
    std::int64_t remaining = FSize;
    // A stop asked for during the copy lets this file finish; the caller then ends the scan.
    for (std::size_t i = 0; i < clusters.size() && remaining > 0;) {
        if (state_.ScanActive)
            host_.PumpEvents();
        const std::size_t n = std::min<std::size_t>(
            {piece, clusters.size() - i, static_cast<std::size_t>((remaining + clusterBytes - 1) / clusterBytes)});
        const ClusterList run(clusters.begin() + static_cast<std::ptrdiff_t>(i),
                              clusters.begin() + static_cast<std::ptrdiff_t>(i + n));
        if (volume_.ReadClusters(run, buffer.data())) {
            const std::int64_t bytes = std::min<std::int64_t>(remaining, static_cast<std::int64_t>(n) * clusterBytes);
            if (!writeAll(buffer.data(), bytes))
                return abandon(errno);
            remaining -= static_cast<std::int64_t>(n) * clusterBytes;
        } else {
            fileops::Close(fd);
            fileops::Remove(file);
            if (!state_.RenamedFiles.empty() && state_.RenamedFiles.back().SavedAs == file)
                state_.RenamedFiles.pop_back(); // nothing was saved under the new name
            state_.SkippedFiles.push_back(FName);
            return ScanResult::Completed;
        }
        i += n;
    }

    // Synced, closed and judged on a worker while the next photo is copied (TakeVerdict).
    JudgedCopy copy;
    copy.Name = FName;
    copy.File = file;
    copy.FirstCluster = FCluster;
    copy.Size = FSize;
    // The free clusters after the first one were a guess.
    copy.Guessed = volume_.IsExFat() ? !contiguous : volume_.EntryOf(FCluster).Kind == FatEntryKind::Free;
    if (copy.Guessed)
        copy.Clusters = clusters;
    auto finish = [fd, file]() {
        CopyVerdict v;
        if (fileops::Sync(fd) != 0 && errno != EINVAL && errno != EROFS) {
            v.SyncError = errno != 0 ? errno : EIO;
            fileops::Close(fd);
            return v;
        }
        if (fileops::Close(fd) != 0) {
            v.SyncError = errno != 0 ? errno : EIO;
            return v;
        }
        v.Verdict = JudgePhotoFile(file, &v.Thumbnail);
        return v;
    };
    try {
        copy.Verdict = std::async(std::launch::async, finish);
    } catch (const std::system_error&) {
        copy.Verdict = std::async(std::launch::deferred, finish); // no thread to be had: judged when taken
    }
    judging_.push_back(std::move(copy));
    return SettleCopies(CopiesInFlight());
}

ScanResult RecoveryEngine::SettleCopies(std::size_t keep)
{
    while (judging_.size() > keep) {
        JudgedCopy copy = std::move(judging_.front());
        judging_.pop_front();
        const ScanResult r = TakeVerdict(copy);
        if (r != ScanResult::Completed)
            return r;
    }
    return ScanResult::Completed;
}

ScanResult RecoveryEngine::SettleAllCopies()
{
    ScanResult first = ScanResult::Completed;
    while (!judging_.empty()) {
        const ScanResult r = SettleCopies(judging_.size() - 1);
        if (first == ScanResult::Completed)
            first = r;
    }
    return first;
}

ScanResult RecoveryEngine::TakeVerdict(JudgedCopy& copy)
{
    CopyVerdict v = copy.Verdict.get();
    if (v.SyncError != 0) {
        fileops::Remove(copy.File); // not known to be on the disk whole
        if (writeError_.empty())
            writeError_ = WriteErrorText(copy.File, state_.OutputFolder, v.SyncError);
        return ScanResult::WriteFailed;
    }
    state_.WrittenFiles.push_back(copy.File);
    std::swap(state_.WorkBitmap, v.Thumbnail);

    // A copy that does not decode cleanly to its end (mixed with another photo's clusters,
    // overwritten, cut short) stays as the card holds it, but is listed as damaged and not counted
    // as restored.
    bool clean = v.Verdict.Verdict == PhotoVerdict::Clean;
    // A photo the free clusters in order do not give cleanly may lie in pieces between another
    // deleted photo's: joined from them into a clean photo of the entry's size, it replaces the
    // copy (FragmentScan.cpp).
    if (!clean && copy.Guessed && copy.Size <= deepscan::PhotoBytes) {
        std::vector<std::uint8_t> joined;
        ClusterList pieces;
        if (JoinPieces(copy.FirstCluster, copy.Size, copy.Size, joined, pieces, &state_.WorkBitmap)) {
            if (!ReplaceContents(copy.File, joined)) {
                if (writeError_.empty())
                    writeError_ = WriteErrorText(copy.File, state_.OutputFolder, errno);
                return ScanResult::WriteFailed;
            }
            clean = true;
        }
    } else if (clean && copy.Guessed) {
        claims_.Take(copy.Clusters);
    }
    if (clean)
        state_.RestoredCount += 1;
    else
        state_.SkippedFiles.push_back(copy.Name);
    if (!state_.WorkBitmap.Empty())
        ShowPreview();
    if (state_.ScanActive)
        host_.PumpEvents();
    return ScanResult::Completed;
}

} // namespace vellimar
