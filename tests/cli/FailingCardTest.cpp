// The companion on a failing card in a card reader: a card image served with faults through FUSE,
// read through a read-only loop device as a card reader's device is.
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/FaultCard.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::FaultCard;
using testing::MakeTestJpeg;
using testing::ReadFileBytes;
using testing::TempDir;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A card of 512-byte clusters (FAT32 of 40 MiB or FAT16 of 16 MiB) with six deleted photos in
// DCIM/100TEST, 4 MiB of deleted old data between the third and the fourth (no photo in it), and
// the sectors each photo's clusters hold.
struct PhotoCard {
    static constexpr std::uint64_t OldBytes = 4 << 20;
    TempDir dir;
    fs::path image = dir / "card.img";
    std::map<std::string, std::vector<std::uint8_t>> photos;
    std::map<std::string, std::vector<std::uint64_t>> sectors;

    explicit PhotoCard(int fatType)
    {
        CardBuilder card(image, {fatType, fatType == 32 ? 40u : 16u, 1});
        card.MakeDir("DCIM");
        card.MakeDir("DCIM/100TEST");
        for (int i = 1; i <= 6; ++i) {
            const std::string name = "PHOTO" + std::to_string(i) + ".JPG";
            photos[name] = MakeTestJpeg(160 + 16 * i, 120, static_cast<std::uint32_t>(i), i % 2 == 0, 30000 + 5000 * i);
            card.Put("DCIM/100TEST/" + name, photos[name]);
            if (i == 3) {
                std::vector<std::uint8_t> old(OldBytes);
                for (std::size_t b = 0; b < old.size(); ++b)
                    old[b] = static_cast<std::uint8_t>(b * 7 % 251);
                card.Put("DCIM/OLD.DAT", old);
            }
        }
        const std::vector<std::uint8_t> bytes = card.ReadImage();
        const auto le16 = [&](std::size_t at) { return std::uint64_t{bytes[at]} | std::uint64_t{bytes[at + 1]} << 8; };
        const std::uint64_t fatSectors = fatType == 32 ? le16(36) | le16(38) << 16 : le16(22);
        const std::uint64_t rootSectors = (le16(17) * 32 + 511) / 512;
        const std::uint64_t dataStart = le16(14) + bytes[16] * fatSectors + rootSectors;
        for (const auto& [name, photo] : photos) {
            for (std::uint32_t cluster : card.Clusters("DCIM/100TEST/" + name))
                sectors[name].push_back(dataStart + (cluster - 2));
            card.Delete("DCIM/100TEST/" + name);
        }
        card.Delete("DCIM/OLD.DAT");
    }
};

struct CliRun {
    int Exit = -1;
    std::string Output;
};

// The companion as a script runs it: nothing to read on its standard input.
CliRun Companion(const std::vector<std::string>& args)
{
    std::vector<std::string> command{"sh", "-c", "exec \"$0\" \"$@\" </dev/null", VELLIMAR_CLI};
    command.insert(command.end(), args.begin(), args.end());
    CliRun run;
    run.Exit = testing::RunProgramStatus(command, run.Output);
    return run;
}

// The companion on a terminal: each time it asks for the card to be put back, `putBack` runs and
// Enter is pressed (at most `most` times; then the terminal's input ends).
CliRun CompanionOnTerminal(const std::vector<std::string>& args, const std::function<void()>& putBack, int most,
                           int& prompts)
{
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 200;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        setenv("TERM", "dumb", 1);
        std::vector<char*> argv{const_cast<char*>(VELLIMAR_CLI)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VELLIMAR_CLI, argv.data());
        _exit(127);
    }
    CliRun run;
    std::size_t seen = 0;
    prompts = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        run.Output.append(buffer, static_cast<std::size_t>(n));
        const std::size_t at = run.Output.find("press Enter to go on", seen);
        if (at == std::string::npos)
            continue;
        seen = at + 1;
        if (++prompts > most) {
            const char end = 4; // Ctrl-D: the end of the terminal's input
            (void)!write(master, &end, 1);
            continue;
        }
        putBack();
        (void)!write(master, "\n", 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    run.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// What must hold of a save folder whatever the card did: every file in it is one of the card's
// photos, byte for byte, unless the summary names it as partial. Answers the photos saved whole.
std::set<std::string> CheckSaved(const fs::path& out, const PhotoCard& card, const CliRun& run)
{
    std::set<std::string> whole;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file())
            continue;
        const std::string name = entry.path().filename().string();
        const std::vector<std::uint8_t> bytes = ReadFileBytes(entry.path());
        std::string same;
        for (const auto& [photo, original] : card.photos)
            if (bytes == original)
                same = photo;
        if (!same.empty())
            whole.insert(same);
        else
            EXPECT_TRUE(Contains(run.Output, "Partial") && Contains(run.Output, "  " + name))
                << name << " is none of the card's photos and is not named partial:\n" << run.Output;
    }
    return whole;
}

class FailingCard : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef VELLIMAR_FAULTFS
        GTEST_SKIP() << "vellimar-faultfs was not built (libfuse3 not found)";
