// One volume opened for the scans: sector reads of its device, which file system it holds, its
// geometry, the in-memory table and cluster chains. What differs between file systems is asked of
// the file system's implementation (FileSystem.h, fat/, exfat/).
#pragma once

#include "filesystems/FatTable.h"
#include "filesystems/FileSystem.h"
#include "volume/Device.h"
#include "volume/ReadFaults.h"
#include "volume/SliceDevice.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellimar {

// File-system codes of VolumeGeometry::FileSystemType. DetectFileSystem answers FsFat16 for FAT12
// and FAT16 alike (the probe does not tell them apart); ReadVolumeGeometry decides by cluster count.
constexpr std::uint8_t FsFat12 = 12;
constexpr std::uint8_t FsFat16 = 16;
constexpr std::uint8_t FsFat32 = 32;
constexpr std::uint8_t FsNtfs = 64;
constexpr std::uint8_t FsExFat = 100;
// No file system could be had: the medium's sectors are searched raw, each one a cluster.
constexpr std::uint8_t FsRaw = 200;

// The file systems the scans read.
inline bool IsReadableFileSystem(std::uint8_t type)
{
    return type == FsFat12 || type == FsFat16 || type == FsFat32 || type == FsExFat;
}

// Counts are kept in 64 bits so that no product of boot-sector fields can wrap on a large or
// crafted card; the values for real cards are those of the 32-bit arithmetic.
struct VolumeGeometry {
    std::uint8_t FileSystemType = 0; // one of the Fs codes above
    std::int64_t SectorSize = 0;
    std::int64_t SectorsPerCluster = 0;
    std::int64_t TotalSectors = 0;
    std::int64_t ClusterCount = 0;
    std::int64_t ReservedSectors = 0;
    std::int64_t FatCount = 0;
    std::int64_t SectorsPerFat = 0;
    std::int64_t FatBytes = 0;
    std::int64_t FirstRootSector = 0;
    std::int64_t RootDirSectors = 0;
    std::int64_t RootCluster = 0; // FAT32: the cluster the boot sector names for the root directory

    std::int64_t ClusterBytes() const { return SectorSize * SectorsPerCluster; }
};

// Largest FAT the program loads (a FAT32 table of 2^28 entries is 1 GiB; real cards hold far
// less). A boot sector that claims more is refused as unreadable.
constexpr std::int64_t MaxFatBytes = std::int64_t{1} << 30;

// Largest cluster a FAT volume uses (128 sectors of 512 bytes). A boot sector that gives a larger
// one is refused, so no buffer of a fixed number of clusters grows with a crafted field.
constexpr std::int64_t MaxClusterBytes = 64 * 1024;

class Volume {
public:
    Volume(); // drives are device nodes or image files
    explicit Volume(DeviceOpener opener);
    // A volume over one fixed device, whatever drive path is asked for (tests, fuzzing).
    explicit Volume(std::shared_ptr<RawDevice> device);

    std::string DrivePath;
    VolumeGeometry Geometry;
    // The allocation table, when it is held whole (FatTable.h); empty when a large one is held as
    // bits and read on demand.
    std::vector<std::uint8_t> FatImage;
    // Tables up to this many bytes are held whole (tests lower it to hold small ones as bits).
    std::int64_t WholeTableBytes = DefaultWholeTableBytes;
    // OpenVolume rebuilt the geometry (no boot sector left): the root folder is lost with it, and
    // the folders are found by their own first clusters.
    bool GeometryRebuilt = false;
    // OpenVolume found a card formatted again whose old folders lie in another geometry, and took
    // theirs (fat/FormerGeometry.h): the new root and table describe nothing of what is on it.
    bool FormerGeometry = false;
    // exFAT: the allocation bitmap, one bit for each cluster from cluster 2 (set: in use).
    std::vector<std::uint8_t> AllocationBitmap;

    bool IsExFat() const { return Geometry.FileSystemType == FsExFat; }

    // The file system the volume holds, as its type code names it (null for none the scans read).
    const FileSystem* FileSystemOf() const { return FileSystemFor(Geometry.FileSystemType); }
    // The folders of the volume, for one scan; null when it holds no file system the scans read.
    std::unique_ptr<FolderTree> OpenTree();
    // FAT12 and FAT16 keep the root directory in a fixed area before the clusters.
    bool HasFixedRoot() const;

