// The companion's scan host: a progress line on the terminal, and Ctrl-C as the Stop command.
#pragma once

#include "scan/ScanHost.h"
#include "scan/ScanState.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace vellimar::cli {

// The program's arguments in UTF-8 (on Windows taken from the wide command line, so that paths
// outside the system's code page arrive whole).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Set by the SIGINT handler; the next pump turns it into a cleared ScanActive.
extern volatile std::sig_atomic_t InterruptRequested;
void InstallInterruptHandler();

class TerminalHost : public ScanHost {
public:
    TerminalHost(ScanState& state, std::int64_t clusterBytes, std::FILE* out = stderr);

    void PumpEvents() override;
    void SetPositionCaption(PositionCaption caption) override;
    void SetPosition(std::int64_t position) override { position_ = position; }
    void SetTotal(std::int64_t total) override;
    void SetFoundCount(std::int64_t found) override { found_ = found; }
    void StepProgress() override {}
    void ShowPreview(int, const Bitmap&) override {}

    // Draws the line one last time and ends it, so the summary starts on a line of its own.
    void Finish();

private:
    using Clock = std::chrono::steady_clock;
    void Draw(bool force);
    std::string Line() const;

    ScanState& state_;
    std::int64_t clusterBytes_;
    std::FILE* out_;
    bool terminal_;
    PositionCaption caption_ = PositionCaption::Folder;
    std::int64_t position_ = 0;
    std::int64_t total_ = 0;
    std::int64_t found_ = 0;
    bool drawn_ = false;
    bool freshPhase_ = false; // a scan began; its first line waits for its total
    Clock::time_point lastDraw_{};
    Clock::time_point phaseStart_{};
    std::int64_t phaseStartPosition_ = 0;
};

} // namespace vellimar::cli