#endif
    }
    void MakeCard(int fatType)
    {
        card = std::make_unique<PhotoCard>(fatType);
        out = card->dir / "out";
    }
    // The card in a reader, with vellimar-faultfs's `options`.
    std::unique_ptr<FaultCard> Reader(const std::vector<std::string>& options)
    {
#ifdef VELLIMAR_FAULTFS
        return std::make_unique<FaultCard>(VELLIMAR_FAULTCARD, VELLIMAR_FAULTFS, card->image, card->dir / "reader",
                                           options);
#else
        (void)options;
        return nullptr;
#endif
    }
    std::unique_ptr<PhotoCard> card;
    fs::path out;
};

// One bad sector inside a deleted photo: the quick scan ends, brings back the photos far from it
// byte for byte, writes nothing that is not whole, and says that part of the card could not be read.
TEST_F(FailingCard, QuickScanBringsBackThePhotosFarFromABadSector)
{
    MakeCard(32);
    const std::vector<std::uint64_t>& hit = card->sectors["PHOTO5.JPG"];
    const std::uint64_t bad = hit[hit.size() / 2];
    auto reader = Reader({"--fail", std::to_string(bad), "--delay-ms", "5"});
    if (!reader->Usable())
        GTEST_SKIP() << reader->Why();
    const CliRun run = Companion({"--mode", "quick", reader->Device(), out.string()});
    const FaultCard::Log log = reader->Down();

    EXPECT_EQ(run.Exit, 3) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Drive reading error!")) << run.Output;
    const std::set<std::string> whole = CheckSaved(out, *card, run);
    for (const char* name : {"PHOTO1.JPG", "PHOTO2.JPG", "PHOTO3.JPG"})
        EXPECT_EQ(whole.count(name), 1u) << name << "\n" << run.Output;
    EXPECT_EQ(whole.count("PHOTO5.JPG"), 0u);
    ASSERT_TRUE(log.Read);
    EXPECT_GE(log.BadSectors.at(bad), 1u); // the scan met the bad sector
    EXPECT_GE(log.Failed, 1u);
}

// A card that gives out part of the way through the deep scan: the companion ends, saying that the
// card could not be read whole, and what it saved are the whole photos read before.
TEST_F(FailingCard, DeepScanOfACardThatGivesOutEnds)
{
    // Past the boot area, the FATs, the folders and the first three photos; well before the
    // last three, which lie after the old data.
    const std::uint64_t upTo = 2 << 20;
    MakeCard(16);
    auto reader = Reader({"--gone-after", std::to_string(upTo)});
    if (!reader->Usable())
        GTEST_SKIP() << reader->Why();
    const CliRun run = Companion({"--mode", "deep", reader->Device(), out.string()});
    const FaultCard::Log log = reader->Down();

    EXPECT_NE(run.Exit, 0) << run.Output; // not "restored" as if the card had been read whole
    EXPECT_NE(run.Exit, 1) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Drive reading error!")) << run.Output;
    const std::set<std::string> whole = CheckSaved(out, *card, run);
    EXPECT_EQ(whole, (std::set<std::string>{"PHOTO1.JPG", "PHOTO2.JPG", "PHOTO3.JPG"})) << run.Output;
    ASSERT_TRUE(log.Read);
    EXPECT_TRUE(log.Gone);
}

// The same card put in again after it gave out, three times, into one folder: the companion says
// that it went away and how to go on, each insertion goes on from the map of the one before, and
// the third holds every photo, those before the old data and those after it, none twice.
TEST_F(FailingCard, ThreeInsertionsOfACardThatGivesOutGoOnFromTheMap)
{
    // Each insertion gives the tables and somewhat more than a third of the way to the last photo.
    const std::uint64_t upTo = 3 << 20;
    MakeCard(16);
    auto reader = Reader({"--gone-after", std::to_string(upTo)});
    if (!reader->Usable())
        GTEST_SKIP() << reader->Why();
    std::set<std::string> whole;
    std::string outputs;
    for (int insertion = 1; insertion <= 3; ++insertion) {
        if (insertion > 1)
            reader->Reinsert();
        const CliRun run = Companion({"--mode", "deep", reader->Device(), out.string()});
        outputs += run.Output;
        if (reader->Now().Gone) {
            EXPECT_EQ(run.Exit, 3) << run.Output;
            EXPECT_TRUE(Contains(run.Output, "The card went away during the scan (" + reader->Device() + ")"))
                << run.Output;
            EXPECT_TRUE(Contains(run.Output, "the scan goes on from where it was")) << run.Output;
        }
        if (insertion > 1) {
            EXPECT_TRUE(Contains(run.Output, "Went on from the last run on this card into this folder")) << run.Output;
        }
        const std::set<std::string> now = CheckSaved(out, *card, run);
        EXPECT_GE(now.size(), whole.size());
        whole = now;
    }
    reader->Down();
    EXPECT_EQ(whole.size(), card->photos.size()) << outputs;
    std::set<std::vector<std::uint8_t>> contents;
    for (const auto& entry : fs::directory_iterator(out)) {
        EXPECT_EQ(entry.path().filename().string().find(" ("), std::string::npos) << entry.path();
        EXPECT_TRUE(contents.insert(ReadFileBytes(entry.path())).second) << entry.path() << " saved twice";
    }
}