    // Reads the device refused or delivered short since the volume was made (a card pulled
    // mid-scan, a damaged card). Reads outside TotalSectors are not counted: they never reach it.
    std::int64_t FailedReads = 0;

    // Reads `count` bytes from the start of `sector` in one request. The buffer is zero-filled first.
    // False when the sector lies beyond TotalSectors, the device cannot be opened, or the read fails.
    // A range that holds a sector known to fail, or a read that failed before, fails at once without
    // a request, and once the card is gone no read asks it (Faults()).
    bool ReadSectors(std::uint64_t sector, std::uint8_t* buffer, std::int64_t count);

    // Reads what can be read of `count` bytes from the start of `sector`: the whole range first; where
    // that fails, in pieces and then sector by sector, so that only the sectors at fault are lost
    // (their bytes left zero). Sectors known to fail are not asked again. True when every sector
    // was read; otherwise `unreadable` (if given) receives the sectors not read, in order. For
    // where a table, a folder or a wanted file lies: a search over free space reads with
    // ReadSectors and passes a failure by.
    // `wanted`: what lies there is wanted (a table, a folder, a file), so that the sectors lost are
    // asked again on the last pass; false for free space searched.
    bool ReadAround(std::uint64_t sector, std::uint8_t* buffer, std::int64_t count,
                    std::vector<SectorSpan>* unreadable = nullptr, bool wanted = true);

    // ReadClusters, each run of clusters read with ReadAround: false where a sector could not be read,
    // and then the runs after that one are not read. `readable` (if given) receives how many bytes
    // from the start of `out` were read before the first sector that could not be.
    bool ReadClustersAround(const ClusterList& clusters, std::uint8_t* out, std::int64_t* readable = nullptr);

    // How many of the `bytes` bytes from the start of `sector` lie before the first sector known bad.
    std::int64_t BytesBeforeBad(std::uint64_t sector, std::int64_t bytes) const;
    // Whether a sector of `cluster` is known bad: its bytes are not the card's where they were held.
    bool ClusterHoldsBadSector(std::int64_t cluster) const;

    // The last pass over the sectors known bad where something wanted lies: each is asked again until it reads or has been
    // asked ReadFaults::MaxTries times in the run (a weak sector reads on a later try), at most
    // MaxRetrySectors of them, while `goOn(asked, total)` says so and `budget` lasts. Returns the
    // sectors that read: they are good from then on.
    static constexpr std::uint64_t MaxRetrySectors = 4096;
    std::uint64_t RetryBadSectors(const std::function<bool(std::uint64_t asked, std::uint64_t total)>& goOn,
                                  std::chrono::steady_clock::duration budget);

    // What this run learnt of the card's failing sectors, and whether it is gone. Cleared when the
    // card is opened (OpenVolume), so that it holds what the opening learnt too; kept in the
    // volume's sectors of the geometry it was learnt with.
    ReadFaults& Faults() { return faults_; }
    const ReadFaults& Faults() const { return faults_; }

    // FsFat16 (FAT12 or FAT16), FsFat32, FsExFat, FsNtfs or 0. Sets DrivePath to `drive`.
    std::uint8_t DetectFileSystem(const std::string& drive);

    // Fills Geometry from sector 0, with the sector size the device names (a block device) or the
    // one the probe finds (an image file). On FAT32, a sector 0 that describes no volume is
    // replaced by the backup boot sector. Geometry.FileSystemType must be set; FsFat16 becomes
    // FsFat12 when the volume has fewer than 4085 clusters; exFAT reads its own boot sector.
    bool ReadVolumeGeometry();

    // Whether the last ReadVolumeGeometry took the geometry from the FAT32 backup boot sector.
    bool UsedBackupBootSector = false;

    // First sector of a data cluster. No range check.
    std::int64_t ClusterToSector(std::int64_t cluster) const;

    // Reads the table: the first FAT copy (exFAT: the active FAT), whole into FatImage or as bits
    // (FatTable.h), each sector it cannot give taken from the other copies; and on exFAT the
    // allocation bitmap that the root directory names into AllocationBitmap, a range that cannot
    // be read left zero (free). False when no copy gives any of the table.
    bool LoadFatImage();

