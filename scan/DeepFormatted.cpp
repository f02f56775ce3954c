// The deep scan of a card formatted again. The format wrote a new boot sector, new tables and an
// empty root, and left the data area as it was: the old folders and photos lie on the old cluster
// boundaries, which the new format may have moved (another cluster size, another alignment). The
// old boundaries are taken from the old folders' "." entries; until they are known, every sector
// start is searched, as on a medium with no file system. At the end the old folders name what was
// carved, and what they name that was not carved is read once from its first cluster.
#include "filesystems/fat/DirEntry.h"
#include "filesystems/fat/FatOrphans.h"
#include "formats/Format.h"
#include "output/FileOps.h"
#include "output/NewFile.h"
#include "output/SaveFolder.h"
#include "scan/DeepScan.h"

#include <algorithm>
#include <map>

namespace vellimar {

namespace {

// The first bytes searched sector by sector, read this many at a time.
constexpr std::int64_t SearchPieceBytes = std::int64_t{1} << 20;
// A folder's entries name clusters of at most this number (a generous bound: the old cluster count
// is not known).
constexpr std::int64_t AnyClusterCount = 0x0FFFFFF5;
// Cluster sizes tried for one folder paired with the headers its entries name.
constexpr std::int64_t MostPairedClusterBytes = 64 * 1024;
// Entries of one folder whose first clusters are tried for a header.
constexpr std::size_t PairedEntries = 16;

bool IsFat(std::uint8_t type) { return type == FsFat12 || type == FsFat16 || type == FsFat32; }

} // namespace

ScanResult DeepScanner::ScanFormatted()
{
    FormattedSearch card;
    card.FileSystemType = volume_.Geometry.FileSystemType;
    state_.FormattedCard = true;
    state_.FormattedSearched = true;
    const VolumeGeometry now = volume_.Geometry;
    const formatted::OldGeometry newGeometry{now.ClusterBytes(), volume_.ClusterToSector(2) * now.SectorSize};
    // The volume was opened in the geometry the old folders pin already: its clusters are the old ones.
    if (volume_.FormerGeometry)
        card.Old = newGeometry;
    else if (!FindOldGeometry(card))
        return ScanResult::Cancelled;
    std::optional<formatted::OldGeometry> view = card.Old;
    // Nothing says the boundaries moved: the new ones are searched, as on any card.
    if ((!view && !card.Moved) || (view && *view == newGeometry)) {
        card.Old = newGeometry; // a FAT folder's "." found there must name its own cluster
        formatted_ = &card;
        struct Done {
            DeepScanner& scanner;
            ~Done() { scanner.formatted_ = nullptr; }
        } done{*this};
        return DeepScanWithLostChains();
    }
    // The new table describes none of the old files: the card is searched as the raw medium is, on
    // the old clusters (or every sector), every one of them free.
    struct Restore {
        DeepScanner& scanner;
        VolumeGeometry geometry;
        ~Restore()
        {
            scanner.volume_.Geometry = geometry;
            scanner.formatted_ = nullptr;
        }
    } restore{*this, now};
    volume_.Geometry = formatted::CarveGeometry(now, view);
    formatted_ = &card;
    run_.tree.reset();
    return DeepScanUnguarded();
}

bool DeepScanner::HeaderAt(std::int64_t offset)
{
    const std::int64_t sector = volume_.Geometry.SectorSize;
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::max<std::int64_t>(sector, 4096)));
    if (offset < 0 || offset % sector != 0 ||
        !volume_.ReadSectors(static_cast<std::uint64_t>(offset / sector), head.data(),
                             static_cast<std::int64_t>(head.size())))
        return false;
    for (const Format* f : Formats()) {
        if (f->StartsHere(head.data(), head.size()) && state_.Kinds.Has(f->KindOf(head.data(), head.size())))
            return true;
    }
    return false;
}

