// The raw device on Windows: a drive ("E:", "E:\", "\\.\E:") is read through its volume handle,
// anything else is an image file. Both are opened with CreateFileW for reading, letting others keep
// reading and writing, inside each call, and read with ReadFile at a 64-bit offset given in the
// OVERLAPPED structure (the handle is not opened for asynchronous use).
//
// A volume handle only accepts reads whose offset and length are whole sectors, into a buffer
// aligned to the sector: every read of a drive goes through an aligned bounce buffer that covers
// the requested range rounded out to sectors, and only the requested bytes are copied out.
#include "volume/Device.h"
#include "volume/DeviceWin32.h"
#include "volume/ReadAhead.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <malloc.h>
#include <string>

namespace vellimar {

namespace {

// Largest piece handed to one ReadFile: a DWORD length, and a bounded bounce buffer.
constexpr std::size_t MaxPieceBytes = std::size_t{8} << 20;

// Alignment when the drive does not tell its sector size: a multiple of every sector size in use
// (512 to 4096 bytes), so aligned reads are whole sectors whatever the card's are.
constexpr std::uint32_t FallbackAlignment = 4096;

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle()
    {
        if (valid())
            ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

struct AlignedBuffer {
    AlignedBuffer(std::size_t bytes, std::size_t alignment)
        : data(static_cast<std::uint8_t*>(::_aligned_malloc(bytes, alignment)))
    {
    }
    ~AlignedBuffer() { ::_aligned_free(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::uint8_t* data;
};

Handle OpenForReading(const std::wstring& path)
{
    return Handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
}

// Reads up to `count` bytes at `offset`; returns the bytes delivered, or -1 when the read failed.
// Zero bytes delivered means the end of the medium or file.
std::int64_t ReadOnce(HANDLE h, std::uint64_t offset, std::uint8_t* buffer, DWORD count)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(h, buffer, count, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF)
            return 0;
        return -1;
    }
    return got;
}

// Sector size of a drive, or 0 when the drive does not tell.
std::uint32_t SectorSizeOf(HANDLE h)
{
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    if (::DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &returned,
                          nullptr) &&
        geometry.BytesPerSector >= 512 && geometry.BytesPerSector <= 65536 &&
        (geometry.BytesPerSector & (geometry.BytesPerSector - 1)) == 0)
        return geometry.BytesPerSector;
    return 0;
}

std::uint64_t SizeOfHandle(HANDLE h)
{
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if (::DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr) &&
        length.Length.QuadPart > 0)
        return static_cast<std::uint64_t>(length.Length.QuadPart);
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h, &size) && size.QuadPart > 0)
        return static_cast<std::uint64_t>(size.QuadPart);
    return 0;
}

// The end of the medium leaves the rest of the request as it was; a device that stops delivering
// before its end has failed (as on Linux).
bool ShortReadIsEnd(HANDLE h, std::uint64_t reachedOffset)
{
    const std::uint64_t size = SizeOfHandle(h);
    return size == 0 || reachedOffset >= size;
}

bool ReadUnaligned(HANDLE h, std::uint64_t offset, std::uint8_t* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const DWORD piece = static_cast<DWORD>(std::min(count - done, MaxPieceBytes));
        const std::int64_t got = ReadOnce(h, offset + done, buffer + done, piece);
        if (got < 0)
            return false;
        if (got == 0)
            return ShortReadIsEnd(h, offset + done);
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool ReadAligned(HANDLE h, std::uint32_t alignment, std::uint64_t offset, std::uint8_t* buffer, std::size_t count)
{
    const std::uint64_t size = SizeOfHandle(h);
    // As large as the request rounded out to sectors (a cluster's read takes no 8 MiB buffer).
    const std::size_t bounceBytes =
        count >= MaxPieceBytes ? MaxPieceBytes
                               : std::min(MaxPieceBytes, (count + 2 * std::size_t{alignment} - 1) / alignment * alignment);
    AlignedBuffer bounce(bounceBytes, alignment);
    if (!bounce.data)
        return false;
    std::size_t done = 0;
    while (done < count) {
        const std::uint64_t want = offset + done;
        const std::uint64_t start = want - want % alignment; // aligned down
        const std::size_t lead = static_cast<std::size_t>(want - start);
        std::size_t span = std::min(count - done + lead, bounceBytes);
        span = (span + alignment - 1) / alignment * alignment; // aligned up
        if (span > bounceBytes)
            span -= alignment;
        if (size != 0) {
            if (start >= size)
                return true; // past the end: nothing delivered, like a short read
            // Never ask beyond the end of the medium: its size is a whole number of sectors.
            span = static_cast<std::size_t>(std::min<std::uint64_t>(span, size - start));
        }
        const std::int64_t got = ReadOnce(h, start, bounce.data, static_cast<DWORD>(span));
        if (got < 0)
            return false;
        if (static_cast<std::size_t>(got) <= lead)
            return ShortReadIsEnd(h, want);
        const std::size_t useful = std::min(static_cast<std::size_t>(got) - lead, count - done);
        std::memcpy(buffer + done, bounce.data + lead, useful);
        done += useful;
        if (static_cast<std::size_t>(got) < span && done < count)
            return ShortReadIsEnd(h, offset + done);
    }
    return true;
}

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

} // namespace

