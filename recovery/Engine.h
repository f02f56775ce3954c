// The recovery engine: quick scan (deleted directory entries), restoration of one file, and the
// deep scan (JPEG headers in free clusters). It runs on the caller's thread and reaches its host
// only through ScanHost.
#pragma once

#include "ScanHost.h"
#include "ScanState.h"
#include "volume/Volume.h"

#include <cstdint>
#include <string>

namespace vellimar {

enum class ScanResult {
    Completed,   // the scan ran to its end
    Cancelled,   // ScanActive was cleared
    WriteFailed, // a file could not be written to the save folder; WriteError() says why
};

class RecoveryEngine {
public:
    RecoveryEngine(Volume& volume, ScanState& state, ScanHost& host)
        : volume_(volume), state_(state), host_(host) {}

    ScanResult QuickScan();
    ScanResult DeepScan();

    // The message that names why the last write failed (empty when none did).
    const std::string& WriteError() const { return writeError_; }

    // Shows WorkBitmap in the next thumbnail slot.
    void ShowPreview();

private:
    Volume& volume_;
    ScanState& state_;
    ScanHost& host_;
    std::string writeError_;
};

// The header test: bytes p+6 .. p+9 spell "JFIF" or "EXIF", ASCII case ignored.
bool IsJpegHeader(const std::uint8_t* bytes, std::size_t size, std::size_t p);

} // namespace vellimar