    // For the file systems' LoadTables: reads the table of `layout`, held as bits when
    // `mayHoldAsBits` and it is larger than WholeTableBytes.
    bool LoadTable(const TableLayout& layout, bool mayHoldAsBits);
    // Bytes of the table held (whole or as bits).
    std::int64_t TableBytes() const;
    // The `count` bytes of the table at `offset` (an entry), read from the card when the table is
    // held as bits; null when a sector of them no copy gives. Valid until the next call.
    const std::uint8_t* TableEntryBytes(std::int64_t offset, std::int64_t count) const;
    // FAT32 held as bits: a bit for each entry, set where it is free.
    bool TableHasFreeBits() const { return table_.HasFreeBits(); }
    bool TableFreeBit(std::int64_t entry) const { return table_.FreeBit(entry); }
    // Whether the entries of clusters first..last lie in sectors of the table that a copy gave.
    bool EntriesKnown(std::int64_t first, std::int64_t last) const;
    // Sectors of the table that no copy gave.
    std::int64_t UnknownTableSectors() const { return table_.UnknownSectors(); }
    // No copy of the table survives (a geometry rebuilt): every entry reads as free.
    void ForgetTable();
    // Holds a table of `bytes` bytes, every entry free, in place of the one read (a card formatted
    // again, read in its old geometry, whose old table went with the format): whole when it is at
    // most WholeTableBytes, else as bits (FAT32 and exFAT), the old table's entries read as zero.
    // False, the table unchanged, when `bytes` is past MaxFatBytes or the memory cannot be had.
    bool HoldFreeTable(std::int64_t bytes);

    // The entry of `cluster` in FatImage, as a meaning.
    FatEntry EntryOf(std::int64_t cluster) const;

    // True when EntryOf says Free or OutsideTable: one definition for every caller. While lost
    // clusters are set (the deep scan), a lost cluster counts as free too.
    bool IsClusterFree(std::int64_t cluster) const;

    // Clusters the FAT marks in use that no live file's chain reaches (lost chains: a camera that
    // lost power while writing, a folder removed without freeing its clusters), indexed by cluster.
    // While set, IsClusterFree and FreeClustersFrom count them as free, so the deep scan searches
    // them like free space. An empty map sets none.
    void SetLostClusters(std::vector<bool> lost) { lost_ = std::move(lost); }
    const std::vector<bool>& LostClusters() const { return lost_; }

    // The highest cluster number whose first sector lies on the medium, never above ClusterCount
    // (ClusterCount when the medium's size is unknown). A boot sector may claim more than the card
    // holds; nothing beyond the card's end can be recovered.
    std::int64_t LastClusterOnMedium();

    // Number of entries the table holds.
    std::int64_t FatEntryCount() const;

    // The chain from `start`, walked for the volume's own FileSystemType. False when it runs into
    // an entry that no copy of the table gives (FatEntryKind::Unknown): where it goes from there
    // is not known.
    bool FollowChain(std::int64_t start, ClusterList& chain) const;

    // The clusters from `start` onward that the FAT marks free (IsClusterFree), passing over
    // clusters in use, at most `count` of them and none above ClusterCount. A deleted file's
    // or a carved photo's bytes are taken from these: a file written around live files skips them.
    ClusterList FreeClustersFrom(std::int64_t start, std::int64_t count) const;

    // Reads the listed clusters, in order, into `out` (clusters.size() * ClusterBytes() bytes),
    // one ReadSectors per run of consecutive cluster numbers. False when any read fails (the
    // clusters read before it stay in `out`).
    bool ReadClusters(const ClusterList& clusters, std::uint8_t* out);

    // Tells the device that the listed clusters will be read soon (RawDevice::Prefetch), one hint
    // per run of consecutive cluster numbers, none past the volume's end. Only a hint: the clusters
    // are still read with ReadClusters or ReadSectors.
    void PrefetchClusters(const ClusterList& clusters);
    // The same for the first `bytes` of each listed cluster only (a search that reads no more of
    // a cluster than its first bytes): one hint per cluster.
    void PrefetchClusterStarts(const ClusterList& clusters, std::int64_t bytes);
    // Tells the device that clusters [from, to) will hardly be read again (RawDevice::Release).
    void ReleaseClusters(std::int64_t from, std::int64_t to);

