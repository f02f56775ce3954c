// The quick scan: deleted photos that the directory tree still describes, brought back by name,
// byte for byte. The file system's FolderTree walks the folders and reports what it finds here;
// each copy is judged on a worker thread while the next one is copied.
#pragma once

#include "filesystems/FileSystem.h"
#include "scan/CopiedRuns.h"
#include "scan/ReadAheadWindow.h"
#include "scan/ScanRun.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vellimar {

class JudgeWorkers;
class NewFile;

class QuickScanner : private TreeVisitor {
public:
    explicit QuickScanner(ScanRun& run) : run_(run), volume_(run.volume), state_(run.state), host_(run.host) {}

    // The whole scan: every copy still being judged is settled before it returns.
    ScanResult Run();

private:
    ScanResult QuickScanUnguarded();

    // The folder walk's questions (TreeVisitor): the walks of the file system's FolderTree report
    // folders and deleted files here.
    bool Pump() override; // lets the host run pending events; false when that cleared ScanActive
    bool Active() const override { return state_.ScanActive; }
    bool AddFolder(FolderHandle folder, const std::string& path) override;
    bool DeletedFolder(FolderHandle folder, const std::string& path) override;
    // Queues a deleted file of a kind the run brings back: the files are copied once every folder
    // has been read (RestorePending), so that a failing card gives up its folders first.
    bool DeletedFile(const FoundFile& file) override;
    // Counts and copies the queued files in the order they were found; false when a write failure
    // or a stop ended the scan.
    bool RestorePending();
    struct PendingFile {
        FoundFile File;
        const Format* Kind = nullptr;
        std::string Folder; // the path of the folder whose entry it is ("/DCIM/100CANON/")
    };
    std::string examining_; // the path of the folder being examined, for the files found in it
    std::string restoring_; // the folder of the file being restored, for its photo note
    std::vector<PendingFile> pending_;
    static constexpr std::size_t MaxPendingFiles = 65536;
    // Sorts DirectoryList as the window shows it, the folders' handles along.
    void SortListedFolders();
    void DeletedEntryCluster(std::uint32_t cluster) override { run_.NameCluster(cluster); }
    bool StartsAtFirstCluster(const FoundFile& file) override;
    // The format of the file the name says it is, among the run's kinds; nullptr for none.
    const Format* FormatOfName(const FoundFile& file) const;
    // Copies a deleted file to the save folder and queues it to be judged by its format.
    ScanResult RestoreFile(const FoundFile& file, const Format& format);
    // Its copy into a new file of the save folder under `name`: the first `needed` of `clusters`
    // (`guessed`: after the first, the free ones in order); `head` holds its first bytes, read
    // already where `headIsFirst`.
    ScanResult SaveNewCopy(const FoundFile& found, const Format& format, const std::string& name,
                           const ClusterList& clusters, std::size_t needed, bool guessed,
                           const std::vector<std::uint8_t>& head, bool headIsFirst);
    enum class HeaderCheck { Unreadable, NotAPhoto, Photo };
    // Whether the file's first cluster starts with a header of its format (Unreadable: its first
    // sector could not be read). Only the file's own bytes are read, `size` of them at most.
    // `head`, when given, receives the bytes read (the file's first segments); `whole`, whether
    // every sector of them could be read.
    HeaderCheck CheckHeader(std::int64_t cluster, std::int64_t size, const Format& format,
                            std::vector<std::uint8_t>* head = nullptr, bool* whole = nullptr);
    // Reads `bytes` from `sector` into `into`, what can be read of them: `unread` receives the
    // byte ranges of `into` the card could not give (left zero). False when nothing can be had
    // (the card is gone).
    bool ReadOwnSectors(std::int64_t sector, std::uint8_t* into, std::int64_t bytes, std::vector<ByteRange>& unread);
    // A photo whose first cluster could not be read: listed with that reason, nothing saved.
    void NoteUnreadable(const FoundFile& found, bool joinable);
    // The name a deleted file is restored under: one whose file system lost a part of it is given
    // that part by the tree from the photo's own Exif (maker, colour space) in `head`.
    std::string RestoredName(const FoundFile& found, const std::vector<std::uint8_t>& head) const;
    enum class CopyOutcome { Copied, Unreadable, WriteFailed };
    // Copies `size` bytes of `clusters` into `file`; file.Error() tells why a write failed, and a
    // copy not Copied is removed. `first`, when given, holds the first cluster's bytes, read
    // already (by CheckHeader): it is not read again.
    // `unread` receives the bytes of the copy that the card could not give (left zero in it).
    CopyOutcome CopyClusters(NewFile& file, const ClusterList& clusters, std::int64_t size,
                             const std::vector<std::uint8_t>* first, std::vector<ByteRange>& unread);
    // The card's clusters of a copy, in pieces (for CopyClusters and the look for the same file).
    class ClusterPieces;
    // A file of the photo's bytes already in the save folder, under its name or a numbered one (a
    // scan into the folder before): it is not written again, but judged where it is and counted
    // as its copy would be. False when there is none.
    // `whole` receives its verdict.
    bool KeepSameFile(const std::string& name, const ClusterList& clusters, std::int64_t size,
                      const std::vector<std::uint8_t>* first, const Format& format, int orientation,
                      bool& whole);
    // Keeps the clusters of a copy of `size` bytes announced to the device (PrefetchClusters) about
    // ReadAheadBytes ahead of `next`, the index of the cluster read next; of its last cluster only
    // the sectors the file takes.
    void AnnounceCopy(const ClusterList& clusters, std::int64_t size, std::size_t next);
    // Counts the file `same` in the save folder as the copy of an entry of `length` bytes would be
    // counted: judged where it is. Whether it is whole.
    // `unread`: the bytes of it the card could not give when it was compared.
    bool CountKept(const std::filesystem::path& same, std::uint64_t length, const Format& format, int orientation,
                   const std::vector<ByteRange>& unread = {});
    // A file the map of a run before says it saved from this entry, still in the save folder as it
    // was saved (RunMap.cpp): counted as kept without a read of the card. False when there is none.
    bool TakeMapped(const FoundFile& found, const ClusterList& clusters, std::size_t needed, bool guessed,
                    const Format& format);
    // Notes a file saved (or, `kept`, found there as it was) from `found`'s clusters in the map.
    void MapSaved(std::int64_t firstCluster, std::int64_t size, const std::filesystem::path& file, bool whole,
                  bool kept = false);
    // Announces a copy's first clusters from its start; `firstRead`: its first cluster is read
    // already (the header check's bytes), so the announcements start after it.
    void StartCopyAhead(const ClusterList& clusters, std::int64_t size, bool firstRead);
    ReadAheadWindow copyAhead_; // the clusters of the copy announced, by their index in it
    // Sets writeError for `file` and answers WriteFailed.
    ScanResult WriteFailed(const std::filesystem::path& file, int err);
    // A copied photo is synced and judged on a worker thread while the next one is copied; the
    // verdicts are taken in the order the photos were found. A copy waits here for its verdict.
    struct CopyVerdict {
        int SyncError = 0;  // errno of a sync or close that failed: the copy is removed
        bool Whole = false; // judged whole by its format (a JPEG: clean to its end, and its previews)
        bool HasPicture = false; // Thumbnail shows the file (a video has no picture of its own)
        Bitmap Thumbnail;
    };
    struct JudgedCopy {
        std::string Name;
        std::string Folder; // the folder whose entry named it
        std::filesystem::path File;
        std::int64_t FirstCluster = 0;
        std::int64_t Size = 0;
        bool Joinable = true;  // of a kind joined from pieces (a JPEG photo): its join is noted
        bool Guessed = false;  // its clusters after the first were taken as the free ones in order
        ClusterList Clusters;  // the clusters copied
        std::vector<ByteRange> Unread; // bytes the card could not give, left zero in the copy
        std::optional<Timestamp> Modified; // the time its entry kept, given to the copy (and a join)
        int Orientation = 0;   // its Exif orientation, for the thumbnail
        // The file a run before saved partial from this entry (its map says so): the copy takes
        // its place once it is synced, under its name, so the photo is in the folder once.
        std::filesystem::path Replaces;
        std::future<CopyVerdict> Verdict;
        bool Counted = false;  // counted restored or skipped
    };
    // Judges, syncs, closes and gives its time to the copy `saved` on a worker thread.
    ScanResult JudgeLater(JudgedCopy copy, std::shared_ptr<NewFile> saved, const Format& format);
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

    ScanRun& run_;
    Volume& volume_;
    ScanState& state_;
    ScanHost& host_;
    ScanResult examineResult_ = ScanResult::Completed; // of the deleted files of the folder examined last
    CopiedRuns copied_; // the clusters copied in this run, and to which file
    std::unordered_set<std::int64_t> mappedFirsts_; // first clusters of the files TakeMapped kept
    std::filesystem::path partialBefore_; // set by TakeMapped: the entry's file saved partial before
    // DirectoryList's entries by index, hashed and compared by their paths with letter case folded:
    // each path is kept once, in the list.
    struct FoldedEntry {
        const std::vector<std::string>* list;
        std::size_t operator()(std::size_t entry) const;
        bool operator()(std::size_t a, std::size_t b) const;
    };
    std::unordered_set<std::size_t, FoldedEntry, FoldedEntry> listedPaths_{
        0, FoldedEntry{&state_.DirectoryList}, FoldedEntry{&state_.DirectoryList}};
    std::vector<FolderHandle> listedFolders_; // the tree's handle of each DirectoryList entry
};

} // namespace vellimar
