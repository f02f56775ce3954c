// Photos in pieces: the entropy walk, and the search for a photo's next piece on made cards whose
// deleted photos interleave.
#include "filesystems/OpenVolume.h"
#include "formats/jpeg/Exif.h"
#include "formats/jpeg/Fragments.h"
#include "formats/jpeg/PhotoJudge.h"
#include "scan/Engine.h"
#include "scan/FragmentScan.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/CardRun.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fixtures/MemoryClusters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>

namespace vellimar {
namespace {

namespace fs = std::filesystem;
using testing::CardBuilder;
using testing::MakeTestJpeg;
using testing::MemoryClusters;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// ---- The walk of one photo in memory ----------------------------------------------------------

struct WalkCase {
    const char* Name;
    int RestartRows;
    enum Change { None, CutInHalf, OtherPhotoFromTheMiddle, EndMarkerEarly } Change;
    fragments::WalkStatus Expected;
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.Name; }

class FragmentsWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FragmentsWalk, FindsTheEndOrTheBreak)
{
    const WalkCase& c = GetParam();
    Bytes photo = MakeTestJpeg(320, 240, 5, true, 0, 90, c.RestartRows, 8);
    const Bytes other = MakeTestJpeg(320, 240, 6, true, 0, 90, c.RestartRows, 8);
    const std::size_t half = photo.size() / 2;
    switch (c.Change) {
    case WalkCase::None:
        break;
    case WalkCase::CutInHalf:
        photo.resize(half);
        break;
    case WalkCase::OtherPhotoFromTheMiddle:
        photo.resize(half);
        photo.insert(photo.end(), other.begin() + static_cast<std::ptrdiff_t>(other.size() / 2), other.end());
        break;
    case WalkCase::EndMarkerEarly:
        photo.resize(half);
        photo.push_back(0xFF);
        photo.push_back(0xD9);
        break;
    }
    const fragments::WalkResult r = fragments::WalkPhoto(photo.data(), photo.size());
    EXPECT_EQ(r.Status, c.Expected);
    if (c.Expected == fragments::WalkStatus::End)
        EXPECT_EQ(r.At, photo.size());
    else
        EXPECT_GE(r.At, half - 64) << "the break shows where the data changed, not before";
}

INSTANTIATE_TEST_SUITE_P(
    Photos, FragmentsWalk,
    ::testing::Values(WalkCase{"whole", 0, WalkCase::None, fragments::WalkStatus::End},
                      WalkCase{"whole_with_restart_markers", 1, WalkCase::None, fragments::WalkStatus::End},
                      WalkCase{"cut_in_half", 0, WalkCase::CutInHalf, fragments::WalkStatus::Broken},
                      WalkCase{"other_photo_from_the_middle", 0, WalkCase::OtherPhotoFromTheMiddle,
                               fragments::WalkStatus::Broken},
                      WalkCase{"other_photo_restart_markers", 1, WalkCase::OtherPhotoFromTheMiddle,
                               fragments::WalkStatus::Broken},
                      WalkCase{"end_marker_too_early", 0, WalkCase::EndMarkerEarly, fragments::WalkStatus::Broken}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST(FragmentsWalk, APhotoItCannotReadIsSaidSo)
{
    const Bytes notJpeg(4096, 0x11);
    EXPECT_EQ(fragments::WalkPhoto(notJpeg.data(), notJpeg.size()).Status, fragments::WalkStatus::Unsupported);
}

// A photo with one more Huffman table than it uses, which the codec accepts without building it.
Bytes WithUnusedTable(Bytes photo, const std::vector<std::uint8_t>& table)
{
    const std::uint16_t length = static_cast<std::uint16_t>(2 + table.size());
    Bytes segment{0xFF, 0xC4, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    segment.insert(segment.end(), table.begin(), table.end());
    photo.insert(photo.begin() + 2, segment.begin(), segment.end());
    return photo;
}

// A table: class and id, the counts of codes of lengths 1 to 16, and `values` values.
std::vector<std::uint8_t> HuffmanTable(std::uint8_t classAndId, std::vector<std::uint8_t> counts, std::size_t values,
                                       std::uint8_t value = 0)
{
    counts.resize(16, 0);
    std::vector<std::uint8_t> t{classAndId};
    t.insert(t.end(), counts.begin(), counts.end());
    t.insert(t.end(), values, value);
    return t;
}

struct TableCase {
    const char* Name;
    std::vector<std::uint8_t> Table;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.Name; }

class FragmentsTables : public ::testing::TestWithParam<TableCase> {};

// A table whose lengths do not describe a code is refused before anything is built from it: the
// photo is one the walk cannot read (never joined), whatever the table would have written.
TEST_P(FragmentsTables, ATableThatIsNoCodeMakesThePhotoUnreadable)
{
    const Bytes photo = WithUnusedTable(MakeTestJpeg(160, 120, 3, true), GetParam().Table);
    ASSERT_EQ(JudgePhoto(photo.data(), photo.size()).Verdict, PhotoVerdict::Clean) << "the codec accepts it";
    EXPECT_EQ(fragments::WalkPhoto(photo.data(), photo.size()).Status, fragments::WalkStatus::Unsupported);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, FragmentsTables,
    ::testing::Values(TableCase{"two_hundred_one_bit_codes", HuffmanTable(0x13, {200}, 200)},
                      TableCase{"three_two_bit_codes_after_two_one_bit", HuffmanTable(0x12, {2, 3}, 5)},
                      TableCase{"four_two_bit_codes_the_last_all_ones", HuffmanTable(0x12, {0, 4}, 4)},
                      TableCase{"dc_value_beyond_fifteen_bits", HuffmanTable(0x03, {0, 2}, 2, 16)},
                      TableCase{"no_codes", HuffmanTable(0x13, {}, 0)}),
    [](const auto& p) { return std::string(p.param.Name); });

// Clusters larger than the window (32 MiB exFAT clusters in life): a candidate is read only a
// window far, and the photo is still joined whole from its own pieces, each read whole once it won.
TEST(FragmentsJoin, CandidatesInClustersLargerThanTheWindowAreReadAWindowFar)
{
    constexpr std::size_t cluster = 64 * 1024, window = 16 * 1024;
    const Bytes p = MakeTestJpeg(1280, 960, 41, true, 0, 92, 0, 12);
    const Bytes q = MakeTestJpeg(1280, 960, 42, false, 0, 92, 0, 12);
    const std::size_t pieces = (p.size() + cluster - 1) / cluster;
    ASSERT_GE(pieces, 3u);
    MemoryClusters card(cluster, static_cast<std::int64_t>(2 + 2 * std::max(pieces, q.size() / cluster + 1) + 4));
    // P and Q one cluster at a time, P first.
    for (std::size_t i = 0; i * cluster < std::max(p.size(), q.size()); ++i) {
        if (i * cluster < p.size())
            card.Put(static_cast<std::uint32_t>(2 + 2 * i), p.data() + i * cluster, std::min(cluster, p.size() - i * cluster));
        if (i * cluster < q.size())
            card.Put(static_cast<std::uint32_t>(3 + 2 * i), q.data() + i * cluster, std::min(cluster, q.size() - i * cluster));
    }
    for (const std::int64_t size : {static_cast<std::int64_t>(p.size()), std::int64_t{-1}}) {
        fragments::JoinRequest r;
        r.First = 2;
        r.Size = size;
        r.WindowBytes = window;
        const fragments::Joined j = fragments::JoinPhoto(card, r);
        EXPECT_TRUE(j.Whole && j.Bytes == p) << "joined " << j.Pieces << " pieces, not the photo's bytes";
        EXPECT_EQ(j.Pieces, static_cast<int>(pieces));
    }
    EXPECT_GT(card.parts, 0);
    EXPECT_EQ(card.largestPart, window) << "a candidate is read no further than the window";
}

// A photo whose camera appended a preview after its end, the preview in pieces between another
// photo's: the join walks the preview too and gives every byte the entry's size covers.
TEST(FragmentsJoin, APreviewAfterThePhotoIsJoinedFromItsPieces)
{
    constexpr std::size_t cluster = 4096;
    Bytes p = MakeTestJpeg(48, 32, 71, true);
    ASSERT_LT(p.size(), cluster);
    const Bytes preview = MakeTestJpeg(640, 480, 72, false, 0, 92, 0, 12);
    p.insert(p.end(), preview.begin(), preview.end());
    const Bytes q = MakeTestJpeg(640, 480, 73, true, 0, 92, 0, 12);
    const std::size_t pn = (p.size() + cluster - 1) / cluster, qn = (q.size() + cluster - 1) / cluster;
    MemoryClusters card(cluster, static_cast<std::int64_t>(2 + pn + qn + 8));
    // Two clusters of P, two of Q, and so on.
    std::uint32_t at = 2;
    for (std::size_t pi = 0, qi = 0; pi < pn || qi < qn;) {
        for (int k = 0; k < 2 && pi < pn; ++k, ++pi)
            card.Put(at++, p.data() + pi * cluster, std::min(cluster, p.size() - pi * cluster));
        for (int k = 0; k < 2 && qi < qn; ++k, ++qi)
            card.Put(at++, q.data() + qi * cluster, std::min(cluster, q.size() - qi * cluster));
    }
    fragments::JoinRequest r;
    r.First = 2;
    r.Size = static_cast<std::int64_t>(p.size());
    const fragments::Joined j = fragments::JoinPhoto(card, r);
    EXPECT_TRUE(j.Whole && j.Bytes == p) << "joined " << j.Pieces << " pieces, not the photo's bytes";
}

// A camera writes its photos one after another: the cluster after a photo's piece is often the
// start of the next photo, whose marker the walk meets at the seam's first byte. Whichever
// boundary the piece ends at (so that the walk stands at that marker in some of them), the photo is
// joined from its own pieces, with its entry's size and without it.
TEST(FragmentsJoin, APieceFollowedByAnotherPhotosStartIsJoinedAtEveryBoundary)
{
    constexpr std::size_t cluster = 4096;
    const Bytes p = MakeTestJpeg(1024, 768, 81, false, 0, 92, 0, 12);
    const Bytes q = MakeTestJpeg(1024, 768, 82, true, 0, 92, 0, 12);
    const std::size_t pn = (p.size() + cluster - 1) / cluster;
    constexpr std::size_t qn = 3; // Q's first clusters lie between P's pieces
    ASSERT_GE(pn, 40u);
    int joined = 0, cases = 0;
    for (std::size_t k = 2; k < pn; ++k) {
        MemoryClusters card(cluster, static_cast<std::int64_t>(2 + pn + qn + 2));
        std::uint32_t at = 2;
        for (std::size_t i = 0; i < k; ++i, ++at)
            card.Put(at, p.data() + i * cluster, std::min(cluster, p.size() - i * cluster));
        for (std::size_t i = 0; i < qn; ++i, ++at)
            card.Put(at, q.data() + i * cluster, cluster);
        for (std::size_t i = k; i < pn; ++i, ++at)
            card.Put(at, p.data() + i * cluster, std::min(cluster, p.size() - i * cluster));
        for (const std::int64_t size : {static_cast<std::int64_t>(p.size()), std::int64_t{-1}}) {
            fragments::JoinRequest r;
            r.First = 2;
            r.Size = size;
            const fragments::Joined j = fragments::JoinPhoto(card, r);
            ++cases;
            joined += j.Whole && j.Bytes == p;
            EXPECT_TRUE(j.Whole && j.Bytes == p) << "first piece of " << k << " clusters, size "
                                                 << (size < 0 ? "unknown" : "known") << ": " << j.Pieces << " pieces";
        }
    }
    EXPECT_EQ(joined, cases);
}

// A camera wrote a photo (P) into the holes another photo (Z) left: P's first piece before Z, its
// second in a hole in the middle of Z, its third past the rest of Z, farther than the next free
// clusters reach. All of Z is free too (deleted), and P's walk goes on through Z's data after
// its second piece. P is joined from its own three pieces, with its entry's size and without it.
TEST(FragmentsJoin, APieceInsideAnotherPhotosRunIsFollowedPastTheRestOfIt)
{
    constexpr std::size_t cluster = 4096;
    const Bytes p = MakeTestJpeg(1600, 1200, 91, true, 0, 92, 0, 12);
    // Z: a dark, grainy picture, coded with the same tables, whose data P's walk takes for long.
    std::mt19937 rng(92);
    std::uniform_int_distribution<int> grain(-12, 12);
    const Bytes z = testing::EncodeTestJpeg(2048, 1536, 92, true, 0, {}, [&](int, std::uint8_t* row) {
        for (int i = 0; i < 2048 * 3; ++i)
            row[i] = static_cast<std::uint8_t>(90 + grain(rng));
    });
    const std::size_t pn = (p.size() + cluster - 1) / cluster, zn = (z.size() + cluster - 1) / cluster;
    const std::size_t first = 6, second = 10, zFirst = 40;
    ASSERT_GT(pn, first + second + 1);
    ASSERT_GT(zn, zFirst + 2 * fragments::GapClusters);
    MemoryClusters card(cluster, static_cast<std::int64_t>(2 + pn + zn + 4));
    std::uint32_t at = 2;
    auto put = [&](const Bytes& b, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i, ++at)
            card.Put(at, b.data() + i * cluster, std::min(cluster, b.size() - i * cluster));
    };
    put(p, 0, first);
    put(z, 0, zFirst);
    put(p, first, first + second);
    put(z, zFirst, zn);
    put(p, first + second, pn);
    for (const std::int64_t size : {static_cast<std::int64_t>(p.size()), std::int64_t{-1}}) {
        SCOPED_TRACE(size < 0 ? "size unknown" : "size known");
        fragments::JoinRequest r;
        r.First = 2;
        r.Size = size;
        const fragments::Joined j = fragments::JoinPhoto(card, r);
        EXPECT_TRUE(j.Whole && j.Bytes == p) << "joined " << j.Pieces << " pieces, not the photo's bytes";
    }
}

// Two continuations that walk alike at a seam, one the photo's own and one that is not: a photo
// with a restart marker after every row, and a copy of it with two rows of blocks swapped further
// on (a clean photo of the same length, but not the camera's). Both lie after the photo's first
// piece, the copy's nearer. The seam goes to the copy; the judgement refuses the photo joined so,
// and the seam is undone: its next-best choice is the photo's own piece, joined whole.
TEST(FragmentsJoin, ASeamToAContinuationTheJudgementRefusesIsUndone)
{
    constexpr std::size_t cluster = 4096, shared = 6;
    const Bytes p = MakeTestJpeg(1024, 768, 83, false, 0, 92, 1, 12);
    std::vector<std::size_t> rst; // offsets of the restart markers
    for (std::size_t i = 0; i + 1 < p.size(); ++i)
        if (p[i] == 0xFF && p[i + 1] >= 0xD0 && p[i + 1] <= 0xD7)
            rst.push_back(i);
    std::size_t a = 0;
    while (a < rst.size() && rst[a] < (shared + 2) * cluster)
        ++a;
    ASSERT_LT(a + 9, rst.size());
    const std::size_t b = a + 8; // a row whose marker has the same number
    Bytes copy(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(rst[a] + 2));
    copy.insert(copy.end(), p.begin() + static_cast<std::ptrdiff_t>(rst[b] + 2), p.begin() + static_cast<std::ptrdiff_t>(rst[b + 1]));
    copy.insert(copy.end(), p.begin() + static_cast<std::ptrdiff_t>(rst[a + 1]), p.begin() + static_cast<std::ptrdiff_t>(rst[b] + 2));
    copy.insert(copy.end(), p.begin() + static_cast<std::ptrdiff_t>(rst[a] + 2), p.begin() + static_cast<std::ptrdiff_t>(rst[a + 1]));
    copy.insert(copy.end(), p.begin() + static_cast<std::ptrdiff_t>(rst[b + 1]), p.end());
    ASSERT_EQ(copy.size(), p.size());
    ASSERT_NE(copy, p);
    ASSERT_EQ(JudgePhoto(copy.data(), copy.size()).Verdict, PhotoVerdict::Clean) << "the copy is a clean photo too";

    // P's first piece, a cluster of old data, the copy's clusters after that piece, P's.
    const std::size_t pn = (p.size() + cluster - 1) / cluster;
    MemoryClusters card(cluster, static_cast<std::int64_t>(2 + shared + 1 + 2 * (pn - shared) + 2));
    std::uint32_t at = 2;
    for (std::size_t i = 0; i < shared; ++i, ++at)
        card.Put(at, p.data() + i * cluster, cluster);
    Bytes old(cluster);
    std::uint32_t x = 12345;
    for (auto& v : old) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    card.Put(at++, old.data(), old.size());
    const std::uint32_t copyAt = at;
    for (std::size_t i = shared; i < pn; ++i, ++at)
        card.Put(at, copy.data() + i * cluster, std::min(cluster, copy.size() - i * cluster));
    const std::uint32_t ownAt = at;
    for (std::size_t i = shared; i < pn; ++i, ++at)
        card.Put(at, p.data() + i * cluster, std::min(cluster, p.size() - i * cluster));
    ClusterList own;
    for (std::uint32_t c = 2; c < 2 + shared; ++c)
        own.push_back(c);
    for (std::uint32_t c = ownAt; c < at; ++c)
        own.push_back(c);

    for (const std::int64_t size : {static_cast<std::int64_t>(p.size()), std::int64_t{-1}}) {
        SCOPED_TRACE(size < 0 ? "size unknown" : "size known");
        fragments::JoinRequest r;
        r.First = 2;
        r.Size = size;
        const fragments::Joined first = fragments::JoinPhoto(card, r);
        ASSERT_TRUE(first.Whole);
        EXPECT_EQ(first.Bytes, copy) << "without a judgement the nearer continuation is taken";
        EXPECT_EQ(first.Clusters.at(shared), copyAt);
        int judged = 0;
        r.Accept = [&](const Bytes& joined, const fragments::JoinFacts&) {
            ++judged;
            return joined != copy; // stands in for the judgement (a thumbnail that shows the rows)
        };
        const fragments::Joined j = fragments::JoinPhoto(card, r);
        EXPECT_TRUE(j.Whole && j.Bytes == p) << "joined " << j.Pieces << " pieces, not the photo's bytes";
        EXPECT_EQ(j.Clusters, own);
        EXPECT_GE(judged, 2) << "the photo joined through the copy was judged and refused";
        EXPECT_EQ(j.Joins, judged) << "each join reached the photo's end";
    }
}

// ---- Made cards ------------------------------------------------------------------------------

Volume OpenCard(const fs::path& image)
{
    Volume v;
    EXPECT_TRUE(OpenVolume(v, image.string()).Opened());
    return v;
}

struct PairCase {
    const char* Name;
    int FatType;
    std::uint64_t SizeMiB;
    int SectorsPerCluster;
    int PieceClusters; // 0: the first photo in three pieces
    int RestartRows;
    int Width = 800;   // of both photos, 4:3
    int MinPieces = 3; // the first photo's pieces at least
    int Grain = 12;    // the photos' sensor noise (MakeTestJpeg's texture)
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.Name; }

class FragmentsCard : public ::testing::TestWithParam<PairCase> {};

// Two deleted photos interleaved piece by piece: each is joined from its own pieces, byte for
// byte, with the size its entry gives (quick scan) and without it (deep scan), and no cluster goes
// to both.
TEST_P(FragmentsCard, InterleavedPhotosAreJoinedFromTheirOwnPieces)
{
    const PairCase& c = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img", {c.FatType, c.SizeMiB, c.SectorsPerCluster});
    card.MakeDir("DCIM");
    const Bytes p = MakeTestJpeg(c.Width, c.Width * 3 / 4, 11, true, 0, 92, c.RestartRows, c.Grain);
    const Bytes q = MakeTestJpeg(c.Width, c.Width * 3 / 4, 12, false, 0, 92, c.RestartRows, c.Grain);
    const std::int64_t cb = card.ClusterBytes();
    const int pieceClusters =
        c.PieceClusters > 0 ? c.PieceClusters : static_cast<int>((static_cast<std::int64_t>(p.size()) + 3 * cb - 1) / (3 * cb));
    card.PutInterleaved("DCIM", "P.JPG", p, "Q.JPG", q, pieceClusters);
    const auto pc = card.Clusters("DCIM/P.JPG");
    const auto qc = card.Clusters("DCIM/Q.JPG");
    int pieces = 1;
    for (std::size_t i = 1; i < pc.size(); ++i)
        pieces += pc[i] != pc[i - 1] + 1;
    if (c.PieceClusters == 0)
        ASSERT_EQ(pieces, 3);
    else
        ASSERT_GE(pieces, c.MinPieces);
    card.Delete("DCIM/P.JPG");
    card.Delete("DCIM/Q.JPG");
    Volume v = OpenCard(card.Image());

    for (const bool sizeKnown : {true, false}) {
        SCOPED_TRACE(sizeKnown ? "size from the entry" : "size unknown");
        ClusterClaims claims;
        claims.Reset(v.Geometry.ClusterCount);
        std::vector<ClusterList> given;
        // Q's first cluster lies before P's: it is searched first, as a scan would.
        for (const auto& [first, want] : {std::pair{qc.front(), &q}, std::pair{pc.front(), &p}}) {
            fragments::JoinRequest r;
            r.First = first;
            r.Size = sizeKnown ? static_cast<std::int64_t>(want->size()) : -1;
            VolumeClusters source(v, &claims);
            const fragments::Joined j = fragments::JoinPhoto(source, r);
            EXPECT_TRUE(j.Whole);
            EXPECT_TRUE(j.Bytes == *want) << "joined " << j.Pieces << " pieces, not the photo's bytes";
            if (given.empty()) {
                EXPECT_GT(j.Pieces, 1) << "the first photo searched is in pieces";
            }
            claims.Take(j.Clusters);
            given.push_back(j.Clusters);
        }
        for (std::uint32_t x : given[0])
            EXPECT_EQ(std::count(given[1].begin(), given[1].end(), x), 0) << "cluster " << x << " given twice";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, FragmentsCard,
    ::testing::Values(PairCase{"fat32_4k_clusters_pieces_of_3", 32, 300, 8, 3, 0},
                      PairCase{"fat32_4k_clusters_restart_markers", 32, 300, 8, 2, 1},
                      PairCase{"fat16_32k_clusters_pieces_of_1", 16, 160, 64, 1, 0},
                      PairCase{"fat32_32k_clusters_restart_markers", 32, 2200, 64, 1, 2},
                      PairCase{"fat32_4k_clusters_three_pieces", 32, 300, 8, 0, 0},
                      PairCase{"fat32_4k_clusters_more_than_64_pieces", 32, 300, 8, 1, 0, 1280, 65},
                      // Grainy photos coded alike, pieces of 16 clusters: a photo's walk goes on
                      // through the other's pieces without a break, so without the size its seams
                      // lie at boundaries far before the break too.
                      PairCase{"fat32_4k_clusters_grainy_pieces_of_16", 32, 300, 8, 16, 0, 1600, 3, 32}),
    [](const auto& p) { return std::string(p.param.Name); });

// A photo whose second piece another photo's data has replaced is not joined: it stays damaged.
TEST(FragmentsCard, APieceOverwrittenIsNotReplacedByAnotherPhotos)
{
    TempDir dir;
    CardBuilder card(dir / "card.img", {32, 300, 8});
    card.MakeDir("DCIM");
    const Bytes p = MakeTestJpeg(800, 600, 21, true, 0, 92, 0, 12);
    const Bytes q = MakeTestJpeg(800, 600, 22, true, 0, 92, 0, 12);
    const Bytes r = MakeTestJpeg(800, 600, 23, true, 0, 92, 0, 12);
    card.PutInterleaved("DCIM", "P.JPG", p, "Q.JPG", q, 3);
    const auto pc = card.Clusters("DCIM/P.JPG");
    card.Delete("DCIM/P.JPG");
    card.Delete("DCIM/Q.JPG");
    // P's second piece (clusters 3 to 5 of it) now holds the middle of another photo.
    {
        const std::int64_t cb = card.ClusterBytes();
        Volume v = OpenCard(card.Image());
        std::fstream f(card.Image(), std::ios::in | std::ios::out | std::ios::binary);
        for (int i = 3; i < 6; ++i) {
            f.seekp(v.ClusterToSector(pc[static_cast<std::size_t>(i)]) * v.Geometry.SectorSize);
            f.write(reinterpret_cast<const char*>(r.data()) + r.size() / 2 + static_cast<std::size_t>((i - 3) * cb), cb);
        }
        ASSERT_TRUE(f.good());
    }
    Volume v = OpenCard(card.Image());
    for (const std::int64_t size : {static_cast<std::int64_t>(p.size()), std::int64_t{-1}}) {
        fragments::JoinRequest req;
        req.First = pc.front();
        req.Size = size;
        VolumeClusters source(v, nullptr);
        const fragments::Joined j = fragments::JoinPhoto(source, req);
        EXPECT_FALSE(j.Whole && j.Bytes == p) << "cannot be: a piece is gone";
        EXPECT_FALSE(j.Whole) << "joined from pieces that are not all the photo's";
    }
}

// ---- Both scans -------------------------------------------------------------------------------

// The photos among `photos` that a file of `written` holds byte for byte.
std::set<std::string> IdenticalPhotos(const std::vector<fs::path>& written, const std::map<std::string, Bytes>& photos)
{
    std::set<std::string> identical;
    for (const fs::path& file : written) {
        const Bytes saved = testing::ReadFileBytes(file);
        for (const auto& [name, bytes] : photos)
            if (saved == bytes)
                identical.insert(name);
    }
    return identical;
}

// A card with interleaved pairs of deleted photos, one of them with a piece overwritten: both scans
// bring back every whole pair byte for byte, and never call the damaged photo restored.
class FragmentsScan : public ::testing::TestWithParam<bool> {};

TEST_P(FragmentsScan, InterleavedPairsComeBackByteIdenticalAndADamagedOneNeverClean)
{
    const bool deep = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img", {32, 300, 8});
    card.MakeDir("DCIM");
    std::map<std::string, Bytes> photos;
    for (int pair = 0; pair < 3; ++pair) {
        // Distinct after the first letter, which a deleted short name loses.
        const std::string p = "PA" + std::to_string(pair) + ".JPG", q = "QB" + std::to_string(pair) + ".JPG";
        photos[p] = MakeTestJpeg(640, 480, 31 + 2 * pair, true, 0, 92, pair == 1 ? 1 : 0, 12);
        photos[q] = MakeTestJpeg(640, 480, 32 + 2 * pair, false, 0, 92, pair == 1 ? 1 : 0, 12);
        card.PutInterleaved("DCIM", p, photos[p], q, photos[q], 2 + pair);
    }
    // PA2's second piece is overwritten by the middle of a photo that is not on the card.
    const auto damaged = card.Clusters("DCIM/PA2.JPG");
    for (const auto& [name, bytes] : photos)
        card.Delete("DCIM/" + name);
    {
        const Bytes stranger = MakeTestJpeg(640, 480, 99, true, 0, 92, 0, 12);
        Volume v = OpenCard(card.Image());
        std::fstream f(card.Image(), std::ios::in | std::ios::out | std::ios::binary);
        const std::int64_t cb = card.ClusterBytes();
        for (int i = 4; i < 8; ++i) {
            f.seekp(v.ClusterToSector(damaged[static_cast<std::size_t>(i)]) * v.Geometry.SectorSize);
            f.write(reinterpret_cast<const char*>(stranger.data()) + stranger.size() / 2 + static_cast<std::size_t>((i - 4) * cb), cb);
        }
        ASSERT_TRUE(f.good());
    }

    const fs::path out = dir / "out";
    fs::create_directory(out);
    testing::CardRun run(card.Image(), out);
    EXPECT_TRUE(run.opened);
    ASSERT_EQ(run.Scan(deep), ScanResult::Completed);

    const std::set<std::string> identical = IdenticalPhotos(run.state.WrittenFiles, photos);
    for (const auto& [name, bytes] : photos) {
        if (name != "PA2.JPG") {
            EXPECT_EQ(identical.count(name), 1u) << name << " did not come back byte for byte";
        }
    }
    EXPECT_EQ(identical.count("PA2.JPG"), 0u);
    // Restored means byte-identical here: the damaged photo is not among them.
    EXPECT_EQ(run.state.RestoredCount, static_cast<std::int64_t>(identical.size()));
    if (deep) {
        EXPECT_GE(run.state.PartialCount, 1) << "the damaged photo is saved as partial";
    } else {
        EXPECT_EQ(std::count_if(run.state.PartialFiles.begin(), run.state.PartialFiles.end(),
                                [](const std::string& n) { return n.size() >= 6 && n.substr(n.size() - 6) == "A2.JPG"; }),
                  1)
            << "the damaged photo is kept and named as partial";
    }
}

// A photo in pieces that carries one more Huffman table than it uses, a table that is no code (200
// one-bit codes): both scans end normally, the other photo comes back, and this one is not joined.
TEST_P(FragmentsScan, APhotoWithATableThatIsNoCodeIsNotJoined)
{
    const bool deep = GetParam();
    TempDir dir;
    CardBuilder card(dir / "card.img", {32, 300, 8});
    card.MakeDir("DCIM");
    const Bytes p = WithUnusedTable(MakeTestJpeg(640, 480, 51, true, 0, 92, 0, 12), HuffmanTable(0x13, {200}, 200));
    const Bytes q = MakeTestJpeg(640, 480, 52, false, 0, 92, 0, 12);
    card.PutInterleaved("DCIM", "PA.JPG", p, "QB.JPG", q, 2);
    card.Delete("DCIM/PA.JPG");
    card.Delete("DCIM/QB.JPG");
    const fs::path out = dir / "out";
    fs::create_directory(out);
    testing::CardRun run(card.Image(), out);
    EXPECT_TRUE(run.opened);
    ASSERT_EQ(run.Scan(deep), ScanResult::Completed);
    bool qBack = false, pBack = false;
    for (const fs::path& file : run.state.WrittenFiles) {
        const Bytes saved = testing::ReadFileBytes(file);
        qBack = qBack || saved == q;
        pBack = pBack || saved == p;
    }
    EXPECT_TRUE(qBack);
    EXPECT_FALSE(pBack);
    EXPECT_EQ(run.state.RestoredCount, 1);
}

// Photos whose Exif thumbnail exiftool wrote, each interleaved with another photo: one thumbnail
// made from the photo (djpeg at 1/8, cjpeg), and one of another, dark picture, as a program that
// changed a photo and kept its old thumbnail leaves it. Both scans bring back all four byte for byte:
// the thumbnail that does not show the photo's own first rows is not what judges its join.
TEST_P(FragmentsScan, APhotoWhoseThumbnailShowsAnotherPictureIsJoinedAsOneWhoseThumbnailIsItsOwn)
{
    const bool deep = GetParam();
    TempDir dir;
    auto withThumbnail = [&](const Bytes& photo, const Bytes& thumbnail) {
        testing::WriteFileBytes(dir / "photo.jpg", photo);
        testing::WriteFileBytes(dir / "thumb.jpg", thumbnail);
        testing::RunProgram({"exiftool", "-q", "-overwrite_original",
                             "-ThumbnailImage<=" + (dir / "thumb.jpg").string(), (dir / "photo.jpg").string()});
        return testing::ReadFileBytes(dir / "photo.jpg");
    };
    const Bytes own = MakeTestJpeg(1280, 960, 21, true, 0, 92, 0, 12);
    testing::WriteFileBytes(dir / "own.jpg", own);
    testing::RunProgram({"sh", "-c", "djpeg -scale 1/8 '" + (dir / "own.jpg").string() + "' | cjpeg -quality 80 > '" +
                                         (dir / "own-thumb.jpg").string() + "'"});
    const Bytes dark = testing::EncodeTestJpeg(160, 120, 80, true, 0, {}, [](int, std::uint8_t* row) {
        std::fill(row, row + 160 * 3, std::uint8_t{16});
    });
    std::map<std::string, Bytes> photos;
    photos["PA.JPG"] = withThumbnail(own, testing::ReadFileBytes(dir / "own-thumb.jpg"));
    photos["PB.JPG"] = withThumbnail(MakeTestJpeg(1280, 960, 23, true, 0, 92, 0, 12), dark);
    photos["QA.JPG"] = MakeTestJpeg(1280, 960, 22, false, 0, 92, 0, 12);
    photos["QB.JPG"] = MakeTestJpeg(1280, 960, 24, false, 0, 92, 0, 12);
    for (const char* name : {"PA.JPG", "PB.JPG"})
        ASSERT_GT(ReadExif(photos[name].data(), photos[name].size()).ThumbnailSize, 0u) << name;
    CardBuilder card(dir / "card.img", {32, 300, 8});
    card.MakeDir("DCIM");
    card.PutInterleaved("DCIM", "PA.JPG", photos["PA.JPG"], "QA.JPG", photos["QA.JPG"], 8);
    card.PutInterleaved("DCIM", "PB.JPG", photos["PB.JPG"], "QB.JPG", photos["QB.JPG"], 8);
    for (const auto& [name, bytes] : photos)
        card.Delete("DCIM/" + name);
    const fs::path out = dir / "out";
    fs::create_directory(out);
    testing::CardRun run(card.Image(), out);
    EXPECT_TRUE(run.opened);
    ASSERT_EQ(run.Scan(deep), ScanResult::Completed);
    const std::set<std::string> identical = IdenticalPhotos(run.state.WrittenFiles, photos);
    for (const auto& [name, bytes] : photos)
        EXPECT_EQ(identical.count(name), 1u) << name << " did not come back byte for byte";
    EXPECT_EQ(run.state.RestoredCount, static_cast<std::int64_t>(identical.size()));
}

INSTANTIATE_TEST_SUITE_P(Scans, FragmentsScan, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Deep" : "Quick"; });

// ---- Cards filled the way a camera fills them ------------------------------------------------

// The two writers behind the steps a camera takes: a file goes into the first free clusters (FAT32:
// mtools with FSInfo's next-free hint dropped; exFAT: exfat-fuse, whose allocator does so).
class CameraCard {
public:
    virtual ~CameraCard() = default;
    virtual void Put(const std::string& path, const Bytes& bytes) = 0;
    virtual void Delete(const std::string& path) = 0;
    virtual fs::path Finish() = 0; // the image, ready to scan
};

class FatCamera : public CameraCard {
public:
    explicit FatCamera(const fs::path& image) : card_(image, {32, 300, 8}) { card_.MakeDir("DCIM"); }
    void Put(const std::string& path, const Bytes& bytes) override
    {
        card_.ForgetNextFree();
        card_.Put(path, bytes);
    }
    void Delete(const std::string& path) override { card_.Delete(path); }
    fs::path Finish() override { return card_.Image(); }

private:
    CardBuilder card_;
};

class ExFatCamera : public CameraCard {
public:
    explicit ExFatCamera(const fs::path& image, std::uint32_t clusterKiB = 4)
        : card_(image, {.SizeMiB = 64, .ClusterKiB = clusterKiB})
    {
        card_.Mount();
        card_.MakeDir("DCIM");
    }
    void Put(const std::string& path, const Bytes& bytes) override { card_.Put(path, bytes); }
    void Delete(const std::string& path) override { card_.Delete(path); }
    fs::path Finish() override
    {
        card_.Unmount();
        card_.Check();
        return card_.Image();
    }

private:
    testing::ExFatCardBuilder card_;
};

class FragmentsCamera : public ::testing::TestWithParam<bool> {}; // exFAT, else FAT32

void ExpectOnlyTheCardsPhotos(const ScanState& state, const std::map<std::string, Bytes>& photos);

// Holes left by deleted files, a photo (P) written into them in three pieces around a live clip
// and another photo (Z) that is deleted too (Z's run, free like P's and coded alike, lies between
// two of P's pieces, farther than the next free clusters reach), and a photo with restart markers
// (R) in the hole left after P and past the last clip: both scans bring every photo back byte for
// byte, and every file they call restored is one of the card's photos.
TEST_P(FragmentsCamera, PhotosInPiecesAroundLiveAndDeletedFilesComeBackByteIdentical)
{
    const bool exfat = GetParam();
    if (exfat) {
        std::string why;
        ASSERT_TRUE(testing::CanMakeExFatCards(&why)) << why;
    }
    TempDir dir;
    std::unique_ptr<CameraCard> card;
    if (exfat)
        card = std::make_unique<ExFatCamera>(dir / "card.img");
    else
        card = std::make_unique<FatCamera>(dir / "card.img");
    const std::map<std::string, Bytes> photos = {
        {"DCIM/IMG_0002.JPG", MakeTestJpeg(1280, 960, 62, true, 0, 92, 0, 12)},
        {"DCIM/IMG_0007.JPG", MakeTestJpeg(1600, 1200, 61, true, 0, 92, 0, 12)},
        {"DCIM/IMG_0008.JPG", MakeTestJpeg(1280, 960, 63, false, 0, 92, 1, 12)},
    };
    const Bytes& z = photos.at("DCIM/IMG_0002.JPG");
    const Bytes& p = photos.at("DCIM/IMG_0007.JPG");
    const Bytes& r = photos.at("DCIM/IMG_0008.JPG");
    const std::size_t cb = 4096;
    ASSERT_GT(z.size(), 80 * cb) << "the run between two pieces reaches past the next free clusters";
    // Old files (their bytes are no photo's) whose holes P and R fill: P takes the first two and
    // part of the third, R the rest of the third and the clusters after the last clip.
    auto filler = [&](std::size_t bytes, std::uint32_t seed) {
        Bytes b(bytes);
        std::uint32_t x = seed * 2654435761u + 1;
        for (auto& v : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<std::uint8_t>(x);
        }
        return b;
    };
    const std::size_t pc = (p.size() + cb - 1) / cb;
    card->Put("DCIM/OLD_0001.MOV", filler(pc * 2 / 5 * cb, 1));
    card->Put("DCIM/IMG_0002.JPG", z);
    card->Put("DCIM/OLD_0003.MOV", filler(pc * 2 / 5 * cb, 3));
    card->Put("DCIM/MVI_0004.MOV", filler(12 * cb, 4)); // live
    card->Put("DCIM/OLD_0005.MOV", filler(pc * 2 / 5 * cb + r.size() / 2, 5));
    card->Put("DCIM/MVI_0006.MOV", filler(12 * cb, 6)); // live
    for (const char* old : {"DCIM/OLD_0001.MOV", "DCIM/OLD_0003.MOV", "DCIM/OLD_0005.MOV"})
        card->Delete(old);
    card->Put("DCIM/IMG_0007.JPG", p);
    card->Put("DCIM/IMG_0008.JPG", r);
    for (const auto& [path, bytes] : photos)
        card->Delete(path);
    const fs::path image = card->Finish();

    // Where P's and R's clusters lie on the card, found by their bytes: P in three pieces, R in two.
    const Bytes raw = testing::ReadFileBytes(image);
    const auto head = std::search(raw.begin(), raw.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(cb));
    ASSERT_NE(head, raw.end());
    std::map<std::string, std::size_t> where; // a cluster's first 32 bytes -> its offset
    for (std::size_t o = static_cast<std::size_t>(head - raw.begin()) % cb; o + cb <= raw.size(); o += cb)
        if (raw[o] != 0 || raw[o + 31] != 0)
            where.emplace(std::string(raw.begin() + static_cast<std::ptrdiff_t>(o), raw.begin() + static_cast<std::ptrdiff_t>(o + 32)), o);
    auto pieces = [&](const Bytes& photo) {
        int runs = 0;
        std::size_t last = 0;
        for (std::size_t k = 0; k + cb <= photo.size(); k += cb) {
            const auto it = where.find(std::string(photo.begin() + static_cast<std::ptrdiff_t>(k), photo.begin() + static_cast<std::ptrdiff_t>(k + 32)));
            if (it == where.end())
                return 0;
            runs += k == 0 || it->second != last + cb;
            last = it->second;
        }
        return runs;
    };
    ASSERT_EQ(pieces(p), 3);
    ASSERT_EQ(pieces(r), 2);

    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep scan" : "quick scan");
        const fs::path out = dir / (deep ? "deep" : "quick");
        fs::create_directory(out);
        testing::CardRun run(image, out);
        EXPECT_TRUE(run.opened);
        run.state.KeepPhotoNotes = true;
        ASSERT_EQ(run.Scan(deep), ScanResult::Completed);
        ExpectOnlyTheCardsPhotos(run.state, photos);
    }
}

// Every file the scan calls restored is one of `photos`, and each of them came back byte for byte;
// one of them (P, mixed with Z in the free clusters' order) came back joined.
void ExpectOnlyTheCardsPhotos(const ScanState& state, const std::map<std::string, Bytes>& photos)
{
    std::set<std::string> back;
    int restored = 0;
    for (const PhotoNote& note : state.PhotoNotes) {
        if (note.Taken != PhotoTaken::Clean && note.Taken != PhotoTaken::Joined)
            continue;
        ++restored;
        const Bytes saved = testing::ReadFileBytes(note.File);
        bool known = false;
        for (const auto& [path, bytes] : photos)
            if (saved == bytes) {
                back.insert(path);
                known = true;
            }
        EXPECT_TRUE(known) << note.File << " is restored but is none of the card's photos";
    }
    for (const auto& [path, bytes] : photos)
        EXPECT_EQ(back.count(path), 1u) << path << " did not come back byte for byte";
    EXPECT_EQ(state.RestoredCount, restored);
    EXPECT_EQ(std::count_if(state.PhotoNotes.begin(), state.PhotoNotes.end(),
                            [](const PhotoNote& n) { return n.Taken == PhotoTaken::Joined; }),
              1);
}

// Where a photo's clusters lie on the card, found by their bytes (`where`: a cluster's first 32
// bytes -> its offset): the offsets in photo order, or none when a cluster of it is not on the card
// as the camera wrote it.
std::vector<std::size_t> OnCard(const Bytes& raw, const std::multimap<std::string, std::size_t>& where,
                                const Bytes& photo, std::size_t cb)
{
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < photo.size(); k += cb) {
        const std::size_t n = std::min(cb, photo.size() - k);
        auto holds = [&](std::size_t o) {
            return o + n <= raw.size() && std::equal(photo.begin() + static_cast<std::ptrdiff_t>(k),
                                                     photo.begin() + static_cast<std::ptrdiff_t>(k + n),
                                                     raw.begin() + static_cast<std::ptrdiff_t>(o));
        };
        std::size_t o = raw.size();
        if (n >= 32) { // photos' headers start alike: every cluster that starts so is compared
            const auto [from, to] = where.equal_range(std::string(photo.begin() + static_cast<std::ptrdiff_t>(k),
                                                                  photo.begin() + static_cast<std::ptrdiff_t>(k + 32)));
            for (auto it = from; it != to && o == raw.size(); ++it)
                if (holds(it->second))
                    o = it->second;
        } else if (!at.empty() && holds(at.back() + cb)) { // a last piece too short to look up
            o = at.back() + cb;
        }
        if (o == raw.size())
            return {};
        at.push_back(o);
    }
    return at;
}

struct FillCase {
    const char* Name;
    bool ExFat;
    int ClusterKiB; // exFAT; the FAT32 card has 4 KiB clusters
    std::uint32_t Seed;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.Name; }

class FragmentsCameraFill : public ::testing::TestWithParam<FillCase> {};

// A card filled the way a camera fills one, small: photos in sequence with a live clip now and
// then, rounds of random photos deleted and new ones written into the first free clusters (so that
// they fill the holes and split), half of the live photos deleted at the end. Every deleted photo
// still whole on the card in pieces comes back byte-identical from one of the scans; one the quick
// scan examined (its entry remains) and the deep scan joins, the quick scan joins too (its entry's
// size and first cluster never make it do worse); every file called restored is a photo the camera
// wrote. The seeds give cards where the join once failed: a photo the quick scan listed as damaged
// that the deep scan joined (FAT32, 7), photos that came back from neither scan (FAT32, 13), a
// photo joined only once a seam is undone (exFAT with 16 KiB clusters, 5).
TEST_P(FragmentsCameraFill, EveryPhotoInPiecesComesBackAndTheQuickScanDoesAsWell)
{
    const FillCase& c = GetParam();
    if (c.ExFat) {
        std::string why;
        ASSERT_TRUE(testing::CanMakeExFatCards(&why)) << why;
    }
    TempDir dir;
    std::unique_ptr<CameraCard> card;
    const int kib = c.ExFat ? c.ClusterKiB : 4;
    if (c.ExFat)
        card = std::make_unique<ExFatCamera>(dir / "card.img", kib);
    else
        card = std::make_unique<FatCamera>(dir / "card.img");
    std::mt19937 rng(c.Seed);
    auto below = [&](std::uint32_t n) { return static_cast<int>(rng() % n); };
    std::map<std::string, Bytes> photos; // every photo written, by its path
    std::vector<std::string> live, livePhotos;
    int next = 1;
    auto write = [&](int count) {
        for (int i = 0; i < count; ++i) {
            char name[32];
            if (below(8) == 0) {
                std::snprintf(name, sizeof name, "DCIM/MVI_%04d.MOV", next++);
                Bytes clip(static_cast<std::size_t>(20 + below(60)) * 4096 * static_cast<std::size_t>(kib) / 4);
                for (auto& v : clip)
                    v = static_cast<std::uint8_t>(rng());
                card->Put(name, clip);
                live.push_back(name);
                continue;
            }
            std::snprintf(name, sizeof name, "DCIM/IMG_%04d.JPG", next);
            const int widths[] = {640, 960, 1280, 1920};
            const int w = widths[below(4)];
            const Bytes photo = MakeTestJpeg(w, w * 3 / 4, 300 + static_cast<std::uint32_t>(next), next % 3 != 0, 0,
                                             88 + 2 * below(4), next % 4 == 1 ? 1 + below(3) : 0, 12);
            ++next;
            card->Put(name, photo);
            photos[name] = photo;
            live.push_back(name);
            livePhotos.push_back(name);
        }
    };
    auto remove = [&](int inTen) {
        for (auto it = live.begin(); it != live.end();) {
            const bool photo = photos.count(*it) != 0;
            if (below(10) < (photo ? inTen : 1)) {
                card->Delete(*it);
                if (photo)
                    livePhotos.erase(std::find(livePhotos.begin(), livePhotos.end(), *it));
                it = live.erase(it);
            } else {
                ++it;
            }
        }
    };
    write(20);
    for (int round = 0; round < 6; ++round) {
        remove(4);
        write(6);
    }
    for (auto it = livePhotos.begin(); it != livePhotos.end();)
        if (below(2) == 0) {
            card->Delete(*it);
            live.erase(std::find(live.begin(), live.end(), *it));
            it = livePhotos.erase(it);
        } else {
            ++it;
        }
    const fs::path image = card->Finish();

    // The deleted photos still whole on the card, and which of them lie in pieces.
    const std::size_t cb = static_cast<std::size_t>(kib) * 1024;
    const Bytes raw = testing::ReadFileBytes(image);
    std::size_t align = raw.size();
    for (const auto& [path, bytes] : photos) {
        const auto head = std::search(raw.begin(), raw.end(), bytes.begin(), bytes.begin() + 64);
        if (head != raw.end()) {
            align = static_cast<std::size_t>(head - raw.begin()) % cb;
            break;
        }
    }
    ASSERT_LT(align, raw.size());
    std::multimap<std::string, std::size_t> where;
    for (std::size_t o = align; o + cb <= raw.size(); o += cb)
        if (raw[o] != 0 || raw[o + 31] != 0)
            where.emplace(std::string(raw.begin() + static_cast<std::ptrdiff_t>(o), raw.begin() + static_cast<std::ptrdiff_t>(o + 32)), o);
    std::vector<std::string> inPieces;
    for (const auto& [path, bytes] : photos) {
        if (std::find(livePhotos.begin(), livePhotos.end(), path) != livePhotos.end())
            continue;
        const std::vector<std::size_t> at = OnCard(raw, where, bytes, cb);
        int runs = 0;
        for (std::size_t i = 0; i < at.size(); ++i)
            runs += i == 0 || at[i] != at[i - 1] + cb;
        if (runs > 1)
            inPieces.push_back(path);
    }
    ASSERT_GE(inPieces.size(), 3u) << "the card holds photos in pieces";

    // What each scan brought back byte for byte, and the photos the quick scan examined (by name:
    // a deleted short name loses its first letter).
    std::map<bool, std::set<std::string>> back;
    std::set<std::string> examined;
    for (const bool deep : {false, true}) {
        const fs::path out = dir / (deep ? "deep" : "quick");
        fs::create_directory(out);
        testing::CardRun run(image, out);
        EXPECT_TRUE(run.opened);
        run.state.KeepPhotoNotes = true;
        ASSERT_EQ(run.Scan(deep), ScanResult::Completed);
        for (const PhotoNote& note : run.state.PhotoNotes) {
            if (!deep)
                examined.insert(note.File.filename().string().substr(1));
            if (note.Taken != PhotoTaken::Clean && note.Taken != PhotoTaken::Joined)
                continue;
            const Bytes saved = testing::ReadFileBytes(note.File);
            bool known = false;
            for (const auto& [path, bytes] : photos)
                if (saved == bytes) {
                    back[deep].insert(path);
                    known = true;
                }
            EXPECT_TRUE(known) << (deep ? "deep" : "quick") << " scan: " << note.File
                               << " is restored but is none of the card's photos";
        }
    }
    for (const std::string& path : inPieces) {
        const bool quick = back[false].count(path) != 0, deep = back[true].count(path) != 0;
        EXPECT_TRUE(quick || deep) << path << ", in pieces, came back from neither scan";
        const std::string name = fs::path(path).filename().string().substr(1);
        if (deep && examined.count(name)) {
            EXPECT_TRUE(quick) << path << ": the deep scan joins it, the quick scan lists it as damaged";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, FragmentsCameraFill,
                         ::testing::Values(FillCase{"fat32_seed_7", false, 4, 7}, FillCase{"fat32_seed_13", false, 4, 13},
                                           FillCase{"exfat_16k_seed_5", true, 16, 5}),
                         [](const auto& p) { return std::string(p.param.Name); });

INSTANTIATE_TEST_SUITE_P(Cards, FragmentsCamera, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "exfat" : "fat32"; });

} // namespace
} // namespace vellimar
