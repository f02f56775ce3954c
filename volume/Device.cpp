#include "volume/Device.h"

#include "volume/Announcer.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellimar {

namespace {

std::uint64_t SizeOf(int fd)
{
    std::uint64_t size = 0;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (S_ISBLK(st.st_mode)) {
            if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
                size = 0;
        } else if (S_ISREG(st.st_mode)) {
            size = static_cast<std::uint64_t>(st.st_size);
        }
    }
    return size;
}

// `error` receives errno of a failed read (0 for a short one).
bool ReadFully(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t count, int& error)
{
    error = 0;
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        if (n == 0) {
            // The end of the medium leaves the rest zero; a device that stops delivering before
            // its end has failed.
            const std::uint64_t size = SizeOf(fd);
            return size == 0 || offset + done >= size;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The system reads ahead of what a descriptor reads, by up to a few MiB on a loop device. A scan
// reads scattered clusters and says itself what comes next (Prefetch): what the system would read
// past the end of a photo's run would only make the card serve bytes nobody asked for.
int OpenForScanReads(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return fd;
}

// Lets the system drop its cache of a block device's range; an image file's pages stay.
void AdviseDone(int fd, std::uint64_t offset, std::uint64_t count)
{
    struct stat st {};
    if (count == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) - count || ::fstat(fd, &st) != 0 ||
        !S_ISBLK(st.st_mode))
        return;
    ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(count), POSIX_FADV_DONTNEED);
}

// BLKSSZGET on a block device; 0 for anything else.
std::uint32_t LogicalSectorSizeOf(int fd)
{
    int size = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0)
        return 0;
    return static_cast<std::uint32_t>(size);
}

// Direct reads land in memory aligned to this (a page: what every block device takes).
constexpr std::size_t DirectMemoryAlign = 4096;

// Reads `count` bytes at `offset` through a descriptor opened with O_DIRECT, whose offsets, sizes
// and memory must be aligned to `block`: an unaligned read goes through an aligned buffer of its own.
bool ReadAligned(int fd, std::uint32_t block, std::uint64_t offset, std::uint8_t* buffer, std::size_t count,
                 int& error)
{
    const std::uint64_t b = block;
    const std::uint64_t first = offset / b * b;
    if (count > UINT64_MAX - offset - b)
        return false;
    const std::uint64_t end = (offset + count + b - 1) / b * b;
    if (first == offset && end == offset + count && reinterpret_cast<std::uintptr_t>(buffer) % DirectMemoryAlign == 0)
        return ReadFully(fd, offset, buffer, count, error);
    const std::size_t bytes = static_cast<std::size_t>(end - first);
    const std::size_t room = (bytes + DirectMemoryAlign - 1) / DirectMemoryAlign * DirectMemoryAlign;
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> aligned(
        static_cast<std::uint8_t*>(std::aligned_alloc(DirectMemoryAlign, room)), &std::free);
    if (!aligned) {
        error = ENOMEM;
        return false;
    }
    std::memset(aligned.get(), 0, bytes); // past the medium's end stays zero
    if (!ReadFully(fd, first, aligned.get(), bytes, error))
        return false;
    std::memcpy(buffer, aligned.get() + (offset - first), count);
    return true;
}

// What a failed read's errno says of the card.
CardGoneCause GoneCauseOf(int error)
{
    switch (error) {
    case ENOMEDIUM:
        return CardGoneCause::NoMedium;
    case ENODEV:
    case ENXIO:
        return CardGoneCause::NodeGone;
    default:
        return CardGoneCause::None;
    }
}

} // namespace

FileDevice::~FileDevice()
{
    announcer_.reset(); // before the descriptor it tells of goes
    if (fd_ >= 0)
        ::close(fd_);
    if (directFd_ >= 0)
        ::close(directFd_);
}

int FileDevice::ScanDescriptor()
{
    // Read-only: others may keep using the device. The path must still name what the descriptor
    // reads: a pulled card's node goes away, and from then on the device reads nothing, even where
    // the path comes back naming a card again (it is opened anew by the next scan); a device that
    // could not be opened at all is tried again at the next read.
    const std::lock_guard<std::mutex> lock(openLock_);
    if (nodeGone_)
        return -1;
    struct stat named {};
    const bool there = ::stat(path_.c_str(), &named) == 0;
    // What a descriptor reads never changes: it is noted once, when it is opened.
    if (fd_ >= 0 && (!there || heldDevice_ != named.st_dev || heldInode_ != named.st_ino)) {
        nodeGone_ = true;
        return -1;
    }
    if (fd_ < 0 && there) {
        fd_ = OpenForScanReads(path_.c_str());
        struct stat held {};
        if (fd_ >= 0 && ::fstat(fd_, &held) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        heldDevice_ = held.st_dev;
        heldInode_ = held.st_ino;
        if (fd_ >= 0)
            announcer_ = std::make_unique<Announcer>(fd_);
        if (fd_ >= 0 && S_ISBLK(held.st_mode)) {
            directFd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
            const std::uint32_t logical = LogicalSectorSizeOf(fd_);
            directBlock_ = logical >= 512 && logical <= 65536 ? logical : 512;
        }
    }
    return fd_;
}

bool FileDevice::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)
{
    int fd = ScanDescriptor();
    int direct = -1;
    std::uint32_t block = 512;
    {
        const std::lock_guard<std::mutex> lock(openLock_);
        lastError_ = 0;
        if (fd < 0)
            return false;
        // Around the cache from the first failed read on.
        if (readFailed_ && !directRefused_)
            direct = directFd_;
        block = directBlock_;
    }
    int error = 0;
    bool good = false;
    if (direct >= 0 && count > 0) {
        good = ReadAligned(direct, block, offset, buffer, count, error);
        if (!good && error == EINVAL) {
            // The device refuses reads around the cache after all: they go through it.
            const std::lock_guard<std::mutex> lock(openLock_);
            directRefused_ = true;
            direct = -1;
        }
    } else {
        direct = -1;
    }
    if (direct < 0)
        good = ReadFully(fd, offset, buffer, count, error);
    if (!good) {
        Announcer* announcer = nullptr;
        {
            const std::lock_guard<std::mutex> lock(openLock_);
            lastError_ = error;
            readFailed_ = true;
            announcer = announcer_.get();
        }
        // What was announced before is not read ahead either.
        if (announcer)
            announcer->Clear();
    }
    return good;
}

