// The recovery engine: quick scan (deleted directory entries), restoration of one file, and the
// deep scan (JPEG headers in free clusters). It runs on the caller's thread and reaches its host
// only through ScanHost. The scans themselves are QuickScanner (QuickScan.h) and DeepScanner
// (DeepScan.h), over what they share (ScanRun.h).
#pragma once

#include "filesystems/Volume.h"
#include "scan/ScanHost.h"
#include "scan/ScanResult.h"
#include "scan/ScanState.h"

#include <cstddef>
#include <memory>
#include <string>

namespace vellimar {

class RunMap;

class RecoveryEngine {
public:
    RecoveryEngine(Volume& volume, ScanState& state, ScanHost& host);
    ~RecoveryEngine();
    RecoveryEngine(const RecoveryEngine&) = delete;
    RecoveryEngine& operator=(const RecoveryEngine&) = delete;

    // A failed allocation ends either scan with OutOfMemory, never with a crash.
    ScanResult QuickScan();
    ScanResult DeepScan();
    // Threads that judge the deep scan's photos while it searches on: JudgeWorkers::
    // DefaultThreads() unless set; 0: each photo is judged on the scan's thread when its verdict is
    // taken (as late as the bounds on pending photos allow).
    void SetDeepJudgeThreads(std::size_t threads);
    // The map of the card the scans go on from and add to (RunMap.h); null for none.
    void SetMap(RunMap* map);

    // The message that names why the last write (or allocation) failed (empty when none did).
    const std::string& WriteError() const;

    // Shows WorkBitmap in the next thumbnail slot.
    void ShowPreview();

private:
    struct Scans;
    std::unique_ptr<Scans> scans_;
};

} // namespace vellimar
