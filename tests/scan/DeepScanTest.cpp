// The deep scan over real mtools cards and tiny hand-made FAT16 volumes: which photos it finds in
// the free clusters, which bytes it takes them from, and what it leaves in the save folder.
#include "formats/jpeg/PhotoJudge.h"
#include "scan/DeepScanDetail.h"
#include "scan/Engine.h"
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::CardRun;
using testing::DecodeRgb;
using testing::MakeTestJpeg;
using testing::Psnr;
using testing::TempDir;

// A volume in memory that notes every read (byte offset and length).
class CountingDevice final : public RawDevice {
public:
    explicit CountingDevice(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
    struct Read {
        std::uint64_t Offset;
        std::size_t Count;
    };
    std::vector<Read> Reads;
    // Reads before this offset are not noted (the walk of the live folders before the scan reads
    // the directories; the tests look at the reads of the data area).
    std::uint64_t NoteFrom = 0;
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
    {
        if (offset >= NoteFrom)
            Reads.push_back({offset, count});
        return inner_.ReadAt(offset, buffer, count);
    }
    std::string FileSystemName() override { return "FAT"; }
    std::uint64_t SizeBytes() override { return inner_.SizeBytes(); }
    // Ranges the scan said it will read soon, and how many reads had been noted at each hint.
    struct Hint {
        std::uint64_t Offset;
        std::size_t Count;
        std::size_t ReadsBefore;
    };
    std::vector<Hint> Hints;
    void Prefetch(std::uint64_t offset, std::size_t count) override { Hints.push_back({offset, count, Reads.size()}); }

private:
    MemoryDevice inner_;
};

// A hand-made FAT16 volume: one FAT, a one-sector root directory, 2 KB clusters (4 sectors).
// Every data cluster starts free; the test marks clusters in use and puts bytes at clusters.
struct HandVolume {
    testing::BootFields fields;
    std::vector<std::uint8_t> bytes;

    explicit HandVolume(std::uint32_t totalSectors = 4096, std::uint32_t sectorsPerFat = 8,
                        std::uint8_t sectorsPerCluster = 4)
    {
        fields.FatType = 16;
        fields.SectorsPerCluster = sectorsPerCluster;
        fields.ReservedSectors = 1;
        fields.FatCount = 1;
        fields.RootEntries = 16;
        fields.SectorsPerFat = sectorsPerFat;
        fields.TotalSectors = totalSectors;
        // The medium holds at least 40 clusters of data, whatever the boot sector claims.
        const std::size_t sectors = std::max<std::size_t>(totalSectors, 2 + sectorsPerFat + 40u * sectorsPerCluster);
        bytes.assign(sectors * 512, 0);
        const auto boot = testing::MakeBootSector(fields);
        std::copy(boot.begin(), boot.end(), bytes.begin());
        // Old non-photo data in the whole data area, as on a used card.
        std::uint32_t s = 12345;
        for (std::size_t k = DataStart(); k < bytes.size(); ++k)
            bytes[k] = static_cast<std::uint8_t>((s = s * 1103515245u + 12345u) >> 24);
        SetFat(0, 0xFFF8);
        SetFat(1, 0xFFFF);
        // The photos were deleted, not the card formatted: the root keeps a deleted entry.
        const std::size_t root = 512u * (1 + fields.SectorsPerFat);
        std::copy_n("\xE5LDFILE BIN", 11, bytes.begin() + static_cast<long>(root));
        bytes[root + 11] = 0x20;
    }
    std::size_t ClusterBytes() const { return 512u * fields.SectorsPerCluster; }
    std::size_t DataStart() const { return 512u * (1 + fields.SectorsPerFat + 1); }
    std::size_t ClusterOffset(std::uint32_t c) const { return DataStart() + (c - 2) * ClusterBytes(); }
    // A volume of fewer than 4085 clusters is FAT12: its entries are 12 bits, two in three bytes.
    bool Fat12() const
    {
        const std::size_t dataSectors = fields.TotalSectors - (1 + fields.SectorsPerFat + 1);
        return dataSectors / fields.SectorsPerCluster < 4085;
    }
    void SetFat(std::uint32_t c, std::uint16_t v)
    {
        if (!Fat12()) {
            testing::st16(bytes, 512 + 2 * c, v);
            return;
        }
        const std::size_t at = 512 + c + c / 2;
        const std::uint16_t pair = static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
        const std::uint16_t v12 = v & 0x0FFF;
        testing::st16(bytes, at, static_cast<std::uint16_t>((c & 1) ? (pair & 0x000F) | v12 << 4 : (pair & 0xF000) | v12));
    }
    // Clusters `from` to `to` become one live file: a chain in the FAT and an entry in the root
    // directory that owns it.
    void MarkUsed(std::uint32_t from, std::uint32_t to)
    {
        MarkLost(from, to);
        const std::size_t entry = 512u * (1 + fields.SectorsPerFat) + 32u * ++liveFiles; // after the deleted one
        char name[12];
        std::snprintf(name, sizeof name, "LIVE%04uBIN", liveFiles);
        std::copy_n(name, 11, bytes.begin() + static_cast<long>(entry));
        bytes[entry + 11] = 0x20;
        testing::st16(bytes, entry + 26, static_cast<std::uint16_t>(from));
        testing::st32(bytes, entry + 28, static_cast<std::uint32_t>((to - from + 1) * ClusterBytes()));
    }
    // Clusters `from` to `to` become a chain in the FAT that no entry owns (a lost chain).
    void MarkLost(std::uint32_t from, std::uint32_t to)
    {
        for (std::uint32_t c = from; c < to; ++c)
            SetFat(c, static_cast<std::uint16_t>(c + 1));
        SetFat(to, 0xFFFF);
    }
    unsigned liveFiles = 0;
    // Writes `data` over the listed clusters in order.
    void Put(const std::vector<std::uint32_t>& clusters, const std::vector<std::uint8_t>& data)
    {
        std::size_t at = 0;
        for (std::uint32_t c : clusters) {
            if (at >= data.size())
                break;
            const std::size_t n = std::min(ClusterBytes(), data.size() - at);
            std::copy_n(data.begin() + static_cast<long>(at), n, bytes.begin() + static_cast<long>(ClusterOffset(c)));
            at += n;
        }
    }
    void Put(std::uint32_t cluster, const std::vector<std::uint8_t>& data)
    {
        std::vector<std::uint32_t> run;
        for (std::size_t k = 0; k * ClusterBytes() < data.size(); ++k)
            run.push_back(cluster + static_cast<std::uint32_t>(k));
        Put(run, data);
    }
};

// The device of a hand-made volume, made before the run that reads it.
struct HandDevice {
    std::shared_ptr<CountingDevice> device;
};

// A deep scan run over a hand-made FAT12 or FAT16 volume in memory; its device notes the reads of
// the data area that the scan makes.
struct HandRun : HandDevice, CardRun {
    HandRun(const HandVolume& hand, const fs::path& output)
        : HandDevice{std::make_shared<CountingDevice>(hand.bytes)}, CardRun(device, "hand", output)
    {
        opened = opened && volume.HasFixedRoot();
        device->Reads.clear();
        device->NoteFrom = hand.DataStart();
    }
};

std::vector<fs::path> Files(const fs::path& folder)
{
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// PSNR of a saved photo against the original's decoded pixels (-1 when sizes differ).
double SavedPsnr(const fs::path& saved, const std::vector<std::uint8_t>& original)
{
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    const auto a = DecodeRgb(testing::ReadFileBytes(saved), &w1, &h1);
    const auto b = DecodeRgb(original, &w2, &h2);
    if (a.empty() || w1 != w2 || h1 != h2)
        return -1;
    return Psnr(a, b);
}

// ---- Real cards made with mkfs.fat and mtools -------------------------------------------------

struct CardCase {
    const char* Name;
    int FatType;
    std::uint64_t SizeMiB;
    int SectorsPerCluster;
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.Name; }

class DeepScanCard : public ::testing::TestWithParam<CardCase> {};

// mtools follows FAT32's next-free hint; forgetting it makes the next file start in the first hole.
void ForgetNextFree(const fs::path& image, int fatType)
{
    if (fatType != 32)
        return;
    // Written in place: a large card image stays sparse.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(512 + 492);
    const char none[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    f.write(none, 4);
    ASSERT_TRUE(f.good());
}

std::vector<std::uint8_t> Noise(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> b(size);
    for (auto& x : b)
        x = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    return b;
}

TEST_P(DeepScanCard, DeletedPhotosComeBackWithTheirPixelsAlsoAroundALiveFile)
{
    const CardCase& c = GetParam();
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    CardBuilder card(dir / "card.img", {c.FatType, c.SizeMiB, c.SectorsPerCluster});
    const std::size_t clusterBytes = 512u * static_cast<std::size_t>(c.SectorsPerCluster);

    const auto contiguous = MakeTestJpeg(400, 300, 7, false);
    const auto around = MakeTestJpeg(500, 375, 8, true);
    ASSERT_GT(around.size(), 6 * clusterBytes);

    card.MakeDir("DCIM");
    card.Put("DCIM/A.JPG", contiguous);
    card.Put("DCIM/KEEP1.BIN", Noise(3 * clusterBytes, 1));
    // A hole of a few clusters before a live file: the next photo is written into the hole and
    // goes on after the live file.
    card.Put("DCIM/HOLE.BIN", Noise(3 * clusterBytes, 2));
    card.Put("DCIM/LIVE.BIN", Noise(5 * clusterBytes, 3));
    card.Delete("DCIM/HOLE.BIN");
    ForgetNextFree(card.Image(), c.FatType);
    card.Put("DCIM/B.JPG", around);
    {
        // The photo's chain starts in the hole and goes on right after the live file.
        const auto live = card.Clusters("DCIM/LIVE.BIN");
        Volume check;
        ASSERT_TRUE(OpenVolume(check, card.Image().string()).Opened());
        ClusterList chain;
        check.FollowChain(live.front() - 3, chain);
        ASSERT_EQ(chain.size(), (around.size() + clusterBytes - 1) / clusterBytes);
        ASSERT_EQ(chain[2], live.front() - 1);
        ASSERT_EQ(chain[3], live.back() + 1) << "the photo was not written around the live file";
    }
    card.Delete("DCIM/A.JPG");
    card.Delete("DCIM/B.JPG");

    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.volume.Geometry.FileSystemType, c.FatType);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);

    ASSERT_EQ(run.state.FoundCount, 2);
    const auto files = Files(out);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "File_1.jpg");
    EXPECT_EQ(files[1].filename(), "File_2.jpg");
    EXPECT_GT(SavedPsnr(out / "File_1.jpg", contiguous), 40.0);
    EXPECT_GT(SavedPsnr(out / "File_2.jpg", around), 40.0);
    EXPECT_EQ(run.host.Caption, PositionCaption::Cluster);
    EXPECT_EQ(run.host.Total, run.volume.Geometry.ClusterCount);
    EXPECT_EQ(run.host.Found, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(run.host.PreviewSlots.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cards, DeepScanCard,
                         ::testing::Values(CardCase{"fat12_2k_clusters", 12, 4, 4},
                                           CardCase{"fat16_2k_clusters", 16, 16, 4},
                                           CardCase{"fat32_512_byte_clusters", 32, 40, 1}),
                         [](const auto& param) { return std::string(param.param.Name); });


// ---- Whole photos: read to their end, kept as the camera wrote them ---------------------------

std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& f : Files(folder))
        names.push_back(f.filename().string());
    return names;
}

