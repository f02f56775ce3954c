// The questions the scans ask of a file system, one implementation for each (fat/, exfat/). The
// volume takes the implementation of its type once, when it is opened (FileSystemFor), and asks it
// from then on: no scan tests which file system it reads.
#pragma once

#include "volume/Timestamp.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellimar {

class Volume;

// Cluster numbers of one chain, in chain order; element 0 is the start cluster.
using ClusterList = std::vector<std::uint32_t>;

// What one FAT entry means, decided in one place. Unknown: the entry lies in a sector of the table
// that no copy of it gives.
enum class FatEntryKind { Free, Next, EndOfChain, OutsideTable, Unknown };
struct FatEntry {
    FatEntryKind Kind = FatEntryKind::OutsideTable;
    std::uint32_t Next = 0; // the next cluster when Kind is Next
};

// A folder as a FolderTree knows it: a small handle to the tree's own record of where the folder
// lies, handed out with the folder's path (AddFolder, DeletedFolder) and taken back to examine it
// (ExamineFolder). A handle holds as long as its tree; the root is RootFolder in every tree.
using FolderHandle = std::uint32_t;
constexpr FolderHandle RootFolder = 0;

// A deleted file that a folder's entries still describe.
struct FoundFile {
    std::string Name;           // decoded, UTF-8: the long name where one belongs to the entry
    // The extension of the other name the entry goes by (FAT's 8.3 name: "JPE" where the long name
    // ends in ".jpeg"); empty where it has none.
    std::string OtherExtension;
    std::int64_t FirstCluster = 0;
    std::int64_t Size = 0;      // bytes, positive (past 4 GiB on exFAT)
    bool Contiguous = false;    // exFAT: written as one run of clusters (NoFatChain)
    std::optional<Timestamp> Modified; // the entry's last write: FAT local time, exFAT with its offset
    // Not 0 when the file system lost a part of the name that nothing in its folder settled (FAT's
    // deleted mark over a camera name's first letter): the tree may tell it from the photo itself
    // (FolderTree::RestoredName). The value is the tree's own.
    std::uint32_t UnsettledName = 0;
};

// What a photo's own first bytes (its Exif) tell of the camera that took it.
struct CameraFacts {
    std::string Make;   // as stored ("Canon", "NIKON CORPORATION"); empty if unknown
    int ColorSpace = 0; // 1 sRGB, 0xFFFF the optional space; 0 unknown
};

// Where a deleted file's bytes are taken from.
struct FileClusters {
    bool Overwritten = false; // the first cluster now belongs to another file: nothing to take
    ClusterList Clusters;     // in file order
    bool Guessed = false;     // the clusters after the first are the free ones in order, a guess
    // The table's entries for the file's clusters lie where no copy of it can be read: whether
    // they are the file's is not known, and nothing is taken on a guess.
    bool TableUnreadable = false;
};

// What a folder walk tells the scan that runs it, and asks of it.
class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    // Lets the host's pending events run; false when that stopped the scan.
    virtual bool Pump() = 0;
    // Whether the scan is still running (no events are run).
    virtual bool Active() const = 0;
    // A folder of the listing ("/DCIM/100CANON/") and the tree's handle for it; false when a folder
    // of that path was listed already (the handle is then not examined).
    virtual bool AddFolder(FolderHandle folder, const std::string& path) = 0;
    // A deleted folder met while a folder was examined; it is examined in its turn. False as for
    // AddFolder.
    virtual bool DeletedFolder(FolderHandle folder, const std::string& path) = 0;
    // A deleted file met while a folder was examined; false ends the walk (a stop, a write failure).
    virtual bool DeletedFile(const FoundFile& file) = 0;
    // The first cluster that a deleted entry names: where a photo's next piece may start.
    virtual void DeletedEntryCluster(std::uint32_t cluster) = 0;
    // Whether a file of the kind its name says starts at its first cluster. A tree asks it of the
    // files of folders found by their bytes alone, where nothing else pins the geometry their
    // cluster numbers are in; a visitor that cannot tell answers true.
    virtual bool StartsAtFirstCluster(const FoundFile& file)
    {
        (void)file;
        return true;
    }
};

// The folders of one volume during one scan: what the walks learnt (folders met, clusters of live
// files) lasts as long as the tree.
class FolderTree {
public:
    virtual ~FolderTree() = default;
    // Lists the live folders below the root into the visitor (AddFolder), depth first, and learns
    // which clusters live files hold.
    virtual void ListLive(TreeVisitor& visitor) = 0;
    // Reports the deleted folders and files in every folder of the path of `folder`, a handle this
    // tree handed out (a live one and the deleted ones of that name); each folder is examined once
    // per tree.
    virtual void ExamineFolder(FolderHandle folder, TreeVisitor& visitor) = 0;
    // The clusters the table marks in use that no live file holds (lost chains), by cluster; empty
    // when the file system has none or the live tree could not be read whole. Walks the live tree
    // without listing it where that is needed. False when the visitor stopped the walk.
    virtual bool LostClusters(TreeVisitor& visitor, std::vector<bool>& lost) = 0;
    // Where the bytes of a deleted file lie.
    virtual FileClusters ClustersOf(const FoundFile& file) = 0;
    // The name a deleted file this tree reported is restored under: its Name, or where a part of
    // it was lost (UnsettledName), the name with that part as the camera that took the photo
    // (`camera`) and the file's folder tell it; Name when they do not.
    virtual std::string RestoredName(const FoundFile& file, const CameraFacts& camera) const
    {
        (void)camera;
        return file.Name;
    }
};

// One kind of file system. Implementations hold no state of their own: a volume's geometry,
// tables and the walks' state live in the Volume and the FolderTree.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Fills the volume's Geometry from its boot sector; false when it describes no volume.
    virtual bool ReadGeometry(Volume& volume) const = 0;
    // Reads the allocation table (and exFAT's bitmap) into the volume.
    virtual bool LoadTables(Volume& volume) const = 0;
    virtual std::int64_t TableEntryCount(const Volume& volume) const = 0;
    virtual FatEntry EntryOf(const Volume& volume, std::int64_t cluster) const = 0;
    // Whether the table marks `cluster` free; outside the table counts as free on FAT, as in use on
    // exFAT (nothing can be brought back from beyond its bitmap).
    virtual bool MarksFree(const Volume& volume, std::int64_t cluster) const = 0;
    // FAT12 and FAT16 keep the root directory in a fixed area before the clusters.
    virtual bool HasFixedRoot() const { return false; }
    virtual std::unique_ptr<FolderTree> OpenTree(Volume& volume) const = 0;
};

// The implementation for a type code of VolumeGeometry::FileSystemType; null for one the scans
// do not read.
const FileSystem* FileSystemFor(std::uint8_t type);

} // namespace vellimar
