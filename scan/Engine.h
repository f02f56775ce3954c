// The recovery engine: quick scan (deleted directory entries), restoration of one file, and the
// deep scan (JPEG headers in free clusters). It runs on the caller's thread and reaches its host
// only through ScanHost.
#pragma once

#include "filesystems/Volume.h"
#include "formats/jpeg/JpegHeader.h"
#include "formats/jpeg/PhotoJudge.h"
#include "scan/FragmentScan.h"
#include "scan/ScanHost.h"
#include "scan/ScanState.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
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

class RecoveryEngine {
public:
    RecoveryEngine(Volume& volume, ScanState& state, ScanHost& host)
        : volume_(volume), state_(state), host_(host) {}

    // A failed allocation ends either scan with OutOfMemory, never with a crash.
    ScanResult QuickScan();
    ScanResult DeepScan();

    // The message that names why the last write (or allocation) failed (empty when none did).
    const std::string& WriteError() const { return writeError_; }

    // Shows WorkBitmap in the next thumbnail slot.
    void ShowPreview();

private:
    // Where a directory lies: the fixed root area of FAT16, or a cluster (its chain when live).
    struct DirLocation {
        bool Root = false;
        bool FixedArea = false;
        std::uint32_t Cluster = 0;
    };

    ScanResult QuickScanUnguarded();
    ScanResult DeepScanUnguarded();
    ScanResult DeepScanWithLostChains();
    ScanResult Guarded(ScanResult (RecoveryEngine::*scan)());

    // Quick scan.
    // Lets the host run pending events; false when that cleared ScanActive.
    bool Pump();
    void ScanDirFAT(const std::string& dir);
    void ScanDirFAT(const std::string& dir, const DirLocation& where, int depth);
    // The clusters of the live tree, from one walk of it (ScanDirFAT without listing): owned_.
    // False when the walk was stopped.
    bool WalkLiveTree();
    void SetRootCluster();
    // Marks the chain from `start` as owned by a live file or folder.
    void MarkOwned(std::int64_t start);
    // Whether a live file or folder's chain holds `cluster` (false while the owned set is unknown).
    bool Owned(std::int64_t cluster) const;
    // The clusters in use that no live chain reaches; empty when the live tree could not be walked whole.
    std::vector<bool> LostClusters() const;
    ScanResult FindDeletedFilesFAT(const std::string& dir);
    ScanResult ExamineDirectory(const std::string& dir, const std::vector<std::uint8_t>& data);
    // `contiguous`: the file was written as one run of clusters (exFAT's NoFatChain).
    ScanResult RestoreFile(const std::string& FName, std::int64_t FCluster, std::int32_t FSize,
                           bool contiguous = false);
    // A copied photo is synced and judged on a worker thread while the next one is copied; the
    // verdicts are taken in the order the photos were found. A copy waits here for its verdict.
    struct CopyVerdict {
        int SyncError = 0;  // errno of a sync or close that failed: nothing is known to be saved
        PhotoJudgement Verdict;
        Bitmap Thumbnail;
    };
    struct JudgedCopy {
        std::string Name;
        std::filesystem::path File;
        std::int64_t FirstCluster = 0;
        std::int32_t Size = 0;
        bool Guessed = false;  // its clusters after the first were taken as the free ones in order
        ClusterList Clusters;  // the clusters copied
        std::future<CopyVerdict> Verdict;
    };
    // Takes the verdicts of the oldest copies until at most `keep` are still being judged.
    ScanResult SettleCopies(std::size_t keep);
    // All of them; the first failure is the result, but every copy is settled.
    ScanResult SettleAllCopies();
    ScanResult TakeVerdict(JudgedCopy& copy);
    std::deque<JudgedCopy> judging_;
    bool ReadDirectory(const DirLocation& where, std::vector<std::uint8_t>& data);
    DirLocation RootLocation() const;
    bool AddDirectory(const std::string& path);

