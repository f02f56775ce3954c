// Reading 32-byte directory entries: short entries, long-name entries and the names they carry.
// Pure functions over bytes; nothing here reads the disk.
#pragma once

#include "volume/Timestamp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellimar {

constexpr std::size_t DirEntrySize = 32;

// Short-entry fields (byte offsets in the entry).
constexpr std::size_t DIR_Name = 0;          // 8 bytes, space padded
constexpr std::size_t DIR_Ext = 8;           // 3 bytes, space padded
constexpr std::size_t DIR_Attr = 11;
constexpr std::size_t DIR_NTRes = 12;        // case of a short name that a long name would only lower
constexpr std::size_t DIR_FstClusHI = 20;
constexpr std::size_t DIR_WrtTime = 22;      // packed local time of the last write
constexpr std::size_t DIR_WrtDate = 24;
constexpr std::size_t DIR_FstClusLO = 26;
constexpr std::size_t DIR_FileSize = 28;

constexpr std::uint8_t AttrLongName = 0x0F;
constexpr std::uint8_t AttrVolumeId = 0x08;
constexpr std::uint8_t AttrDirectory = 0x10;
constexpr std::uint8_t DeletedMark = 0xE5;
// DIR_NTRes flags: Windows NT and Linux store "img_0029.jpg" as the short name IMG_0029JPG with
// both set, and no long name; the name is shown in lower case.
constexpr std::uint8_t LowerCaseBase = 0x08;
constexpr std::uint8_t LowerCaseExtension = 0x10;

// Name bytes 0x80 to 0xFF of short names, to character codes (DOS Cyrillic letters to their
// Windows positions; the code is taken as the character directly, so 0xE5 gives U+00F5).
extern const std::array<std::uint8_t, 128> ShortNameCharMap;

// The code units of consecutive long-name entries, in reading order.
using LongNameUnits = std::vector<std::uint16_t>;

// Puts the 13 name units of a long-name entry in front of `units` (entries are stored last part
// first). Sequence numbers and checksums are not looked at; a deleted entry reads like a live one.
void GatherLongNameEntry(const std::uint8_t* entry, LongNameUnits& units);

// The long name as UTF-8. Units 0 are dropped; the units 0xFFFF that pad a name after its
// terminator are dropped too, while every other unit (U+00FF included) is kept.
std::string DecodeLongName(const LongNameUnits& units);

// The 8 name bytes of a short entry as UTF-8 text (not trimmed).
std::string DecodeShortName(const std::uint8_t* name8);

// The attribute byte as 8 binary digits, most significant first: 0x10 gives "00010000".
std::string AttributeBits(std::uint8_t attr);

// Removes leading and trailing characters of code 32 or below.
std::string TrimName(const std::string& s);

// What the scan needs of one short entry.
struct ShortEntry {
    std::string Name;       // long name if one was gathered, else the short base name; trimmed
    std::string Extension;  // short extension, trimmed, each byte its own character code
    bool HasLongName = false;
    std::uint8_t FirstByte = 0;
    std::uint8_t Attr = 0;
    std::int64_t FirstCluster = 0;
    std::int64_t Size = 0; // up to 4 GiB - 1: a FAT32 clip of 2 to 4 GiB is a file like any other
    std::optional<Timestamp> Modified; // local time, two-second steps; none when the fields are no date
    std::array<std::uint8_t, 8> ShortName{}; // the 8 name bytes as stored
    bool FirstLetterLost = false;            // deleted, and no first letter was given for it
    bool LowerCaseBase = false;              // the entry shows its base name in lower case

    bool Deleted() const { return FirstByte == DeletedMark; }
    bool IsDirectory() const { return AttributeBits(Attr)[3] == '1'; }
    bool IsDotOrEmpty() const { return Name.empty() || Name == "." || Name == ".."; }
    // The name a file listing shows: a short name gets its extension.
    std::string FullName() const { return HasLongName || Extension.empty() ? Name : Name + "." + Extension; }
};

// Decodes the short entry at `entry` with the long-name units gathered before it. Without a long
// name, the lower-case flags lower the letters A to Z of the base name and of the extension.
// FAT12 and FAT16 (any `fileSystemType` but 32) take the low 16 bits of the first cluster only.
// `lostFirstByte`, when not 0, stands for the deleted mark in a deleted entry's short name (a first
// letter found again).
ShortEntry DecodeShortEntry(const std::uint8_t* entry, int fileSystemType, const LongNameUnits& longName,
                            std::uint8_t lostFirstByte = 0);

// The checksum a long-name entry carries of its short entry's 11 name bytes.
std::uint8_t ShortNameChecksum(const std::uint8_t* name11);

// The one first byte that gives a short name (bytes 1 to 10 as in `name11`) the checksum
// `checksum`: the checksum is one to one in the first byte, so a long name tells a deleted short
// name's lost first letter.
std::uint8_t FirstByteForChecksum(const std::uint8_t* name11, std::uint8_t checksum);

// Whether `b` can start a short name (an upper-case letter, a digit or an allowed sign).
bool IsShortNameFirstByte(std::uint8_t b);

// How many of the long-name entries in front of a short entry (`run`, in disk order, the last
// one next to the short entry) belong to it: the longest tail of the run whose entries are
// well formed, carry one checksum, make one name that ends in its last part and, for a live entry,
// count down from the last-part mark to 1 and match the short name's checksum. A deleted entry's
// sequence numbers are lost to the deleted mark, so there the checksum must give a first byte that
// can start a short name, and the first letter of the long name when that is a plain letter or
// digit. 0 when none belongs. `lostFirstByte`, when given, receives the first byte the checksum
// names for a deleted entry whose run belongs (else 0).
std::size_t BelongingLongNameEntries(const std::vector<const std::uint8_t*>& run, const std::uint8_t* shortEntry,
                                     std::uint8_t* lostFirstByte = nullptr);

// The lost first bytes of the deleted short entries in one directory's data (32-byte entries up to
// the end mark), one per entry (0 where nothing settles it). A long name that belongs settles its
// entry; a camera name (a first letter, three characters, four digits: IMG_0042) is settled by the
// other names of the folder with the same three characters and digits after them, live ones and
// settled deleted ones, when they all have one first letter.
std::vector<std::uint8_t> LostFirstBytes(const std::vector<std::uint8_t>& data);

// What a deleted camera photo and its folder tell of the camera that named it.
struct CameraHints {
    std::string Make;   // the photo's Exif Make as stored ("Canon", "NIKON CORPORATION"); empty if unknown
    std::string Folder; // the name of the folder holding it ("100CANON"); empty if unknown
    int ColorSpace = 0; // the photo's Exif ColorSpace: 1 sRGB, 0xFFFF the optional space; 0 unknown
};

// The first letter of a deleted camera name (8 name bytes, the first one lost: "?MG_0001") that
// no neighbour settled: the one prefix of the maker (by the Make, else by the folder's name) whose
// characters 2 to 4 are the name's, where characters 5 to 8 are digits. 0 when the maker is not
// known, or when none or more than one of its prefixes fits.
std::uint8_t CameraFirstLetter(const std::uint8_t* name8, const CameraHints& hints);

// Whether `bytes` (a whole cluster) reads as directory entries: its first entry is in use or
// deleted, and every entry up to the end mark is a well-formed short or long-name entry whose
// first cluster lies on a volume of `clusterCount` clusters. Photo data and other file bytes fail
// within a few entries.
bool IsDirectoryCluster(const std::uint8_t* bytes, std::size_t size, std::int64_t clusterCount);

} // namespace vellimar
