// The companion end to end: the built program run on made cards.
#include "cli/RunReport.h"
#include "cli/TerminalHost.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fixtures/WholeCard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cctype>
#include <algorithm>
#include <sstream>
#include <map>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::MakeTestJpeg;
using testing::TempDir;

struct Outcome {
    int Exit = -1;
    std::string Out;
    std::string Err;
};

// In a child process: becomes vellimar-cli with `args`.
[[noreturn]] void ExecCli(const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(VELLIMAR_CLI)};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VELLIMAR_CLI, argv.data());
    _exit(127);
}

// Runs vellimar-cli with `args`. With `interruptAfterFirstLine`, Ctrl-C is sent as soon as the
// first progress line appears on standard error.
Outcome RunCli(const std::vector<std::string>& args, bool interruptAfterFirstLine = false)
{
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        ExecCli(args);
    }
    close(out[1]);
    close(err[1]);
    Outcome o;
    bool interrupted = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (pollfd& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                close(f.fd);
                f.fd = -1;
                --open;
                continue;
            }
            (f.fd == out[0] ? o.Out : o.Err).append(buf, static_cast<std::size_t>(n));
        }
        if (interruptAfterFirstLine && !interrupted && o.Err.find('\n') != std::string::npos) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    o.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs vellimar-cli on a terminal of its own, `columns` wide, with TERM set to `term`: what the
// terminal receives (standard output and error together).
Outcome RunCliOnTerminal(const std::vector<std::string>& args, unsigned short columns, const char* term)
{
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        setenv("TERM", term, 1);
        ExecCli(args);
    }
    Outcome o;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break; // EIO once the program has ended
        o.Err.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    o.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
}

// The pieces of terminal output between carriage returns and line ends.
std::vector<std::string> ScreenPieces(const std::string& text)
{
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == '\r' || c == '\n')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

TEST(Cli, QuickScanRestoresPhotosByNameAndSummarises)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    const auto a = MakeTestJpeg(64, 48, 1, true, 5000);
    const auto b = MakeTestJpeg(64, 48, 2);
    card.Put("DCIM/100CANON/IMG_0001.JPG", a);
    card.Put("DCIM/100CANON/Beach at noon.jpg", b);
    card.Put("DCIM/100CANON/BROKEN.JPG", std::vector<std::uint8_t>(2000, 0x11));
    card.Delete("DCIM/100CANON/IMG_0001.JPG");
    card.Delete("DCIM/100CANON/Beach at noon.jpg");
    card.Delete("DCIM/100CANON/BROKEN.JPG");
    const auto before = card.ReadImage();

    const fs::path out = dir / "restored"; // created by the program
    const Outcome o = RunCli({card.Image().string(), out.string()});
    EXPECT_EQ(o.Exit, 0) << o.Err;
    EXPECT_EQ(testing::ReadFileBytes(out / "\u00F5MG_0001.JPG"), a);
    EXPECT_EQ(testing::ReadFileBytes(out / "Beach at noon.jpg"), b);
    EXPECT_TRUE(Contains(o.Out, "Found: 3\nRestored: 2\nSkipped as damaged: 1\n  \u00F5ROKEN.JPG\n"
                                "Saved in: " + out.string() + "\n"))
        << o.Out;
    EXPECT_TRUE(Contains(o.Err, "Quick scan: folder")) << o.Err;
    EXPECT_EQ(card.ReadImage(), before);
}

// A card formatted again over a camera folder: its photos come back from the old folder, and the
// summary says where they came from.
TEST(Cli, AFormattedCardSaysItsPhotosCameFromItsOldFolders)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    const auto a = MakeTestJpeg(64, 48, 1, true, 5000);
    card.Put("DCIM/100CANON/IMG_0001.JPG", a);
    testing::RunProgram({"mkfs.fat", "-F", "32", "-n", "NEWCARD", card.Image().string()});

    const fs::path out = dir / "restored";
    const Outcome o = RunCli({"--photo-log", (dir / "photos.log").string(), card.Image().string(), out.string()});
    EXPECT_EQ(o.Exit, 0) << o.Err;
    EXPECT_EQ(testing::ReadFileBytes(out / "IMG_0001.JPG"), a);
    EXPECT_TRUE(Contains(o.Out, "The card was formatted after its photos were taken: its old folders were read.\n"
                                "From its old folders, under their names, folders and dates: 1\n"))
        << o.Out;
    std::ifstream log(dir / "photos.log");
    const std::string line((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Contains(line, "file=IMG_0001.JPG folder=/DCIM/100CANON/")) << line;
}

