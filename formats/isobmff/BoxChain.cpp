// The chain of top-level boxes and the brand its ftyp box names; the box readers that the
// movie's and the picture's tables share.
#include "formats/isobmff/Boxes.h"

#include "formats/ByteOrder.h"

#include <algorithm>

namespace vellimar {

namespace isobmff {

namespace {

using bytes::Be16;
using bytes::Be32;
using bytes::Be64;

constexpr std::uint32_t Ftyp = Fourcc("ftyp");
constexpr std::uint32_t Mdat = Fourcc("mdat");
constexpr std::size_t MaxParts = 4096;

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

} // namespace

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

} // namespace isobmff
} // namespace vellimar
