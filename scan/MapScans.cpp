// What the scans take from the map of a card (RunMap.h) and add to it: the files a run before saved
// into the save folder are not read from the card again, and the deep scan's search passes over the
// clusters it searched to the end before, numbering its files on from where it ended. The deep
// scan's files are saved here too (SaveFile), as they are checked against the map and the folder.
#include "formats/jpeg/Exif.h"
#include "output/NewFile.h"
#include "scan/DeepScan.h"
#include "scan/QuickScan.h"
#include "scan/SaveSources.h"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstring>

namespace vellimar {

bool QuickScanner::TakeMapped(const FoundFile& found, const ClusterList& clusters, std::size_t needed, bool guessed,
                              const Format& format)
{
    (void)guessed;
    partialBefore_.clear();
    if (!run_.map || mappedFirsts_.count(found.FirstCluster) != 0)
        return false; // a second entry of the same clusters: the usual path names it the same data
    const MappedFile* saved = run_.map->SavedAt('q', found.FirstCluster, found.Size);
    std::filesystem::path file;
    if (!saved || !RunMap::InFolder(*saved, state_.OutputFolder, file))
        return false;
    if (!saved->Whole) {
        // Saved partial before: read again, as the card may give more now; the new copy takes
        // the old one's place.
        partialBefore_ = file;
        return false;
    }
    // Its Exif orientation turns the thumbnail, as it would a copy's.
    FolderFileReader reader(file);
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(reader.Size(), 65536)));
    head.resize(reader.ReadAt(0, head.data(), head.size()));
    const std::uint64_t length = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(found.Size),
        static_cast<std::uint64_t>(clusters.size()) * static_cast<std::uint64_t>(volume_.Geometry.ClusterBytes()));
    const bool whole = CountKept(file, length, format, ReadExif(head.data(), head.size()).Orientation);
    mappedFirsts_.insert(found.FirstCluster);
    copied_.Add(clusters, needed, file.filename().u8string());
    MapSaved(found.FirstCluster, found.Size, file, whole, true);
    return true;
}

void QuickScanner::MapSaved(std::int64_t firstCluster, std::int64_t size, const std::filesystem::path& file, bool whole,
                            bool kept)
{
    if (!run_.map)
        return;
    MappedFile f;
    f.Scan = 'q';
    f.Cluster = firstCluster;
    f.Size = size;
    f.Whole = whole;
    f.Name = file.filename().u8string();
    // A file found as it was keeps its digest; one written now is hashed when the map is written.
    if (const MappedFile* before = run_.map->SavedAt('q', firstCluster, size); kept && before && before->Name == f.Name)
        f.Sha256 = before->Sha256;
    run_.map->NoteSaved(f);
}

void DeepScanner::MapStart()
{
    mapStretch_ = {};
    mapStretch_.Failures = volume_.FailedReads;
    deepBase_ = run_.map ? run_.map->DeepNumber : 0;
}

std::int64_t DeepScanner::MapDoneBefore(std::int64_t upTo) const
{
    // The last step searched its clusters up to the first sector that failed in it, and took every
    // file before the first it did not bring back whole (or has not judged yet). At the scan's end
    // the photos still pending when the step began are settled: saved whole, or given up (noted).
    const MapStretch& m = mapStretch_;
    const std::int64_t spc = volume_.Geometry.SectorsPerCluster;
    const std::int64_t from = volume_.ClusterToSector(m.StepStart);
    const bool settled = pending_.empty() && kept_.empty();
    if ((m.Safe != m.StepStart && !settled) || spc <= 0 || from < 0)
        return m.Safe;
    const std::optional<std::uint64_t> bad =
        volume_.Faults().FirstBad(static_cast<std::uint64_t>(from), std::uint64_t{1} << 48);
    if (!bad)
        return m.Safe;
    std::int64_t done = (static_cast<std::int64_t>(*bad) - volume_.ClusterToSector(2)) / spc + 2;
    if (m.FirstHeader >= 0)
        done = std::min(done, m.FirstHeader);
    if (!pending_.empty())
        done = std::min<std::int64_t>(done, pending_.front().Cluster);
    return std::max(m.Safe, std::min(done, upTo));
}

void DeepScanner::MapStep(std::int64_t i)
{
    if (!run_.map)
        return;
    MapStretch& m = mapStretch_;
    if (volume_.FailedReads != m.Failures) {
        // A read failed in the last step: what it searched after the sector that failed, or after a
        // file it did not bring back whole, is not done.
        const std::int64_t end = MapDoneBefore(i);
        if (m.From >= 0 && end > m.From)
            run_.map->Searched.Add(m.From, end - 1);
        m.From = -1;
        m.ReopenAt = std::max(m.ReopenAt, i);
        m.Failures = volume_.FailedReads;
    }
    const std::int64_t safe = pending_.empty() ? i : std::min<std::int64_t>(i, pending_.front().Cluster);
    if (m.From < 0 && safe >= m.ReopenAt)
        m.From = m.ReopenAt;
    m.Safe = safe;
    m.StepStart = i;
    m.FirstHeader = -1;
    run_.map->DeepNumber = std::max(run_.map->DeepNumber, deepBase_ + state_.FoundCount);
}

