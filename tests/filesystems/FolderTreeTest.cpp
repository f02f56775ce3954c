// The folder walks of a FAT card as the quick scan runs them: each folder reported with a handle,
// examined by that handle, and found again from its parent's directories, never from the root.
#include "filesystems/OpenVolume.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace vellimar;
using namespace vellimar::testing;

namespace {

// Counts the reads that touch the bytes [From, To).
class CountingDevice final : public RawDevice {
public:
    explicit CountingDevice(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
    {
        if (offset < To && offset + count > From)
            ++Reads;
        return inner_.ReadAt(offset, buffer, count);
    }
    std::string FileSystemName() override { return {}; } // told by the boot sector
    std::uint64_t SizeBytes() override { return inner_.SizeBytes(); }
    std::uint64_t From = 0;
    std::uint64_t To = 0;
    int Reads = 0;

private:
    MemoryDevice inner_;
};

// Lists folders as the engine does (a path once, letter case as found) and notes every deleted
// file with the path of the folder being examined.
class Listing final : public TreeVisitor {
public:
    std::vector<std::pair<FolderHandle, std::string>> Folders;
    std::set<std::string> Files;
    std::string Examining;

    bool Pump() override { return true; }
    bool Active() const override { return true; }
    bool AddFolder(FolderHandle folder, const std::string& path) override
    {
        for (const auto& listed : Folders)
            if (listed.second == path)
                return false;
        Folders.emplace_back(folder, path);
        return true;
    }
    bool DeletedFolder(FolderHandle folder, const std::string& path) override { return AddFolder(folder, path); }
    bool DeletedFile(const FoundFile& file) override
    {
        Files.insert(Examining + file.Name);
        return true;
    }
    void DeletedEntryCluster(std::uint32_t) override {}
};

class FolderTreeOf : public ::testing::TestWithParam<int> {};

// Nine camera folders below DCIM, one of them deleted with its photo: the root directory is read
// to list it, to examine it and to find DCIM, however many folders lie below.
TEST_P(FolderTreeOf, FoldersAreFoundAgainFromTheirParentsByTheirHandles)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = GetParam(), .SizeMiB = GetParam() == 32 ? 40u : 16u});
    card.MakeDir("DCIM");
    std::set<std::string> want;
    for (int i = 100; i < 109; ++i) {
        const std::string folder = i < 108 ? "DCIM/" + std::to_string(i) + "CANON" : "DCIM/Old trip";
        const std::string photo = folder + "/Photo " + std::to_string(i) + ".jpg";
        card.MakeDir(folder);
        card.Put(photo, MakeTestJpeg(32, 32, static_cast<std::uint32_t>(i)));
        card.Delete(photo);
        want.insert("/" + photo);
    }
    card.DeleteTree("DCIM/Old trip");

    auto device = std::make_shared<CountingDevice>(ReadFileBytes(card.Image()));
    Volume volume(device);
    ASSERT_TRUE(OpenVolume(volume, "card").Opened());
    const VolumeGeometry& g = volume.Geometry;
    const std::int64_t rootSector = GetParam() == 32 ? volume.ClusterToSector(g.RootCluster) : g.FirstRootSector;
    device->From = static_cast<std::uint64_t>(rootSector * g.SectorSize);
    device->To = device->From + static_cast<std::uint64_t>(g.SectorSize);

    std::unique_ptr<FolderTree> tree = volume.OpenTree();
    ASSERT_TRUE(tree);
    Listing listing;
    listing.AddFolder(RootFolder, "/");
    tree->ListLive(listing);
    ASSERT_EQ(listing.Folders.size(), 10u) << "the root, DCIM and its eight live folders";
    for (std::size_t i = 0; i < listing.Folders.size(); ++i) { // the list grows by the deleted folder
        listing.Examining = listing.Folders[i].second;
        tree->ExamineFolder(listing.Folders[i].first, listing);
    }

    ASSERT_EQ(listing.Folders.size(), 11u);
    EXPECT_EQ(listing.Folders.back().second, "/DCIM/Old trip/");
    EXPECT_EQ(listing.Files, want);
    EXPECT_LE(device->Reads, 3) << "listed, examined, and read once to find DCIM";
}

INSTANTIATE_TEST_SUITE_P(Fat, FolderTreeOf, ::testing::Values(16, 32));

} // namespace
