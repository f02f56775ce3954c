// exFAT behind the file-system interface.
#pragma once

#include "filesystems/FileSystem.h"

#include <memory>

namespace vellimar {

const FileSystem& ExFatFileSystemOf();

// The folders of an exFAT volume for one scan (ExFatTree.cpp).
std::unique_ptr<FolderTree> MakeExFatTree(Volume& volume);

} // namespace vellimar
