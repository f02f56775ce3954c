#include "filesystems/BootSearch.h"

#include "filesystems/Volume.h"
#include "filesystems/exfat/ExFat.h"
#include "filesystems/fat/FatLayout.h"
#include "volume/Bytes.h"

#include <algorithm>

namespace vellimar {

namespace {

using namespace fat;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t ChunkBytes = MiB;
// exFAT's boot region: boot sector, 8 extended sectors, OEM and reserved sectors, checksum sector.
constexpr int ExFatRegionSectors = 12;
constexpr int ExFatBackupSector = 12;

bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool ReadBytes(const ReadMedium& read, std::int64_t offset, std::size_t count, std::vector<std::uint8_t>& out)
{
    out.assign(count, 0);
    return offset >= 0 && read(static_cast<std::uint64_t>(offset), out.data(), count);
}

// The first entries of a FAT: the media byte, then all ones (FAT32: in the low 28 bits).
bool FatTableAt(const ReadMedium& read, std::int64_t offset, std::uint8_t type, std::uint8_t media)
{
    std::vector<std::uint8_t> b;
    if (!ReadBytes(read, offset, 8, b) || b[0] != media || b[1] != 0xFF || b[2] != 0xFF)
        return false;
    return type != FsFat32 || (b[3] & 0x0F) == 0x0F;
}

bool ExFatTableAt(const ReadMedium& read, std::int64_t offset)
{
    std::vector<std::uint8_t> b;
    return ReadBytes(read, offset, 8, b) && bytes::Le32(b.data()) == 0xFFFFFFF8u && bytes::Le32(b.data() + 4) == 0xFFFFFFFFu;
}

// A FAT volume at `volume` whose boot sector is `b`: its first FAT lies where the sector says.
bool FatConfirmed(const ReadMedium& read, std::int64_t volume, const std::uint8_t* b)
{
    const std::uint8_t type = FatBootType(b, 512);
    return type != 0 && FatTableAt(read, volume + std::int64_t{bytes::Le16(b + BPB_RsvdSecCnt)} * bytes::Le16(b + BPB_BytsPerSec),
                                   type, b[21]);
}

class Search {
public:
    Search(const ReadMedium& read, std::uint64_t areaBytes) : read_(read), areaBytes_(areaBytes) {}

    // A volume whose boot sector, or one of its copies, lies at `at`; `fixed`: a place where a
    // volume is expected, so that a sound copy counts without its table.
    bool TryAt(std::int64_t at, bool fixed, std::int64_t volumeAtCopy, FoundBoot& found)
    {
        if (at < 0 || (areaBytes_ != 0 && static_cast<std::uint64_t>(at) + 512 > areaBytes_))
            return false;
        std::vector<std::uint8_t> b;
        if (!ReadBytes(read_, at, 512, b) || b[510] != 0x55 || b[511] != 0xAA)
            return false;
        if (const std::uint8_t type = FatBootType(b.data(), b.size()))
            return TryFat(at, type, fixed, volumeAtCopy, found);
        exfat::BootSector boot;
        if (exfat::ParseBootSector(b.data(), b.size(), boot))
            return TryExFat(at, boot, fixed, volumeAtCopy, found);
        return false;
    }

private:
    bool TryFat(std::int64_t at, std::uint8_t type, bool fixed, std::int64_t volumeAtCopy, FoundBoot& found)
    {
        // The whole sector, as large as the boot sector says (FatBootType bounds it to 4096).
        std::vector<std::uint8_t> b;
        if (!ReadBytes(read_, at, 512, b))
            return false;
        const std::int64_t size = bytes::Le16(b.data() + BPB_BytsPerSec);
        if (!ReadBytes(read_, at, static_cast<std::size_t>(size), b))
            return false;
        // As the volume's own boot sector.
        if (volumeAtCopy < 0 && FatConfirmed(read_, at, b.data())) {
            found = {type, at, at == 0 ? BootSectorFound::SectorZero : BootSectorFound::Searched, {}};
            return true;
        }
        // As FAT32's copy: the volume starts where the copy's own field (else sector 6) says.
        if (type != FsFat32)
            return false;
        std::int64_t backup = bytes::Le16(b.data() + BPB_BkBootSec);
        if (backup <= 0 || backup >= 32)
            backup = DefaultBackupBootSector;
        const std::int64_t volume = at - backup * size;
        if (volume < 0 || (volumeAtCopy >= 0 && volume != volumeAtCopy))
            return false;
        if (!(fixed && volume == 0) && !FatConfirmed(read_, volume, b.data()))
            return false;
        found = {type, volume, BootSectorFound::Fat32Backup, b};
        return true;
    }

    bool TryExFat(std::int64_t at, const exfat::BootSector& boot, bool fixed, std::int64_t volumeAtCopy, FoundBoot& found)
    {
        const std::int64_t size = boot.SectorBytes();
        std::vector<std::uint8_t> region;
        if (!ReadBytes(read_, at, static_cast<std::size_t>(size * ExFatRegionSectors), region) ||
            !ExFatRegionSound(region.data(), region.size(), size))
            return false;
        if (volumeAtCopy < 0 && (fixed || ExFatTableAt(read_, at + boot.FatOffset * size))) {
            found = {FsExFat, at, at == 0 ? BootSectorFound::SectorZero : BootSectorFound::Searched, {}};
            return true;
        }
        const std::int64_t volume = at - ExFatBackupSector * size;
        if (volume < 0 || (volumeAtCopy >= 0 && volume != volumeAtCopy))
            return false;
        if (!(fixed && volumeAtCopy >= 0) && !ExFatTableAt(read_, volume + boot.FatOffset * size))
            return false;
        region.resize(static_cast<std::size_t>(size));
        found = {FsExFat, volume, BootSectorFound::ExFatBackup, region};
        return true;
    }

