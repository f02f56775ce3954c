// The deep scan: photos found in the free clusters of the volume, without the help of directory
// entries. Each is read from its header cluster on through the free clusters to its end and
// judged: a clean photo is saved as the camera wrote it, start-of-image through end-of-image
// marker, as File_<n>.jpg; a damaged or incomplete one is saved re-encoded from what decoded and
// counted as partial.
#include "formats/JudgeBudget.h"
#include "formats/jpeg/Exif.h"
#include "formats/jpeg/JpegMarkers.h"
#include "formats/jpeg/PhotoExtent.h"
#include "formats/jpeg/PhotoJudge.h"
#include "output/NewFile.h"
#include "output/SaveFolder.h"
#include "scan/DeepScan.h"
#include "scan/JudgeWorkers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vellimar {

// Reads the photo whose header is in cluster `start`: the header cluster, then the free clusters
// after it, in growing pieces, until the marker walk finds the photo's end (and past it as far as
// the images the photo names after its main image reach), its structure breaks, the card's free
// clusters end or PhotoBytes are read. False when the header cluster cannot be read or the scan
// was stopped.
bool DeepScanner::ReadDeepPhoto(std::int64_t start, PhotoReadState& read, const HeldClusters& held)
{
    using namespace deepscan;
    const std::int64_t clusterBytes = volume_.Geometry.ClusterBytes();
    read.Clusters.assign(1, static_cast<std::uint32_t>(start));
    read.Bytes.resize(static_cast<std::size_t>(clusterBytes));
    read.CutAtBadSector = false;
    // The photo's bytes end where the card could not give one: what lies past a bad sector is
    // never taken for the photo's, so a photo that runs over one is judged as it was read up to it.
    std::size_t readable = 0;
    if (!ReadClustersHeld(volume_, read.Clusters.data(), read.Clusters.size(), read.Bytes.data(), held, &readable)) {
        if (readable == 0)
            return false;
        read.Bytes.resize(readable);
        read.Walk = WalkJpeg(read.Bytes.data(), read.Bytes.size());
        read.CutAtBadSector = true;
        return true;
    }
    read.Walk = WalkJpeg(read.Bytes.data(), read.Bytes.size());
    std::uint64_t named = 0; // where the images the photo names end, once its main image has
    const auto wanted = [&] {
        if (read.Walk.Status == JpegWalkStatus::NeedMore)
            return true;
        if (read.Walk.Status != JpegWalkStatus::End)
            return false;
        if (named == 0)
            named = std::max<std::uint64_t>(1, NamedImagesOf(read.Bytes.data(), read.Bytes.size(), read.Walk.Length,
                                                             static_cast<std::uint64_t>(PhotoBytes))
                                                   .End);
        return read.Bytes.size() < named;
    };
    while (wanted() && static_cast<std::int64_t>(read.Bytes.size()) < PhotoBytes) {
        host_.PumpEvents();
        if (!state_.ScanActive)
            return false;
        const std::int64_t have = static_cast<std::int64_t>(read.Bytes.size());
        const std::int64_t piece = std::min(std::max(FirstPhotoRead, have / 4), PhotoBytes - have);
        AnnounceFreeClusters(static_cast<std::int64_t>(read.Clusters.back()) + 1);
        ClusterList more = volume_.FreeClustersFrom(static_cast<std::int64_t>(read.Clusters.back()) + 1,
                                                    (piece + clusterBytes - 1) / clusterBytes);
        CutAtMediumEnd(volume_, more);
        if (more.empty())
            break;
        read.Bytes.resize(static_cast<std::size_t>(have) + more.size() * static_cast<std::size_t>(clusterBytes));
        const bool all = ReadClustersHeld(volume_, more.data(), more.size(), read.Bytes.data() + have, held, &readable);
        if (!all)
            more.resize((readable + static_cast<std::size_t>(clusterBytes) - 1) / static_cast<std::size_t>(clusterBytes));
        read.Bytes.resize(static_cast<std::size_t>(have) + (all ? more.size() * static_cast<std::size_t>(clusterBytes) : readable));
        read.Clusters.insert(read.Clusters.end(), more.begin(), more.end());
        if (read.Walk.Status == JpegWalkStatus::NeedMore)
            read.Walk = WalkJpeg(read.Bytes.data(), read.Bytes.size());
        if (!all) {
            read.CutAtBadSector = !volume_.Faults().CardGone();
            break;
        }
    }
    return true;
}

