// The quick scan on a failing card: a sector that cannot be read costs what lies in it and no more.
// Cards made by mkfs.fat and mtools, and by mkfs.exfat and exfat-fuse, read through FaultyDevice.
#include "filesystems/OpenVolume.h"
#include "filesystems/exfat/ExFatEntries.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fixtures/FaultyDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::CardRun;
using testing::ExFatCardBuilder;
using testing::FaultyDevice;
using testing::MakeTestJpeg;
using testing::TempDir;

constexpr std::uint64_t SectorBytes = 512;
constexpr int PhotosPerFolder = 40;

// A deleted photo and where the card keeps it.
struct PhotoOnCard {
    std::string Name;
    std::vector<std::uint8_t> Bytes;
    std::int64_t FirstCluster = 0;
    std::uint64_t FirstByte = 0;   // of its bytes on the card (written in one run)
    std::uint64_t EntriesFrom = 0; // the bytes of its folder entries on the card
    std::uint64_t EntriesTo = 0;
    std::uint64_t FirstSector() const { return FirstByte / SectorBytes; }
    std::uint64_t EntrySector() const { return EntriesFrom / SectorBytes; }
};

struct TestCard {
    TempDir dir;
    fs::path image = dir / "card.img";
    std::int64_t clusterBytes = 0;
    std::vector<PhotoOnCard> root;   // deleted in the root folder
    std::vector<PhotoOnCard> folder; // deleted in DCIM/100TEST
    std::int64_t Deleted() const { return static_cast<std::int64_t>(root.size() + folder.size()); }
};

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> MakePhotos(const std::string& prefix, std::uint32_t seed)
{
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> photos;
    for (int i = 1; i <= PhotosPerFolder; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%s_%04d.JPG", prefix.c_str(), i);
        // Sizes that end anywhere in a cluster.
        photos.emplace_back(name, MakeTestJpeg(64 + i, 48, seed + static_cast<std::uint32_t>(i), i % 2 == 0,
                                               static_cast<std::size_t>(6000 + 1777 * i)));
    }
    return photos;
}

// The first byte on the card of each cluster, as the card's own geometry places it.
struct Placement {
    Volume volume;
    explicit Placement(const fs::path& image) : volume(std::make_shared<FileDevice>(image.string()))
    {
        if (!OpenVolume(volume, image.string()).Opened())
            throw std::runtime_error("the test card does not open");
    }
    std::uint64_t ByteOf(std::int64_t cluster) const
    {
        return static_cast<std::uint64_t>(volume.ClusterToSector(cluster) * volume.Geometry.SectorSize);
    }
};

// Where the folder entry of a deleted 8.3 name lies on a FAT card (its first byte is the deleted mark).
std::uint64_t FatEntryOffset(const std::vector<std::uint8_t>& image, const std::string& name)
{
    const std::string base = name.substr(0, name.find('.'));
    const std::string field = (base + std::string(8 - base.size(), ' ')).substr(1) + name.substr(name.find('.') + 1);
    for (std::size_t off = 0; off + 32 <= image.size(); off += 32)
        if (image[off] == 0xE5 && std::memcmp(image.data() + off + 1, field.data(), 10) == 0)
            return off;
    throw std::runtime_error("no entry for " + name);
}

// A FAT16 card of 4 KiB clusters: deleted photos in the fixed root folder and in DCIM/100TEST, each
// folder with a live photo first (it settles the first letter the deleted mark took).
std::unique_ptr<TestCard> MakeFatCard()
{
    auto card = std::make_unique<TestCard>();
    CardBuilder builder(card->image, {16, 32, 8});
    card->clusterBytes = builder.ClusterBytes();
    builder.MakeDir("DCIM");
    builder.MakeDir("DCIM/100TEST");
    builder.Put("IMG_9999.JPG", MakeTestJpeg(40, 40, 900));
    builder.Put("DCIM/100TEST/DSC_9999.JPG", MakeTestJpeg(40, 40, 901));
    const auto rootPhotos = MakePhotos("IMG", 100);
    const auto folderPhotos = MakePhotos("DSC", 200);
    builder.PutAll("", rootPhotos);
    builder.PutAll("DCIM/100TEST", folderPhotos);
    std::map<std::string, std::uint32_t> first;
    for (const auto& [name, bytes] : rootPhotos)
        first[name] = builder.Clusters(name).front();
    for (const auto& [name, bytes] : folderPhotos)
        first["DCIM/100TEST/" + name] = builder.Clusters("DCIM/100TEST/" + name).front();
    for (const auto& [name, bytes] : rootPhotos)
        builder.Delete(name);
    for (const auto& [name, bytes] : folderPhotos)
        builder.Delete("DCIM/100TEST/" + name);
    const Placement place(card->image);
    const auto image = builder.ReadImage();
    auto note = [&](std::vector<PhotoOnCard>& into, const std::string& path, const std::string& name,
                    const std::vector<std::uint8_t>& bytes) {
        PhotoOnCard p{name, bytes, first.at(path), place.ByteOf(first.at(path)), FatEntryOffset(image, name), 0};
        p.EntriesTo = p.EntriesFrom + 32;
        into.push_back(p);
    };
    for (const auto& [name, bytes] : rootPhotos)
        note(card->root, name, name, bytes);
    for (const auto& [name, bytes] : folderPhotos)
        note(card->folder, "DCIM/100TEST/" + name, name, bytes);
    return card;
}

