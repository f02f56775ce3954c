// FAT12, FAT16 and FAT32 behind the file-system interface.
#pragma once

#include "filesystems/FileSystem.h"

#include <cstdint>
#include <memory>

namespace vellimar {

// The implementation for FsFat12, FsFat16 or FsFat32.
const FileSystem& FatFileSystemOf(std::uint8_t type);

// The entry value that marks a bad cluster in a table of `type`.
std::uint32_t BadClusterMark(std::uint8_t type);

// The folders of a FAT volume for one scan (FatTree.cpp).
std::unique_ptr<FolderTree> MakeFatTree(Volume& volume);

} // namespace vellimar