std::string FatNameOfBootSector(const std::uint8_t* sector, std::size_t size)
{
    if (size < 512 || sector[510] != 0x55 || sector[511] != 0xAA)
        return {};
    if (std::memcmp(sector + 82, "FAT32   ", 8) == 0)
        return "FAT32";
    if (std::memcmp(sector + 54, "FAT12   ", 8) == 0 || std::memcmp(sector + 54, "FAT16   ", 8) == 0 ||
        std::memcmp(sector + 54, "FAT     ", 8) == 0)
        return "FAT";
    return {};
}

std::wstring WideFromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

char DriveLetterOf(const std::string& drivePath)
{
    std::string p = drivePath;
    if (p.rfind("\\\\.\\", 0) == 0 || p.rfind("\\\\?\\", 0) == 0)
        p = p.substr(4);
    if (p.size() == 3 && (p[2] == '\\' || p[2] == '/'))
        p.pop_back();
    if (p.size() == 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))
        return static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    return 0;
}

std::wstring RawPathOf(const std::string& drivePath)
{
    const char letter = DriveLetterOf(drivePath);
    if (letter)
        return std::wstring(L"\\\\.\\") + static_cast<wchar_t>(letter) + L":";
    return WideFromUtf8(drivePath);
}

FileDevice::~FileDevice() = default;

bool FileDevice::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)
{
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    if (count == 0)
        return true;
    if (ReadAhead* ahead = Ahead(false))
        return ahead->Read(offset, buffer, count);
    return ReadDirect(offset, buffer, count);
}

ReadAhead* FileDevice::Ahead(bool start)
{
    const std::lock_guard<std::mutex> hold(aheadLock_);
    if (!ahead_ && start && !aheadTried_) {
        aheadTried_ = true;
        // Nothing past the medium's end is read ahead; a medium that tells no size gets none.
        const std::uint64_t size = SizeBytes();
        if (size > 0)
            ahead_ = std::make_shared<ReadAhead>(
                [this](std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
                    return ReadDirect(offset, buffer, count);
                },
                size);
    }
    return ahead_.get();
}

void FileDevice::Prefetch(std::uint64_t offset, std::size_t count)
{
    if (ReadAhead* ahead = Ahead(true))
        ahead->Announce(offset, count);
}

bool FileDevice::ReadDirect(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const
{
    Handle h = OpenForReading(RawPathOf(path_));
    if (!h.valid())
        return false;
    if (!DriveLetterOf(path_))
        return ReadUnaligned(h.get(), offset, buffer, count);
    const std::uint32_t sector = SectorSizeOf(h.get());
    return ReadAligned(h.get(), sector ? sector : FallbackAlignment, offset, buffer, count);
}

std::string FileDevice::FileSystemName()
{
    // An image file has no mounted file system to ask: the volume's own boot-sector check decides.
    const char letter = DriveLetterOf(path_);
    if (!letter)
        return {};
    const std::wstring root = std::wstring(1, static_cast<wchar_t>(letter)) + L":\\";
    wchar_t name[MAX_PATH + 1] = {};
    std::string system;
    if (::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
        system = Utf8(name);
    if (system == "FAT" || system == "FAT32")
        return system;
    // The system may name a file system other than the one the card's boot sector describes (Wine
    // reports the file system of the folder a drive is mounted on); the boot sector, read through
    // the same raw handle, is what every later read relies on.
    std::uint8_t boot[4096] = {};
    if (ReadAt(0, boot, sizeof boot)) {
        const std::string fromBoot = FatNameOfBootSector(boot, sizeof boot);
        if (!fromBoot.empty())
            return fromBoot;
    }
    return system;
}

std::uint64_t FileDevice::SizeBytes()
{
    Handle h = OpenForReading(RawPathOf(path_));
    return h.valid() ? SizeOfHandle(h.get()) : 0;
}

std::uint32_t FileDevice::LogicalSectorSize()
{
    // A drive tells its sector size; an image file has none (the volume probes it).
    if (!DriveLetterOf(path_))
        return 0;
    Handle h = OpenForReading(RawPathOf(path_));
    return h.valid() ? SectorSizeOf(h.get()) : 0;
}

std::shared_ptr<RawDevice> OpenFileDevice(const std::string& drivePath)
{
    return std::make_shared<FileDevice>(drivePath);
}

std::string DeviceOpenError(const std::string& drivePath)
{
    Handle h = OpenForReading(RawPathOf(drivePath));
    if (h.valid())
        return {};
    const DWORD error = ::GetLastError();
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
    if (text)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.pop_back();
    if (message.empty())
        return "error " + std::to_string(error);
    return Utf8(message);
}

} // namespace vellimar