// Camera photos of 6 to 10 MB at 32 KiB clusters come back byte for byte (Exif, thumbnail and
// all), also one written on both sides of a live file, and one whose first segment is neither
// JFIF nor Exif.
struct WholeCase {
    const char* Name;
    bool AroundLiveFile;
    testing::FirstSegment First;
    int Width, Height;
};

void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.Name; }

class DeepScanWhole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(DeepScanWhole, PhotoComesBackByteIdentical)
{
    const WholeCase& c = GetParam();
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    // FAT32 at 32 KiB clusters needs 65525 clusters: a 2.1 GB card (a sparse file).
    CardBuilder card(dir / "card.img", {32, 2100, 64});
    const std::size_t clusterBytes = 32768;
    const auto photo = testing::MakeCameraJpeg(c.Width, c.Height, 5, c.First, 40, 97);
    const auto after = MakeTestJpeg(200, 150, 6);
    if (c.First == testing::FirstSegment::Exif) {
        ASSERT_GT(photo.size(), 6u << 20);
        ASSERT_LT(photo.size(), 10u << 20);
    }

    card.MakeDir("DCIM");
    if (c.AroundLiveFile) {
        card.Put("DCIM/HOLE.BIN", Noise(3 * clusterBytes, 2));
        card.Put("DCIM/LIVE.BIN", Noise(5 * clusterBytes, 3));
        card.Delete("DCIM/HOLE.BIN");
        ForgetNextFree(card.Image(), 32);
    }
    card.Put("DCIM/IMG_0001.JPG", photo);
    card.Put("DCIM/IMG_0002.JPG", after);
    if (c.AroundLiveFile) {
        const auto live = card.Clusters("DCIM/LIVE.BIN");
        const auto first = card.Clusters("DCIM/IMG_0001.JPG");
        ASSERT_LT(first.front(), live.front()) << "the photo was not written around the live file";
    }
    card.Delete("DCIM/IMG_0001.JPG");
    card.Delete("DCIM/IMG_0002.JPG");

    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    EXPECT_EQ(Names(out), (std::vector<std::string>{"File_1.jpg", "File_2.jpg"}));
    EXPECT_TRUE(testing::ReadFileBytes(out / "File_1.jpg") == photo) << "not the camera's bytes";
    EXPECT_TRUE(testing::ReadFileBytes(out / "File_2.jpg") == after);
    EXPECT_EQ(run.state.FoundCount, 2);
    EXPECT_EQ(run.state.RestoredCount, 2);
    EXPECT_EQ(run.state.PartialCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, DeepScanWhole,
    ::testing::Values(WholeCase{"exif_8mb", false, testing::FirstSegment::Exif, 3264, 2448},
                      WholeCase{"exif_8mb_around_a_live_file", true, testing::FirstSegment::Exif, 3264, 2448},
                      WholeCase{"quantisation_tables_first", false, testing::FirstSegment::Dqt, 640, 480},
                      WholeCase{"xmp_first_around_a_live_file", true, testing::FirstSegment::Xmp, 640, 480}),
    [](const auto& param) { return std::string(param.param.Name); });

// Camera photos with an image after their main image's end, named by a maker note (after a gap)
// or an MPF index, come back whole from a mkfs.fat card: from the deep scan, the named image read
// past what the main image's walk had read, and by name from the quick scan. One whose index claims
// an image 4 GB away is its main image to the deep scan, and the photo after it is found.
TEST(DeepScanNamedImages, PhotosComeBackThroughTheImagesTheyName)
{
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    CardBuilder card(dir / "card.img", {16, 64, 8});
    const auto preview = MakeTestJpeg(960, 640, 21);
    using testing::NamedAfter;
    // Main images just under the first read past the header cluster (1 MiB): the gap and the image
    // after it lie past it.
    const std::vector<std::vector<std::uint8_t>> photos = {
        testing::WithImageAfterEnd(1320, 1320, 22, preview, NamedAfter::SonyMakerNote, 32000),
        testing::WithImageAfterEnd(1320, 1320, 23, preview, NamedAfter::Mpf, 0),
        testing::WithImageAfterEnd(320, 240, 24, preview, NamedAfter::Mpf, 0, 0xF0000000u),
        MakeTestJpeg(200, 150, 25)};
    ASSERT_GT(photos[0].size(), (1u << 20) + 4096);
    ASSERT_LT(JudgePhoto(photos[0].data(), photos[0].size()).Length, 1u << 20);
    const PhotoJudgement far = JudgePhoto(photos[2].data(), photos[2].size());
    ASSERT_EQ(far.Verdict, PhotoVerdict::Clean);
    card.MakeDir("DCIM");
    for (std::size_t k = 0; k < photos.size(); ++k)
        card.Put("DCIM/IMG_000" + std::to_string(k + 1) + ".JPG", photos[k]);
    for (std::size_t k = 0; k < photos.size(); ++k)
        card.Delete("DCIM/IMG_000" + std::to_string(k + 1) + ".JPG");

    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    // The far claim's photo is its main image (the stream right after it is taken as its preview).
    const std::vector<std::uint8_t> farMain(photos[2].begin(), photos[2].begin() + static_cast<std::ptrdiff_t>(far.Length));
    ASSERT_EQ(Names(out), (std::vector<std::string>{"File_1.jpg", "File_2.jpg", "File_3.jpg", "File_4.jpg"}));
    EXPECT_TRUE(testing::ReadFileBytes(out / "File_1.jpg") == photos[0]) << "maker note's preview";
    EXPECT_TRUE(testing::ReadFileBytes(out / "File_2.jpg") == photos[1]) << "MPF image";
    EXPECT_TRUE(testing::ReadFileBytes(out / "File_3.jpg") == farMain);
    EXPECT_TRUE(testing::ReadFileBytes(out / "File_4.jpg") == photos[3]);
    EXPECT_EQ(run.state.RestoredCount, 4);
    EXPECT_EQ(run.state.PartialCount, 0);

    // By name, each is whole with what follows its main image.
    const fs::path named = dir / "named";
    fs::create_directory(named);
    CardRun quick(card.Image(), named);
    ASSERT_TRUE(quick.opened);
    EXPECT_EQ(quick.Quick(), ScanResult::Completed);
    // A deleted short name has lost its first letter: the files are told by the rest of it.
    std::map<std::string, std::vector<std::uint8_t>> byName;
    for (const auto& f : Files(named))
        byName[f.filename().string().substr(f.filename().string().size() - 11)] = testing::ReadFileBytes(f);
    for (std::size_t k = 0; k < photos.size(); ++k)
        EXPECT_TRUE(byName["MG_000" + std::to_string(k + 1) + ".JPG"] == photos[k]) << k;
    EXPECT_EQ(quick.state.RestoredCount, 4);
    EXPECT_EQ(quick.state.PartialCount, 0);
}

// A photo whose named image was overwritten is its main image, counted partial: not whole, and
// never the overwritten bytes.
TEST(DeepScanNamedImages, APhotoWhoseNamedImageIsGoneIsPartial)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {16, 64, 8});
    const auto preview = MakeTestJpeg(320, 240, 41);
    auto photo = testing::WithImageAfterEnd(480, 360, 42, preview, testing::NamedAfter::SonyMakerNote, 4000);
    std::fill(photo.end() - static_cast<std::ptrdiff_t>(preview.size()) / 2, photo.end(), 0x5A);
    const std::size_t main = JudgePhoto(photo.data(), photo.size()).Length;
    card.Put("IMG_0001.JPG", photo);
    card.Delete("IMG_0001.JPG");

    const fs::path out = dir / "out";
    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(Names(out), (std::vector<std::string>{"File_1.jpg"}));
    EXPECT_TRUE(testing::ReadFileBytes(out / "File_1.jpg") ==
                std::vector<std::uint8_t>(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(main)));
    EXPECT_EQ(run.state.RestoredCount, 0);
    EXPECT_EQ(run.state.PartialCount, 1);
}

