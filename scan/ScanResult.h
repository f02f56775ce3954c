// How a scan ended.
#pragma once

namespace vellimar {

enum class ScanResult {
    Completed,   // the scan ran to its end
    Cancelled,   // ScanActive was cleared
    WriteFailed, // a file could not be written to the save folder; WriteError() says why
    OutOfMemory, // memory for the scan's buffers could not be had; WriteError() says so
};

} // namespace vellimar
