// The platform layer under every raw read: a volume that can be read at byte offsets.
// Nothing here ever writes to a volume.
#pragma once

#include "volume/ReadFaults.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include "volume/Announcer.h"

#include <sys/types.h>
#endif

namespace vellimar {

class ReadAhead;

class RawDevice {
public:
    virtual ~RawDevice() = default;

    // Reads `count` bytes at byte `offset` into `buffer`. Returns whether the read succeeded. A
    // read that meets the end of the medium early still succeeds; the bytes it did not deliver are
    // left as they were (ReadSectors zero-fills the buffer first). A read that comes back short
    // anywhere else fails: its missing bytes must never pass for the card's contents.
    virtual bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) = 0;

    // Name of the file system found on the device by the platform's probe: "FAT" (FAT12/16),
    // "FAT32", "exFAT", "NTFS", another name, or empty when nothing was recognised.
    virtual std::string FileSystemName() = 0;

    // Size of the medium in bytes, or 0 when the platform cannot tell.
    virtual std::uint64_t SizeBytes() { return 0; }

    // The logical sector size the device reports (a block device), or 0 when it names none (an
    // image file): then the sector size is probed.
    virtual std::uint32_t LogicalSectorSize() { return 0; }

    // A hint that bytes [offset, offset + count) will be read soon: a device may start reading them
    // now, without waiting, so that the card stays busy while the scan works on what it read
    // before. Reads still go through ReadAt; a device that cannot do this ignores it.
    virtual void Prefetch(std::uint64_t /*offset*/, std::size_t /*count*/) {}

    // A hint that bytes [offset, offset + count) will hardly be read again: a block device's cache
    // of them may go now, a little at a time during the scan, rather than all at once when the
    // device is let go (the last close of a block device drops its whole cache, a pause of its own
    // after a card read in full). Reads still succeed; an image file keeps its cache.
    virtual void Release(std::uint64_t /*offset*/, std::uint64_t /*count*/) {}

    // After a failed ReadAt: whether it failed because the card itself is gone (the reader holds no
    // card, the device node went or names another device now) rather than because the card refused
    // those bytes. None when the device cannot tell; a long run of failures tells then.
    virtual CardGoneCause GoneCause() { return CardGoneCause::None; }
};

// A block device (/dev/sdb1) or a disk image file; on Windows a drive ("E:", "\\.\E:") or an image
// file (DeviceWin32.cpp). On Windows the device is opened read-only inside every read and closed
// again, and what Prefetch announces is read ahead by a thread of the device's own (ReadAhead), as
// the system does for announced bytes on Linux. On Linux the first read opens it read-only and the
// descriptor stays, while the path still names what it reads, until the device goes (the volume
// lets it go at the end of each scan): the last close of a block device drops its cache, so a
// descriptor per read would throw away what was read ahead. Once a block device failed a read, it
// is read around the system's cache (O_DIRECT) where it allows it, and nothing is read ahead: the
// cache would turn one failed read into a request for each of its pages and a retry, a failing
// card's seconds each, and a bad sector read ahead would be one more request at it. A healthy card
// keeps the cache and its read-ahead, and an image file the cache. A pulled card only makes reads
// fail either way, and the device tells that the card is gone (GoneCause).
class FileDevice final : public RawDevice {
public:
    explicit FileDevice(std::string path) : path_(std::move(path)) {}
    ~FileDevice() override;
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override;
    std::string FileSystemName() override;
    std::uint64_t SizeBytes() override;
    std::uint32_t LogicalSectorSize() override; // BLKSSZGET on a block device
    void Prefetch(std::uint64_t offset, std::size_t count) override;
#ifndef _WIN32
    void Release(std::uint64_t offset, std::uint64_t count) override;
    CardGoneCause GoneCause() override;
#endif
    const std::string& Path() const { return path_; }

private:
    std::string path_;
#ifndef _WIN32
    int ScanDescriptor(); // opened on first use; -1 when the device cannot be opened
    std::mutex openLock_;
    int fd_ = -1;
    int directFd_ = -1;               // the node opened with O_DIRECT (a block device that allows it)
    std::uint32_t directBlock_ = 512; // what direct reads are aligned to: the logical sector size
    bool directRefused_ = false;      // the device refused a direct read: reads go through the cache
    bool readFailed_ = false;         // from the first failed read on: direct reads, no read-ahead
    dev_t heldDevice_ = 0; // what fd_ reads
    ino_t heldInode_ = 0;
    bool nodeGone_ = false; // the path stopped naming what fd_ read: nothing is read any more
    int lastError_ = 0;     // errno of the last failed read
    std::unique_ptr<Announcer> announcer_; // tells the system what Prefetch announces to fd_
#else
    bool ReadDirect(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const;
    ReadAhead* Ahead(bool start); // started by the first Prefetch; nullptr before
    std::mutex aheadLock_;
    bool aheadTried_ = false;
    std::shared_ptr<ReadAhead> ahead_; // ends (its thread joined) before the rest of the device
#endif
};

#ifndef _WIN32
// A device read through a descriptor opened elsewhere: the system's disk service hands out the card
// read-only to a user who may not open its node. The device owns the descriptor and closes it when
// it goes; the volume keeps it for one scan, so the card is opened once per scan rather than once
// per read.
class FdDevice final : public RawDevice {
public:
    explicit FdDevice(int fd); // takes ownership of fd
    ~FdDevice() override;
    FdDevice(const FdDevice&) = delete;
    FdDevice& operator=(const FdDevice&) = delete;
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override;
    std::string FileSystemName() override;
    std::uint64_t SizeBytes() override;
    std::uint32_t LogicalSectorSize() override; // BLKSSZGET on a block device
    void Prefetch(std::uint64_t offset, std::size_t count) override;
    void Release(std::uint64_t offset, std::uint64_t count) override;
    CardGoneCause GoneCause() override;

private:
    int fd_;
    int lastError_ = 0;
    std::unique_ptr<Announcer> announcer_; // tells the system what Prefetch announces
};
#endif

// A volume held in memory (tests, fuzzing).
class MemoryDevice final : public RawDevice {
public:
    explicit MemoryDevice(std::vector<std::uint8_t> bytes, std::string fsName = {})
        : bytes_(std::move(bytes)), fsName_(std::move(fsName)) {}
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override;
    std::string FileSystemName() override { return fsName_; }
    std::uint64_t SizeBytes() override { return bytes_.size(); }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::string fsName_;
};

// Maps a drive path (what the drive list shows and DrivePath holds) to its device.
using DeviceOpener = std::function<std::shared_ptr<RawDevice>(const std::string& drivePath)>;

// The default opener: the drive path is a device node or an image file path (on Windows a drive
// such as "E:" or an image file path).
std::shared_ptr<RawDevice> OpenFileDevice(const std::string& drivePath);

// Why the device of `drivePath` cannot be opened for reading, in the system's words; empty when it can.
std::string DeviceOpenError(const std::string& drivePath);

#ifndef _WIN32
// Maps a blkid probe result (TYPE and VERSION) to the platform file-system name.
std::string FileSystemNameFromProbe(const std::string& type, const std::string& version);
#endif

} // namespace vellimar