// On a card formatted again, the old folder names the photo carved through its MPF image: the
// whole file's length is the one its entry gives.
TEST(DeepScanNamedImages, AFormattedCardsFolderNamesThePhotoWithItsImageAfterIt)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {16, 64, 8});
    const auto photo = testing::WithImageAfterEnd(640, 480, 31, MakeTestJpeg(320, 240, 32), testing::NamedAfter::Mpf, 0);
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    card.Put("DCIM/100CANON/IMG_0001.JPG", photo);
    testing::RunProgram({"mkfs.fat", "-F", "16", "-s", "8", "-S", "512", "-n", "NEWCARD", card.Image().string()});

    const fs::path out = dir / "out";
    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(Names(out), (std::vector<std::string>{"IMG_0001.JPG"}));
    EXPECT_TRUE(testing::ReadFileBytes(out / "IMG_0001.JPG") == photo);
    EXPECT_EQ(run.state.RestoredCount, 1);
}

// A photo found by its header keeps the moment its camera took it (Exif DateTimeOriginal with
// OffsetTimeOriginal, written by exiftool); one without that tag keeps the time of the restore.
TEST(DeepScanTimes, APhotoKeepsTheMomentItsExifGives)
{
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    const auto tagged = dir / "tagged.jpg";
    testing::WriteFileBytes(tagged, MakeTestJpeg(160, 120, 51));
    testing::RunProgram({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2017:05:20 09:41:03",
                         "-OffsetTimeOriginal=-07:00", tagged.string()});
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
    card.Put("TAGGED.JPG", testing::ReadFileBytes(tagged));
    card.Put("PLAIN.JPG", MakeTestJpeg(160, 120, 52));
    card.Delete("TAGGED.JPG");
    card.Delete("PLAIN.JPG");

    const std::time_t before = std::time(nullptr);
    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(Names(out), (std::vector<std::string>{"File_1.jpg", "File_2.jpg"}));
    struct stat st {};
    ASSERT_EQ(::stat((out / "File_1.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, UtcSeconds({2017, 5, 20, 16, 41, 3, 0, 0}));
    ASSERT_EQ(::stat((out / "File_2.jpg").c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, before);
}

// A second deep scan into the same folder finds its files there, byte for byte (the whole photo
// and the partial one re-encoded alike): none is written again, and each counts as before.
TEST(DeepScan, FilesAlreadyInTheFolderAreNotSavedAgain)
{
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    CardBuilder card(dir / "card.img", {16, 64, 8});
    const auto whole = MakeTestJpeg(160, 120, 5);
    const auto photo = testing::MakeCameraJpeg(800, 600, 7);
    const std::size_t head = 20 * 4096;
    card.Put("WHOLE.BIN", whole);
    card.Put("HEAD.BIN", std::vector<std::uint8_t>(photo.begin(), photo.begin() + static_cast<long>(head)));
    card.Put("OTHER.BIN", Noise(photo.size() - head, 4));
    card.Delete("WHOLE.BIN");
    card.Delete("HEAD.BIN");
    std::vector<std::string> names;
    std::vector<std::uint8_t> first;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        CardRun scan(card.Image(), out);
        ASSERT_TRUE(scan.opened);
        EXPECT_EQ(scan.Deep(), ScanResult::Completed);
        EXPECT_EQ(Names(out), (std::vector<std::string>{"File_1.jpg", "File_2.jpg"}));
        EXPECT_EQ(testing::ReadFileBytes(out / "File_1.jpg"), whole);
        EXPECT_EQ(scan.state.FoundCount, 2);
        EXPECT_EQ(scan.state.RestoredCount, 1);
        EXPECT_EQ(scan.state.PartialFiles, std::vector<std::string>{"File_2.jpg"});
        EXPECT_TRUE(scan.state.RenamedFiles.empty());
        if (run == 1)
            first = testing::ReadFileBytes(out / "File_2.jpg");
        EXPECT_EQ(testing::ReadFileBytes(out / "File_2.jpg"), first);
    }
}

// The photo's head is free, its tail now belongs to a live file: what decoded is saved re-encoded
// and counted partial, never as restored.
TEST(DeepScanPartial, PhotoWhoseTailWasOverwrittenIsSavedReEncodedAndCountedPartial)
{
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    CardBuilder card(dir / "card.img", {16, 64, 8});
    const std::size_t clusterBytes = 4096;
    const auto photo = testing::MakeCameraJpeg(800, 600, 7);
    const std::size_t head = 20 * clusterBytes;
    ASSERT_GT(photo.size(), 2 * head);
    card.MakeDir("DCIM");
    card.Put("DCIM/IMG_0001.BIN", std::vector<std::uint8_t>(photo.begin(), photo.begin() + static_cast<long>(head)));
    card.Put("DCIM/OTHER.BIN", Noise(photo.size() - head, 4)); // what took the photo's tail clusters
    card.Delete("DCIM/IMG_0001.BIN");

    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(Names(out), std::vector<std::string>{"File_1.jpg"});
    EXPECT_EQ(run.state.FoundCount, 1);
    EXPECT_EQ(run.state.PartialCount, 1);
    EXPECT_EQ(run.state.RestoredCount, 0);
    // A re-encoded photo of the full size, whose upper part is the photo's.
    const auto saved = testing::ReadFileBytes(out / "File_1.jpg");
    EXPECT_NE(saved, photo);
    int w = 0, h = 0, ow = 0, oh = 0;
    const auto pixels = DecodeRgb(saved, &w, &h);
    const auto original = DecodeRgb(photo, &ow, &oh);
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 600);
    const std::size_t rows = 32 * 800 * 3;
    EXPECT_GT(Psnr(std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + static_cast<long>(rows)),
                   std::vector<std::uint8_t>(original.begin(), original.begin() + static_cast<long>(rows))),
              30.0);
    EXPECT_EQ(JudgePhoto(saved.data(), saved.size()).Verdict, PhotoVerdict::Clean) << "the saved file opens";
}

// A few hundred bytes of a photo whose header claims a large picture: re-encoded at that size it
// would be megabytes of grey (or, too large to check, gigabytes to decode). Saved as read, partial,
// and never more than a small multiple of its own bytes.
TEST(DeepScanPartial, ATinyPhotoClaimingALargePictureIsSavedAsRead)
{
    struct Case {
        const char* Name;
        testing::JpegCoding Coding;
        int Side;
    };
    for (const Case& c : {Case{"baseline, 8192 x 8192", testing::JpegCoding::Baseline420, 8192},
                          Case{"progressive, 16384 x 16384", testing::JpegCoding::Progressive, 16384}}) {
        TempDir dir;
        const fs::path out = dir / "out";
        fs::create_directory(out);
        CardBuilder card(dir / "card.img", {16, 64, 8});
        const auto photo = testing::EncodeTestJpeg(64, 64, 90, true, 0, {}, [](int y, std::uint8_t* row) {
            for (int x = 0; x < 64 * 3; ++x)
                row[x] = static_cast<std::uint8_t>(x ^ y);
        }, c.Coding);
        auto tiny = testing::WithClaimedSize(photo, c.Side, c.Side);
        tiny.resize(std::min<std::size_t>(tiny.size(), 900));
        card.MakeDir("DCIM");
        card.Put("DCIM/IMG_0001.JPG", tiny);
        card.Put("DCIM/OTHER.BIN", Noise(64 * 1024, 9));
        card.Delete("DCIM/IMG_0001.JPG");

        CardRun run(card.Image(), out);
        ASSERT_TRUE(run.opened) << c.Name;
        EXPECT_EQ(run.Deep(), ScanResult::Completed) << c.Name;
        ASSERT_EQ(Names(out), std::vector<std::string>{"File_1.jpg"}) << c.Name;
        EXPECT_EQ(run.state.PartialCount, 1) << c.Name;
        EXPECT_EQ(run.state.RestoredCount, 0) << c.Name;
        const auto saved = testing::ReadFileBytes(out / "File_1.jpg");
        EXPECT_LE(saved.size(), deepscan::MaxReencodeGrowth * 4096) << c.Name;
        ASSERT_GE(saved.size(), 2u) << c.Name;
        const std::size_t common = std::min(saved.size(), tiny.size());
        EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + static_cast<long>(common), tiny.begin()))
            << c.Name << ": the photo's own bytes, as read";
    }
}

