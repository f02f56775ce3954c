// Times a card keeps for its files: the packed FAT and exFAT fields, the exFAT UTC offset, and the
// time a restored file is given.
#include "filesystems/exfat/ExFatEntries.h"
#include "output/FileOps.h"
#include "volume/Timestamp.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vellimar {
namespace {

// Years since 1980 take the top seven bits, the month four and the day five: 14 July 2019 is 39 <<
// 9 | 7 << 5 | 14 = 20206. Nothing is checked, so a date that does not exist can be packed too.
std::uint16_t PackDate(int year, int month, int day)
{
    return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}

// Seconds are kept in units of two, so an odd second is lost here and has to come from the 10 ms
// count. 10:23:46 packs to 10 << 11 | 23 << 5 | 23 = 21239.
std::uint16_t PackTime(int hour, int minute, int second)
{
    return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

struct PackedCase {
    const char* name;
    std::uint16_t date;
    std::uint16_t time;
    // Counts of 10 ms on top of the two-second unit, so values from 100 up carry into the next
    // second.
    std::uint8_t tenMs;
    bool valid;
    Timestamp expected;
};

class PackedTimes : public ::testing::TestWithParam<PackedCase> {};

TEST_P(PackedTimes, DecodeToTheMomentOrToNothing)
{
    const PackedCase& row = GetParam();
    const std::optional<Timestamp> time = PackedTimestamp(row.date, row.time, row.tenMs);
    // Stops the test on a mismatch, so the optional is dereferenced below only when it holds a
    // time.
    ASSERT_EQ(time.has_value(), row.valid);
    if (row.valid) {
        EXPECT_EQ(*time, row.expected);
    }
}

// The bad values fit their bit fields and so must be caught by range: hours have five bits and can
// hold 25, and 30 two-second units make 60 seconds. In the carry case, 46 s plus 150 times 10 ms
// is 47.5 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackedTimes,
    ::testing::Values(
        PackedCase{"TwoSecondUnits", PackDate(2019, 7, 14), PackTime(10, 23, 46), 0, true, {2019, 7, 14, 10, 23, 46, 0, {}}},
        PackedCase{"TenMillisecondsAddASecondAndMore", PackDate(2019, 7, 14), PackTime(10, 23, 46), 150, true,
                   {2019, 7, 14, 10, 23, 47, 500, {}}},
        PackedCase{"FirstDayOfTheEpoch", PackDate(1980, 1, 1), 0, 0, true, {1980, 1, 1, 0, 0, 0, 0, {}}},
        PackedCase{"LeapDay", PackDate(2020, 2, 29), PackTime(23, 59, 58), 0, true, {2020, 2, 29, 23, 59, 58, 0, {}}},
        PackedCase{"NoLeapDayIn2021", PackDate(2021, 2, 29), 0, 0, false, {}},
        PackedCase{"ZeroDate", 0, PackTime(12, 0, 0), 0, false, {}},
        PackedCase{"MonthThirteen", static_cast<std::uint16_t>(40 << 9 | 13 << 5 | 1), 0, 0, false, {}},
        PackedCase{"HourTwentyFive", PackDate(2019, 7, 14), static_cast<std::uint16_t>(25 << 11), 0, false, {}},
        PackedCase{"SecondSixty", PackDate(2019, 7, 14), static_cast<std::uint16_t>(30), 0, false, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Timestamp, UtcSecondsCountFromTheEpochAtTheOffset)
{
    EXPECT_EQ(UtcSeconds({1970, 1, 1, 0, 0, 0, 0, 0}), 0);
    // The span takes in 29 February 2000, a leap day although the year is divisible by 100: 11017
    // days of 86400 seconds.
    EXPECT_EQ(UtcSeconds({2000, 3, 1, 0, 0, 0, 0, 0}), 951868800);
    EXPECT_EQ(UtcSeconds({2019, 7, 14, 12, 0, 0, 0, 120}), 1563098400);  // 10:00 UTC
    EXPECT_EQ(UtcSeconds({2019, 7, 14, 5, 0, 0, 0, -300}), 1563098400);  // the same moment at UTC-5
}

// A File entry with a packed modification time, its 10 ms count and its offset byte.
std::array<std::uint8_t, 32> FileEntry(std::uint8_t tenMs, std::uint8_t offset)
{
    std::array<std::uint8_t, 32> e{};
    e[0] = exfat::TypeFile;
    // The date is the upper half and the time the lower half of one 32-bit field, stored lowest
    // byte first.
    const std::uint32_t packed = std::uint32_t{PackDate(2024, 12, 31)} << 16 | PackTime(23, 30, 10);
    for (int i = 0; i < 4; ++i)
        e[exfat::FileLastModified + std::size_t(i)] = static_cast<std::uint8_t>(packed >> (8 * i));
    e[exfat::FileLastModified10ms] = tenMs;
    e[exfat::FileLastModifiedUtcOffset] = offset;
    return e;
}

TEST(ExFatTimes, CarryTheirUtcOffsetWhereItIsMarkedValid)
{
    // +2:00 is eight quarter hours; -5:00 is -20, seven bits of two's complement.
    EXPECT_EQ(exfat::LastModified(FileEntry(0, 0x80 | 8).data()),
              (Timestamp{2024, 12, 31, 23, 30, 10, 0, 120}));
    // 199 counts add 1.99 s to second 10, giving 11.990. The low seven bits, 0x6C, are 108 - 128 =
    // -20 quarter hours, or -300 minutes.
    EXPECT_EQ(exfat::LastModified(FileEntry(199, 0x80 | (0x80 - 20)).data()),
              (Timestamp{2024, 12, 31, 23, 30, 11, 990, -300}));
    // Without the valid bit the offset byte says nothing: local time.
    EXPECT_EQ(exfat::LastModified(FileEntry(0, 8).data()), (Timestamp{2024, 12, 31, 23, 30, 10, 0, {}}));
}

// Gives each test a file of its own and puts TZ back afterwards, since the time zone belongs to
// the whole process and would leak into later tests.
class RestoredFileTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = std::filesystem::temp_directory_path() /
                ("vellimar-time-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The temporary stream closes at the end of this statement, so no late write can change
        // the file's time after a test has set it.
        std::ofstream(file_) << "photo";
        const char* tz = std::getenv("TZ");
        // Copied into a string because a later setenv may invalidate the pointer getenv returned.
        oldTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override
    {
        std::filesystem::remove(file_);
        if (oldTz_)
            ::setenv("TZ", oldTz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    struct stat Stat() const
    {
        struct stat st {};
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_EQ(::stat(file_.c_str(), &st), 0);
        return st;
    }
    std::filesystem::path file_;
    std::optional<std::string> oldTz_;
};

TEST_F(RestoredFileTime, AtItsUtcOffset)
{
    ASSERT_EQ(fileops::SetModifiedTime(file_, {2019, 7, 14, 12, 0, 0, 250, 120}), 0);
    const struct stat st = Stat();
    EXPECT_EQ(st.st_mtim.tv_sec, 1563098400);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
}

TEST_F(RestoredFileTime, WithoutAnOffsetInLocalTimeWithItsDaylightSaving)
{
    // New York: summer time in July (UTC-4), standard time in January (UTC-5).
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    ASSERT_EQ(fileops::SetModifiedTime(file_, {2019, 7, 14, 10, 23, 46, 0, {}}), 0);
    // The expected moments name the offset outright: 10:23:46 is 14:23:46 UTC in July and 15:23:46
    // UTC in January, so one fixed offset for both would fail.
    EXPECT_EQ(Stat().st_mtim.tv_sec, UtcSeconds({2019, 7, 14, 10, 23, 46, 0, -240}));
    ASSERT_EQ(fileops::SetModifiedTime(file_, {2019, 1, 14, 10, 23, 46, 0, {}}), 0);
    EXPECT_EQ(Stat().st_mtim.tv_sec, UtcSeconds({2019, 1, 14, 10, 23, 46, 0, -300}));
}

TEST_F(RestoredFileTime, NoMomentLeavesTheFileAlone)
{
    const struct stat before = Stat();
    // Cleared first, so that an EINVAL left by an earlier call cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(fileops::SetModifiedTime(file_, {2021, 2, 29, 0, 0, 0, 0, {}}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Stat().st_mtim.tv_sec, before.st_mtim.tv_sec);
}

} // namespace
} // namespace vellimar
