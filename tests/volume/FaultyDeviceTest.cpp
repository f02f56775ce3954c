// The failing card the tests read through: which requests fail, and what it counts of them.
#include "tests/fixtures/FaultyDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vellimar {
namespace {

using testing::FaultyDevice;

constexpr std::size_t Sector = 512;
// With fewer than 256 sectors each number fits in one byte, so no two sectors of the card share a
// fill.
constexpr std::size_t CardSectors = 64;

// Each sector holds its own number in every byte, so that a read shows where its bytes came from.
std::vector<std::uint8_t> NumberedCard()
{
    std::vector<std::uint8_t> card(CardSectors * Sector);
    // For example, bytes 5120 to 5631 all hold 10, the number of their sector.
    for (std::size_t i = 0; i < card.size(); ++i)
        card[i] = static_cast<std::uint8_t>(i / Sector);
    return card;
}

// Takes its position and length in sectors and turns them into bytes. The buffer is handed out
// after a failed read as well, so that a test can check what the failure left in it.
bool Read(FaultyDevice& card, std::uint64_t sector, std::size_t sectors, std::vector<std::uint8_t>* bytes = nullptr)
{
    std::vector<std::uint8_t> buffer(sectors * Sector, 0);
    const bool ok = card.ReadAt(sector * Sector, buffer.data(), buffer.size());
    if (bytes)
        *bytes = buffer;
    return ok;
}

struct RangeCase {
    const char* name;
    std::uint64_t first; // the request, in sectors
    std::size_t sectors;
    // Whether the request is expected to succeed.
    bool reads;
};

class FailingSectors : public ::testing::TestWithParam<RangeCase> {};

// Sectors 10-11 fail: a request fails whole when it touches either, by a byte or more.
TEST_P(FailingSectors, ARequestFailsWholeWhenItTouchesOne)
{
    const RangeCase& c = GetParam();
    FaultyDevice card(NumberedCard());
    card.FailSectors(10, 2);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(Read(card, c.first, c.sectors, &bytes), c.reads);
    // A failed request must leave FailedFill in every byte, not the zeros Read put there and not
    // part of the data. In "over_first", sectors 8 and 9 are filled that way too, though only
    // sector 10 is bad.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], c.reads ? static_cast<std::uint8_t>(c.first + i / Sector) : FaultyDevice::FailedFill)
            << "byte " << i;
    EXPECT_EQ(card.BytesServed(), c.reads ? c.sectors * Sector : 0);
    EXPECT_EQ(card.FailedRequests(), c.reads ? 0u : 1u);
    EXPECT_EQ(card.Requests(), 1u);
    // Each sector a request covers is counted once, whether the request succeeds or fails.
    for (std::uint64_t s = 0; s < CardSectors; ++s)
        EXPECT_EQ(card.RequestsAt(s), s >= c.first && s < c.first + c.sectors ? 1u : 0u) << "sector " << s;
    // True when the request overlaps sectors 10-11. "before" ends at 2 + 8 = 10, which is not
    // above 10, and "after" starts at 12, so both expect 0.
    EXPECT_EQ(card.MostRequestsAtBadSector(), c.first <= 11 && c.first + c.sectors > 10 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingSectors,
                         ::testing::Values(RangeCase{"before", 2, 8, true}, RangeCase{"after", 12, 4, true},
                                           RangeCase{"over_first", 8, 3, false}, RangeCase{"over_last", 11, 4, false},
                                           RangeCase{"inside", 10, 1, false}, RangeCase{"around", 0, 32, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FaultyDevice, AByteOfAFailingSectorFailsTheRequest)
{
    FaultyDevice card(NumberedCard());
    card.FailSectors(4);
    std::uint8_t byte = 0;
    // Byte 2047, the last of sector 3. The next two reads take the last byte of sector 4 and the
    // first of sector 5, so both edges of the bad sector are tested.
    EXPECT_TRUE(card.ReadAt(4 * Sector - 1, &byte, 1));
    EXPECT_FALSE(card.ReadAt(4 * Sector + Sector - 1, &byte, 1));
    EXPECT_TRUE(card.ReadAt(5 * Sector, &byte, 1));
    EXPECT_EQ(byte, 5);
}

TEST(FaultyDevice, AWeakSectorReadsOnItsNthRequest)
{
    FaultyDevice card(NumberedCard());
    // Sector 20, one sector long, starts to read on the third request that touches it.
    card.WeakSectors(20, 1, 3);
    EXPECT_FALSE(Read(card, 16, 8)); // its first try, in a larger request
    EXPECT_TRUE(Read(card, 0, 4));   // elsewhere: not a try of it
    EXPECT_FALSE(Read(card, 20, 1));
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(Read(card, 19, 2, &bytes));
    EXPECT_EQ(bytes[Sector], 20);
    EXPECT_TRUE(Read(card, 20, 1));
    // The requests at 16-23, 20, 19-20 and 20 again touched it. The first two failed, and it goes
    // on reading after its third.
    EXPECT_EQ(card.RequestsAt(20), 4u);
    EXPECT_EQ(card.MostRequestsAtBadSector(), 4u);
    EXPECT_EQ(card.RequestsAtBadSectors(), 4u);
    EXPECT_EQ(card.FailedRequests(), 2u);
}

TEST(FaultyDevice, AWeakSectorIsTriedByARequestThatFailsElsewhere)
{
    FaultyDevice card(NumberedCard());
    card.FailSectors(30);
    card.WeakSectors(31, 1, 2);
    // Sector 30 makes this fail, yet it counts as the first try of sector 31, so the next request
    // is the second try and reads.
    EXPECT_FALSE(Read(card, 30, 2));
    EXPECT_TRUE(Read(card, 31, 1));
    EXPECT_EQ(card.MostRequestsAtBadSector(), 2u);
    // One request at sector 30 and two at sector 31; the line above takes the larger of these
    // counts, this one their sum.
    EXPECT_EQ(card.RequestsAtBadSectors(), 3u);
}

TEST(FaultyDevice, GoneAfterItsBytesUntilPutInAgain)
{
    FaultyDevice card(NumberedCard());
    // The card serves ten sectors: 6 + 4 uses them up exactly, and it counts as gone only once a
    // further request asks for more.
    card.GoneAfterBytes(10 * Sector);
    EXPECT_TRUE(Read(card, 0, 6));
    EXPECT_TRUE(Read(card, 6, 4)); // the 10th sector is served
    EXPECT_FALSE(card.Gone());
    EXPECT_FALSE(Read(card, 10, 1));
    EXPECT_TRUE(card.Gone());
    EXPECT_FALSE(Read(card, 0, 1)); // gone for every sector, read before or not
    // The request that found the bytes used up is not counted here, only the one made after it.
    EXPECT_EQ(card.RequestsWhileGone(), 1u);
    EXPECT_EQ(card.BytesServed(), 10 * Sector);

    // A request that would go past the bytes fails whole, and the card is gone.
    card.Reinsert();
    EXPECT_FALSE(card.Gone());
    // Putting the card in again starts a new allowance of ten sectors: 8 are served, and 4 more
    // would make 12.
    EXPECT_TRUE(Read(card, 40, 8));
    EXPECT_FALSE(Read(card, 48, 4));
    EXPECT_TRUE(card.Gone());
    card.Reinsert();
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(Read(card, 48, 4, &bytes));
    EXPECT_EQ(bytes[0], 48);
    // Reinsert keeps the counters: 10 + 8 + 4 = 22 sectors served over the three insertions.
    EXPECT_EQ(card.BytesServed(), 22 * Sector);
    EXPECT_EQ(card.FailedRequests(), 3u);
    EXPECT_EQ(card.Requests(), 7u);
}

TEST(FaultyDevice, AFailingRequestTakesItsDelayAndAGoneCardNone)
{
    FaultyDevice card(NumberedCard());
    card.FailSectors(3);
    card.SetFailureDelay(std::chrono::milliseconds(30));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Read(card, 3, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    card.GoneAfterBytes(Sector);
    EXPECT_TRUE(Read(card, 0, 1));
    // Goes past the one sector allowed, so the card is already gone when the clock is started
    // again.
    EXPECT_FALSE(Read(card, 1, 1));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(Read(card, 5, 1));
    // Twenty delays would take 600 ms; a pulled card answers at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(FaultyDevice, PassesTheDeviceUnderneathThrough)
{
    auto inner = std::make_shared<MemoryDevice>(NumberedCard(), "FAT32");
    // The second argument sets the card's own sector size, so the failing sectors and the request
    // counts go by 4096 bytes, not by the 512 of the numbered fill.
    FaultyDevice card(inner, 4096);
    card.FailSectors(1); // bytes 4096-8191
    EXPECT_EQ(card.FileSystemName(), "FAT32");
    EXPECT_EQ(card.SizeBytes(), CardSectors * Sector);
    EXPECT_EQ(card.SectorSize(), 4096u);
    std::uint8_t byte = 0;
    EXPECT_TRUE(card.ReadAt(4095, &byte, 1));
    EXPECT_FALSE(card.ReadAt(8191, &byte, 1));
    EXPECT_TRUE(card.ReadAt(8192, &byte, 1));
    // Byte 8192 begins sector 2 of 4096 bytes, but the fill was numbered by 512: 8192 / 512 = 16.
    EXPECT_EQ(byte, 16);
    EXPECT_EQ(card.RequestsAt(1), 1u);
    EXPECT_EQ(card.RequestsAt(2), 1u);
}

// Requests from several threads at once are each counted, and each reads its own bytes.
TEST(FaultyDevice, CountsRequestsFromSeveralThreads)
{
    FaultyDevice card(NumberedCard());
    card.FailSectors(63);
    constexpr int Threads = 4;
    constexpr int Rounds = 512;
    // The threads only add to this count; it is checked once, after all of them have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < Threads; ++t)
        readers.emplace_back([&card, &wrong, t] {
            for (int i = 0; i < Rounds; ++i) {
                // Thread t starts its pairs at sectors t * 8 to t * 8 + 7, so the highest sector
                // read is 32, well away from the failing 63.
                const std::uint64_t sector = static_cast<std::uint64_t>(t * 8 + i % 8);
                std::vector<std::uint8_t> bytes;
                if (!Read(card, sector, 2, &bytes) || bytes[0] != sector || bytes[Sector] != sector + 1)
                    ++wrong;
                // Must fail each time, because the pair includes sector 63.
                if (Read(card, 62, 2))
                    ++wrong;
            }
        });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(card.Requests(), 2u * Threads * Rounds);
    EXPECT_EQ(card.FailedRequests(), std::uint64_t{Threads} * Rounds);
    EXPECT_EQ(card.BytesServed(), std::uint64_t{Threads} * Rounds * 2 * Sector);
    EXPECT_EQ(card.RequestsAt(63), std::uint64_t{Threads} * Rounds);
    // Only thread 0 reaches sector 0, and only when i % 8 is 0: 512 / 8 = 64 times.
    EXPECT_EQ(card.RequestsAt(0), std::uint64_t{Rounds} / 8);
    // Sector 1 is in two of the pairs, 0-1 and 1-2, hence twice as many: 128.
    EXPECT_EQ(card.RequestsAt(1), 2u * Rounds / 8);
}

} // namespace
} // namespace vellimar
