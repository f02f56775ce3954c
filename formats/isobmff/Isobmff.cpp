// The ISO media format as the scans ask it: where a file ends, and whether it is whole.
#include "formats/isobmff/Isobmff.h"

#include "formats/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vellimar {

namespace isobmff {

namespace {

using bytes::Be32;

constexpr std::uint32_t Ftyp = Fourcc("ftyp");
constexpr std::uint32_t Moov = Fourcc("moov");
constexpr std::uint32_t Meta = Fourcc("meta");
constexpr std::uint32_t Uuid = Fourcc("uuid");

// Holds no state of its own, so one const object serves all callers. FindEnd looks for the end of
// a file whose size may be unknown; Judge is given the length and looks deeper, into cover,
// picture or preview.
class Isobmff final : public Format {
public:
    FileKind Kind() const override { return FileKind::Video; }
    FileKind KindOf(const std::uint8_t* data, std::size_t size) const override { return BrandOf(data, size).Kind; }
    const char* Name() const override { return "ISO media"; }

    bool StartsHere(const std::uint8_t* data, std::size_t size) const override { return BrandOf(data, size).Known; }
    // A cheaper test than StartsHere: it asks for the ftyp type but not for a known brand. BrandOf
    // needs the same 16 bytes and the same type, so this turns away nothing that StartsHere would
    // accept.
    bool MayStartWith(const std::uint8_t* head, std::size_t size) const override
    {
        return size >= 16 && Be32(head + 4) == Ftyp;
    }

    FileExtent FindEnd(ByteSource& source, std::uint64_t limit, bool limitIsSize) const override
    {
        FileExtent extent;
        // A limit that is not the file's size only says how far the walk may go, so it is capped.
        const std::uint64_t bound = limitIsSize ? limit : std::min(limit, MaxMediaBytes);
        const Chain chain = WalkChain(source, bound, limitIsSize);
        extent.Extension = chain.Of.Extension;
        // A chain that breaks at its very first box gives no end to report, so the extent goes
        // back without a length. One that breaks later keeps the boxes before the break as a
        // partial file.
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
            // WalkChain stops at the open box after adding it, so the last part is that box. If it
            // starts at 1000 and the samples reach 5000, the file ends at 5000; a reach of 900
            // says nothing about its end, so the file is cut at 1000 and is partial.
            sound = MovieReach(source, chain, bound, reach, problem) && reach > chain.Parts.back().Offset;
            end = sound ? reach : chain.Parts.back().Offset;
            if (!sound)
                extent.Problem = problem.empty() ? "a box of size 0 whose end nothing says" : problem;
        }
        // Asked only of a chain still sound, so that an earlier, more exact problem is not
        // overwritten.
        if (sound && !HasRequired(chain)) {
            sound = false;
            extent.Problem = "a required box is missing";
        }
        extent.Length = source.Available(end);
        // A length other than the computed end makes even a sound chain partial.
        extent.Verdict = sound && extent.Length == end ? FileVerdict::Whole : FileVerdict::Partial;
        if (extent.Verdict == FileVerdict::Partial && extent.Problem.empty())
            extent.Problem = "the file is cut short";
        return extent;
    }

    // Runs from the cheap checks to the costly ones: box chain, required boxes, movie tables, then
    // the picture that the brand's kind calls for. The verdict is set to Partial early, so each
    // later failure can simply return with its problem; Whole is set only after the last check.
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
        // A HEIC may carry a moov too, and it is checked as well. For a video HasRequired has
        // already made sure of one, so movie is filled before JudgeCover reads it.
        if (chain.Has(Moov) && !MovieReach(within, chain, length, reach, j.Problem, &movie))
            return j;
        if (chain.Of.Kind == FileKind::Video && !JudgeCover(movie, thumbnail, j))
            return j;
        if (chain.Of.Kind == FileKind::Heic && !JudgePicture(within, chain, length, thumbnail, j))
            return j;
        if (chain.Of.Kind == FileKind::Raw && !JudgeCr3Preview(within, chain, thumbnail, j))
            return j;
        j.Verdict = FileVerdict::Whole;
        // Drops any text that a check which passed may have left behind.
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

