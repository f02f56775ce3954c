// The names the old folders of a formatted card give what the deep scan carved there. A carved file
// takes the name, folder and date of the entry whose first cluster it starts at only where its bytes
// judge whole and its length is the entry's size; an entry nothing whole was carved for is read
// once from its first cluster, judged, and joined from its pieces where it does not judge whole.
// Bytes that do not judge whole never take a name.
#include "formats/Format.h"
#include "formats/jpeg/Exif.h"
#include "output/NewFile.h"
#include "output/SaveFolder.h"
#include "scan/DeepScan.h"
#include "scan/SaveSources.h"

#include <algorithm>
#include <map>

namespace vellimar {

namespace {

const Format* FormatOfEntry(const formatted::NamedFile& file, KindSet kinds)
{
    if (const Format* f = FormatForName(file.Name, kinds))
        return f;
    return file.OtherExtension.empty() ? nullptr : FormatForName("." + file.OtherExtension, kinds);
}

} // namespace

// Searched sector by sector, an exFAT card's old geometry comes from its photos: an entry whose size
// is that of a whole photo carved at byte O says its first cluster C lies there, and two such pin
// the cluster size and the heap's start. The folder clusters are then read again on the old
// boundaries, whole.
std::optional<formatted::OldGeometry> DeepScanner::ExFatGeometryFromCarved(FormattedSearch& card)
{
    const VolumeGeometry& g = volume_.Geometry;
    std::multimap<std::uint64_t, std::int64_t> carvedBySize;
    for (const CarvedFile& c : card.Carved)
        if (c.Whole)
            carvedBySize.emplace(c.Length, c.Offset);
    std::vector<std::pair<std::int64_t, std::int64_t>> places; // (first cluster, offset)
    for (const auto& [sector, sets] : card.ExFatFolders)
        for (const exfat::FoundSet& s : sets.Sets)
            if (!s.Set.Directory && carvedBySize.count(s.Set.DataLength) == 1 && places.size() < 256)
                places.emplace_back(s.Set.FirstCluster, carvedBySize.find(s.Set.DataLength)->second);
    std::map<std::pair<std::int64_t, std::int64_t>, int> votes;
    for (std::size_t i = 0; i < places.size(); ++i)
        for (std::size_t j = i + 1; j < places.size(); ++j) {
            const std::int64_t dc = places[j].first - places[i].first;
            const std::int64_t db = places[j].second - places[i].second;
            if (dc == 0 || db % dc != 0 || !formatted::IsClusterSize(db / dc, g.SectorSize))
                continue;
            const std::int64_t start = places[i].second - (places[i].first - 2) * (db / dc);
            if (start >= 0)
                ++votes[{db / dc, start}];
        }
    std::optional<formatted::OldGeometry> best;
    int most = 0;
    for (const auto& [geometry, count] : votes)
        if (count > most) {
            most = count;
            best = formatted::OldGeometry{geometry.first, geometry.second};
        }
    if (!best)
        return best;
    std::map<std::uint32_t, exfat::FolderCluster> onOld;
    std::vector<std::uint8_t> cluster(static_cast<std::size_t>(best->ClusterBytes));
    for (const auto& [sector, sets] : card.ExFatFolders) {
        const std::int64_t offset = volume_.ClusterToSector(sector) * g.SectorSize;
        if ((offset - best->DataStart) % best->ClusterBytes != 0 || offset < best->DataStart)
            continue;
        exfat::FolderCluster whole;
        if (volume_.ReadSectors(static_cast<std::uint64_t>(offset / g.SectorSize), cluster.data(),
                                static_cast<std::int64_t>(cluster.size())) &&
            exfat::IsFolderCluster(cluster.data(), cluster.size(), whole))
            onOld.emplace(static_cast<std::uint32_t>((offset - best->DataStart) / best->ClusterBytes + 2),
                          std::move(whole));
    }
    card.ExFatFolders = std::move(onOld);
    return best;
}

void DeepScanner::NoteCarved(std::int64_t cluster, const std::filesystem::path& file, std::uint64_t length,
                             bool whole, bool other)
{
    if (!formatted_)
        return;
    CarvedFile carved;
    carved.Offset = volume_.ClusterToSector(cluster) * volume_.Geometry.SectorSize;
    carved.File = file;
    carved.Length = length;
    carved.Whole = whole;
    carved.Other = other;
    carved.Created = lastSaveCreated_;
    formatted_->Carved.push_back(std::move(carved));
}

ScanResult DeepScanner::NameFromOldFolders(bool goOn)
{
    FormattedSearch& card = *formatted_;
    const VolumeGeometry& g = volume_.Geometry;
    int agreeing = 0;
    std::optional<formatted::OldGeometry> old = card.Old;
    if (!old)
        old = formatted::GeometryOfFolders(card.Folders, g.SectorSize, agreeing);
    if (!old) {
        PairWithHeaders(card);
        old = card.Old;
    }
    if (card.FileSystemType == FsExFat && g.FileSystemType != FsExFat)
        old = ExFatGeometryFromCarved(card);
    if (!old)
        return ScanResult::Completed;
    // The folders where the geometry puts them, each once.
    std::vector<formatted::FoundFolder> folders;
    std::set<std::uint32_t> seen;
    for (const formatted::FoundFolder& f : card.Folders)
        if (old->OffsetOf(f.Cluster) == f.Offset && seen.insert(f.Cluster).second)
            folders.push_back(f);
    const std::vector<formatted::NamedFile> files = card.FileSystemType == FsExFat
                                                        ? formatted::FilesOfExFatFolders(card.ExFatFolders)
                                                        : formatted::FilesOfFolders(folders, card.FileSystemType);
    std::map<std::int64_t, std::size_t> carvedAt;
    for (std::size_t i = 0; i < card.Carved.size(); ++i)
        carvedAt.emplace(card.Carved[i].Offset, i);

    // Three passes: the carved files that are whole with their entry's size take its name; then
    // the entries are read once from their first clusters; then, where the search ran on the old
    // clusters, a photo in pieces is joined in them, past the clusters given to the files taken
    // whole and the first clusters of the other photos.
    const bool onOld = g.ClusterBytes() == old->ClusterBytes && g.FirstRootSector * g.SectorSize == old->DataStart;
    // Offsets given a name, with the name and size of the file saved there.
    std::map<std::int64_t, std::pair<std::string, std::int64_t>> namedAt;
    std::vector<std::pair<const formatted::NamedFile*, CarvedFile*>> unnamed;
    for (int pass = 0; pass < 3; ++pass) {
        ClusterClaims others = run_.claims;
        if (pass == 2) {
            if (!onOld)
                break;
            // A live entry's photo starts at its first cluster; a deleted one's may have been
            // written over by the photo being joined.
            for (const formatted::NamedFile& file : files)
                if (!file.Deleted && file.FirstCluster <= g.ClusterCount && FormatOfEntry(file, state_.Kinds))
                    others.Take({static_cast<std::uint32_t>(file.FirstCluster)});
        }
        std::vector<std::pair<const formatted::NamedFile*, CarvedFile*>> left;
        for (const formatted::NamedFile& file : files) {
            if (pass > 0 && std::none_of(unnamed.begin(), unnamed.end(), [&](const auto& u) { return u.first == &file; }))
                continue;
            host_.PumpEvents();
            const Format* format = FormatOfEntry(file, state_.Kinds);
            const std::int64_t offset = old->OffsetOf(file.FirstCluster);
            if (!format || offset < 0 || offset >= g.TotalSectors * g.SectorSize)
                continue;
            if (const auto same = namedAt.find(offset); same != namedAt.end()) {
                if (same->second.second != file.Size) {
                    left.push_back({&file, nullptr}); // those clusters hold another file now
                    continue;
                }
                state_.FoundCount += 1; // another entry of the same clusters: the same data
                state_.SameDataFiles.push_back({file.Name, same->second.first});
                continue;
            }
            const auto at = carvedAt.find(offset);
            CarvedFile* carved = at == carvedAt.end() ? nullptr : &card.Carved[at->second];
            Named named = Named::No;
            if (pass == 0) {
                if (carved && carved->Whole && carved->Length == static_cast<std::uint64_t>(file.Size))
                    named = RenameCarved(*carved, file);
            } else if (goOn && state_.ScanActive && !(carved && carved->Named)) {
                // A whole photo carved there of another length: this entry's own bytes only where
                // its size from there judges whole (the photo and its previews).
                named = SaveNamed(file, *format, offset, *old, carved, pass == 2 ? &others : nullptr, onOld);
            }
            if (named == Named::WriteFailed)
                return ScanResult::WriteFailed;
            if (named == Named::Yes) {
                state_.FromOldFolders += 1;
                namedAt.emplace(offset, std::make_pair(file.Name, file.Size));
            } else {
                left.push_back({&file, carved});
            }
        }
        unnamed = std::move(left);
    }
    for (const auto& [file, carved] : unnamed) {
        // Its first cluster holds no whole file of its size: another photo, or what is left of its
        // own (saved partial by the search, where it was carved).
        if (!carved || carved->Whole) {
            state_.FoundCount += 1;
            state_.SkippedFiles.push_back(file->Name);
        }
    }
    host_.SetFoundCount(state_.FoundCount);
    return ScanResult::Completed;
}

DeepScanner::Named DeepScanner::RenameCarved(CarvedFile& carved, const formatted::NamedFile& file)
{
    const std::string name = SafeFileName(file.Name);
    // Saved under that name by a scan into the folder before: this copy is the same file.
    KeptCopy kept(carved.File);
    SourcePieces bytes(kept, carved.Length);
    if (const std::optional<std::filesystem::path> same =
            SameFileInFolder(state_.OutputFolder, name, bytes, carved.Length)) {
        const std::filesystem::path from = carved.File;
        if (carved.Created && *same != from)
            std::filesystem::remove(from);
        NoteNamed(from, *same, file, -1);
        carved.File = *same;
        carved.Named = true;
        return Named::Yes;
    }
    if (!carved.Created)
        return Named::No; // a file of a scan before is left under its name
    std::optional<RenamedFile> renamed;
    const std::optional<std::filesystem::path> to = MoveToName(carved.File, name, file.Modified, renamed);
    if (!to)
        return Named::No; // it stays under its number
    if (renamed)
        state_.RenamedFiles.push_back(*renamed);
    NoteNamed(carved.File, *to, file, -1);
    carved.File = *to;
    carved.Named = true;
    return Named::Yes;
}

DeepScanner::Named DeepScanner::SaveNamed(const formatted::NamedFile& file, const Format& format, std::int64_t offset,
                                          const formatted::OldGeometry& old, CarvedFile* carved, ClusterClaims* others,
                                          bool onOld)
{
    const VolumeGeometry& g = volume_.Geometry;
    // One read of its size from its first cluster (a file larger than a photo's read is left).
    if (file.Size > deepscan::PhotoBytes || offset % g.SectorSize != 0)
        return Named::No;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>((file.Size + g.SectorSize - 1) / g.SectorSize * g.SectorSize));
    if (!volume_.ReadSectors(static_cast<std::uint64_t>(offset / g.SectorSize), bytes.data(),
                             static_cast<std::int64_t>(bytes.size())))
        return Named::No;
    bytes.resize(static_cast<std::size_t>(file.Size));
    Bitmap thumbnail;
    MemorySource source(bytes.data(), bytes.size());
    const FileJudgement judged = format.JudgeFile(source, bytes.size(), &thumbnail);
    bool joined = false;
    if (judged.Verdict != FileVerdict::Whole) {
        // In pieces: joined with the entry's size, past the clusters the other entries claim.
        if (!others || !format.Joinable() || judged.Verdict != FileVerdict::Partial)
            return Named::No;
        const std::int64_t first = (offset - old.DataStart) / old.ClusterBytes + 2;
        const std::int64_t own = (file.Size + old.ClusterBytes - 1) / old.ClusterBytes;
        ClusterList released;
        for (std::int64_t c = first; c < first + own && c <= g.ClusterCount; ++c)
            if (!run_.claims.Taken(c) && others->Taken(c))
                released.push_back(static_cast<std::uint32_t>(c));
        others->Release(released);
        std::swap(run_.claims, *others);
        std::vector<std::uint8_t> pieces;
        ClusterList clusters;
        joined = run_.JoinPieces(first, file.Size, deepscan::PhotoBytes, pieces, clusters, &thumbnail);
        std::swap(run_.claims, *others);
        others->Take(released);
        if (!joined)
            return Named::No;
        run_.claims.Take(clusters);
        bytes = std::move(pieces);
    } else if (others) {
        return Named::No; // the join's pass takes only what the first pass did not
    } else if (onOld) {
        // Whole in one run: those clusters are its own, given to no other photo's join.
        const std::int64_t first = (offset - old.DataStart) / old.ClusterBytes + 2;
        ClusterList own;
        for (std::int64_t c = first; c < first + (file.Size + old.ClusterBytes - 1) / old.ClusterBytes; ++c)
            own.push_back(static_cast<std::uint32_t>(c));
        run_.claims.Take(own);
    }
    std::filesystem::path saved;
    MemoryPieces piece(bytes.data(), bytes.size());
    if (SaveFile(SafeFileName(file.Name), piece, bytes.size(), file.Modified, SaveQueue::Counts::Restored, saved) !=
        NewFileResult::Written)
        return Named::WriteFailed;
    if (carved)
        DropCarved(*carved);
    NoteNamed({}, saved, file, (offset - old.DataStart) / old.ClusterBytes + 2);
    if (!state_.PhotoNotes.empty() && state_.PhotoNotes.back().File == saved)
        state_.PhotoNotes.back().Taken = joined ? PhotoTaken::Joined : PhotoTaken::Clean;
    std::swap(state_.WorkBitmap, thumbnail);
    if (!state_.WorkBitmap.Empty())
        run_.ShowPreview(ReadExif(bytes.data(), bytes.size()).Orientation);
    return Named::Yes;
}