// A deleted name that holds a terminal's control sequences (a long name's characters are UTF-16,
// and nothing stops a card from holding ESC, BEL or U+009B in them): printed, they would set the
// terminal's title, clear the screen or write over the summary. They are shown escaped.
TEST(Cli, ControlCharactersInANameAreShownEscaped)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16});
    card.MakeDir("DCIM");
    card.Put("DCIM/Boom~]0;T~~2J~Restored 999.jpg", std::vector<std::uint8_t>(2000, 0x11));
    card.Delete("DCIM/Boom~]0;T~~2J~Restored 999.jpg");
    // The '~' of the long name become control characters, by their place in it: ESC, BEL, U+009B
    // (CSI), CR.
    auto image = card.ReadImage();
    const std::map<int, std::uint8_t> controls = {{4, 0x1B}, {9, 0x07}, {10, 0x9B}, {13, 0x0D}};
    int changed = 0;
    static constexpr int CharAt[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    auto isLongName = [&](std::size_t e) {
        return e + 32 <= image.size() && image[e + 11] == 0x0F && image[e + 12] == 0 && image[e + 26] == 0 &&
               image[e + 27] == 0;
    };
    for (std::size_t e = 0; e + 32 <= image.size(); e += 32) {
        if (!isLongName(e))
            continue;
        // The parts are stored last first (a deleted entry's first byte no longer numbers them):
        // the one right before the short entry holds the first 13 characters.
        int part = 0;
        for (std::size_t n = e; isLongName(n); n += 32)
            ++part;
        for (int k = 0; k < 13; ++k) {
            const auto c = controls.find((part - 1) * 13 + k);
            if (c != controls.end() && image[e + CharAt[k]] == '~' && image[e + CharAt[k] + 1] == 0) {
                image[e + CharAt[k]] = c->second;
                ++changed;
            }
        }
    }
    ASSERT_EQ(changed, 4);
    {
        std::ofstream f(card.Image(), std::ios::binary);
        f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    const fs::path out = dir / "restored";
    const Outcome o = RunCli({card.Image().string(), out.string()});
    EXPECT_TRUE(Contains(o.Out, "Skipped as damaged: 1\n  Boom\\x1b]0;T\\x07\\xc2\\x9b2J\\x0dRestored 999.jpg\n")) << o.Out;
    for (char c : o.Out)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "a control character printed: " << int(c);
    EXPECT_EQ(o.Out.find("\xc2\x9b"), std::string::npos);
}

// A card whose only deleted photo is damaged: its copy is saved as the card holds it and named as
// partial, but nothing was restored, and the exit status says so.
TEST(Cli, NothingRestoredWhenTheOnlyPhotoIsDamaged)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    card.MakeDir("DCIM");
    auto photo = MakeTestJpeg(320, 240, 3, true, 0, 90, 0, 8);
    std::fill(photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 2), photo.end(), 0x11);
    card.Put("DCIM/IMG_0001.JPG", photo);
    card.Delete("DCIM/IMG_0001.JPG");
    const fs::path out = dir / "restored";
    const Outcome o = RunCli({card.Image().string(), out.string()});
    EXPECT_TRUE(Contains(o.Out, "Restored: 0\nPartial (damaged, kept as the card holds them): 1\n"
                                "  \u00F5MG_0001.JPG\nSkipped as damaged: 0\n"))
        << o.Out;
    EXPECT_EQ(testing::ReadFileBytes(out / "\u00F5MG_0001.JPG"), photo);
    EXPECT_EQ(o.Exit, 1) << o.Out;
}

// FAT12 and exFAT cards, by name and by carving, as on FAT16 and FAT32.
struct FileSystemCase {
    const char* Name;
    bool ExFat;
    const char* Mode;
};
void PrintTo(const FileSystemCase& c, std::ostream* os) { *os << c.Name; }
class CliFileSystems : public ::testing::TestWithParam<FileSystemCase> {};

TEST_P(CliFileSystems, DeletedPhotosComeBack)
{
    const FileSystemCase& c = GetParam();
    TempDir dir;
    const fs::path image = dir / "card.img";
    const auto a = MakeTestJpeg(64, 48, 1, true, 5000);
    const auto b = MakeTestJpeg(80, 60, 2);
    if (c.ExFat) {
        std::string why;
        ASSERT_TRUE(testing::CanMakeExFatCards(&why)) << why;
        testing::ExFatCardBuilder card(image, {.SizeMiB = 32, .ClusterKiB = 128});
        card.Mount();
        card.MakeDir("DCIM/100CAMERA");
        card.Put("DCIM/100CAMERA/IMG_0001.JPG", a);
        card.Put("DCIM/100CAMERA/Beach at noon.jpg", b);
        card.Delete("DCIM/100CAMERA/IMG_0001.JPG");
        card.Delete("DCIM/100CAMERA/Beach at noon.jpg");
    } else {
        CardBuilder card(image, {.FatType = 12, .SizeMiB = 4, .SectorsPerCluster = 4});
        card.MakeDir("DCIM");
        card.Put("DCIM/Beach at noon.jpg", b);
        card.Put("DCIM/Sunrise over the hills.jpg", a);
        card.Delete("DCIM/Sunrise over the hills.jpg");
        card.Delete("DCIM/Beach at noon.jpg");
    }
    const auto before = testing::ReadFileBytes(image);

    const fs::path out = dir / "restored";
    const Outcome o = RunCli({"--mode", c.Mode, image.string(), out.string()});
    EXPECT_EQ(o.Exit, 0) << o.Err;
    if (std::string(c.Mode) == "quick") {
        EXPECT_EQ(testing::ReadFileBytes(out / (c.ExFat ? "IMG_0001.JPG" : "Sunrise over the hills.jpg")), a);
        EXPECT_EQ(testing::ReadFileBytes(out / "Beach at noon.jpg"), b);
    } else {
        EXPECT_TRUE(fs::exists(out / "File_1.jpg"));
        EXPECT_TRUE(fs::exists(out / "File_2.jpg"));
    }
    EXPECT_TRUE(Contains(o.Out, "Found: 2\n")) << o.Out;
    EXPECT_EQ(testing::ReadFileBytes(image), before);
}

