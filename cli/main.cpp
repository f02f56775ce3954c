// vellimar-cli: the command-line companion. Runs the same recovery engine as the window over a
// card, a block device or a card image, with a progress line on the terminal.
#include "RunReport.h"
#include "TerminalHost.h"
#include "filesystems/OpenVolume.h"
#include "formats/Format.h"
#include "output/SaveFolder.h"
#include "scan/RecoveryRun.h"
#include "scan/RunMap.h"
#include "scan/ScanState.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using namespace vellimar;

namespace {

// Exit codes.
constexpr int ExitRestored = 0;    // at least one photo written to the output folder
constexpr int ExitNothing = 1;     // the scan ran to its end and wrote no photo
constexpr int ExitError = 2;       // wrong arguments, unreadable source, not FAT/exFAT, output folder, write failure
constexpr int ExitReadErrors = 3;  // the scan ended, but parts of the card could not be read
// This follows the shell convention of 128 plus the signal's number: SIGINT is 2, which gives 130.
constexpr int ExitInterrupted = 130;

// The window's messages, word for word.
const char* const DriveReadingError = "Drive reading error!";
const char* const FatOnly = "Vellimar supports FAT file sytem only!";
const char* const FolderNotFound = "Folder to save restored files not found!";
const char* const NothingFound = "Deleted files not found.";

const char* const Help = R"HELP(Usage: vellimar-cli [--mode quick|deep|quick-then-deep] [--kinds LIST] [--partition N] SOURCE OUTPUT_FOLDER

Brings back deleted photos and videos from a memory card or USB stick formatted FAT12,
FAT16, FAT32 or exFAT.

