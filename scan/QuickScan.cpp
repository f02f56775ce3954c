// DirectoryList holds "/" for the root and "/DCIM/100CANON/" below it: the root is the fixed
// prefix "/", components are separated by "/" and every path ends with "/".
#include "formats/Format.h"
#include "formats/jpeg/Exif.h"
#include "output/FileOps.h"
#include "output/NewFile.h"
#include "output/SaveFolder.h"
#include "scan/DeepScanDetail.h"
#include "scan/JudgeWorkers.h"
#include "scan/QuickScan.h"
#include "scan/SaveSources.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

namespace vellimar {

namespace {

unsigned char FoldedChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 ? static_cast<unsigned char>(std::tolower(u)) : u;
}

// Whether `a` sorts before `b` with letter case folded.
bool FoldedLess(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return FoldedChar(x) < FoldedChar(y); });
}

std::string ErrorText(int err) { return std::strerror(err != 0 ? err : EIO); }

std::string WriteErrorText(const std::filesystem::path& file, const std::filesystem::path& folder, int err)
{
    return "Could not write " + file.filename().string() + " to " + folder.string() + ": " + ErrorText(err);
}

} // namespace

bool QuickScanner::Pump()
{
    host_.PumpEvents();
    return state_.ScanActive;
}

std::size_t QuickScanner::FoldedEntry::operator()(std::size_t entry) const
{
    std::size_t h = 14695981039346656037ull;
    for (const char c : (*list)[entry])
        h = (h ^ FoldedChar(c)) * 1099511628211ull;
    return h;
}

bool QuickScanner::FoldedEntry::operator()(std::size_t a, std::size_t b) const
{
    const std::string& x = (*list)[a];
    const std::string& y = (*list)[b];
    return x.size() == y.size() &&
           std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) { return FoldedChar(p) == FoldedChar(q); });
}

bool QuickScanner::AddFolder(FolderHandle folder, const std::string& path)
{
    state_.DirectoryList.push_back(path);
    const std::size_t entry = state_.DirectoryList.size() - 1;
    bool listed = false;
    try {
        listed = listedPaths_.insert(entry).second;
        if (listed)
            listedFolders_.push_back(folder);
    } catch (...) {
        if (listed)
            listedPaths_.erase(entry);
        state_.DirectoryList.pop_back();
        throw;
    }
    if (!listed)
        state_.DirectoryList.pop_back(); // listed already
    return listed;
}

ScanResult QuickScanner::Run()
{
    // Every copy still being judged is settled before the scan ends, however it ends.
    // The workers outlive the copies' futures: ending, they run what is still queued, so every
    // copy's file is closed before the scan returns.
    JudgeWorkers workers(JudgeWorkers::DefaultThreads());
    struct Drain {
        std::deque<JudgedCopy>& judging;
        JudgeWorkers*& workers;
        ~Drain()
        {
            judging.clear();
            workers = nullptr;
        }
    } drain{judging_, workers_};
    workers_ = &workers;
    judging_.clear();
    const ScanResult scan = run_.Guarded([this] { return QuickScanUnguarded(); });
    const std::string scanError = run_.writeError;
    const ScanResult settled = run_.Guarded([this] { return SettleAllCopies(); });
    // Memory ran out while the verdicts were taken: the rest are counted as judged, unjoined.
    for (JudgedCopy& copy : judging_)
        SettlePlainly(copy);
    judging_.clear();
    if (scan == ScanResult::WriteFailed || scan == ScanResult::OutOfMemory) {
        run_.writeError = scanError; // the first failure is the one to tell
        return scan;
    }
    if (settled != ScanResult::Completed)
        return settled;
    // A stop asked for while the last verdicts were taken (at their pumps) is a stop like any
    // other: whether it came before or after the last folder depends only on how fast the
    // verdicts came.
    return scan == ScanResult::Completed && !state_.ScanActive ? ScanResult::Cancelled : scan;
}

