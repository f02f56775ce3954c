// One FAT directory's bytes as the folder walks read them (FatTree.cpp): the fixed root area of
// FAT12/16, a live directory along its chain, a deleted one from its first cluster on. A failing
// card's directory is read around the sectors that cannot be read (FolderRead.h): the entries in
// them are lost, the others kept.
#pragma once

#include "filesystems/FileSystem.h"
#include "filesystems/FolderRead.h"

#include <cstdint>
#include <vector>

namespace vellimar {

class Volume;

// A directory holds at most 65536 entries; no walk reads more than that.
constexpr std::int64_t MaxDirectoryBytes = 65536 * 32;

// Where a directory lies: the fixed root area of FAT12/16, or a cluster (its chain when live).
struct FatDirLocation {
    bool Root = false;
    bool FixedArea = false;
    std::uint32_t Cluster = 0;
};

// What a sector that cannot be read holds for the walks (FolderRead.h): deleted entries of no name,
// size or cluster, which every walk passes over (and IsDirectoryCluster takes as folder entries).
const FolderFiller& FatFolderFiller();

// A subdirectory's first cluster starts with its "." and ".." entries; anything else means the
// cluster no longer holds that directory.
bool StartsWithDotEntries(const std::vector<std::uint8_t>& data);

// Reads the directory at `where` into `data`; `read`, when given, receives the clusters read.
// False when none of it can be read. `firstLost`, when given, tells whether its first sector could
// not be read (its "." and ".." entries with it).
bool ReadFatDirectory(Volume& volume, const FatDirLocation& where, std::vector<std::uint8_t>& data,
                      ClusterList* read = nullptr, bool* firstLost = nullptr);

// Whether the bytes read at `where` (ReadFatDirectory) are that directory's: the root always, a
// subdirectory that starts with its "." and ".." entries, or, where its first sector could not be
// read, a live one (its chain says where it lies) and a deleted one whose first cluster reads as
// folder entries.
bool HoldsDirectory(Volume& volume, const FatDirLocation& where, const std::vector<std::uint8_t>& data,
                    bool firstLost);

struct ShortEntry;
// The file a short entry names, as the scans are handed it: its name, the 8.3 extension beside
// it, first cluster, size and time.
FoundFile FoundFileOf(const ShortEntry& entry);

} // namespace vellimar