  SOURCE         the card: a block device such as /dev/sdb1 or /dev/sdb, or an image file
                 of one (of a partition, or of the whole card as dd if=/dev/sdb makes it).
                 It is only ever read; nothing on it is changed.
  OUTPUT_FOLDER  where the restored photos are written. It is created when missing, once
                 the scan starts (its parent folder must exist). Files already there are
                 never replaced: a file found there already with the same bytes (a scan
                 into the folder before) is not saved again and counts as restored; a name
                 taken by other bytes gets " (2)", " (3)", ... before its extension, and a
                 name the folder's file system refuses (such as "a?.jpg" on exFAT) is saved
                 with those characters replaced. Both are listed in the summary. A folder on
                 the card being read is refused.

Modes:
  quick            (the default) reads the directories of the card and brings back every
                   deleted photo and video they still describe, under its own name, byte
                   for byte. Files whose first cluster no longer holds a file of their
                   kind, or whose clusters a live file has taken, are listed as damaged.
  deep             ignores the directories and searches the free space of the card for
                   the start of photos and videos; each one found is read to the end its
                   structure gives and saved as File_<n>.<extension>, byte for byte when
                   it is whole. A JPEG that does not decode to its end is saved re-encoded
                   at quality 100, a file of another kind as far as it could be read; both
                   are counted partial (names and dates are not recovered).
  quick-then-deep  a quick scan, followed by a deep scan when the quick scan finds nothing.

Sources:
  A partition, or a card formatted as one volume, is read as it is. A whole card holds a
  partition table (MBR with primary and extended partitions, or GPT): each partition with
  FAT12, FAT16, FAT32 or exFAT is scanned, each into a folder "partition N" of its own
  when there are several (--partition N scans that one alone, into OUTPUT_FOLDER). A
  partition that runs past the end of the medium is read as far as the medium goes.
  Where the boot sector is damaged or the partition table was wiped, the volume is looked
  for: its backup boot sector (FAT32) or backup boot region (exFAT), the usual starts of a
  card's volume (1, 4, 8, 16 MiB, where the table would put it) and every sector of the
  first 64 MiB. With no boot sector left, the geometry is rebuilt from the copies of the
  file allocation table and the folders. With nothing left, the whole medium is searched
  sector by sector as the deep scan searches free space. A truncated image is scanned as
  far as it goes. The summary says which of these was needed.

While it runs, a progress line is shown on standard error (on a terminal it is redrawn in
place and fitted to the terminal's width). Ctrl-C stops the scan: photos
written so far stay, and the summary is printed. At the end a summary goes to standard
output: photos found, restored, partial and skipped as damaged (those two with their names) and
the output folder.

Exit status:
  0    at least one photo was restored
  1    the scan ran to its end and restored nothing (nothing found, or all damaged)
  2    an error: wrong arguments, the source cannot be read or holds a file system of
       another kind (NTFS, ext4) and none of FAT12/FAT16/FAT32/exFAT, the output folder
       cannot be used, or a restored file could not be written
  3    the scan ended, but parts of the card could not be read (a card pulled out or
       failing): what could be read was restored; a photo with sectors that could not be
       read was saved partial, with those bytes left empty, and named in the summary.
       A card that went away says so, with the hint to go on (see Failing cards)
  130  stopped with Ctrl-C

Failing cards:
  A sector that cannot be read is asked once and passed over; the summary says how many
  failed, and the progress line counts them while the scan runs. A card that goes away
  during the scan (taken out, or its reader gives up on it) ends the scan at once: on a
  terminal the companion asks for it to be put back and goes on when Enter is pressed;
  otherwise it ends with exit status 3 and says how to go on. Each run keeps a map of the
  card in the per-user data folder ($XDG_DATA_HOME/vellimar/maps, by default
  ~/.local/share/vellimar/maps; %LOCALAPPDATA%\Vellimar\maps on Windows), one small file per
  card and output folder: which clusters were searched, which sectors failed, which files were
  saved (with their SHA-256). A new run on the same card into the same folder goes on from it:
  it reads only what is left, and a file saved before (still there with the same bytes) is
  counted, not saved again. A map that is damaged, or of another card, is not used (the
  summary says so). --fresh starts afresh; so does deleting the map's file.

Kinds of file (all of them unless --kinds names fewer):
@KINDS@

Options:
  --mode MODE       quick, deep or quick-then-deep
  --kinds LIST      the kinds to bring back, separated by commas, e.g. --kinds jpeg,raw
  --partition N     on a whole card with a partition table, scan partition N alone (numbered
                    as the system numbers them: 1 to 4 primary, 5 on logical; GPT from 1)
  --photo-log FILE  writes to FILE one line for every photo the scan examined: the scan, its
                    header cluster, its entry's size (quick), how it was taken (clean, joined
                    from pieces, damaged, not a photo, claimed by a photo joined before, or
                    unreadable: its first cluster could not be read), why joining its pieces
                    failed where that was tried, the bytes of the file that could not be read
                    (unread=FIRST-LAST,...) and the file written.
                    FILE is made (or emptied) before the scan starts
  --fresh           start afresh: the map of the runs before on this card and folder is not
                    read (and this run's map takes its place)
  -q, --quiet       no progress line (errors and the summary are still printed)
  -h, --help        show this text and leave
  -V, --version     show the version and leave

Reading a card needs permission to read its device. Where your user has none, run the
companion once as administrator for that card (sudo vellimar-cli ...); the window program
asks the system's disk service instead, which shows the desktop's password dialog.
)HELP";

// The help text with the kinds and their extensions listed.
std::string HelpText()
{
    std::string kinds;
    // The kinds are walked as the numbers 0 to FileKindCount - 1, so the enum's values have to run
    // from 0 without gaps for the cast to give a real kind.
    for (int k = 0; k < FileKindCount; ++k) {
        const auto kind = static_cast<FileKind>(k);
        std::string line = std::string("  ") + KindName(kind);
        // Padding to 19 characters lines the extensions up in one column: two spaces and a
        // four-letter name get 13 blanks. resize also cuts, so a name of more than 17 characters
        // would lose its end.
        line.resize(19, ' ');
        kinds += line + KindExtensions(kind) + "\n";
    }
    std::string text = Help;
    // The 8 characters are the seven of the marker and its line feed, which goes too because each
    // row in kinds brings its own. Without the marker in Help, find would return npos and replace
    // would throw std::out_of_range.
    text.replace(text.find("@KINDS@\n"), 8, kinds);
    return text;
}

// Hands back the exit code so that main can report a bad command line and leave in one return
// statement.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "vellimar-cli: %s\nTry 'vellimar-cli --help'.\n", problem.c_str());
    return ExitError;
}

// One line on standard error: the program's name, the window's message and what caused it.
int Fail(const std::string& message, const std::string& cause = {})
{
    std::fprintf(stderr, "vellimar-cli: %s%s%s\n", message.c_str(), cause.empty() ? "" : " ", cause.c_str());
    return ExitError;
}