INSTANTIATE_TEST_SUITE_P(Cards, CliFileSystems,
                         ::testing::Values(FileSystemCase{"fat12_quick", false, "quick"},
                                           FileSystemCase{"fat12_deep", false, "deep"},
                                           FileSystemCase{"exfat_quick", true, "quick"},
                                           FileSystemCase{"exfat_deep", true, "deep"}),
                         [](const auto& p) { return std::string(p.param.Name); });

struct FailureCase {
    const char* label;
    int exit;
    const char* stream; // "out" or "err"
    const char* text;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class CliFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CliFailures, SayWhatTheWindowSays)
{
    TempDir dir;
    CardBuilder card(dir / "empty.img", {.FatType = 16, .SizeMiB = 20});
    testing::WriteFileBytes(dir / "zeros.img", std::vector<std::uint8_t>(1 << 20, 0));
    // A volume of another kind: the window's refusal stays for it.
    std::vector<std::uint8_t> ntfs(1 << 20, 0);
    std::copy_n("NTFS    ", 8, ntfs.begin() + 3);
    testing::WriteFileBytes(dir / "ntfs.img", ntfs);
    testing::WriteFileBytes(dir / "nothing in it.img", {});
    fs::create_directory(dir / "folder");
    testing::WriteFileBytes(dir / "a file", {1});
    const std::string label = GetParam().label;
    std::vector<std::string> args;
    if (label == "SourceIsAFolder")
        args = {(dir / "folder").string(), (dir / "out").string()};
    else if (label == "SourceIsEmpty")
        args = {(dir / "nothing in it.img").string(), (dir / "out").string()};
    else if (label == "SourceIsNoMedium")
        args = {"/dev/null", (dir / "out").string()};
    else if (label == "OutputIsAFile")
        args = {card.Image().string(), (dir / "a file").string()};
    else if (label == "PhotoLogUnwritable")
        args = {"--photo-log", (dir / "no" / "log.txt").string(), card.Image().string(), (dir / "out").string()};
    else if (label == "MissingSource")
        args = {(dir / "nothing.img").string(), (dir / "out").string()};
    else if (label == "NotFat")
        args = {(dir / "ntfs.img").string(), (dir / "out").string()};
    else if (label == "NoFileSystem")
        args = {(dir / "zeros.img").string(), (dir / "out").string()};
    else if (label == "FolderParentMissing")
        args = {card.Image().string(), (dir / "no" / "out").string()};
    else if (label == "NothingFound")
        args = {card.Image().string(), (dir / "out").string()};
    else if (label == "UnknownMode")
        args = {"--mode", "slow", card.Image().string(), (dir / "out").string()};
    const Outcome o = RunCli(args);
    EXPECT_EQ(o.Exit, GetParam().exit);
    const std::string& stream = std::string(GetParam().stream) == "out" ? o.Out : o.Err;
    EXPECT_TRUE(Contains(stream, GetParam().text)) << "out: " << o.Out << "\nerr: " << o.Err;
    // A start that failed leaves nothing behind.
    if (GetParam().exit == 2) {
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_EQ(o.Out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliFailures,
    ::testing::Values(
        FailureCase{"MissingSource", 2, "err", "vellimar-cli: Drive reading error! "},
        FailureCase{"NotFat", 2, "err", "vellimar-cli: Vellimar supports FAT file sytem only!\n"},
        FailureCase{"SourceIsAFolder", 2, "err", "folder: it is a folder, not a card or an image of one\n"},
        FailureCase{"SourceIsEmpty", 2, "err", "nothing in it.img: it is empty (0 bytes)\n"},
        FailureCase{"SourceIsNoMedium", 2, "err", "vellimar-cli: Drive reading error! /dev/null: it is a character device"},
        FailureCase{"OutputIsAFile", 2, "err", "a file: it is a file, not a folder\n"},
        FailureCase{"PhotoLogUnwritable", 2, "err", "vellimar-cli: cannot write the photo log "},
        FailureCase{"NoFileSystem", 1, "out", "The card holds no readable file system: it was searched sector by sector"},
        FailureCase{"FolderParentMissing", 2, "err", "vellimar-cli: Folder to save restored files not found! "},
        FailureCase{"NothingFound", 1, "out", "Deleted files not found.\nFound: 0\nRestored: 0\n"},
        FailureCase{"UnknownMode", 2, "err", "unknown mode 'slow'"}),
    [](const auto& p) { return std::string(p.param.label); });

// A save folder too small for one photo: the write error, what was found and saved, and no more.
TEST(Cli, AWriteErrorIsAllThatIsSaid)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    card.Put("IMG_0001.JPG", MakeTestJpeg(320, 240, 4, true, 200 * 1024));
    card.Delete("IMG_0001.JPG");
    const fs::path small = dir / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a small file system cannot be mounted here";
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount(p.c_str()); }
    } unmount{small};
    for (const char* mode : {"quick", "deep"}) {
        SCOPED_TRACE(mode);
        const Outcome o = RunCli({"--mode", mode, card.Image().string(), small.string()});
        EXPECT_EQ(o.Exit, 2);
        EXPECT_TRUE(Contains(o.Err, "No space left on device")) << o.Err;
        EXPECT_FALSE(Contains(o.Out + o.Err, "Deleted files not found.")) << o.Out << o.Err;
        EXPECT_TRUE(Contains(o.Out, "Restored: 0\n")) << o.Out;
    }
}