// An exFAT card of 4 KiB clusters with the photos in DCIM/100TEST, each written in one run.
std::unique_ptr<TestCard> MakeExFatCard()
{
    auto card = std::make_unique<TestCard>();
    {
        ExFatCardBuilder builder(card->image, {.SizeMiB = 32, .ClusterKiB = 4});
        card->clusterBytes = static_cast<std::int64_t>(builder.ClusterBytes());
        builder.Mount();
        builder.MakeDir("DCIM/100TEST");
        builder.Put("DCIM/100TEST/DSC_9999.JPG", MakeTestJpeg(40, 40, 901));
        const auto photos = MakePhotos("DSC", 300);
        for (const auto& [name, bytes] : photos)
            builder.Put("DCIM/100TEST/" + name, bytes);
        for (const auto& [name, bytes] : photos) {
            builder.Delete("DCIM/100TEST/" + name);
            card->folder.push_back({name, bytes, 0, 0, 0, 0});
        }
        builder.Unmount();
        builder.Check();
    }
    const Placement place(card->image);
    const auto image = testing::ReadFileBytes(card->image);
    for (PhotoOnCard& p : card->folder) {
        for (std::size_t off = 0; off + 32 <= image.size(); off += 32) {
            exfat::EntrySet set;
            if (image[off] == 0x05 &&
                exfat::ReadEntrySet(image.data() + off, image.size() - off, set) == exfat::SetStatus::Whole &&
                set.Name == p.Name) {
                if (!set.NoFatChain)
                    throw std::runtime_error(p.Name + " was not written in one run");
                p.FirstCluster = set.FirstCluster;
                p.FirstByte = place.ByteOf(set.FirstCluster);
                p.EntriesFrom = off;
                p.EntriesTo = off + set.Entries * 32;
            }
        }
        if (p.EntriesTo == 0)
            throw std::runtime_error("no entry set for " + p.Name);
    }
    return card;
}

class BadSectors : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fat_ = MakeFatCard();
        std::string why;
        if (testing::CanMakeExFatCards(&why))
            exFat_ = MakeExFatCard();
    }
    static void TearDownTestSuite()
    {
        fat_.reset();
        exFat_.reset();
    }
    static std::unique_ptr<TestCard> fat_;
    static std::unique_ptr<TestCard> exFat_;
};
std::unique_ptr<TestCard> BadSectors::fat_;
std::unique_ptr<TestCard> BadSectors::exFat_;

// One quick scan of `card` with `bad` sectors failing every request that touches them.
struct FailingRun {
    TempDir out;
    std::shared_ptr<FaultyDevice> device;
    std::vector<std::uint64_t> bad;
    std::unique_ptr<CardRun> run;
    ScanResult result = ScanResult::Cancelled;

    FailingRun(const TestCard& card, std::vector<std::uint64_t> badSectors) : bad(std::move(badSectors))
    {
        device = std::make_shared<FaultyDevice>(std::make_shared<FileDevice>(card.image.string()));
        for (const std::uint64_t s : bad)
            device->FailSectors(s);
        run = std::make_unique<CardRun>(device, card.image.string(), out.Path());
        run->state.KeepPhotoNotes = true;
        if (run->opened)
            result = run->Quick();
    }
    bool Saved(const std::string& name) const { return fs::exists(out / name); }
    std::vector<std::uint8_t> File(const std::string& name) const { return testing::ReadFileBytes(out / name); }
    const UnreadFile* Unread(const std::string& name, bool saved) const
    {
        return run->state.UnreadReason(name, saved);
    }
    const PhotoNote* Note(std::int64_t cluster) const
    {
        for (const PhotoNote& n : run->state.PhotoNotes)
            if (n.Cluster == cluster)
                return &n;
        return nullptr;
    }
};