// Two deleted photos whose clusters alternate: read in order, their bytes are mixed. A photo is
// called clean only when what is saved is the photo itself (the fragment search may join its
// pieces); anything else is saved as partial.
TEST(DeepScanPartial, PhotosInterleavedClusterByClusterAreNeverClean)
{
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    CardBuilder card(dir / "card.img", {16, 64, 8});
    const auto p = testing::MakeCameraJpeg(480, 360, 8);
    const auto q = testing::MakeCameraJpeg(480, 360, 9);
    card.MakeDir("DCIM");
    card.PutInterleaved("DCIM", "P.JPG", p, "Q.JPG", q, 1);
    {
        const auto pc = card.Clusters("DCIM/P.JPG");
        const auto qc = card.Clusters("DCIM/Q.JPG");
        ASSERT_EQ(pc.front(), qc.front() + 1) << "the photos do not interleave";
    }
    card.Delete("DCIM/P.JPG");
    card.Delete("DCIM/Q.JPG");

    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    EXPECT_EQ(run.state.FoundCount, 2);
    EXPECT_EQ(run.state.RestoredCount + run.state.PartialCount, run.state.FoundCount);
    std::int64_t identical = 0;
    for (const auto& f : Files(out)) {
        const auto bytes = testing::ReadFileBytes(f);
        identical += bytes == p || bytes == q;
    }
    EXPECT_EQ(run.state.RestoredCount, identical) << "a photo called clean is not the photo";
}

// A header whose stream never ends is read up to the bound and no further, saved as partial, and
// the search goes on after it.
TEST(DeepScanPartial, AStreamWithNoEndStopsAtTheBound)
{
    TempDir dir;
    // 16 KiB clusters, 80 MiB of data: a window (32 clusters) reads 512 KiB, a photo's later
    // pieces 1 MiB or more.
    const std::uint32_t clusters = 5120;
    HandVolume hand(2 + 24 + clusters * 32, 24, 32);
    const std::size_t cb = hand.ClusterBytes();
    auto stream = MakeTestJpeg(64, 64, 100);
    stream.resize(stream.size() - 2); // no end-of-image marker
    std::uint32_t seed = 7;
    while (stream.size() < 72u * 1024 * 1024) {
        const auto b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        stream.push_back(b == 0xFF ? 0x00 : b); // coded-looking data without a marker
    }
    hand.Put(2, stream);
    const auto later = MakeTestJpeg(48, 48, 101);
    hand.Put(2 + static_cast<std::uint32_t>((stream.size() + cb - 1) / cb) + 3, later);

    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    // The photo's reads: the window its header was found in, then pieces larger than a window.
    std::uint64_t photoBytes = 0;
    for (const auto& r : run.device->Reads)
        if ((r.Offset == hand.ClusterOffset(2) && (r.Count == cb || r.Count == 32 * cb)) || r.Count > 32 * cb)
            photoBytes += r.Count;
    // (The fragment search may read the header cluster once more.)
    EXPECT_GE(photoBytes, static_cast<std::uint64_t>(deepscan::PhotoBytes));
    EXPECT_LE(photoBytes, static_cast<std::uint64_t>(deepscan::PhotoBytes) + cb);
    EXPECT_EQ(run.state.PartialCount, 1);
    ASSERT_EQ(run.state.FoundCount, 2);
    EXPECT_EQ(testing::ReadFileBytes(dir / "File_2.jpg"), later);
}

