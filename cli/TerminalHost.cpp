/*
 * Keeps one progress line current while a scan runs and passes Ctrl-C on to it. The scan's setter
 * calls mostly just store numbers; PumpEvents turns the interrupt flag into a cleared ScanActive
 * and lets Draw decide whether a line is due. Draw has Describe word the line in a long and a
 * short form, and on a terminal FitProgressLine picks one and adds the bar. A phase must be
 * announced with SetPositionCaption before SetTotal, since the caption zeroes the counts and the
 * total releases the first line.
 */
#include "TerminalHost.h"

#include <algorithm>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#include <shellapi.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>

namespace vellimar::cli {

// Nothing here sets it back to 0, so one Ctrl-C holds for every later pump.
volatile std::sig_atomic_t InterruptRequested = 0;

namespace {

extern "C" void OnInterrupt(int) { InterruptRequested = 1; }

// A terminal is redrawn about ten times a second; a log or pipe gets a plain line now and then.
constexpr auto TerminalInterval = std::chrono::milliseconds(100);
constexpr auto PlainInterval = std::chrono::seconds(5);
constexpr int BarWidth = 30;
constexpr std::size_t MinBarWidth = 10;

std::string Duration(double seconds)
{
    // Rounds to the nearest second before splitting: 59.6 becomes 60 and prints as 1:00, 3725
    // prints as 1:02:05.
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

bool IsDumbTerminal()
{
    // An unset TERM gives null, which counts as not dumb.
    const char* term = std::getenv("TERM");
    return term && std::strcmp(term, "dumb") == 0;
}

} // namespace

bool IsTerminal(std::FILE* out)
{
#ifdef _WIN32
    return ::_isatty(::_fileno(out)) != 0;
#else
    return ::isatty(::fileno(out)) == 1;
#endif
}

std::vector<std::string> ProgramArguments(int argc, char** argv)
{
#ifdef _WIN32
    int count = 0;
    // On failure this is null and the narrow argv below is used instead.
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide) {
        std::vector<std::string> args;
        for (int i = 0; i < count; ++i) {
            // With -1 as the length, n counts the terminating zero too. A failed conversion gives
            // 0; the string then gets one byte, so that pop_back leaves an empty argument and the
            // later ones keep their places.
            const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
            std::string arg(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
            if (n > 0)
                ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
            arg.pop_back(); // the terminating zero
            args.push_back(arg);
        }
        ::LocalFree(wide);
        return args;
    }
#endif
    return std::vector<std::string>(argv, argv + argc);
}

void InstallInterruptHandler()
{
#ifdef _WIN32
    // The C runtime turns Ctrl-C on the console into SIGINT; the handler is reset before it runs,
    // so a second Ctrl-C ends the program at once.
    std::signal(SIGINT, OnInterrupt);
#else
    // SA_RESTART is not among the flags, so a blocking read can end early with EINTR when Ctrl-C
    // arrives.
    struct sigaction sa = {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // A second Ctrl-C ends the program at once, should a stop ever hang.
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
#endif
}

std::string FitProgressLine(const std::string& text, const std::string& shortText, double fraction, int width)
{
    // The last column stays free: writing there makes many terminals wrap.
    const std::size_t room = static_cast<std::size_t>(std::max(width - 1, 1));
    // The long text wins whenever it fits by itself, even if that leaves no space for a bar.
    const std::string& body = text.size() <= room ? text : shortText;
    // The 3 are the two brackets and the space. At width 80 room is 79; a body of 50 leaves 26 for
    // the bar, which fills the line to exactly 79.
    if (body.size() + 3 + MinBarWidth <= room) {
        const int bar = static_cast<int>(std::min<std::size_t>(BarWidth, room - body.size() - 3));
        // The fraction must lie in 0 to 1, or one of the two string lengths below goes negative;
        // Describe clamps it. Half of a 26-wide bar is 13.
        const int filled = static_cast<int>(fraction * bar);
        return "[" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(bar - filled), '.') + "] " + body;
    }
    return body.substr(0, room);
}

int TerminalWidth(std::FILE* out)
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    const HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(out)));
    // The visible window is measured, not the scroll buffer; its edges are inclusive, hence the +
    // 1.
    if (IsTerminal(out) && ::GetConsoleScreenBufferInfo(console, &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size = {};
    if (IsTerminal(out) && ::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    return 0;
}

TerminalHost::TerminalHost(ScanState& state, std::int64_t clusterBytes, std::FILE* out, ProgressStyle style)
    : state_(state), clusterBytes_(clusterBytes), out_(out), terminal_(IsTerminal(out)),
      dumb_(IsDumbTerminal()), quiet_(style == ProgressStyle::Quiet)
{
}

void TerminalHost::PumpEvents()
{
    // The flag stays set, so a scan that sets ScanActive again is stopped at its next pump.
    if (InterruptRequested)
        state_.ScanActive = false;
    Draw(false);
}

void TerminalHost::SetPositionCaption(PositionCaption caption)
{
    // The clock and position restart with each phase, so the rate covers this phase alone; found_
    // is left to carry on.
    caption_ = caption;
    position_ = 0;
    total_ = 0;
    phaseStart_ = Clock::now();
    phaseStartPosition_ = 0;
    phaseBegun_ = true;
    freshPhase_ = true;
}

void TerminalHost::SetTotal(std::int64_t total)
{
    total_ = total;
    // Only the first total after a caption draws at once, past the throttle; later ones show at
    // the next pump that is due.
    if (freshPhase_) {
        freshPhase_ = false;
        Draw(true);
    }
}

void TerminalHost::Describe(std::string& text, std::string& shortText, double& fraction) const
{
    // A total of 0 gives 0 instead of a division by zero, and a position past the total stays at
    // 1.
    fraction = total_ > 0 ? std::clamp(static_cast<double>(position_) / static_cast<double>(total_), 0.0, 1.0) : 0.0;
    char buf[256];
    if (caption_ != PositionCaption::Cluster) {
        std::snprintf(buf, sizeof buf, "Quick scan: folder %lld of %lld, found %lld",
                      static_cast<long long>(position_), static_cast<long long>(total_),
                      static_cast<long long>(found_));
        text = buf;
        std::snprintf(buf, sizeof buf, "Quick: %lld/%lld, found %lld", static_cast<long long>(position_),
                      static_cast<long long>(total_), static_cast<long long>(found_));
        shortText = buf;
        AddBadSectors(text, shortText);
        return;
    }
    std::snprintf(buf, sizeof buf, "Deep scan: cluster %lld of %lld, found %lld",
                  static_cast<long long>(position_), static_cast<long long>(total_), static_cast<long long>(found_));
    text = buf;
    std::snprintf(buf, sizeof buf, "Deep: %lld%%, found %lld", static_cast<long long>(fraction * 100),
                  static_cast<long long>(found_));
    shortText = buf;
    const double elapsed = std::chrono::duration<double>(Clock::now() - phaseStart_).count();
    const std::int64_t done = position_ - phaseStartPosition_;
    // The first half second is too short for a steady rate, and done must be above 0 because the
    // time left divides by the rate.
    if (elapsed > 0.5 && done > 0 && clusterBytes_ > 0) {
        // For example, 5000 clusters of 32768 bytes in 10 s are 500 a second, or 16.4 MB/s; 15000
        // clusters still to go make 0:30 left.
        const double clustersPerSecond = static_cast<double>(done) / elapsed;
        const double mbPerSecond = clustersPerSecond * static_cast<double>(clusterBytes_) / 1e6;
        const double left = static_cast<double>(std::max<std::int64_t>(0, total_ - position_)) / clustersPerSecond;
        std::snprintf(buf, sizeof buf, ", %.1f MB/s, %s left", mbPerSecond, Duration(left).c_str());
        text += buf;
        // The short form gives up the rate but keeps the time left.
        std::snprintf(buf, sizeof buf, "Deep scan: %lld%%, found %lld, %s left",
                      static_cast<long long>(fraction * 100), static_cast<long long>(found_), Duration(left).c_str());
        shortText = buf;
    }
    AddBadSectors(text, shortText);
}

void TerminalHost::AddBadSectors(std::string& text, std::string& shortText) const
{
    // Calling an empty std::function throws, so an unset BadSectors counts as 0.
    const std::uint64_t bad = BadSectors ? BadSectors() : 0;
    if (bad == 0)
        return;
    const std::string count = std::to_string(bad);
    text += ", " + count + (bad == 1 ? " bad sector" : " bad sectors");
    shortText += ", " + count + " bad";
}

void TerminalHost::Draw(bool force)
{
    // A forced draw passes the wait for the total, but never quiet mode or a missing phase.
    if (quiet_ || !phaseBegun_ || (freshPhase_ && !force))
        return;
    const Clock::time_point now = Clock::now();
    // Until something has been drawn, lastDraw_ means nothing and the interval is not applied.
    if (!force && drawn_ && now - lastDraw_ < (terminal_ ? TerminalInterval : PlainInterval))
        return;
    lastDraw_ = now;
    drawn_ = true;
    std::string text;
    std::string shortText;
    double fraction = 0;
    Describe(text, shortText, fraction);
    if (!terminal_) {
        std::fprintf(out_, "%s\n", text.c_str());
    } else {
        const int width = TerminalWidth(out_);
        std::string line = FitProgressLine(text, shortText, fraction, width > 0 ? width : 80);
        if (dumb_) {
            // No erase-line sequence: blanks cover what the longer line before left.
            const std::size_t length = line.size();
            // If the line before had 60 characters and this one has 52, 8 blanks are added.
            if (length < lastLength_)
                line.append(lastLength_ - length, ' ');
            // The length without the blanks is kept; with them, every later line would be padded
            // to the longest one so far.
            lastLength_ = length;
            std::fprintf(out_, "\r%s", line.c_str());
        } else {
            // The carriage return goes back to column one, and the sequence after the text erases
            // what is left of a longer old line.
            std::fprintf(out_, "\r%s\033[K", line.c_str());
        }
    }
    std::fflush(out_);
}

void TerminalHost::Finish(bool completed)
{
    // With no line drawn there is nothing to end, and a newline would only leave an empty row.
    if (!drawn_ || quiet_)
        return;
    if (completed && total_ > 0)
        position_ = total_;
    Draw(true);
    // In a log or pipe, Draw has already ended the line.
    if (terminal_)
        std::fputc('\n', out_);
    std::fflush(out_);
}

std::string Printable(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    auto escape = [&](unsigned char c) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length by its first byte, each further byte 10xxxxxx, no overlong
        // two-byte form; U+0080 to U+009F are the C1 controls.
        const std::size_t length = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        // Bytes 80 to C1 cannot start a sequence and get length 0. F5 and above fall into the
        // three-byte case, so the last test turns them away. A sequence cut off by the end of the
        // name fails too, which keeps the reads below in bounds.
        bool sound = length > 0 && i + length <= name.size() && c < 0xF5;
        for (std::size_t k = 1; sound && k < length; ++k)
            sound = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
        // C2 9B is a C1 control and comes out as \xc2\x9b, while C2 A0 is kept. The second byte
        // exists here because sound was tested first.
        if (!sound || (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0)) {
            escape(c);
            if (sound) // a C1 control: its second byte too
                escape(static_cast<unsigned char>(name[i + 1]));
            // After a bad byte only that byte is skipped, so the next one is judged afresh: E2
            // followed by the letter A gives \xe2A.
            i += sound ? 2 : 1;
            continue;
        }
        out.append(name, i, length);
        i += length;
    }
    return out;
}

} // namespace vellimar::cli