// What the quick scan may ask of a bad sector: once, and at most twice more in a last try.
void ExpectFewRequests(const FailingRun& r)
{
    for (const std::uint64_t s : r.bad)
        EXPECT_LE(r.device->RequestsAt(s), 3u) << "sector " << s;
}

// A sector of a folder that cannot be read loses the entries in it, and only those: every photo whose
// entries lie elsewhere in the folder, before it and after it, comes back byte for byte.
struct FolderCase {
    const char* name;
    bool exFat;
    bool root; // FAT16's fixed root folder
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class BadFolderSector : public BadSectors, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(BadFolderSector, LosesOnlyTheEntriesInIt)
{
    const FolderCase c = GetParam();
    const TestCard* card = c.exFat ? exFat_.get() : fat_.get();
    if (!card)
        GTEST_SKIP() << "exFAT cards cannot be made here";
    const std::vector<PhotoOnCard>& photos = c.root ? card->root : card->folder;
    const std::uint64_t bad = photos[PhotosPerFolder / 2].EntrySector();
    FailingRun r(*card, {bad});
    ASSERT_TRUE(r.run->opened);
    EXPECT_EQ(r.result, ScanResult::Completed);

    int lost = 0;
    int after = 0; // photos whose entries follow the bad sector
    for (const PhotoOnCard& p : photos) {
        const bool inBad = p.EntriesFrom < (bad + 1) * SectorBytes && p.EntriesTo > bad * SectorBytes;
        if (inBad) {
            ++lost;
            EXPECT_FALSE(r.Saved(p.Name)) << p.Name << ": its entry could not be read";
            continue;
        }
        after += p.EntriesFrom >= (bad + 1) * SectorBytes;
        ASSERT_TRUE(r.Saved(p.Name)) << p.Name;
        EXPECT_EQ(r.File(p.Name), p.Bytes) << p.Name;
    }
    EXPECT_GT(lost, 0) << "the bad sector holds entries";
    EXPECT_GT(after, 0) << "the folder goes on after the bad sector";
    EXPECT_EQ(r.run->state.RestoredCount, card->Deleted() - lost);
    ExpectFewRequests(r);
}

INSTANTIATE_TEST_SUITE_P(Folders, BadFolderSector,
                         ::testing::Values(FolderCase{"fat16_root", false, true},
                                           FolderCase{"fat16_subfolder", false, false},
                                           FolderCase{"exfat_subfolder", true, false}),
                         [](const ::testing::TestParamInfo<FolderCase>& p) { return std::string(p.param.name); });

// The photos of a case: the first of the folder whose bytes fit `fits` (its size in clusters).
const PhotoOnCard* PickPhoto(const TestCard& card, const std::function<bool(const PhotoOnCard&)>& fits)
{
    for (const PhotoOnCard& p : card.folder)
        if (fits(p))
            return &p;
    return nullptr;
}

std::uint64_t OwnSectors(const PhotoOnCard& p) { return (p.Bytes.size() + SectorBytes - 1) / SectorBytes; }

struct FileCase {
    const char* name;
    bool exFat;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class BadFileSector : public BadSectors, public ::testing::WithParamInterface<FileCase> {
protected:
    const TestCard* Card() const { return GetParam().exFat ? exFat_.get() : fat_.get(); }
};

// A bad sector in the unused end of a photo's last cluster: the photo reads its own sectors only,
// and comes back whole.
TEST_P(BadFileSector, InTheUnusedEndOfTheLastClusterLosesNothing)
{
    const TestCard* card = Card();
    if (!card)
        GTEST_SKIP() << "exFAT cards cannot be made here";
    const auto sectorsPerCluster = static_cast<std::uint64_t>(card->clusterBytes) / SectorBytes;
    const PhotoOnCard* p = PickPhoto(*card, [&](const PhotoOnCard& q) { return OwnSectors(q) % sectorsPerCluster != 0; });
    ASSERT_TRUE(p);
    const std::uint64_t clusters = (OwnSectors(*p) + sectorsPerCluster - 1) / sectorsPerCluster;
    const std::uint64_t slack = p->FirstSector() + clusters * sectorsPerCluster - 1; // the cluster's last sector
    FailingRun r(*card, {slack});
    ASSERT_TRUE(r.run->opened);
    EXPECT_EQ(r.result, ScanResult::Completed);
    ASSERT_TRUE(r.Saved(p->Name));
    EXPECT_EQ(r.File(p->Name), p->Bytes);
    EXPECT_EQ(r.Unread(p->Name, true), nullptr);
    EXPECT_EQ(r.run->state.RestoredCount, card->Deleted());
    EXPECT_EQ(r.device->RequestsAt(slack), 0u) << "the unused end is not read";
    EXPECT_EQ(r.run->volume.FailedReads, 0);
}

// A bad sector inside a photo: the photo is saved with that sector's bytes left zero, named partial
// with the range in the run's report and the photo log, never counted restored; byte for byte the
// same everywhere else. A bad sector that holds the photo's last bytes is reported up to its end.
TEST_P(BadFileSector, InsideAPhotoGivesAPartialFileWithThatRangeEmpty)
{
    const TestCard* card = Card();
    if (!card)
        GTEST_SKIP() << "exFAT cards cannot be made here";
    const PhotoOnCard* p = PickPhoto(*card, [](const PhotoOnCard& q) { return OwnSectors(q) >= 20; });
    ASSERT_TRUE(p);
    const std::uint64_t inside = 13; // in the photo's second cluster or further
    const std::uint64_t last = OwnSectors(*p) - 1;
    FailingRun r(*card, {p->FirstSector() + inside, p->FirstSector() + last});
    ASSERT_TRUE(r.run->opened);
    EXPECT_EQ(r.result, ScanResult::Completed);
    ASSERT_TRUE(r.Saved(p->Name));
    const std::vector<std::uint8_t> saved = r.File(p->Name);
    ASSERT_EQ(saved.size(), p->Bytes.size());
    const std::vector<ByteRange> holes = {{inside * SectorBytes, (inside + 1) * SectorBytes},
                                          {last * SectorBytes, p->Bytes.size()}};
    std::vector<std::uint8_t> expected = p->Bytes;
    for (const ByteRange& h : holes)
        std::fill(expected.begin() + static_cast<std::ptrdiff_t>(h.From), expected.begin() + static_cast<std::ptrdiff_t>(h.To), 0);
    EXPECT_EQ(saved, expected) << "the card's bytes, with the unreadable ones left zero";

    const UnreadFile* unread = r.Unread(p->Name, true);
    ASSERT_TRUE(unread) << "reported partial with its reason";
    ASSERT_EQ(unread->Unread.size(), holes.size());
    for (std::size_t i = 0; i < holes.size(); ++i) {
        EXPECT_EQ(unread->Unread[i].From, holes[i].From);
        EXPECT_EQ(unread->Unread[i].To, holes[i].To);
    }
    const auto& partial = r.run->state.PartialFiles;
    EXPECT_NE(std::find(partial.begin(), partial.end(), p->Name), partial.end());
    EXPECT_EQ(r.run->state.RestoredCount, card->Deleted() - 1) << "every other photo is restored, this one is not";
    bool noted = false;
    for (const PhotoNote& n : r.run->state.PhotoNotes) {
        if (n.File.filename() != p->Name)
            continue;
        noted = true;
        EXPECT_EQ(n.Taken, PhotoTaken::Damaged);
        EXPECT_EQ(n.Join, JoinNote::NotTried) << "no join gives back what the card could not give";
        ASSERT_EQ(n.Unread.size(), holes.size());
        EXPECT_EQ(n.Unread[0].From, holes[0].From);
    }
    EXPECT_TRUE(noted) << "the photo log names it";
    ExpectFewRequests(r);
}

// A photo whose first sector cannot be read is not saved, and is listed with that reason in the
// report and the photo log.
TEST_P(BadFileSector, AtAPhotosStartListsItWithTheReason)
{
    const TestCard* card = Card();
    if (!card)
        GTEST_SKIP() << "exFAT cards cannot be made here";
    const PhotoOnCard& p = card->folder[3];
    FailingRun r(*card, {p.FirstSector()});
    ASSERT_TRUE(r.run->opened);
    EXPECT_EQ(r.result, ScanResult::Completed);
    EXPECT_FALSE(r.Saved(p.Name));
    const auto& skipped = r.run->state.SkippedFiles;
    EXPECT_NE(std::find(skipped.begin(), skipped.end(), p.Name), skipped.end()) << "listed in the report";
    const UnreadFile* unread = r.Unread(p.Name, false);
    ASSERT_TRUE(unread) << "with its reason";
    EXPECT_FALSE(unread->Saved);
    const PhotoNote* note = r.Note(p.FirstCluster);
    ASSERT_TRUE(note) << "the photo log names it";
    EXPECT_EQ(note->Taken, PhotoTaken::Unreadable);
    EXPECT_EQ(r.run->state.RestoredCount, card->Deleted() - 1);
    ExpectFewRequests(r);
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileSector, ::testing::Values(FileCase{"fat16", false}, FileCase{"exfat", true}),
                         [](const ::testing::TestParamInfo<FileCase>& p) { return std::string(p.param.name); });

// exFAT: a photo written in one run (NoFatChain) needs no FAT, so a FAT that cannot be read loses
// none of them; the folders of one cluster need none either.
TEST_F(BadSectors, AnExFatTableThatCannotBeReadLosesNoContiguousPhoto)
{
    if (!exFat_)
        GTEST_SKIP() << "exFAT cards cannot be made here";
    const Placement place(exFat_->image);
    const auto fat = static_cast<std::uint64_t>(place.volume.Geometry.ReservedSectors);
    std::vector<std::uint64_t> bad;
    for (std::uint64_t s = fat; s < fat + 8; ++s)
        bad.push_back(s);
    FailingRun r(*exFat_, bad);
    ASSERT_TRUE(r.run->opened) << "the card opens without its FAT";
    EXPECT_EQ(r.result, ScanResult::Completed);
    for (const PhotoOnCard& p : exFat_->folder) {
        ASSERT_TRUE(r.Saved(p.Name)) << p.Name;
        EXPECT_EQ(r.File(p.Name), p.Bytes) << p.Name;
    }
    EXPECT_EQ(r.run->state.RestoredCount, exFat_->Deleted());
    ExpectFewRequests(r);
}

// Records which sectors each request read, in order.
class RequestLog final : public RawDevice {
public:
    explicit RequestLog(const fs::path& image) : inner_(image.string()) {}
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            requests.push_back({offset, offset + count});
        }
        return inner_.ReadAt(offset, buffer, count);
    }
    std::string FileSystemName() override { return inner_.FileSystemName(); }
    std::uint64_t SizeBytes() override { return inner_.SizeBytes(); }
    std::mutex lock_;
    std::vector<ByteRange> requests;

private:
    FileDevice inner_;
};