namespace {

// The walk of the live tree that finds the lost chains asks only whether the scan goes on.
class LostChainWalk final : public TreeVisitor {
public:
    LostChainWalk(ScanHost& host, const ScanState& state) : host_(host), state_(state) {}
    bool Pump() override
    {
        host_.PumpEvents();
        return state_.ScanActive;
    }
    bool Active() const override { return state_.ScanActive; }
    bool AddFolder(FolderHandle, const std::string&) override { return false; }
    bool DeletedFolder(FolderHandle, const std::string&) override { return false; }
    bool DeletedFile(const FoundFile&) override { return true; }
    void DeletedEntryCluster(std::uint32_t) override {}

private:
    ScanHost& host_;
    const ScanState& state_;
};

} // namespace

ScanResult DeepScanner::Run()
{
    // Clusters the FAT holds for no live file are searched like free ones, for headers and for a
    // photo's bytes; the map lives for this scan only.
    struct LostScope {
        Volume& volume;
        ~LostScope() { volume.SetLostClusters({}); }
    } scope{volume_};
    return run_.Guarded(
        [this] { return formatted::LooksFormatted(volume_) ? ScanFormatted() : DeepScanWithLostChains(); });
}

ScanResult DeepScanner::DeepScanWithLostChains()
{
    run_.tree = volume_.OpenTree();
    std::vector<bool> lost;
    LostChainWalk walk(host_, state_);
    if (run_.tree && !run_.tree->LostClusters(walk, lost))
        return ScanResult::Cancelled;
    volume_.SetLostClusters(std::move(lost));
    return DeepScanUnguarded();
}

ScanResult DeepScanner::DeepScanUnguarded()
{
    using namespace deepscan;

    const VolumeGeometry& g = volume_.Geometry;
    const std::int64_t clusterCount = g.ClusterCount;
    // Cluster numbers past the end of the card hold nothing; a boot sector claiming a far larger
    // volume than the card must not make the scan walk them.
    // Cluster 2 is examined even on a volume too small to hold it whole.
    const std::int64_t lastOnMedium = std::max<std::int64_t>(volume_.LastClusterOnMedium(), 2);
    const std::int64_t clusterBytes = g.ClusterBytes();
    run_.writeError.clear();
    run_.StartClaims();
    NameFoundFolders(); // on a formatted card, where its old entries say pieces may start

    host_.SetPositionCaption(PositionCaption::Cluster);
    host_.SetTotal(clusterCount);
    if (clusterBytes <= 0)
        return ScanResult::Completed;

    // At most two decoded photos at a time on the scan's thread: the reduced-scale one of the
    // judgement, and the full-size one a partial photo is re-encoded from. The workers judge the
    // photos whose walk reached their end, at reduced scale, while the search goes on.

    DeepSearch search;
    search.ClusterBytes = clusterBytes;
    search.WindowClusters = WindowClustersFor(clusterBytes);
    // Announced in halves: when less than half of the distance is left, the next half is added.
    const std::int64_t ahead = std::max<std::int64_t>(1, ReadAheadWindow::ClustersIn(clusterBytes));
    freeAhead_ = ReadAheadWindow(ahead, std::max<std::int64_t>(1, ahead / 2));
    releasedTo_ = 2;
    // However the scan ends, what is still pending is given up before the workers end, and the
    // memory its bytes took goes with it.
    JudgeWorkers workers(deepJudgeThreads_.value_or(JudgeWorkers::DefaultThreads()));
    // Every file saved is synced and counted before the scan ends, however it ends.
    SaveQueue saves(state_, host_, run_.writeError);
    struct Drain {
        DeepScanner& scanner;
        ~Drain()
        {
            scanner.DropPending();
            scanner.pendingRing_.Release();
            scanner.rewind_ = {};
            scanner.deepWorkers_ = nullptr;
            scanner.saves_ = nullptr;
        }
    } drain{*this};
    DropPending();
    pendingRing_.SetCapacity(deepscan::PendingBytesFor(clusterBytes, clusterCount));
    deepWorkers_ = &workers;
    saves_ = &saves;
    MapStart();
    ScanResult result = DeepSearchLoop(search, lastOnMedium);
    // A stop: the photos found before it that are clean as taken are saved, as they would have
    // been before the stop without the workers.
    if (result == ScanResult::Cancelled)
        result = SaveCleanPending(search);
    if (result != ScanResult::Completed)
        MapEnd(-1);
    // A formatted card's old folders name what was carved, once every carved file is saved.
    if (formatted_ && result != ScanResult::WriteFailed && result != ScanResult::OutOfMemory) {
        if (!saves.Settle(true))
            return ScanResult::WriteFailed;
        const ScanResult named = NameFromOldFolders(result == ScanResult::Completed);
        if (named != ScanResult::Completed)
            result = named;
    }
    return saves.Settle(true) || result == ScanResult::WriteFailed ? result : ScanResult::WriteFailed;
}