    RawDevice* Device(); // the device of DrivePath (opened on first use), or the slice of it set
    RawDevice* Medium(); // the device of DrivePath, whatever slice of it is the volume

    // The volume is the part of the medium from byte `start` (negative: its first bytes are lost
    // with the medium's), `length` bytes long (0: to the medium's end), with `bootSector` read in
    // place of its first bytes (empty: its own). Held until ClearSlice, across CloseDevice.
    void SetSlice(std::int64_t start, std::uint64_t length, std::vector<std::uint8_t> bootSector = {});
    void ClearSlice();
    std::int64_t SliceStart() const { return slice_.Set ? slice_.Start : 0; }

    // How drive paths become devices from now on (the window's opener asks the system's disk
    // service when the node is not readable). Drops the device held so far.
    void SetOpener(DeviceOpener opener);

    // Lets go of the device: the next read opens the drive again. Called at the end of each scan,
    // so that a descriptor handed out for the card is held for that scan only.
    void CloseDevice();

    // The i-th sector size to try when reading a boot sector (i from 1), 0 past the last one.
    std::int64_t SectorSizeCandidate(int i);

    // Whether the table of Geometry.FatBytes bytes at ReservedSectors lies on the medium (true when
    // its size is unknown): a table that reaches past the card's end comes from a boot sector that
    // does not describe this card, and is refused before anything is allocated for it.
    bool TableFitsOnMedium();

    // exFAT: what its boot sector says beyond the geometry.
    std::int64_t ExFatClusterCount = 0; // the boot sector's ClusterCount
    int ActiveFat = 0;                  // which FAT and bitmap are in use (0 or 1)

private:
    bool FollowChain(std::int64_t start, ClusterList& chain, const FileSystem* fs) const;
    // One request to the device, noted in faults_: false when it failed.
    bool Request(std::uint64_t sector, std::uint8_t* buffer, std::size_t bytes, bool retry = false);
    // Whether a read from `sector` may reach the device (its bound and the sector size).
    bool OnVolume(std::uint64_t sector) const;
    // The sectors `count` bytes reach into.
    std::uint64_t SectorsOf(std::int64_t count) const;
    // ReadAround's narrowing of sectors [first, end), none of them known bad, into around_; `asked`
    // failed requests of this call covered all of them already.
    void ReadRun(std::uint64_t first, std::uint64_t end, int asked);
    // Past a stretch of sectors that fail one by one, from `from`: where the stretch ends. Returns
    // the sector after the one that read there (`end` when none did).
    std::uint64_t PassBadStretch(std::uint64_t from, std::uint64_t end, int asked);
    bool RequestAround(std::uint64_t first, std::uint64_t end);
    std::size_t AroundBytes(std::uint64_t first, std::uint64_t end) const;
    // Forgets the fault memory's sectors where the slice or sector size they were counted in changed.
    void KeepFaultsInStep();

    struct Around {
        std::uint64_t First = 0; // the ReadAround under way: its range, buffer and sectors not read
        std::uint64_t Bytes = 0;
        std::uint8_t* Buffer = nullptr;
        std::vector<SectorSpan>* Unread = nullptr;
    };
    Around around_;
    ReadFaults faults_;
    std::int64_t faultsSliceStart_ = 0;
    std::int64_t faultsSectorSize_ = 0;

    mutable FatTable table_; // read from on demand by the const questions

    struct Slice {
        bool Set = false;
        std::int64_t Start = 0;
        std::uint64_t Length = 0;
        std::vector<std::uint8_t> BootSector;
    };
    Slice slice_;
    std::unique_ptr<SliceDevice> sliced_; // over medium_ below
    RawDevice* slicedMedium_ = nullptr;

    std::vector<bool> lost_;
    DeviceOpener opener_;
    std::shared_ptr<RawDevice> device_;
    std::string devicePath_;
    bool fixedDevice_ = false;
    bool deviceOpened_ = false;
};

} // namespace vellimar
