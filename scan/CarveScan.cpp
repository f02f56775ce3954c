// The deep scan's files of other kinds than JPEG (RAW, HEIC, videos): each is read from its
// header cluster on through the free clusters that no file of the run holds, to the end its own
// structure gives, and judged by its format. A whole one is saved as the camera wrote it; one that
// is not whole is saved as read and counted partial (only JPEG photos are re-encoded); one whose
// structure says it is not of its kind is not saved. The search goes on after the clusters the
// file took, so that nothing inside it (a video's media data, a RAW's preview) is taken again.
#include "formats/Format.h"
#include "scan/CardSource.h"
#include "scan/DeepScan.h"
#include "scan/DeepScanDetail.h"
#include "scan/SaveSources.h"

#include <string>
#include <utility>

namespace vellimar {

DeepScanner::DeepPhotoOutcome DeepScanner::TakeDeepFile(std::int64_t s, const Format& format,
                                                        DeepSearch& search, std::int64_t& resume)
{
    CardSource source(volume_, &run_.claims, ClusterList{static_cast<std::uint32_t>(s)}, true, deepscan::FileBytes);
    // The window the header was found in is not read again.
    source.Hold(search.Held);
    const FileExtent extent = format.FindEnd(source, deepscan::FileBytes, false);
    host_.PumpEvents();
    if (!state_.ScanActive)
        return DeepPhotoOutcome::Cancelled;
    if (extent.Verdict == FileVerdict::NotThisKind || extent.Length == 0)
        return DeepPhotoOutcome::Skipped;

    Bitmap& thumbnail = search.Thumbnail;
    thumbnail.Clear();
    const FileJudgement judged = format.Judge(source, extent.Length, &thumbnail);
    if (judged.Verdict == FileVerdict::NotThisKind)
        return DeepPhotoOutcome::Skipped;
    const bool whole = extent.Verdict == FileVerdict::Whole && judged.Verdict == FileVerdict::Whole;

    const std::string extension = judged.Extension.empty() ? extent.Extension : judged.Extension;
    const std::string name = NextFileName(extension);
    savingCluster_ = s;
    std::filesystem::path file;
    const auto goOn = [this] {
        host_.PumpEvents();
        return state_.ScanActive;
    };
    // The search announced every free cluster below freeAhead_'s end, or only the first bytes of each
    // where it searches by them: then only the window it read is not announced again.
    const std::int64_t announced = deepscan::SearchesHeads(search.ClusterBytes) ? search.Held.First + search.Held.Count
                                                                                : freeAhead_.AnnouncedTo();
    source.AnnounceAhead(extent.Length, announced);
    SourcePieces pieces(source, extent.Length);
    switch (SaveFile(name, pieces, extent.Length, std::nullopt,
                     whole ? SaveQueue::Counts::Restored : SaveQueue::Counts::PartialOther, file, goOn)) {
    case NewFileResult::Written:
        break;
    case NewFileResult::Stopped:
        return DeepPhotoOutcome::Cancelled; // a stop during a long copy: the copy is not kept
    case NewFileResult::SourceShort:
        NoteMapHeader(s);
        return DeepPhotoOutcome::Skipped; // the card could not be read there
    case NewFileResult::WriteFailed:
        return DeepPhotoOutcome::WriteFailed;
    }
    NoteCarved(s, file, extent.Length, whole, true);
    const ClusterList used = source.ClustersFor(extent.Length);
    run_.claims.Take(used);
    // A file without a picture of its own (a clip without a cover) is shown by the host's picture of a film.
    if (judged.HasPicture)
        std::swap(state_.WorkBitmap, thumbnail);
    else
        state_.WorkBitmap.Clear();
    thumbnail.Clear();
    resume = used.empty() ? s + 1 : static_cast<std::int64_t>(used.back()) + 1;
    run_.ShowPreview();
    return DeepPhotoOutcome::Saved;
}

} // namespace vellimar
