// How a scan ended.
#pragma once

namespace vellimar {

enum class ScanResult {
    Completed,   // the scan ran to its end
    Cancelled,   // ScanActive was cleared: a stop, a device change, or the card went away (the
                 // scan then clears it itself: RecoveryRun::CardGone)
    WriteFailed, // a file could not be written to the save folder; WriteError() says why
    OutOfMemory, // memory for the scan's buffers could not be had; WriteError() says so
};

} // namespace vellimar