ScanResult QuickScanner::QuickScanUnguarded()
{
    run_.writeError.clear();
    listedPaths_.clear();
    run_.StartClaims();
    run_.tree = volume_.OpenTree();
    pending_.clear();

    host_.SetPositionCaption(PositionCaption::Folder);
    state_.DirectoryList.clear();
    listedFolders_.clear();
    AddFolder(RootFolder, "/");
    if (run_.tree)
        run_.tree->ListLive(*this);
    // Clusters shared with a file restored before are copied again up to the card's size in all;
    // counted after the listing, which may have taken a card formatted again in its old geometry.
    copied_.Reset(static_cast<std::uint64_t>(std::max<std::int64_t>(volume_.Geometry.ClusterCount, 0)));
    SortListedFolders();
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
        examineResult_ = ScanResult::Completed;
        examining_ = state_.DirectoryList[i];
        if (run_.tree)
            run_.tree->ExamineFolder(listedFolders_[i], *this);
        examining_.clear();
        if (examineResult_ == ScanResult::WriteFailed)
            return ScanResult::WriteFailed;
        if (!state_.ScanActive)
            return ScanResult::Cancelled;
    }
    if (!state_.ScanActive)
        return ScanResult::Cancelled;
    host_.SetPosition(static_cast<std::int64_t>(state_.DirectoryList.size()));
    // Every folder is read: now the deleted files' clusters.
    RestorePending();
    if (examineResult_ == ScanResult::WriteFailed)
        return ScanResult::WriteFailed;
    return state_.ScanActive ? ScanResult::Completed : ScanResult::Cancelled;
}

void QuickScanner::SortListedFolders()
{
    // In the order of their paths, letter case folded; a folder's handle goes with its path.
    std::vector<std::string>& list = state_.DirectoryList;
    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return FoldedLess(list[a], list[b]); });
    std::vector<std::string> paths;
    std::vector<FolderHandle> folders;
    paths.reserve(order.size());
    folders.reserve(order.size());
    for (const std::size_t i : order) {
        paths.push_back(std::move(list[i]));
        folders.push_back(listedFolders_[i]);
    }
    listedPaths_.clear();
    list = std::move(paths);
    listedFolders_ = std::move(folders);
    for (std::size_t i = 0; i < list.size(); ++i)
        listedPaths_.insert(i);
}

bool QuickScanner::DeletedFolder(FolderHandle folder, const std::string& path)
{
    const bool listed = AddFolder(folder, path);
    host_.SetTotal(static_cast<std::int64_t>(state_.DirectoryList.size()));
    return listed;
}

const Format* QuickScanner::FormatOfName(const FoundFile& file) const
{
    // The long name's extension where there is one (".heic", ".jpeg"); else the 8.3 entry's
    // ("CR2", "JPG"), which a long name in .jpeg shortens to "JPE".
    if (const Format* f = FormatForName(file.Name, state_.Kinds))
        return f;
    return file.OtherExtension.empty() ? nullptr : FormatForName("." + file.OtherExtension, state_.Kinds);
}

bool QuickScanner::StartsAtFirstCluster(const FoundFile& file)
{
    const Format* format = FormatOfName(file);
    return format && CheckHeader(file.FirstCluster, file.Size, *format) == HeaderCheck::Photo;
}

bool QuickScanner::DeletedFile(const FoundFile& file)
{
    const Format* format = FormatOfName(file);
    if (!format)
        return true;
    pending_.push_back({file, format, examining_});
    // A card of very many deleted entries copies them on the way, so the queue stays bounded.
    if (pending_.size() >= MaxPendingFiles)
        return RestorePending();
    return state_.ScanActive;
}

