// Cards as people bring them: images of the whole card with a partition table in front, and cards
// whose table or boot sectors are damaged. Each opens as the volume it holds, and says how.
#include "filesystems/GeometryRebuild.h"
#include "filesystems/OpenVolume.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fixtures/WholeCard.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vellimar;
using namespace vellimar::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
const char* const BasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// Byte offset of cluster 2 on the medium: where a volume's data lies, however it was opened.
std::int64_t DataStart(const Volume& v, const OpenResult& open)
{
    return open.VolumeOffset + v.ClusterToSector(2) * v.Geometry.SectorSize;
}

struct Volumes {
    TempDir dir;
    fs::path fat32 = dir / "fat32.img";
    fs::path fat16 = dir / "fat16.img";
    fs::path exfat = dir / "exfat.img";
    Volumes()
    {
        ExFatCardBuilder e(exfat, {.SizeMiB = 8, .ClusterKiB = 4});
        CardBuilder a(fat32, {.FatType = 32, .SizeMiB = 40});
        a.Put("A.JPG", MakeTestJpeg(64, 48, 1));
        CardBuilder b(fat16, {.FatType = 16, .SizeMiB = 16, .SectorsPerCluster = 4});
        b.Put("B.JPG", MakeTestJpeg(64, 48, 2));
    }
};

// The volume opened alone, for comparison.
struct Alone {
    Volume v;
    OpenResult open;
    explicit Alone(const fs::path& image) : open(OpenVolume(v, image.string())) {}
};

} // namespace

TEST(WholeCard, EachTableLeadsToItsVolumes)
{
    Volumes vols;
    const Alone fat32(vols.fat32);
    const Alone fat16(vols.fat16);
    const Alone exfat(vols.exfat);
    ASSERT_TRUE(fat32.open.Opened() && fat16.open.Opened() && exfat.open.Opened());
    struct Case {
        const char* name;
        const char* label;
        std::vector<PartitionLayout> parts;
        TableKind kind;
        std::vector<int> numbers;     // the FAT partitions listed
        std::vector<const Alone*> alone; // their volumes
    };
    const Case cases[] = {
        {"MBR at 1 MiB", "dos", {{2048, 81920, "c", vols.fat32}}, TableKind::Mbr, {1}, {&fat32}},
        {"MBR at 4 MiB", "dos", {{8192, 81920, "c", vols.fat32}}, TableKind::Mbr, {1}, {&fat32}},
        {"GPT", "gpt", {{2048, 81920, BasicData, vols.fat32}}, TableKind::Gpt, {1}, {&fat32}},
        {"extended", "dos",
         {{2048, 81920, "c", vols.fat32}, {86016, 0, "5", {}}, {88064, 32768, "6", vols.fat16}},
         TableKind::Mbr, {1, 5}, {&fat32, &fat16}},
        {"MBR, exFAT beside FAT16", "dos", {{2048, 32768, "6", vols.fat16}, {36864, 16384, "7", vols.exfat}},
         TableKind::Mbr, {1, 2}, {&fat16, &exfat}},
        {"GPT, two", "gpt",
         {{2048, 32768, BasicData, vols.fat16}, {36864, 81920, BasicData, vols.fat32}},
         TableKind::Gpt, {1, 2}, {&fat16, &fat32}},
    };
    for (const Case& c : cases) {
        const fs::path card = vols.dir / "card.img";
        MakeWholeCard(card, 64, c.label, c.parts);
        Volume v;
        const OpenResult open = OpenVolume(v, card.string());
        ASSERT_TRUE(open.Opened()) << c.name;
        EXPECT_EQ(open.Table, c.kind) << c.name;
        std::vector<int> numbers;
        for (const CardPartition& p : open.Partitions)
            numbers.push_back(p.Number);
        EXPECT_EQ(numbers, c.numbers) << c.name;
        EXPECT_EQ(CardPartitions(v, card.string()).size(), c.numbers.size()) << c.name;
        for (std::size_t i = 0; i < c.numbers.size(); ++i) {
            Volume each;
            const OpenResult part = OpenVolume(each, card.string(), c.numbers[i]);
            ASSERT_TRUE(part.Opened()) << c.name << " " << c.numbers[i];
            EXPECT_EQ(part.Partition, c.numbers[i]);
            EXPECT_EQ(part.BootSector, BootSectorFound::SectorZero);
            EXPECT_FALSE(part.Truncated());
            EXPECT_EQ(each.Geometry.ClusterCount, c.alone[i]->v.Geometry.ClusterCount) << c.name;
            EXPECT_EQ(each.FatImage, c.alone[i]->v.FatImage) << c.name;
            EXPECT_EQ(DataStart(each, part), static_cast<std::int64_t>(open.Partitions[i].FirstByte) +
                                                 DataStart(c.alone[i]->v, c.alone[i]->open))
                << c.name;
        }
        Volume none;
        EXPECT_EQ(OpenVolume(none, card.string(), 3).Status, OpenStatus::NoSuchPartition) << c.name;
    }
}

