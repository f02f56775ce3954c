// The volume's reads of a failing card: what can be read of a range is read, each bad sector is asked
// as seldom as can be and never again once known, and a card that is gone is not asked at all.
#include "filesystems/Volume.h"
#include "tests/fixtures/FaultyDevice.h"

#include <gtest/gtest.h>

namespace vellimar {
namespace {

using testing::FaultyDevice;
using Spans = std::vector<SectorSpan>;

// Signed, as the volume's geometry and byte counts are, while sector numbers and the card's size
// are unsigned; hence the casts where the two meet.
constexpr std::int64_t Sector = 512;
constexpr std::uint64_t CardSectors = 4096;

// Each sector holds its own number (low byte) in every byte.
std::vector<std::uint8_t> NumberedCard()
{
    std::vector<std::uint8_t> card(CardSectors * Sector);
    // Sector 300 holds 300 mod 256 = 44 in each of its 512 bytes, so data put in the wrong place
    // of a buffer shows.
    for (std::size_t i = 0; i < card.size(); ++i)
        card[i] = static_cast<std::uint8_t>(i / Sector);
    return card;
}

struct FailingCard {
    // Shared with the volume, so that a test can set faults and count requests while the volume
    // reads. It stands before `volume`, which is built from it.
    std::shared_ptr<FaultyDevice> device = std::make_shared<FaultyDevice>(NumberedCard());
    Volume volume{device};
    FailingCard()
    {
        // Set by hand instead of by opening the card: no request is spent before a test starts
        // counting.
        volume.Geometry.SectorSize = Sector;
        volume.Geometry.TotalSectors = static_cast<std::int64_t>(CardSectors);
    }
    // ReadAround of sectors [first, first + count); checks every byte read against the card.
    Spans Around(std::uint64_t first, std::uint64_t count)
    {
        // Filled with 0xEE so that the zeros expected in a lost sector must have been written by
        // the read, not left over from the buffer.
        std::vector<std::uint8_t> bytes(count * Sector, 0xEE);
        Spans unread;
        const bool whole = volume.ReadAround(first, bytes.data(), static_cast<std::int64_t>(bytes.size()), &unread);
        // The result is true exactly when no span is reported lost.
        EXPECT_EQ(whole, unread.empty());
        for (std::uint64_t s = 0; s < count; ++s) {
            const bool lost = std::any_of(unread.begin(), unread.end(), [&](const SectorSpan& u) {
                return first + s >= u.First && first + s < u.End();
            });
            for (std::int64_t b = 0; b < Sector; ++b)
                if (bytes[s * Sector + b] != (lost ? 0 : static_cast<std::uint8_t>(first + s)))
                    ADD_FAILURE() << "sector " << first + s << " byte " << b << (lost ? " not left zero" : " wrong");
        }
        return unread;
    }
};

// One read of a fresh card. `unread` and `mostRequests` are compared for equality, so a case fails
// on fewer requests too.
struct AroundCase {
    const char* name;
    std::uint64_t first; // the range read
    std::uint64_t count;
    Spans failing;       // the card's failing sectors
    Spans unread;        // what the read reports lost
    std::uint64_t mostRequests; // the most requests any failing sector got
};

// Found by GoogleTest through the argument's type; a failing case is then printed by its name.
void PrintTo(const AroundCase& c, std::ostream* os) { *os << c.name; }

class ReadAroundFaults : public ::testing::TestWithParam<AroundCase> {};

TEST_P(ReadAroundFaults, LosesOnlyTheFailingSectorsAskingEachAtMostThrice)
{
    const AroundCase& c = GetParam();
    FailingCard card;
    for (const SectorSpan& f : c.failing)
        card.device->FailSectors(f.First, f.Count);
    EXPECT_EQ(card.Around(c.first, c.count), c.unread);
    EXPECT_EQ(card.device->MostRequestsAtBadSector(), c.mostRequests);
    // A sector reported lost must also be remembered as bad, since the second read below relies on
    // it to pass over the sector.
    for (const SectorSpan& u : c.unread)
        for (std::uint64_t s = u.First; s < u.End(); ++s)
            EXPECT_TRUE(card.volume.Faults().IsBad(s)) << s;

    // Read again: the known bad sectors are not asked, the rest is read whole around them.
    const std::uint64_t before = card.device->RequestsAtBadSectors();
    const std::uint64_t requests = card.device->Requests();
    EXPECT_EQ(card.Around(c.first, c.count), c.unread);
    EXPECT_EQ(card.device->RequestsAtBadSectors(), before) << "a known bad sector was asked again";
    // n lost spans cut a range into at most n + 1 readable runs. With sector 3000 lost out of
    // 4096, the runs are 0-2999 and 3001-4095: two requests.
    EXPECT_LE(card.device->Requests() - requests, c.unread.size() + 1) << "one request per run between them";
}

// A bad sector usually costs two requests, one for a range holding it and one narrowed to it. A
// range of a single sector needs no narrowing and costs one; the 4096-sector range costs three.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReadAroundFaults,
    ::testing::Values(AroundCase{"all_good", 10, 32, {}, {}, 0},
                      AroundCase{"one_bad_in_a_short_read", 10, 32, {{20, 1}}, {{20, 1}}, 2},
                      AroundCase{"bad_first_and_last", 10, 32, {{10, 1}, {41, 1}}, {{10, 1}, {41, 1}}, 2},
                      AroundCase{"a_bad_stretch", 10, 32, {{14, 3}}, {{14, 3}}, 2},
                      AroundCase{"scattered_in_a_window", 0, 2048, {{5, 1}, {64, 2}, {700, 1}, {2047, 1}},
                                 {{5, 1}, {64, 2}, {700, 1}, {2047, 1}}, 2},
                      AroundCase{"one_bad_in_a_long_read", 0, 4096, {{3000, 1}}, {{3000, 1}}, 3},
                      // Past 8 failures in a row the rest of the stretch is not asked.
                      AroundCase{"a_long_bad_stretch", 0, 64, {{10, 30}}, {{10, 30}}, 2},
                      AroundCase{"a_single_sector", 7, 1, {{7, 1}}, {{7, 1}}, 1}),
    [](const ::testing::TestParamInfo<AroundCase>& p) { return std::string(p.param.name); });

TEST(ReadSectorsFaults, AReadOverAKnownBadSectorOrAFailedReadFailsWithoutARequest)
{
    FailingCard card;
    card.device->FailSectors(50);
    std::vector<std::uint8_t> bytes(32 * Sector);
    // Sectors 40-55 go out as one request, whose failure does not tell which of the 16 is bad.
    EXPECT_FALSE(card.volume.ReadSectors(40, bytes.data(), 16 * Sector));
    EXPECT_EQ(card.device->Requests(), 1u);
    EXPECT_FALSE(card.volume.ReadSectors(40, bytes.data(), 16 * Sector)) << "the same read again";
    EXPECT_FALSE(card.volume.ReadSectors(30, bytes.data(), 32 * Sector)) << "a read over it";
    EXPECT_EQ(card.device->Requests(), 1u);
    // Sectors 41-48 lie inside the failed range but do not cover all of it, so the failure proves
    // nothing about them and they are asked.
    EXPECT_TRUE(card.volume.ReadSectors(41, bytes.data(), 8 * Sector)) << "a part of it may read";

    // Narrowed where it is needed: the failed read is not asked whole again.
    EXPECT_EQ(card.Around(40, 16), (Spans{{50, 1}}));
    // Once within 40-55, once when narrowed; the refused reads between added nothing.
    EXPECT_EQ(card.device->RequestsAt(50), 2u);
    EXPECT_FALSE(card.volume.ReadSectors(50, bytes.data(), Sector));
    EXPECT_FALSE(card.volume.ReadSectors(49, bytes.data(), 2 * Sector));
    EXPECT_EQ(card.device->RequestsAt(50), 2u);
    EXPECT_EQ(card.volume.Faults().Tries(50), 2);
    // Three failed before the narrowing, one is the read around sector 50, and two came after it.
    EXPECT_EQ(card.volume.FailedReads, 6) << "each read that failed, asked or not";
}

TEST(ReadAroundFaults, AWeakSectorThatReadsOnItsSecondTryIsRead)
{
    FailingCard card;
    card.device->WeakSectors(20, 1, 2);
    // Sector 20 fails with the whole range and reads when asked again, so one failure within a
    // longer read must not mark it bad.
    EXPECT_EQ(card.Around(10, 32), Spans{});
    EXPECT_EQ(card.volume.Faults().BadCount(), 0u);
    EXPECT_EQ(card.device->RequestsAt(20), 2u);
}

TEST(ReadAroundFaults, ACardGoneIsNotAskedAgain)
{
    FailingCard card;
    card.device->FailSectors(0, CardSectors); // every request fails, fast
    // Stops once the card counts as gone. The range in which that happens is still reported lost
    // whole, its unasked sectors included.
    for (std::uint64_t at = 0; at < CardSectors && !card.volume.Faults().CardGone(); at += 64)
        EXPECT_EQ(card.Around(at, 64), (Spans{{at, 64}}));
    EXPECT_TRUE(card.volume.Faults().CardGone());
    EXPECT_EQ(card.volume.Faults().GoneCause(), CardGoneCause::Failures);
    EXPECT_EQ(card.volume.Faults().BadCount(), 0u) << "sectors that failed as the card went are not called bad";
    // Equality shows that requests stop at the limit itself, even in the middle of a range.
    EXPECT_EQ(card.device->Requests(), static_cast<std::uint64_t>(ReadFaults::GoneAfterFailures));
    std::vector<std::uint8_t> bytes(Sector);
    EXPECT_FALSE(card.volume.ReadSectors(600, bytes.data(), Sector));
    EXPECT_EQ(card.device->Requests(), static_cast<std::uint64_t>(ReadFaults::GoneAfterFailures));
}

TEST(ReadAroundFaults, ACardPulledIsGoneAtItsFirstFailedRequest)
{
    FailingCard card;
    // The first 64 sectors fit within the 100; the next 64 would reach 128, so their single
    // request fails and all of 64-127 is lost.
    card.device->GoneAfterBytes(100 * Sector);
    EXPECT_EQ(card.Around(0, 64), Spans{});
    EXPECT_EQ(card.Around(64, 64), (Spans{{64, 64}}));
    EXPECT_EQ(card.volume.Faults().GoneCause(), CardGoneCause::NoMedium);
    EXPECT_EQ(card.device->RequestsWhileGone(), 0u) << "the request that met the pull was the last";
    EXPECT_EQ(card.volume.Faults().BadCount(), 0u) << "a pulled card's sectors are not bad, only not read";
}

TEST(ReadFaultsGeometry, WhatWasLearntInOneSectorSizeIsNotTakenForAnother)
{
    FailingCard card;
    card.device->FailSectors(8);
    std::vector<std::uint8_t> bytes(4096);
    // A failed request for one sector names the culprit, so it is marked bad at once.
    EXPECT_FALSE(card.volume.ReadSectors(8, bytes.data(), Sector));
    EXPECT_TRUE(card.volume.Faults().IsBad(8));
    // Sector 8 began at byte 4096; in the new size it begins at byte 32768, so the old mark would
    // refuse a good sector.
    card.volume.Geometry.SectorSize = 4096;
    card.volume.Geometry.TotalSectors = static_cast<std::int64_t>(CardSectors / 8);
    EXPECT_TRUE(card.volume.ReadSectors(8, bytes.data(), 4096)) << "sector 8 of 4096 bytes is sectors 64-71";
    EXPECT_FALSE(card.volume.Faults().IsBad(8));
}

} // namespace
} // namespace vellimar
