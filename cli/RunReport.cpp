#include "RunReport.h"

#include "TerminalHost.h"

#include <algorithm>
#include <cstring>

namespace vellimar::cli {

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
    std::fflush(out);
    for (;;) {
        const int c = std::fgetc(in);
        if (c == EOF || InterruptRequested)
            return false;
        if (c == '\n')
            return true;
    }
}

} // namespace vellimar::cli