// A GPT whose primary header is damaged is read from its backup in the card's last sector.
TEST(WholeCard, AGptIsReadFromItsBackupHeader)
{
    Volumes vols;
    const fs::path card = vols.dir / "card.img";
    MakeWholeCard(card, 64, "gpt", {{2048, 81920, BasicData, vols.fat32}});
    ZeroBytes(card, 512, 512);
    Volume v;
    const OpenResult open = OpenVolume(v, card.string());
    ASSERT_TRUE(open.Opened());
    EXPECT_EQ(open.Table, TableKind::Gpt);
    EXPECT_EQ(open.Partition, 1);
    EXPECT_EQ(open.VolumeOffset, static_cast<std::int64_t>(MiB));
}

// A partition that runs past the medium's end (the image was cut short) is read as far as it goes.
TEST(WholeCard, APartitionPastTheEndIsReadAsFarAsItGoes)
{
    Volumes vols;
    const fs::path card = vols.dir / "card.img";
    MakeWholeCard(card, 64, "dos", {{2048, 81920, "c", vols.fat32}});
    fs::resize_file(card, 31 * MiB);
    Volume v;
    const OpenResult open = OpenVolume(v, card.string());
    ASSERT_TRUE(open.Opened());
    EXPECT_TRUE(open.Truncated());
    EXPECT_EQ(open.BytesOnMedium, 30 * MiB);
    EXPECT_EQ(open.VolumeBytes, 40 * MiB);
}

// Damage as cards come with it, each case the volume it must still be read as.
TEST(DamagedCard, TheVolumeIsFoundOrRebuilt)
{
    Volumes vols;
    const Alone fat32(vols.fat32);
    struct Case {
        const char* name;
        std::uint64_t start; // the volume's first sector on the card (0: the card is the volume)
        std::vector<std::pair<std::uint64_t, std::uint64_t>> zeroed; // bytes of the card wiped
        BootSectorFound how;
        std::int64_t offset;
    };
    const Case cases[] = {
        {"backup boot sector", 0, {{0, 512}}, BootSectorFound::Fat32Backup, 0},
        {"table wiped, volume at 1 MiB", 2048, {{0, 512}}, BootSectorFound::Searched, 1 * MiB},
        {"table wiped, volume at 4 MiB", 8192, {{0, 512}}, BootSectorFound::Searched, 4 * MiB},
        {"table wiped, volume where no formatter puts one", 3001, {{0, 512}}, BootSectorFound::Searched, 3001 * 512},
        {"table and both boot sectors", 2048, {{0, 512}, {1 * MiB, 512}, {1 * MiB + 6 * 512, 512}},
         BootSectorFound::Rebuilt, -1},
        {"both boot sectors", 0, {{0, 512}, {6 * 512, 512}}, BootSectorFound::Rebuilt, -1},
    };
    for (const Case& c : cases) {
        const fs::path card = vols.dir / "card.img";
        if (c.start == 0)
            fs::copy_file(vols.fat32, card, fs::copy_options::overwrite_existing);
        else
            MakeWholeCard(card, 64, "dos", {{c.start, 81920, "c", vols.fat32}});
        for (const auto& [at, count] : c.zeroed)
            ZeroBytes(card, at, count);
        Volume v;
        const OpenResult open = OpenVolume(v, card.string());
        ASSERT_TRUE(open.Opened()) << c.name;
        EXPECT_EQ(open.BootSector, c.how) << c.name;
        if (c.offset >= 0) {
            EXPECT_EQ(open.VolumeOffset, c.offset) << c.name;
        }
        EXPECT_EQ(v.Geometry.FileSystemType, FsFat32) << c.name;
        EXPECT_EQ(v.Geometry.ClusterBytes(), fat32.v.Geometry.ClusterBytes()) << c.name;
        EXPECT_EQ(DataStart(v, open), static_cast<std::int64_t>(c.start * 512) + DataStart(fat32.v, fat32.open)) << c.name;
        EXPECT_EQ(v.FatImage.size(), fat32.v.FatImage.size()) << c.name;
        EXPECT_TRUE(std::equal(v.FatImage.begin(), v.FatImage.begin() + 4096, fat32.v.FatImage.begin())) << c.name;
        EXPECT_FALSE(open.TableLost) << c.name;
    }
}

