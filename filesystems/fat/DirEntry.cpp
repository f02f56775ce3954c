#include "filesystems/fat/DirEntry.h"

#include "filesystems/Names.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

namespace vellimar {

namespace {

constexpr std::array<std::uint8_t, 128> MakeShortNameCharMap()
{
    std::array<std::uint8_t, 128> map{};
    for (int b = 0x80; b <= 0xFF; ++b) {
        int code = b;
        if (b <= 0xAF)
            code = b + 0x40;
        else if (b <= 0xDF)
            code = b == 0xC4 ? 0x97 : b;
        else if (b <= 0xEF)
            code = b + 0x10;
        else if (b == 0xF0)
            code = 0xA8;
        else if (b == 0xF1)
            code = 0xB8;
        else if (b == 0xFF)
            code = 0xA9;
        map[static_cast<std::size_t>(b - 0x80)] = static_cast<std::uint8_t>(code);
    }
    return map;
}

} // namespace

const std::array<std::uint8_t, 128> ShortNameCharMap = MakeShortNameCharMap();

void GatherLongNameEntry(const std::uint8_t* entry, LongNameUnits& units)
{
    // Three stretches of UTF-16LE units: bytes 1-10, 14-25 and 28-31.
    static constexpr std::size_t Offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::uint16_t part[13];
    for (std::size_t i = 0; i < 13; ++i)
        part[i] = static_cast<std::uint16_t>(bytes::Le16(entry + Offsets[i]));
    units.insert(units.begin(), part, part + 13);
}

std::string DecodeLongName(const LongNameUnits& units)
{
    std::vector<std::uint16_t> kept;
    kept.reserve(units.size());
    bool terminated = false;
    for (std::uint16_t u : units) {
        if (u == 0) {
            terminated = true;
            continue;
        }
        if (terminated && u == 0xFFFF)
            continue; // padding behind the terminator
        kept.push_back(u);
    }
    return Utf16ToUtf8(kept);
}

std::string DecodeShortName(const std::uint8_t* name8)
{
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint8_t b = name8[i];
        AppendUtf8(out, b <= 0x7F ? b : ShortNameCharMap[b - 0x80u]);
    }
    return out;
}

std::string AttributeBits(std::uint8_t attr)
{
    std::string bits(8, '0');
    for (int i = 0; i < 8; ++i)
        if (attr & (0x80 >> i))
            bits[static_cast<std::size_t>(i)] = '1';
    return bits;
}

std::string TrimName(const std::string& s)
{
    // Bytes of UTF-8 sequences are all above 0x7F, so trimming bytes trims characters.
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    return s.substr(b, e - b);
}

ShortEntry DecodeShortEntry(const std::uint8_t* entry, int fileSystemType, const LongNameUnits& longName,
                            std::uint8_t lostFirstByte)
{
    ShortEntry e;
    e.FirstByte = entry[DIR_Name];
    e.Attr = entry[DIR_Attr];
    e.HasLongName = !longName.empty();
    std::uint8_t name8[8];
    std::memcpy(name8, entry + DIR_Name, 8);
    std::copy(name8, name8 + 8, e.ShortName.begin());
    if (e.Deleted() && lostFirstByte != 0)
        name8[0] = lostFirstByte;
    e.FirstLetterLost = e.Deleted() && lostFirstByte == 0;
    e.LowerCaseBase = (entry[DIR_NTRes] & LowerCaseBase) != 0;
    e.Name = TrimName(e.HasLongName ? DecodeLongName(longName) : DecodeShortName(name8));
    std::string ext;
    for (std::size_t i = 0; i < 3; ++i)
        AppendUtf8(ext, entry[DIR_Ext + i]);
    e.Extension = TrimName(ext);
    // Only the letters A to Z: that is all the flags ever stand for, and a lost first letter (õ)
    // or a code-page letter stays as it is.
    const auto lower = [](std::string& text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    };
    if (!e.HasLongName && (entry[DIR_NTRes] & LowerCaseBase))
        lower(e.Name);
    if (entry[DIR_NTRes] & LowerCaseExtension)
        lower(e.Extension);
    const std::int64_t low = bytes::Le16(entry + DIR_FstClusLO);
    const std::int64_t high = bytes::Le16(entry + DIR_FstClusHI);
    e.FirstCluster = fileSystemType != 32 ? low : high * 65536 + low;
    const std::uint32_t size = bytes::Le32(entry + DIR_FileSize);
    e.Size = size;
    e.Modified = PackedTimestamp(static_cast<std::uint16_t>(bytes::Le16(entry + DIR_WrtDate)),
                                 static_cast<std::uint16_t>(bytes::Le16(entry + DIR_WrtTime)));
    return e;
}