// The quick scan reads every folder before the photos' clusters, and each sector of a photo once:
// the header it read is the copy's first bytes, and nothing past the photo's end is read.
TEST_F(BadSectors, QuickScanReadsTheFoldersFirstAndEachPhotoSectorOnce)
{
    auto log = std::make_shared<RequestLog>(fat_->image);
    TempDir out;
    CardRun run(log, fat_->image.string(), out.Path());
    ASSERT_TRUE(run.opened);
    const std::size_t atOpen = log->requests.size();
    ASSERT_EQ(run.Quick(), ScanResult::Completed);
    EXPECT_EQ(run.state.RestoredCount, fat_->Deleted());

    std::vector<const PhotoOnCard*> photos;
    for (const auto* list : {&fat_->root, &fat_->folder})
        for (const PhotoOnCard& p : *list)
            photos.push_back(&p);
    auto inPhoto = [&](const ByteRange& r) {
        for (const PhotoOnCard* p : photos)
            if (r.From < p->FirstByte + OwnSectors(*p) * SectorBytes && r.To > p->FirstByte)
                return true;
        return false;
    };
    auto inFolder = [&](const ByteRange& r) {
        for (const PhotoOnCard* p : photos)
            if (r.From < p->EntriesTo && r.To > p->EntriesFrom)
                return true;
        return false;
    };
    std::size_t lastFolder = 0;
    std::size_t firstPhoto = log->requests.size();
    for (std::size_t i = atOpen; i < log->requests.size(); ++i) {
        if (inFolder(log->requests[i]))
            lastFolder = i;
        if (inPhoto(log->requests[i]))
            firstPhoto = std::min(firstPhoto, i);
    }
    EXPECT_LT(lastFolder, firstPhoto) << "every folder is read before the first photo";

    for (const PhotoOnCard* p : photos) {
        const std::uint64_t end = p->FirstByte + p->Bytes.size();
        const std::uint64_t ownEnd = p->FirstByte + OwnSectors(*p) * SectorBytes;
        for (std::uint64_t s = p->FirstByte; s < end; s += SectorBytes) {
            int reads = 0;
            for (const ByteRange& r : log->requests)
                reads += r.From <= s && r.To > s;
            ASSERT_EQ(reads, 1) << p->Name << " byte " << s - p->FirstByte;
        }
        if ((ownEnd - p->FirstByte) % static_cast<std::uint64_t>(fat_->clusterBytes) == 0)
            continue; // its last cluster is full
        for (const ByteRange& r : log->requests)
            if (r.From < ownEnd + SectorBytes && r.To > ownEnd)
                ADD_FAILURE() << p->Name << ": the sector after its end was read";
    }
}

} // namespace
} // namespace vellimar
