// Files written into the save folder, the same calls on every platform. Paths are handed over as
// std::filesystem::path, so names outside ASCII reach the file system intact on Windows as well.
// Failures leave the cause in errno.
#pragma once

#include "volume/Timestamp.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace vellimar::fileops {

// Creates `file` for writing (and reading back) in binary; fails with EEXIST when it exists.
// Returns a descriptor or -1.
int CreateNew(const std::filesystem::path& file);
// Writes up to `count` bytes; returns the bytes written or -1.
long long WriteSome(int fd, const void* data, std::size_t count);
// Reads up to `count` bytes at byte `offset`; returns the bytes read (0 at the end) or -1.
long long ReadAt(int fd, std::uint64_t offset, void* data, std::size_t count);
// Flushes the file's data to the medium; 0 on success.
int Sync(int fd);
// Starts writing the file's data to the medium and returns without waiting, so that a Sync later
// finds little left to do. A hint only: where the system has no such call it does nothing.
void StartWriteback(int fd);
// 0 on success.
int Close(int fd);
void Remove(const std::filesystem::path& file);
// Renames `from` to `to`, taking the place of a file `to` (a link there is replaced, not followed);
// 0 on success.
int RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives `file` the modification and access time `time`: at its UTC offset where it has one, else
// read as this machine's local time. 0 on success; -1 with errno set (EINVAL for no real moment).
int SetModifiedTime(const std::filesystem::path& file, const Timestamp& time);
// The per-user folder where the program keeps what it learns of cards between runs, "vellimar"
// under $XDG_DATA_HOME (an absolute one) or ~/.local/share, and "Vellimar" under the user's local
// application data folder on Windows. Empty when the system names none.
std::filesystem::path UserDataFolder();

} // namespace vellimar::fileops