bool DeepScanner::FindOldGeometry(FormattedSearch& card)
{
    const VolumeGeometry& g = volume_.Geometry;
    const std::int64_t sector = g.SectorSize;
    const std::int64_t newStart = volume_.ClusterToSector(2) * sector;
    const std::int64_t newCluster = g.ClusterBytes();
    const std::int64_t end = std::min(g.TotalSectors * sector, newStart + FormattedSearchBytes);
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(SearchPieceBytes));
    const bool fat = IsFat(card.FileSystemType);
    int agreeing = 0;
    for (std::int64_t at = 0; at < end; at += SearchPieceBytes) {
        host_.PumpEvents();
        if (!state_.ScanActive)
            return false;
        const std::int64_t size = std::min(SearchPieceBytes, end - at) / sector * sector;
        if (size <= 0 || !volume_.ReadSectors(static_cast<std::uint64_t>(at / sector), piece.data(), size))
            continue;
        for (std::int64_t p = 0; p + sector <= size; p += sector) {
            const std::uint8_t* s = piece.data() + p;
            std::uint32_t self = 0;
            std::uint32_t parent = 0;
            if (fat && formatted::FolderStartsHere(s, static_cast<std::size_t>(sector), card.FileSystemType, self,
                                                   parent)) {
                NoteFolderAt(card, at + p, -1);
                continue;
            }
            const std::int64_t off = at + p;
            if (!card.Moved && (off < newStart || (off - newStart) % newCluster != 0) &&
                deepscan::MayStartFile(s, static_cast<std::size_t>(size - p), state_.Kinds)) {
                for (const Format* f : Formats()) {
                    if (f->StartsInCluster(s, static_cast<std::size_t>(size - p), static_cast<std::size_t>(sector)) &&
                        state_.Kinds.Has(f->KindOf(s, static_cast<std::size_t>(size - p)))) {
                        card.Moved = true;
                        break;
                    }
                }
            }
        }
        if (card.Folders.size() >= 2 && formatted::GeometryOfFolders(card.Folders, sector, agreeing) && agreeing >= 2)
            break;
    }
    card.Old = formatted::GeometryOfFolders(card.Folders, sector, agreeing);
    if (!card.Old || agreeing < 2)
        PairWithHeaders(card);
    return state_.ScanActive;
}

// One folder alone pins no geometry: its entries name first clusters, and the cluster size under
// which most of them start with a header is the old one.
void DeepScanner::PairWithHeaders(FormattedSearch& card)
{
    const std::int64_t sector = volume_.Geometry.SectorSize;
    std::map<std::pair<std::int64_t, std::int64_t>, int> hits;
    for (const formatted::FoundFolder& folder : card.Folders) {
        std::vector<formatted::FoundFolder> one{folder};
        const std::vector<formatted::NamedFile> files = formatted::FilesOfFolders(one, card.FileSystemType);
        for (std::size_t i = 0; i < files.size() && i < PairedEntries; ++i) {
            const std::int64_t dc = files[i].FirstCluster - std::int64_t{folder.Cluster};
            for (std::int64_t cb = sector; cb <= MostPairedClusterBytes; cb *= 2) {
                const std::int64_t start = folder.Offset - (std::int64_t{folder.Cluster} - 2) * cb;
                if (start >= 0 && folder.Cluster >= 2 && HeaderAt(folder.Offset + dc * cb))
                    ++hits[{cb, start}];
            }
        }
        if (!state_.ScanActive)
            return;
    }
    int best = 0;
    for (const auto& [geometry, count] : hits) {
        if (count > best) {
            best = count;
            card.Old = formatted::OldGeometry{geometry.first, geometry.second};
        }
    }
}

void DeepScanner::NoteFolderAt(FormattedSearch& card, std::int64_t offset, std::int64_t cluster)
{
    if (card.Folders.size() >= MaxOrphanFolders || !card.FolderOffsets.insert(offset).second)
        return;
    const std::int64_t sector = volume_.Geometry.SectorSize;
    // The folder's clusters after its first one are taken to follow it, as a camera writes them,
    // while their sectors read as entries, up to its end mark.
    formatted::FoundFolder folder;
    folder.Offset = offset;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::max<std::int64_t>(sector, 64 * 1024)));
    bool ended = false;
    const std::int64_t end = volume_.Geometry.TotalSectors * sector;
    for (std::int64_t at = offset; !ended && at < end && folder.Entries.size() < formatted::MaxFolderBytes;
         at += static_cast<std::int64_t>(piece.size())) {
        const std::int64_t size = std::min(static_cast<std::int64_t>(piece.size()), end - at);
        if (!volume_.ReadSectors(static_cast<std::uint64_t>(at / sector), piece.data(), size))
            break;
        for (std::int64_t p = 0; p + sector <= size; p += sector) {
            const std::uint8_t* s = piece.data() + p;
            if (!IsDirectoryCluster(s, static_cast<std::size_t>(sector), AnyClusterCount) ||
                folder.Entries.size() >= formatted::MaxFolderBytes) {
                ended = true;
                break;
            }
            folder.Entries.insert(folder.Entries.end(), s, s + sector);
            bool endMark = false;
            for (std::int64_t e = 0; e < sector; e += static_cast<std::int64_t>(DirEntrySize))
                endMark = endMark || s[e] == 0;
            if (endMark) {
                ended = true;
                break;
            }
        }
    }
    FolderStart dots;
    if (!ReadFolderStart(folder.Entries.data(), folder.Entries.size(), card.FileSystemType, dots) ||
        (cluster >= 0 && dots.Self != cluster))
        return;
    folder.Cluster = dots.Self;
    folder.Parent = dots.Parent;
    card.Folders.push_back(std::move(folder));
    if (formatted_ == &card)
        NameEntryClusters(card, card.Folders.back());
}

