/*
 * Writes new files so that an unfinished one does not stay behind, and builds on that to find an
 * identical copy, replace a file's contents and move a file to a free name. A file is created,
 * filled from a piece source, optionally read back, then finished; until its close succeeds, a
 * failure or a stop closes and removes it. The descriptor, the created flag and the saved error
 * carry this state between the calls. Replacing and moving both end in a rename within one folder,
 * so the target changes in one step.
 */
#include "output/NewFile.h"

#include "output/FileOps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace vellimar {

// Hands out a pointer into the caller's memory without copying, at most MemoryPieceBytes at a
// time. The offset test comes first because size_ - offset would wrap around beyond the end; there
// the result is null and size is left untouched.
const std::uint8_t* MemoryPieces::Piece(std::uint64_t offset, std::size_t most, std::size_t& size)
{
    if (offset >= size_)
        return nullptr;
    size = static_cast<std::size_t>(std::min<std::uint64_t>({most, size_ - offset, MemoryPieceBytes}));
    return data_ + offset;
}

std::string CouldNotWrite(const std::filesystem::path& file, const std::filesystem::path& folder,
                          const std::string& cause)
{
    return "Could not write " + file.filename().string() + " to " + folder.string() + ": " + cause;
}

bool NewFile::Create(const std::filesystem::path& folder, const std::string& fileName)
{
    // Drops an unfinished file from an earlier use of this object before the new name is taken.
    Reset(folder);
    std::vector<RenamedFile> renames;
    fd_ = CreateNewFile(folder, fileName, path_, renames);
    if (fd_ < 0)
        return Fail(errno);
    created_ = true;
    if (!renames.empty())
        rename_ = renames.back();
    return true;
}

bool NewFile::CreateAt(const std::filesystem::path& file)
{
    Reset(file.parent_path());
    path_ = file;
    fd_ = fileops::CreateNew(file);
    if (fd_ < 0)
        return Fail(errno);
    // Set only after creation succeeded. When the name was already taken, Discard therefore leaves
    // the other file alone.
    created_ = true;
    return true;
}

void NewFile::Reset(const std::filesystem::path& folder)
{
    Discard();
    folder_ = folder;
    path_.clear();
    rename_.reset();
    size_ = 0;
    error_ = 0;
}

// Records the cause, with EIO standing in for 0, and removes the unfinished file. It returns false
// so that callers can return its result directly.
bool NewFile::Fail(int err)
{
    error_ = err != 0 ? err : EIO;
    Discard();
    return false;
}

