// Folders found by their "." entries (FatOrphans.h).
#include "filesystems/fat/FatOrphans.h"

#include "filesystems/Volume.h"
#include "filesystems/fat/DirEntry.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace vellimar {

namespace {

// The search reads this much of the data area at a time.
constexpr std::int64_t WindowBytes = 1 << 20;

// All eleven name bytes are compared, the space padding included, so a file whose name merely
// begins with a dot does not pass.
bool IsDotEntry(const std::uint8_t* e, bool twoDots)
{
    static const char dot[] = ".          ";
    static const char dotDot[] = "..         ";
    return std::equal(e, e + 11, twoDots ? dotDot : dot) && (e[DIR_Attr] & AttrDirectory) != 0 &&
           e[DIR_Attr] != AttrLongName;
}

std::uint32_t EntryCluster(const std::uint8_t* e, int type)
{
    std::uint32_t c = bytes::Le16(e + DIR_FstClusLO);
    if (type == FsFat32)
        c |= bytes::Le16(e + DIR_FstClusHI) << 16;
    return c;
}

// Taking 1 away flips the lowest set bit and those below it: 4096 & 4095 is 0, while 6144 & 6143
// leaves 4096.
bool IsPowerOfTwo(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

} // namespace

bool ReadFolderStart(const std::uint8_t* bytes, std::size_t size, int fileSystemType, FolderStart& out)
{
    // The size is tested first, so neither entry is read past the buffer. On false, out keeps what
    // it held.
    if (size < DirEntrySize * 2 || !IsDotEntry(bytes, false) || !IsDotEntry(bytes + DirEntrySize, true))
        return false;
    const FolderStart start{EntryCluster(bytes, fileSystemType), EntryCluster(bytes + DirEntrySize, fileSystemType)};
    if (start.Self < 2)
        return false;
    out = start;
    return true;
}

bool IsFolderFirstCluster(const std::uint8_t* bytes, std::size_t size, std::uint32_t cluster, int fileSystemType,
                          std::int64_t clusterCount, FolderStart& out)
{
    FolderStart start;
    // The two dot entries are compared first, so the other entries are decoded only for a cluster
    // that already names itself.
    if (!ReadFolderStart(bytes, size, fileSystemType, start) || start.Self != cluster ||
        !IsDirectoryCluster(bytes, size, clusterCount))
        return false;
    out = start;
    return true;
}

// Subtracting the equations of two folders drops the data start and leaves the cluster size. With
// "." entries at byte 1081344 naming cluster 3 and at byte 1310720 naming cluster 10, 229376 / 7
// gives 32768 bytes a cluster, and 1081344 - 1 * 32768 puts cluster 2 at 1048576.
PinnedGeometry PinFolderGeometry(const std::vector<DotAt>& dots, std::int64_t sectorBytes, bool startBeforeVolume)
{
    PinnedGeometry pinned;
    if (sectorBytes <= 0)
        return pinned;
    // Every pair is weighed, so the work grows with the square of the count: 512 entries make
    // 130816 pairs.
    const std::size_t n = std::min(dots.size(), MaxPinnedDots);
    std::map<std::pair<std::int64_t, std::int64_t>, int> votes; // (cluster bytes, data start)
    int pairs = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            // Widened to 64 bits before subtracting: a later folder may name a lower cluster, and
            // the difference must come out negative, not wrapped.
            const std::int64_t dc = std::int64_t{dots[j].Cluster} - dots[i].Cluster;
            const std::int64_t db = dots[j].Offset - dots[i].Offset;
            // Two entries naming one cluster tell nothing of its size, and would divide by zero
            // below.
            if (dc == 0 || db % dc != 0)
                continue;
            const std::int64_t c = db / dc;
            // A negative quotient, where offsets fall as cluster numbers rise, is dropped here
            // too.
            if (c < sectorBytes || c > MaxClusterBytes || !IsPowerOfTwo(c))
                continue;
            const std::int64_t start = dots[i].Offset - (std::int64_t{dots[i].Cluster} - 2) * c;
            if ((start < 0 && !startBeforeVolume) || start % sectorBytes != 0)
                continue;
            ++votes[{c, start}];
            ++pairs;
        }
    // On equal votes the first key in map order stays: the smaller cluster size, then the lower
    // data start.
    for (const auto& [key, count] : votes)
        if (count > pinned.Votes) {
            pinned.Votes = count;
            pinned.ClusterBytes = key.first;
            pinned.DataStart = key.second;
        }
    // Pairs dropped by the tests above count neither for nor against.
    pinned.Against = pairs - pinned.Votes;
    return pinned;
}

