// The run's memory of a failing card: spans of bad sectors, their tries, its bound, the card gone.
#include "volume/ReadFaults.h"

#include <gtest/gtest.h>

namespace vellimar {
namespace {

using Spans = std::vector<SectorSpan>;

// A span joins its neighbour only when both were tried equally often: sectors 9 to 12, marked by
// three calls with two tries each, become {9, 4}.
TEST(ReadFaults, NeighboursAskedAlikeAreOneSpanAndAGoodSectorCutsOne)
{
    ReadFaults f;
    f.MarkBad(10, 1, 2);
    f.MarkBad(11, 2, 2);
    f.MarkBad(9, 1, 2);
    f.MarkBad(20, 1, 1);
    EXPECT_EQ(f.BadSpans(), (Spans{{9, 4}, {20, 1}}));
    EXPECT_EQ(f.BadCount(), 5u);
    EXPECT_TRUE(f.IsBad(9));
    EXPECT_TRUE(f.IsBad(12));
    EXPECT_FALSE(f.IsBad(13));
    // The second argument is a count, so the first range is 13 to 19 and the second reaches the
    // bad sector 20.
    EXPECT_FALSE(f.AnyBad(13, 7));
    EXPECT_TRUE(f.AnyBad(13, 8));
    EXPECT_EQ(f.FirstBad(0, 100), std::optional<std::uint64_t>(9));
    EXPECT_EQ(f.NextNotBad(10), 13u);
    EXPECT_EQ(f.NextNotBad(13), 13u);

    f.MarkGood(10, 1); // a weak sector that read at last
    // Clearing one sector out of 9 to 12 leaves 9 and {11, 2}, and what is left keeps its two
    // tries.
    EXPECT_EQ(f.BadSpans(), (Spans{{9, 1}, {11, 2}, {20, 1}}));
    EXPECT_EQ(f.BadCount(), 4u);
    EXPECT_EQ(f.Tries(11), 2);
    f.MarkBad(11, 1, 3); // asked again: its own span, the rest keeps its tries
    EXPECT_EQ(f.Tries(11), 3);
    EXPECT_EQ(f.Tries(12), 2);
    EXPECT_EQ(f.BadCount(), 4u);
    EXPECT_EQ(f.BadSpans(), (Spans{{9, 1}, {11, 2}, {20, 1}})) << "touching spans are listed as one";
    EXPECT_EQ(f.NextNotBad(11), 13u) << "past touching spans of different tries";
}

TEST(ReadFaults, MillionsOfScatteredBadSectorsKeepABoundedMemory)
{
    ReadFaults f;
    constexpr std::uint64_t Bad = 1'000'000;
    for (std::uint64_t i = 0; i < Bad; ++i)
        f.MarkBad(i * 3, 1, 1); // every third sector: no two touch
    // No two marks touch, so the bound can only be kept by joining spans across good sectors. The
    // count may then exceed a million, but no bad sector may drop out.
    const Spans spans = f.BadSpans();
    EXPECT_LE(spans.size(), ReadFaults::MaxSpans);
    EXPECT_GE(f.BadCount(), Bad) << "every bad sector is still counted bad";
    for (std::uint64_t i = 0; i < Bad; i += 9973)
        EXPECT_TRUE(f.IsBad(i * 3)) << i;
}

TEST(ReadFaults, AFailedReadNotNarrowedYetFailsAnyReadOverIt)
{
    ReadFaults f;
    f.NoteFailedRange(100, 16);
    // A failed range counts against a read only when the read covers it whole: 90 to 129 takes in
    // 100 to 115, while 101 to 116 misses sector 100.
    EXPECT_TRUE(f.HoldsFailedRange(90, 40));
    EXPECT_TRUE(f.HoldsFailedRange(100, 16));
    EXPECT_FALSE(f.HoldsFailedRange(101, 16)) << "part of it may read";
    EXPECT_EQ(f.PriorFailures(105), 1);
    EXPECT_EQ(f.PriorFailures(116), 0);
    f.ForgetFailedRanges(96, 32);
    EXPECT_FALSE(f.HoldsFailedRange(90, 40));
}

struct GoneCase {
    const char* name;
    int failures;      // failed requests in a row
    int secondsEach;   // time each takes
    bool goodBetween;  // a good read after each half
    bool gone;
};

class CardGoneRule : public ::testing::TestWithParam<GoneCase> {};

// The clock moves after each note, so failure i is noted at i times secondsEach: 17 failures 2 s
// apart span 32 s and mean a card gone, 15 span 28 s and do not. A single failure spans no time,
// however far the clock runs on after it.
TEST_P(CardGoneRule, ALongRunOfFailuresWithoutAGoodReadIsACardGone)
{
    const GoneCase c = GetParam();
    ReadFaults f;
    ReadFaults::Clock::time_point now{};
    // The clock reads the local now by reference, so the loop moves time without waiting.
    f.SetClock([&] { return now; });
    for (int i = 0; i < c.failures; ++i) {
        // The good read ends the run of failures, so neither half reaches the count, though
        // FailedRequests still adds up both.
        if (c.goodBetween && i == c.failures / 2)
            f.NoteRequest(true);
        f.NoteRequest(false);
        now += std::chrono::seconds(c.secondsEach);
    }
    EXPECT_EQ(f.CardGone(), c.gone);
    EXPECT_EQ(f.GoneCause(), c.gone ? CardGoneCause::Failures : CardGoneCause::None);
    EXPECT_EQ(f.FailedRequests(), static_cast<std::uint64_t>(c.failures));
    f.Clear();
    EXPECT_FALSE(f.CardGone()) << "a new run";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CardGoneRule,
    ::testing::Values(GoneCase{"fast_failures_below_the_count", ReadFaults::GoneAfterFailures - 1, 0, false, false},
                      GoneCase{"fast_failures_at_the_count", ReadFaults::GoneAfterFailures, 0, false, true},
                      GoneCase{"a_good_read_between", ReadFaults::GoneAfterFailures + 10, 0, true, false},
                      GoneCase{"slow_failures_for_the_time", 17, 2, false, true},
                      GoneCase{"slow_failures_short_of_the_time", 15, 2, false, false},
                      GoneCase{"one_very_slow_failure", 1, 60, false, false}),
    [](const ::testing::TestParamInfo<GoneCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace vellimar
