/*
 * Turns raw 32-byte directory entries into names, attributes, start cluster and size. A caller
 * passes the long-name entries to GatherLongNameEntry in disk order, then gives the collected
 * units to DecodeShortEntry along with the short entry they precede. Units present select the long
 * name; otherwise the 8-byte name goes through ShortNameCharMap. Both paths build UTF-8 through
 * AppendUtf8 and are trimmed.
 */
#include "DirEntry.h"

#include "volume/Bytes.h"

namespace vellimar {

namespace {


// Indexed by byte minus 0x80. The shifted ranges end at 0xEF and 0xFF, so no result is cut by the
// cast to a byte; bytes without a rule map to themselves.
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

// Does not check `cp`: surrogates must be replaced by the caller, as Utf16ToUtf8 does. Example:
// 0xE9 becomes C3 A9.
void AppendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

const std::array<std::uint8_t, 128> ShortNameCharMap = MakeShortNameCharMap();

void GatherLongNameEntry(const std::uint8_t* entry, LongNameUnits& units)
{
    // Three stretches of UTF-16LE units: bytes 1-10, 14-25 and 28-31.
    static constexpr std::size_t Offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::uint16_t part[13];
    for (std::size_t i = 0; i < 13; ++i)
        part[i] = static_cast<std::uint16_t>(ld16(entry + Offsets[i]));
    // The disk holds the last part of a long name first, so each later entry goes in front. For a
    // 20-unit name, units 14 to 20 arrive first and units 1 to 13 are then put before them.
    units.insert(units.begin(), part, part + 13);
}

std::string Utf16ToUtf8(const std::vector<std::uint16_t>& units)
{
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra increment keeps the
            // low half from being read again as a lone surrogate.
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // An unpaired half becomes the replacement character, keeping the output valid UTF-8.
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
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
        // 0xFFFF counts as padding only once a zero has been seen; before that it is kept as part
        // of the name.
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

// Highest bit first: 0x20 gives "00100000".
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
    // Without the unsigned cast, UTF-8 bytes would be negative where char is signed, and would be
    // trimmed as blanks.
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    return s.substr(b, e - b);
}

ShortEntry DecodeShortEntry(const std::uint8_t* entry, int fileSystemType, const LongNameUnits& longName)
{
    ShortEntry e;
    e.FirstByte = entry[DIR_Name];
    e.Attr = entry[DIR_Attr];
    e.HasLongName = !longName.empty();
    e.Name = TrimName(e.HasLongName ? DecodeLongName(longName) : DecodeShortName(entry + DIR_Name));
    std::string ext;
    for (std::size_t i = 0; i < 3; ++i)
        AppendUtf8(ext, entry[DIR_Ext + i]);
    e.Extension = TrimName(ext);
    const std::int64_t low = ld16(entry + DIR_FstClusLO);
    const std::int64_t high = ld16(entry + DIR_FstClusHI);
    // The high word counts on FAT32 only: high 1 and low 5 give cluster 65541, but 5 on other
    // types.
    e.FirstCluster = fileSystemType != 32 ? low : high * 65536 + low;
    const std::uint32_t size = ld32(entry + DIR_FileSize);
    e.Size = static_cast<std::int32_t>(size);
    return e;
}

} // namespace vellimar