ScanResult DeepScanner::DeepSearchLoop(DeepSearch& search, std::int64_t lastOnMedium)
{
    const std::int64_t aheadClusters = std::max<std::int64_t>(1, deepscan::MaxAheadBytes / search.ClusterBytes);
    DeepProgress progress;
    for (std::int64_t i = 2;;) {
        host_.PumpEvents();
        if (!state_.ScanActive)
            return ScanResult::Cancelled; // the map's last stretch ends once the pending photos are settled
        MapStep(i);
        ShowDeepPosition(i, progress);
        AnnounceFreeClusters(i);
        ReleasePassedClusters(i);

        // Clusters a run before searched to the end are not read again.
        const std::int64_t searchedTo = SearchedBefore(i);
        std::int64_t next = std::max(i + 1, searchedTo);
        // Verdicts given meanwhile are taken at once: the found counter and the preview keep up
        // with the search, and little is searched in vain after a photo that is not clean. So are
        // the files whose syncs are done.
        DeepStep step = saves_->Settle(false) ? SettleReady(search) : DeepStep::WriteFailed;
        while (step == DeepStep::Go && !pending_.empty() && i - pending_.front().Cluster > aheadClusters)
            step = CommitPending(search);
        if (step == DeepStep::Go && searchedTo == i && volume_.IsClusterFree(i)) {
            // A window never reaches past the last cluster on the medium, nor into clusters searched before.
            std::int64_t most = std::min(search.WindowClusters, lastOnMedium - i + 1);
            if (const std::int64_t searched = run_.map ? run_.map->Searched.NextSpanAfter(i) : -1; searched > i)
                most = std::min(most, searched - i);
            const std::int64_t run = FreeRunAt(i, most);
            if (run == 0)
                return ScanResult::Cancelled;
            step = SearchWindow(i, run, search, next);
        }
        for (;;) {
            while (step == DeepStep::Rewound)
                step = GoOnAfterRewind(search, next);
            if (step == DeepStep::Cancelled)
                return ScanResult::Cancelled;
            if (step == DeepStep::WriteFailed)
                return ScanResult::WriteFailed;
            if (next <= lastOnMedium || pending_.empty())
                break;
            step = SettlePending(search, 0); // the card's end: every verdict is taken
        }

        if (next > lastOnMedium) {
            // Every cluster was examined, the last one too: its number is the last one shown.
            progress.LastHundred = -1;
            ShowDeepPosition(lastOnMedium, progress);
            MapEnd(lastOnMedium + 1);
            return ScanResult::Completed;
        }
        i = next;
    }
}

