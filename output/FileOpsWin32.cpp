// Windows: the C runtime's wide-character calls, always in binary mode (text mode would turn every
// 0x0A byte of a photo into 0x0D 0x0A).
#include "output/FileOps.h"

#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace vellimar::fileops {

int CreateNew(const std::filesystem::path& file)
{
    return ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int OpenToReplace(const std::filesystem::path& file)
{
    return ::_wopen(file.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY | _O_NOINHERIT);
}

long long WriteSome(int fd, const void* data, std::size_t count)
{
    // _write takes an unsigned int count; larger writes are handed over in parts by the caller's loop.
    const unsigned int piece = count > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(count);
    return ::_write(fd, data, piece);
}

int Sync(int fd) { return ::_commit(fd); }

int Close(int fd) { return ::_close(fd); }

void Remove(const std::filesystem::path& file) { ::_wunlink(file.c_str()); }

std::FILE* OpenStream(const std::filesystem::path& file, const char* mode)
{
    if (std::strcmp(mode, "wbx") == 0) {
        // The system's C runtime knows no "x": the exclusive create is done first, then wrapped.
        const int fd = CreateNew(file);
        if (fd < 0)
            return nullptr;
        std::FILE* stream = ::_fdopen(fd, "wb");
        if (!stream)
            ::_close(fd);
        return stream;
    }
    const std::wstring wideMode(mode, mode + std::strlen(mode));
    return ::_wfopen(file.c_str(), wideMode.c_str());
}

} // namespace vellimar::fileops