    const ReadMedium& read_;
    std::uint64_t areaBytes_;
};

} // namespace

std::uint8_t FatBootType(const std::uint8_t* b, std::size_t size)
{
    if (size < 512 || b[510] != 0x55 || b[511] != 0xAA || (b[0] != 0xEB && b[0] != 0xE9))
        return 0;
    const std::uint32_t bps = bytes::Le16(b + BPB_BytsPerSec);
    const std::uint32_t spc = b[BPB_SecPerClus];
    const std::uint32_t reserved = bytes::Le16(b + BPB_RsvdSecCnt);
    const std::uint32_t fats = b[BPB_NumFATs];
    const std::uint8_t media = b[21];
    if (bps < 512 || bps > 4096 || !IsPowerOfTwo(bps) || !IsPowerOfTwo(spc) || spc > 128 ||
        static_cast<std::int64_t>(bps) * spc > MaxClusterBytes || reserved == 0 || fats < 1 || fats > 2 ||
        (media != 0xF0 && media < 0xF8))
        return 0;
    const std::uint32_t rootEntries = bytes::Le16(b + BPB_RootEntCnt);
    const std::uint64_t total = bytes::Le16(b + BPB_TotSec16) != 0 ? bytes::Le16(b + BPB_TotSec16) : bytes::Le32(b + BPB_TotSec32);
    const std::uint32_t fat16 = bytes::Le16(b + BPB_FATSz16);
    const std::uint32_t fat32 = bytes::Le32(b + BPB_FATSz32);
    if (fat16 == 0) {
        if (fat32 == 0 || rootEntries != 0 || bytes::Le32(b + BPB_TotSec32) == 0 ||
            reserved + std::uint64_t{fats} * fat32 >= bytes::Le32(b + BPB_TotSec32))
            return 0;
        return FsFat32;
    }
    if (rootEntries == 0 || total == 0 || reserved + std::uint64_t{fats} * fat16 >= total)
        return 0;
    return FsFat16;
}

bool ExFatRegionSound(const std::uint8_t* region, std::size_t size, std::int64_t sectorBytes)
{
    if (sectorBytes < 512 || sectorBytes > 4096 || size < static_cast<std::size_t>(sectorBytes) * ExFatRegionSectors)
        return false;
    exfat::BootSector boot;
    if (!exfat::ParseBootSector(region, static_cast<std::size_t>(sectorBytes), boot) || boot.SectorBytes() != sectorBytes)
        return false;
    // The checksum of the 11 sectors, leaving out the volume flags and the percentage in use.
    std::uint32_t sum = 0;
    const std::size_t bytes = static_cast<std::size_t>(sectorBytes) * 11;
    for (std::size_t i = 0; i < bytes; ++i) {
        if (i == 106 || i == 107 || i == 112)
            continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
    }
    const std::uint8_t* check = region + bytes;
    for (std::int64_t i = 0; i < sectorBytes; i += 4)
        if (bytes::Le32(check + i) != sum)
            return false;
    return true;
}

std::vector<std::uint64_t> UsualVolumeStarts()
{
    // The first track of the old formatters (32 or 63 sectors, 128 on some cameras), the first
    // cylinder of 255 heads, then 1, 4, 8 and 16 MiB: the erase-block alignments cards are
    // formatted with.
    return {32 * 512, 63 * 512, 128 * 512, 16065 * 512, 1 * MiB, 4 * MiB, 8 * MiB, 16 * MiB};
}

FoundBoot SearchBootSector(const ReadMedium& read, std::uint64_t areaBytes, const std::vector<std::uint64_t>& starts)
{
    Search search(read, areaBytes);
    FoundBoot found;
    std::vector<std::uint64_t> places{0};
    for (const std::vector<std::uint64_t>& list : {starts, UsualVolumeStarts()})
        for (const std::uint64_t s : list)
            if (s % 512 == 0 && s < (std::uint64_t{1} << 50) && std::find(places.begin(), places.end(), s) == places.end())
                places.push_back(s);

    // Where a volume is expected: its own boot sector (away from the area's start), else its copies.
    for (const std::uint64_t place : places) {
        const auto v = static_cast<std::int64_t>(place);
        if (v != 0 && search.TryAt(v, true, -1, found))
            return found;
        for (const std::int64_t size : {512, 1024, 2048, 4096}) {
            if (search.TryAt(v + DefaultBackupBootSector * size, true, v, found) ||
                search.TryAt(v + ExFatBackupSector * size, true, v, found))
                return found;
        }
    }

    // Then every sector of the first SearchBytes, a chunk at a time.
    const std::uint64_t end = areaBytes == 0 ? SearchBytes : std::min(areaBytes, SearchBytes);
    std::vector<std::uint8_t> chunk(ChunkBytes, 0);
    for (std::uint64_t from = 0; from < end; from += ChunkBytes) {
        const std::size_t n = static_cast<std::size_t>(std::min(ChunkBytes, end - from));
        std::fill(chunk.begin(), chunk.end(), 0);
        if (!read(from, chunk.data(), n))
            continue;
        for (std::size_t at = 0; at + 512 <= n; at += 512) {
            // The area's own first sector was read before the search, and found wanting.
            if (from + at == 0 || chunk[at + 510] != 0x55 || chunk[at + 511] != 0xAA)
                continue;
            if (search.TryAt(static_cast<std::int64_t>(from + at), false, -1, found))
                return found;
        }
    }
    return {};
}

} // namespace vellimar
