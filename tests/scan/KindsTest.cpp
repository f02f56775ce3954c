// The deep scan over cards that hold what cameras and phones write: RAW+JPEG pairs, HEIC pictures,
// MP4 and MOV clips, some deleted, some live around them. Deleted files come back byte for byte
// with the extension their structure gives; a file cut short is saved as read and counted
// partial, never restored.
#include "formats/Format.h"
#include "scan/Engine.h"
#include "scan/SaveSources.h"
#include "tests/fixtures/CameraFiles.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fixtures/MediaMaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CameraFiles;
using testing::CardOrder;
using testing::CardRun;
using testing::MakeCameraFiles;
using testing::TempDir;

std::vector<std::uint8_t> Read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The saved files by content: extension -> every file's bytes.
std::multimap<std::string, std::vector<std::uint8_t>> Saved(const fs::path& folder)
{
    std::multimap<std::string, std::vector<std::uint8_t>> saved;
    for (const auto& e : fs::directory_iterator(folder))
        saved.emplace(e.path().extension().string(), Read(e.path()));
    return saved;
}

bool HasFile(const std::multimap<std::string, std::vector<std::uint8_t>>& saved, const std::string& ext,
             const std::vector<std::uint8_t>& bytes)
{
    auto [a, b] = saved.equal_range(ext);
    for (auto it = a; it != b; ++it)
        if (it->second == bytes)
            return true;
    return false;
}

void ExpectEveryDeletedFileBack(const CameraFiles& files, const fs::path& output, const CardRun& run)
{
    ASSERT_EQ(run.scan.Result(), ScanResult::Completed);
    const auto saved = Saved(output);
    for (const auto& [name, bytes] : files.Deleted)
        EXPECT_TRUE(HasFile(saved, files.Extension.at(name), bytes)) << name << " is not back byte for byte";
    for (const auto& [name, bytes] : files.Live)
        EXPECT_FALSE(HasFile(saved, files.Extension.at(name), bytes)) << name << " is live: nothing to bring back";
    EXPECT_EQ(run.state.RestoredCount, static_cast<std::int64_t>(files.Deleted.size()));
    EXPECT_EQ(run.state.PartialCount, 0);
    EXPECT_EQ(saved.size(), files.Deleted.size());
    // Three clips show the film picture; the RAW, HEIC and JPEG files their own.
    EXPECT_EQ(run.host.FilmSlots.size(), 3u);
    EXPECT_EQ(run.host.PreviewSlots.size(), files.Deleted.size() - 3);
}

TEST(DeepScanKinds, Fat32CardOfRawJpegPairsHeicAndClips)
{
    TempDir dir;
    const CameraFiles files = MakeCameraFiles(dir.Path());
    testing::CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 72, .SectorsPerCluster = 2});
    card.MakeDir("DCIM");
    for (const auto& [name, bytes] : CardOrder(files))
        card.Put("DCIM/" + name, *bytes);
    for (const auto& [name, bytes] : files.Deleted)
        card.Delete("DCIM/" + name);
    CardRun run(card.Image(), dir / "out");
    EXPECT_TRUE(run.opened);
    run.Deep();
    ExpectEveryDeletedFileBack(files, dir / "out", run);
}

// exFAT with the clusters of cards up to 32 GB and of larger ones (searched by their first bytes,
// the rest of a cluster read only where a file may start). Before every deleted file lies some
// deleted data of no kind, so that its header sits inside a window of free clusters, not at its
// start.
class DeepScanKindsExFat : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(DeepScanKindsExFat, CardOfRawJpegPairsHeicAndClips)
{
    TempDir dir;
    const CameraFiles files = MakeCameraFiles(dir.Path());
    testing::LoopMount probe(dir / "probe.img", 8);
    if (!probe.Usable())
        GTEST_SKIP() << "no loop device or FUSE here: " << probe.Why();
    const std::uint32_t clusterKiB = GetParam();
    testing::ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 128, .ClusterKiB = clusterKiB});
    card.Mount();
    card.MakeDir("DCIM/100CANON");
    std::vector<std::string> gone;
    std::uint32_t seed = clusterKiB;
    for (const auto& [name, bytes] : CardOrder(files)) {
        const std::string& wanted = name; // a lambda may not capture a structured binding before C++20
        const bool deleted = std::any_of(files.Deleted.begin(), files.Deleted.end(),
                                         [&](const auto& d) { return d.first == wanted; });
        if (deleted) {
            std::vector<std::uint8_t> data(2 * clusterKiB * 1024 + 1000);
            for (auto& b : data)
                b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
            gone.push_back("DCIM/100CANON/DATA" + std::to_string(gone.size()) + ".BIN");
            card.Put(gone.back(), data);
            gone.push_back("DCIM/100CANON/" + name);
        }
        card.Put("DCIM/100CANON/" + name, *bytes);
    }
    for (const auto& path : gone)
        card.Delete(path);
    card.Unmount();
    CardRun run(card.Image(), dir / "out");
    EXPECT_TRUE(run.opened);
    run.Deep();
    ExpectEveryDeletedFileBack(files, dir / "out", run);
}

INSTANTIATE_TEST_SUITE_P(Clusters, DeepScanKindsExFat, ::testing::Values(32u, 128u),
                         [](const auto& param) { return std::to_string(param.param) + "KiB"; });