// Steps move by a window at a time, so the position is shown whenever a new hundred is reached.
// A search that goes back to a photo that was not clean after all shows no position twice.
void DeepScanner::ShowDeepPosition(std::int64_t cluster, DeepProgress& progress)
{
    if (cluster / 100 > progress.LastHundred) {
        progress.LastHundred = cluster / 100;
        host_.SetPosition(cluster);
    }
    const std::int64_t clusterCount = volume_.Geometry.ClusterCount;
    if (clusterCount > 0) {
        const std::int64_t percent = std::min<std::int64_t>(cluster * 100 / clusterCount, 100);
        // A window moves the scan many clusters at once: on a small card that can be more than a
        // percent, and the bar still takes one step for every percent passed.
        for (; progress.LastPercent < percent; ++progress.LastPercent)
            host_.StepProgress();
    }
}

void DeepScanner::ReleasePassedClusters(std::int64_t from)
{
    const std::int64_t clusterBytes = volume_.Geometry.ClusterBytes();
    if (clusterBytes <= 0)
        return;
    const std::int64_t to = from - deepscan::ReleaseBehindBytes / clusterBytes;
    if (to - releasedTo_ < std::max<std::int64_t>(1, deepscan::ReleaseStepBytes / clusterBytes))
        return;
    volume_.ReleaseClusters(releasedTo_, to);
    releasedTo_ = to;
}

void DeepScanner::AnnounceFreeClusters(std::int64_t from)
{
    // Past the last cluster, nothing is left to announce.
    const std::int64_t end = volume_.Geometry.ClusterCount + 1;
    const std::int64_t start = freeAhead_.DueFrom(from, end);
    if (start < 0)
        return;
    ClusterList next = volume_.FreeClustersFrom(start, freeAhead_.Step());
    freeAhead_.AnnouncedTo(next.empty() ? end : static_cast<std::int64_t>(next.back()) + 1);
    // What a run before searched is not read ahead either.
    if (run_.map && !run_.map->Searched.Empty())
        next.erase(std::remove_if(next.begin(), next.end(),
                                  [this](std::uint32_t c) { return run_.map->Searched.Contains(c); }),
                   next.end());
    // A search by first bytes reads no more of a cluster until a file may start there.
    if (deepscan::SearchesHeads(volume_.Geometry.ClusterBytes()))
        volume_.PrefetchClusterStarts(next, deepscan::HeadReadBytes);
    else
        volume_.PrefetchClusters(next);
}

// Clusters in the window searched from free cluster `first`: the free run that starts there, at
// most `windowClusters` long; a lone free cluster is searched together with the clusters that
// follow it. 0 when the scan was stopped.
std::int64_t DeepScanner::FreeRunAt(std::int64_t first, std::int64_t windowClusters)
{
    std::int64_t run = 1;
    for (std::int64_t k = 1; k <= windowClusters; ++k) {
        host_.PumpEvents();
        if (!state_.ScanActive)
            return 0;
        run = k;
        if (!volume_.IsClusterFree(first + k))
            break;
    }
    return run == 1 ? windowClusters : run;
}