// A FAT16 card whose first MiB is gone (boot sector, both FATs, root folder): its folders further
// on still name their clusters, which pins the geometry; the table is taken as lost.
TEST(DamagedCard, FoldersAloneRebuildAFat16Geometry)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {.FatType = 16, .SizeMiB = 64, .SectorsPerCluster = 4});
    card.Put("BIG.BIN", std::vector<std::uint8_t>(2 * MiB, 0x5A));
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100CANON");
    Volume intact;
    const OpenResult before = OpenVolume(intact, card.Image().string());
    ASSERT_TRUE(before.Opened());
    ZeroBytes(card.Image(), 0, MiB);

    Volume v;
    const OpenResult open = OpenVolume(v, card.Image().string());
    ASSERT_TRUE(open.Opened());
    EXPECT_EQ(open.BootSector, BootSectorFound::Rebuilt);
    EXPECT_TRUE(open.TableLost);
    EXPECT_EQ(v.Geometry.FileSystemType, FsFat16);
    EXPECT_EQ(v.Geometry.ClusterBytes(), intact.Geometry.ClusterBytes());
    EXPECT_EQ(DataStart(v, open), DataStart(intact, before));
    EXPECT_TRUE(v.IsClusterFree(2) && v.IsClusterFree(v.Geometry.ClusterCount));
}

// exFAT keeps a backup of its whole boot region, whose checksum tells it sound.
TEST(DamagedCard, ExFatIsReadFromItsBackupBootRegion)
{
    TempDir dir;
    ExFatCardBuilder card(dir / "card.img", {.SizeMiB = 32, .ClusterKiB = 32});
    Volume intact;
    ASSERT_TRUE(OpenVolume(intact, card.Image().string()).Opened());
    ZeroBytes(card.Image(), 0, 512);
    Volume v;
    const OpenResult open = OpenVolume(v, card.Image().string());
    ASSERT_TRUE(open.Opened());
    EXPECT_EQ(open.BootSector, BootSectorFound::ExFatBackup);
    EXPECT_EQ(v.Geometry.FileSystemType, FsExFat);
    EXPECT_EQ(v.FatImage, intact.FatImage);
    EXPECT_EQ(v.AllocationBitmap, intact.AllocationBitmap);

    // A backup region whose checksum no longer agrees is no copy to read.
    ZeroBytes(card.Image(), 12 * 512 + 100, 4);
    Volume broken;
    EXPECT_NE(OpenVolume(broken, card.Image().string()).BootSector, BootSectorFound::ExFatBackup);
}

// Nothing left: the medium is searched raw, each sector a cluster; a truncated image says how much
// of the card it holds.
TEST(DamagedCard, NothingLeftOpensTheRawMediumAndShortImagesSaySo)
{
    Volume zeros(std::make_shared<MemoryDevice>(std::vector<std::uint8_t>(MiB, 0)));
    OpenResult open = OpenVolume(zeros, "card");
    ASSERT_EQ(open.Status, OpenStatus::NoFileSystem);
    ASSERT_TRUE(OpenRawMedium(zeros, open));
    EXPECT_EQ(zeros.Geometry.FileSystemType, FsRaw);
    EXPECT_EQ(open.BootSector, BootSectorFound::None);
    EXPECT_EQ(zeros.Geometry.ClusterBytes(), 512);
    EXPECT_EQ(zeros.Geometry.ClusterCount, 2049); // clusters 2 .. 2049 are the 2048 sectors
    EXPECT_EQ(zeros.ClusterToSector(2), 0);
    EXPECT_TRUE(zeros.IsClusterFree(2049));

    Volumes vols;
    fs::resize_file(vols.fat32, 20 * MiB);
    Volume cut;
    const OpenResult shortCard = OpenVolume(cut, vols.fat32.string());
    ASSERT_TRUE(shortCard.Opened());
    EXPECT_TRUE(shortCard.Truncated());
    EXPECT_EQ(shortCard.BytesOnMedium * 2, shortCard.VolumeBytes);
}

