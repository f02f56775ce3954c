// The recovery engine: quick scan (deleted directory entries), restoration of one file, and the
// deep scan (JPEG headers in free clusters). It runs on the caller's thread and reaches its host
// only through ScanHost.
#pragma once

#include "ScanHost.h"
#include "ScanState.h"
#include "volume/Volume.h"

#include <cstdint>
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

// The header test: bytes p+6 .. p+9 spell "JFIF" or "EXIF", ASCII case ignored.
bool IsJpegHeader(const std::uint8_t* bytes, std::size_t size, std::size_t p);

} // namespace vellimar