std::uint8_t ShortNameChecksum(const std::uint8_t* name11)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 11; ++i)
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

std::uint8_t FirstByteForChecksum(const std::uint8_t* name11, std::uint8_t checksum)
{
    std::uint8_t name[11];
    std::memcpy(name, name11, 11);
    for (int b = 0; b < 256; ++b) {
        name[0] = static_cast<std::uint8_t>(b);
        if (ShortNameChecksum(name) == checksum)
            return static_cast<std::uint8_t>(b);
    }
    return 0; // not reached: each first byte gives another checksum
}

bool IsShortNameFirstByte(std::uint8_t b)
{
    if (b <= 0x20 || b == 0x7F || b == DeletedMark || (b >= 'a' && b <= 'z'))
        return false;
    return std::strchr("\"*+,./:;<=>?[\\]|", b) == nullptr;
}

namespace {

constexpr std::size_t LDIR_Ord = 0;
constexpr std::size_t LDIR_Type = 12;
constexpr std::size_t LDIR_Chksum = 13;
constexpr std::size_t LDIR_FstClusLO = 26;
constexpr std::uint8_t LastLongEntry = 0x40;

// Whether the short entry's extension is the one a short name made from units[0, length) gets: the
// first three characters after the last dot, raised (characters outside ASCII are not compared).
bool ExtensionAgrees(const LongNameUnits& units, std::size_t length, const std::uint8_t* shortEntry)
{
    std::size_t dot = length;
    for (std::size_t i = 0; i < length; ++i)
        if (units[i] == '.')
            dot = i;
    const std::size_t extLength = dot < length ? length - dot - 1 : 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint8_t s = shortEntry[DIR_Ext + i];
        if (i >= extLength) {
            if (s != ' ')
                return false;
            continue;
        }
        const std::uint16_t c = units[dot + 1 + i];
        if (c < 0x80 && std::toupper(static_cast<int>(c)) != s)
            return false;
    }
    return true;
}

bool TailBelongs(const std::uint8_t* const* run, std::size_t n, bool wholeRun, const std::uint8_t* shortEntry,
                 std::uint8_t* lostFirstByte)
{
    const bool deleted = shortEntry[DIR_Name] == DeletedMark;
    const std::uint8_t checksum = run[0][LDIR_Chksum];
    LongNameUnits units;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* e = run[i];
        if (e[DIR_Attr] != AttrLongName || e[LDIR_Type] != 0 || bytes::Le16(e + LDIR_FstClusLO) != 0 ||
            e[LDIR_Chksum] != checksum || (e[LDIR_Ord] == DeletedMark) != deleted)
            return false;
        if (!deleted) {
            const std::uint8_t ord = e[LDIR_Ord];
            const bool last = (ord & LastLongEntry) != 0;
            if (last != (i == 0) || (ord & 0x1F) != n - i)
                return false;
        }
        GatherLongNameEntry(e, units);
    }
    // The name ends in its last part: a terminator or padding before it means a run of two names.
    std::size_t length = 0;
    while (length < units.size() && units[length] != 0)
        ++length;
    if (length == 0 || length <= 13 * (n - 1))
        return false;
    // Entries left in front of a name are dropped only when the name shows its own end (a
    // terminator); a part that fills its 13 units whole may as well have lost the rest of its name.
    if (!wholeRun && length == units.size())
        return false;
    // A deleted name has lost its last-part mark too: without a terminator it is whole only where
    // the short name says so (its extension is the long name's, as the short name was made from
    // it); a camera may have reused the slots of its later parts, and then the short name stands.
    if (deleted && length == units.size() && !ExtensionAgrees(units, length, shortEntry))
        return false;

    std::uint8_t first = shortEntry[DIR_Name];
    if (deleted) {
        first = FirstByteForChecksum(shortEntry + DIR_Name, checksum);
        if (!IsShortNameFirstByte(first))
            return false;
        // A short name is made from the long one: leading dots and spaces go, letters are raised.
        std::size_t i = 0;
        while (i < length && (units[i] == '.' || units[i] == ' '))
            ++i;
        if (i < length && units[i] < 0x80 && std::isalnum(units[i]) &&
            first != std::toupper(static_cast<int>(units[i])))
            return false;
    } else if (ShortNameChecksum(shortEntry + DIR_Name) != checksum) {
        return false;
    }
    if (lostFirstByte)
        *lostFirstByte = deleted ? first : 0;
    return true;
}