TEST(Cli, MissingSourceNamesTheCause)
{
    TempDir dir;
    const Outcome o = RunCli({(dir / "nothing.img").string(), (dir / "out").string()});
    // One line, named after the program: the window's message and its cause.
    EXPECT_EQ(o.Err, "vellimar-cli: Drive reading error! " + (dir / "nothing.img").string() +
                         ": No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// A photo that no directory entry describes any more: the quick scan finds nothing, and the deep
// scan that follows finds it, as the camera wrote it. A second one, cut short, is saved re-encoded
// and reported as partial, not restored.
TEST(Cli, QuickThenDeepCarvesWhatTheDirectoriesLost)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20, .SectorsPerCluster = 4});
    const auto photo = MakeTestJpeg(64, 64, 9, true, 8000);
    const auto cut = MakeTestJpeg(320, 240, 10, false, 0, 100);
    auto image = card.ReadImage();
    // FAT16 of 20 MiB with 4 sectors per cluster: data starts well before 2 MiB.
    const std::size_t at = 4 * 1024 * 1024;
    std::copy(photo.begin(), photo.end(), image.begin() + static_cast<long>(at));
    std::copy(cut.begin(), cut.begin() + static_cast<long>(cut.size() / 2), image.begin() + static_cast<long>(2 * at));
    testing::WriteFileBytes(card.Image(), image);

    const Outcome o = RunCli({"--mode", "quick-then-deep", card.Image().string(), (dir / "out").string()});
    EXPECT_EQ(o.Exit, 0) << o.Err;
    EXPECT_TRUE(Contains(o.Err, "Deleted files not found. Trying the deep scan.")) << o.Err;
    EXPECT_TRUE(Contains(o.Out, "Found: 2\nRestored: 1\nPartial (damaged or incomplete: photos saved re-encoded, other files as read): 1\n"))
        << o.Out;
    EXPECT_EQ(testing::ReadFileBytes(dir / "out" / "File_1.jpg"), photo);
    int w = 0;
    int h = 0;
    EXPECT_FALSE(testing::DecodeRgb(testing::ReadFileBytes(dir / "out" / "File_2.jpg"), &w, &h).empty());
    EXPECT_EQ(w, 320);
}

TEST(Cli, CtrlCStopsCleanlyWithSummary)
{
    TempDir dir;
    // A large, empty card: the deep scan has a long way to go.
    CardBuilder card(dir / "big.img", {.FatType = 32, .SizeMiB = 2048, .SectorsPerCluster = 1});
    const Outcome o = RunCli({"--mode", "deep", card.Image().string(), (dir / "out").string()}, true);
    EXPECT_EQ(o.Exit, 130) << o.Out << o.Err;
    EXPECT_TRUE(Contains(o.Out, "Interrupted: the scan was stopped.\nFound: 0\n")) << o.Out;
}

TEST(Cli, VersionAndQuiet)
{
    for (const char* option : {"--version", "-V"}) {
        const Outcome version = RunCli({option});
        EXPECT_EQ(version.Exit, 0) << option;
        EXPECT_EQ(version.Out, std::string("vellimar-cli ") + VELLIMAR_VERSION + "\n") << option;
    }

    // --quiet: no progress line, the summary as before.
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    card.Put("A.JPG", MakeTestJpeg(64, 48, 1));
    card.Delete("A.JPG");
    const Outcome quiet = RunCli({"-q", card.Image().string(), (dir / "out").string()});
    EXPECT_EQ(quiet.Exit, 0) << quiet.Err;
    EXPECT_EQ(quiet.Err, "");
    EXPECT_TRUE(Contains(quiet.Out, "Restored: 1\n")) << quiet.Out;
    const Outcome loud = RunCli({card.Image().string(), (dir / "out2").string()});
    EXPECT_TRUE(Contains(loud.Err, "Quick scan: folder")) << loud.Err;
}

