/*
 * Copies a source into a newly created file piece by piece, and removes the file again if reading,
 * writing, closing or the caller's stop ends the copy early. The overload for a buffer wraps its
 * bytes in a MemorySource and goes through the same loop. A length of 0 leaves an empty file and
 * counts as Written.
 */
#include "scan/NewFile.h"

#include "output/FileOps.h"
#include "scan/PageBytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vellimar {

namespace {

// A write may take only part of the data, so the next goes on from where it ended; one that takes
// nothing counts as a full disk, since repeating it might never end.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, int& err)
{
    while (size > 0) {
        const long long n = fileops::WriteSome(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

NewFileResult WriteNewFile(const std::filesystem::path& folder, const std::string& name, ByteSource& source,
                           std::uint64_t length, std::filesystem::path& file, std::string& error,
                           std::vector<RenamedFile>& renames, const std::function<bool()>& goOn)
{
    int fd = -1;
    std::vector<RenamedFile> numbered;
    // Another process can take the free name before CreateNew does: EEXIST then picks a name
    // afresh, any other error ends the tries.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        numbered.clear();
        file = FreePathInFolder(folder, name, &numbered);
        fd = fileops::CreateNew(file);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    auto fail = [&](int err) {
        error = "Could not write " + file.filename().string() + " to " + folder.string() + ": " +
                std::strerror(err != 0 ? err : EIO);
        return NewFileResult::WriteFailed;
    };
    if (fd < 0)
        return fail(errno);
    // Left uninitialised: every byte written is first read into it. It starts on a page
    // (PageBytes.h), so that the reads from the card copy at full speed.
    const std::size_t pieceSize = static_cast<std::size_t>(std::min<std::uint64_t>(length, CopyPiece));
    struct PageFree {
        void operator()(std::uint8_t* p) const { PageAllocator<std::uint8_t>().deallocate(p, 0); }
    };
    const std::unique_ptr<std::uint8_t, PageFree> owned(
        PageAllocator<std::uint8_t>().allocate(std::max<std::size_t>(pieceSize, 1)));
    std::uint8_t* const piece = owned.get();
    // A length of 600 KiB goes in pieces of 256, 256 and 88 KiB.
    for (std::uint64_t at = 0; at < length;) {
        if (at > 0 && goOn && !goOn()) {
            fileops::Close(fd);
            fileops::Remove(file);
            return NewFileResult::Stopped;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, length - at));
        if (source.Read(at, piece, want) != want) {
            fileops::Close(fd);
            fileops::Remove(file);
            return NewFileResult::SourceShort;
        }
        int err = 0;
        // err keeps the cause of the failed write, as Close and Remove may change errno.
        if (!WriteAll(fd, piece, want, err)) {
            fileops::Close(fd);
            fileops::Remove(file);
            return fail(err);
        }
        at += want;
    }
    // Closing can report a write that failed late, so the file counts as written only after it.
    if (fileops::Close(fd) != 0) {
        const int err = errno;
        fileops::Remove(file);
        return fail(err);
    }
    // Recorded only now, so that a failed copy leaves no rename behind.
    if (!numbered.empty())
        renames.push_back(numbered.back());
    return NewFileResult::Written;
}

bool WriteNewFile(const std::filesystem::path& folder, const std::string& name, const std::uint8_t* data,
                  std::size_t size, std::filesystem::path& file, std::string& error, std::vector<RenamedFile>& renames)
{
    MemorySource source(data, size);
    return WriteNewFile(folder, name, source, size, file, error, renames) == NewFileResult::Written;
}

} // namespace vellimar
