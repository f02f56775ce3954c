/*
 * Thin layer over Linux system calls for creating, writing, reading back, syncing, renaming and
 * dating files. The calls keep no state: the caller holds the descriptor from creation to close,
 * and a short or interrupted write or read comes back as it is, for the caller's loop to continue.
 * Only the time setter and the data folder lookup decide anything themselves.
 */
#include "output/FileOps.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellimar::fileops {

int CreateNew(const std::filesystem::path& file)
{
    // O_EXCL makes the existence check and the creation one step, so two creators cannot both get
    // the name.
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

long long WriteSome(int fd, const void* data, std::size_t count) { return ::write(fd, data, count); }

long long ReadAt(int fd, std::uint64_t offset, void* data, std::size_t count)
{
    return ::pread(fd, data, count, static_cast<off_t>(offset));
}

int Sync(int fd) { return ::fsync(fd); }

void StartWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int Close(int fd) { return ::close(fd); }

void Remove(const std::filesystem::path& file) { ::unlink(file.c_str()); }

int RenameOver(const std::filesystem::path& from, const std::filesystem::path& to)
{
    return ::rename(from.c_str(), to.c_str());
}

int SetModifiedTime(const std::filesystem::path& file, const Timestamp& time)
{
    if (!IsValidTimestamp(time)) {
        errno = EINVAL;
        return -1;
    }
    std::int64_t seconds = 0;
    if (time.UtcOffsetMinutes) {
        seconds = UtcSeconds(time);
    } else {
        // Local time, daylight saving as the zone had it on that day.
        std::tm fields{};
        fields.tm_year = time.Year - 1900;
        fields.tm_mon = time.Month - 1;
        fields.tm_mday = time.Day;
        fields.tm_hour = time.Hour;
        fields.tm_min = time.Minute;
        fields.tm_sec = time.Second;
        // A negative value lets mktime work out daylight saving itself; the zero left by the
        // initialiser would claim standard time and shift summer times by an hour.
        fields.tm_isdst = -1;
        const std::time_t local = std::mktime(&fields);
        if (local == static_cast<std::time_t>(-1)) {
            errno = EINVAL;
            return -1;
        }
        seconds = local;
    }
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    // Milliseconds become nanoseconds: 250 gives 250000000. Entry 0 is the access time and entry 1
    // the modification time.
    times[0].tv_nsec = time.Millisecond * 1000000L;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

std::filesystem::path UserDataFolder()
{
    // The XDG rule: a relative XDG_DATA_HOME is invalid and is ignored.
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/')
        return std::filesystem::path(data) / "vellimar";
    // Reached when XDG_DATA_HOME is unset, empty or relative; HOME must be absolute too, or the
    // result is an empty path.
    const char* home = std::getenv("HOME");
    if (home && *home == '/')
        return std::filesystem::path(home) / ".local" / "share" / "vellimar";
    return {};
}

} // namespace vellimar::fileops
