#include "formats/isobmff/Isobmff.h"

#include "formats/ByteOrder.h"

#include <algorithm>
#include <cstring>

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

bool CheckItems(const std::uint8_t* meta, std::size_t size, std::uint64_t length, std::string& problem)
{
    Box box;
    if (!BoxAt(meta, 0, size, box) || box.Size != size || size < 12) {
        problem = "the picture's metadata is cut short";
        return false;
    }
    std::vector<Box> children;
    if (!Children(meta, 12, size, children)) { // a full box: version and flags first
        problem = "a box does not fill the metadata";
        return false;
    }
    const Box* iloc = nullptr;
    std::uint64_t idatSize = 0;
    for (const Box& c : children) {
        if (c.Type == Fourcc("iloc"))
            iloc = &c;
        else if (c.Type == Fourcc("idat"))
            idatSize = c.Size - c.Header;
    }
    if (!iloc) {
        problem = "no item locations";
        return false;
    }
    const std::uint8_t* p = meta + iloc->Offset + iloc->Header;
    const std::uint8_t* end = meta + iloc->Offset + iloc->Size;
    auto need = [&](std::size_t n) { return static_cast<std::size_t>(end - p) >= n; };
    auto bad = [&]() {
        problem = "the item locations are malformed";
        return false;
    };
    if (!need(8))
        return bad();
    const int version = p[0];
    const int offsetSize = p[4] >> 4, lengthSize = p[4] & 15, baseSize = p[5] >> 4;
    const int indexSize = version >= 1 ? (p[5] & 15) : 0;
    auto validSize = [](int s) { return s == 0 || s == 4 || s == 8; };
    if (version > 2 || !validSize(offsetSize) || !validSize(lengthSize) || !validSize(baseSize) || !validSize(indexSize))
        return bad();
    p += 6;
    const int idBytes = version < 2 ? 2 : 4;
    if (!need(static_cast<std::size_t>(idBytes)))
        return bad();
    const std::uint64_t items = ReadSized(p, idBytes);
    p += idBytes;
    for (std::uint64_t i = 0; i < items; ++i) {
        const std::size_t fixed = static_cast<std::size_t>(idBytes + (version >= 1 ? 2 : 0) + 2 + baseSize + 2);
        if (!need(fixed))
            return bad();
        p += idBytes;
        int method = 0;
        if (version >= 1) {
            method = Be16(p) & 15;
            p += 2;
        }
        p += 2; // data reference index
        const std::uint64_t base = ReadSized(p, baseSize);
        p += baseSize;
        const std::uint32_t extents = Be16(p);
        p += 2;
        const std::size_t each = static_cast<std::size_t>(indexSize + offsetSize + lengthSize);
        if (each > 0 && extents > static_cast<std::size_t>(end - p) / each)
            return bad();
        for (std::uint32_t e = 0; e < extents; ++e) {
            p += indexSize;
            const std::uint64_t offset = ReadSized(p, offsetSize);
            p += offsetSize;
            const std::uint64_t bytes = ReadSized(p, lengthSize);
            p += lengthSize;
            const std::uint64_t within = method == 0 ? length : method == 1 ? idatSize : ~std::uint64_t{0};
            if (base > within || offset > within - base || bytes > within - base - offset) {
                problem = "an item lies outside the file";
                return false;
            }
        }
    }
    return true;
}

namespace {

class Isobmff final : public Format {
public:
    FileKind Kind() const override { return FileKind::Video; }
    FileKind KindOf(const std::uint8_t* data, std::size_t size) const override { return BrandOf(data, size).Kind; }
    const char* Name() const override { return "ISO media"; }

    bool StartsHere(const std::uint8_t* data, std::size_t size) const override { return BrandOf(data, size).Known; }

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
        if (chain.Has(Moov) && !MovieReach(within, chain, length, reach, j.Problem))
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
                           std::string& problem)
    {
        const Box* moov = chain.Find(Moov);
        if (!moov)
            return false;
        std::vector<std::uint8_t> bytes;
        if (!ReadBox(source, *moov, bytes, problem))
            return false;
        return CheckMovie(bytes.data(), bytes.size(), length, reach, problem);
    }

    static bool JudgePicture(ByteSource& source, const Chain& chain, std::uint64_t length, Bitmap* thumbnail,
                             FileJudgement& j)
    {
        std::vector<std::uint8_t> bytes;
        if (!ReadBox(source, *chain.Find(Meta), bytes, j.Problem) ||
            !CheckItems(bytes.data(), bytes.size(), length, j.Problem))
            return false;
        if (!CanDecodeHeif())
            return true; // judged by its structure alone
        if (length > MaxPictureBytes) {
            j.Problem = "a picture too large to decode";
            return false;
        }
        bytes.resize(static_cast<std::size_t>(length));
        if (!source.ReadExact(0, bytes.data(), bytes.size())) {
            j.Problem = "the file could not be read";
            return false;
        }
        if (!DecodeHeif(bytes.data(), bytes.size(), thumbnail, j.Problem))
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
