/*
 * Decodes one exFAT entry set from raw directory bytes, live or deleted. The set's shape is
 * verified first, since later reads rely on the entry count fitting the buffer; then the name is
 * gathered, and the checksum and name hash are recomputed and compared with the stored ones. A
 * wrong checksum is reported in the status, while a wrong name hash shows only in the result's
 * flags.
 */
#include "filesystems/exfat/ExFatEntries.h"

#include "filesystems/Names.h"
#include "volume/Bytes.h"

#include <vector>

namespace vellimar::exfat {

std::uint16_t SetChecksum(const std::uint8_t* set, std::size_t count, bool asInUse)
{
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < count * EntryBytes; ++i) {
        if (i == FileSetChecksum || i == FileSetChecksum + 1)
            continue;
        std::uint8_t byte = set[i];
        // Only byte 0 of each 32-byte entry holds the type, so only there is the bit restored.
        if (asInUse && i % EntryBytes == 0)
            byte |= InUseBit;
        // Rotates the 16-bit sum right by one, then adds the byte: a sum of 0x0001 and byte 0x85
        // give 0x8085.
        sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + byte);
    }
    return sum;
}

std::uint16_t NameHash(const std::u16string& units, bool& known)
{
    known = true;
    std::uint16_t hash = 0;
    for (char16_t u : units) {
        // Lower case lies 0x20 above upper case in both ranges; 0xF7 is the division sign and has
        // no case. The upper case of 0xFF is 0x178, past Latin-1 yet still known.
        if (u >= 'a' && u <= 'z')
            u = static_cast<char16_t>(u - 0x20);
        else if (u >= 0xE0 && u <= 0xFE && u != 0xF7)
            u = static_cast<char16_t>(u - 0x20);
        else if (u == 0xFF)
            u = 0x178;
        else if (u > 0xFF)
            known = false;
        // Low byte first, the order in which the name is stored on disk.
        for (const std::uint8_t byte : {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)})
            hash = static_cast<std::uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + byte);
    }
    return hash;
}

std::optional<Timestamp> LastModified(const std::uint8_t* e)
{
    const std::uint32_t packed = bytes::Le32(e + FileLastModified);
    std::optional<Timestamp> time = PackedTimestamp(static_cast<std::uint16_t>(packed >> 16),
                                                    static_cast<std::uint16_t>(packed & 0xFFFF), e[FileLastModified10ms]);
    const std::uint8_t offset = e[FileLastModifiedUtcOffset];
    if (time && (offset & 0x80)) {
        // Seven bits, two's complement, in quarter hours: -48 (UTC-12:00) to +56 (UTC+14:00).
        const int quarters = (offset & 0x40) ? (offset & 0x7F) - 0x80 : (offset & 0x7F);
        time->UtcOffsetMinutes = quarters * 15;
        // A refused offset discards the whole time, not just the offset.
        if (!IsValidTimestamp(*time))
            return std::nullopt;
    }
    return time;
}

SetStatus ReadEntrySet(const std::uint8_t* e, std::size_t available, EntrySet& out)
{
    if (available < EntryBytes || (e[0] | InUseBit) != TypeFile)
        return SetStatus::NotASet;
    const bool deleted = (e[0] & InUseBit) == 0;
    const std::size_t secondaries = e[FileSecondaryCount];
    // The stream, up to 17 name entries and any vendor entries after them (a one-byte count).
    if (secondaries < 2 || (1 + secondaries) * EntryBytes > available)
        return SetStatus::Malformed;
    // Every entry of the set is live in a live set and deleted in a deleted one.
    for (std::size_t i = 1; i <= secondaries; ++i) {
        const std::uint8_t type = e[i * EntryBytes];
        if ((type & InUseBit) != (deleted ? 0 : InUseBit) || (type & 0x40) == 0)
            return SetStatus::Malformed; // not a secondary entry
    }
    const std::uint8_t* stream = e + EntryBytes;
    if ((stream[0] | InUseBit) != TypeStream)
        return SetStatus::Malformed;
    const std::size_t nameLength = stream[StreamNameLength];
    // Rounds up: 15 units take one entry, 16 take two. One secondary is the stream, hence the
    // limit of secondaries - 1 below, which also keeps the name reads inside the set.
    const std::size_t nameEntries = (nameLength + NameUnitsPerEntry - 1) / NameUnitsPerEntry;
    if (nameLength == 0 || nameEntries > secondaries - 1)
        return SetStatus::Malformed;
    std::u16string units;
    units.reserve(nameLength);
    for (std::size_t k = 0; k < nameEntries; ++k) {
        const std::uint8_t* n = e + (2 + k) * EntryBytes;
        if ((n[0] | InUseBit) != TypeFileName)
            return SetStatus::Malformed;
        // The last entry may be partly used, so the copy stops at nameLength.
        for (std::size_t u = 0; u < NameUnitsPerEntry && units.size() < nameLength; ++u)
            units.push_back(static_cast<char16_t>(bytes::Le16(n + NameOffset + 2 * u)));
    }

    const std::uint16_t stored = static_cast<std::uint16_t>(bytes::Le16(e + FileSetChecksum));
    const bool sumMatches = SetChecksum(e, 1 + secondaries, deleted) == stored;

    EntrySet s;
    s.Name = Utf16ToUtf8(std::vector<std::uint16_t>(units.begin(), units.end()));
    const std::uint16_t hash = NameHash(units, s.NameHashChecked);
    s.NameHashMatches = s.NameHashChecked && hash == bytes::Le16(stream + StreamNameHash);
    s.Deleted = deleted;
    s.Directory = (bytes::Le16(e + FileAttributes) & AttrDirectory) != 0;
    s.NoFatChain = (stream[StreamFlags] & FlagNoFatChain) != 0;
    s.FirstCluster = bytes::Le32(stream + StreamFirstCluster);
    s.DataLength = bytes::Le64(stream + StreamDataLength);
    s.Entries = 1 + secondaries;
    s.Modified = LastModified(e);
    // Filled in for a bad checksum too; the earlier returns leave the caller's object untouched.
    out = s;
    return sumMatches ? SetStatus::Whole : SetStatus::BadChecksum;
}

} // namespace vellimar::exfat