TEST(DeepScanKinds, OnlyTheKindsAskedForComeBack)
{
    TempDir dir;
    const CameraFiles files = MakeCameraFiles(dir.Path());
    testing::CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 72, .SectorsPerCluster = 2});
    card.MakeDir("DCIM");
    for (const auto& [name, bytes] : CardOrder(files))
        card.Put("DCIM/" + name, *bytes);
    for (const auto& [name, bytes] : files.Deleted)
        card.Delete("DCIM/" + name);
    KindSet raw = KindSet::None();
    raw.Add(FileKind::Raw);
    CardRun run(card.Image(), dir / "out", raw);
    EXPECT_TRUE(run.opened);
    run.Deep();
    const auto saved = Saved(dir / "out");
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved.count(".dng"), 1u);
    EXPECT_EQ(saved.count(".nef"), 1u);
    EXPECT_EQ(run.state.RestoredCount, 2);
}

// A FAT32 entry of the card image set to `value` in both tables.
void SetFat32(const fs::path& image, std::uint32_t cluster, std::uint32_t value)
{
    std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
    std::uint8_t boot[512];
    f.read(reinterpret_cast<char*>(boot), 512);
    const std::uint32_t reserved = boot[14] | (boot[15] << 8);
    const std::uint32_t perFat = boot[36] | (boot[37] << 8) | (boot[38] << 16) | (static_cast<std::uint32_t>(boot[39]) << 24);
    for (std::uint32_t k = 0; k < boot[16]; ++k) {
        f.seekp(static_cast<std::streamoff>((reserved + k * perFat) * 512 + cluster * 4));
        const char v[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 24)};
        f.write(v, 4);
    }
}

TEST(DeepScanKinds, AClipWhoseEndAnotherFileTookIsSavedAsReadAndCountedPartial)
{
    TempDir dir;
    const std::vector<std::uint8_t> clip =
        testing::MakeClip(dir.Path(), {testing::VideoCodec::X264, "mp4", false, 320, 240, 2.0, 9});
    testing::CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    card.Put("MVI_0009.MP4", clip);
    card.Put("LATER.BIN", std::vector<std::uint8_t>(64 * 1024, 0x5A));
    const std::vector<std::uint32_t> clusters = card.Clusters("MVI_0009.MP4");
    ASSERT_GT(clusters.size(), 8u);
    const std::vector<std::uint32_t> later = card.Clusters("LATER.BIN");
    card.Delete("MVI_0009.MP4");
    // The clip's last clusters (its movie header) now belong to the live file: its chain goes on
    // into them.
    SetFat32(card.Image(), later.back(), clusters[clusters.size() - 4]);
    for (std::size_t k = clusters.size() - 4; k < clusters.size(); ++k)
        SetFat32(card.Image(), clusters[k], k + 1 < clusters.size() ? clusters[k + 1] : 0x0FFFFFFF);

    CardRun run(card.Image(), dir / "out");
    EXPECT_TRUE(run.opened);
    run.Deep();
    ASSERT_EQ(run.scan.Result(), ScanResult::Completed);
    EXPECT_EQ(run.state.RestoredCount, 0);
    EXPECT_EQ(run.state.PartialCount, 1);
    const auto saved = Saved(dir / "out");
    ASSERT_EQ(saved.count(".mp4"), 1u);
    const std::vector<std::uint8_t>& bytes = saved.find(".mp4")->second;
    // What was read, unchanged: the clip's first bytes.
    ASSERT_GT(bytes.size(), 4096u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4096, clip.begin()));
    EXPECT_NE(bytes, clip);
}

// Stop pressed while a long clip is being copied: the scan ends before the next piece, and the
// copy begun is not left in the save folder.
TEST(DeepScanKinds, StopDuringALongCopyEndsItAtOnceAndLeavesNoCopy)
{
    TempDir dir;
    const std::vector<std::uint8_t> clip =
        testing::MakeClip(dir.Path(), {testing::VideoCodec::Mjpeg, "mov", false, 1280, 720, 8.0, 4});
    ASSERT_GT(clip.size(), 2 * CopyPiece) << "the clip must take several pieces to copy";
    testing::CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    card.Put("MVI_0004.MOV", clip);
    card.Delete("MVI_0004.MOV");

    CardRun run(card.Image(), dir / "out");
    ASSERT_TRUE(run.opened);
    std::uintmax_t copiedAtStop = 0;
    run.host.OnPump = [&](long) {
        if (!run.state.ScanActive)
            return;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(run.state.OutputFolder, ec))
            if (e.file_size(ec) >= CopyPiece) {
                copiedAtStop = e.file_size(ec);
                run.state.ScanActive = false; // as the Stop button does
            }
    };
    EXPECT_EQ(run.Deep(), ScanResult::Cancelled);
    EXPECT_GE(copiedAtStop, CopyPiece);
    EXPECT_LT(copiedAtStop, clip.size()) << "stopped only after the whole clip was copied";
    EXPECT_EQ(run.host.PumpsAfterStop, 0) << "the copy went on after the stop";
    EXPECT_TRUE(fs::is_empty(run.state.OutputFolder));
    EXPECT_EQ(run.state.FoundCount, 0);
    EXPECT_EQ(run.state.RestoredCount + run.state.PartialCount, 0);
}

} // namespace
} // namespace vellimar