// Why the source cannot be scanned: the window's message and its cause, worded here alone.
int OpenFailed(const OpenResult& open, const std::string& source, bool exFat)
{
    switch (open.Status) {
    case OpenStatus::Opened:
        break;
    case OpenStatus::Unreadable: {
        if (open.SystemError.empty())
            return Fail(DriveReadingError, source + ": its first sector cannot be read");
        const bool refused = open.SystemError == std::strerror(EACCES) || open.SystemError == std::strerror(EPERM);
        return Fail(DriveReadingError, source + ": " + open.SystemError +
                                           (refused ? " (run it once as administrator: sudo vellimar-cli ...)" : ""));
    }
    case OpenStatus::NotFat:
    case OpenStatus::NoSuchPartition:
        return Fail(FatOnly);
    case OpenStatus::NoFileSystem:
    case OpenStatus::BadBootSector:
        return Fail(DriveReadingError, source + ": the boot sector does not describe a readable FAT or exFAT volume");
    case OpenStatus::TableUnreadable:
        return Fail(DriveReadingError, source + (exFat ? ": the allocation table or bitmap cannot be read"
                                                       : ": the file allocation table cannot be read"));
    }
    return ExitError;
}

bool ParseMode(const std::string& text, ScanMode& mode)
{
    if (text == "quick")
        mode = ScanMode::Quick;
    else if (text == "deep")
        mode = ScanMode::Deep;
    else if (text == "quick-then-deep")
        mode = ScanMode::QuickThenDeep;
    else
        return false;
    return true;
}

// `writeFailed`: a file could not be written, which ended the scan (said before the summary); the
// summary then tells what was found and saved, and no more.
void PrintSummary(const ScanState& state, const fs::path& folder, bool interrupted, bool writeFailed,
                  std::int64_t failedReads)
{
    if (interrupted)
        std::printf("Interrupted: the scan was stopped.\n");
    if (state.FoundCount == 0 && !interrupted && !writeFailed)
        std::printf("%s\n", NothingFound);
    std::printf("Found: %lld\n", static_cast<long long>(state.FoundCount));
    // Only files judged whole count as restored; a partial JPEG was saved re-encoded from what
    // decoded, a partial file of another kind as read, a damaged one (quick scan) as the card
    // holds it.
    std::printf("Restored: %lld\n", static_cast<long long>(state.RestoredCount));
    // Partial files are in the folder: each is named, as the skipped ones are.
    if (state.PartialCount > state.PartialKeptCount)
        std::printf("Partial (damaged or incomplete: photos saved re-encoded, other files as read): %lld\n",
                    static_cast<long long>(state.PartialCount - state.PartialKeptCount));
    if (state.PartialKeptCount > 0)
        std::printf("Partial (damaged, kept as the card holds them): %lld\n",
                    static_cast<long long>(state.PartialKeptCount));
    // A file saved with stretches the card could not give is named with them; a photo not saved
    // because its first cluster could not be read, with that reason.
    for (const std::string& name : state.PartialFiles) {
        const UnreadFile* unread = state.UnreadReason(name, true);
        std::printf("  %s%s\n", cli::Printable(name).c_str(),
                    unread ? (" (bytes " + ByteRangesText(unread->Unread) + " could not be read: left empty)").c_str()
                           : "");
    }
    std::printf("Skipped as damaged: %zu\n", state.SkippedFiles.size());
    for (const std::string& name : state.SkippedFiles) {
        const UnreadFile* unread = state.UnreadReason(name, false);
        std::printf("  %s%s\n", cli::Printable(name).c_str(),
                    !unread                ? ""
                    : unread->TableUnread ? " (where its clusters lie could not be read from the allocation table)"
                                          : " (its first cluster could not be read)");
    }
    if (!state.SameDataFiles.empty()) {
        std::printf("Not copied again (the same clusters as a file restored before): %zu\n", state.SameDataFiles.size());
        for (const ScanState::SameData& same : state.SameDataFiles)
            std::printf("  %s: the same data as %s\n", cli::Printable(same.Name).c_str(),
                        cli::Printable(same.SameAs).c_str());
    }
    if (!state.RenamedFiles.empty()) {
        std::printf("Saved under a new name: %zu\n", state.RenamedFiles.size());
        for (const RenamedFile& renamed : state.RenamedFiles)
            std::printf("  %s -> %s (%s)\n", cli::Printable(renamed.WantedName).c_str(),
                        cli::Printable(renamed.SavedAs.filename().string()).c_str(),
                        renamed.Reason == RenameReason::NameTaken ? "the name was taken"
                                                                  : "the file system refused the name");
    }
    if (state.FormattedCard && !state.FormattedSearched && state.FoundCount == 0 && !interrupted)
        std::printf("The card was formatted after its photos were taken: --mode deep searches the whole card for "
                    "what its old format left.\n");
    if (state.FormattedSearched || state.FromOldFolders > 0) {
        std::printf("The card was formatted after its photos were taken: %s\n",
                    state.FormattedSearched ? "searched where its old format left them." : "its old folders were read.");
        std::printf("From its old folders, under their names, folders and dates: %lld\n",
                    static_cast<long long>(state.FromOldFolders));
    }
    std::printf("Saved in: %s\n", folder.string().c_str());
    if (failedReads > 0)
        std::printf("%s\n%lld reads of the card failed: it may have been removed, or it is damaged. "
                    "Photos that could not be read whole were saved partial or skipped, as listed above.\n",
                    DriveReadingError, static_cast<long long>(failedReads));
    std::fflush(stdout);
}

