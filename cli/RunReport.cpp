/*
 * Puts the outcome of a run into words: log lines for the photos, summary lines on the map and the
 * unreadable sectors, and the messages around a card that went away. The summary functions only
 * return text for the caller to print, while the log and the prompt use streams that the caller
 * opens and closes.
 */
#include "RunReport.h"

#include "TerminalHost.h"

#include <algorithm>
#include <cstring>

namespace vellimar::cli {

namespace {

const char* TakenName(PhotoTaken taken)
{
    switch (taken) {
    case PhotoTaken::Clean: return "clean";
    case PhotoTaken::Joined: return "joined";
    case PhotoTaken::Damaged: return "damaged";
    case PhotoTaken::NotAPhoto: return "not-a-photo";
    case PhotoTaken::Claimed: return "claimed";
    case PhotoTaken::Unreadable: return "unreadable";
    }
    // Reached only by a value outside the enumerators; the log line then still gets a word in this
    // field.
    return "?";
}

const char* JoinName(JoinNote join)
{
    switch (join) {
    case JoinNote::NotTried: return "none";
    case JoinNote::Joined: return "joined";
    case JoinNote::NoHeader: return "no-header";
    case JoinNote::NoSeam: return "no-seam";
    case JoinNote::Bound: return "bound";
    case JoinNote::Rejected: return "rejected";
    case JoinNote::Stopped: return "stopped";
    case JoinNote::ReadFailed: return "read-failed";
    }
    return "?";
}

} // namespace

// Appends the notes of one scan to the log; false when they could not be written.
bool WritePhotoLog(std::FILE* f, const ScanState& state)
{
    // The bytes of a file saved that the card could not give, where there are any, as unread=FIRST-LAST,...
    for (const PhotoNote& n : state.PhotoNotes) {
        // Each range ends before To, hence the minus one: ranges 512 to 1024 and 2048 to 2560 give
        // " unread=512-1023,2048-2559". The leading blank is part of the text, so a photo without
        // such ranges leaves no gap.
        std::string unread;
        for (const ByteRange& r : n.Unread)
            unread += (unread.empty() ? " unread=" : ",") + std::to_string(r.From) + "-" + std::to_string(r.To - 1);
        std::fprintf(f, "%s cluster=%lld size=%lld taken=%s join=%s pieces=%d walks=%d joins=%d%s file=%s%s%s\n",
                     n.Deep ? "deep" : "quick", static_cast<long long>(n.Cluster), static_cast<long long>(n.Size),
                     TakenName(n.Taken), JoinName(n.Join), n.Pieces, n.Walks, n.Joins, unread.c_str(),
                     Printable(n.File.filename().string()).c_str(), n.Folder.empty() ? "" : " folder=",
                     Printable(n.Folder).c_str());
    }
    // Output is buffered, so a full disk may show only at the flush. The stream's error flag stays
    // set, so an earlier failed write also gives false.
    return std::fflush(f) == 0 && !std::ferror(f);
}


std::vector<std::string> MapLines(const RecoveryRun::MapOutcome& map, std::int64_t lastCluster)
{
    std::vector<std::string> lines;
    const std::string file = map.File.u8string();
    switch (map.Read) {
    case MapRead::None:
        break;
    case MapRead::Loaded: {
        if (!map.WentOn)
            break; // the run before went through the card: nothing to go on from
        // Cluster numbers up to lastCluster 1001 count as 1000 clusters, so 250 searched make 25%.
        // The lower limit of 1 prevents a division by zero.
        const std::int64_t clusters = std::max<std::int64_t>(lastCluster - 1, 1);
        lines.push_back("Went on from the last run on this card into this folder: " + std::to_string(map.FilesBefore) +
                        (map.FilesBefore == 1 ? " file" : " files") + " saved before, " +
                        std::to_string(map.SearchedBefore * 100 / clusters) +
                        "% of the card searched before (map " + file + "; --fresh starts afresh).");
        break;
    }
    case MapRead::Broken:
        lines.push_back("The map of the last run on this card (" + file +
                        ") is damaged and was not used: this run started afresh.");
        break;
    case MapRead::Foreign:
        lines.push_back("The map " + file + " is of another card or folder and was not used: this run started afresh.");
        break;
    }
    // Stands apart from the switch, so a failed write is told after any reading result, even as a
    // second line. An empty path means there is no map to speak of.
    if (!map.File.empty() && !map.Written)
        lines.push_back("The map of this run could not be written (" + file + ": " + std::strerror(map.WriteErrno) +
                        "): the next run on this card starts afresh.");
    return lines;
}

std::string BadSectorsLine(std::uint64_t badSectors)
{
    if (badSectors == 0)
        return {};
    return "Sectors that could not be read: " + std::to_string(badSectors) +
           " (what lay on them is lost; the photos it touched are listed above as partial or skipped)";
}

std::string CardGoneText(const std::string& source)
{
    return "The card went away during the scan (" + Printable(source) +
           "): it was taken out, or its reader gave up on it. Put it back in and run the same command into the "
           "same folder: the scan goes on from where it was, and nothing saved is saved again.";
}

bool WaitForCardBack(std::FILE* in, std::FILE* out)
{
    std::fprintf(out, "Put the card back in and press Enter to go on (Ctrl-C or end of input to stop): ");
    // The prompt has no line end and could otherwise stay in the buffer during the wait.
    std::fflush(out);
    for (;;) {
        const int c = std::fgetc(in);
        // The interrupt flag is checked before the line end, so a Ctrl-C wins over an Enter. Other
        // characters typed before Enter are read and dropped.
        if (c == EOF || InterruptRequested)
            return false;
        if (c == '\n')
            return true;
    }
}

} // namespace vellimar::cli
