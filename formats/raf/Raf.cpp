/*
 * Recognises a RAF file by its header and works out from the header's offset and length pairs how
 * far the file reaches. ReadLayout does the parsing for StartsHere directly, and for FindEnd and
 * Judge through Read, which fetches the header from a source. FindEnd measures the file, while
 * Judge also has the embedded preview decoded.
 */
#include "formats/raf/Raf.h"

#include "formats/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace vellimar {

namespace raf {

namespace {

// Covers the last pair read, which ends at byte 136, and is also the lowest offset a part may
// have.
constexpr std::size_t HeaderBytes = 148;
constexpr char Magic[] = "FUJIFILMCCD-RAW ";

} // namespace

// Gives an empty layout, with Raf false, for short input or the wrong magic. `limit` is the bound
// that parts are checked against.
Layout ReadLayout(const std::uint8_t* data, std::size_t size, std::uint64_t limit)
{
    Layout layout;
    if (!data || size < HeaderBytes || std::memcmp(data, Magic, 16) != 0)
        return layout;
    // Its parts: the preview, metadata and raw data, then a second sensor's metadata and raw data.
    static constexpr std::size_t Pairs[] = {84, 92, 100, 120, 128};
    for (std::size_t at : Pairs) {
        // Both are held in 64 bits, so the sum of two 32-bit values below cannot wrap.
        const std::uint64_t offset = bytes::Be32(data + at);
        const std::uint64_t length = bytes::Be32(data + at + 4);
        // A length of zero marks an absent part. If that is the preview, Raf stays false at the
        // end.
        if (length == 0)
            continue;
        if (offset < HeaderBytes) {
            if (at == 84)
                return layout; // the preview inside the header: no RAF
            continue;
        }
        // A part past the bound does not extend End: with a limit of 1000, offset 148 and length
        // 900 reach 1048 and only set Outside.
        if (offset + length > limit)
            layout.Outside = true;
        else
            layout.End = std::max(layout.End, offset + length);
        // Recorded even when it lies outside, so a truncated file is still recognised.
        if (at == 84)
            layout.Preview = {offset, length};
    }
    layout.Raf = layout.Preview.Length > 0;
    return layout;
}

namespace {

class Raf final : public Format {
public:
    FileKind Kind() const override { return FileKind::Raw; }
    const char* Name() const override { return "RAF"; }

    bool StartsHere(const std::uint8_t* data, std::size_t size) const override
    {
        return ReadLayout(data, size, MaxRafBytes).Raf;
    }

    bool MayStartWith(const std::uint8_t* head, std::size_t size) const override
    {
        return size >= sizeof Magic - 1 && std::memcmp(head, Magic, sizeof Magic - 1) == 0;
    }

    FileExtent FindEnd(ByteSource& source, std::uint64_t limit, bool limitIsSize) const override
    {
        FileExtent extent;
        extent.Extension = "raf";
        // A known size is used as it is; otherwise the search is capped at MaxRafBytes.
        const Layout layout = Read(source, limitIsSize ? limit : std::min(limit, MaxRafBytes));
        if (!layout.Raf)
            return extent;
        // With a known size the file runs to that size, even beyond its last part; otherwise it
        // ends with the furthest part.
        const std::uint64_t end = limitIsSize ? limit : layout.End;
        extent.Length = source.Available(end);
        extent.Verdict = !layout.Outside && extent.Length == end ? FileVerdict::Whole : FileVerdict::Partial;
        if (extent.Verdict == FileVerdict::Partial)
            extent.Problem = layout.Outside ? "a part lies outside the file" : "the file is cut short";
        return extent;
    }

    FileJudgement Judge(ByteSource& source, std::uint64_t length, Bitmap* thumbnail) const override
    {
        FileJudgement j;
        j.Extension = "raf";
        // Header and preview are both read through this bound, so neither draws on bytes past
        // `length`.
        LimitedSource within(source, length);
        const Layout layout = Read(within, length);
        if (!layout.Raf) {
            j.Problem = "no RAF header";
            return j;
        }
        // Partial until the preview decodes clean; the raw data itself is not decoded.
        j.Verdict = FileVerdict::Partial;
        if (layout.Outside)
            j.Problem = "a part lies outside the file";
        else if (PreviewClean(within, layout.Preview, thumbnail, j.Problem))
            j.Verdict = FileVerdict::Whole;
        j.HasPicture = thumbnail && !thumbnail->Empty();
        return j;
    }

    const std::vector<std::string>& Extensions() const override
    {
        static const std::vector<std::string> list = {"raf"};
        return list;
    }

private:
    static Layout Read(ByteSource& source, std::uint64_t limit)
    {
        std::uint8_t header[HeaderBytes];
        // A failed read gives a default layout, which callers see as no RAF.
        if (!source.ReadExact(0, header, sizeof header))
            return {};
        return ReadLayout(header, sizeof header, limit);
    }
};

} // namespace
} // namespace raf

const Format& RafFormat()
{
    static const raf::Raf format;
    return format;
}

} // namespace vellimar