// A carved copy that a named one takes the place of: removed, and no longer counted.
void DeepScanner::DropCarved(CarvedFile& carved)
{
    if (!carved.Created)
        return;
    std::error_code ec;
    std::filesystem::remove(carved.File, ec);
    state_.FoundCount -= 1;
    if (carved.Whole) {
        state_.RestoredCount -= 1;
    } else {
        state_.PartialCount -= 1;
        if (carved.Other)
            state_.PartialOtherCount -= 1;
        const auto name = std::find(state_.PartialFiles.begin(), state_.PartialFiles.end(),
                                    carved.File.filename().u8string());
        if (name != state_.PartialFiles.end())
            state_.PartialFiles.erase(name);
    }
    std::vector<std::filesystem::path>& written = state_.WrittenFiles;
    written.erase(std::remove(written.begin(), written.end(), carved.File), written.end());
    for (PhotoNote& note : state_.PhotoNotes)
        if (note.File == carved.File)
            note.File.clear();
    carved.File.clear();
}

void DeepScanner::NoteNamed(const std::filesystem::path& from, const std::filesystem::path& to,
                            const formatted::NamedFile& file, std::int64_t cluster)
{
    for (std::filesystem::path& written : state_.WrittenFiles)
        if (!from.empty() && written == from)
            written = to;
    bool noted = false;
    for (PhotoNote& note : state_.PhotoNotes) {
        if (!from.empty() && note.File == from) {
            note.File = to;
            note.Folder = file.Folder;
            note.Size = file.Size;
            noted = true;
        }
    }
    if (!noted && cluster >= 0) {
        PhotoNote note;
        note.Deep = true;
        note.Cluster = cluster;
        note.Size = file.Size;
        note.Taken = PhotoTaken::Clean;
        note.File = to;
        note.Folder = file.Folder;
        state_.Note(note);
    }
}

} // namespace vellimar