CardGoneCause FileDevice::GoneCause()
{
    const std::lock_guard<std::mutex> lock(openLock_);
    return nodeGone_ ? CardGoneCause::NodeGone : GoneCauseOf(lastError_);
}

void FileDevice::Prefetch(std::uint64_t offset, std::size_t count)
{
    // A hint goes to the descriptor the reads use without asking again whether the path still
    // names it (a stat for every hint): the next read asks, and a hint to a card that went only
    // reads what nobody takes. A card that failed a read gets none: a bad sector read ahead would
    // be one more request at it, and the reads go around the cache from then on.
    int fd = -1;
    {
        const std::lock_guard<std::mutex> lock(openLock_);
        if (readFailed_)
            return;
        fd = fd_;
    }
    if (fd < 0)
        fd = ScanDescriptor();
    Announcer* announcer = nullptr;
    {
        const std::lock_guard<std::mutex> lock(openLock_);
        if (fd >= 0 && !readFailed_)
            announcer = announcer_.get();
    }
    if (announcer)
        announcer->Announce(offset, count);
}

void FileDevice::Release(std::uint64_t offset, std::uint64_t count)
{
    int fd = -1;
    Announcer* announcer = nullptr;
    {
        const std::lock_guard<std::mutex> lock(openLock_);
        fd = fd_;
        announcer = announcer_.get();
    }
    if (announcer)
        announcer->Release(offset, count);
    else if (fd >= 0)
        AdviseDone(fd, offset, count);
}

std::string FileSystemNameFromProbe(const std::string& type, const std::string& version)
{
    if (type == "vfat") {
        if (version == "FAT32")
            return "FAT32";
        return "FAT"; // FAT12 and FAT16
    }
    if (type == "ntfs")
        return "NTFS";
    if (type == "exfat")
        return "exFAT";
    return type;
}

namespace {

// The file-system name a prepared probe finds; frees the probe.
std::string ProbeFileSystemName(blkid_probe pr)
{
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    std::string type;
    std::string version;
    if (blkid_do_safeprobe(pr) == 0) {
        const char* value = nullptr;
        if (blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0 && value)
            type = value;
        value = nullptr;
        if (blkid_probe_lookup_value(pr, "VERSION", &value, nullptr) == 0 && value)
            version = value;
    }
    blkid_free_probe(pr);
    if (type.empty())
        return {};
    return FileSystemNameFromProbe(type, version);
}

} // namespace

std::string FileSystemNameOf(const std::string& path);

std::string FileSystemNameOf(const std::string& path)
{
    blkid_probe pr = blkid_new_probe_from_filename(path.c_str());
    if (!pr)
        return {};
    return ProbeFileSystemName(pr);
}

std::string FileDevice::FileSystemName()
{
    return FileSystemNameOf(path_);
}

std::uint64_t FileDevice::SizeBytes()
{
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const std::uint64_t size = SizeOf(fd);
    ::close(fd);
    return size;
}

std::uint32_t FileDevice::LogicalSectorSize()
{
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const std::uint32_t size = LogicalSectorSizeOf(fd);
    ::close(fd);
    return size;
}

std::shared_ptr<RawDevice> OpenFileDevice(const std::string& drivePath)
{
    return std::make_shared<FileDevice>(drivePath);
}

FdDevice::FdDevice(int fd) : fd_(fd)
{
    if (fd_ >= 0) {
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM); // as OpenForScanReads
        announcer_ = std::make_unique<Announcer>(fd_);
    }
}

void FdDevice::Prefetch(std::uint64_t offset, std::size_t count)
{
    if (announcer_)
        announcer_->Announce(offset, count);
}

void FdDevice::Release(std::uint64_t offset, std::uint64_t count)
{
    if (announcer_)
        announcer_->Release(offset, count);
    else if (fd_ >= 0)
        AdviseDone(fd_, offset, count);
}

FdDevice::~FdDevice()
{
    announcer_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

bool FdDevice::ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)
{
    return fd_ >= 0 && ReadFully(fd_, offset, buffer, count, lastError_);
}

CardGoneCause FdDevice::GoneCause() { return GoneCauseOf(lastError_); }

std::string FdDevice::FileSystemName()
{
    if (fd_ < 0)
        return {};
    blkid_probe pr = blkid_new_probe();
    if (!pr)
        return {};
    if (blkid_probe_set_device(pr, fd_, 0, 0) != 0) {
        blkid_free_probe(pr);
        return {};
    }
    return ProbeFileSystemName(pr);
}

std::uint32_t FdDevice::LogicalSectorSize()
{
    return fd_ >= 0 ? LogicalSectorSizeOf(fd_) : 0;
}

std::uint64_t FdDevice::SizeBytes()
{
    return fd_ >= 0 ? SizeOf(fd_) : 0;
}

std::string DeviceOpenError(const std::string& drivePath)
{
    const int fd = ::open(drivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    ::close(fd);
    return {};
}

} // namespace vellimar
