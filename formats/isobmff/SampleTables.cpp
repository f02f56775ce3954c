// A movie's sample tables (every chunk of every track inside the file) and its cover picture.
#include "formats/isobmff/Boxes.h"

#include "formats/ByteOrder.h"

#include <algorithm>

namespace vellimar {

namespace isobmff {

namespace {

using bytes::Be32;
using bytes::Be64;

constexpr std::uint32_t Moov = Fourcc("moov");
constexpr std::uint32_t Meta = Fourcc("meta");
// Deepest level WalkMovieBox descends from, which bounds its recursion whatever the nesting in the
// data. The usual way to a sample table, moov / trak / mdia / minf / stbl, ends at depth 4.
constexpr int MaxDepth = 16;

// The table boxes of one stbl, as pointers into the caller's buffer, which must outlive this. Each
// pointer and size starts at the version-and-flags word, so the entry count stands at +4 in stsc
// and in the chunk table, while stsz has its common size at +4 and its count at +8.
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
    // The least sizes cover the fixed fields ahead of the entries, so the reads of the counts
    // below and the subtractions of 12 and 8 cannot leave the payload or wrap.
    if (!t.Chunks || !t.Stsz || !t.Stsc || t.StszSize < 12 || t.StscSize < 8 || t.ChunksSize < 8) {
        problem = "a track's sample tables are incomplete";
        return false;
    }
    const std::uint32_t sampleSize = Be32(t.Stsz + 4);
    const std::uint64_t sampleCount = Be32(t.Stsz + 8);
    // A common size of 0 means that one 4-byte size per sample follows. Dividing the room keeps
    // the test free of overflow: a 20-byte payload has room for (20 - 12) / 4 = 2 sizes, so a
    // count of 3 fails.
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
    // A run takes 12 bytes: its first chunk, the samples per chunk and a description index. With
    // no run at all, the lookup of perChunk below would read past the table, so that passes only
    // when there are no chunks.
    if (runs > (t.StscSize - 8) / 12 || (runs == 0 && chunkCount > 0)) {
        problem = "stsc holds fewer runs than it says";
        return false;
    }
    std::uint64_t sample = 0;
    std::uint64_t run = 0;
    for (std::uint64_t chunk = 1; chunk <= chunkCount; ++chunk) {
        // Chunks are numbered from 1, and a run holds until the next run's first chunk. With runs
        // starting at 1 and 4, chunk 3 stays in run 0 because 4 <= 3 is false, and chunk 4 moves
        // on to run 1.
        while (run + 1 < runs && Be32(t.Stsc + 8 + (run + 1) * 12) <= chunk)
            ++run;
        const std::uint64_t perChunk = Be32(t.Stsc + 8 + run * 12 + 4);
        // Has to come before the sizes are summed: it keeps sample + s below sampleCount, which
        // the stsz test above has matched to the table.
        if (perChunk > sampleCount - std::min(sample, sampleCount)) {
            problem = "a chunk holds more samples than the track";
            return false;
        }
        std::uint64_t bytes = 0;
        if (sampleSize != 0) {
            // Both factors come from 32-bit fields, so the product fits 64 bits.
            bytes = perChunk * sampleSize;
        } else {
            for (std::uint64_t s = 0; s < perChunk; ++s)
                bytes += Be32(t.Stsz + 12 + (sample + s) * 4);
        }
        sample += perChunk;
        const std::uint8_t* entry = t.Chunks + 8 + (chunk - 1) * step;
        const std::uint64_t offset = t.Wide ? Be64(entry) : Be32(entry);
        // Compares by subtraction because offset + bytes could wrap with a 64-bit offset. A chunk
        // ending exactly at length passes.
        if (offset > length || bytes > length - offset) {
            problem = "a sample lies outside the file";
            return false;
        }
        // Only ever raised, so one value carried through all tracks ends as the furthest chunk
        // end. A later failure does not take it back.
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
    // All children are gathered before the check, so the tables may come in any order; of two
    // boxes of the same kind the later one counts.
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

// The buffer must hold exactly one box from its first byte to its last. `length` bounds the chunk
// offsets, not this buffer, and `reach` keeps the caller's value unless a chunk ends beyond it.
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
    // Asks for at least 4 picture bytes after the 8 bytes of type and locale. The mask drops the
    // top byte of the type word, leaving the 24-bit type code.
    if (data.Size < data.Header + 8 + 4 || (Be32(payload) & 0xFFFFFF) != 13)
        return false;
    // Counted from the start of the moov buffer, not of the file.
    cover.Offset = data.Offset + data.Header + 8;
    cover.Length = data.Size - data.Header - 8;
    return true;
}

} // namespace isobmff
} // namespace vellimar
