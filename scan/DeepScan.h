// The deep scan: photos found in the free clusters of the volume, without the help of directory
// entries, searched window by window. A photo whose walk reached its end is judged on a worker
// while the search goes on after it (DeepPending.cpp); files of other kinds are carved by their
// formats (CarveScan.cpp).
#pragma once

#include "formats/jpeg/JpegHeader.h"
#include "formats/jpeg/PhotoJudge.h"
#include "scan/CardSource.h"
#include "scan/DeepScanDetail.h"
#include "filesystems/exfat/ExFatFolders.h"
#include "scan/FormattedCard.h"
#include "scan/PageBytes.h"
#include "scan/ReadAheadWindow.h"
#include "scan/SaveQueue.h"
#include "scan/ScanRun.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vellimar {

class JudgeWorkers;

namespace deepscan {

// Clean, and ending where the marker walk the search went on after said it ends.
template <typename Photo>
bool CleanAsTaken(const PhotoJudgement& verdict, const Photo& photo)
{
    return verdict.Verdict == PhotoVerdict::Clean && verdict.Length == photo.Walk.Length;
}

} // namespace deepscan

class DeepScanner {
public:
    explicit DeepScanner(ScanRun& run) : run_(run), volume_(run.volume), state_(run.state), host_(run.host) {}

    // The whole scan, lost chains searched like free clusters.
    ScanResult Run();
    // Threads that judge the photos while the search goes on (RecoveryEngine::SetDeepJudgeThreads).
    void SetJudgeThreads(std::size_t threads) { deepJudgeThreads_ = threads; }

private:
    ScanResult DeepScanUnguarded();
    ScanResult DeepScanWithLostChains();

    // A card formatted again (DeepFormatted.cpp): searched on its old cluster boundaries, or
    // sector by sector where they are not known, and its old folders name what was carved.
    struct CarvedFile {
        std::int64_t Offset = 0;        // of its first byte in the volume
        std::filesystem::path File;     // where it was saved
        std::uint64_t Length = 0;
        bool Whole = false;             // counted restored (else partial)
        bool Other = false;             // of another kind than JPEG
        bool Created = false;           // written by this scan (not found in the folder already)
        bool Named = false;             // given the name of an old folder's entry
    };
    struct FormattedSearch {
        std::uint8_t FileSystemType = 0;          // the new format's (FAT12/16/32: the old entries' too)
        std::optional<formatted::OldGeometry> Old; // known before the search (the search's clusters)
        bool Moved = false;                       // headers lie off the new cluster boundaries
        std::vector<formatted::FoundFolder> Folders;
        std::set<std::int64_t> FolderOffsets;     // ... by offset, each kept once
        std::map<std::uint32_t, exfat::FolderCluster> ExFatFolders; // exFAT: folder clusters, by cluster
        std::vector<CarvedFile> Carved;
    };
    FormattedSearch* formatted_ = nullptr; // while a formatted card is searched
    ScanResult ScanFormatted();
    // Reads the first FormattedSearchBytes sector by sector for folders and file headers, until
    // two folders pin the old geometry; one folder is paired with the headers its entries name.
    // False when the scan was stopped.
    bool FindOldGeometry(FormattedSearch& card);
    bool HeaderAt(std::int64_t offset);
    void PairWithHeaders(FormattedSearch& card);
    // Notes the folder whose first cluster starts at byte `offset` (`cluster`, where known, the one
    // its "." must name).
    void NoteFolderAt(FormattedSearch& card, std::int64_t offset, std::int64_t cluster);
    void NameEntryClusters(const FormattedSearch& card, const formatted::FoundFolder& folder);
    void NameFoundFolders(); // ... of every folder found so far
    // On a formatted card, the folders starting at the `count` clusters from `first` whose bytes
    // are at `bytes` (one cluster: maybe only its first HeadReadBytes).
    void NoteFolderStarts(const std::uint8_t* bytes, std::int64_t first, std::int64_t count);
    void NoteExFatFolders(const std::uint8_t* bytes, std::int64_t first, std::int64_t count);
    // Keeps where a carved file came from; `created` as SaveFile said.
    void NoteCarved(std::int64_t cluster, const std::filesystem::path& file, std::uint64_t length, bool whole,
                    bool other);
    bool lastSaveCreated_ = false; // the last SaveFile wrote a new file
    // At the scan's end: the files the old folders name, under their names (renamed where carved
    // whole with the entry's size, else read once from their first cluster and judged, else
    // joined from their pieces). `goOn`: the scan ran to its end (else only renames).
    ScanResult NameFromOldFolders(bool goOn);
    std::optional<formatted::OldGeometry> ExFatGeometryFromCarved(FormattedSearch& card);
    enum class Named { Yes, No, WriteFailed };
    Named RenameCarved(CarvedFile& carved, const formatted::NamedFile& file);
    Named SaveNamed(const formatted::NamedFile& file, const Format& format, std::int64_t offset,
                    const formatted::OldGeometry& old, CarvedFile* carved, ClusterClaims* others, bool onOld);
    void DropCarved(CarvedFile& carved);
    void NoteNamed(const std::filesystem::path& from, const std::filesystem::path& to,
                   const formatted::NamedFile& file, std::int64_t cluster);

