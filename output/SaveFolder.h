// Writing into the save folder without ever losing a file: names from the card are made safe, and a
// taken name gets " (2)", " (3)", ... before its extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellimar {

// The file name to write for a name decoded from the card (UTF-8): path separators, control
// characters and names made only of dots become "_", so the name can never leave the folder.
std::string SafeFileName(const std::string& decodedName);

// Why a restored file was saved under another name than its own.
enum class RenameReason {
    NameTaken,   // the save folder already held a file of that name: " (2)" and so on
    NameRefused, // the save folder's file system does not allow the name: a safe replacement
};

// One rename the engine made, as the run's report gives it.
struct RenamedFile {
    std::string WantedName;         // the name the file was restored under (made safe)
    std::filesystem::path SavedAs;  // where it was written
    RenameReason Reason = RenameReason::NameTaken;
};

// `folder`/`fileName` when no such file exists, else the first free "name (n).ext". When `renames`
// is given, a numbered name is recorded there as NameTaken.
std::filesystem::path FreePathInFolder(const std::filesystem::path& folder, const std::string& fileName,
                                       std::vector<RenamedFile>* renames = nullptr);

// A name that vfat, exFAT and NTFS all take: the characters they refuse (? * : " < > | and \,
// control characters) become "_", and the name is cut to `maxBytes` with its extension kept.
std::string PortableFileName(const std::string& name, std::size_t maxBytes);

// The longest file name the folder's file system takes, in bytes (255 when it does not say), less
// room for " (nnn)".
std::size_t NameLimit(const std::filesystem::path& folder);

// Creates a new file in `folder` for a photo restored under `fileName` (already made safe) and
// opens it for writing, never replacing a file: a taken name gets " (n)", and a name the folder's
// file system refuses (EINVAL, ENAMETOOLONG, EILSEQ, or ENOENT while the folder is there, as
// exFAT through FUSE answers) is replaced by PortableFileName. Every rename is appended to
// `renames`. Returns the descriptor, or -1 with errno set (a full disk, a vanished folder, no
// permission); `path` receives the file's path either way.
int CreateNewFile(const std::filesystem::path& folder, const std::string& fileName, std::filesystem::path& path,
                  std::vector<RenamedFile>& renames);

// What the window and the companion say when the save folder lies on the card being searched.
constexpr const char* FolderOnDriveMessage =
    "The folder to save restored files is on the drive being searched. Please choose a folder on another drive.";

// True when restored files written to `folder` (or, when it does not exist yet, to the nearest
// folder above it that does) would land on the card `drivePath` being searched, overwriting the
// clusters still to be searched:
//  - a block device: the folder's file system lies on that device or on a partition of that disk.
//    The file system's device is the folder's own (st_dev) or, for a FUSE mount such as exfat-fuse,
//    the device the mount table names as the mount's source;
//  - an image file: the folder's file system lies on a loop device backed by that very file (the
//    image mounted), or on a partition of one. A folder beside the image is not on the card.
// `sysRoot` and `mountInfo` are the system's /sys and /proc/self/mountinfo (tests pass others).
bool SaveFolderIsOnDrive(const std::filesystem::path& folder, const std::string& drivePath,
                         const std::string& sysRoot = "/sys", const std::string& mountInfo = "/proc/self/mountinfo");

} // namespace vellimar