// A thumbnail embedded in a photo's Exif segment that starts exactly at a cluster is part of the
// photo: it is not saved on its own, whether the photo decodes or not.
TEST(DeepScanHand, AnEmbeddedThumbnailIsNotSavedAsAPhoto)
{
    for (bool photoDecodes : {true, false}) {
        SCOPED_TRACE(photoDecodes ? "clean photo" : "photo without frame");
        TempDir dir;
        HandVolume hand;
        const std::size_t cb = hand.ClusterBytes();
        auto photo = testing::MakeCameraJpeg(320, 240, 10);
        const auto thumb = testing::ExifThumbnailOf(photo);
        ASSERT_FALSE(thumb.empty());
        const auto at = static_cast<std::size_t>(
            std::search(photo.begin(), photo.end(), thumb.begin(), thumb.end()) - photo.begin());
        // A comment segment before the Exif one moves the thumbnail to the start of the photo's
        // second cluster (the comment still ends inside the first, as a header's first segment must).
        ASSERT_LT(at + 8, cb);
        const std::size_t pad = cb - at;
        std::vector<std::uint8_t> comment{0xFF, 0xFE, static_cast<std::uint8_t>((pad - 2) >> 8),
                                          static_cast<std::uint8_t>(pad - 2)};
        comment.resize(pad, 'c');
        photo.insert(photo.begin() + 2, comment.begin(), comment.end());
        ASSERT_TRUE(IsJpegHeader(photo.data(), photo.size(), 0, cb));
        ASSERT_TRUE(IsJpegHeader(photo.data(), photo.size(), cb, cb));
        if (!photoDecodes) {
            // Everything after the Exif segment lost: no frame, no scan.
            const std::size_t exifEnd = 2 + pad + 4 + ((std::size_t{photo[2 + pad + 2]} << 8) | photo[2 + pad + 3]) - 2;
            std::fill(photo.begin() + static_cast<long>(exifEnd), photo.end(), 0);
        }
        hand.Put(10, photo);
        HandRun run(hand, dir.Path());
        ASSERT_TRUE(run.opened);
        EXPECT_EQ(run.Deep(), ScanResult::Completed);
        if (photoDecodes) {
            EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"File_1.jpg"});
            EXPECT_TRUE(testing::ReadFileBytes(dir / "File_1.jpg") == photo);
        } else {
            EXPECT_TRUE(Names(dir.Path()).empty());
        }
    }
}

// ---- Hand-made volumes -------------------------------------------------------------------------

// Where the deep scan looks and what it finds, on one hand-made layout each.
struct LayoutCase {
    const char* Name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Used; // clusters in use, inclusive ranges
    std::vector<std::uint32_t> Photos;                          // first cluster of each small photo
    std::vector<std::size_t> Expected;                          // the photos found, in order
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.Name; }

class DeepScanLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DeepScanLayout, EveryPhotoInTheFreeClustersIsFound)
{
    const LayoutCase& c = GetParam();
    TempDir dir;
    HandVolume hand;
    for (auto [from, to] : c.Used)
        hand.MarkUsed(from, to);
    std::vector<std::vector<std::uint8_t>> photos;
    for (std::size_t k = 0; k < c.Photos.size(); ++k) {
        photos.push_back(MakeTestJpeg(48, 40, 20 + static_cast<std::uint32_t>(k), k % 2 == 1));
        ASSERT_LE(photos.back().size(), 2 * hand.ClusterBytes());
        hand.Put(c.Photos[k], photos.back());
    }

    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(run.state.FoundCount, static_cast<std::int64_t>(c.Expected.size()));
    ASSERT_EQ(Files(dir.Path()).size(), c.Expected.size());
    for (std::size_t k = 0; k < c.Expected.size(); ++k)
        EXPECT_GT(SavedPsnr(dir / ("File_" + std::to_string(k + 1) + ".jpg"), photos[c.Expected[k]]), 40.0)
            << "photo " << c.Expected[k];
}

INSTANTIATE_TEST_SUITE_P(
    Hand, DeepScanLayout,
    ::testing::Values(
        // Clusters 2..33 make a full window without a header; the photo starts right after it.
        LayoutCase{"header_right_after_a_full_window", {}, {34}, {0}},
        // Two small photos in one window of free clusters: both come back.
        LayoutCase{"two_photos_in_one_window", {}, {5, 9}, {0, 1}},
        // A run of 5 free clusters without a header, then in-use clusters, then a photo in a free
        // cluster that a jump of 33 clusters would step over.
        LayoutCase{"photo_after_a_short_run", {{7, 20}}, {21}, {0}},
        // A header in a cluster in use starts a live file and is not taken; the free photo is.
        LayoutCase{"header_in_a_live_cluster_is_left", {{3, 3}}, {3, 12}, {1}}),
    [](const auto& param) { return std::string(param.param.Name); });

// The photo is taken from the window its header was found in, and the search goes on in that
// window after it: no cluster of the window is read again.
TEST(DeepScanHand, HeaderInTheThirdClusterOfAWindowOfTenIsTakenFromTheWindow)
{
    TempDir dir;
    HandVolume hand;
    hand.MarkUsed(12, 200); // the free run at cluster 2 is 10 clusters long
    const auto photo = MakeTestJpeg(40, 40, 31);
    hand.Put(4, photo);
    const auto second = MakeTestJpeg(40, 40, 32);
    hand.Put(4 + static_cast<std::uint32_t>((photo.size() + hand.ClusterBytes() - 1) / hand.ClusterBytes()) + 1,
             second);

    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(run.state.FoundCount, 2);
    EXPECT_GT(SavedPsnr(dir / "File_1.jpg", photo), 40.0);
    EXPECT_GT(SavedPsnr(dir / "File_2.jpg", second), 40.0);
    ASSERT_GE(run.device->Reads.size(), 1u);
    EXPECT_EQ(run.device->Reads[0].Offset, hand.ClusterOffset(2));
    EXPECT_EQ(run.device->Reads[0].Count, 10 * hand.ClusterBytes());
    for (std::size_t k = 1; k < run.device->Reads.size(); ++k)
        EXPECT_GE(run.device->Reads[k].Offset, hand.ClusterOffset(12)) << "read " << k << " reads the window again";
}

TEST(DeepScanHand, AFreeClusterFollowedByOneInUseIsSearchedWithAFullWindow)
{
    TempDir dir;
    HandVolume hand;
    hand.MarkUsed(3, 300);
    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_FALSE(run.device->Reads.empty());
    EXPECT_EQ(run.device->Reads[0].Offset, hand.ClusterOffset(2));
    EXPECT_EQ(run.device->Reads[0].Count, 32 * hand.ClusterBytes());
}

// The card keeps reading while the scan judges: the free clusters are announced to the device
// before they are read, and no cluster in use is announced.
TEST(DeepScanHand, FreeClustersAreAnnouncedBeforeTheyAreReadAndNoneInUse)
{
    TempDir dir;
    HandVolume hand;
    hand.MarkUsed(10, 20);
    const auto photo = MakeTestJpeg(40, 40, 32);
    hand.Put(25, photo);

    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(run.state.FoundCount, 1);
    ASSERT_FALSE(run.device->Hints.empty());
    EXPECT_EQ(run.device->Hints.front().ReadsBefore, 0u) << "announced before the first read of the data area";

    const std::int64_t clusterCount = run.volume.Geometry.ClusterCount;
    const std::size_t cb = hand.ClusterBytes();
    std::vector<int> announced(static_cast<std::size_t>(clusterCount) + 2, 0);
    for (const auto& h : run.device->Hints)
        for (std::uint64_t o = h.Offset; o < h.Offset + h.Count; o += cb)
            if (o >= hand.ClusterOffset(2))
                announced[std::min(announced.size() - 1, (o - hand.ClusterOffset(2)) / cb + 2)] += 1;
    // Every cluster that lies whole on the volume (the last cluster numbers reach past its end).
    for (std::uint32_t c = 2; c <= static_cast<std::uint32_t>(clusterCount) &&
                              hand.ClusterOffset(c) + cb <= std::size_t{hand.fields.TotalSectors} * 512;
         ++c) {
        const bool inUse = c >= 10 && c <= 20;
        EXPECT_EQ(announced[c], inUse ? 0 : 1) << "cluster " << c;
    }
}