    struct PhotoReadState {
        ClusterList Clusters;           // the clusters read, header cluster first
        PageBytes Bytes;                // their bytes
        JpegWalk Walk;                  // the marker walk over Bytes
        bool CutAtBadSector = false;    // the bytes end where the card could not give the next
    };
    // A photo as read, wherever its bytes are kept (a PhotoReadState, or a pending photo's copy).
    struct ReadPhoto {
        const ClusterList* Clusters = nullptr;
        const std::uint8_t* Bytes = nullptr;
        std::size_t Size = 0;
        JpegWalk Walk;
        bool CutAtBadSector = false;
    };
    static ReadPhoto ViewOf(const PhotoReadState& read)
    {
        return {&read.Clusters, read.Bytes.data(), read.Bytes.size(), read.Walk, read.CutAtBadSector};
    }
    // `held`: clusters whose bytes the search has read already; they are not read again.
    bool ReadDeepPhoto(std::int64_t start, PhotoReadState& read, const HeldClusters& held);
    // Where a window lies: the free run [First, First + Run) it was made for, read from Start on
    // (past the clusters whose first bytes start no file).
    struct WindowPlace {
        std::int64_t First = 0;
        std::int64_t Run = 0;
        std::int64_t Start = 0;
        bool operator==(const WindowPlace& o) const { return First == o.First && Run == o.Run && Start == o.Start; }
    };
    // What one deep scan carries from window to window.
    struct DeepSearch {
        std::int64_t ClusterBytes = 0;
        std::int64_t WindowClusters = 0;
        PageBytes Window;   // the clusters being searched for headers
        WindowPlace Place;  // ... which ones (when HasWindow)
        bool HasWindow = false;
        HeldClusters Held;  // which clusters Window holds
        PageBytes Heads;    // the first bytes of a window's clusters (SearchesHeads)
        PhotoReadState Photo;             // the photo being read (a pending one keeps a copy)
        std::int64_t PhotoFrom = -1;      // ... from this header cluster (-1: none)
        Bitmap Thumbnail;
        // Header clusters of thumbnails found embedded in the header of a photo that did not
        // decode: they are parts of that photo, not photos of their own.
        std::set<std::int64_t> Embedded;
    };
    struct DeepProgress {
        std::int64_t LastHundred = 0;
        std::int64_t LastPercent = 0;
    };
    enum class DeepPhotoOutcome { Saved, Skipped, Cancelled, WriteFailed, Rewound };
    // How the search goes on. Rewound: a photo judged on a worker was not clean as the search had
    // taken it; what the search did after it is given up, and it goes on from the photo as
    // rewind_ says (GoOnAfterRewind).
    enum class DeepStep { Go, Rewound, Cancelled, WriteFailed };
    static DeepPhotoOutcome OutcomeOf(DeepStep step);
    ScanResult DeepSearchLoop(DeepSearch& search, std::int64_t lastOnMedium);

