// The HEIC judgement over any bytes, decoding included: the picture's tables checked, its file and
// its decoding held in the judging budget, the picture decoded by the library and shrunk. Nothing
// of the budget is held after a judgement, and a thumbnail is as large as it says.
#include "formats/JudgeBudget.h"
#include "formats/isobmff/Isobmff.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    const Format& media = IsobmffFormat();
    if (!media.StartsHere(data, size) || media.KindOf(data, size) != FileKind::Heic)
        return 0;
    MemorySource source(data, size);
    Bitmap thumbnail;
    const FileJudgement j = media.Judge(source, size, &thumbnail);
    if (JudgingBytesHeld() != 0)
        std::abort();
    if (!thumbnail.Empty() &&
        (thumbnail.Width > 512 || thumbnail.Height > 512 ||
         thumbnail.Rgb.size() != static_cast<std::size_t>(thumbnail.Width) * static_cast<std::size_t>(thumbnail.Height) * 3))
        std::abort();
    if (j.Verdict == FileVerdict::Whole && !j.Problem.empty())
        std::abort();
    return 0;
}