// The reader itself, as the bench counts on it: each read of the loop device reaches the card as
// one request; a failing sector fails every read over it, a weak one reads on its 3rd request, the
// card gives out after its bytes until it is put in again, and the log counts each request. The
// faults lie 2.5 MiB in, where the system's probe of a new device reads nothing.
TEST(FaultCardReader, ServesTheFaultsAndCountsEachRequest)
{
#ifndef VELLIMAR_FAULTFS
    GTEST_SKIP() << "vellimar-faultfs was not built (libfuse3 not found)";
#else
    constexpr std::uint64_t At = 5120;
    TempDir dir;
    std::vector<std::uint8_t> image(8 << 20);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i / 512);
    testing::WriteFileBytes(dir / "card.img", image);
    FaultCard reader(VELLIMAR_FAULTCARD, VELLIMAR_FAULTFS, dir / "card.img", dir / "reader",
                     {"--fail", std::to_string(At + 10), "--weak",
                      std::to_string(At + 20) + "-" + std::to_string(At + 21) + ":3", "--gone-after",
                      std::to_string(20 * 512)});
    if (!reader.Usable())
        GTEST_SKIP() << reader.Why();
    if (!reader.DirectIo())
        GTEST_SKIP() << "the loop device reads the file through its cache here: requests cannot be counted";
    const FaultCard::Log before = reader.Now();
    const int fd = ::open(reader.Device().c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    void* memory = nullptr;
    ASSERT_EQ(::posix_memalign(&memory, 4096, 8 * 512), 0);
    auto* buffer = static_cast<std::uint8_t*>(memory);
    const auto read = [&](std::uint64_t sector, std::size_t sectors) {
        return ::pread(fd, buffer, sectors * 512, static_cast<off_t>((At + sector) * 512)) ==
               static_cast<ssize_t>(sectors * 512);
    };
    const auto number = [](std::uint64_t sector) { return static_cast<std::uint8_t>(At + sector); };
    EXPECT_TRUE(read(0, 8));
    EXPECT_EQ(buffer[7 * 512], number(7));
    EXPECT_FALSE(read(8, 4)); // over the failing sector
    EXPECT_FALSE(read(20, 2));
    EXPECT_FALSE(read(20, 2));
    EXPECT_TRUE(read(21, 1)); // its 3rd request
    EXPECT_EQ(buffer[0], number(21));
    EXPECT_TRUE(read(20, 2)); // the 3rd of the other
    EXPECT_EQ(buffer[0], number(20));
    EXPECT_EQ(buffer[512], number(21));
    EXPECT_TRUE(read(24, 8));  // 19 sectors served of 20
    EXPECT_FALSE(read(32, 8)); // past 20: the card gives out
    EXPECT_FALSE(read(0, 1));
    FaultCard::Log log = reader.Now();
    EXPECT_TRUE(log.Gone);
    reader.Reinsert();
    EXPECT_TRUE(read(40, 8));
    EXPECT_EQ(buffer[0], number(40));
    ::close(fd);
    std::free(memory);

    log = reader.Down();
    ASSERT_TRUE(log.Read);
    EXPECT_FALSE(log.Gone);
    EXPECT_EQ(log.Requests - before.Requests, 10u);
    EXPECT_EQ(log.Failed - before.Failed, 5u);
    EXPECT_EQ(log.WhileGone - before.WhileGone, 1u);
    EXPECT_EQ(log.Served - before.Served, (8u + 1 + 2 + 8 + 8) * 512);
    EXPECT_EQ(log.BadSectors,
              (std::map<std::uint64_t, std::uint64_t>{{At + 10, 1}, {At + 20, 3}, {At + 21, 4}}));
    EXPECT_EQ(log.MostAtBadSector(), 4u);
#endif
}

// On a terminal the companion waits for the card to be put back and goes on when Enter is
// pressed: one command brings back every photo of a card that gives out at every insertion.
TEST_F(FailingCard, OnATerminalTheCompanionWaitsForTheCardAndGoesOn)
{
    const std::uint64_t upTo = 3 << 20;
    MakeCard(16);
    auto reader = Reader({"--gone-after", std::to_string(upTo)});
    if (!reader->Usable())
        GTEST_SKIP() << reader->Why();
    int prompts = 0;
    const CliRun run = CompanionOnTerminal({"--mode", "deep", reader->Device(), out.string()},
                                           [&] { reader->Reinsert(); }, 12, prompts);
    reader->Down();
    EXPECT_GE(prompts, 2) << run.Output;
    EXPECT_LE(prompts, 12) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "Went on from the last run on this card into this folder")) << run.Output;
    EXPECT_EQ(run.Exit, 0) << "the last insertion read the card to its end:\n" << run.Output;
    EXPECT_EQ(CheckSaved(out, *card, run).size(), card->photos.size()) << run.Output;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(out))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, card->photos.size()) << "no photo saved twice";
}

} // namespace
} // namespace vellimar
