// The judging budget: one room for everything decoded at once, stated before a decode starts; a
// photo whose need is beyond it, or whose scans are too many, is never decoded.
#include "formats/Format.h"
#include "formats/JudgeBudget.h"
#include "formats/jpeg/JpegCodec.h"
#include "formats/jpeg/PhotoJudge.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vellimar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::EncodeTestJpeg;
using testing::JpegCoding;

// The pattern fills 64 pixels, 192 bytes, of each row whatever side is, so side must not be below
// 64.
Bytes Coded(JpegCoding coding, int side = 64)
{
    return EncodeTestJpeg(side, side, 90, true, 0, {}, [](int y, std::uint8_t* row) {
        for (int x = 0; x < 64 * 3; ++x)
            row[x] = static_cast<std::uint8_t>(x * 3 + y * 5);
    }, coding);
}

TEST(JudgeBudget, ARoomWaitsUntilTheOthersLeaveRoomAndOneBeyondTheBudgetIsRefused)
{
    // One such room fits the budget, but two need one and a half times as much, so the second Take
    // has to wait.
    const std::uint64_t most = JudgingBudgetBytes * 3 / 4;
    JudgeRoom first;
    ASSERT_TRUE(first.Take(most));
    std::atomic<bool> taken{false};
    std::thread second([&] {
        JudgeRoom room;
        EXPECT_TRUE(room.Take(most));
        taken = true;
    });
    // Gives the thread time to reach Take. A slow start can't fail the check, since taken is then
    // still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(taken.load()) << "two rooms of three quarters each are never held at once";
    // A refused resize must leave the room as it was, at its old size.
    EXPECT_FALSE(first.TryResize(JudgingBudgetBytes + 1));
    EXPECT_EQ(first.Held(), most);
    // Must come before join: the thread waits in Take for these bytes, and joining first would
    // never return.
    first.Release();
    second.join();
    EXPECT_TRUE(taken.load());

    JudgeRoom beyond;
    EXPECT_FALSE(beyond.Take(JudgingBudgetBytes + 1));
    EXPECT_EQ(beyond.Held(), 0u);
    // The thread's room was never released by hand, so its destructor must have given the bytes
    // back.
    EXPECT_EQ(JudgingBytesHeld(), 0u);
}

struct BoundCase {
    const char* Name;
    Bytes Photo;
    bool NotChecked;
    const char* Problem;
};

TEST(JudgeBudget, APhotoBeyondTheBoundsIsPartialAndNeverDecoded)
{
    // Only the claimed size is changed in the first case; the coded data is still that of a 64 x
    // 64 photo. The last case shows that progressive coding alone is not refused.
    const std::vector<BoundCase> cases = {
        {"progressive, claims 16384 x 16384", testing::WithClaimedSize(Coded(JpegCoding::Progressive), 16384, 16384), true,
         TooLargeToCheck},
        {"316 scans", Coded(JpegCoding::ManyScans), true, TooManyScans},
        {"progressive in 10 scans", Coded(JpegCoding::Progressive), false, ""},
    };
    for (const BoundCase& c : cases) {
        Bitmap thumb;
        const PhotoJudgement j = JudgePhoto(c.Photo.data(), c.Photo.size(), &thumb);
        EXPECT_EQ(j.NotChecked, c.NotChecked) << c.Name;
        EXPECT_EQ(j.FirstProblem, c.Problem) << c.Name;
        EXPECT_EQ(j.Verdict, c.NotChecked ? PhotoVerdict::Partial : PhotoVerdict::Clean) << c.Name;
        EXPECT_EQ(thumb.Empty(), c.NotChecked) << c.Name;
        // Reading through a source must reach the same answer as judging from memory.
        MemorySource source(c.Photo.data(), c.Photo.size());
        EXPECT_EQ(JudgePhotoFrom(source).NotChecked, c.NotChecked) << c.Name;

        JpegCodec codec;
        Bitmap full;
        EXPECT_EQ(codec.DecodeMemory(c.Photo.data(), c.Photo.size(), full), !c.NotChecked) << c.Name;
        EXPECT_EQ(JudgingBytesHeld(), 0u) << c.Name;
    }
}

TEST(JudgeBudget, AFullSizeDecodeKeepsItsRoomWhereAskedAndAnEncodeStopsAtItsBound)
{
    const Bytes photo = Coded(JpegCoding::Baseline420, 64);
    JpegCodec codec;
    Bitmap full;
    JudgeRoom kept;
    ASSERT_TRUE(codec.DecodeMemory(photo.data(), photo.size(), full, nullptr, &kept));
    // The room passed in outlives the decode and holds just the pixels, 64 * 64 * 3 = 12288 bytes,
    // until the caller releases it.
    EXPECT_EQ(kept.Held(), full.Rgb.size());
    EXPECT_EQ(JudgingBytesHeld(), full.Rgb.size());
    kept.Release();
    Bytes encoded;
    EXPECT_TRUE(codec.Encode(full, encoded, 4 * photo.size()));
    EXPECT_FALSE(encoded.empty());

    const Bytes huge = testing::WithClaimedSize(photo, 16384, 16384); // 768 MiB of pixels
    EXPECT_FALSE(codec.DecodeMemory(huge.data(), huge.size(), full));
    EXPECT_TRUE(codec.TooLarge());

    // Flat grey codes very small, yet its 4096 x 4096 pixels still make 262144 luma blocks of 8 x
    // 8, too many for a bound of four times a 64 x 64 photo.
    Bitmap grey{4096, 4096, Bytes(std::size_t{4096} * 4096 * 3, 128)};
    EXPECT_FALSE(codec.Encode(grey, encoded, 4 * photo.size()));
    EXPECT_TRUE(codec.TooLarge());
    // The bytes of the earlier encode must be gone too, so no partial or stale photo is left.
    EXPECT_TRUE(encoded.empty());
    EXPECT_EQ(JudgingBytesHeld(), 0u);
}

} // namespace
} // namespace vellimar