std::int64_t DeepScanner::FirstPossibleHeader(std::int64_t first, std::int64_t& run, DeepSearch& search)
{
    using namespace deepscan;
    const std::int64_t clusterBytes = search.ClusterBytes;
    const std::int64_t headBytes = std::min(HeadReadBytes, clusterBytes);
    search.Heads.resize(static_cast<std::size_t>(headBytes));
    for (std::int64_t k = 0; k < run; ++k) {
        host_.PumpEvents();
        const auto sector = static_cast<std::uint64_t>(volume_.ClusterToSector(first + k));
        if (!volume_.ReadSectors(sector, search.Heads.data(), headBytes)) {
            // What of the head can be read is still searched; a cluster whose start cannot be read
            // starts no file that can be had, and the search goes on at the next one.
            std::vector<SectorSpan> unread;
            volume_.ReadAround(sector, search.Heads.data(), headBytes, &unread, false);
            if (volume_.Faults().CardGone())
                return -2;
            if (!unread.empty() && unread.front().First == sector)
                continue;
        }
        NoteFolderStarts(search.Heads.data(), first + k, 1);
        if (MayStartFile(search.Heads.data(), search.Heads.size(), state_.Kinds))
            return first + k;
    }
    return -1;
}

// Reads the `run` clusters from `first` and searches them for photo headers. The first photo taken
// is saved, and `next` becomes the cluster after it; without one, the cluster after the window. A
// window that cannot be read leaves `next` as it is. Large clusters are tested by their first
// bytes first (SearchesHeads), and the window is read whole from the first that may start a file.
DeepScanner::DeepStep DeepScanner::SearchWindow(std::int64_t first, std::int64_t run, DeepSearch& search,
                                                std::int64_t& next)
{
    using namespace deepscan;
    const std::int64_t clusterBytes = search.ClusterBytes;
    search.Held = {};
    search.HasWindow = false;
    std::int64_t start = first;
    if (SearchesHeads(clusterBytes)) {
        const std::int64_t k = FirstPossibleHeader(first, run, search);
        if (k == -2)
            return DeepStep::Go;
        if (k < 0) {
            next = first + run;
            return DeepStep::Go;
        }
        start = k;
        next = k + 1; // should the rest of the window not be read, the scan goes on after it
    }
    if (!ReadWindow({first, run, start}, search))
        return DeepStep::Go;
    next = first + run;
    return SearchWindowFrom(search.Place, 0, search, next);
}

bool DeepScanner::ReadWindow(const WindowPlace& place, DeepSearch& search)
{
    search.Held = {};
    search.HasWindow = false;
    const std::int64_t windowBytes = (place.First + place.Run - place.Start) * search.ClusterBytes;
    search.Window.resize(static_cast<std::size_t>(windowBytes));
    const auto sector = static_cast<std::uint64_t>(volume_.ClusterToSector(place.Start));
    // A window the card fails in is read around the sectors at fault, which read as zeros: every
    // cluster start that can be read is searched, and a photo's bytes end at a bad sector
    // (ReadClustersHeld). The search goes on after the window, never back over the sector.
    if (!volume_.ReadSectors(sector, search.Window.data(), windowBytes) &&
        (volume_.Faults().CardGone() || (!volume_.ReadAround(sector, search.Window.data(), windowBytes, nullptr, false) &&
                                         volume_.Faults().CardGone())))
        return false;
    search.Place = place;
    search.HasWindow = true;
    NoteFolderStarts(search.Window.data(), place.Start, place.First + place.Run - place.Start);
    return true;
}