bool FindOrphanFolders(Volume& volume, std::int64_t lastCluster, TreeVisitor& visitor,
                       std::vector<OrphanFolder>& found)
{
    found.clear();
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t clusterBytes = g.ClusterBytes();
    // True with nothing found: only a stop by the visitor answers false.
    if (clusterBytes <= 0 || clusterBytes > MaxClusterBytes || g.SectorSize < static_cast<std::int64_t>(DirEntrySize * 2))
        return true;
    lastCluster = std::min(lastCluster, volume.LastClusterOnMedium());
    // Clusters are read a window at a time: a card serves one large read far sooner than many
    // small ones, and a FAT cluster is at most 64 KiB.
    const std::int64_t perWindow = std::max<std::int64_t>(1, WindowBytes / clusterBytes);
    // With 32 KiB clusters a window holds 32 of them.
    std::vector<std::uint8_t> window(static_cast<std::size_t>(perWindow * clusterBytes));
    for (std::int64_t first = 2; first <= lastCluster; first += perWindow) {
        if (!visitor.Pump())
            return false;
        ClusterList batch;
        for (std::int64_t c = first; c <= std::min(lastCluster, first + perWindow - 1); ++c)
            batch.push_back(static_cast<std::uint32_t>(c));
        // A window that cannot be read whole is read a cluster at a time: one bad sector hides
        // no folder beside it.
        const bool whole = volume.ReadClusters(batch, window.data());
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const std::uint32_t c = batch[k];
            std::uint8_t* bytes = window.data() + k * static_cast<std::size_t>(clusterBytes);
            // A "." naming another cluster is a folder of another geometry: its entries would name
            // clusters that hold other bytes here.
            FolderStart dots;
            // The second read goes to the cluster's own place in the window; one that fails again
            // is passed over alone.
            if (!whole && !volume.ReadClusters({c}, bytes))
                continue;
            if (!IsFolderFirstCluster(bytes, static_cast<std::size_t>(clusterBytes), c, g.FileSystemType,
                                      g.ClusterCount, dots))
                continue;
            OrphanFolder folder;
            folder.Cluster = c;
            folder.DotDot = dots.Parent;
            found.push_back(folder);
            // A full list ends the search but is no stop: the caller goes on with the folders
            // found.
            if (found.size() >= MaxOrphanFolders)
                return true;
        }
    }
    return true;
}

bool IsCameraFolderName(const std::string& name)
{
    if (name.size() != 8)
        return false;
    for (std::size_t i = 0; i < 8; ++i) {
        // The character tests are undefined for negative values, which a plain char may hold.
        const auto c = static_cast<unsigned char>(name[i]);
        if (i < 3 ? !std::isdigit(c) : !(std::isalnum(c) || c == '_'))
            return false;
    }
    // "100CANON" passes, "099CANON" does not.
    return name[0] != '0';
}

// Parents are linked first, then loops are cut, then folders are ordered and named. The order
// matters: the ordering starts from folders below the root, so one in an uncut loop would never be
// reached.
std::vector<std::size_t> PlaceOrphanFolders(std::vector<OrphanFolder>& folders)
{
    std::map<std::uint32_t, std::size_t> byCluster;
    for (std::size_t i = 0; i < folders.size(); ++i)
        byCluster.emplace(folders[i].Cluster, i);
    for (OrphanFolder& f : folders) {
        // A ".." of 0, one naming no found folder, or one naming the folder itself puts it below
        // the root.
        const auto parent = byCluster.find(f.DotDot);
        f.Parent = parent == byCluster.end() || parent->second == static_cast<std::size_t>(&f - folders.data())
                       ? -1
                       : static_cast<int>(parent->second);
    }
    // A loop of ".." links, or nesting too deep, is cut where it is met: that folder goes below the root.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Cuts made for earlier folders hold for later ones: where A and B name each other, A is
        // cut first and B stays under it. The depth limit also ends the walk of a folder that
        // leads into a loop it is not part of.
        int depth = 0;
        for (int p = folders[i].Parent; p >= 0; p = folders[static_cast<std::size_t>(p)].Parent) {
            if (static_cast<std::size_t>(p) == i || ++depth >= MaxOrphanDepth) {
                folders[i].Parent = -1;
                break;
            }
        }
    }
    std::vector<std::vector<std::size_t>> children(folders.size());
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].Parent < 0)
            order.push_back(i);
        else
            children[static_cast<std::size_t>(folders[i].Parent)].push_back(i);
    }
    bool dcimGiven = false;
    int made = 0;
    // The list grows while it is walked, so it is read by index; each folder's children join the
    // end, after their parent.
    for (std::size_t k = 0; k < order.size(); ++k) {
        OrphanFolder& f = folders[order[k]];
        if (f.Name.empty() && f.Parent < 0 && f.HoldsCameraFolders && !dcimGiven) {
            f.Name = "DCIM";
            dcimGiven = true;
        } else if (f.Name.empty()) {
            char name[24];
            // The number counts only names made here, and runs past three digits when it must.
            std::snprintf(name, sizeof name, "FOUND%03d", ++made);
            f.Name = name;
        }
        for (const std::size_t c : children[order[k]])
            order.push_back(c);
    }
    return order;
}

} // namespace vellimar