bool QuickScanner::RestorePending()
{
    std::vector<PendingFile> files;
    files.swap(pending_);
    for (const PendingFile& p : files) {
        host_.PumpEvents();
        if (!state_.ScanActive)
            return false;
        state_.FoundCount += 1;
        host_.SetFoundCount(state_.FoundCount);
        restoring_ = p.Folder;
        examineResult_ = RestoreFile(p.File, *p.Kind);
        restoring_.clear();
        // A write failure ends the scan; so does a stop asked for during the copy.
        if (examineResult_ == ScanResult::WriteFailed || !state_.ScanActive)
            return false;
    }
    return true;
}

void QuickScanner::NoteUnreadable(const FoundFile& found, bool joinable)
{
    state_.SkippedFiles.push_back(found.Name);
    state_.UnreadFiles.push_back({found.Name, false, {}});
    if (joinable) {
        PhotoNote note;
        note.Cluster = found.FirstCluster;
        note.Size = found.Size;
        note.Taken = PhotoTaken::Unreadable;
        state_.Note(note);
    }
}

ScanResult QuickScanner::RestoreFile(const FoundFile& found, const Format& format)
{
    const std::int64_t clusterBytes = volume_.Geometry.ClusterBytes();
    if (clusterBytes <= 0 || found.Size <= 0 || !run_.tree)
        return ScanResult::Completed;
    // A size past the volume's data area describes no file that was on it.
    if (found.Size / clusterBytes > volume_.Geometry.ClusterCount) {
        state_.SkippedFiles.push_back(found.Name);
        return ScanResult::Completed;
    }

    // Which clusters hold the file, as the file system tells: one that another file took now is
    // listed as damaged.
    FileClusters where = run_.tree->ClustersOf(found);
    // Where the table cannot be read from any copy, the file's clusters are not known: it is
    // listed, never saved from a guess.
    if (where.Overwritten || where.TableUnreadable) {
        state_.SkippedFiles.push_back(found.Name);
        if (where.TableUnreadable)
            state_.UnreadFiles.push_back({found.Name, false, {}, true});
        return ScanResult::Completed;
    }
    ClusterList& clusters = state_.ClusterChain;
    clusters = std::move(where.Clusters);

    // Saved by a run before into this folder, and there still: the card is not read for it.
    if (TakeMapped(found, clusters, std::min<std::size_t>(clusters.size(), static_cast<std::size_t>(
                                                                               (found.Size + clusterBytes - 1) / clusterBytes)),
                   where.Guessed, format))
        return ScanResult::Completed;

    std::vector<std::uint8_t> head;
    bool headWhole = false;
    const HeaderCheck header = CheckHeader(found.FirstCluster, found.Size, format, &head, &headWhole);
    if (header == HeaderCheck::Unreadable) {
        NoteUnreadable(found, format.Joinable());
        return ScanResult::Completed;
    }
    if (header == HeaderCheck::NotAPhoto || clusters.empty()) {
        state_.SkippedFiles.push_back(found.Name);
        return ScanResult::Completed;
    }
    const std::string name = RestoredName(found, head);
    // The card starts on this photo's clusters while an earlier copy may still wait for its verdict.
    const std::size_t needed =
        std::min<std::size_t>(clusters.size(), static_cast<std::size_t>((found.Size + clusterBytes - 1) / clusterBytes));
    // Clusters restored already in this run are the same data as the file saved from them.
    std::string sameAs;
    if (copied_.SameData(clusters, needed, where.Guessed, sameAs)) {
        state_.SameDataFiles.push_back({name, sameAs});
        return ScanResult::Completed;
    }
    // The header read took the file's part of its first cluster (FAT, and exFAT up to 64 KiB
    // clusters): the copy starts from those bytes and the card reads them once. Where some of them
    // could not be read, the copy reads them again to tell which.
    const bool headIsFirst =
        headWhole && clusters.front() == found.FirstCluster &&
        head.size() == static_cast<std::size_t>(std::min<std::int64_t>(
                           clusterBytes, (found.Size + volume_.Geometry.SectorSize - 1) / volume_.Geometry.SectorSize *
                                             volume_.Geometry.SectorSize));
    StartCopyAhead(clusters, found.Size, headIsFirst);
    const ScanResult settled = SettleCopies(JudgeWorkers::MaxWaiting - 1);
    if (settled != ScanResult::Completed)
        return settled;

    // The same bytes in the folder already: nothing is written.
    bool whole = false;
    if (KeepSameFile(name, clusters, found.Size, headIsFirst ? &head : nullptr, format,
                     ReadExif(head.data(), head.size()).Orientation, whole)) {
        MapSaved(found.FirstCluster, found.Size, state_.WrittenFiles.back(), whole, true);
        return ScanResult::Completed;
    }

    return SaveNewCopy(found, format, name, clusters, needed, where.Guessed, head, headIsFirst);
}

