#include "formats/isobmff/Isobmff.h"

#include "formats/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vellimar {

namespace isobmff {

namespace {

using bytes::Be16;
using bytes::Be32;
using bytes::Be64;

constexpr std::uint32_t Ftyp = Fourcc("ftyp");
constexpr std::uint32_t Moov = Fourcc("moov");
constexpr std::uint32_t Meta = Fourcc("meta");
constexpr std::uint32_t Mdat = Fourcc("mdat");
constexpr std::uint32_t Uuid = Fourcc("uuid");
constexpr std::size_t MaxParts = 4096;
constexpr int MaxDepth = 16;

bool TopLevelType(std::uint32_t t)
{
    static constexpr std::uint32_t Types[] = {
        Fourcc("ftyp"), Fourcc("moov"), Fourcc("mdat"), Fourcc("free"), Fourcc("skip"), Fourcc("wide"),
        Fourcc("uuid"), Fourcc("meta"), Fourcc("pdin"), Fourcc("moof"), Fourcc("mfra"), Fourcc("styp"),
        Fourcc("sidx"), Fourcc("ssix"), Fourcc("prft"), Fourcc("emsg"), Fourcc("udta"), Fourcc("pnot"),
        Fourcc("PICT"), Fourcc("sefd"), Fourcc("junk")};
    return std::find(std::begin(Types), std::end(Types), t) != std::end(Types);
}

bool Printable(const std::uint8_t* p)
{
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

// The kind and extension a brand names; Known false for brands of no kind this program keeps.
Brand NameBrand(const std::uint8_t* p)
{
    Brand b;
    auto is = [&](const char* s) { return bytes::Is4(p, s); };
    b.Known = true;
    if (is("heic") || is("heix") || is("hevc") || is("hevx") || is("heim") || is("heis") || is("hevm") || is("hevs")) {
        b.Kind = FileKind::Heic;
        b.Extension = "heic";
    } else if (is("mif1") || is("msf1")) {
        b.Kind = FileKind::Heic;
        b.Extension = "heif";
    } else if (is("crx ")) {
        b.Kind = FileKind::Raw;
        b.Extension = "cr3";
    } else if (is("qt  ")) {
        b.Extension = "mov";
    } else if (p[0] == '3' && p[1] == 'g' && p[2] == '2') {
        b.Extension = "3g2";
    } else if (p[0] == '3' && p[1] == 'g') {
        b.Extension = "3gp";
    } else if (is("isom") || (p[0] == 'i' && p[1] == 's' && p[2] == 'o' && p[3] >= '2' && p[3] <= '9') ||
               is("mp41") || is("mp42") || is("avc1") || is("mmp4") || is("MSNV") || is("XAVC") || is("M4V ") ||
               is("M4VP") || is("f4v ") || is("dash") || is("CAEP") || is("caqv")) {
        b.Extension = "mp4";
    } else {
        b.Known = false;
    }
    return b;
}

std::uint64_t ReadSized(const std::uint8_t* p, int bytes)
{
    return bytes == 8 ? Be64(p) : bytes == 4 ? Be32(p) : bytes == 2 ? Be16(p) : 0;
}

// Reads a box header at data[at, end): false when it does not fit there.
bool BoxAt(const std::uint8_t* data, std::size_t at, std::size_t end, Box& box)
{
    if (end < at || end - at < 8)
        return false;
    box.Offset = at;
    box.Type = Be32(data + at + 4);
    box.Size = Be32(data + at);
    box.Header = 8;
    if (box.Size == 1) {
        if (end - at < 16)
            return false;
        box.Size = Be64(data + at + 8);
        box.Header = 16;
    } else if (box.Size == 0) {
        box.Size = end - at;
    }
    return box.Size >= box.Header && box.Size <= end - at;
}

// The children of a container fill it exactly (a few zero bytes may close a QuickTime one).
bool Children(const std::uint8_t* data, std::size_t from, std::size_t end, std::vector<Box>& out)
{
    std::size_t at = from;
    while (at < end) {
        Box box;
        if (!BoxAt(data, at, end, box)) {
            for (std::size_t k = at; k < end; ++k)
                if (data[k] != 0)
                    return false;
            return end - at < 8;
        }
        if (out.size() >= 65536)
            return false;
        out.push_back(box);
        at += static_cast<std::size_t>(box.Size);
    }
    return true;
}

struct SampleTables {
    const std::uint8_t* Stsz = nullptr;
    std::size_t StszSize = 0;
    const std::uint8_t* Stsc = nullptr;
    std::size_t StscSize = 0;
    const std::uint8_t* Chunks = nullptr; // stco or co64 payload after the full-box header
    std::size_t ChunksSize = 0;
    bool Wide = false; // co64
};

// Every chunk of one track lies inside [0, length).
bool CheckTrack(const SampleTables& t, std::uint64_t length, std::uint64_t& reach, std::string& problem)
{
    if (!t.Chunks && !t.Stsz)
        return true; // a track without samples (a fragmented file's, or a timecode without data)
    if (!t.Chunks || !t.Stsz || !t.Stsc || t.StszSize < 12 || t.StscSize < 8 || t.ChunksSize < 8) {
        problem = "a track's sample tables are incomplete";
        return false;
    }
    const std::uint32_t sampleSize = Be32(t.Stsz + 4);
    const std::uint64_t sampleCount = Be32(t.Stsz + 8);
    if (sampleSize == 0 && sampleCount > (t.StszSize - 12) / 4) {
        problem = "stsz holds fewer sizes than samples";
        return false;
    }
    const std::uint64_t chunkCount = Be32(t.Chunks + 4);
    const std::size_t step = t.Wide ? 8 : 4;
    if (chunkCount > (t.ChunksSize - 8) / step) {
        problem = "a chunk table holds fewer offsets than it says";
        return false;
    }
    const std::uint64_t runs = Be32(t.Stsc + 4);
    if (runs > (t.StscSize - 8) / 12 || (runs == 0 && chunkCount > 0)) {
        problem = "stsc holds fewer runs than it says";
        return false;
    }
    std::uint64_t sample = 0;
    std::uint64_t run = 0;
    for (std::uint64_t chunk = 1; chunk <= chunkCount; ++chunk) {
        while (run + 1 < runs && Be32(t.Stsc + 8 + (run + 1) * 12) <= chunk)
            ++run;
        const std::uint64_t perChunk = Be32(t.Stsc + 8 + run * 12 + 4);
        if (perChunk > sampleCount - std::min(sample, sampleCount)) {
            problem = "a chunk holds more samples than the track";
            return false;
        }
        std::uint64_t bytes = 0;
        if (sampleSize != 0) {
            bytes = perChunk * sampleSize;
        } else {
            for (std::uint64_t s = 0; s < perChunk; ++s)
                bytes += Be32(t.Stsz + 12 + (sample + s) * 4);
        }
        sample += perChunk;
        const std::uint8_t* entry = t.Chunks + 8 + (chunk - 1) * step;
        const std::uint64_t offset = t.Wide ? Be64(entry) : Be32(entry);
        if (offset > length || bytes > length - offset) {
            problem = "a sample lies outside the file";
            return false;
        }
        reach = std::max(reach, offset + bytes);
    }
    return true;
}

bool WalkMovieBox(const std::uint8_t* data, const Box& box, int depth, std::uint64_t length, std::uint64_t& reach,
                  std::string& problem)
{
    static constexpr std::uint32_t Containers[] = {Fourcc("moov"), Fourcc("trak"), Fourcc("mdia"), Fourcc("minf"),
                                                   Fourcc("edts"), Fourcc("dinf"), Fourcc("mvex"), Fourcc("moof"),
                                                   Fourcc("traf"), Fourcc("tref")};
    std::vector<Box> children;
    if (!Children(data, static_cast<std::size_t>(box.Offset + box.Header), static_cast<std::size_t>(box.Offset + box.Size),
                  children)) {
        problem = "a box does not fill its parent";
        return false;
    }
    if (box.Type == Fourcc("stbl")) {
        SampleTables t;
        for (const Box& c : children) {
            const std::uint8_t* payload = data + c.Offset + c.Header;
            const std::size_t size = static_cast<std::size_t>(c.Size - c.Header);
            if (c.Type == Fourcc("stsz")) {
                t.Stsz = payload;
                t.StszSize = size;
            } else if (c.Type == Fourcc("stsc")) {
                t.Stsc = payload;
                t.StscSize = size;
            } else if (c.Type == Fourcc("stco") || c.Type == Fourcc("co64")) {
                t.Chunks = payload;
                t.ChunksSize = size;
                t.Wide = c.Type == Fourcc("co64");
            } else if (c.Type == Fourcc("stz2")) {
                return true; // compact sizes: the offsets alone are not enough to check
            }
        }
        return CheckTrack(t, length, reach, problem);
    }
    if (depth >= MaxDepth)
        return true;
    for (const Box& c : children) {
        const bool container = std::find(std::begin(Containers), std::end(Containers), c.Type) != std::end(Containers) ||
                               c.Type == Fourcc("stbl");
        if (container && !WalkMovieBox(data, c, depth + 1, length, reach, problem))
            return false;
    }
    return true;
}

} // namespace

bool Chain::Has(std::uint32_t type) const { return Find(type) != nullptr; }

const Box* Chain::Find(std::uint32_t type) const
{
    for (const Box& b : Parts)
        if (b.Type == type)
            return &b;
    return nullptr;
}

Brand BrandOf(const std::uint8_t* data, std::size_t size)
{
    if (!data || size < 16 || Be32(data + 4) != Ftyp)
        return {};
    const std::uint32_t boxSize = Be32(data);
    if (boxSize < 16 || boxSize > 4096 || boxSize % 4 != 0)
        return {};
    const std::uint8_t* major = data + 8;
    if (!Printable(major) || bytes::Is4(major, "M4A ") || bytes::Is4(major, "M4B ") || bytes::Is4(major, "M4P "))
        return {};
    Brand b = NameBrand(major);
    const std::size_t end = std::min<std::size_t>(size, boxSize);
    // A HEIF whose major brand is the general one is a HEIC when a brand of HEVC pictures follows.
    const bool general = b.Known && b.Kind == FileKind::Heic && b.Extension == "heif";
    for (std::size_t at = 16; at + 4 <= end && (!b.Known || general); at += 4) {
        const Brand c = NameBrand(data + at);
        if (general && c.Known && c.Kind == FileKind::Heic && c.Extension == "heic")
            return c;
        if (!b.Known && c.Known)
            b = c;
    }
    return b;
}

Chain WalkChain(ByteSource& source, std::uint64_t limit, bool limitIsSize)
{
    Chain chain;
    std::uint8_t head[4096];
    const std::size_t got = source.Read(0, head, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, limit)));
    chain.Of = BrandOf(head, got);
    if (!chain.Of.Known) {
        chain.Problem = "no ftyp box of a known brand";
        chain.Broken = true;
        return chain;
    }
    std::uint64_t at = 0;
    for (std::uint32_t count = 0;; ++count) {
        if (count >= MaxTopBoxes) {
            chain.Broken = true;
            chain.Problem = "too many boxes";
            break;
        }
        if (at == limit && limitIsSize)
            break;
        std::uint8_t h[16];
        const std::size_t n = at < limit ? source.Read(at, h, static_cast<std::size_t>(std::min<std::uint64_t>(16, limit - at))) : 0;
        if (n < 8) {
            // The card's free clusters (or the bound) end here: a chain that ends at a box's
            // end is judged by what it holds; inside a file of known size it is cut short.
            chain.Truncated = limitIsSize || at < limit;
            if (limitIsSize)
                chain.Problem = "the file ends inside a box header";
            break;
        }
        Box box;
        box.Offset = at;
        box.Size = Be32(h);
        box.Type = Be32(h + 4);
        if (!TopLevelType(box.Type)) {
            if (limitIsSize || at == 0) {
                chain.Broken = true;
                chain.Problem = "a top-level box of no known type";
            }
            break; // past the end of the file: what follows is another file's, or nothing
        }
        if (box.Size == 1) {
            if (n < 16) {
                chain.Truncated = true;
                break;
            }
            box.Size = Be64(h + 8);
            box.Header = 16;
        } else if (box.Size == 0) {
            chain.OpenEnded = true;
            box.Size = limitIsSize ? limit - at : 0;
            if (!limitIsSize) {
                if (chain.Parts.size() < MaxParts)
                    chain.Parts.push_back(box);
                break;
            }
        }
        if (box.Size < box.Header) {
            chain.Broken = true;
            chain.Problem = "a box smaller than its header";
            break;
        }
        if (box.Size > limit - at) {
            chain.Broken = true;
            chain.Problem = "a box runs past the end of the file";
            break;
        }
        if (box.Type != Mdat && box.Type != Fourcc("free") && box.Type != Fourcc("skip") && chain.Parts.size() < MaxParts)
            chain.Parts.push_back(box);
        else if (box.Type == Mdat && chain.Parts.size() < MaxParts)
            chain.Parts.push_back(box);
        at += box.Size;
    }
    chain.End = at;
    return chain;
}

