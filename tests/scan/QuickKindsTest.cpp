// The quick scan brings back every kind a camera writes by name, as it does photos: RAW+JPEG
// pairs, HEIC pictures, MP4 and MOV clips, byte for byte under their own names, judged by their
// format; one that is not whole is listed as damaged, never counted restored.
#include "scan/Engine.h"
#include "tests/fixtures/CameraFiles.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fixtures/MediaMaker.h"

#include <gtest/gtest.h>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The saved file of a deleted card name: its own name, whose first letter a deleted short entry
// may have lost, so matched from the second letter on.
std::vector<std::uint8_t> SavedAs(const fs::path& folder, const std::string& name)
{
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string saved = e.path().filename().string();
        if (saved.size() >= name.size() && saved.compare(saved.size() - (name.size() - 1), name.size() - 1, name, 1) == 0)
            return testing::ReadFileBytes(e.path());
    }
    return {};
}

void ExpectByName(const testing::CameraFiles& files, const fs::path& out, const testing::CardRun& run)
{
    ASSERT_EQ(run.scan.Result(), ScanResult::Completed);
    for (const auto& [name, bytes] : files.Deleted)
        EXPECT_EQ(SavedAs(out, name), bytes) << name;
    EXPECT_EQ(run.state.FoundCount, static_cast<std::int64_t>(files.Deleted.size()));
    EXPECT_EQ(run.state.RestoredCount, static_cast<std::int64_t>(files.Deleted.size()));
    EXPECT_TRUE(run.state.SkippedFiles.empty());
}

TEST(QuickScanKinds, Fat32CardByName)
{
    TempDir dir;
    const testing::CameraFiles files = testing::MakeCameraFiles(dir.Path());
    testing::CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 72, .SectorsPerCluster = 2});
    card.MakeDir("DCIM");
    for (const auto& [name, bytes] : testing::CardOrder(files))
        card.Put("DCIM/" + name, *bytes);
    for (const auto& [name, bytes] : files.Deleted)
        card.Delete("DCIM/" + name);
    testing::CardRun run(card.Image(), dir / "out");
    EXPECT_TRUE(run.opened);
    run.Quick();
    ExpectByName(files, dir / "out", run);
}

TEST(QuickScanKinds, ExFatCardByName)
{
    TempDir dir;
    testing::LoopMount probe(dir / "probe.img", 8);
    if (!probe.Usable())
        GTEST_SKIP() << "no loop device or FUSE here: " << probe.Why();
    const testing::CameraFiles files = testing::MakeCameraFiles(dir.Path());
    testing::ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 96, .ClusterKiB = 128});
    card.Mount();
    card.MakeDir("DCIM/100CANON");
    for (const auto& [name, bytes] : testing::CardOrder(files))
        card.Put("DCIM/100CANON/" + name, *bytes);
    for (const auto& [name, bytes] : files.Deleted)
        card.Delete("DCIM/100CANON/" + name);
    card.Unmount();
    testing::CardRun run(card.Image(), dir / "out");
    EXPECT_TRUE(run.opened);
    run.Quick();
    ExpectByName(files, dir / "out", run);
}

TEST(QuickScanKinds, AClipWhoseClustersAnotherTookIsDamagedAndOnlyKindsAskedForAreTaken)
{
    TempDir dir;
    const auto clip = testing::MakeClip(dir.Path(), {testing::VideoCodec::X264, "mp4", false, 320, 240, 2.0, 4});
    const auto heic = testing::MakeHeic(dir.Path(), 320, 240, 4);
    testing::CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    card.MakeDir("DCIM");
    card.Put("DCIM/MVI_0001.MP4", clip);
    card.Put("DCIM/IMG_0002.HEIC", heic);
    card.Delete("DCIM/MVI_0001.MP4");
    card.Delete("DCIM/IMG_0002.HEIC");
    // A new file written where the free clusters start takes the clip's first part: its header
    // is gone, and the copy would not be the clip.
    auto image = testing::ReadFileBytes(card.Image());
    testing::st32(image, 512 + 492, 0xFFFFFFFF); // FSInfo's next-free hint forgotten
    testing::WriteFileBytes(card.Image(), image);
    card.Put("LATER.BIN", std::vector<std::uint8_t>(8192, 0x11));

    testing::CardRun all(card.Image(), dir / "all");
    EXPECT_TRUE(all.opened);
    all.Quick();
    EXPECT_EQ(all.state.FoundCount, 2);
    EXPECT_EQ(all.state.RestoredCount, 1);
    EXPECT_EQ(all.state.SkippedFiles.size(), 1u);
    EXPECT_EQ(SavedAs(dir / "all", "IMG_0002.HEIC"), heic);

    KindSet video = KindSet::None();
    video.Add(FileKind::Video);
    testing::CardRun clips(card.Image(), dir / "clips", video);
    EXPECT_TRUE(clips.opened);
    clips.Quick();
    EXPECT_EQ(clips.state.FoundCount, 1);
    EXPECT_EQ(clips.state.RestoredCount, 0);
}

} // namespace
} // namespace vellimar