TEST(DeepScanHand, PhotoWrittenAroundALiveFileTakesOnlyTheFreeClusters)
{
    TempDir dir;
    HandVolume hand;
    const auto photo = MakeTestJpeg(300, 200, 41, true);
    const std::size_t n = (photo.size() + hand.ClusterBytes() - 1) / hand.ClusterBytes();
    ASSERT_GE(n, 4u);
    // The photo's first two clusters at 10 and 11, a live file in 12..16, the rest from 17 on.
    std::vector<std::uint32_t> clusters{10, 11};
    for (std::uint32_t c = 17; clusters.size() < n; ++c)
        clusters.push_back(c);
    hand.Put(clusters, photo);
    hand.MarkUsed(12, 16);
    hand.Put(12, std::vector<std::uint8_t>(5 * hand.ClusterBytes(), 0x5A));
    // A second photo right after the first one's end is found too: the search goes on there.
    const auto second = MakeTestJpeg(40, 40, 42);
    hand.Put(clusters.back() + 1, second);

    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(run.state.FoundCount, 2);
    EXPECT_GT(SavedPsnr(dir / "File_1.jpg", photo), 40.0);
    EXPECT_GT(SavedPsnr(dir / "File_2.jpg", second), 40.0);
}

TEST(DeepScanHand, AClusterWhoseEntryLiesBeyondTheTableCountsAsFree)
{
    TempDir dir;
    // One FAT sector: 256 entries for 1024 clusters. Every cluster the table covers is in use.
    HandVolume hand(4096, 1);
    hand.MarkUsed(2, 255);
    const auto photo = MakeTestJpeg(40, 40, 51);
    hand.Put(300, photo);

    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    ASSERT_GE(run.volume.Geometry.ClusterCount, 300);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(run.state.FoundCount, 1);
    EXPECT_GT(SavedPsnr(dir / "File_1.jpg", photo), 40.0);
}

TEST(DeepScanHand, ASmallClusterCountStillExaminesClusterTwo)
{
    for (std::uint32_t count = 1; count <= 10; ++count) {
        SCOPED_TRACE("ClusterCount " + std::to_string(count));
        TempDir dir;
        // 4 KB clusters, so that cluster 2 (sector 3) lies inside even a one-cluster volume.
        HandVolume hand(8 * count, 1, 8);
        const auto photo = MakeTestJpeg(32, 32, 60 + count);
        ASSERT_LE(photo.size(), hand.ClusterBytes());
        hand.Put(2, photo);
        HandRun run(hand, dir.Path());
        ASSERT_TRUE(run.opened);
        ASSERT_EQ(run.volume.Geometry.ClusterCount, count);
        EXPECT_EQ(run.Deep(), ScanResult::Completed);
        EXPECT_EQ(run.state.FoundCount, 1);
        EXPECT_GT(SavedPsnr(dir / "File_1.jpg", photo), 40.0);
    }
}

TEST(DeepScanHand, ACancelWhileMeasuringARunReadsNoFurtherWindow)
{
    // Pump 1 opens the step at cluster 2; pumps 2 to 33 measure its free run.
    for (long stopAt : {2L, 9L, 33L}) {
        SCOPED_TRACE("stopped at pump " + std::to_string(stopAt));
        TempDir dir;
        HandVolume hand;
        hand.Put(2, MakeTestJpeg(40, 40, 70));
        HandRun run(hand, dir.Path());
        ASSERT_TRUE(run.opened);
        long pumpsAfterStop = 0;
        run.host.OnPump = [&](long pump) {
            if (!run.state.ScanActive)
                ++pumpsAfterStop;
            if (pump == stopAt)
                run.state.ScanActive = false;
        };
        EXPECT_EQ(run.Deep(), ScanResult::Cancelled);
        // The root folder may be read (does the card look formatted?), no cluster of the data area.
        for (const auto& r : run.device->Reads)
            EXPECT_LT(r.Offset, hand.DataStart());
        EXPECT_EQ(pumpsAfterStop, 0);
        EXPECT_EQ(run.state.FoundCount, 0);
        EXPECT_TRUE(Files(dir.Path()).empty());
    }
}

TEST(DeepScanHand, ASecondRunIntoTheSameFolderKeepsTheFirstRunsPhotos)
{
    TempDir dir;
    HandVolume hand;
    hand.Put(5, MakeTestJpeg(40, 40, 80));
    hand.Put(50, MakeTestJpeg(40, 40, 81));
    // The first run's photos stay; the second finds them there, byte for byte, and saves none again.
    for (int pass = 0; pass < 2; ++pass) {
        HandRun run(hand, dir.Path());
        ASSERT_TRUE(run.opened);
        EXPECT_EQ(run.Deep(), ScanResult::Completed);
        EXPECT_EQ(run.state.FoundCount, 2);
        EXPECT_EQ(run.state.RestoredCount, 2);
    }
    std::vector<std::string> names;
    for (const auto& f : Files(dir.Path()))
        names.push_back(f.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"File_1.jpg", "File_2.jpg"}));
    EXPECT_EQ(testing::ReadFileBytes(dir / "File_1.jpg"), MakeTestJpeg(40, 40, 80));
}

// Also while the photos after the one that fails wait for their verdicts (0 threads: all of them
// wait until the card's end): none of them is written.
TEST(DeepScanHand, AWriteFailureStopsTheScanAndLeavesNoPartialFile)
{
    for (const std::optional<std::size_t> threads : {std::optional<std::size_t>{}, std::optional<std::size_t>{0}}) {
        SCOPED_TRACE(threads ? "judged when taken" : "judged on workers");
        TempDir dir;
        HandVolume hand;
        const auto small = MakeTestJpeg(16, 16, 90);
        // The camera's bytes are written as they are: this photo's are beyond the limit below.
        const auto large = MakeTestJpeg(320, 240, 91, false, 0, 100);
        ASSERT_GT(large.size(), 4096u);
        const auto later = MakeTestJpeg(16, 16, 92);
        hand.Put(5, small);
        hand.Put(40, large);
        hand.Put(120, later);

        // A save folder that fills up: no file may grow beyond 4 KB.
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small4k = saved;
        small4k.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small4k), 0);
        HandRun run(hand, dir.Path());
        if (threads)
            run.scan.SetDeepJudgeThreads(*threads);
        const bool opened = run.opened;
        const ScanResult result = opened ? run.Deep() : ScanResult::Completed;
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        ASSERT_TRUE(opened);
        EXPECT_EQ(result, ScanResult::WriteFailed);
        EXPECT_NE(run.scan.WriteError().find("File_2.jpg"), std::string::npos) << run.scan.WriteError();
        EXPECT_NE(run.scan.WriteError().find("too large"), std::string::npos) << run.scan.WriteError();
        std::vector<std::string> names;
        for (const auto& f : Files(dir.Path()))
            names.push_back(f.filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"File_1.jpg"});
        EXPECT_GT(SavedPsnr(dir / "File_1.jpg", small), 40.0);
        EXPECT_EQ(run.state.WrittenFiles.size(), 1u);
        EXPECT_EQ(run.state.FoundCount, 1);
    }
}

TEST(DeepScanHand, PositionTotalAndProgressAreShown)
{
    TempDir dir;
    HandVolume hand(4096); // 1024 clusters
    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    EXPECT_EQ(run.host.Caption, PositionCaption::Cluster);
    EXPECT_EQ(run.host.Total, 1024);
    // One position for every hundred reached, in order, and the last cluster when the scan ends.
    ASSERT_EQ(run.host.Positions.size(), 10u);
    for (std::size_t k = 0; k < run.host.Positions.size(); ++k)
        EXPECT_EQ(run.host.Positions[k] / 100, static_cast<std::int64_t>(k + 1));
    EXPECT_EQ(run.host.Positions.back(), run.volume.LastClusterOnMedium());
    // One step for every whole percent passed, also where a window passes several at once.
    EXPECT_EQ(run.host.Steps, run.volume.LastClusterOnMedium() * 100 / 1024);
}

// The last clusters of the volume are examined like every other: a photo in the very last one is found.
TEST(DeepScanHand, APhotoInTheLastClusterIsFound)
{
    TempDir dir;
    HandVolume hand(4096, 8, 8); // 4 KB clusters
    const auto photo = MakeTestJpeg(32, 32, 91);
    ASSERT_LE(photo.size(), hand.ClusterBytes());
    HandRun probe(hand, dir.Path());
    ASSERT_TRUE(probe.opened);
    const auto last = static_cast<std::uint32_t>(probe.volume.LastClusterOnMedium());
    hand.Put(last, photo);
    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    EXPECT_EQ(run.state.FoundCount, 1);
    EXPECT_EQ(run.volume.FailedReads, 0) << "no read past the medium's end";
    EXPECT_EQ(run.host.Positions.back(), last);
}