    // A photo whose marker walk reached its end is most often clean: it is judged on a worker
    // (deepWorkers_) while the search goes on after it as it would after a clean photo, and saved
    // when its verdict comes, in the order the photos were found. One that is not clean as taken
    // is saved as its verdict says, and the search goes on from it as it would have without the
    // workers. What a worker shares with the scan:
    struct DeepJudging {
        ClusterList Clusters;
        const std::uint8_t* Bytes = nullptr; // a copy of the photo's read, in pendingRing_
        std::size_t Size = 0;
        JpegWalk Walk;
        Bitmap Thumbnail;
        std::atomic<bool> Dropped{false}; // given up: a worker that has not begun it skips it
        std::atomic<bool> NotAsTaken{false}; // judged, and not clean as the search took it
        bool CutAtBadSector = false;
        ReadPhoto View() const { return {&Clusters, Bytes, Size, Walk, CutAtBadSector}; }
    };
    struct PendingPhoto {
        std::int64_t Cluster = 0;        // its header cluster
        WindowPlace Window;              // the window it was found in
        std::int64_t Offset = 0;         // the header's byte offset in that window
        std::shared_ptr<DeepJudging> Work;
        std::future<PhotoJudgement> Verdict;
        std::int64_t Resume = 0;         // where the search went on after it
        std::size_t ClaimedClusters = 0; // Work->Clusters[0, this) are the photo's when it is clean
    };
    struct DeepRewind {
        WindowPlace Window;     // the window the photo was found in
        std::int64_t From = 0;  // the byte offset in it the search goes on from, when Next < 0
        std::int64_t Next = -1; // else the cluster the scan goes on at
    } rewind_;
    // Takes the verdicts of the oldest pending photos until at most `keep` are left.
    DeepStep SettlePending(DeepSearch& search, std::size_t keep);
    // ... as long as they are given, without waiting; and up to one judged not clean as taken
    // (the search after it is in vain).
    DeepStep SettleReady(DeepSearch& search);
    // Saves the oldest pending photo as its verdict says; Rewound where it is not as taken.
    DeepStep CommitPending(DeepSearch& search);
    // After a stop: the oldest pending photos that are clean as taken are saved, the rest given
    // up. Cancelled, or WriteFailed where one could not be written.
    ScanResult SaveCleanPending(DeepSearch& search);
    // Gives up the pending and the kept photos: waits for the workers that have begun one, so
    // that their bytes may be used again. Never throws.
    void DropPending() noexcept;
    // ... the kept ones.
    void DropKept() noexcept;
    // Whether a pending photo takes `cluster` once it is saved clean.
    bool PendingClaims(std::int64_t cluster) const;
    DeepStep GoOnAfterRewind(DeepSearch& search, std::int64_t& next);
    std::deque<PendingPhoto> pending_;
    // The photos pending after one that was not clean as taken, kept with their bytes and their
    // verdicts to come while the search goes back: where it comes to their headers again, in the
    // same order, they are taken again as they were, not read again. Their bytes are the newest
    // in pendingRing_ (nothing else is put there while they are kept).
    std::deque<PendingPhoto> kept_;
    deepscan::PhotoRing pendingRing_{deepscan::MaxPendingBytes};
    JudgeWorkers* deepWorkers_ = nullptr; // the deep scan's, while it runs
    // The files saved, synced off the scan's thread and counted once synced (SaveQueue.h).
    SaveQueue* saves_ = nullptr;
    // Creates the file `name` and writes `source` into it; handed over to saves_ to be synced and
    // counted as `counts` says. `file` receives its path. Anything but Written leaves no file.
    NewFileResult SaveFile(const std::string& name, PieceSource& source, std::uint64_t length,
                           const std::optional<Timestamp>& time, SaveQueue::Counts counts, std::filesystem::path& file,
                           const std::function<bool()>& goOn = {});
    std::optional<std::size_t> deepJudgeThreads_;

    // The map of the card (ScanRun::map, RunMap.h). What this scan searched to the end is a stretch
    // of clusters from MapFrom on: it ends before the step in which a read failed (a window, a
    // photo or a join read there could not be read whole), and a new one begins once the photos
    // taken in that step are behind the search.
    struct MapStretch {
        std::int64_t From = -1;     // its first cluster; -1 while none is open
        std::int64_t ReopenAt = 2;  // where the next may begin after a failed read
        std::int64_t Safe = 2;      // searched to the end below this, at the last step
        std::int64_t Failures = 0;  // failed reads counted at the last step
        std::int64_t StepStart = 2; // the cluster the last step began at
        std::int64_t FirstHeader = -1; // the first header in it whose file did not come back whole (-1: none)
    } mapStretch_;
    // The file whose header is in cluster `s` did not come back whole (or was given up): the search
    // is not done from there.
    void NoteMapHeader(std::int64_t s)
    {
        if (mapStretch_.FirstHeader < 0 || s < mapStretch_.FirstHeader)
            mapStretch_.FirstHeader = s;
    }
    std::int64_t deepBase_ = 0;      // File_<n> names go on after the map's
    std::int64_t savingCluster_ = 0; // the header cluster of the file SaveFile saves
    void MapStart();
    // At the top of each step of the search at cluster `i`.
    void MapStep(std::int64_t i);
    // At the end: `to` is the cluster after the last searched when the scan ran to its end, or -1.
    void MapEnd(std::int64_t to);
    // Where the stretch ends after a step in which a read failed, at most at `upTo`.
    std::int64_t MapDoneBefore(std::int64_t upTo) const;
    // One past the clusters from `i` on that a run before searched (`i` when it did not).
    std::int64_t SearchedBefore(std::int64_t i) const;
    // The name of the next file: File_<n>.<extension>, numbered on from the runs before.
    std::string NextFileName(const std::string& extension) const;
    // A file of the run before saved from savingCluster_, there still: Written with `file` its
    // path (replaced by `source` when it was partial and this one is whole), else nothing.
    // `counts` becomes Restored where the file there is whole.
    std::optional<NewFileResult> SavedBefore(PieceSource& source, std::uint64_t length,
                                             const std::optional<Timestamp>& time, SaveQueue::Counts& counts,
                                             std::filesystem::path& file);