    // Quick scan on exFAT (ExFatScan.cpp): the live tree listed with where each folder lies, then
    // the deleted entry sets of every folder, live and deleted ones.
    struct ExFatDir {
        std::uint32_t FirstCluster = 0;
        std::uint64_t Bytes = 0; // 0: as far as the chain goes
        bool NoFatChain = false;
        bool Deleted = false;
    };
    void ListExFat();
    void ListExFat(const std::string& dir, const ExFatDir& where, int depth);
    ScanResult FindDeletedFilesExFat(const std::string& dir);
    ScanResult ExamineExFatDirectory(const std::string& dir, const std::vector<std::uint8_t>& data);
    bool ReadExFatDirectory(const ExFatDir& where, std::vector<std::uint8_t>& data);

    // Deep scan.
    struct PhotoReadState {
        ClusterList Clusters;           // the clusters read, header cluster first
        std::vector<std::uint8_t> Bytes; // their bytes
        JpegWalk Walk;                  // the marker walk over Bytes
    };
    bool ReadDeepPhoto(std::int64_t start, PhotoReadState& read);
    // What one deep scan carries from window to window.
    struct DeepSearch {
        std::int64_t ClusterBytes = 0;
        std::int64_t WindowClusters = 0;
        std::vector<std::uint8_t> Window; // the clusters being searched for headers
        PhotoReadState Photo;             // the photo being read and judged
        Bitmap Thumbnail;
        // Header clusters of thumbnails found embedded in the header of a photo that did not
        // decode: they are parts of that photo, not photos of their own.
        std::set<std::int64_t> Embedded;
    };
    struct DeepProgress {
        std::int64_t LastHundred = 0;
        std::int64_t LastPercent = 0;
    };
    enum class DeepPhotoOutcome { Saved, Skipped, Cancelled, WriteFailed };
    void ShowDeepPosition(std::int64_t cluster, DeepProgress& progress);
    std::int64_t FreeRunAt(std::int64_t first, std::int64_t windowClusters);
    ScanResult SearchWindow(std::int64_t first, std::int64_t run, DeepSearch& search, std::int64_t& next);
    DeepPhotoOutcome TakeDeepPhoto(std::int64_t s, DeepSearch& search, std::int64_t& resume);
    static std::size_t ExtentWithPreviews(const PhotoReadState& photo, std::size_t length);
    static std::int64_t ResumeAfterPartial(const PhotoReadState& photo, const PhotoJudgement& verdict,
                                           std::int64_t clusterBytes);
    void NoteEmbeddedThumbnails(const PhotoReadState& photo, std::set<std::int64_t>& embedded);

    // Photos in pieces (FragmentScan.cpp).
    // Forgets the clusters given to photos and the clusters deleted entries name; every scan starts so.
    void StartClaims();
    // Notes the first clusters that a directory's deleted entries name: where a photo's next piece
    // may start.
    void NoteNamedClusters(const std::vector<std::uint8_t>& data);
    // Joins the photo whose header is in `first` from its pieces (`size`: its entry's size, or -1).
    // True when the joined bytes judge clean: `bytes` and `clusters` then hold the photo, its
    // clusters are claimed and `thumbnail` shows it.
    bool JoinPieces(std::int64_t first, std::int64_t size, std::int64_t maxBytes, std::vector<std::uint8_t>& bytes,
                    ClusterList& clusters, Bitmap* thumbnail);
    static bool ReplaceContents(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);
    static constexpr std::size_t MaxNamedClusters = 65536;
    ClusterClaims claims_;                      // clusters given to photos in this scan
    std::vector<std::uint32_t> namedClusters_; // first clusters of deleted entries seen in this scan

    Volume& volume_;
    ScanState& state_;
    ScanHost& host_;
    std::string writeError_;
    std::uint32_t rootCluster_ = 2;              // FAT32 root directory
    std::set<std::uint32_t> enumerated_;         // directories listed by ScanDirFAT in this scan
    std::set<std::uint64_t> examined_;           // directories whose deleted entries were handled
    std::unordered_set<std::string> listedPaths_; // DirectoryList, letter case folded
    std::map<std::string, std::vector<ExFatDir>> exFatDirs_; // exFAT: folded path -> its folders
    bool listing_ = true;                        // ScanDirFAT adds what it finds to DirectoryList
    std::vector<bool> owned_;                    // clusters of live files and folders, by cluster
    bool ownedWhole_ = false;                    // owned_ came from a walk of the whole live tree
};

} // namespace vellimar