ScanResult QuickScanner::SaveNewCopy(const FoundFile& found, const Format& format, const std::string& name,
                                     const ClusterList& clusters, std::size_t needed, bool guessed,
                                     const std::vector<std::uint8_t>& head, bool headIsFirst)
{
    // A new file: an existing one of that name is never replaced, and a name the save folder's
    // file system refuses is saved under a safe replacement; the engine records either rename. A
    // copy given up (unreadable, a failed write, a failed allocation during the copy: the scan then
    // ends) is removed with its name.
    auto saved = std::make_shared<NewFile>();
    if (!saved->Create(state_.OutputFolder, SafeFileName(name)))
        return WriteFailed(saved->Path(), saved->Error());
    JudgedCopy copy;
    switch (CopyClusters(*saved, clusters, found.Size, headIsFirst ? &head : nullptr, copy.Unread)) {
    case CopyOutcome::Copied:
        break;
    case CopyOutcome::WriteFailed:
        return WriteFailed(saved->Path(), saved->Error());
    case CopyOutcome::Unreadable:
        // A card that is gone mid-copy makes the copy worthless: it is removed and the photo
        // listed as skipped, so no file cut short is left behind.
        state_.SkippedFiles.push_back(name);
        return ScanResult::Completed;
    }
    copied_.Add(clusters, needed, saved->Path().filename().string());
    copy.Name = name;
    copy.Folder = restoring_;
    copy.File = saved->Path();
    copy.FirstCluster = found.FirstCluster;
    copy.Size = found.Size;
    copy.Joinable = format.Joinable();
    copy.Guessed = guessed;
    copy.Modified = found.Modified;
    copy.Orientation = ReadExif(head.data(), head.size()).Orientation;
    if (copy.Guessed)
        copy.Clusters = clusters;
    copy.Replaces = partialBefore_;
    if (saved->Rename() && copy.Replaces.empty())
        state_.RenamedFiles.push_back(*saved->Rename());
    return JudgeLater(std::move(copy), std::move(saved), format);
}

std::string QuickScanner::RestoredName(const FoundFile& found, const std::vector<std::uint8_t>& head) const
{
    if (found.UnsettledName == 0 || !run_.tree)
        return found.Name;
    const ExifFacts exif = ReadExif(head.data(), head.size());
    return run_.tree->RestoredName(found, {exif.Make, exif.ColorSpace});
}