// A camera name's pattern: its characters 2 to 4, when characters 5 to 8 are digits.
bool CameraPattern(const std::uint8_t* entry, std::string& key)
{
    for (std::size_t i = 4; i < 8; ++i)
        if (entry[i] < '0' || entry[i] > '9')
            return false;
    key.assign(reinterpret_cast<const char*>(entry + 1), 3);
    return true;
}

} // namespace

std::size_t BelongingLongNameEntries(const std::vector<const std::uint8_t*>& run, const std::uint8_t* shortEntry,
                                     std::uint8_t* lostFirstByte)
{
    if (lostFirstByte)
        *lostFirstByte = 0;
    // At most 20 parts make a name of 255 units.
    const std::size_t longest = std::min<std::size_t>(run.size(), 20);
    for (std::size_t n = longest; n > 0; --n)
        if (TailBelongs(run.data() + (run.size() - n), n, n == run.size(), shortEntry, lostFirstByte))
            return n;
    return 0;
}

std::vector<std::uint8_t> LostFirstBytes(const std::vector<std::uint8_t>& data)
{
    const std::size_t count = data.size() / DirEntrySize;
    std::vector<std::uint8_t> lost(count, 0);
    std::map<std::string, std::set<std::uint8_t>> letters; // pattern -> first letters seen
    std::vector<std::pair<std::size_t, std::string>> unsettled;
    std::vector<const std::uint8_t*> run;
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = data.data() + i * DirEntrySize;
        if (e[DIR_Name] == 0)
            break;
        if (e[DIR_Attr] == AttrLongName) {
            if (e[LDIR_Ord] != DeletedMark && (e[LDIR_Ord] & LastLongEntry))
                run.clear();
            run.push_back(e);
            continue;
        }
        std::uint8_t first = 0;
        if (e[DIR_Name] == DeletedMark) {
            if (!run.empty())
                BelongingLongNameEntries(run, e, &first);
            lost[i] = first;
        } else if (IsShortNameFirstByte(e[DIR_Name]) && !(e[DIR_Attr] & AttrVolumeId)) {
            first = e[DIR_Name];
        }
        run.clear();
        if (!CameraPattern(e, key))
            continue;
        if (first != 0)
            letters[key].insert(first);
        else if (e[DIR_Name] == DeletedMark)
            unsettled.emplace_back(i, key);
    }
    for (const auto& [index, pattern] : unsettled) {
        const auto it = letters.find(pattern);
        if (it != letters.end() && it->second.size() == 1)
            lost[index] = *it->second.begin();
    }
    return lost;
}

