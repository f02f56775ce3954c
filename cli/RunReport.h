// What the companion says besides its summary's counts: of a failing card the sectors that could
// not be read, the card that went away (and the wait for it to be put back), the map the run went
// on from; and the photo log.
#pragma once

#include "scan/RecoveryRun.h"
#include "scan/ScanState.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vellimar::cli {

// Lines of the summary on the map: the run before it went on from, a map not used, or one that
// could not be written. `lastCluster`: the volume's last cluster, for the part searched before.
std::vector<std::string> MapLines(const RecoveryRun::MapOutcome& map, std::int64_t lastCluster);

// The summary's line on the sectors that could not be read; empty when none failed.
std::string BadSectorsLine(std::uint64_t badSectors);

// The card went away during the scan of `source`: what happened and how to go on.
std::string CardGoneText(const std::string& source);

// Appends the notes of one scan to the photo log `f`; false when they could not be written.
bool WritePhotoLog(std::FILE* f, const ScanState& state);

// Asks for the card to be put back on `out` and waits for Enter on `in`: true when it came, false
// at the end of `in` (or a Ctrl-C).
bool WaitForCardBack(std::FILE* in, std::FILE* out);

} // namespace vellimar::cli
