// The map a run keeps of a card: it reads back as written, a broken or foreign one is not trusted,
// and runs on a card that gives out at every insertion go on from it into one save folder.
#include "output/Sha256.h"
#include "scan/RunMap.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/FaultyDevice.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::CardRun;
using testing::FaultyDevice;
using testing::MakeTestJpeg;
using testing::TempDir;

// Both ways are first held to fixed digests and only then compared with each other, since a
// comparison alone would pass if both were wrong in the same way.
TEST(Sha256, KnownDigests)
{
    // Both ways of hashing: the processor's own rounds where it has them, and the portable ones.
    for (const bool processor : {true, false}) {
        SCOPED_TRACE(processor ? "processor rounds" : "portable rounds");
        // Each call hashes with a fresh object, and the way of hashing is chosen before the first
        // byte goes in.
        const auto digest = [processor](const std::uint8_t* data, std::size_t size) {
            Sha256 sha;
            sha.UseProcessorRounds(processor);
            sha.Update(data, size);
            return sha.HexDigest();
        };
        const std::string abc = "abc";
        EXPECT_EQ(digest(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // The empty message is given as a null pointer with size 0, so Update has to take that
        // pair without reading from it.
        EXPECT_EQ(digest(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"; // two blocks once padded
        EXPECT_EQ(digest(reinterpret_cast<const std::uint8_t*>(two.data()), two.size()),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
        // Across block boundaries, in pieces of any size.
        const std::string many(1000000, 'a');
        Sha256 pieces;
        pieces.UseProcessorRounds(processor);
        // 777 is 12 blocks of 64 bytes and 9 over, so the pieces start at shifting places within a
        // block. 1287 full pieces cover 999999 bytes, and the min cuts the last piece to the
        // single byte left.
        for (std::size_t at = 0; at < many.size(); at += 777)
            pieces.Update(reinterpret_cast<const std::uint8_t*>(many.data()) + at,
                          std::min<std::size_t>(777, many.size() - at));
        EXPECT_EQ(pieces.HexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    }
    // Varied bytes of every length around a block: both ways agree.
    std::vector<std::uint8_t> bytes(300);
    // The product alone would repeat every 256 bytes. The shifted term breaks that: byte 0 is 0,
    // while byte 256 is 32.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 3));
    // Lengths 0 to 300 pass through four full blocks and 44 bytes of a fifth. They include 55 and
    // 56, where the padding starts to need one more block, and 63 to 65 around the block's end.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        Sha256 a, b;
        b.UseProcessorRounds(false);
        a.Update(bytes.data(), n);
        b.Update(bytes.data(), n);
        // ASSERT stops at the first length that differs, so the message gives the shortest failing
        // input.
        ASSERT_EQ(a.HexDigest(), b.HexDigest()) << n << " bytes";
    }
}

// Spans include both their ends, so 10-20 and 21-29 touch without sharing a number and have to
// become one span.
TEST(SpanSet, JoinsWhatTouches)
{
    SpanSet s;
    s.Add(10, 20);
    s.Add(30, 40);
    s.Add(21, 29); // fills the gap: one span
    ASSERT_EQ(s.Spans().size(), 1u);
    EXPECT_EQ(s.Spans()[0].First, 10);
    EXPECT_EQ(s.Spans()[0].Last, 40);
    s.Add(50, 50);
    s.Add(5, 12);
    // 5-12 overlaps 10-40 and widens it to 5-40, which is 36 numbers. The lone 50 makes 37;
    // numbers 10 to 12, added twice, count once.
    EXPECT_EQ(s.Count(), 37);
    EXPECT_TRUE(s.Contains(5));
    EXPECT_FALSE(s.Contains(45));
    // The end is one past the last number: 12 lies in 5-40, which gives 41. A number in no span,
    // such as 45, comes back unchanged, so a result equal to the argument means it is not covered.
    EXPECT_EQ(s.EndOfSpanAt(12), 41);
    EXPECT_EQ(s.EndOfSpanAt(45), 45);
    EXPECT_EQ(s.NextSpanAfter(41), 50);
    // Only a span that starts beyond the given number counts, so the one at 50 does not follow 50,
    // and -1 says there is none.
    EXPECT_EQ(s.NextSpanAfter(50), -1);
}

// The key ties a map to one card and one save folder. Tests that write real files pass their own
// folder; the others only compare the text of the default one.
MapKey TestKey(const std::string& folder = "/home/u/Restored Files")
{
    MapKey key;
    key.Serial = 0x1234ABCD;
    key.Type = FsFat32;
    key.SectorSize = 512;
    key.SectorsPerCluster = 8;
    key.TotalSectors = 7000000;
    key.ClusterCount = 870000;
    key.DataSector = 16384;
    key.Folder = folder;
    return key;
}

// A filled map shared by the tests below. Its values are tied to their checks: the gap 5001-5199
// to the "left" line, the 8 and 1 failed sectors to a count of 9, and 5200 and File_17.jpg to the
// edits made in the text.
RunMap TestMap()
{
    RunMap map;
    map.Searched.Add(2, 5000);
    map.Searched.Add(5200, 9000);
    map.Failed.Add(123456, 123463);
    map.Failed.Add(200000, 200000);
    map.DeepNumber = 17;
    map.Complete = true;
    // The quick entry carries a size and the deep one -1, and SavedAt is asked with the same
    // values. The name with a space makes sure that reading back does not cut a name at the space.
    map.Files.push_back({'q', 345, 4812345, true, std::string(64, 'a'), "IMG 0001.JPG"});
    map.Files.push_back({'d', 5100, -1, false, std::string(64, 'b'), "File_17.jpg"});
    return map;
}

TEST(RunMap, ReadsBackAsWritten)
{
    const RunMap map = TestMap();
    // FAT numbers its clusters from 2, so 870000 clusters end at 870001. That is why the last
    // unsearched range runs from 9001 to 870001.
    const std::string text = map.Text(TestKey(), 870001);
    EXPECT_NE(text.find("left 5001-5199 9001-870001\n"), std::string::npos) << text;

    RunMap back;
    ASSERT_EQ(back.Parse(text, TestKey()), MapRead::Loaded) << text;
    EXPECT_EQ(back.Searched.Count(), map.Searched.Count());
    EXPECT_EQ(back.Searched.Spans().size(), 2u);
    EXPECT_EQ(back.Failed.Count(), 9);
    EXPECT_EQ(back.DeepNumber, 17);
    EXPECT_TRUE(back.Complete);
    ASSERT_EQ(back.Files.size(), 2u);
    EXPECT_EQ(back.Files[0].Name, "IMG 0001.JPG");
    EXPECT_EQ(back.Files[0].Size, 4812345);
    EXPECT_TRUE(back.Files[0].Whole);
    EXPECT_EQ(back.Files[1].Scan, 'd');
    EXPECT_FALSE(back.Files[1].Whole);
    ASSERT_NE(back.SavedAt('d', 5100, -1), nullptr);
    EXPECT_EQ(back.SavedAt('q', 345, 1), nullptr) << "a quick entry of another size is another file";
    // Writing the map again and comparing the whole text also covers what is not checked one by
    // one above, such as the digests and the failed ranges.
    EXPECT_EQ(back.Text(TestKey(), 870001), text);
}

// Each way a map can fail to be this card's and folder's whole map.
struct Refusal {
    // The name becomes part of the test's name, so it may hold only letters, digits and
    // underscores and must differ from the others.
    const char* name;
    // Gets both the text and the key, so that a case can damage the map or leave it intact and ask
    // for it with another card or folder.
    std::function<void(std::string&, MapKey&)> spoil;
    MapRead read;
};
// GoogleTest finds this through the argument's type, so it has to stay in the namespace of
// Refusal. It puts the case's name in failure output in place of the struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class MapRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(MapRefusal, IsNotTrusted)
{
    const Refusal& c = GetParam();
    std::string text = TestMap().Text(TestKey(), 870001);
    MapKey key = TestKey();
    c.spoil(text, key);
    // Parse is given a map that is already full. With an empty one, the checks below would pass
    // even if a refusal left the old contents standing.
    RunMap map = TestMap();
    EXPECT_EQ(map.Parse(text, key), c.read);
    if (c.read != MapRead::Loaded) {
        EXPECT_TRUE(map.Searched.Empty()) << "nothing of a refused map is kept";
        EXPECT_TRUE(map.Files.empty());
    }
}

// The first five cases spoil the text under the right key and expect Broken. The last three leave
// the text and its seal whole and change one field of the key, so they expect Foreign.
INSTANTIATE_TEST_SUITE_P(
    Maps, MapRefusal,
    ::testing::Values(
        Refusal{"cut_short", [](std::string& text, MapKey&) { text.resize(text.size() / 2); }, MapRead::Broken},
        Refusal{"empty", [](std::string& text, MapKey&) { text.clear(); }, MapRead::Broken},
        Refusal{"one_digit_changed",
                [](std::string& text, MapKey&) { text[text.find("5200")] = '4'; }, MapRead::Broken},
        Refusal{"seal_missing", [](std::string& text, MapKey&) { text.erase(text.rfind("end ")); }, MapRead::Broken},
        Refusal{"not_a_map", [](std::string& text, MapKey&) { text = "hello\nend 00\n"; }, MapRead::Broken},
        Refusal{"other_serial", [](std::string&, MapKey& k) { k.Serial = 0x99; }, MapRead::Foreign},
        Refusal{"other_geometry", [](std::string&, MapKey& k) { k.ClusterCount += 1; }, MapRead::Foreign},
        Refusal{"other_folder", [](std::string&, MapKey& k) { k.Folder = "/home/u/Other"; }, MapRead::Foreign}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

// Resealed after an edit: a map that says what no map of ours says is still refused.
TEST(RunMap, RefusesANameOutsideTheSaveFolder)
{
    // The seal is the SHA-256 of all the text before "end ". It is taken off, the name is changed
    // and the seal is made anew, because with the old seal the map would be Broken for its digest
    // and the name would prove nothing.
    std::string text = TestMap().Text(TestKey(), 870001);
    text.erase(text.rfind("end "));
    const std::size_t name = text.find("File_17.jpg");
    text.replace(name, 11, "../escape.jpg");
    text += "end " + Sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) + "\n";
    RunMap map;
    EXPECT_EQ(map.Parse(text, TestKey()), MapRead::Broken);
}

TEST(RunMap, IsWrittenWholeAndNamesTheFilesBySha256)
{
    TempDir dir;
    const fs::path folder = dir / "saved";
    fs::create_directories(folder);
    const std::vector<std::uint8_t> photo = MakeTestJpeg(64, 48, 3);
    testing::WriteFileBytes(folder / "IMG_0003.JPG", photo);
    // The key has to name the real folder, as saving looks there for the files the map lists.
    const MapKey key = TestKey(folder.string());
    RunMap map;
    // The digest is left empty here, and the check after loading expects the photo's own, so it is
    // SaveMap that has to fill it in from the saved file.
    map.Files.push_back({'q', 40, static_cast<std::int64_t>(photo.size()), true, {}, "IMG_0003.JPG"});
    map.Files.push_back({'q', 90, 1000, true, {}, "gone.jpg"}); // not in the folder: left out
    const fs::path file = MapFile(dir / "maps", key);
    RunMap none;
    EXPECT_EQ(LoadMap(file, key, none), MapRead::None);
    ASSERT_TRUE(SaveMap(file, key, map, 1000));
    ASSERT_TRUE(SaveMap(file, key, map, 1000)) << "a map takes the place of the one before";
    std::size_t inMaps = 0;
    for (const auto& entry : fs::directory_iterator(dir / "maps"))
        inMaps += entry.path() == file ? 1 : 100; // no half-written file beside it
    EXPECT_EQ(inMaps, 1u);

    RunMap back;
    ASSERT_EQ(LoadMap(file, key, back), MapRead::Loaded);
    ASSERT_EQ(back.Files.size(), 1u);
    EXPECT_EQ(back.Files[0].Sha256, Sha256Hex(photo.data(), photo.size()));
    // Filled in by InFolder, and looked at only after the call has returned true.
    fs::path where;
    EXPECT_TRUE(RunMap::InFolder(back.Files[0], folder, where));
    EXPECT_EQ(where, folder / "IMG_0003.JPG");
    testing::WriteFileBytes(folder / "IMG_0003.JPG", MakeTestJpeg(64, 48, 4));
    EXPECT_FALSE(RunMap::InFolder(back.Files[0], folder, where)) << "another file under its name is not it";
}

// A photo saved partial because a sector of it could not be read, and read whole on the next
// insertion: the whole one takes the partial one's place, under its own name.
TEST(RunMap, APhotoSavedPartialIsReplacedByItsWholeCopy)
{
    TempDir dir;
    const fs::path image = dir / "card.img";
    const std::vector<std::uint8_t> photo = MakeTestJpeg(320, 240, 7, false, 200000);
    std::uint32_t first = 0;
    {
        CardBuilder card(image, {16, 16, 4});
        card.MakeDir("DCIM");
        card.Put("DCIM/Photo one.jpg", photo);
        // The clusters are asked for while the photo is still in its directory, before the delete.
        first = card.Clusters("DCIM/Photo one.jpg").at(0);
        card.Delete("DCIM/Photo one.jpg");
    }
    const std::vector<std::uint8_t> bytes = testing::ReadFileBytes(image);
    const fs::path out = dir / "saved";
    // The order matters: the failing pass leaves the partial copy and the map in the folders that
    // the second pass then finds. Each pass has a new device over the same bytes, so the bad
    // sector does not carry over.
    for (const bool failing : {true, false}) {
        auto device = std::make_shared<FaultyDevice>(bytes);
        CardRun run(device, "card", out);
        ASSERT_TRUE(run.opened);
        run.scan.KeepMap(dir / "maps");
        // The second sector of the photo's sixth cluster fails: at 4 sectors a cluster, that is 5
        // * 4 + 1 = 21 sectors past its start. The beginning still reads, so the photo is saved as
        // partial.
        if (failing)
            device->FailSectors(static_cast<std::uint64_t>(run.volume.ClusterToSector(first + 5)) + 1, 1);
        run.Quick();
        EXPECT_EQ(run.state.PartialCount, failing ? 1 : 0);
        EXPECT_EQ(run.state.RestoredCount, failing ? 0 : 1);
        // The whole copy must not be given another name because the partial one already holds its
        // own.
        EXPECT_TRUE(run.state.RenamedFiles.empty());
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(out))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u) << "the photo is in the folder once";
    EXPECT_EQ(files[0].filename(), "Photo one.jpg");
    EXPECT_EQ(testing::ReadFileBytes(files[0]), photo);
}

// A card of photos that gives out after the same number of bytes at every insertion, scanned three
// times into one save folder.
struct GivesOut {
    const char* name;
    bool deep;
};
void PrintTo(const GivesOut& c, std::ostream* os) { *os << c.name; }

class CardGivesOut : public ::testing::TestWithParam<GivesOut> {};
// Tied to the byte limit below: 22 photos of 900 KiB are about 19.3 MiB. At 9.5 MiB an insertion
// gives at most 10 whole photos, so two cannot bring all 22, while three have 28.5 MiB to spend.
constexpr int Photos = 22;

TEST_P(CardGivesOut, ThreeInsertionsGoOnFromTheMap)
{
    const bool deep = GetParam().deep;
    TempDir dir;
    const fs::path image = dir / "card.img";
    std::set<std::string> originals; // their SHA-256
    std::map<std::string, std::vector<std::uint8_t>> photos;
    {
        // Photos of about 900 KiB: more than two of the deep scan's windows of 8 MiB.
        CardBuilder card(image, {16, 64, 4});
        card.MakeDir("DCIM");
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
        for (int i = 1; i <= Photos; ++i) {
            const std::string name = "Photo " + std::to_string(1000 + i) + ".jpg";
            // Width and seed change with i, so no two photos share a digest and the set of
            // originals can tell them apart.
            files.emplace_back(name, MakeTestJpeg(160 + 16 * i, 120, static_cast<std::uint32_t>(i), i % 2 == 0,
                                                  900 * 1024));
            photos[name] = files.back().second;
            originals.insert(Sha256Hex(files.back().second.data(), files.back().second.size()));
        }
        card.PutAll("DCIM", files);
        // The photos are deleted only after all are on the card. Deleting in between would free
        // clusters that a later photo could take, and the earlier one would be lost.
        for (const auto& [name, bytes] : files)
            card.Delete("DCIM/" + name);
    }
    auto device = std::make_shared<FaultyDevice>(testing::ReadFileBytes(image));
    const fs::path out = dir / "saved";
    const fs::path maps = dir / "maps";

    // Each insertion gives what opening the card takes and 9.5 MiB more: not half of the photos, and
    // one of the deep scan's windows with some of the next.
    std::uint64_t opened = 0;
    {
        // A trial opening, without a scan and into a folder of its own, measures what opening
        // reads. The limit then follows that cost rather than a fixed guess.
        TempDir clean;
        CardRun run(device, "card", clean.Path());
        opened = device->BytesServed();
    }
    device->GoneAfterBytes(opened + 9728 * 1024);

    std::vector<std::size_t> held;
    for (int insertion = 1; insertion <= 3; ++insertion) {
        // Needed before the first run too, since the trial opening has already drawn bytes from
        // this device.
        device->Reinsert();
        CardRun run(device, "card", out);
        ASSERT_TRUE(run.opened) << "insertion " << insertion;
        run.scan.KeepMap(maps);
        run.Scan(deep);
        EXPECT_EQ(run.scan.Map().Read, insertion == 1 ? MapRead::None : MapRead::Loaded);
        EXPECT_EQ(run.scan.Map().WentOn, insertion > 1) << "the card gave out before: the run goes on";
        // The map has to be written even by a run that the card gave out in, as the next insertion
        // depends on it.
        EXPECT_TRUE(run.scan.Map().Written);
        std::set<std::string> whole;
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().u8string();
            EXPECT_EQ(name.find(" ("), std::string::npos) << name << ": no photo is saved twice";
            const std::vector<std::uint8_t> bytes = testing::ReadFileBytes(entry.path());
            const std::string sha = Sha256Hex(bytes.data(), bytes.size());
            files += 1;
            if (originals.count(sha)) {
                // The set is built anew for each insertion, so a failed insert means that two
                // files in the folder now hold the same photo.
                EXPECT_TRUE(whole.insert(sha).second) << name << " holds a photo saved before";
                // The quick scan takes names from the directory, so they can be compared. The deep
                // scan gives names of its own, so there only the contents count.
                if (!deep) {
                    EXPECT_TRUE(photos.count(name) && bytes == photos.at(name)) << name << " under its own name";
                }
            }
        }
        held.push_back(whole.size());
        if (insertion > 1) {
            EXPECT_GT(held.back(), held[held.size() - 2]) << "insertion " << insertion << " brought back more";
        }
        if (insertion == 3) {
            EXPECT_EQ(whole.size(), static_cast<std::size_t>(Photos)) << "every photo, the ones read before and those read now";
            // Together with the check above, this rules out leftovers: 22 files of which 22 are
            // different originals leave no room for a partial one.
            EXPECT_EQ(files, static_cast<std::size_t>(Photos)) << "nothing else: no partial copy of a photo saved whole";
        }
    }
}

// A deep scan the card gave out in, whose saved photos were then taken out of the save folder: the
// next run searches again where they lay and brings them back, rather than going on past them.
TEST(CardGivesOut, PhotosTakenOutOfTheFolderAreSearchedForAgain)
{
    TempDir dir;
    const fs::path image = dir / "card.img";
    std::set<std::string> originals;
    {
        CardBuilder card(image, {16, 64, 4});
        card.MakeDir("DCIM");
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
        for (int i = 1; i <= 8; ++i) {
            files.emplace_back("P" + std::to_string(i) + ".JPG",
                               MakeTestJpeg(160 + 16 * i, 120, static_cast<std::uint32_t>(i), false, 900 * 1024));
            originals.insert(Sha256Hex(files.back().second.data(), files.back().second.size()));
        }
        card.PutAll("DCIM", files);
        for (const auto& [name, bytes] : files)
            card.Delete("DCIM/" + name);
    }
    const fs::path out = dir / "saved";
    const fs::path maps = dir / "maps";
    // Counts different originals by their contents, so partial files add nothing and the names the
    // deep scan gives do not matter.
    const auto saved = [&] {
        std::set<std::string> whole;
        for (const auto& entry : fs::directory_iterator(out)) {
            const std::vector<std::uint8_t> bytes = testing::ReadFileBytes(entry.path());
            const std::string sha = Sha256Hex(bytes.data(), bytes.size());
            if (originals.count(sha))
                whole.insert(sha);
        }
        return whole.size();
    };
    auto failing = std::make_shared<FaultyDevice>(testing::ReadFileBytes(image));
    std::uint64_t opened = 0;
    {
        TempDir clean;
        CardRun run(failing, "card", clean.Path());
        opened = failing->BytesServed();
    }
    // 3 MiB is 3072 KiB, or three photos of 900 KiB and part of a fourth, out of eight.
    failing->GoneAfterBytes(opened + 3 * 1024 * 1024); // about three of the photos
    failing->Reinsert();
    {
        CardRun run(failing, "card", out);
        ASSERT_TRUE(run.opened);
        run.scan.KeepMap(maps);
        run.Scan(true);
    }
    const std::size_t first = saved();
    // Both bounds are needed for the rest to mean anything: with nothing saved there would be
    // nothing to take out, and with all eight saved the scan would not have been cut short.
    ASSERT_GT(first, 0u);
    ASSERT_LT(first, originals.size()) << "the card gave out before the end";
    // Only the save folder is emptied. The map lies in another folder and stays for the next run
    // to load.
    for (const auto& entry : fs::directory_iterator(out))
        fs::remove(entry.path());

    // The same card bytes without a limit, and the same save folder, so the key matches and the
    // map is loaded although the files it led to are gone.
    auto healthy = std::make_shared<FaultyDevice>(testing::ReadFileBytes(image));
    CardRun run(healthy, "card", out);
    ASSERT_TRUE(run.opened);
    run.scan.KeepMap(maps);
    run.Scan(true);
    EXPECT_EQ(run.scan.Map().Read, MapRead::Loaded);
    EXPECT_EQ(saved(), originals.size()) << "the photos taken out came back with the others";
}

INSTANTIATE_TEST_SUITE_P(Scans, CardGivesOut,
                         ::testing::Values(GivesOut{"quick", false}, GivesOut{"deep", true}),
                         [](const ::testing::TestParamInfo<GivesOut>& param) { return std::string(param.param.name); });

} // namespace
} // namespace vellimar