ScanResult QuickScanner::JudgeLater(JudgedCopy copy, std::shared_ptr<NewFile> saved, const Format& format)
{
    // Judged, synced, closed and given its entry's time on a worker while the next photo is copied
    // (TakeVerdict). The copy's writing to the disk is started before the judgement, so the sync
    // after it mostly finds it done: a worker waits for the disk little longer than it decodes. A
    // copy never handed over (no memory to queue it) is removed with the last reference to it.
    auto finish = [saved, f = &format, size = static_cast<std::uint64_t>(copy.Size), time = copy.Modified]() {
        saved->StartWriteback();
        CopyVerdict v;
        std::exception_ptr thrown; // no memory to judge: the file is still synced and closed
        try {
            WrittenCopy source(*saved);
            const FileJudgement j = f->JudgeFile(source, size, &v.Thumbnail);
            v.Whole = j.Verdict == FileVerdict::Whole;
            v.HasPicture = j.HasPicture;
        } catch (...) {
            thrown = std::current_exception();
        }
        // The copy keeps the time its entry kept (the camera's clock, or the computer's that wrote
        // it), not the time of the restore.
        if (!saved->Finish(time)) {
            CopyVerdict failed;
            failed.SyncError = saved->Error(); // the copy is removed: not known to be on the disk whole
            return failed;
        }
        if (thrown)
            std::rethrow_exception(thrown);
        return v;
    };
    if (workers_)
        copy.Verdict = workers_->Submit<CopyVerdict>(finish);
    else
        copy.Verdict = std::async(std::launch::deferred, finish); // judged when taken
    judging_.push_back(std::move(copy));
    // Verdicts already given are taken at once (the found counter and the preview keep up with
    // the card); the scan waits for one only when MaxWaiting copies are out.
    const ScanResult settled = SettleCopies(JudgeWorkers::MaxWaiting);
    return settled == ScanResult::Completed ? SettleReady() : settled;
}

ScanResult QuickScanner::WriteFailed(const std::filesystem::path& file, int err)
{
    run_.writeError = WriteErrorText(file, state_.OutputFolder, err);
    return ScanResult::WriteFailed;
}

ScanResult QuickScanner::SettleCopies(std::size_t keep)
{
    while (judging_.size() > keep) {
        JudgedCopy copy = std::move(judging_.front());
        judging_.pop_front();
        ScanResult r = ScanResult::Completed;
        try {
            r = TakeVerdict(copy);
        } catch (const std::bad_alloc&) {
            SettlePlainly(copy); // counted once, whatever the allocation that failed
            throw;
        }
        if (r != ScanResult::Completed)
            return r;
    }
    return ScanResult::Completed;
}

ScanResult QuickScanner::SettleReady()
{
    while (!judging_.empty() &&
           judging_.front().Verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        const ScanResult r = SettleCopies(judging_.size() - 1);
        if (r != ScanResult::Completed)
            return r;
    }
    return ScanResult::Completed;
}

ScanResult QuickScanner::SettleAllCopies()
{
    ScanResult first = ScanResult::Completed;
    while (!judging_.empty()) {
        const ScanResult r = SettleCopies(judging_.size() - 1);
        if (first == ScanResult::Completed)
            first = r;
    }
    return first;
}