// On a narrow terminal the progress line is redrawn in place and never reaches the last column
// (where it would wrap and scroll); where TERM is "dumb" it carries no escape sequence.
TEST(Cli, ProgressLineFitsTheTerminal)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    card.Put("A.JPG", MakeTestJpeg(64, 48, 1));
    card.Delete("A.JPG");
    int run = 0;
    for (const char* term : {"xterm", "dumb"}) {
        for (const unsigned short columns : {static_cast<unsigned short>(24), static_cast<unsigned short>(40),
                                             static_cast<unsigned short>(120)}) {
            const std::string out = (dir / ("out" + std::to_string(++run))).string();
            const Outcome o = RunCliOnTerminal({card.Image().string(), out}, columns, term);
            SCOPED_TRACE(std::string(term) + ", " + std::to_string(columns) + " columns: " + o.Err);
            EXPECT_EQ(o.Exit, 0);
            std::string screen = o.Err;
            EXPECT_EQ(Contains(screen, "\033"), std::string(term) != "dumb");
            for (std::size_t at; (at = screen.find("\033[K")) != std::string::npos;)
                screen.erase(at, 3);
            EXPECT_TRUE(Contains(screen, "\rQuick") || Contains(screen, "\r[")) << "redrawn in place";
            int progressPieces = 0;
            for (const std::string& piece : ScreenPieces(screen)) {
                if (piece.rfind("Quick", 0) != 0 && piece.rfind("[", 0) != 0)
                    continue; // the summary
                ++progressPieces;
                EXPECT_LT(piece.find_last_not_of(' ') + 1, columns) << piece;
                // The count of photos found stays in view.
                EXPECT_TRUE(Contains(piece, "found 1") || Contains(piece, "found 0")) << piece;
            }
            EXPECT_GE(progressPieces, 1);
            EXPECT_TRUE(Contains(o.Err, "Restored: 1"));
        }
    }
}

// The line is fitted by giving up, in turn, part of the bar, the bar, and the rate.
TEST(Cli, ProgressLineShrinksInSteps)
{
    const std::string text = "Deep scan: cluster 500 of 1000, found 3, 4.2 MB/s, 0:12 left";
    const std::string shortText = "Deep: 50%, found 3, 0:12 left";
    const auto fit = [&](int width) { return cli::FitProgressLine(text, shortText, 0.5, width); };
    EXPECT_EQ(fit(120), "[###############...............] " + text);
    const std::string at80 = fit(80);
    EXPECT_EQ(at80, "[" + std::string(8, '#') + std::string(8, '.') + "] " + text);
    EXPECT_EQ(fit(70), text);
    EXPECT_EQ(fit(40), shortText);
    EXPECT_EQ(fit(20), shortText.substr(0, 19));
    for (int width = 10; width <= 130; ++width)
        EXPECT_LT(fit(width).size(), static_cast<std::size_t>(width)) << width;
}

TEST(Cli, HelpExplainsModesAndExitCodes)
{
    const Outcome o = RunCli({"--help"});
    EXPECT_EQ(o.Exit, 0);
    for (const char* part : {"--mode quick|deep|quick-then-deep", "quick-then-deep", "only ever read", "130",
                             "--kinds LIST", "  raw              cr2, cr3, nef", "  video            mp4, mov, 3gp"})
        EXPECT_TRUE(Contains(o.Out, part)) << part;
}

// A second run on the same card into the same folder knows the files of the first run's map: nothing
// is saved twice, and as the first went through the card, there is nothing to go on from; a damaged
// map is not used, and --fresh starts afresh.
TEST(Cli, ASecondRunKnowsTheFilesOfTheMap)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    card.MakeDir("DCIM");
    const auto a = MakeTestJpeg(64, 48, 1);
    const auto b = MakeTestJpeg(80, 48, 2);
    card.Put("DCIM/A.JPG", a);
    card.Put("DCIM/Beach.jpg", b);
    card.Delete("DCIM/A.JPG");
    card.Delete("DCIM/Beach.jpg");
    const fs::path maps = dir / "maps";
    setenv("VELLIMAR_MAP_FOLDER", maps.c_str(), 1);
    const fs::path out = dir / "restored";
    for (const std::string mode : {"quick", "deep"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(out);
        fs::remove_all(maps);
        const Outcome first = RunCli({"--mode", mode, card.Image().string(), out.string()});
        EXPECT_EQ(first.Exit, 0) << first.Err;
        EXPECT_FALSE(Contains(first.Out, "Went on from")) << first.Out;
        ASSERT_TRUE(fs::is_directory(maps));
        const fs::path map = fs::directory_iterator(maps)->path();

        const Outcome second = RunCli({"--mode", mode, card.Image().string(), out.string()});
        EXPECT_EQ(second.Exit, 0) << second.Err;
        EXPECT_TRUE(Contains(second.Out, "Restored: 2\n")) << second.Out;
        EXPECT_FALSE(Contains(second.Out, "Went on from")) << second.Out;
        std::ifstream text(map);
        const std::string written((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(Contains(written, "\nended complete\n")) << written;
        EXPECT_TRUE(Contains(written, mode == "quick" ? " Beach.jpg\n" : " File_1.jpg\n")) << written;
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2) << "nothing saved twice";

        std::ofstream(map, std::ios::app) << "x";
        const Outcome damaged = RunCli({"--mode", mode, card.Image().string(), out.string()});
        EXPECT_TRUE(Contains(damaged.Out, "(" + map.string() + ") is damaged and was not used")) << damaged.Out;
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);

        const Outcome fresh = RunCli({"--fresh", "--mode", mode, card.Image().string(), out.string()});
        EXPECT_EQ(fresh.Exit, 0) << fresh.Err;
        EXPECT_FALSE(Contains(fresh.Out, "Went on from")) << fresh.Out;
        EXPECT_TRUE(Contains(fresh.Out, "Restored: 2\n")) << fresh.Out;
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
    }
    unsetenv("VELLIMAR_MAP_FOLDER");
}

