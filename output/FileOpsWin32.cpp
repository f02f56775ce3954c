// Windows: the C runtime's wide-character calls, always in binary mode (text mode would turn every
// 0x0A byte of a photo into 0x0D 0x0A).
#include "output/FileOps.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace vellimar::fileops {

int CreateNew(const std::filesystem::path& file)
{
    return ::_wopen(file.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

long long WriteSome(int fd, const void* data, std::size_t count)
{
    // _write takes an unsigned int count; larger writes are handed over in parts by the caller's loop.
    const unsigned int piece = count > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(count);
    return ::_write(fd, data, piece);
}

long long ReadAt(int fd, std::uint64_t offset, void* data, std::size_t count)
{
    // The C runtime has no positioned read: the file's position moves (nothing is written after
    // a read back).
    if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0)
        return -1;
    const unsigned int piece = count > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(count);
    return ::_read(fd, data, piece);
}

int Sync(int fd) { return ::_commit(fd); }

void StartWriteback(int) {} // the system's lazy writer starts on its own

int Close(int fd) { return ::_close(fd); }

void Remove(const std::filesystem::path& file) { ::_wunlink(file.c_str()); }

int RenameOver(const std::filesystem::path& from, const std::filesystem::path& to)
{
    // _wrename refuses an existing target; the system's move replaces it.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = ::GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return -1;
}

int SetModifiedTime(const std::filesystem::path& file, const Timestamp& time)
{
    if (!IsValidTimestamp(time)) {
        errno = EINVAL;
        return -1;
    }
    FILETIME stamp{};
    if (time.UtcOffsetMinutes) {
        // 100-nanosecond units since 1601-01-01 UTC.
        const std::int64_t units = (UtcSeconds(time) + 11644473600LL) * 10000000LL + time.Millisecond * 10000LL;
        stamp.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFF);
        stamp.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(units) >> 32);
    } else {
        // Local time, by the zone's rules on that day.
        SYSTEMTIME local{};
        local.wYear = static_cast<WORD>(time.Year);
        local.wMonth = static_cast<WORD>(time.Month);
        local.wDay = static_cast<WORD>(time.Day);
        local.wHour = static_cast<WORD>(time.Hour);
        local.wMinute = static_cast<WORD>(time.Minute);
        local.wSecond = static_cast<WORD>(time.Second);
        local.wMilliseconds = static_cast<WORD>(time.Millisecond);
        SYSTEMTIME utc{};
        if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !::SystemTimeToFileTime(&utc, &stamp)) {
            errno = EINVAL;
            return -1;
        }
    }
    const HANDLE handle = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = ::GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
        return -1;
    }
    const BOOL set = ::SetFileTime(handle, nullptr, &stamp, &stamp);
    ::CloseHandle(handle);
    if (!set) {
        errno = EIO;
        return -1;
    }
    return 0;
}

std::filesystem::path UserDataFolder()
{
    PWSTR path = nullptr;
    std::filesystem::path folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path)
        folder = std::filesystem::path(path) / L"Vellimar";
    ::CoTaskMemFree(path);
    return folder;
}

} // namespace vellimar::fileops