bool CheckMovie(const std::uint8_t* moov, std::size_t size, std::uint64_t length, std::uint64_t& reach,
                std::string& problem)
{
    Box box;
    if (!BoxAt(moov, 0, size, box) || box.Size != size) {
        problem = "the movie header is cut short";
        return false;
    }
    return WalkMovieBox(moov, box, 0, length, reach, problem);
}

namespace {

struct ItemExtent {
    std::uint64_t Offset = 0; // base offset included
    std::uint64_t Length = 0;
};

struct ItemPlace {
    std::uint32_t Id = 0;
    int Method = 0; // 0: in the file, 1: in idat, 2: in another item
    std::vector<ItemExtent> Extents;
};

struct MetaBoxes {
    std::vector<Box> Children;
    const Box* Iloc = nullptr;
    const Box* Iinf = nullptr;
    const Box* Iprp = nullptr;
    const Box* Idat = nullptr;
};

bool ReadMeta(const std::uint8_t* meta, std::size_t size, MetaBoxes& boxes, std::string& problem)
{
    Box box;
    if (!BoxAt(meta, 0, size, box) || box.Size != size || size < 12) {
        problem = "the picture's metadata is cut short";
        return false;
    }
    if (!Children(meta, 12, size, boxes.Children)) { // a full box: version and flags first
        problem = "a box does not fill the metadata";
        return false;
    }
    for (const Box& c : boxes.Children) {
        if (c.Type == Fourcc("iloc"))
            boxes.Iloc = &c;
        else if (c.Type == Fourcc("iinf"))
            boxes.Iinf = &c;
        else if (c.Type == Fourcc("iprp"))
            boxes.Iprp = &c;
        else if (c.Type == Fourcc("idat"))
            boxes.Idat = &c;
    }
    return true;
}

// The item locations of an iloc box; false when they are malformed. Every count is bounded by the
// bytes that must hold it.
bool ReadLocations(const std::uint8_t* p, const std::uint8_t* end, std::vector<ItemPlace>& places)
{
    auto need = [&](std::size_t n) { return static_cast<std::size_t>(end - p) >= n; };
    if (!need(8))
        return false;
    const int version = p[0];
    const int offsetSize = p[4] >> 4, lengthSize = p[4] & 15, baseSize = p[5] >> 4;
    const int indexSize = version >= 1 ? (p[5] & 15) : 0;
    auto validSize = [](int s) { return s == 0 || s == 4 || s == 8; };
    if (version > 2 || !validSize(offsetSize) || !validSize(lengthSize) || !validSize(baseSize) || !validSize(indexSize))
        return false;
    p += 6;
    const int idBytes = version < 2 ? 2 : 4;
    if (!need(static_cast<std::size_t>(idBytes)))
        return false;
    const std::uint64_t items = ReadSized(p, idBytes);
    p += idBytes;
    const std::size_t fixed = static_cast<std::size_t>(idBytes + (version >= 1 ? 2 : 0) + 2 + baseSize + 2);
    if (items > static_cast<std::size_t>(end - p) / fixed)
        return false;
    places.reserve(static_cast<std::size_t>(items));
    for (std::uint64_t i = 0; i < items; ++i) {
        if (!need(fixed))
            return false;
        ItemPlace place;
        place.Id = static_cast<std::uint32_t>(ReadSized(p, idBytes));
        p += idBytes;
        if (version >= 1) {
            place.Method = Be16(p) & 15;
            p += 2;
        }
        p += 2; // data reference index
        const std::uint64_t base = ReadSized(p, baseSize);
        p += baseSize;
        const std::uint32_t extents = Be16(p);
        p += 2;
        const std::size_t each = static_cast<std::size_t>(indexSize + offsetSize + lengthSize);
        if (each > 0 && extents > static_cast<std::size_t>(end - p) / each)
            return false;
        // Extents of no bytes all say the same (offset 0, to the end): one stands for them.
        const std::uint32_t kept = each == 0 ? std::min<std::uint32_t>(extents, 1) : extents;
        for (std::uint32_t e = 0; e < kept; ++e) {
            p += indexSize;
            const std::uint64_t offset = ReadSized(p, offsetSize);
            p += offsetSize;
            const std::uint64_t bytes = ReadSized(p, lengthSize);
            p += lengthSize;
            if (offset > ~base)
                return false;
            place.Extents.push_back({base + offset, bytes});
        }
        places.push_back(std::move(place));
    }
    return true;
}

// The coded-picture items (type hvc1) of an iinf box.
bool ReadCodedItems(const std::uint8_t* meta, const Box& iinf, std::vector<std::uint32_t>& ids)
{
    const std::size_t from = static_cast<std::size_t>(iinf.Offset + iinf.Header);
    const std::size_t end = static_cast<std::size_t>(iinf.Offset + iinf.Size);
    if (end - from < 6)
        return false;
    const std::size_t entries = from + (meta[from] == 0 ? 6 : 8);
    std::vector<Box> infes;
    if (entries > end || !Children(meta, entries, end, infes))
        return false;
    for (const Box& infe : infes) {
        const std::uint8_t* p = meta + infe.Offset + infe.Header;
        const std::size_t size = static_cast<std::size_t>(infe.Size - infe.Header);
        if (infe.Type != Fourcc("infe") || size < 4 || p[0] < 2)
            continue; // versions 0 and 1 name no item type
        const std::size_t idBytes = p[0] == 2 ? 2 : 4;
        if (size < 4 + idBytes + 2 + 4)
            return false;
        if (Be32(p + 4 + idBytes + 2) == Fourcc("hvc1"))
            ids.push_back(static_cast<std::uint32_t>(ReadSized(p + 4, static_cast<int>(idBytes))));
    }
    return true;
}

// How many bytes each NAL unit's length takes in the items that an hvcC box describes, after
// checking the box's own parameter sets; 0 when it is malformed.
int NalLengthBytes(const std::uint8_t* p, std::size_t size)
{
    if (size < 23)
        return 0;
    const int lengthBytes = (p[21] & 3) + 1;
    if (lengthBytes == 3)
        return 0;
    std::size_t at = 23;
    for (int array = 0; array < p[22]; ++array) {
        if (size - at < 3)
            return 0;
        const int units = Be16(p + at + 1);
        at += 3;
        for (int u = 0; u < units; ++u) {
            if (size - at < 2)
                return 0;
            const std::size_t n = Be16(p + at);
            if (n < 2 || size - at - 2 < n || (p[at + 2] & 0x80) != 0)
                return 0;
            at += 2 + n;
        }
    }
    return at == size ? lengthBytes : 0;
}

// For each item: the NAL length size of its hvcC (ipco properties associated by ipma).
bool ReadLengthSizes(const std::uint8_t* meta, const Box& iprp, std::vector<std::pair<std::uint32_t, int>>& sizes,
                     std::string& problem)
{
    std::vector<Box> parts;
    if (!Children(meta, static_cast<std::size_t>(iprp.Offset + iprp.Header), static_cast<std::size_t>(iprp.Offset + iprp.Size),
                  parts))
        return false;
    std::vector<Box> properties;
    const Box* ipco = nullptr;
    for (const Box& b : parts)
        if (b.Type == Fourcc("ipco"))
            ipco = &b;
    if (!ipco || !Children(meta, static_cast<std::size_t>(ipco->Offset + ipco->Header),
                           static_cast<std::size_t>(ipco->Offset + ipco->Size), properties))
        return false;
    for (const Box& ipma : parts) {
        if (ipma.Type != Fourcc("ipma"))
            continue;
        const std::uint8_t* p = meta + ipma.Offset + ipma.Header;
        const std::uint8_t* end = meta + ipma.Offset + ipma.Size;
        if (end - p < 8)
            return false;
        const int version = p[0];
        const bool wide = (p[3] & 1) != 0;
        const std::uint64_t entries = Be32(p + 4);
        p += 8;
        const std::size_t idBytes = version < 1 ? 2 : 4;
        if (entries > static_cast<std::size_t>(end - p) / (idBytes + 1))
            return false;
        for (std::uint64_t e = 0; e < entries; ++e) {
            if (static_cast<std::size_t>(end - p) < idBytes + 1)
                return false;
            const auto id = static_cast<std::uint32_t>(ReadSized(p, static_cast<int>(idBytes)));
            const int count = p[idBytes];
            p += idBytes + 1;
            const std::size_t each = wide ? 2 : 1;
            if (static_cast<std::size_t>(end - p) < each * static_cast<std::size_t>(count))
                return false;
            for (int a = 0; a < count; ++a, p += each) {
                const std::size_t index = wide ? (Be16(p) & 0x7FFF) : (p[0] & 0x7F);
                if (index == 0 || index > properties.size() || properties[index - 1].Type != Fourcc("hvcC"))
                    continue;
                const Box& hvcc = properties[index - 1];
                const int n = NalLengthBytes(meta + hvcc.Offset + hvcc.Header, static_cast<std::size_t>(hvcc.Size - hvcc.Header));
                if (n == 0) {
                    problem = "a picture's decoder setup is malformed";
                    return false;
                }
                sizes.emplace_back(id, n);
            }
        }
    }
    return true;
}

// A coded picture's bytes as its encoder wrote them: NAL units, each after its length, filling
// the item exactly; every unit's header sound (forbidden bit clear, no reserved type, temporal
// id set), no start-code pattern inside a unit (an encoder escapes 00 00 00, 00 00 01 and
// 00 00 02 within it) and no unit ending in a zero byte.
bool NalUnitsSound(const std::uint8_t* p, std::size_t size, int lengthBytes)
{
    std::size_t at = 0;
    while (at < size) {
        if (size - at < static_cast<std::size_t>(lengthBytes))
            return false;
        std::uint64_t n = 0;
        for (int k = 0; k < lengthBytes; ++k)
            n = (n << 8) | p[at + static_cast<std::size_t>(k)];
        at += static_cast<std::size_t>(lengthBytes);
        if (n < 2 || n > size - at)
            return false;
        const std::uint8_t* unit = p + at;
        const int type = (unit[0] >> 1) & 0x3F;
        if ((unit[0] & 0x80) != 0 || (unit[1] & 7) == 0 || (type >= 22 && type <= 31) || (type >= 41 && type <= 47))
            return false;
        if (unit[n - 1] == 0)
            return false;
        for (const std::uint8_t* z = unit + 2; z + 2 < unit + n;) {
            z = static_cast<const std::uint8_t*>(std::memchr(z, 0, static_cast<std::size_t>(unit + n - 2 - z)));
            if (!z)
                break;
            if (z[1] == 0 && z[2] <= 2)
                return false;
            ++z;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool CheckItems(const std::uint8_t* meta, std::size_t size, std::uint64_t length, std::string& problem)
{
    MetaBoxes boxes;
    if (!ReadMeta(meta, size, boxes, problem))
        return false;
    if (!boxes.Iloc) {
        problem = "no item locations";
        return false;
    }
    std::vector<ItemPlace> places;
    if (!ReadLocations(meta + boxes.Iloc->Offset + boxes.Iloc->Header, meta + boxes.Iloc->Offset + boxes.Iloc->Size,
                       places)) {
        problem = "the item locations are malformed";
        return false;
    }
    const std::uint64_t idatSize = boxes.Idat ? boxes.Idat->Size - boxes.Idat->Header : 0;
    for (const ItemPlace& place : places) {
        if (place.Method > 1)
            continue; // inside another item: that item's extents are checked
        const std::uint64_t within = place.Method == 0 ? length : idatSize;
        for (const ItemExtent& e : place.Extents)
            if (e.Offset > within || e.Length > within - e.Offset) {
                problem = "an item lies outside the file";
                return false;
            }
    }
    return true;
}

bool CheckCodedItems(const std::uint8_t* meta, std::size_t size, ByteSource& source, std::uint64_t length,
                     std::string& problem)
{
    MetaBoxes boxes;
    if (!ReadMeta(meta, size, boxes, problem))
        return false;
    if (!boxes.Iloc || !boxes.Iinf || !boxes.Iprp)
        return true; // no coded pictures described: nothing to walk
    std::vector<ItemPlace> places;
    std::vector<std::uint32_t> coded;
    std::vector<std::pair<std::uint32_t, int>> lengthSizes;
    std::string setupProblem;
    if (!ReadLocations(meta + boxes.Iloc->Offset + boxes.Iloc->Header, meta + boxes.Iloc->Offset + boxes.Iloc->Size,
                       places) ||
        !ReadCodedItems(meta, *boxes.Iinf, coded) || !ReadLengthSizes(meta, *boxes.Iprp, lengthSizes, setupProblem)) {
        problem = setupProblem.empty() ? "the picture's item tables are malformed" : setupProblem;
        return false;
    }
    // Looked up by item: sorted, so that a file of many items costs no more than its tables' size.
    std::sort(coded.begin(), coded.end());
    std::stable_sort(lengthSizes.begin(), lengthSizes.end(),
                     [](const std::pair<std::uint32_t, int>& a, const std::pair<std::uint32_t, int>& b) {
                         return a.first < b.first;
                     });
    std::vector<std::uint8_t> bytes;
    std::uint64_t total = 0;
    for (const ItemPlace& place : places) {
        if (!std::binary_search(coded.begin(), coded.end(), place.Id) || place.Method > 1)
            continue;
        const auto setup = std::lower_bound(
            lengthSizes.begin(), lengthSizes.end(), place.Id,
            [](const std::pair<std::uint32_t, int>& s, std::uint32_t id) { return s.first < id; });
        if (setup == lengthSizes.end() || setup->first != place.Id) {
            problem = "a coded picture without its decoder setup";
            return false;
        }
        bytes.clear();
        const std::uint64_t idat = boxes.Idat ? boxes.Idat->Size - boxes.Idat->Header : 0;
        for (ItemExtent e : place.Extents) {
            // A length of 0 runs to the end of the data the item lies in.
            const std::uint64_t within = place.Method == 0 ? length : idat;
            if (e.Length == 0 && e.Offset < within)
                e.Length = within - e.Offset;
            if (e.Length == 0)
                continue;
            // Extents were found inside the file (CheckItems); together they are bounded too.
            total += e.Length;
            if (e.Length > MaxPictureBytes || total > MaxPictureBytes) {
                problem = "a picture too large to read";
                return false;
            }
            const std::size_t at = bytes.size();
            bytes.resize(at + static_cast<std::size_t>(e.Length));
            bool read = false;
            if (place.Method == 0) {
                read = e.Offset <= length && e.Length <= length - e.Offset &&
                       source.ReadExact(e.Offset, bytes.data() + at, static_cast<std::size_t>(e.Length));
            } else if (boxes.Idat) {
                read = e.Offset <= idat && e.Length <= idat - e.Offset;
                if (read)
                    std::memcpy(bytes.data() + at, meta + boxes.Idat->Offset + boxes.Idat->Header + e.Offset,
                                static_cast<std::size_t>(e.Length));
            }
            if (!read) {
                problem = "a coded picture lies outside the file";
                return false;
            }
        }
        if (!NalUnitsSound(bytes.data(), bytes.size(), setup->second)) {
            problem = "a coded picture's data is not what its encoder wrote";
            return false;
        }
    }
    return true;
}

bool CoverPicture(const std::uint8_t* moov, std::size_t size, EmbeddedJpeg& cover)
{
    // moov / udta / meta / ilst / covr / data: one level at a time, each box filling its parent.
    auto child = [&](const Box& parent, std::size_t skip, std::uint32_t type, Box& found) {
        std::vector<Box> children;
        const std::size_t from = static_cast<std::size_t>(parent.Offset + parent.Header) + skip;
        const std::size_t end = static_cast<std::size_t>(parent.Offset + parent.Size);
        if (from > end || !Children(moov, from, end, children))
            return false;
        for (const Box& c : children)
            if (c.Type == type) {
                found = c;
                return true;
            }
        return false;
    };
    Box movie, udta, meta, ilst, covr, data;
    if (!BoxAt(moov, 0, size, movie) || movie.Size != size || movie.Type != Moov || !child(movie, 0, Fourcc("udta"), udta) ||
        !child(udta, 0, Meta, meta))
        return false;
    // An MP4's meta is a full box (version and flags first); a QuickTime one is not.
    const bool full = meta.Size >= meta.Header + 4 && Be32(moov + meta.Offset + meta.Header) == 0;
    if (!child(meta, full ? 4 : 0, Fourcc("ilst"), ilst) || !child(ilst, 0, Fourcc("covr"), covr) ||
        !child(covr, 0, Fourcc("data"), data))
        return false;
    // data: a type (13 for JPEG), a locale, then the picture.
    const std::uint8_t* payload = moov + data.Offset + data.Header;
    if (data.Size < data.Header + 8 + 4 || (Be32(payload) & 0xFFFFFF) != 13)
        return false;
    cover.Offset = data.Offset + data.Header + 8;
    cover.Length = data.Size - data.Header - 8;
    return true;
}

namespace {

class Isobmff final : public Format {
public:
    FileKind Kind() const override { return FileKind::Video; }
    FileKind KindOf(const std::uint8_t* data, std::size_t size) const override { return BrandOf(data, size).Kind; }
    const char* Name() const override { return "ISO media"; }

    bool StartsHere(const std::uint8_t* data, std::size_t size) const override { return BrandOf(data, size).Known; }
    bool MayStartWith(const std::uint8_t* head, std::size_t size) const override
    {
        return size >= 16 && Be32(head + 4) == Ftyp;
    }

    FileExtent FindEnd(ByteSource& source, std::uint64_t limit, bool limitIsSize) const override
    {
        FileExtent extent;
        const std::uint64_t bound = limitIsSize ? limit : std::min(limit, MaxMediaBytes);
        const Chain chain = WalkChain(source, bound, limitIsSize);
        extent.Extension = chain.Of.Extension;
        if (!chain.Of.Known || (chain.Broken && chain.End == 0))
            return extent;
        std::uint64_t end = chain.End;
        extent.Problem = chain.Problem;
        bool sound = !chain.Broken && !chain.Truncated;
        if (chain.OpenEnded && !limitIsSize) {
            // A box of size 0 runs to the end of the file, which the card does not say: the
            // movie's sample tables, where they came before it, say how far the media goes.
            std::uint64_t reach = 0;
            std::string problem;
            sound = MovieReach(source, chain, bound, reach, problem) && reach > chain.Parts.back().Offset;
            end = sound ? reach : chain.Parts.back().Offset;
            if (!sound)
                extent.Problem = problem.empty() ? "a box of size 0 whose end nothing says" : problem;
        }
        if (sound && !HasRequired(chain)) {
            sound = false;
            extent.Problem = "a required box is missing";
        }
        extent.Length = source.Available(end);
        extent.Verdict = sound && extent.Length == end ? FileVerdict::Whole : FileVerdict::Partial;
        if (extent.Verdict == FileVerdict::Partial && extent.Problem.empty())
            extent.Problem = "the file is cut short";
        return extent;
    }

    FileJudgement Judge(ByteSource& source, std::uint64_t length, Bitmap* thumbnail) const override
    {
        FileJudgement j;
        LimitedSource within(source, length);
        const Chain chain = WalkChain(within, length, true);
        j.Extension = chain.Of.Extension;
        if (!chain.Of.Known)
            return j;
        j.Verdict = FileVerdict::Partial;
        if (chain.Broken || chain.Truncated) {
            j.Problem = chain.Problem.empty() ? "the box chain is cut short" : chain.Problem;
            return j;
        }
        if (!HasRequired(chain)) {
            j.Problem = "a required box is missing";
            return j;
        }
        std::uint64_t reach = 0;
        std::vector<std::uint8_t> movie;
        if (chain.Has(Moov) && !MovieReach(within, chain, length, reach, j.Problem, &movie))
            return j;
        if (chain.Of.Kind == FileKind::Video && !JudgeCover(movie, thumbnail, j))
            return j;
        if (chain.Of.Kind == FileKind::Heic && !JudgePicture(within, chain, length, thumbnail, j))
            return j;
        if (chain.Of.Kind == FileKind::Raw && !JudgeCr3Preview(within, chain, thumbnail, j))
            return j;
        j.Verdict = FileVerdict::Whole;
        j.Problem.clear();
        return j;
    }

    const std::vector<std::string>& Extensions() const override
    {
        static const std::vector<std::string> list = {"mp4", "mov", "3gp", "3g2", "m4v", "heic", "heif", "hif", "cr3"};
        return list;
    }

private:
    static bool HasRequired(const Chain& chain)
    {
        return chain.Of.Kind == FileKind::Heic ? chain.Has(Meta) : chain.Has(Moov);
    }

    static bool ReadBox(ByteSource& source, const Box& box, std::vector<std::uint8_t>& bytes, std::string& problem)
    {
        if (box.Size > MaxMovieHeader) {
            problem = "a header box too large to read";
            return false;
        }
        bytes.resize(static_cast<std::size_t>(box.Size));
        if (!source.ReadExact(box.Offset, bytes.data(), bytes.size())) {
            problem = "a header box is cut short";
            return false;
        }
        return true;
    }

    static bool MovieReach(ByteSource& source, const Chain& chain, std::uint64_t length, std::uint64_t& reach,
                           std::string& problem, std::vector<std::uint8_t>* movie = nullptr)
    {
        const Box* moov = chain.Find(Moov);
        if (!moov)
            return false;
        std::vector<std::uint8_t> bytes;
        if (!ReadBox(source, *moov, bytes, problem) || !CheckMovie(bytes.data(), bytes.size(), length, reach, problem))
            return false;
        if (movie)
            *movie = std::move(bytes);
        return true;
    }

    // A clip's own cover picture, where it has one, judged as a photo and shown as its thumbnail.
    static bool JudgeCover(const std::vector<std::uint8_t>& movie, Bitmap* thumbnail, FileJudgement& j)
    {
        EmbeddedJpeg cover;
        if (!CoverPicture(movie.data(), movie.size(), cover))
            return true; // none: the host shows its picture of a film
        MemorySource source(movie.data(), movie.size());
        std::string problem;
        if (!PreviewClean(source, cover, thumbnail, problem)) {
            j.Problem = "cover picture: " + problem;
            return false;
        }
        j.HasPicture = thumbnail && !thumbnail->Empty();
        return true;
    }

    static bool JudgePicture(ByteSource& source, const Chain& chain, std::uint64_t length, Bitmap* thumbnail,
                             FileJudgement& j)
    {
        std::vector<std::uint8_t> meta;
        if (!ReadBox(source, *chain.Find(Meta), meta, j.Problem) ||
            !CheckItems(meta.data(), meta.size(), length, j.Problem))
            return false;
        if (!CanDecodeHeif()) // judged by its structure alone
            return CheckCodedItems(meta.data(), meta.size(), source, length, j.Problem);
        if (length > MaxPictureBytes) {
            j.Problem = "a picture too large to decode";
            return false;
        }
        // Read once: the coded pictures are walked and the thumbnail decoded from memory.
        std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[static_cast<std::size_t>(length)]);
        if (!source.ReadExact(0, bytes.get(), static_cast<std::size_t>(length))) {
            j.Problem = "the file could not be read";
            return false;
        }
        MemorySource file(bytes.get(), static_cast<std::size_t>(length));
        if (!CheckCodedItems(meta.data(), meta.size(), file, length, j.Problem) ||
            !DecodeHeif(bytes.get(), static_cast<std::size_t>(length), thumbnail, j.Problem))
            return false;
        j.HasPicture = thumbnail && !thumbnail->Empty();
        return true;
    }

    // A CR3 keeps its preview JPEG in a box PRVW inside a top-level uuid box.
    static bool JudgeCr3Preview(ByteSource& source, const Chain& chain, Bitmap* thumbnail, FileJudgement& j)
    {
        static constexpr std::uint8_t PreviewUuid[16] = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                                         0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};
        for (const Box& b : chain.Parts) {
            std::uint8_t head[64];
            if (b.Type != Uuid || b.Size < 24 + 8 + 8 + 24 || !source.ReadExact(b.Offset, head, sizeof head) ||
                std::memcmp(head + b.Header, PreviewUuid, 16) != 0)
                continue;
            // uuid, 8 bytes of its own, then PRVW: 8 bytes header, 16 of picture fields, the JPEG.
            const std::uint64_t prvw = b.Offset + b.Header + 16 + 8;
            const std::uint64_t prvwSize = Be32(head + (prvw - b.Offset));
            if (!bytes::Is4(head + (prvw - b.Offset) + 4, "PRVW") || prvwSize < 24 ||
                prvw + prvwSize > b.Offset + b.Size) {
                j.Problem = "the preview box is malformed";
                return false;
            }
            const EmbeddedJpeg preview{prvw + 24, prvwSize - 24};
            if (!PreviewClean(source, preview, thumbnail, j.Problem))
                return false;
            j.HasPicture = thumbnail && !thumbnail->Empty();
            return true;
        }
        return true; // no preview to judge
    }
};

} // namespace
} // namespace isobmff

const Format& IsobmffFormat()
{
    static const isobmff::Isobmff format;
    return format;
}

} // namespace vellimar
