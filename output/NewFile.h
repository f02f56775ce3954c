// New files in the save folder, one way for every scan: created under a free name, written in
// pieces from a source (a video is never held in memory whole), synced, given the time the card
// kept for it and closed. A file not carried through to its end (a failed write or sync, a source
// that gave out, a stop, or one given up) is removed: nothing is left behind that is not whole.
#pragma once

#include "output/SaveFolder.h"
#include "volume/Timestamp.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace vellimar {

// Where a new file's bytes come from. The save folder knows no kinds of file: the scans hand it
// memory, or the card's clusters, through this.
class PieceSource {
public:
    virtual ~PieceSource() = default;
    // The file's bytes from `offset` on, at most `most` of them (`most` > 0): `size` receives how
    // many, at least one. nullptr when they cannot be had (the card failed there). The bytes stay
    // valid until the next call.
    virtual const std::uint8_t* Piece(std::uint64_t offset, std::size_t most, std::size_t& size) = 0;
};

// Bytes in memory, handed over whole.
// Bytes in memory are handed to the system at most this many at a time: one write of a whole
// photo of several MiB costs the system more than the same bytes in pieces that stay in cache.
constexpr std::uint64_t MemoryPieceBytes = std::uint64_t{256} << 10;

class MemoryPieces final : public PieceSource {
public:
    MemoryPieces(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    const std::uint8_t* Piece(std::uint64_t offset, std::size_t most, std::size_t& size) override;

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

enum class NewFileResult {
    Written,
    SourceShort, // the source gave out before `length` bytes: the file is removed
    WriteFailed, // the save folder refused it: Error() names the cause, the file is removed
    Stopped,     // `goOn` said no between two pieces: the file is removed
};

// What a failed save says: "Could not write NAME to FOLDER: cause".
std::string CouldNotWrite(const std::filesystem::path& file, const std::filesystem::path& folder,
                          const std::string& cause);

// One file being saved. Used by one thread at a time (a scan hands it to a worker to be synced).
class NewFile {
public:
    NewFile() = default;
    ~NewFile() { Discard(); }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates the file for restoring a file under `fileName` (made safe already), as CreateNewFile
    // does: never over an existing file, a taken name numbered, a refused one replaced. False with
    // Error() set; Path() names the last path tried either way.
    bool Create(const std::filesystem::path& folder, const std::string& fileName);
    // Creates exactly `file`; false when it exists (EEXIST) or cannot be made.
    bool CreateAt(const std::filesystem::path& file);

    // Appends bytes [0, length) of `source` in the pieces it gives. `goOn`, where given, is asked
    // before every piece after the first, so that a stop asked for during a long copy takes effect
    // at once. Anything but Written removes the file.
    NewFileResult Write(PieceSource& source, std::uint64_t length, const std::function<bool()>& goOn = {});
    // The same for bytes in memory; false when the save folder refused them (the file is removed).
    bool Write(const std::uint8_t* data, std::size_t size);

    // Reads back bytes [offset, offset + size) of what was written (a copy judged as it landed);
    // how many could be read.
    std::size_t ReadBack(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;
    // Starts writing the file to the medium without waiting (Finish then finds little left to do).
    void StartWriteback() const;

    // Syncs and closes the file, then gives it `time` (a file system that cannot take the time
    // leaves it as it is). Only then is the file saved; false with Error() set, and the file
    // removed, when the sync or the close failed.
    bool Finish(const std::optional<Timestamp>& time = std::nullopt);
    // Closes and removes a file not finished; nothing after Finish.
    void Discard() noexcept;

    const std::filesystem::path& Path() const { return path_; }
    // The rename its name took (a number, or a safe replacement), for the scan that keeps the file
    // to record.
    const std::optional<RenamedFile>& Rename() const { return rename_; }
    std::uint64_t Size() const { return size_; }
    // errno of the last failure, and what it says in the scan's words.
    int Error() const { return error_; }
    std::string ErrorText() const;

private:
    void Reset(const std::filesystem::path& folder);
    bool Fail(int err);

    int fd_ = -1;
    bool created_ = false; // on the disk and not finished: Discard removes it
    std::filesystem::path path_;
    std::filesystem::path folder_;
    std::optional<RenamedFile> rename_;
    std::uint64_t size_ = 0;
    int error_ = 0;
};

// The file in `folder` that holds already what a file restored under `fileName` (made safe) would
// hold: `fileName` itself or one of its numbered names (" (2)", " (3)", ... up to the first that
// is free) of `length` bytes whose bytes are source[0, length). The sizes are compared first; the
// source is read only where one matches. Empty when there is none (or the source gave out).
// A file found in the save folder already, read for a comparison or a judgement.
class FolderFileReader {
public:
    explicit FolderFileReader(const std::filesystem::path& file);
    std::uint64_t Size() const { return size_; }
    // Reads up to `size` bytes at `offset`; the bytes read (0 at the end or on a failure).
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size);

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

std::optional<std::filesystem::path> SameFileInFolder(const std::filesystem::path& folder, const std::string& fileName,
                                                      PieceSource& source, std::uint64_t length);

// Gives the file `file` (one this run made) the contents data[0, size) and then `time`: they are
// written to a new file beside it, synced, and that file takes its place, so a failed write leaves
// `file` as it was and a link put in its place is replaced, never followed. False with errno set.
bool ReplaceFileContents(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size,
                         const std::optional<Timestamp>& time = std::nullopt);

// Gives `file` (one this run saved) the name `fileName` (made safe) in its folder, as Create names a
// new file: never over an existing file (a taken name gets " (2)", a refused one a safe
// replacement, recorded in `renamed`), then `time`. The new path; nullopt with errno set when it
// could not be moved (it stays where it was).
std::optional<std::filesystem::path> MoveToName(const std::filesystem::path& file, const std::string& fileName,
                                                const std::optional<Timestamp>& time,
                                                std::optional<RenamedFile>& renamed);

} // namespace vellimar