// What the arguments ask for.
struct Options {
    ScanMode Mode = ScanMode::Quick;
    bool Quiet = false;
    bool Fresh = false; // the map of the runs before is not read
    fs::path PhotoLog;
    std::FILE* PhotoLogFile = nullptr; // opened before the scans, so that a log it cannot write stops them
    KindSet Kinds = KindSet::All();
    int Partition = 0; // 0: every FAT and exFAT partition of a whole card
    std::string Source;
    fs::path Folder; // absolute
};

// Whether args[i] is the option `name` with its value, as "NAME VALUE" (i then moves past the
// value) or as "NAME=VALUE"; Missing when the value is not there.
enum class OptionArg { Other, Missing, Given };
OptionArg OptionValue(const std::vector<std::string>& args, int& i, const std::string& name, std::string& value)
{
    const std::string& arg = args[static_cast<std::size_t>(i)];
    if (arg == name) {
        if (i + 1 >= static_cast<int>(args.size()))
            return OptionArg::Missing;
        value = args[static_cast<std::size_t>(++i)];
        return OptionArg::Given;
    }
    if (arg.rfind(name + "=", 0) == 0) {
        value = arg.substr(name.size() + 1);
        return OptionArg::Given;
    }
    return OptionArg::Other;
}

// Reads the arguments (args[0] is the program) into `options`. Answers the exit code when the
// program ends here (help, version, a wrong argument), nothing when the scan is to run.
std::optional<int> ParseArguments(const std::vector<std::string>& args, Options& options)
{
    std::vector<std::string> positional;
    const int argc = static_cast<int>(args.size());
    for (int i = 1; i < argc; ++i) {
        const std::string arg = args[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(HelpText().c_str(), stdout);
            return 0;
        }
        std::string value;
        if (const OptionArg kinds = OptionValue(args, i, "--kinds", value); kinds != OptionArg::Other) {
            if (kinds == OptionArg::Missing)
                return Usage("--kinds needs a list such as jpeg,raw,heic,video");
            std::string problem;
            if (!ParseKinds(value, options.Kinds, problem))
                return Usage("--kinds: " + problem + ": use jpeg, raw, heic or video");
            continue;
        }
        if (arg == "-V" || arg == "--version") {
            std::printf("vellimar-cli %s\n", VELLIMAR_VERSION);
            return 0;
        }
        if (arg == "--photo-log") {
            if (i + 1 >= argc)
                return Usage("--photo-log needs a file");
            options.PhotoLog = fs::u8path(args[++i]);
            continue;
        }
        if (const OptionArg partition = OptionValue(args, i, "--partition", value); partition != OptionArg::Other) {
            if (partition == OptionArg::Missing)
                return Usage("--partition needs a number");
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || number < 1 || number > 1024)
                return Usage("--partition: '" + value + "' is no partition number");
            options.Partition = static_cast<int>(number);
            continue;
        }
        if (arg == "--fresh") {
            options.Fresh = true;
            continue;
        }
        if (arg == "-q" || arg == "--quiet") {
            options.Quiet = true;
            continue;
        }
        if (const OptionArg mode = OptionValue(args, i, "--mode", value); mode != OptionArg::Other) {
            if (mode == OptionArg::Missing)
                return Usage("--mode needs a value: quick, deep or quick-then-deep");
            if (!ParseMode(value, options.Mode))
                return Usage("unknown mode '" + value + "': use quick, deep or quick-then-deep");
        } else if (arg == "--") {
            for (++i; i < argc; ++i)
                positional.push_back(args[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Usage("unknown option '" + arg + "'");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        return Usage("expected SOURCE and OUTPUT_FOLDER");
    options.Source = positional[0];
    options.Folder = fs::absolute(fs::u8path(positional[1]));
    return std::nullopt;
}

// "12.5 MiB", "1.9 GiB": a size for the summary.
std::string SizeText(std::uint64_t bytes)
{
    char text[32];
    if (bytes >= (std::uint64_t{1} << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    else
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// What opening the card took, where it took more than reading its boot sector: lines of the summary.
std::vector<std::string> OpenNotes(const OpenResult& open, const std::string& source)
{
    std::vector<std::string> notes;
    if (open.Partition != 0)
        notes.push_back("Partition " + std::to_string(open.Partition) + " of " + source + ", " +
                        SizeText(static_cast<std::uint64_t>(std::max<std::int64_t>(open.VolumeOffset, 0))) +
                        " into it.");
    switch (open.BootSector) {
    case BootSectorFound::SectorZero:
        break;
    case BootSectorFound::Fat32Backup:
    case BootSectorFound::ExFatBackup:
        notes.push_back("The file system was read from its backup boot sector.");
        break;
    case BootSectorFound::Searched:
        notes.push_back("The file system was found " + SizeText(static_cast<std::uint64_t>(open.VolumeOffset)) +
                        " into the card, where no partition table named it.");
        break;
    case BootSectorFound::Rebuilt:
        notes.push_back(open.TableLost ? "No boot sector and no file allocation table were left: the file system's "
                                         "geometry was rebuilt from its folders, and every cluster searched as free."
                                       : "No boot sector was left: the file system's geometry was rebuilt from its "
                                         "file allocation tables and folders.");
        break;
    case BootSectorFound::None:
        notes.push_back("The card holds no readable file system: it was searched sector by sector for the start "
                        "of photos and videos.");
        break;
    }
    if (open.Truncated())
        notes.push_back("Only " + SizeText(open.BytesOnMedium) + " of the card's " + SizeText(open.VolumeBytes) + " (" +
                        std::to_string(open.BytesOnMedium * 100 / open.VolumeBytes) +
                        "%) could be read: the image or the partition ends early, and nothing beyond was searched.");
    return notes;
}

// The exit code of several scans: a failure or a stop outweighs read errors, those a restored
// photo, that a scan that restored nothing.
int Worse(int a, int b)
{
    const auto rank = [](int code) {
        switch (code) {
        case ExitInterrupted: return 4;
        case ExitError: return 3;
        case ExitReadErrors: return 2;
        case ExitRestored: return 1;
        default: return 0;
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

// Why `source`, readable, is no card nor an image of one (a folder, an empty file, a device that
// holds no medium such as /dev/null); empty when it may be one.
std::string NoCard(const std::string& source)
{
    std::error_code ec;
    const fs::file_status status = fs::status(fs::u8path(source), ec);
    if (ec)
        return {}; // a drive that the file system does not describe (Windows): the open tells
    if (fs::is_directory(status))
        return "it is a folder, not a card or an image of one";
    if (fs::is_character_file(status))
        return "it is a character device, not a card or an image of one";
    if (fs::is_regular_file(status) && fs::file_size(fs::u8path(source), ec) == 0 && !ec)
        return "it is empty (0 bytes)";
    return {};
}

// Why `folder` cannot be the output folder; empty when it is a folder or can be made as one.
std::string NoFolder(const fs::path& folder)
{
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (fs::is_directory(status))
        return {};
    if (fs::exists(status))
        return "it is a file, not a folder";
    if (!fs::is_directory(folder.parent_path(), ec))
        return "the folder it would be made in (" + folder.parent_path().string() + ") does not exist";
    return {};
}

// Makes `folder` when missing (a single folder); why it could not, or empty.
std::string MakeFolder(const fs::path& folder)
{
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return {};
    fs::create_directory(folder, ec);
    if (fs::is_directory(folder))
        return {};
    return ec ? ec.message() : NoFolder(folder);
}

// Opens the card (the partition `partition`, 0 for its only volume) and runs the scans of
// `options` into `folder`. A card with no readable file system is searched raw by the deep scan.
// What the scans of one insertion of the card did, for the companion that waits for it to be put back.
struct Insertion {
    bool CardGone = false;      // the card went away during a scan
    std::int64_t Restored = 0;  // photos restored whole by its scans
};

int ScanCard(const Options& options, int partition, const fs::path& folder, Insertion& insertion)
{
    const std::string& source = options.Source;
    Volume volume;
    ScanState state;
    state.DrivePath = source;
    state.OutputFolder = folder;
    state.Kinds = options.Kinds;
    state.KeepPhotoNotes = !options.PhotoLog.empty();
    OpenResult opened = OpenVolume(volume, source, partition);
    ScanMode mode = options.Mode;
    if (opened.Status == OpenStatus::NoFileSystem || opened.Status == OpenStatus::BadBootSector) {
        if (!OpenRawMedium(volume, opened))
            return Fail(DriveReadingError, source + ": its size cannot be had, and it holds no readable file system");
        if (!options.Quiet)
            std::fprintf(stderr, "vellimar-cli: %s holds no readable file system: searching it sector by sector "
                                 "(deep scan).\n", source.c_str());
        mode = ScanMode::Deep;
    } else if (opened.Status == OpenStatus::NoSuchPartition) {
        std::string numbers;
        for (const CardPartition& p : opened.Partitions)
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(p.Number);
        return Fail(FatOnly, source + " has no FAT or exFAT partition " + std::to_string(partition) +
                                 (numbers.empty() ? std::string() : " (its partitions of those: " + numbers + ")"));
    } else if (!opened.Opened()) {
        return OpenFailed(opened, source, volume.IsExFat());
    }
    // The card can be scanned: only now is the output folder made (and the one above it, for a
    // partition's folder).
    for (const fs::path& f : {options.Folder, folder}) {
        if (const std::string why = MakeFolder(f); !why.empty())
            return Fail(FolderNotFound, f.string() + ": " + why);
    }

    cli::InstallInterruptHandler();
    cli::TerminalHost host(state, volume.Geometry.ClusterBytes(), stderr,
                           options.Quiet ? cli::ProgressStyle::Quiet : cli::ProgressStyle::Auto);
    host.BadSectors = [&volume] { return volume.Faults().BadCount(); };
    RecoveryRun run(volume, state, host);
    run.Reset();
    // Goes on from the map of the runs before on this card into this folder (RunMap.h).
    if (const fs::path maps = MapsFolder(); !maps.empty())
        run.KeepMap(maps, options.Fresh);
    state.ScanActive = true;
    // The window's offer of a deep scan after an empty quick scan, taken without asking; the
    // counters carry on.
    run.GoOnWithDeepScan = [&] {
        host.Finish(true);
        if (!options.Quiet)
            std::fprintf(stderr, "%s Trying the deep scan.\n", NothingFound);
        return true;
    };
    const ScanResult result = run.Run(mode);
    host.Finish(result == ScanResult::Completed && !cli::InterruptRequested);
    const bool cardGone = run.CardGone();
    insertion.CardGone = insertion.CardGone || cardGone;
    insertion.Restored += state.RestoredCount;
    const bool interrupted = (result == ScanResult::Cancelled && !cardGone) || cli::InterruptRequested;
    state.ScanActive = false;

    if (result == ScanResult::WriteFailed || result == ScanResult::OutOfMemory)
        std::fprintf(stderr, "vellimar-cli: %s\n", run.WriteError().c_str());
    for (const std::string& note : OpenNotes(opened, source))
        std::printf("%s\n", note.c_str());
    PrintSummary(state, folder, interrupted, result == ScanResult::WriteFailed || result == ScanResult::OutOfMemory,
                 run.FailedReads());
    const std::uint64_t badSectors = volume.Faults().BadCount();
    if (const std::string bad = cli::BadSectorsLine(badSectors); !bad.empty())
        std::printf("%s\n", bad.c_str());
    for (const std::string& line : cli::MapLines(run.Map(), volume.LastClusterOnMedium()))
        std::printf("%s\n", line.c_str());
    if (cardGone)
        std::printf("%s\n", cli::CardGoneText(source).c_str());
    std::fflush(stdout);
    if (options.PhotoLogFile && !cli::WritePhotoLog(options.PhotoLogFile, state)) {
        std::fprintf(stderr, "vellimar-cli: cannot write the photo log %s: %s\n", options.PhotoLog.string().c_str(),
                     std::strerror(errno));
        return ExitError;
    }
    if (result == ScanResult::WriteFailed || result == ScanResult::OutOfMemory)
        return ExitError;
    if (interrupted)
        return ExitInterrupted;
    if (cardGone || run.FailedReads() > 0 || badSectors > 0)
        return ExitReadErrors;
    // Only clean photos count: a damaged copy or a partial photo saved re-encoded is not one restored.
    return state.RestoredCount > 0 ? ExitRestored : ExitNothing;
}

// A whole card with several FAT or exFAT partitions: each is scanned into a folder of its own.
int ScanEachPartition(const Options& options, const std::vector<CardPartition>& partitions, Insertion& insertion)
{
    int exit = ExitNothing;
    for (const CardPartition& p : partitions) {
        const fs::path folder = options.Folder / ("partition " + std::to_string(p.Number));
        std::printf("== Partition %d of %s (%s at %s)\n", p.Number, options.Source.c_str(), SizeText(p.Bytes).c_str(),
                    SizeText(p.FirstByte).c_str());
        std::fflush(stdout);
        exit = Worse(exit, ScanCard(options, p.Number, folder, insertion));
        if (exit == ExitInterrupted || insertion.CardGone)
            break;
    }
    return exit;
}

// Every volume of ours on the card, unless one was asked for.
int ScanWholeCard(const Options& options, Insertion& insertion)
{
    if (options.Partition == 0) {
        Volume probe;
        const std::vector<CardPartition> partitions = CardPartitions(probe, options.Source);
        if (partitions.size() > 1)
            return ScanEachPartition(options, partitions, insertion);
    }
    return ScanCard(options, options.Partition, options.Folder, insertion);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const std::optional<int> exit = ParseArguments(cli::ProgramArguments(argc, argv), options))
        return *exit;
    const std::string& source = options.Source;
    const fs::path& folder = options.Folder;

    // The source must be readable, and a card or an image of one, before anything else is done.
    OpenResult unreadable;
    unreadable.SystemError = DeviceOpenError(source);
    if (!unreadable.SystemError.empty())
        return OpenFailed(unreadable, source, false);
    if (const std::string why = NoCard(source); !why.empty())
        return Fail(DriveReadingError, source + ": " + why);

    // Restored files written onto the card being searched would overwrite the photos still to be
    // found: such a folder is refused before anything is created, by the window's own check.
    if (SaveFolderIsOnDrive(folder, source))
        return Fail(FolderOnDriveMessage, folder.string());

    // The output folder: a folder, or a name in a folder that exists (it is made when the scan starts).
    if (const std::string why = NoFolder(folder); !why.empty())
        return Fail(FolderNotFound, folder.string() + ": " + why);

    // The photo log is made now: one that cannot be written is found before the scan, not after it.
    struct CloseLog {
        Options& options;
        ~CloseLog()
        {
            if (options.PhotoLogFile)
                std::fclose(options.PhotoLogFile);
        }
    } closeLog{options};
    if (!options.PhotoLog.empty()) {
        options.PhotoLogFile = std::fopen(options.PhotoLog.string().c_str(), "w");
        if (!options.PhotoLogFile)
            return Fail("cannot write the photo log", options.PhotoLog.string() + ": " + std::strerror(errno));
    }

    // A card that went away: on a terminal, once it is back the scan goes on from its map. The
    // photos restored by the insertions before count for the status of the last.
    std::int64_t restoredBefore = 0;
    for (;;) {
        Insertion insertion;
        const int exit = ScanWholeCard(options, insertion);
        if (!insertion.CardGone || !cli::IsTerminal(stdin) || !cli::WaitForCardBack(stdin, stderr))
            return exit == ExitNothing && restoredBefore > 0 ? ExitRestored : exit;
        restoredBefore += insertion.Restored;
        options.Fresh = false; // the map just written is the one to go on from
    }
}