void DeepScanner::NameFoundFolders()
{
    if (!formatted_)
        return;
    for (const formatted::FoundFolder& folder : formatted_->Folders)
        NameEntryClusters(*formatted_, folder);
}

// On the old clusters, the first clusters the entries name are where a photo's next piece may
// start, for the joins of the search and of the names at its end.
void DeepScanner::NameEntryClusters(const FormattedSearch& card, const formatted::FoundFolder& folder)
{
    if (!card.Old || card.Old->OffsetOf(folder.Cluster) != folder.Offset)
        return;
    for (const formatted::NamedFile& file : formatted::FilesOfFolders({folder}, card.FileSystemType))
        if (file.FirstCluster <= volume_.Geometry.ClusterCount)
            run_.NameCluster(static_cast<std::uint32_t>(file.FirstCluster));
}

void DeepScanner::NoteFolderStarts(const std::uint8_t* bytes, std::int64_t first, std::int64_t count)
{
    if (!formatted_)
        return; // a card not formatted: its folders are the tree's
    FormattedSearch& card = *formatted_;
    const VolumeGeometry& g = volume_.Geometry;
    const auto cb = static_cast<std::size_t>(g.ClusterBytes());
    // exFAT folders are told by their entry sets (searched sector by sector, sector by sector).
    if (card.FileSystemType == FsExFat) {
        NoteExFatFolders(bytes, first, count);
        return;
    }
    if (!IsFat(card.FileSystemType))
        return;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::uint8_t* s = bytes + static_cast<std::size_t>(k) * cb;
        std::uint32_t self = 0;
        std::uint32_t parent = 0;
        if (!formatted::FolderStartsHere(s, static_cast<std::size_t>(g.SectorSize), card.FileSystemType, self, parent))
            continue;
        // On known boundaries a folder's "." names its own cluster; searched sector by sector, any
        // folder is kept and the geometry is settled by all of them at the end.
        const std::int64_t cluster = first + k;
        if (card.Old && self != cluster)
            continue;
        NoteFolderAt(card, volume_.ClusterToSector(cluster) * g.SectorSize, card.Old ? cluster : -1);
    }
}

void DeepScanner::NoteExFatFolders(const std::uint8_t* bytes, std::int64_t first, std::int64_t count)
{
    FormattedSearch& card = *formatted_;
    const VolumeGeometry& g = volume_.Geometry;
    const std::int64_t cb = g.ClusterBytes();
    // Large clusters are searched by their first bytes (SearchesHeads): a cluster whose first ones
    // read as a folder's is read whole.
    const std::size_t have = static_cast<std::size_t>(std::min(cb, count == 1 ? deepscan::HeadReadBytes : cb));
    std::vector<std::uint8_t> whole;
    for (std::int64_t k = 0; k < count && card.ExFatFolders.size() < MaxOrphanFolders; ++k) {
        const std::uint8_t* s = bytes + static_cast<std::size_t>(k) * have;
        const auto cluster = static_cast<std::uint32_t>(first + k);
        exfat::FolderCluster sets;
        if (card.ExFatFolders.count(cluster) != 0 || !exfat::IsFolderCluster(s, have, sets))
            continue;
        if (have < static_cast<std::size_t>(cb)) {
            whole.resize(static_cast<std::size_t>(cb));
            if (!volume_.ReadClusters({cluster}, whole.data()) ||
                !exfat::IsFolderCluster(whole.data(), whole.size(), sets))
                continue;
        }
        card.ExFatFolders.emplace(cluster, std::move(sets));
    }
}

} // namespace vellimar