ScanResult QuickScanner::TakeVerdict(JudgedCopy& copy)
{
    CopyVerdict v = copy.Verdict.get();
    if (v.SyncError != 0) { // the copy is removed: not known to be on the disk whole
        if (run_.writeError.empty())
            run_.writeError = WriteErrorText(copy.File, state_.OutputFolder, v.SyncError);
        return ScanResult::WriteFailed;
    }
    if (!copy.Replaces.empty() && fileops::RenameOver(copy.File, copy.Replaces) == 0)
        copy.File = copy.Replaces;
    state_.WrittenFiles.push_back(copy.File);
    std::swap(state_.WorkBitmap, v.Thumbnail);

    // A copy that does not decode cleanly to its end (mixed with another photo's clusters,
    // overwritten, cut short), or whose bytes after the main image are not whole previews, stays
    // as the card holds it, and is reported as partial by the name it was saved under, not as
    // restored: a damaged photo is worth more than none.
    // A copy with bytes the card could not give is partial, however it decodes.
    bool clean = v.Whole && copy.Unread.empty();
    PhotoNote note;
    note.Unread = copy.Unread;
    note.Cluster = copy.FirstCluster;
    note.Size = copy.Size;
    note.File = copy.File;
    note.Folder = copy.Folder;
    note.Taken = clean ? PhotoTaken::Clean : PhotoTaken::Damaged;
    // A photo the free clusters in order do not give cleanly may lie in pieces between another
    // deleted photo's: joined from them into a clean photo of the entry's size, it replaces the
    // copy (FragmentScan.cpp). One with bytes the card could not give is not joined: no join gives
    // those bytes back, and its search would read the failing card far and wide for nothing.
    if (!clean && copy.Unread.empty() && copy.Joinable && copy.Guessed && copy.Size <= deepscan::PhotoBytes) {
        std::vector<std::uint8_t> joined;
        ClusterList pieces;
        bool whole = false;
        try {
            whole = run_.JoinPieces(copy.FirstCluster, copy.Size, copy.Size, joined, pieces, &state_.WorkBitmap);
        } catch (const std::bad_alloc&) {
            whole = false; // no memory for the search: the copy stays as the card holds it
        }
        // A join over a sector the card could not give holds bytes that are not the photo's.
        const std::int64_t spc = volume_.Geometry.SectorsPerCluster;
        if (whole && std::any_of(pieces.begin(), pieces.end(), [&](std::uint32_t c) {
                const std::int64_t sector = volume_.ClusterToSector(c);
                return sector >= 0 && volume_.Faults().AnyBad(static_cast<std::uint64_t>(sector),
                                                              static_cast<std::uint64_t>(spc));
            }))
            whole = false;
        note.Join = run_.lastJoin.End;
        note.Pieces = run_.lastJoin.Pieces;
        note.Walks = run_.lastJoin.Walks;
        note.Joins = run_.lastJoin.Joins;
        if (whole) {
            if (!ScanRun::ReplaceContents(copy.File, joined, copy.Modified)) {
                if (run_.writeError.empty())
                    run_.writeError = WriteErrorText(copy.File, state_.OutputFolder, errno);
                return ScanResult::WriteFailed;
            }
            clean = true;
            note.Taken = PhotoTaken::Joined;
            note.Unread.clear(); // the joined photo replaced the copy with its stretches left empty
            copy.Unread.clear();
        }
    } else if (clean && copy.Guessed) {
        run_.claims.Take(copy.Clusters);
    }
    if (copy.Joinable)
        state_.Note(note);
    MapSaved(copy.FirstCluster, copy.Size, copy.File, clean);
    if (clean) {
        state_.RestoredCount += 1;
        // On a formatted card every folder the scan reads is one of the old ones.
        if (state_.FormattedCard)
            state_.FromOldFolders += 1;
    } else {
        state_.NotePartial(copy.File, true);
        if (!copy.Unread.empty())
            state_.UnreadFiles.push_back({copy.File.filename().u8string(), true, copy.Unread});
    }
    copy.Counted = true;
    // A file without a picture of its own (a video) is shown by the host's picture of a film.
    const bool film = !copy.Joinable && clean && !v.HasPicture;
    if (film)
        state_.WorkBitmap.Clear();
    if (!state_.WorkBitmap.Empty() || film)
        run_.ShowPreview(copy.Orientation);
    if (state_.ScanActive)
        host_.PumpEvents();
    return ScanResult::Completed;
}

void QuickScanner::SettlePlainly(JudgedCopy& copy) noexcept
{
    if (copy.Counted)
        return;
    copy.Counted = true;
    CopyVerdict v;
    bool removed = false; // by the sync that failed
    try {
        if (copy.Verdict.valid()) {
            v = copy.Verdict.get(); // runs a deferred worker too: its file is closed
            removed = v.SyncError != 0;
        } else {
            v.SyncError = EIO; // the verdict was taken and lost: nothing is known of the copy
        }
    } catch (...) {
        v.SyncError = ENOMEM;
    }
    try {
        if (v.SyncError != 0) {
            if (!removed)
                fileops::Remove(copy.File); // not known to be on the disk whole
            state_.SkippedFiles.push_back(copy.Name);
            return;
        }
        state_.WrittenFiles.push_back(copy.File);
        if (v.Whole)
            state_.RestoredCount += 1;
        else
            state_.NotePartial(copy.File, true);
    } catch (...) {
        // No memory even for the lists: the file stays, uncounted.
    }
}

} // namespace vellimar
