/*
 * Picks the implementation by a switch on the type code; the three FAT codes share one function,
 * which is passed the code to tell them apart.
 */
#include "filesystems/FileSystem.h"

#include "filesystems/RawMedium.h"
#include "filesystems/Volume.h"
#include "filesystems/exfat/ExFatFileSystem.h"
#include "filesystems/fat/FatFileSystem.h"

namespace vellimar {

const FileSystem* FileSystemFor(std::uint8_t type)
{
    switch (type) {
    case FsFat12:
    case FsFat16:
    case FsFat32:
        return &FatFileSystemOf(type);
    case FsExFat:
        return &ExFatFileSystemOf();
    case FsRaw:
        return &RawMediumOf();
    default:
        return nullptr;
    }
}

} // namespace vellimar
