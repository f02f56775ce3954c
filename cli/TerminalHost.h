// The companion's scan host: a progress line on the terminal, and Ctrl-C as the Stop command.
#pragma once

#include "scan/ScanHost.h"
#include "scan/ScanState.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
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

// How the progress line is drawn on `out`: redrawn in place on a terminal (fitted to its width,
// which is looked up at each redraw; without escape sequences where TERM is "dumb"), a plain line
// now and then into a log or pipe, or not at all.
enum class ProgressStyle { Auto, Quiet };

// The progress line for a terminal `width` columns wide: the bar shrinks, then goes, then the
// rate, so that the line never reaches the last column (where the terminal would wrap).
std::string FitProgressLine(const std::string& text, const std::string& shortText, double fraction, int width);

// A name from the card as it is printed: its control characters (C0, DEL, and C1 written in
// UTF-8) and bytes that are not UTF-8 as \xNN, so that a name cannot move the cursor, set the
// terminal's title or clear the screen. Other text is kept as it is.
std::string Printable(const std::string& name);

// Whether `file` is a terminal.
bool IsTerminal(std::FILE* file);

// The width of the terminal behind `out` in columns; 0 when it is no terminal or does not say.
int TerminalWidth(std::FILE* out);

class TerminalHost : public ScanHost {
public:
    TerminalHost(ScanState& state, std::int64_t clusterBytes, std::FILE* out = stderr,
                 ProgressStyle style = ProgressStyle::Auto);

    void PumpEvents() override;
    void SetPositionCaption(PositionCaption caption) override;
    void SetPosition(std::int64_t position) override { position_ = position; }
    void SetTotal(std::int64_t total) override;
    void SetFoundCount(std::int64_t found) override { found_ = found; }
    void StepProgress() override {}
    void ShowPreview(int, const Bitmap&) override {}

    // Draws the line one last time and ends it, so the summary starts on a line of its own. A scan
    // `completed` went to its end: its line says so (the last position reported may lie short of it).
    void Finish(bool completed = false);

    // The sectors that could not be read so far, shown on the line once there are any.
    std::function<std::uint64_t()> BadSectors;

private:
    using Clock = std::chrono::steady_clock;
    void Draw(bool force);
    // The line's text, the same without the rate (for narrow terminals), and the part done.
    void Describe(std::string& text, std::string& shortText, double& fraction) const;
    void AddBadSectors(std::string& text, std::string& shortText) const;

    ScanState& state_;
    std::int64_t clusterBytes_;
    std::FILE* out_;
    bool terminal_;
    bool dumb_;          // a terminal without escape sequences: the old line is overwritten with blanks
    bool quiet_;
    std::size_t lastLength_ = 0;
    PositionCaption caption_ = PositionCaption::Folder;
    std::int64_t position_ = 0;
    std::int64_t total_ = 0;
    std::int64_t found_ = 0;
    bool drawn_ = false;
    bool phaseBegun_ = false; // no line before a scan has said what it goes through
    bool freshPhase_ = false; // a scan began; its first line waits for its total
    Clock::time_point lastDraw_{};
    Clock::time_point phaseStart_{};
    std::int64_t phaseStartPosition_ = 0;
};

} // namespace vellimar::cli
