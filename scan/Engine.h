// The recovery engine: quick scan (deleted directory entries), restoration of one file, and the
// deep scan (JPEG headers in free clusters). It runs on the caller's thread and reaches its host
// only through ScanHost.
#pragma once

#include "filesystems/Volume.h"
#include "formats/jpeg/JpegHeader.h"
#include "formats/jpeg/PhotoJudge.h"
#include "scan/CardSource.h"
#include "scan/DeepScanDetail.h"
#include "scan/FragmentScan.h"
#include "scan/PageBytes.h"
#include "scan/ScanHost.h"
#include "scan/ScanState.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace vellimar {

enum class ScanResult {
    Completed,   // the scan ran to its end
    Cancelled,   // ScanActive was cleared
    WriteFailed, // a file could not be written to the save folder; WriteError() says why
    OutOfMemory, // memory for the scan's buffers could not be had; WriteError() says so
};

class JudgeWorkers;

class RecoveryEngine : private TreeVisitor {
public:
    RecoveryEngine(Volume& volume, ScanState& state, ScanHost& host)
        : volume_(volume), state_(state), host_(host) {}

    // A failed allocation ends either scan with OutOfMemory, never with a crash.
    ScanResult QuickScan();
    ScanResult DeepScan();
    // Threads that judge the deep scan's photos while it searches on: JudgeWorkers::
    // DefaultThreads() unless set; 0: each photo is judged on the scan's thread when its verdict is
    // taken (as late as the bounds on pending photos allow).
    void SetDeepJudgeThreads(std::size_t threads) { deepJudgeThreads_ = threads; }

    // The message that names why the last write (or allocation) failed (empty when none did).
    const std::string& WriteError() const { return writeError_; }

    // Shows WorkBitmap in the next thumbnail slot.
    void ShowPreview();

private:
    ScanResult QuickScanUnguarded();
    ScanResult DeepScanUnguarded();
    ScanResult DeepScanWithLostChains();
    ScanResult Guarded(ScanResult (RecoveryEngine::*scan)());

    // Quick scan.
    // The folder walk's questions (TreeVisitor): the walks of the file system's FolderTree report
    // folders and deleted files here.
    bool Pump() override; // lets the host run pending events; false when that cleared ScanActive
    bool Active() const override { return state_.ScanActive; }
    bool AddFolder(const std::string& path) override;
    void DeletedFolder(const std::string& path) override;
    bool DeletedFile(const FoundFile& file) override;
    void DeletedEntryCluster(std::uint32_t cluster) override;
    // The format of the file the name says it is, among the run's kinds; nullptr for none.
    const Format* FormatOfName(const FoundFile& file) const;
    // Copies a deleted file to the save folder and queues it to be judged by its format.
    ScanResult RestoreFile(const FoundFile& file, const Format& format);
    enum class HeaderCheck { Unreadable, NotAPhoto, Photo };
    // Whether the file's first cluster starts with a header of its format.
    // `head`, when given, receives the bytes read (the file's first segments).
    HeaderCheck CheckHeader(std::int64_t cluster, const Format& format, std::vector<std::uint8_t>* head = nullptr);
    // The name a deleted file is restored under: a camera name whose first letter its folder did
    // not settle takes it from the photo's own Exif (maker, colour space) and the folder's DCF name.
    static std::string RestoredName(const FoundFile& found, const std::vector<std::uint8_t>& head);
    enum class CopyOutcome { Copied, Unreadable, WriteFailed };
    // Copies `size` bytes of `clusters` into `fd`; `err` tells why a write failed. `first`, when
    // given, holds the first cluster's bytes, read already (by CheckHeader): it is not read again.
    CopyOutcome CopyClusters(int fd, const ClusterList& clusters, std::int64_t size, int& err,
                             const std::vector<std::uint8_t>* first = nullptr);
    // Keeps the first `needed` clusters of a copy announced to the device (PrefetchClusters) about
    // ReadAheadBytes ahead of `next`, the index of the cluster read next.
    void AnnounceCopy(const ClusterList& clusters, std::size_t needed, std::size_t next);
    std::size_t copyAnnounced_ = 0; // the clusters of the copy below this index are announced
    // Sets writeError_ for `file` and answers WriteFailed.
    ScanResult WriteFailed(const std::filesystem::path& file, int err);
    // A copied photo is synced and judged on a worker thread while the next one is copied; the
    // verdicts are taken in the order the photos were found. A copy waits here for its verdict.
    struct CopyVerdict {
        int SyncError = 0;  // errno of a sync or close that failed: nothing is known to be saved
        bool Whole = false; // judged whole by its format (a JPEG: clean to its end, and its previews)
        bool HasPicture = false; // Thumbnail shows the file (a video has no picture of its own)
        Bitmap Thumbnail;
    };
    struct JudgedCopy {
        std::string Name;
        std::filesystem::path File;
        std::int64_t FirstCluster = 0;
        std::int64_t Size = 0;
        bool Jpeg = true;      // a JPEG photo: one in pieces may be joined
        bool Guessed = false;  // its clusters after the first were taken as the free ones in order
        ClusterList Clusters;  // the clusters copied
        std::optional<Timestamp> Modified; // the time its entry kept, given to the copy
        std::future<CopyVerdict> Verdict;
        bool Counted = false;  // counted restored or skipped
    };
    // Syncs, closes and judges the copy written to `fd` on a worker thread.
    ScanResult JudgeLater(JudgedCopy copy, int fd, const Format& format);
    // Takes the verdicts of the oldest copies until at most `keep` are still being judged.
    ScanResult SettleCopies(std::size_t keep);
    // Takes the verdicts of the oldest copies as long as they are given, without waiting.
    ScanResult SettleReady();
    // All of them; the first failure is the result, but every copy is settled.
    ScanResult SettleAllCopies();
    ScanResult TakeVerdict(JudgedCopy& copy);
    // Settles a copy without the fragment search, after memory ran out: waits for its worker (so
    // its descriptor is closed) and counts it as its verdict says. Never throws.
    void SettlePlainly(JudgedCopy& copy) noexcept;
    std::deque<JudgedCopy> judging_;
    JudgeWorkers* workers_ = nullptr; // the quick scan's, while it runs