void DeepScanner::MapEnd(std::int64_t to)
{
    if (!run_.map)
        return;
    MapStretch& m = mapStretch_;
    const bool failed = volume_.FailedReads != m.Failures;
    const std::int64_t end = to >= 0 && !failed ? to : MapDoneBefore(to >= 0 ? to : m.StepStart + (std::int64_t{1} << 40));
    if (m.From >= 0 && end > m.From)
        run_.map->Searched.Add(m.From, end - 1);
    m.From = -1;
    run_.map->DeepNumber = std::max(run_.map->DeepNumber, deepBase_ + state_.FoundCount);
}

std::int64_t DeepScanner::SearchedBefore(std::int64_t i) const
{
    return run_.map ? run_.map->Searched.EndOfSpanAt(i) : i;
}

std::string DeepScanner::NextFileName(const std::string& extension) const
{
    return "File_" + std::to_string(deepBase_ + saves_->Saved() + 1) + "." + extension;
}

std::optional<NewFileResult> DeepScanner::SavedBefore(PieceSource& source, std::uint64_t length,
                                                      const std::optional<Timestamp>& time, SaveQueue::Counts& counts,
                                                      std::filesystem::path& file)
{
    if (!run_.map)
        return std::nullopt;
    const MappedFile* saved = run_.map->SavedAt('d', savingCluster_, -1);
    std::filesystem::path before;
    if (!saved || !RunMap::InFolder(*saved, state_.OutputFolder, before))
        return std::nullopt;
    const bool wholeNow = counts == SaveQueue::Counts::Restored;
    if (!saved->Whole && wholeNow) {
        // Saved partial before (the card failed inside it), whole now: the whole one takes the
        // partial one's place, under its name.
        if (length > static_cast<std::uint64_t>(deepscan::PhotoBytes))
            return std::nullopt;
        std::vector<std::uint8_t> bytes;
        for (std::uint64_t at = 0; at < length;) {
            std::size_t got = 0;
            const std::uint8_t* piece = source.Piece(at, static_cast<std::size_t>(length - at), got);
            if (!piece || got == 0)
                return NewFileResult::SourceShort;
            bytes.insert(bytes.end(), piece, piece + got);
            at += got;
        }
        if (!ReplaceFileContents(before, bytes.data(), bytes.size(), time)) {
            run_.writeError = CouldNotWrite(before, state_.OutputFolder, std::strerror(errno));
            return NewFileResult::WriteFailed;
        }
    } else if (saved->Whole) {
        counts = SaveQueue::Counts::Restored;
    }
    file = before;
    MappedFile f = *saved;
    f.Whole = saved->Whole || wholeNow;
    if (!saved->Whole && wholeNow)
        f.Sha256.clear(); // hashed anew when the map is written
    run_.map->NoteSaved(f);
    return saves_->HandExisting(before, counts) ? NewFileResult::Written : NewFileResult::WriteFailed;
}

NewFileResult DeepScanner::SaveFile(const std::string& name, PieceSource& source, std::uint64_t length,
                                    const std::optional<Timestamp>& time, SaveQueue::Counts counts,
                                    std::filesystem::path& file, const std::function<bool()>& goOn)
{
    // Saved from this header by a run before (its map says so), there still: not saved again.
    if (const std::optional<NewFileResult> before = SavedBefore(source, length, time, counts, file)) {
        if (counts != SaveQueue::Counts::Restored)
            NoteMapHeader(savingCluster_); // partial still: looked at again next time
        return *before;
    }
    if (counts != SaveQueue::Counts::Restored)
        NoteMapHeader(savingCluster_);
    // Noted in the map as saved from the header it was found at.
    const auto noted = [&](const std::filesystem::path& saved) {
        if (run_.map)
            run_.map->NoteSaved({'d', savingCluster_, -1, counts == SaveQueue::Counts::Restored, {},
                                 saved.filename().u8string()});
    };
    // A file of these bytes in the folder already (a scan into it before) is not written again.
    if (const std::optional<std::filesystem::path> same = SameFileInFolder(state_.OutputFolder, name, source, length)) {
        lastSaveCreated_ = false;
        file = *same;
        noted(*same);
        return saves_->HandExisting(*same, counts) ? NewFileResult::Written : NewFileResult::WriteFailed;
    }
    lastSaveCreated_ = true;
    auto saved = std::make_unique<NewFile>();
    const bool created = saved->Create(state_.OutputFolder, name);
    file = saved->Path();
    const NewFileResult written = created ? saved->Write(source, length, goOn) : NewFileResult::WriteFailed;
    if (written == NewFileResult::WriteFailed)
        run_.writeError = saved->ErrorText();
    if (written != NewFileResult::Written)
        return written;
    if (!saves_->Hand(std::move(saved), time, counts))
        return NewFileResult::WriteFailed;
    noted(file);
    return NewFileResult::Written;
}

} // namespace vellimar