    void ShowDeepPosition(std::int64_t cluster, DeepProgress& progress);
    // Keeps the free clusters of about ReadAheadBytes after `from` announced to the device.
    void AnnounceFreeClusters(std::int64_t from);
    ReadAheadWindow freeAhead_; // the free clusters announced, by number
    // Lets the device's cache of the clusters ReleaseBehindBytes and more before `from` go.
    void ReleasePassedClusters(std::int64_t from);
    std::int64_t releasedTo_ = 2; // the clusters below this one are let go
    std::int64_t FreeRunAt(std::int64_t first, std::int64_t windowClusters);
    DeepStep SearchWindow(std::int64_t first, std::int64_t run, DeepSearch& search, std::int64_t& next);
    // Searches the window at `place`, which search.Window holds, from its byte `from` on.
    DeepStep SearchWindowFrom(const WindowPlace& place, std::int64_t from, DeepSearch& search, std::int64_t& next);
    // Reads the window at `place` into search.Window; false when the card fails there.
    bool ReadWindow(const WindowPlace& place, DeepSearch& search);
    // The first of clusters [first, first + run) whose first bytes may start a file; -1 when
    // none may, -2 when the card is gone. A cluster whose start cannot be read is passed by.
    std::int64_t FirstPossibleHeader(std::int64_t first, std::int64_t& run, DeepSearch& search);
    // Reads the photo whose header is at byte `offset` of `window` (cluster `s`); one whose walk
    // reached its end is handed to a worker and the search goes on after it (Saved, `resume`).
    // Rewound when a verdict taken meanwhile was not as taken.
    DeepPhotoOutcome TakeDeepPhoto(std::int64_t s, const WindowPlace& window, std::int64_t offset,
                                   DeepSearch& search, std::int64_t& resume);
    // Saves the photo read from cluster `s` as `verdict` says (judged over photo.Bytes[0, judged)).
    DeepPhotoOutcome SaveDeepPhoto(std::int64_t s, const ReadPhoto& photo, std::size_t judged,
                                   const PhotoJudgement& verdict, Bitmap& thumbnail, DeepSearch& search,
                                   std::int64_t& resume);
    // A file of another kind than JPEG whose header is in cluster `s` (CarveScan.cpp).
    DeepPhotoOutcome TakeDeepFile(std::int64_t s, const Format& format, DeepSearch& search, std::int64_t& resume);
    static std::size_t ExtentWithPreviews(const ReadPhoto& photo, std::size_t length);
    // How a photo that is not clean is saved: re-encoded from its full-size decode into `encoded`
    // so that it opens, or as read.
    enum class PartialSave { Reencoded, AsRead, NotAPhoto, EncodeFailed };
    PartialSave ReencodePartial(const ReadPhoto& photo, std::size_t judged, const PhotoJudgement& verdict,
                                std::vector<std::uint8_t>& encoded);
    static std::size_t AsReadBytes(const ReadPhoto& photo, std::size_t judged, const PhotoJudgement& verdict);
    static std::int64_t ResumeAfterPartial(const ReadPhoto& photo, const PhotoJudgement& verdict,
                                           std::int64_t clusterBytes);
    void NoteEmbeddedThumbnails(const ReadPhoto& photo, std::set<std::int64_t>& embedded);

    ScanRun& run_;
    Volume& volume_;
    ScanState& state_;
    ScanHost& host_;
};

} // namespace vellimar
