// exFAT directory entry sets: a File entry (0x85), its Stream Extension (0xC0) and File Name
// entries (0xC1); deleted sets carry the same types with the in-use bit cleared (0x05, 0x40, 0x41).
// Pure functions over bytes; nothing here reads the disk.
#pragma once

#include <cstddef>
#include "volume/Timestamp.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vellimar::exfat {

constexpr std::size_t EntryBytes = 32;
constexpr std::uint8_t InUseBit = 0x80;
constexpr std::uint8_t TypeFile = 0x85;
constexpr std::uint8_t TypeStream = 0xC0;
constexpr std::uint8_t TypeFileName = 0xC1;

// File entry fields.
constexpr std::size_t FileSecondaryCount = 1;
constexpr std::size_t FileSetChecksum = 2; // 16 bits
constexpr std::size_t FileAttributes = 4;  // 16 bits
constexpr std::uint16_t AttrDirectory = 0x10;
constexpr std::size_t FileLastModified = 12;          // 32 bits: packed time (low half), date (high half)
constexpr std::size_t FileLastModified10ms = 21;      // 0 to 199
constexpr std::size_t FileLastModifiedUtcOffset = 24; // bit 7: valid; bits 0-6: signed quarter hours
// Stream Extension fields.
constexpr std::size_t StreamFlags = 1;     // bit 0 allocation possible, bit 1 NoFatChain
constexpr std::uint8_t FlagNoFatChain = 0x02;
constexpr std::size_t StreamNameLength = 3;
constexpr std::size_t StreamNameHash = 4; // 16 bits, over the name in upper case
constexpr std::size_t StreamValidDataLength = 8; // 64 bits
constexpr std::size_t StreamFirstCluster = 20;
constexpr std::size_t StreamDataLength = 24;     // 64 bits
// File Name entries: 15 UTF-16 units from byte 2.
constexpr std::size_t NameUnitsPerEntry = 15;
constexpr std::size_t NameOffset = 2;
constexpr std::size_t MaxNameUnits = 255;

// One file or folder as its entry set describes it.
struct EntrySet {
    std::string Name;              // UTF-8
    bool Deleted = false;          // the in-use bits are clear
    bool Directory = false;
    bool NoFatChain = false;       // the data is one run of clusters
    std::uint32_t FirstCluster = 0;
    std::uint64_t DataLength = 0;
    std::size_t Entries = 0;       // entries the set takes, the File entry included
    // The stream's name hash was checked (every unit of the name has its upper case known here:
    // ASCII and Latin-1) and it matches; a name of other letters leaves it unchecked.
    bool NameHashChecked = false;
    bool NameHashMatches = false;
    std::optional<Timestamp> Modified; // with its UTC offset where the set records one
};

// The last-modified time of a File entry, with its 10 ms count and, where its valid bit is set,
// its UTC offset; nothing when the packed fields name no moment.
std::optional<Timestamp> LastModified(const std::uint8_t* fileEntry);

// What a set at some offset is.
enum class SetStatus {
    NotASet,     // not a File entry (live or deleted)
    Whole,       // a well-formed set whose checksum matches
    BadChecksum, // the entries are there, the checksum does not match them
    Malformed,   // too few entries, missing stream or name entries, a name of no length
};

// The checksum of `count` entries from `set`, the File entry's own checksum field left out. With
// `asInUse` every entry's type is counted with its in-use bit set, as it was when the set was
// written (a deleted set is checked that way).
std::uint16_t SetChecksum(const std::uint8_t* set, std::size_t count, bool asInUse);

// The name hash a Stream entry keeps for `units`, each unit in upper case as the volume's up-case
// table has it; false in `known` when a unit lies past Latin-1, whose upper case only that table
// tells (the hash is then not to be compared).
std::uint16_t NameHash(const std::u16string& units, bool& known);

// Reads the set that starts at `entry`, with `available` bytes from there on in the directory.
// A live set must be all live entries and a deleted set all deleted ones.
SetStatus ReadEntrySet(const std::uint8_t* entry, std::size_t available, EntrySet& out);

} // namespace vellimar::exfat