DeepScanner::DeepStep DeepScanner::SearchWindowFrom(const WindowPlace& place, std::int64_t from,
                                                    DeepSearch& search, std::int64_t& next)
{
    const std::int64_t clusterBytes = search.ClusterBytes;
    const std::int64_t first = place.First;
    const std::int64_t run = place.Run;
    const std::int64_t start = place.Start;
    const std::int64_t windowBytes = (first + run - start) * clusterBytes;
    search.Held = {search.Window.data(), start, first + run - start};
    while (from < windowBytes) {
        const Format* format = nullptr;
        const std::int64_t h = deepscan::FindFileHeader(search.Window.data(), windowBytes, clusterBytes, host_, from,
                                                        state_.Kinds, format);
        if (h < 0)
            break;
        from = h + clusterBytes;
        const std::int64_t s = start + h / clusterBytes;
        // A header in a cluster the FAT still holds starts a live file: nothing to bring back. One
        // inside an earlier photo's header is that photo's thumbnail.
        if (!volume_.IsClusterFree(s) || search.Embedded.count(s) != 0)
            continue;
        if (run_.claims.Taken(s) || PendingClaims(s)) {
            // Noted after the photos found before it, once they are saved.
            const DeepStep settled = SettlePending(search, 0);
            if (settled != DeepStep::Go)
                return settled;
            PhotoNote note;
            note.Deep = true;
            note.Cluster = s;
            note.Taken = PhotoTaken::Claimed;
            state_.Note(note);
            continue;
        }

        std::int64_t resume = 0;
        DeepPhotoOutcome outcome = DeepPhotoOutcome::Skipped;
        if (format->Joinable()) {
            outcome = TakeDeepPhoto(s, place, h, search, resume);
        } else {
            // A file of another kind is taken in order, after the photos found before it.
            const DeepStep settled = SettlePending(search, 0);
            if (settled != DeepStep::Go)
                return settled;
            outcome = TakeDeepFile(s, *format, search, resume);
        }
        if (outcome == DeepPhotoOutcome::Rewound)
            return DeepStep::Rewound;
        if (outcome == DeepPhotoOutcome::Cancelled)
            return DeepStep::Cancelled;
        if (outcome == DeepPhotoOutcome::WriteFailed)
            return DeepStep::WriteFailed;
        if (outcome == DeepPhotoOutcome::Saved) {
            // The search goes on after the photo, so that it is taken once and what its clusters
            // hold (an embedded thumbnail) is not taken again: in the window read already, where
            // the photo ends inside it.
            const std::int64_t after = std::max(resume, s + 1);
            if (after < first + run) {
                from = (after - start) * clusterBytes;
                continue;
            }
            next = after;
            break;
        }
    }
    return DeepStep::Go;
}

DeepScanner::DeepPhotoOutcome DeepScanner::OutcomeOf(DeepStep step)
{
    switch (step) {
    case DeepStep::Rewound:
        return DeepPhotoOutcome::Rewound;
    case DeepStep::Cancelled:
        return DeepPhotoOutcome::Cancelled;
    case DeepStep::WriteFailed:
        return DeepPhotoOutcome::WriteFailed;
    case DeepStep::Go:
        break;
    }
    return DeepPhotoOutcome::Saved;
}