// Hand-made tables that lie: every count and offset is bounded, loops end.
TEST(PartitionTableBytes, TablesThatLieAreBounded)
{
    const auto reader = [](const std::vector<std::uint8_t>& bytes) {
        return [&bytes](std::uint64_t offset, std::uint8_t* out, std::size_t count) {
            std::memset(out, 0, count);
            if (offset < bytes.size())
                std::memcpy(out, bytes.data() + offset, std::min<std::uint64_t>(count, bytes.size() - offset));
            return true;
        };
    };
    const auto entry = [](std::vector<std::uint8_t>& b, std::size_t sector, int i, std::uint8_t type,
                          std::uint32_t lba, std::uint32_t count) {
        const std::size_t at = sector * 512 + 446 + static_cast<std::size_t>(i) * 16;
        b[at + 4] = type;
        st32(b, at + 8, lba);
        st32(b, at + 12, count);
        b[sector * 512 + 510] = 0x55;
        b[sector * 512 + 511] = 0xAA;
    };

    // An extended partition whose next record points back at itself.
    std::vector<std::uint8_t> loop(64 * 512, 0);
    entry(loop, 0, 0, 0x0F, 10, 40);
    entry(loop, 10, 0, 0x0C, 1, 5);
    entry(loop, 10, 1, 0x05, 0, 40); // relative 0: this record again
    PartitionTable t = ReadPartitionTable(reader(loop), loop.size());
    EXPECT_EQ(t.Kind, TableKind::Mbr);
    ASSERT_EQ(t.Partitions.size(), 1u);
    EXPECT_EQ(t.Partitions[0].Number, 5);
    EXPECT_EQ(t.Partitions[0].FirstByte, 11u * 512);

    // A chain of records that goes on and on: no more than MaxPartitions are read.
    std::vector<std::uint8_t> chain(600 * 512, 0);
    entry(chain, 0, 0, 0x05, 1, 590);
    for (std::size_t s = 1; s < 590; ++s) {
        entry(chain, s, 0, 0x0C, 0, 1);
        entry(chain, s, 1, 0x05, static_cast<std::uint32_t>(s), 1);
    }
    EXPECT_EQ(ReadPartitionTable(reader(chain), chain.size()).Partitions.size(), MaxPartitions);

    // A GPT header asking for four billion entries is refused, not allocated for.
    std::vector<std::uint8_t> gpt(64 * 512, 0);
    entry(gpt, 0, 0, 0xEE, 1, 63);
    std::memcpy(gpt.data() + 512, "EFI PART", 8);
    st32(gpt, 512 + 12, 92);
    st32(gpt, 512 + 72, 2);
    st32(gpt, 512 + 80, 0xFFFFFFFF);
    st32(gpt, 512 + 84, 128);
    std::vector<std::uint8_t> header(gpt.begin() + 512, gpt.begin() + 512 + 92);
    st32(gpt, 512 + 16, Crc32(header.data(), header.size()));
    EXPECT_EQ(ReadPartitionTable(reader(gpt), gpt.size()).Kind, TableKind::None);

    // A partition that starts past the medium is left out.
    std::vector<std::uint8_t> far(8 * 512, 0);
    entry(far, 0, 0, 0x0C, 1000, 10);
    entry(far, 0, 2, 0x0C, 2, 4);
    t = ReadPartitionTable(reader(far), far.size());
    ASSERT_EQ(t.Partitions.size(), 1u);
    EXPECT_EQ(t.Partitions[0].Number, 3);
    // A typed entry of no size is no table's: such a sector is not taken for one.
    entry(far, 0, 1, 0x0C, 4, 0);
    EXPECT_EQ(ReadPartitionTable(reader(far), far.size()).Kind, TableKind::None);
}