TEST(FindJpegHeader, TestsEachClusterStartFromTheGivenOne)
{
    ScanState state;
    testing::Recorder host(state);
    std::vector<std::uint8_t> buffer(4 * 512, 0);
    const char* exif = "Exif";
    std::copy(exif, exif + 4, buffer.begin() + 2 * 512 + 6);
    std::copy(exif, exif + 4, buffer.begin() + 100 + 6); // not at a cluster start
    EXPECT_EQ(deepscan::FindJpegHeader(buffer.data(), 4 * 512, 512, host, 0), 2 * 512);
    EXPECT_EQ(host.Pumps, 3);
    EXPECT_EQ(deepscan::FindJpegHeader(buffer.data(), 4 * 512, 512, host, 3 * 512), -1);
    // The first cluster is tested even when fewer bytes are counted.
    EXPECT_EQ(deepscan::FindJpegHeader(buffer.data() + 2 * 512, 1, 512, host, 0), -1);
    EXPECT_EQ(deepscan::FindJpegHeader(buffer.data() + 2 * 512, 10, 512, host, 0), 0);
}

} // namespace
} // namespace vellimar

namespace vellimar {
namespace {

// Clusters the FAT holds for no live file (a lost chain) are searched like free ones, for the
// header and for the rest of the photo; a live file's clusters are not.
struct LostCase {
    const char* Name;
    std::function<void(HandVolume&)> Mark;
    std::uint32_t PhotoAt;
    bool Found;
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.Name; }

class LostChains : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostChains, AreSearchedLikeFreeClusters)
{
    TempDir dir;
    HandVolume hand;
    GetParam().Mark(hand);
    const auto photo = MakeTestJpeg(400, 300, 51);
    ASSERT_GT(photo.size(), 4 * hand.ClusterBytes());
    ASSERT_LT(photo.size(), 20 * hand.ClusterBytes());
    hand.Put(GetParam().PhotoAt, photo);

    HandRun run(hand, dir.Path());
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    EXPECT_EQ(run.state.FoundCount, GetParam().Found ? 1 : 0);
    if (GetParam().Found) {
        EXPECT_GT(SavedPsnr(dir / "File_1.jpg", photo), 40.0);
    }
    EXPECT_TRUE(run.volume.LostClusters().empty()) << "the map lives for one deep scan only";
}

INSTANTIATE_TEST_SUITE_P(
    Hand, LostChains,
    ::testing::Values(LostCase{"photo_in_a_lost_chain", [](HandVolume& h) { h.MarkLost(10, 30); }, 10, true},
                      LostCase{"photo_in_a_live_file", [](HandVolume& h) { h.MarkUsed(10, 30); }, 10, false},
                      // The header lies in a free cluster, the rest of the photo in a lost chain.
                      LostCase{"photo_goes_on_into_a_lost_chain", [](HandVolume& h) { h.MarkLost(11, 30); }, 9, true}),
    [](const auto& param) { return std::string(param.param.Name); });

// A card whose photo's entry was cleared by hand (a camera that lost power before writing it):
// the chain stays in the table, no entry reaches it, and the deep scan finds the photo there. A
// live photo on the same card is left alone.
TEST(DeepScanCardLostChain, PhotoWithoutAnEntryIsFound)
{
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    CardBuilder card(dir / "card.img", {16, 16, 4});
    const auto lost = MakeTestJpeg(200, 150, 52, true);
    card.MakeDir("DCIM");
    card.Put("DCIM/LIVE.JPG", MakeTestJpeg(120, 90, 53));
    card.Put("DCIM/LOST.JPG", lost);
    auto image = card.ReadImage();
    const std::string name = "LOST    JPG";
    const auto it = std::search(image.begin(), image.end(), name.begin(), name.end());
    ASSERT_NE(it, image.end());
    std::fill(it, it + 32, 0); // the entry cleared: a free slot that names nothing
    *it = 0xE5;
    testing::WriteFileBytes(card.Image(), image);

    CardRun run(card.Image(), out);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.Deep(), ScanResult::Completed);
    ASSERT_EQ(run.state.FoundCount, 1);
    EXPECT_GT(SavedPsnr(out / "File_1.jpg", lost), 40.0);
}

} // namespace
} // namespace vellimar

// ---- Photos judged on workers while the search goes on -----------------------------------------