// Reads and judges the photo whose header is in cluster `s`, and saves it: joined from its pieces,
// as the camera wrote it, or re-encoded from what decodes. `resume` is where the search goes on.
DeepScanner::DeepPhotoOutcome DeepScanner::TakeDeepPhoto(std::int64_t s, const WindowPlace& window,
                                                         std::int64_t offset, DeepSearch& search,
                                                         std::int64_t& resume)
{
    using namespace deepscan;
    if (!kept_.empty()) {
        if (kept_.front().Cluster == s) {
            // Read and handed to a worker before the search went back: the same photo again.
            PendingPhoto again = std::move(kept_.front());
            kept_.pop_front();
            again.Window = window;
            again.Offset = offset;
            resume = again.Resume;
            pending_.push_back(std::move(again));
            return OutcomeOf(SettleReady(search));
        }
        DropKept();
    }
    PhotoReadState& photo = search.Photo;
    // A photo read just before the search went back to a photo before it is not read again.
    if (search.PhotoFrom != s) {
        search.PhotoFrom = -1;
        if (!ReadDeepPhoto(s, photo, search.Held)) {
            NoteMapHeader(s);
            return state_.ScanActive ? DeepPhotoOutcome::Skipped : DeepPhotoOutcome::Cancelled;
        }
        search.PhotoFrom = s;
    }
    const ReadPhoto read = ViewOf(photo);
    std::uint8_t* room = nullptr;
    if (photo.Walk.Status == JpegWalkStatus::End && deepWorkers_ && read.Size <= pendingRing_.Capacity()) {
        // The oldest verdicts are taken first where the pending photos hold too much.
        while (!pending_.empty() &&
               (pending_.size() >= MaxPendingPhotos || (room = pendingRing_.Take(read.Size)) == nullptr)) {
            const DeepStep step = CommitPending(search);
            if (step != DeepStep::Go)
                return OutcomeOf(step);
        }
        if (pending_.empty())
            room = pendingRing_.Take(read.Size);
    }
    if (room) {
        // Judged on a worker; the search goes on after it as after a clean photo.
        std::copy_n(read.Bytes, read.Size, room);
        auto work = std::make_shared<DeepJudging>();
        work->Clusters = photo.Clusters;
        work->Bytes = room;
        work->Size = read.Size;
        work->Walk = photo.Walk;
        work->CutAtBadSector = photo.CutAtBadSector;
        const auto cb = static_cast<std::size_t>(search.ClusterBytes);
        const std::size_t length = photo.Walk.Length;
        PendingPhoto pending;
        pending.Cluster = s;
        pending.Window = window;
        pending.Offset = offset;
        pending.Resume = ClusterAfterPhoto(photo.Clusters, search.ClusterBytes, ExtentWithPreviews(read, length));
        pending.ClaimedClusters = std::min(photo.Clusters.size(), (length + cb - 1) / cb);
        pending.Work = work;
        pending.Verdict = deepWorkers_->Submit<PhotoJudgement>([work] {
            if (work->Dropped.load(std::memory_order_relaxed))
                return PhotoJudgement{};
            PhotoJudgement verdict = JudgePhoto(work->Bytes, work->Walk.Length, &work->Thumbnail);
            if (!CleanAsTaken(verdict, *work))
                work->NotAsTaken.store(true, std::memory_order_relaxed);
            return verdict;
        });
        resume = pending.Resume;
        pending_.push_back(std::move(pending));
        return OutcomeOf(SettleReady(search));
    }

    // Judged here, after the photos found before it.
    const DeepStep settled = SettlePending(search, 0);
    if (settled != DeepStep::Go)
        return OutcomeOf(settled);
    const std::size_t judged = photo.Walk.Status == JpegWalkStatus::End
                                   ? photo.Walk.Length
                                   : std::min(photo.Bytes.size(), static_cast<std::size_t>(PhotoBytes));
    const PhotoJudgement verdict = JudgePhoto(photo.Bytes.data(), judged, &search.Thumbnail);
    return SaveDeepPhoto(s, read, judged, verdict, search.Thumbnail, search, resume);
}