NewFileResult NewFile::Write(PieceSource& source, std::uint64_t length, const std::function<bool()>& goOn)
{
    // Without an open file the first recorded error is kept, so a write after a failed creation
    // still reports why creation failed; EBADF serves when there was none.
    if (fd_ < 0) {
        Fail(error_ != 0 ? error_ : EBADF);
        return NewFileResult::WriteFailed;
    }
    for (std::uint64_t at = 0; at < length;) {
        // goOn is asked between pieces, not before the first, and a stop leaves the error unset
        // because nothing failed.
        if (at > 0 && goOn && !goOn()) {
            Discard();
            return NewFileResult::Stopped;
        }
        const std::size_t most = static_cast<std::size_t>(
            std::min<std::uint64_t>(length - at, std::numeric_limits<std::size_t>::max()));
        std::size_t count = 0;
        const std::uint8_t* piece = source.Piece(at, most, count);
        // A count above most would carry at past length and write more than was asked for, so it
        // is treated like a source that ran out.
        if (!piece || count == 0 || count > most) {
            Discard();
            return NewFileResult::SourceShort;
        }
        at += count;
        // One call may take only part of a piece: if 4 of 10 bytes are written, the pointer moves
        // on by 4 and the remaining 6 are tried again. An interrupted call is repeated unchanged,
        // and a write that takes nothing counts as a full disk.
        while (count > 0) {
            const long long n = fileops::WriteSome(fd_, piece, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                Fail(n < 0 ? errno : ENOSPC);
                return NewFileResult::WriteFailed;
            }
            piece += n;
            count -= static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
    }
    return NewFileResult::Written;
}

bool NewFile::Write(const std::uint8_t* data, std::size_t size)
{
    MemoryPieces source(data, size);
    return Write(source, size) == NewFileResult::Written;
}

// Gathers partial reads until size bytes are there. A result below size means the file ended, a
// read failed or no file is open; the error is not recorded and the file is kept.
std::size_t NewFile::ReadBack(std::uint64_t offset, std::uint8_t* out, std::size_t size) const
{
    std::size_t got = 0;
    while (fd_ >= 0 && got < size) {
        const long long n = fileops::ReadAt(fd_, offset + got, out + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void NewFile::StartWriteback() const
{
    if (fd_ >= 0)
        fileops::StartWriteback(fd_);
}

bool NewFile::Finish(const std::optional<Timestamp>& time)
{
    if (fd_ < 0)
        return Fail(error_ != 0 ? error_ : EBADF);
    // A file system that has no sync (EINVAL) or is read-only for it (EROFS) keeps what it was given.
    if (fileops::Sync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        return Fail(errno);
    // The descriptor is forgotten before the close, so that Discard does not close it a second
    // time if the close reports an error. created_ is still true at that point, so such a file is
    // removed.
    const int fd = fd_;
    fd_ = -1;
    if (fileops::Close(fd) != 0)
        return Fail(errno);
    // From here the file is no longer this object's to remove, and a later Discard or Reset leaves
    // it in place.
    created_ = false;
    // The time comes last: nothing written after it moves it again.
    if (time)
        fileops::SetModifiedTime(path_, *time);
    return true;
}

// Closes before removing, since Windows may refuse to delete an open file. Clearing both fields
// makes a repeated call harmless, and errno is restored because the close and the removal may
// overwrite the cause a caller still wants to read.
void NewFile::Discard() noexcept
{
    const int err = errno;
    if (fd_ >= 0)
        fileops::Close(fd_);
    fd_ = -1;
    if (created_)
        fileops::Remove(path_);
    created_ = false;
    errno = err;
}

std::string NewFile::ErrorText() const { return CouldNotWrite(path_, folder_, std::strerror(error_ != 0 ? error_ : EIO)); }

FolderFileReader::FolderFileReader(const std::filesystem::path& file) : in_(file, std::ios::binary)
{
    std::error_code ec;
    size_ = std::filesystem::file_size(file, ec);
    // A file whose size cannot be read counts as empty, so every ReadAt returns 0.
    if (ec)
        size_ = 0;
}

std::size_t FolderFileReader::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size)
{
    if (offset >= size_)
        return 0;
    // An earlier short read leaves the stream's fail bit set, and with it the seek and the read
    // would do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(std::min<std::uint64_t>(size, size_ - offset)));
    return static_cast<std::size_t>(in_.gcount());
}

namespace {

// Whether `file` holds source[0, length), read side by side in the pieces the source gives.
bool SameBytes(const std::filesystem::path& file, PieceSource& source, std::uint64_t length)
{
    // Compares only the first length bytes, so the caller must have matched the file sizes
    // already. A length of 0 matches without reading, and a source that runs short counts as
    // different.
    FolderFileReader in(file);
    std::vector<std::uint8_t> theirs;
    for (std::uint64_t at = 0; at < length;) {
        std::size_t count = 0;
        const std::size_t most =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - at, std::numeric_limits<std::size_t>::max()));
        const std::uint8_t* piece = source.Piece(at, most, count);
        if (!piece || count == 0 || count > most)
            return false;
        theirs.resize(count);
        if (in.ReadAt(at, theirs.data(), count) != count || std::memcmp(theirs.data(), piece, count) != 0)
            return false;
        at += count;
    }
    return true;
}

} // namespace

std::optional<std::filesystem::path> SameFileInFolder(const std::filesystem::path& folder, const std::string& fileName,
                                                      PieceSource& source, std::uint64_t length)
{
    // The names a restore under `fileName` took or would take, as FreePathInFolder gives them.
    std::vector<std::filesystem::path> sameSize;
    std::vector<RenamedFile> taken;
    const std::filesystem::path free = FreePathInFolder(folder, fileName, &taken);
    std::string stem = fileName;
    std::string ext;
    // A dot in first place does not start an extension: "a.jpg" is numbered as "a (2).jpg", but
    // ".abc" as ".abc (2)".
    if (const std::size_t dot = fileName.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = fileName.substr(0, dot);
        ext = fileName.substr(dot);
    }
    // Collects the regular files of the right size by name alone, walking "a.jpg", "a (2).jpg", "a
    // (3).jpg" up to the first free name. Contents are read only afterwards, so files of another
    // size cost no reading, and the lowest number wins among equal copies.
    for (unsigned long n = 1;; ++n) {
        const std::filesystem::path name =
            folder / std::filesystem::u8path(n == 1 ? fileName : stem + " (" + std::to_string(n) + ")" + ext);
        if (name == free)
            break;
        std::error_code ec;
        if (std::filesystem::is_regular_file(name, ec) && std::filesystem::file_size(name, ec) == length && !ec)
            sameSize.push_back(name);
        if (n > 1 && !std::filesystem::exists(name, ec))
            break; // numbered otherwise than by FreePathInFolder
    }
    for (const std::filesystem::path& candidate : sameSize) {
        if (SameBytes(candidate, source, length))
            return candidate;
    }
    return std::nullopt;
}

bool ReplaceFileContents(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size,
                         const std::optional<Timestamp>& time)
{
    // The new contents go into a temporary file in the same folder, since a rename cannot cross
    // file systems. The old file stays whole until the rename.
    NewFile temp;
    bool created = false;
    for (int n = 1; n <= 100 && !created; ++n) {
        created = temp.CreateAt(file.parent_path() / ("~vellimar-" + std::to_string(n) + ".tmp"));
        // Only a taken name is worth another number; any other error would meet the next name as
        // well.
        if (!created && temp.Error() != EEXIST)
            break;
    }
    if (!created || !temp.Write(data, size) || !temp.Finish(time)) {
        errno = temp.Error();
        return false;
    }
    if (fileops::RenameOver(temp.Path(), file) != 0) {
        const int err = errno != 0 ? errno : EIO;
        // Finish has given up ownership, so the temporary file must be removed here by hand, with
        // errno saved around the removal.
        fileops::Remove(temp.Path());
        errno = err;
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> MoveToName(const std::filesystem::path& file, const std::string& fileName,
                                                const std::optional<Timestamp>& time,
                                                std::optional<RenamedFile>& renamed)
{
    renamed.reset();
    // The free name is taken by creating it, so that no file made meanwhile is replaced; the move
    // then takes the place of that empty file.
    std::vector<RenamedFile> renames;
    std::filesystem::path to;
    const int fd = CreateNewFile(file.parent_path(), fileName, to, renames);
    if (fd < 0)
        return std::nullopt;
    fileops::Close(fd);
    if (fileops::RenameOver(file, to) != 0) {
        const int err = errno != 0 ? errno : EIO;
        // Takes away the empty placeholder; the source file keeps its old name and contents.
        fileops::Remove(to);
        errno = err;
        return std::nullopt;
    }
    // Reported only once the move has succeeded, so renamed stays empty on every failure.
    if (!renames.empty())
        renamed = renames.back();
    if (time)
        (void)fileops::SetModifiedTime(to, *time); // a file system that takes no time keeps the file
    return to;
}

} // namespace vellimar
