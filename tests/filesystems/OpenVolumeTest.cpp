// The one open of a card: each way it can fail has its own cause, and a card that opens is ready
// for the scans (geometry and table read).
#include "filesystems/OpenVolume.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

using namespace vellimar;
using namespace vellimar::testing;
namespace fs = std::filesystem;

namespace {

// A card every read of which fails (a damaged or pulled card).
class DeadDevice final : public RawDevice {
public:
    bool ReadAt(std::uint64_t, std::uint8_t*, std::size_t) override { return false; }
    std::string FileSystemName() override { return {}; }
};

std::shared_ptr<RawDevice> InMemory(const BootFields& f, std::size_t bytes, const std::string& probeName = {})
{
    std::vector<std::uint8_t> image(bytes, 0);
    const std::vector<std::uint8_t> boot = MakeBootSector(f, 512);
    std::copy(boot.begin(), boot.end(), image.begin());
    return std::make_shared<MemoryDevice>(std::move(image), probeName);
}

BootFields Fat32Fields()
{
    BootFields f;
    f.FatType = 32;
    f.SectorsPerCluster = 1;
    f.ReservedSectors = 32;
    f.FatCount = 1;
    f.SectorsPerFat = 8;
    f.TotalSectors = 1024;
    return f;
}

} // namespace

TEST(OpenVolume, TellsWhyACardCannotBeScanned)
{
    BootFields noClusters = Fat32Fields();
    noClusters.SectorsPerCluster = 0;
    noClusters.ReservedSectors = 0; // no cluster size can be had from it
    BootFields hugeFat = Fat32Fields();
    hugeFat.SectorsPerFat = 4000; // 2 MB of FAT on a 512 KB medium
    hugeFat.TotalSectors = 3000000;
    struct Case {
        const char* name;
        std::shared_ptr<RawDevice> device;
        OpenStatus status;
        std::uint8_t type;
    };
    const Case cases[] = {
        {"a FAT32 volume", InMemory(Fat32Fields(), 512 * 1024), OpenStatus::Opened, FsFat32},
        {"zeros", std::make_shared<MemoryDevice>(std::vector<std::uint8_t>(64 * 1024, 0)),
         OpenStatus::NoFileSystem, 0},
        {"NTFS", InMemory(Fat32Fields(), 512 * 1024, "NTFS"), OpenStatus::NotFat, FsNtfs},
        {"no cluster size", InMemory(noClusters, 512 * 1024), OpenStatus::BadBootSector, FsFat32},
        {"FAT past the end", InMemory(hugeFat, 512 * 1024), OpenStatus::TableUnreadable, FsFat32},
        {"every read fails", std::make_shared<DeadDevice>(), OpenStatus::Unreadable, 0},
    };
    for (const Case& c : cases) {
        Volume v(c.device);
        const OpenResult open = OpenVolume(v, "card");
        EXPECT_EQ(open.Status, c.status) << c.name;
        EXPECT_EQ(open.Opened(), c.status == OpenStatus::Opened) << c.name;
        EXPECT_EQ(v.Geometry.FileSystemType, c.type) << c.name;
        EXPECT_EQ(v.DrivePath, "card") << c.name;
        EXPECT_EQ(open.VolumeOffset, 0) << c.name;
        EXPECT_EQ(!v.FatImage.empty(), open.Opened()) << c.name;
    }
}

TEST(OpenVolume, ADeviceThatCannotBeOpenedGivesTheSystemsReason)
{
    TempDir dir;
    Volume v;
    const OpenResult open = OpenVolume(v, (dir / "no-such-card.img").string());
    EXPECT_EQ(open.Status, OpenStatus::Unreadable);
    EXPECT_EQ(open.SystemError, std::strerror(ENOENT));
    EXPECT_EQ(OpenVolume(v, "").Status, OpenStatus::Unreadable);
    // The node opens but reads fail: no reason of the system's to give.
    Volume dead(std::make_shared<DeadDevice>());
    EXPECT_EQ(OpenVolume(dead, "card").SystemError, "");
}

// A FAT32 card whose sector 0 was wiped opens from its backup boot sector, and says so.
TEST(OpenVolume, TellsWhereTheBootSectorWasFound)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 32, .SizeMiB = 40, .SectorsPerCluster = 1});
    card.Put("A.TXT", std::vector<std::uint8_t>(3000, 7));
    Volume intact;
    const OpenResult first = OpenVolume(intact, card.Image().string());
    ASSERT_TRUE(first.Opened());
    EXPECT_EQ(first.BootSector, BootSectorFound::SectorZero);

    std::fstream f(card.Image(), std::ios::in | std::ios::out | std::ios::binary);
    const std::vector<char> zeros(512, 0);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    f.close();
    Volume wiped;
    const OpenResult backup = OpenVolume(wiped, card.Image().string());
    ASSERT_TRUE(backup.Opened());
    EXPECT_EQ(backup.BootSector, BootSectorFound::Fat32Backup);
    EXPECT_EQ(wiped.Geometry.ClusterCount, intact.Geometry.ClusterCount);
    EXPECT_EQ(wiped.FatImage, intact.FatImage);
}