// What the companion says when the card went away, and its wait for the card to be put back.
TEST(Cli, ACardThatWentAwayIsToldWithTheWayOn)
{
    const std::string text = cli::CardGoneText("/dev/sdb1");
    EXPECT_TRUE(Contains(text, "The card went away during the scan (/dev/sdb1)")) << text;
    EXPECT_TRUE(Contains(text, "run the same command into the same folder: the scan goes on from where it was"))
        << text;
    EXPECT_TRUE(Contains(cli::CardGoneText("/dev/\x1b]0;x"), "(/dev/\\x1b]0;x)")) << "a source is printed escaped";
    EXPECT_EQ(cli::BadSectorsLine(0), "");
    EXPECT_TRUE(Contains(cli::BadSectorsLine(12), "Sectors that could not be read: 12 "));

    for (const auto& [input, back] : std::vector<std::pair<std::string, bool>>{{"\n", true}, {"", false}, {"abc", false}}) {
        std::FILE* in = std::tmpfile();
        std::FILE* prompt = std::tmpfile();
        ASSERT_TRUE(in && prompt);
        std::fputs(input.c_str(), in);
        std::rewind(in);
        EXPECT_EQ(cli::WaitForCardBack(in, prompt), back) << "input '" << input << "'";
        std::rewind(prompt);
        char line[200] = {};
        ASSERT_NE(std::fgets(line, sizeof line, prompt), nullptr);
        EXPECT_TRUE(Contains(line, "Put the card back in and press Enter")) << line;
        std::fclose(in);
        std::fclose(prompt);
    }
}

// Each option of the help is set off from its text by two spaces, or stands on a line of its own:
// so the manual page made from the help (help2man) gives each its own entry.
TEST(Cli, HelpSetsEachOptionOffFromItsText)
{
    const Outcome o = RunCli({"--help"});
    const std::size_t from = o.Out.find("\nOptions:\n");
    ASSERT_NE(from, std::string::npos);
    std::istringstream lines(o.Out.substr(from + 10, o.Out.find("\n\n", from) - from - 10));
    int options = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  -", 0) != 0)
            continue; // the text of the option above
        ++options;
        std::istringstream head(line.substr(2, line.find("  ", 2) - 2));
        for (std::string word; head >> word;) {
            const bool option = word[0] == '-';
            const bool argument = std::all_of(word.begin(), word.end(), [](char c) { return std::isupper(c) || c == '|'; });
            EXPECT_TRUE(option || argument) << "'" << word << "' runs into the option: " << line;
        }
    }
    EXPECT_EQ(options, 8);
    EXPECT_TRUE(Contains(o.Out, "  -V, --version")) << o.Out;
}

// The progress lines as a log receives them: every line of a scan names that scan (none of a
// quick scan before a deep one), and the last one of a scan that went through the card is at its end.
TEST(Cli, ProgressLinesNameTheirScanAndReachTheEnd)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20});
    card.MakeDir("DCIM");
    card.Put("DCIM/A.JPG", MakeTestJpeg(64, 48, 1));
    card.Delete("DCIM/A.JPG");
    for (const std::string mode : {"quick", "deep"}) {
        SCOPED_TRACE(mode);
        const Outcome o = RunCli({"--mode", mode, card.Image().string(), (dir / mode).string()});
        EXPECT_EQ(o.Exit, 0) << o.Err;
        std::istringstream err(o.Err);
        std::vector<std::string> lines;
        for (std::string line; std::getline(err, line);)
            lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        const std::string scan = mode == "quick" ? "Quick scan: folder " : "Deep scan: cluster ";
        for (const std::string& line : lines)
            EXPECT_EQ(line.rfind(scan, 0), 0u) << line;
        long long at = -1;
        long long of = -2;
        ASSERT_EQ(std::sscanf(lines.back().c_str() + scan.size(), "%lld of %lld", &at, &of), 2) << lines.back();
        EXPECT_EQ(at, of) << lines.back();
        EXPECT_GT(of, 0);
    }
}