// Saves the photo `photo` read from cluster `s` as its verdict says.
DeepScanner::DeepPhotoOutcome DeepScanner::SaveDeepPhoto(std::int64_t s, const ReadPhoto& photo,
                                                         std::size_t judged, const PhotoJudgement& verdict,
                                                         Bitmap& thumbnail, DeepSearch& search,
                                                         std::int64_t& resume)
{
    using namespace deepscan;
    PhotoNote note;
    note.Deep = true;
    note.Cluster = s;
    if (verdict.Verdict == PhotoVerdict::NotAPhoto) {
        note.Taken = PhotoTaken::NotAPhoto;
        state_.Note(note);
        NoteEmbeddedThumbnails(photo, search.Embedded);
        return DeepPhotoOutcome::Skipped;
    }

    const std::filesystem::path name = NextFileName("jpg");
    savingCluster_ = s;
    std::filesystem::path file;
    // A photo that does not decode cleanly from the free clusters in order may lie in pieces
    // between another deleted photo's (FragmentScan.cpp); joined into a clean photo, its own bytes
    // are written. Not one whose bytes end at a bad sector: what follows them is the sector the
    // card lost, and a piece found elsewhere would only pass for it.
    std::vector<std::uint8_t> joined;
    ClusterList pieces;
    const bool whole = verdict.Verdict == PhotoVerdict::Partial && !verdict.NotChecked && !photo.CutAtBadSector &&
                       run_.JoinPieces(s, -1, PhotoBytes, joined, pieces, &thumbnail, photo.Bytes, photo.Size);
    if (verdict.Verdict == PhotoVerdict::Partial) {
        note.Join = run_.lastJoin.End;
        note.Pieces = run_.lastJoin.Pieces;
        note.Walks = run_.lastJoin.Walks;
        note.Joins = run_.lastJoin.Joins;
    }
    const ClusterList& clusters = *photo.Clusters;
    // Counted once it is synced; it keeps the moment its camera took it, where its Exif says.
    auto save = [&](const std::uint8_t* bytes, std::size_t size, SaveQueue::Counts counts) {
        MemoryPieces source(bytes, size);
        return SaveFile(name.string(), source, size, ReadExif(photo.Bytes, photo.Size).Taken, counts, file) ==
               NewFileResult::Written;
    };
    if (whole) {
        note.Taken = PhotoTaken::Joined;
        if (!save(joined.data(), joined.size(), SaveQueue::Counts::Restored))
            return DeepPhotoOutcome::WriteFailed;
        NoteCarved(s, file, joined.size(), true, false);
        std::swap(state_.WorkBitmap, thumbnail);
        resume = s + 1; // its clusters are claimed: no other photo starts there
    } else if (verdict.Verdict == PhotoVerdict::Clean) {
        // The camera's bytes, unchanged, through the images the photo names after its main one;
        // where one of those is not there whole, the main image alone, counted partial.
        const PhotoFile camera = PhotoFileOf(photo.Bytes, photo.Size, verdict.Length, PhotoBytes);
        note.Taken = camera.Whole ? PhotoTaken::Clean : PhotoTaken::Damaged;
        if (!save(photo.Bytes, camera.Length, camera.Whole ? SaveQueue::Counts::Restored : SaveQueue::Counts::Partial))
            return DeepPhotoOutcome::WriteFailed;
        NoteCarved(s, file, camera.Length, camera.Whole, false);
        std::swap(state_.WorkBitmap, thumbnail);
        const auto cb = static_cast<std::size_t>(search.ClusterBytes);
        const std::size_t used = std::min(clusters.size(), (camera.Length + cb - 1) / cb);
        run_.claims.Take(ClusterList(clusters.begin(), clusters.begin() + static_cast<std::ptrdiff_t>(used)));
        resume = ClusterAfterPhoto(clusters, search.ClusterBytes,
                                   camera.Whole ? ExtentWithPreviews(photo, verdict.Length) : verdict.Length);
    } else {
        std::vector<std::uint8_t> encoded;
        const PartialSave how = ReencodePartial(photo, judged, verdict, encoded);
        if (how == PartialSave::NotAPhoto) {
            note.Taken = PhotoTaken::NotAPhoto;
            state_.Note(note);
            NoteEmbeddedThumbnails(photo, search.Embedded);
            return DeepPhotoOutcome::Skipped;
        }
        if (how == PartialSave::EncodeFailed) {
            run_.writeError = CouldNotWrite(FreePathInFolder(state_.OutputFolder, name.string()), state_.OutputFolder,
                                            state_.JpegCodec.LastError());
            return DeepPhotoOutcome::WriteFailed;
        }
        if (how == PartialSave::AsRead
                ? !save(photo.Bytes, AsReadBytes(photo, judged, verdict), SaveQueue::Counts::Partial)
                : !save(encoded.data(), encoded.size(), SaveQueue::Counts::Partial))
            return DeepPhotoOutcome::WriteFailed;
        NoteCarved(s, file, 0, false, false);
        resume = ResumeAfterPartial(photo, verdict, search.ClusterBytes);
    }
    thumbnail.Clear();
    note.File = file;
    state_.Note(note);
    run_.ShowPreview(ReadExif(photo.Bytes, photo.Size).Orientation);
    return DeepPhotoOutcome::Saved;
}

} // namespace vellimar