    // Reads the whole box, header included. The size comes from the file itself, so it is held
    // against the bound before any memory is taken for it.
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

    // Without a moov box this fails and leaves problem as it was, and FindEnd then supplies its
    // own text. The bytes are handed to movie only on success.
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
        // The cover's place is counted within the movie bytes, so it must be read from them and
        // not from the file.
        MemorySource source(movie.data(), movie.size());
        std::string problem;
        if (!PreviewClean(source, cover, thumbnail, problem)) {
            j.Problem = "cover picture: " + problem;
            return false;
        }
        j.HasPicture = thumbnail && !thumbnail->Empty();
        return true;
    }

    // Checks the item tables first, then the coded data, and decodes last.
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
        // Read once: the coded pictures are walked and the thumbnail decoded from memory. The file's
        // bytes and then its decoding are held in the judging budget.
        const auto size = static_cast<std::size_t>(length);
        // Declared before bytes so that it is destroyed after them: on every return the memory is
        // freed before its room is given back.
        JudgeRoom room;
        std::unique_ptr<std::uint8_t[]> bytes;
        auto read = [&] {
            bytes.reset(new std::uint8_t[size]);
            if (source.ReadExact(0, bytes.get(), size))
                return true;
            j.Problem = "the file could not be read";
            return false;
        };
        if (!room.Take(size) || !read())
            return false;
        MemorySource file(bytes.get(), size);
        if (!CheckCodedItems(meta.data(), meta.size(), file, length, j.Problem))
            return false;
        // A need of 0 also stands for a picture whose need could not be found; DecodeHeif then
        // meets the same error and reports it.
        const std::uint64_t need = HeifDecodeNeed(bytes.get(), size);
        // Must come before size + need is summed: the need can be the largest 64-bit number, and
        // the sum would wrap. For 12 million pixels of 8 bits without alpha it is 12 million x 3 x
        // 2 = 72 MB, so a 4 MB file asks for 76 MB.
        if (need > MaxDecodeBytes) {
            j.Problem = TooLargeToCheck;
            return false;
        }
        // Where the decoding does not fit at once, the bytes are given back while it waits for room
        // (a judgement never waits holding any), and read again.
        if (!room.TryResize(size + need)) {
            // Freed before the release, or the bytes would be in memory without being counted.
            // From here on file must not be used, as it was made over the old buffer.
            bytes.reset();
            room.Release();
            // Take refuses only what exceeds the whole budget; anything less waits its turn.
            if (!room.Take(size + need)) {
                j.Problem = TooLargeToCheck;
                return false;
            }
            if (!read())
                return false;
        }
        if (!DecodeHeif(bytes.get(), size, thumbnail, j.Problem))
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
            // A box of at least 64 bytes keeps the read of head inside it. Other uuid boxes are
            // passed over, and the first one that matches decides.
            if (b.Type != Uuid || b.Size < 24 + 8 + 8 + 24 || !source.ReadExact(b.Offset, head, sizeof head) ||
                std::memcmp(head + b.Header, PreviewUuid, 16) != 0)
                continue;
            // uuid, 8 bytes of its own, then PRVW: 8 bytes header, 16 of picture fields, the JPEG.
            const std::uint64_t prvw = b.Offset + b.Header + 16 + 8;
            // PRVW starts at byte 32 of the box after an 8-byte header and at byte 40 after a
            // 16-byte one, so its size and name lie within head either way.
            const std::uint64_t prvwSize = Be32(head + (prvw - b.Offset));
            if (!bytes::Is4(head + (prvw - b.Offset) + 4, "PRVW") || prvwSize < 24 ||
                prvw + prvwSize > b.Offset + b.Size) {
                j.Problem = "the preview box is malformed";
                return false;
            }
            // The check above keeps this subtraction from wrapping: a PRVW of 1024 bytes leaves a
            // JPEG of 1000.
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