namespace {

// The file-name prefixes cameras write, by maker. DCF (JEITA CP-3461, "Design rule for Camera File
// system" 2.0, section 3.2) makes a photo's name four free characters and four digits, and a
// folder's three digits and five free characters; a name that begins with "_" holds a photo in the
// optional colour space (Adobe RGB, Exif ColorSpace 0xFFFF). The prefixes and folder names are the
// ones the makers' user manuals give under "file names" / "folder and file naming". "#" stands for
// a digit or A to C: Olympus, OM System and Panasonic write "P" and the month and day (P1010001).
struct CameraMaker {
    const char* make;   // a word of the Exif Make, upper case
    const char* folder; // the five free characters of its folders; "" when it has no own ones
    const char* prefixes[4];
};

constexpr CameraMaker CameraMakers[] = {
    {"CANON", "CANON", {"IMG_", "_MG_"}},           // EOS and PowerShot manuals
    {"NIKON", "NIKON", {"DSC_", "_DSC", "DSCN"}},   // Nikon D, Z and Coolpix manuals
    {"SONY", "MSDCF", {"DSC0", "_DSC"}},            // Sony alpha and Cyber-shot help guides
    {"FUJIFILM", "_FUJI", {"DSCF", "_DSF"}},        // Fujifilm X series manuals
    {"OLYMPUS", "OLYMP", {"P###", "_###"}},         // Olympus OM-D manuals
    {"OM DIGITAL", "OMSYS", {"P###", "_###"}},      // OM System manuals
    {"PANASONIC", "_PANA", {"P###", "_###"}},       // Lumix operating instructions
    {"PENTAX", "", {"IMGP", "_IGP"}},               // Pentax K manuals
    {"RICOH", "", {"IMGP", "_IGP", "R###"}},        // Ricoh Imaging: Pentax bodies, GR (R0010001)
    {"GOPRO", "GOPRO", {"GOPR"}},                   // GoPro HERO manuals
    {"DJI", "MEDIA", {"DJI_"}},                     // DJI user manuals
    {"APPLE", "APPLE", {"IMG_"}},                   // iPhone, as a card reader shows it
};

std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

const CameraMaker* MakerOf(const CameraHints& hints)
{
    const std::string make = Upper(hints.Make);
    if (!TrimName(make).empty()) {
        for (const CameraMaker& maker : CameraMakers)
            if (make.find(maker.make) != std::string::npos)
                return &maker;
        return nullptr; // a maker the table does not know: its folder says nothing more
    }
    // A DCF folder: three digits 100 to 999, then the maker's five characters.
    const std::string folder = Upper(TrimName(hints.Folder));
    if (folder.size() != 8 || folder[0] < '1' || folder[0] > '9' || !std::isdigit(static_cast<unsigned char>(folder[1])) ||
        !std::isdigit(static_cast<unsigned char>(folder[2])))
        return nullptr;
    for (const CameraMaker& maker : CameraMakers)
        if (maker.folder[0] != '\0' && folder.compare(3, 5, maker.folder) == 0)
            return &maker;
    return nullptr;
}

bool PrefixFits(const char* prefix, const std::uint8_t* name8)
{
    for (std::size_t i = 1; i < 4; ++i) {
        const std::uint8_t c = name8[i];
        if (prefix[i] == '#' ? !(std::isdigit(c) || (c >= 'A' && c <= 'C')) : c != static_cast<std::uint8_t>(prefix[i]))
            return false;
    }
    return true;
}

} // namespace

std::uint8_t CameraFirstLetter(const std::uint8_t* name8, const CameraHints& hints)
{
    for (std::size_t i = 4; i < 8; ++i)
        if (name8[i] < '0' || name8[i] > '9')
            return 0;
    const CameraMaker* maker = MakerOf(hints);
    if (!maker)
        return 0;
    std::uint8_t letter = 0;
    int fitting = 0;
    for (const char* prefix : maker->prefixes) {
        if (!prefix)
            break;
        // The colour space, where the photo tells it, rules out the prefixes of the other one.
        const bool optionalSpace = prefix[0] == '_';
        if ((hints.ColorSpace == 1 && optionalSpace) || (hints.ColorSpace == 0xFFFF && !optionalSpace))
            continue;
        if (PrefixFits(prefix, name8)) {
            letter = static_cast<std::uint8_t>(prefix[0]);
            ++fitting;
        }
    }
    return fitting == 1 ? letter : 0;
}

bool IsDirectoryCluster(const std::uint8_t* bytes, std::size_t size, std::int64_t clusterCount)
{
    if (size < DirEntrySize || bytes[DIR_Name] == 0)
        return false;
    for (std::size_t off = 0; off + DirEntrySize <= size; off += DirEntrySize) {
        const std::uint8_t* e = bytes + off;
        if (e[DIR_Name] == 0)
            break;
        if (e[DIR_Attr] == AttrLongName) {
            const std::uint8_t ord = e[LDIR_Ord];
            if (e[LDIR_Type] != 0 || bytes::Le16(e + LDIR_FstClusLO) != 0)
                return false;
            if (ord != DeletedMark && ((ord & 0xA0) != 0 || (ord & 0x1F) == 0 || (ord & 0x1F) > 20))
                return false;
            continue;
        }
        if ((e[DIR_Attr] & 0xC0) != 0)
            return false;
        const bool dot = e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '));
        if (!dot && e[0] != DeletedMark && e[0] != 0x05 && !IsShortNameFirstByte(e[0]))
            return false;
        for (std::size_t i = dot ? 3 : 1; i < 11; ++i)
            if (e[i] < 0x20 || e[i] == 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", e[i]) != nullptr)
                return false;
        const std::int64_t cluster = std::int64_t{bytes::Le16(e + DIR_FstClusHI)} << 16 | bytes::Le16(e + DIR_FstClusLO);
        if (cluster > clusterCount + 1)
            return false;
    }
    return true;
}

} // namespace vellimar