    // Deep scan.
    struct PhotoReadState {
        ClusterList Clusters;           // the clusters read, header cluster first
        PageBytes Bytes;                // their bytes
        JpegWalk Walk;                  // the marker walk over Bytes
    };
    // A photo as read, wherever its bytes are kept (a PhotoReadState, or a pending photo's copy).
    struct ReadPhoto {
        const ClusterList* Clusters = nullptr;
        const std::uint8_t* Bytes = nullptr;
        std::size_t Size = 0;
        JpegWalk Walk;
    };
    static ReadPhoto ViewOf(const PhotoReadState& read)
    {
        return {&read.Clusters, read.Bytes.data(), read.Bytes.size(), read.Walk};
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
        ReadPhoto View() const { return {&Clusters, Bytes, Size, Walk}; }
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
    std::optional<std::size_t> deepJudgeThreads_;

    void ShowDeepPosition(std::int64_t cluster, DeepProgress& progress);
    // Keeps the free clusters of about ReadAheadBytes after `from` announced to the device.
    void AnnounceFreeClusters(std::int64_t from);
    std::int64_t announcedTo_ = 0; // the free clusters below this one are announced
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
    // none may, -2 when the first cannot be read. `run` ends before a cluster that cannot be read.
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
    static std::int64_t ResumeAfterPartial(const ReadPhoto& photo, const PhotoJudgement& verdict,
                                           std::int64_t clusterBytes);
    void NoteEmbeddedThumbnails(const ReadPhoto& photo, std::set<std::int64_t>& embedded);

    // Photos in pieces (FragmentScan.cpp).
    // Forgets the clusters given to photos and the clusters deleted entries name; every scan starts so.
    void StartClaims();
    // Joins the photo whose header is in `first` from its pieces (`size`: its entry's size, or -1).
    // True when the joined bytes judge clean: `bytes` and `clusters` then hold the photo, its
    // clusters are claimed and `thumbnail` shows it. start[0, startSize): the photo's bytes as read
    // on from `first`, where the scan has them (its Exif thumbnail checks a join without a size).
    bool JoinPieces(std::int64_t first, std::int64_t size, std::int64_t maxBytes, std::vector<std::uint8_t>& bytes,
                    ClusterList& clusters, Bitmap* thumbnail, const std::uint8_t* start = nullptr,
                    std::size_t startSize = 0);
    static bool ReplaceContents(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);
    // How the last JoinPieces ended, its pieces and candidate walks (for the scan's notes).
    struct LastJoin {
        JoinNote End = JoinNote::NotTried;
        int Pieces = 0;
        int Walks = 0;
        int Joins = 0;
    } lastJoin_;
    static constexpr std::size_t MaxNamedClusters = 65536;
    ClusterClaims claims_;                      // clusters given to photos in this scan
    std::vector<std::uint32_t> namedClusters_; // first clusters of deleted entries seen in this scan

    Volume& volume_;
    ScanState& state_;
    ScanHost& host_;
    std::string writeError_;
    std::unique_ptr<FolderTree> tree_;           // the folders of the volume, for this scan
    ScanResult examineResult_ = ScanResult::Completed; // of the deleted files of the folder examined last
    std::unordered_set<std::string> listedPaths_; // DirectoryList, letter case folded
};

} // namespace vellimar
