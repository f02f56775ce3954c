#include "output/FileOps.h"

#include <fcntl.h>
#include <unistd.h>

namespace vellimar::fileops {

int CreateNew(const std::filesystem::path& file)
{
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

int OpenToReplace(const std::filesystem::path& file)
{
    return ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
}

long long WriteSome(int fd, const void* data, std::size_t count) { return ::write(fd, data, count); }

int Sync(int fd) { return ::fsync(fd); }

int Close(int fd) { return ::close(fd); }

void Remove(const std::filesystem::path& file) { ::unlink(file.c_str()); }

std::FILE* OpenStream(const std::filesystem::path& file, const char* mode) { return std::fopen(file.c_str(), mode); }

} // namespace vellimar::fileops
