// The program-wide state of one scan run, shared by the engine and its host.
#pragma once

#include "filesystems/Volume.h"
#include "formats/Bitmap.h"
#include "formats/Format.h"
#include "formats/jpeg/JpegCodec.h"
#include "output/SaveFolder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellimar {

// Bytes [From, To) of a file that the card could not give (a file saved with them left zero).
struct ByteRange {
    std::uint64_t From = 0;
    std::uint64_t To = 0;
};

// Adds [from, to) to `ranges`, kept in order and merged where they meet or overlap.
void AddByteRange(std::vector<ByteRange>& ranges, std::uint64_t from, std::uint64_t to);

// The ranges as a user reads them, first and last byte of each ("32768-33279, 40960-41471"), at
// most `most` of them and then "...".
std::string ByteRangesText(const std::vector<ByteRange>& ranges, std::size_t most = 8);

// What a scan did with one photo, for the companion's --photo-log: every photo copy of the quick
// scan and every photo header the deep scan examined. Unreadable: its first cluster could not be
// read, so nothing was saved.
enum class PhotoTaken { Clean, Joined, Damaged, NotAPhoto, Claimed, Unreadable };
// Why the fragment join of a photo gave no clean photo (NotTried: the photo needed none).
enum class JoinNote { NotTried, Joined, NoHeader, NoSeam, Bound, Rejected, Stopped, ReadFailed };
struct PhotoNote {
    bool Deep = false;
    std::int64_t Cluster = 0;  // the photo's header cluster
    std::int64_t Size = -1;    // its entry's size; -1 in the deep scan
    PhotoTaken Taken = PhotoTaken::Damaged;
    JoinNote Join = JoinNote::NotTried;
    int Pieces = 0;            // pieces the join put together
    int Walks = 0;             // candidate walks the join spent
    int Joins = 0;             // joins tried (the first, and those with an earlier seam undone)
    std::filesystem::path File; // the file written, if any
    std::vector<ByteRange> Unread; // the bytes of the file written that the card could not give
    std::string Folder;         // the folder whose entry named it ("/DCIM/101CANON/"), if any
};

// A quick-scan photo the card could not give whole: saved partial with the bytes it could not read
// left zero (Saved), or not saved at all because its first cluster could not be read.
struct UnreadFile {
    std::string Name; // as PartialFiles (saved) or SkippedFiles (not saved) names it
    bool Saved = false;
    std::vector<ByteRange> Unread; // in the file saved, in order
    // Not saved because where its clusters lie is in a sector of the allocation table that no copy
    // of it gives (its first cluster was not asked).
    bool TableUnread = false;
};

struct ScanState {
    bool ScanActive = false;                 // cleared by Stop, a device change or Ctrl-C
    KindSet Kinds = KindSet::All();          // the kinds of file the scans bring back
    std::int64_t FoundCount = 0;
    // Files saved but not restored whole: photos the deep scan saved re-encoded because they did
    // not decode cleanly to their end, files of other kinds it saved as far as they could be read,
    // and the quick scan's copies kept as the card holds them that do not decode cleanly.
    std::int64_t PartialCount = 0;
    // Of those, the quick scan's copies kept as the card holds them.
    std::int64_t PartialKeptCount = 0;
    // Of those, files of other kinds than JPEG, saved as they were read.
    std::int64_t PartialOtherCount = 0;
    // Photos brought back whole: written and judged clean (PhotoJudge).
    std::int64_t RestoredCount = 0;
    // The card was formatted again since its photos were taken (its table holds nothing but the
    // new format's own), and of the files found, those its old folders gave their names back to.
    bool FormattedCard = false;
    bool FormattedSearched = false; // the deep scan searched it as one
    std::int64_t FromOldFolders = 0;
    int PreviewSlot = 0;                     // thumbnail filled last, 0 before the first
    // Decoded names (UTF-8) of quick-scan photos that are damaged and were not written (their
    // clusters are taken, the header is missing, the card could not be read): none is in the save
    // folder, none counts as restored.
    std::vector<std::string> SkippedFiles;
    // The names (UTF-8) the partial files were saved under in the save folder, in order: a report
    // names every damaged file that is there.
    std::vector<std::string> PartialFiles;
    // Deleted entries of the quick scan whose clusters had been restored already in this run, by
    // their names, each with the name of the file saved from those clusters: the same data, not
    // copied again. Counted found, neither restored nor skipped.
    struct SameData {
        std::string Name;
        std::string SameAs;
    };
    std::vector<SameData> SameDataFiles;
    // The photos among PartialFiles and SkippedFiles that are there because sectors of the card
    // could not be read, each with what could not be read: the reports say so beside their names.
    std::vector<UnreadFile> UnreadFiles;
    // The reason a name of PartialFiles (`saved`) or SkippedFiles has in UnreadFiles; null when none.
    const UnreadFile* UnreadReason(const std::string& name, bool saved) const
    {
        for (const UnreadFile& f : UnreadFiles)
            if (f.Saved == saved && f.Name == name)
                return &f;
        return nullptr;
    }
    ClusterList ClusterChain;
    std::vector<std::string> DirectoryList;  // "/" for the root, "/DCIM/100CANON/" below it
    std::string DrivePath;
    std::filesystem::path OutputFolder;      // the save folder
    Bitmap WorkBitmap;
    vellimar::JpegCodec JpegCodec;           // quality 100

    // Files written by this run, in order (for the summary).
    std::vector<std::filesystem::path> WrittenFiles;

    // Files this run saved under another name than their own, and why (the run's report lists
    // these; nothing is guessed from the folder).
    std::vector<RenamedFile> RenamedFiles;

    // Kept only when asked for, and at most MaxPhotoNotes of them.
    static constexpr std::size_t MaxPhotoNotes = 1u << 20;
    bool KeepPhotoNotes = false;
    std::vector<PhotoNote> PhotoNotes;
    void Note(const PhotoNote& note)
    {
        if (KeepPhotoNotes && PhotoNotes.size() < MaxPhotoNotes)
            PhotoNotes.push_back(note);
    }

    // A file saved partial: counted and named. `kept` for a copy kept as the card holds it.
    void NotePartial(const std::filesystem::path& file, bool kept = false)
    {
        PartialCount += 1;
        if (kept)
            PartialKeptCount += 1;
        PartialFiles.push_back(file.filename().u8string());
    }

    // Resets what a run resets: counters and lists.
    void ResetForRun()
    {
        FoundCount = 0;
        PartialCount = 0;
        PartialKeptCount = 0;
        PartialOtherCount = 0;
        RestoredCount = 0;
        FormattedCard = false;
        FormattedSearched = false;
        FromOldFolders = 0;
        PreviewSlot = 0;
        SkippedFiles.clear();
        PartialFiles.clear();
        SameDataFiles.clear();
        UnreadFiles.clear();
        WrittenFiles.clear();
        RenamedFiles.clear();
        PhotoNotes.clear();
    }
};

} // namespace vellimar
