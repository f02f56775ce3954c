// Windows helpers of the raw device: how a drive path names a drive, and UTF-8 to the system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellimar {

// The drive letter (upper case) of "E:", "e:\", "\\.\E:"; 0 when the path names no drive (an image file).
char DriveLetterOf(const std::string& drivePath);

// The path CreateFileW opens for a drive path: "\\.\E:" for a drive, the path itself otherwise.
std::wstring RawPathOf(const std::string& drivePath);

// "FAT32" or "FAT" (FAT12/FAT16) when the boot sector carries the signature and the type label of
// one, else empty.
std::string FatNameOfBootSector(const std::uint8_t* sector, std::size_t size);

std::wstring WideFromUtf8(const std::string& text);

} // namespace vellimar