namespace vellimar {
namespace {

// A photo whose middle was lost: its header, the first third of its coded data, its end-of-image
// marker. Its marker walk ends, so the search takes it as clean and goes on after it; its verdict
// says partial.
std::vector<std::uint8_t> WithoutItsMiddle(const std::vector<std::uint8_t>& photo)
{
    const std::uint8_t sos[] = {0xFF, 0xDA};
    const auto at = static_cast<std::size_t>(std::search(photo.begin(), photo.end(), sos, sos + 2) - photo.begin());
    const std::size_t data = at + 2 + ((std::size_t{photo[at + 2]} << 8) | photo[at + 3]);
    std::vector<std::uint8_t> cut(photo.begin(), photo.begin() + static_cast<long>(data + (photo.size() - data) / 3));
    if (cut.back() == 0xFF)
        cut.pop_back();
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    return cut;
}

struct NoteRow {
    std::int64_t Cluster;
    PhotoTaken Taken;
    JoinNote Join;
    int Walks;
    std::string File;
    bool operator==(const NoteRow& o) const
    {
        return Cluster == o.Cluster && Taken == o.Taken && Join == o.Join && Walks == o.Walks && File == o.File;
    }
};
std::vector<NoteRow> NoteRows(const ScanState& state)
{
    std::vector<NoteRow> rows;
    for (const PhotoNote& n : state.PhotoNotes)
        rows.push_back({n.Cluster, n.Taken, n.Join, n.Walks, n.File.filename().string()});
    return rows;
}

// A photo without its middle (WithoutItsMiddle) padded to whole clusters, with a camera's preview
// right after its end-of-image marker. Taken as clean, the preview would be part of its file; as
// it is not clean, the search goes on inside it and takes the preview as a photo of its own.
std::vector<std::uint8_t> CutWithPreview(std::uint32_t seed, std::size_t clusterBytes,
                                         const std::vector<std::uint8_t>& preview)
{
    auto cut = WithoutItsMiddle(MakeTestJpeg(320, 240, seed));
    // A comment after the first segment makes the photo end at a cluster's end.
    const std::size_t firstEnd = 4 + ((std::size_t{cut[4]} << 8) | cut[5]);
    std::size_t pad = (clusterBytes - cut.size() % clusterBytes) % clusterBytes;
    if (pad < 4)
        pad += clusterBytes;
    std::vector<std::uint8_t> comment{0xFF, 0xFE, static_cast<std::uint8_t>((pad - 2) >> 8),
                                      static_cast<std::uint8_t>(pad - 2)};
    comment.resize(pad, 'c');
    cut.insert(cut.begin() + static_cast<long>(firstEnd), comment.begin(), comment.end());
    cut.insert(cut.end(), preview.begin(), preview.end());
    return cut;
}

// More photos than may wait for their verdicts, three of them not clean although their walk ends
// (two with a preview after them): the search goes back to each of those, and every photo comes
// back once, named in the order of the card, whether the photos are judged when their verdicts are
// taken (0 threads: as late as the bounds allow), on one worker, or on several.
TEST(DeepScanJudging, PhotosAfterOneThatIsNotCleanComeBackInTheirOrder)
{
    HandVolume hand;
    const std::size_t cb = hand.ClusterBytes();
    constexpr std::size_t Count = deepscan::MaxPendingPhotos + 4;
    const std::set<std::size_t> cut = {4, 9, Count - 1};
    const std::size_t withoutPreview = 9;
    struct Expected {
        std::uint32_t Cluster;
        std::vector<std::uint8_t> Bytes; // empty: saved re-encoded, as partial
    };
    std::vector<Expected> expected;
    for (std::size_t k = 0; k < Count; ++k) {
        const auto seed = 300 + static_cast<std::uint32_t>(k);
        const std::uint32_t at = 10 + 40 * static_cast<std::uint32_t>(k);
        if (!cut.count(k)) {
            expected.push_back({at, MakeTestJpeg(48, 40, seed)});
            hand.Put(at, expected.back().Bytes);
            continue;
        }
        if (k == withoutPreview) {
            const auto photo = WithoutItsMiddle(MakeTestJpeg(320, 240, seed));
            ASSERT_EQ(WalkJpeg(photo.data(), photo.size()).Status, JpegWalkStatus::End);
            ASSERT_EQ(JudgePhoto(photo.data(), photo.size()).Verdict, PhotoVerdict::Partial);
            hand.Put(at, photo);
            expected.push_back({at, {}});
            continue;
        }
        const auto preview = MakeTestJpeg(32, 24, seed + 100);
        const auto photo = CutWithPreview(seed, cb, preview);
        const JpegWalk walk = WalkJpeg(photo.data(), photo.size());
        ASSERT_EQ(walk.Status, JpegWalkStatus::End);
        ASSERT_EQ(walk.Length % cb, 0u);
        ASSERT_GT(walk.Length, cb) << "read on past its header cluster, up to the preview and beyond";
        ASSERT_EQ(walk.Length + preview.size(), photo.size());
        ASSERT_EQ(JudgePhoto(photo.data(), walk.Length).Verdict, PhotoVerdict::Partial);
        ASSERT_LT(photo.size(), 40 * cb);
        hand.Put(at, photo);
        expected.push_back({at, {}});
        expected.push_back({at + static_cast<std::uint32_t>(walk.Length / cb), preview});
    }

    std::vector<NoteRow> first;
    for (std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        TempDir dir;
        HandRun run(hand, dir.Path());
        ASSERT_TRUE(run.opened);
        run.state.KeepPhotoNotes = true;
        run.scan.SetDeepJudgeThreads(threads);
        EXPECT_EQ(run.Deep(), ScanResult::Completed);
        const auto found = static_cast<std::int64_t>(expected.size());
        EXPECT_EQ(run.state.FoundCount, found);
        EXPECT_EQ(run.state.RestoredCount, found - static_cast<std::int64_t>(cut.size()));
        EXPECT_EQ(run.state.PartialCount, static_cast<std::int64_t>(cut.size()));
        ASSERT_EQ(Files(dir.Path()).size(), expected.size());
        ASSERT_EQ(run.state.PhotoNotes.size(), expected.size());
        ASSERT_EQ(run.state.WrittenFiles.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const std::string name = "File_" + std::to_string(k + 1) + ".jpg";
            const auto saved = testing::ReadFileBytes(dir / name);
            EXPECT_EQ(run.state.PhotoNotes[k].Cluster, expected[k].Cluster) << name;
            EXPECT_EQ(run.state.PhotoNotes[k].File.filename(), name);
            EXPECT_EQ(run.state.WrittenFiles[k].filename(), name);
            if (expected[k].Bytes.empty()) {
                EXPECT_EQ(run.state.PhotoNotes[k].Taken, PhotoTaken::Damaged) << name;
                EXPECT_EQ(JudgePhoto(saved.data(), saved.size()).Verdict, PhotoVerdict::Clean) << name << " opens";
            } else {
                EXPECT_EQ(run.state.PhotoNotes[k].Taken, PhotoTaken::Clean) << name;
                EXPECT_TRUE(saved == expected[k].Bytes) << name;
            }
        }
        if (first.empty())
            first = NoteRows(run.state);
        else
            EXPECT_TRUE(NoteRows(run.state) == first) << "the joins tried differ";
    }
}

// A stop while photos wait for their verdicts: those found before it that are clean are saved in
// their order, up to the first that is not; the scan ends stopped, and nothing after it is saved.
TEST(DeepScanJudging, AStopWhileVerdictsArePendingSavesTheCleanPhotosBeforeIt)
{
    for (bool secondCut : {false, true}) {
        SCOPED_TRACE(secondCut ? "the second photo is not clean" : "all clean");
        HandVolume hand;
        std::vector<std::vector<std::uint8_t>> photos;
        for (std::uint32_t k = 0; k < 3; ++k) {
            photos.push_back(secondCut && k == 1 ? WithoutItsMiddle(MakeTestJpeg(160, 120, 350 + k))
                                                 : MakeTestJpeg(48, 40, 350 + k));
            hand.Put(10 + 50 * k, photos.back());
        }
        hand.Put(600, MakeTestJpeg(48, 40, 359)); // after the stop
        TempDir dir;
        HandRun run(hand, dir.Path());
        ASSERT_TRUE(run.opened);
        run.scan.SetDeepJudgeThreads(0); // no verdict is taken before the stop
        const std::uint64_t stopAt = hand.ClusterOffset(300);
        run.host.OnPump = [&](long) {
            for (const auto& r : run.device->Reads)
                if (r.Offset >= stopAt)
                    run.state.ScanActive = false;
        };
        EXPECT_EQ(run.Deep(), ScanResult::Cancelled);
        const std::size_t saved = secondCut ? 1 : 3;
        EXPECT_EQ(run.state.FoundCount, static_cast<std::int64_t>(saved));
        EXPECT_EQ(run.state.RestoredCount, static_cast<std::int64_t>(saved));
        ASSERT_EQ(Files(dir.Path()).size(), saved);
        for (std::size_t k = 0; k < saved; ++k)
            EXPECT_TRUE(testing::ReadFileBytes(dir / ("File_" + std::to_string(k + 1) + ".jpg")) == photos[k]) << k;
    }
}

// The ring the pending photos' bytes are kept in: what it gives never overlaps what is still
// taken, and it gives room whenever the space between the oldest and the newest allows.
TEST(PhotoRing, GivesRoomThatOverlapsNothingStillTaken)
{
    constexpr std::size_t Capacity = 64 * 1024;
    deepscan::PhotoRing ring(Capacity);
    std::deque<std::pair<std::size_t, std::size_t>> taken; // offset and size, oldest first
    const std::uint8_t* base = nullptr;
    std::uint32_t seed = 5;
    const auto random = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    std::size_t refused = 0;
    std::size_t wrapped = 0; // rooms given before the newest piece, while others were taken
    for (int step = 0; step < 20000; ++step) {
        const std::uint32_t what = random() % 10;
        if (what < 6) {
            const std::size_t size = 1 + random() % (Capacity / 3);
            std::uint8_t* room = ring.Take(size);
            if (!room) {
                ++refused;
                if (taken.empty())
                    ADD_FAILURE() << "an empty ring refused " << size << " bytes";
                continue;
            }
            if (!base)
                base = room; // the first room of an empty ring is its start
            const std::size_t offset = static_cast<std::size_t>(room - base);
            wrapped += !taken.empty() && offset < taken.back().first;
            ASSERT_LE(offset + size, Capacity);
            for (const auto& [o, n] : taken)
                ASSERT_TRUE(offset + size <= o || o + n <= offset) << "overlaps a piece still taken";
            taken.emplace_back(offset, size);
        } else if (what < 9) {
            if (!taken.empty())
                taken.pop_front();
            ring.GiveBackOldest();
        } else {
            const std::size_t n = random() % 3;
            for (std::size_t k = 0; k < n && !taken.empty(); ++k)
                taken.pop_back();
            ring.GiveBackNewest(n);
        }
        ASSERT_EQ(ring.Taken(), taken.size());
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(wrapped, 0u);
    EXPECT_EQ(ring.Take(Capacity + 1), nullptr);
    ring.Release();
    EXPECT_NE(ring.Take(Capacity), nullptr) << "a whole ring's room once everything is given back";
}

} // namespace
} // namespace vellimar