TEST(Cli, KindsChooseWhatTheDeepScanBringsBack)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 20, .SectorsPerCluster = 4});
    const auto photo = MakeTestJpeg(64, 64, 9, true, 8000);
    const auto raw = testing::ReadFileBytes(VELLIMAR_RAW_FIXTURES "/FujiFilm.raf");
    card.Put("DSCF0001.JPG", photo);
    card.Put("DSCF0001.RAF", raw);
    card.Delete("DSCF0001.JPG");
    card.Delete("DSCF0001.RAF");

    const Outcome o = RunCli({"--mode", "deep", "--kinds", "raw", card.Image().string(), (dir / "out").string()});
    EXPECT_EQ(o.Exit, 0) << o.Err;
    EXPECT_TRUE(Contains(o.Out, "Found: 1\nRestored: 1\n")) << o.Out;
    EXPECT_EQ(testing::ReadFileBytes(dir / "out" / "File_1.raf"), raw);

    const Outcome all = RunCli({"--mode", "deep", card.Image().string(), (dir / "all").string()});
    EXPECT_TRUE(Contains(all.Out, "Found: 2\nRestored: 2\n")) << all.Out;

    const Outcome wrong = RunCli({"--kinds", "raw,gif", card.Image().string(), (dir / "x").string()});
    EXPECT_EQ(wrong.Exit, 2);
    EXPECT_TRUE(Contains(wrong.Err, "--kinds: unknown kind \"gif\"")) << wrong.Err;
}

// The companion refuses an output folder on the card it reads, with the window's message and by
// the window's own check, before anything is made. The card is an exFAT image on a loop device,
// mounted through exfat-fuse (a FUSE mount's own device number says nothing of its disk: the
// mount table names the loop device).
struct OnCardCase {
    const char* label;
    bool blockDevice;  // the source is the loop device, else the image file behind it
    bool folderOnCard; // the output folder lies on the mounted card, else beside the image
};

void PrintTo(const OnCardCase& c, std::ostream* os) { *os << c.label; }

class CliOutputOnTheCard : public ::testing::TestWithParam<OnCardCase> {};

TEST_P(CliOutputOnTheCard, IsRefusedWithTheWindowsMessage)
{
    TempDir dir;
    testing::LoopMount card(dir / "card.img", 32);
    if (!card.Usable())
        GTEST_SKIP() << card.Why();
    const std::string source = GetParam().blockDevice ? card.LoopDevice() : card.Image().string();
    const fs::path out = (GetParam().folderOnCard ? card.MountPoint() : dir.Path()) / "restored";
    const Outcome o = RunCli({source, out.string()});
    const std::string message =
        "The folder to save restored files is on the drive being searched. Please choose a folder on another drive.";
    if (GetParam().folderOnCard) {
        EXPECT_EQ(o.Exit, 2) << o.Out << o.Err;
        EXPECT_TRUE(Contains(o.Err, "vellimar-cli: " + message + " " + out.string() + "\n")) << o.Err;
        EXPECT_FALSE(fs::exists(out)) << "refused before anything was made";
    } else {
        EXPECT_FALSE(Contains(o.Err, message)) << o.Err;
        EXPECT_TRUE(fs::is_directory(out));
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, CliOutputOnTheCard,
                         ::testing::Values(OnCardCase{"BlockDeviceFolderOnItsMount", true, true},
                                           OnCardCase{"ImageFileFolderOnItsLoopMount", false, true},
                                           OnCardCase{"ImageFileFolderBesideIt", false, false}),
                         [](const auto& p) { return std::string(p.param.label); });

// The summary lists the renames the engine made: none on the first run, the taken names on a
// second run into the same folder. The card's sector 0 is wiped: the FAT32 backup boot sector
// serves.
TEST(Cli, SummaryListsRenamesAndABackupBootSectorServes)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40});
    const auto photo = MakeTestJpeg(64, 48, 3);
    card.Put("Beach.jpg", photo);
    card.Delete("Beach.jpg");
    auto image = card.ReadImage();
    std::fill(image.begin(), image.begin() + 512, 0);
    testing::WriteFileBytes(card.Image(), image);

    const fs::path out = dir / "restored";
    const Outcome first = RunCli({card.Image().string(), out.string()});
    EXPECT_EQ(first.Exit, 0) << first.Err;
    EXPECT_EQ(testing::ReadFileBytes(out / "Beach.jpg"), photo);
    EXPECT_FALSE(Contains(first.Out, "Saved under a new name")) << first.Out;

    // Again into the same folder: the photo is there, byte for byte, and is not saved again.
    const Outcome again = RunCli({card.Image().string(), out.string()});
    EXPECT_EQ(again.Exit, 0) << again.Err;
    EXPECT_TRUE(Contains(again.Out, "Found: 1\nRestored: 1\n")) << again.Out;
    EXPECT_FALSE(Contains(again.Out, "Saved under a new name")) << again.Out;
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);

    // A file of that name and size with other bytes: the photo is saved beside it.
    auto other = photo;
    other[other.size() / 2] ^= 0xFF;
    testing::WriteFileBytes(out / "Beach.jpg", other);
    const Outcome second = RunCli({card.Image().string(), out.string()});
    EXPECT_EQ(second.Exit, 0) << second.Err;
    EXPECT_TRUE(Contains(second.Out, "Saved under a new name: 1\n  Beach.jpg -> Beach (2).jpg (the name was taken)\n"))
        << second.Out;
    EXPECT_EQ(testing::ReadFileBytes(out / "Beach (2).jpg"), photo);
}


