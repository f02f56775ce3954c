#include "filesystems/GeometryRebuild.h"

#include "filesystems/Volume.h"
#include "filesystems/fat/FatLayout.h"
#include "filesystems/fat/FatOrphans.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace vellimar {

namespace {

using namespace fat;

constexpr std::int64_t Sector = 512;
constexpr std::uint64_t ChunkBytes = 1024 * 1024;
// What the search keeps of what it meets, whatever the card holds.
constexpr std::size_t MaxTableStarts = 64;
constexpr std::size_t MaxDotEntries = 512;
// How much of two table copies is compared.
constexpr std::int64_t CompareBytes = 64 * 1024;
constexpr std::int64_t DefaultRootSectors = 32; // 512 entries, as every formatter makes them

// Entry widths a table's first bytes allow: FAT32's are fixed; FAT12 and FAT16 are told by cluster
// count once the size is known.
enum class Width { Fat32, Fat12Or16 };

struct TableStart {
    std::int64_t At;
    Width W;
    std::uint8_t Media;
};

bool IsTableStart(const std::uint8_t* b, TableStart& t)
{
    if ((b[0] != 0xF0 && b[0] < 0xF8) || b[1] != 0xFF || b[2] != 0xFF)
        return false;
    t.Media = b[0];
    t.W = (b[3] & 0x0F) == 0x0F && b[4] == 0xFF && b[5] == 0xFF && b[6] == 0xFF && (b[7] & 0x0F) == 0x0F
              ? Width::Fat32
              : Width::Fat12Or16;
    return true;
}

// A folder's first cluster: "." naming the folder itself, then "..", both folders.
bool IsDotEntry(const std::uint8_t* b, std::int64_t& cluster)
{
    if (std::memcmp(b, ".          ", 11) != 0 || !(b[11] & 0x10) || std::memcmp(b + 32, "..         ", 11) != 0 ||
        !(b[43] & 0x10))
        return false;
    cluster = std::int64_t{bytes::Le16(b + 26)} | std::int64_t{bytes::Le16(b + 20)} << 16;
    return cluster >= 2;
}

bool SameBytes(const ReadMedium& read, std::int64_t a, std::int64_t b, std::int64_t count)
{
    std::vector<std::uint8_t> x(static_cast<std::size_t>(count)), y(static_cast<std::size_t>(count));
    return read(static_cast<std::uint64_t>(a), x.data(), x.size()) &&
           read(static_cast<std::uint64_t>(b), y.data(), y.size()) && x == y;
}

struct Found {
    std::vector<TableStart> tables;
    std::vector<DotAt> dots;
};

Found Look(const ReadMedium& read, std::uint64_t areaBytes)
{
    Found f;
    const std::uint64_t end = areaBytes == 0 ? RebuildSearchBytes : std::min(areaBytes, RebuildSearchBytes);
    std::vector<std::uint8_t> chunk(ChunkBytes);
    for (std::uint64_t from = 0; from < end; from += ChunkBytes) {
        const std::size_t n = static_cast<std::size_t>(std::min(ChunkBytes, end - from));
        std::fill(chunk.begin(), chunk.end(), 0);
        if (!read(from, chunk.data(), n))
            continue;
        for (std::size_t at = 0; at + Sector <= n; at += Sector) {
            const std::int64_t pos = static_cast<std::int64_t>(from + at);
            TableStart t{};
            std::int64_t cluster = 0;
            if (f.tables.size() < MaxTableStarts && IsTableStart(chunk.data() + at, t)) {
                t.At = pos;
                f.tables.push_back(t);
            } else if (f.dots.size() < MaxDotEntries && IsDotEntry(chunk.data() + at, cluster)) {
                f.dots.push_back({pos, static_cast<std::uint32_t>(cluster)});
            }
        }
    }
    return f;
}

void Put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = v & 0xFF;
    p[1] = (v >> 8) & 0xFF;
}
void Put32(std::uint8_t* p, std::uint32_t v)
{
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

// The table: the first start whose copy follows it with the same bytes (`copies` 2, `sectors` the
// distance); else the first start alone (`copies` 1, size unknown); null when none was found.
const TableStart* FindTable(const ReadMedium& read, const Found& f, std::int64_t& sectors, int& copies)
{
    sectors = 0;
    copies = f.tables.empty() ? 0 : 1;
    for (std::size_t i = 0; i < f.tables.size(); ++i)
        for (std::size_t j = i + 1; j < f.tables.size(); ++j) {
            const std::int64_t distance = f.tables[j].At - f.tables[i].At;
            if (f.tables[j].W == f.tables[i].W &&
                SameBytes(read, f.tables[i].At, f.tables[j].At, std::min(distance, CompareBytes))) {
                sectors = distance / Sector;
                copies = 2;
                return &f.tables[i];
            }
        }
    return f.tables.empty() ? nullptr : &f.tables.front();
}

// Largest table read to follow the root folder's chains.
constexpr std::int64_t MaxTableRead = 16 * 1024 * 1024;
constexpr std::size_t RootReadBytes = 16 * 1024;

// The cluster size the root folder's entries agree on, cluster 2 lying at `dataStart`: a folder's
// own "." entry lies at the start of its cluster, and a file of S bytes whose chain in the table
// holds L clusters has clusters of at least S / L bytes, the smallest power of two such.
std::int64_t ClusterBytesFromRoot(const ReadMedium& read, const TableStart& table, std::int64_t tableSectors,
                                  bool fat32, std::int64_t rootAt, std::int64_t dataStart)
{
    std::vector<std::uint8_t> root(RootReadBytes), fat(static_cast<std::size_t>(std::min(tableSectors * Sector, MaxTableRead)));
    if (!read(static_cast<std::uint64_t>(rootAt), root.data(), root.size()) ||
        !read(static_cast<std::uint64_t>(table.At), fat.data(), fat.size()))
        return 0;
    const auto next = [&](std::int64_t c) -> std::int64_t {
        const std::size_t at = static_cast<std::size_t>(c) * (fat32 ? 4 : 2);
        if (at + 4 > fat.size())
            return 0;
        return fat32 ? bytes::Le32(fat.data() + at) & 0x0FFFFFFF : bytes::Le16(fat.data() + at);
    };
    std::map<std::int64_t, int> votes;
    // The chains walked, all files together, take at most as many steps as the table read has
    // entries: a table that loops ends the walk there.
    std::int64_t steps = static_cast<std::int64_t>(fat.size()) / (fat32 ? 4 : 2);
    for (std::size_t e = 0; e + 32 <= root.size() && root[e] != 0; e += 32) {
        const std::uint8_t* d = root.data() + e;
        const std::int64_t first = std::int64_t{bytes::Le16(d + 26)} | (fat32 ? std::int64_t{bytes::Le16(d + 20)} << 16 : 0);
        if (d[0] == 0xE5 || d[0] == '.' || d[11] == 0x0F || (d[11] & 0x08) || first < 2)
            continue;
        if (d[11] & 0x10) {
            for (std::int64_t c = Sector; c <= MaxClusterBytes; c *= 2) {
                std::uint8_t dot[64] = {};
                std::int64_t named = 0;
                if (read(static_cast<std::uint64_t>(dataStart + (first - 2) * c), dot, sizeof dot) &&
                    IsDotEntry(dot, named) && named == first)
                    ++votes[c];
            }
            continue;
        }
        const std::int64_t size = bytes::Le32(d + 28);
        std::int64_t length = 1;
        for (std::int64_t c = first; steps > 0; ++length, --steps) {
            const std::int64_t n = next(c);
            if (n < 2 || n >= (fat32 ? 0x0FFFFFF8 : 0xFFF8))
                break;
            c = n;
        }
        if (steps <= 0)
            break; // the chain did not end within the budget: its length says nothing
        std::int64_t c = Sector;
        while (c < MaxClusterBytes && c * length < size)
            c *= 2;
        if (size > (length - 1) * c && size <= length * c)
            ++votes[c];
    }
    std::int64_t best = 0;
    int most = 0;
    for (const auto& [c, n] : votes)
        if (n > most) {
            most = n;
            best = c;
        }
    return best;
}

// A boot sector that describes the geometry rebuilt.
std::vector<std::uint8_t> BootSectorFor(bool fat32, std::int64_t entryBits, std::int64_t spc, std::int64_t reserved,
                                        int copies, std::int64_t rootSectors, std::uint8_t media, std::int64_t total,
                                        std::int64_t tableSectors)
{
    std::vector<std::uint8_t> b(Sector, 0);
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    std::memcpy(b.data() + 3, "REBUILT ", 8);
    Put16(b.data() + BPB_BytsPerSec, Sector);
    b[BPB_SecPerClus] = static_cast<std::uint8_t>(spc);
    Put16(b.data() + BPB_RsvdSecCnt, static_cast<std::uint32_t>(reserved));
    b[BPB_NumFATs] = static_cast<std::uint8_t>(copies);
    Put16(b.data() + BPB_RootEntCnt, static_cast<std::uint32_t>(rootSectors * Sector / 32));
    b[21] = media;
    Put32(b.data() + BPB_TotSec32, static_cast<std::uint32_t>(total));
    if (fat32) {
        Put32(b.data() + BPB_FATSz32, static_cast<std::uint32_t>(tableSectors));
        Put32(b.data() + BPB_RootClus, 2); // where every formatter puts it
        Put16(b.data() + BPB_BkBootSec, DefaultBackupBootSector);
        std::memcpy(b.data() + 82, "FAT32   ", 8);
    } else {
        Put16(b.data() + BPB_FATSz16, static_cast<std::uint32_t>(tableSectors));
        std::memcpy(b.data() + 54, entryBits == 12 ? "FAT12   " : "FAT16   ", 8);
    }
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

} // namespace

RebuiltVolume RebuildGeometry(const ReadMedium& read, std::uint64_t areaBytes)
{
    RebuiltVolume out;
    const Found f = Look(read, areaBytes);
    std::int64_t tableSectors = 0;
    int copies = 0;
    const TableStart* table = FindTable(read, f, tableSectors, copies);
    const bool fat32Table = table && table->W == Width::Fat32;
    const std::int64_t areaEnd = static_cast<std::int64_t>(std::min<std::uint64_t>(areaBytes, std::uint64_t{1} << 50));

    // Cluster 2 and the cluster size: from the folders' "." entries; else cluster 2 follows the
    // tables (and FAT16's root folder), and the root folder's entries give the cluster size.
    std::int64_t clusterBytes = 0;
    std::int64_t dataStart = 0;
    // The area may start past the volume's first sectors: a data start before it is kept.
    const PinnedGeometry dots = PinFolderGeometry(f.dots, Sector, true);
    bool pinned = dots.Votes > 0;
    if (pinned) {
        clusterBytes = dots.ClusterBytes;
        dataStart = dots.DataStart;
    }
    if (!pinned && table && copies == 2) {
        const std::int64_t rootAt = table->At + 2 * tableSectors * Sector;
        dataStart = rootAt + (fat32Table ? 0 : DefaultRootSectors * Sector);
        clusterBytes = ClusterBytesFromRoot(read, *table, tableSectors, fat32Table, rootAt, dataStart);
        // Nothing in the root says: the smallest cluster whose count over the rest of the area the
        // table can hold (right where the area is the volume, as on a card without a table).
        const std::int64_t entries = tableSectors * Sector / (fat32Table ? 4 : 2);
        for (std::int64_t c = Sector; clusterBytes == 0 && areaEnd > dataStart && c <= MaxClusterBytes; c *= 2)
            if ((areaEnd - dataStart) / c + 2 <= entries)
                clusterBytes = c;
        pinned = clusterBytes > 0;
    }
    if (!pinned || dataStart < 0 || (areaEnd != 0 && dataStart >= areaEnd))
        return out;

    // The clusters the area holds (no more than the table has entries), and the file system their
    // count calls for.
    std::int64_t clusters = areaEnd != 0 ? (areaEnd - dataStart) / clusterBytes : 0;
    // The copies found describe this volume only where its clusters begin after both of them.
    const bool tableBefore = table && copies == 2 && dataStart >= table->At + 2 * tableSectors * Sector;
    if (tableBefore) {
        const std::int64_t entries = tableSectors * Sector * 2 / (fat32Table ? 8 : 3); // FAT12's entries are the most
        clusters = clusters == 0 ? entries - 2 : std::min(clusters, entries - 2);
    }
    if (clusters <= 0)
        return out;
    const bool fat32 = fat32Table || (!table && clusters >= 65525);
    const std::int64_t entryBits = fat32 ? 32 : (clusters < 4085 ? 12 : 16);
    if (!tableBefore) {
        tableSectors = ((clusters + 2) * entryBits / 8 + Sector - 1) / Sector;
        copies = 1;
    }
    std::int64_t rootSectors = 0;
    std::int64_t tableAt = 0;
    if (tableBefore) {
        tableAt = table->At;
        rootSectors = fat32 ? 0 : (dataStart - table->At) / Sector - copies * tableSectors;
        if (rootSectors < 0 || rootSectors >= 4096 || (!fat32 && rootSectors == 0))
            return out;
    } else {
        // No table before the data: one is placed there to describe the geometry, and not read.
        out.TableLost = true;
        rootSectors = fat32 ? 0 : DefaultRootSectors;
        tableAt = dataStart - (rootSectors + tableSectors) * Sector;
    }
    const std::int64_t reserved = fat32 ? 32 : 1;
    const std::int64_t volume = tableAt - reserved * Sector;
    const std::int64_t spc = clusterBytes / Sector;
    const std::int64_t total = (dataStart - volume) / Sector + clusters * spc;
    if (total > 0xFFFFFFFFll || tableSectors > (fat32 ? 0x7FFFFFFFll : 0xFFFF))
        return out;
    out.Boot = {fat32 ? FsFat32 : FsFat16, volume, BootSectorFound::Rebuilt,
                BootSectorFor(fat32, entryBits, spc, reserved, copies, rootSectors, table ? table->Media : 0xF8, total,
                              tableSectors)};
    return out;
}

} // namespace vellimar