// An image of a whole card with two FAT partitions (a primary and a logical one): each is scanned
// into a folder of its own; --partition scans one alone into the output folder.
TEST(Cli, AWholeCardIsScannedPartitionByPartition)
{
    TempDir dir;
    CardBuilder a(dir / "a.img", {.FatType = 32, .SizeMiB = 40});
    const auto beach = MakeTestJpeg(64, 48, 3);
    a.Put("Beach.jpg", beach);
    a.Delete("Beach.jpg");
    CardBuilder b(dir / "b.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    const auto hills = MakeTestJpeg(80, 60, 4);
    b.Put("Hills.jpg", hills);
    b.Delete("Hills.jpg");
    const fs::path card = dir / "card.img";
    testing::MakeWholeCard(card, 64, "dos", {{2048, 81920, "c", a.Image()}, {86016, 0, "5", {}}, {88064, 32768, "6", b.Image()}});

    const Outcome all = RunCli({card.string(), (dir / "out").string()});
    EXPECT_EQ(all.Exit, 0) << all.Err;
    EXPECT_EQ(testing::ReadFileBytes(dir / "out" / "partition 1" / "Beach.jpg"), beach);
    EXPECT_EQ(testing::ReadFileBytes(dir / "out" / "partition 5" / "Hills.jpg"), hills);
    EXPECT_TRUE(Contains(all.Out, "== Partition 5 of ")) << all.Out;

    const Outcome one = RunCli({"--partition", "5", card.string(), (dir / "one").string()});
    EXPECT_EQ(one.Exit, 0) << one.Err;
    EXPECT_EQ(testing::ReadFileBytes(dir / "one" / "Hills.jpg"), hills);
    EXPECT_FALSE(fs::exists(dir / "one" / "Beach.jpg"));
    const Outcome missing = RunCli({"--partition", "2", card.string(), (dir / "two").string()});
    EXPECT_EQ(missing.Exit, 2);
    EXPECT_TRUE(Contains(missing.Err, "has no FAT or exFAT partition 2 (its partitions of those: 1, 5)")) << missing.Err;
}

// Damaged cards: the summary says what was read, and the photo comes back byte for byte.
TEST(Cli, DamagedCardsSayHowTheyWereRead)
{
    TempDir dir;
    CardBuilder volume(dir / "v.img", {.FatType = 32, .SizeMiB = 40});
    const auto photo = MakeTestJpeg(64, 48, 5);
    volume.Put("Beach.jpg", photo);
    volume.Delete("Beach.jpg");
    struct Case {
        const char* name;
        const char* note;
        const char* mode;
        const char* file;
    };
    const Case cases[] = {
        {"table wiped", "The file system was found 1.0 MiB into the card, where no partition table named it.",
         "quick", "Beach.jpg"},
        {"boot sectors", "No boot sector was left: the file system's geometry was rebuilt from its file allocation "
                         "tables and folders.", "quick", "Beach.jpg"},
        {"truncated", "Only 30.0 MiB of the card's 40.0 MiB (75%) could be read", "quick", "Beach.jpg"},
        {"nothing left", "The card holds no readable file system: it was searched sector by sector", "quick",
         "File_1.jpg"},
    };
    for (const Case& c : cases) {
        const fs::path card = dir / "card.img";
        const std::string name = c.name;
        if (name == "table wiped") {
            testing::MakeWholeCard(card, 64, "dos", {{2048, 81920, "c", volume.Image()}});
            testing::ZeroBytes(card, 0, 512);
        } else if (name == "boot sectors") {
            fs::copy_file(volume.Image(), card, fs::copy_options::overwrite_existing);
            testing::ZeroBytes(card, 0, 512);
            testing::ZeroBytes(card, 6 * 512, 512);
        } else if (name == "truncated") {
            fs::copy_file(volume.Image(), card, fs::copy_options::overwrite_existing);
            fs::resize_file(card, 30 * 1024 * 1024);
        } else {
            std::vector<std::uint8_t> raw(4 * 1024 * 1024, 0);
            std::copy(photo.begin(), photo.end(), raw.begin() + 777 * 512);
            testing::WriteFileBytes(card, raw);
        }
        const fs::path out = dir / ("out " + name);
        const Outcome o = RunCli({"--mode", c.mode, card.string(), out.string()});
        EXPECT_EQ(o.Exit, 0) << c.name << "\n" << o.Out << o.Err;
        EXPECT_TRUE(Contains(o.Out, c.note)) << c.name << "\n" << o.Out;
        EXPECT_EQ(testing::ReadFileBytes(out / c.file), photo) << c.name;
    }
}

} // namespace
} // namespace vellimar
