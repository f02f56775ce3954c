/*
 * Checks calendar times, converts them to seconds since 1970 and unpacks the two 16-bit words of a
 * FAT time. Unpacking returns only what passes the validity check; the conversion to seconds makes
 * no check, so its caller must pass valid fields. No state is kept between calls.
 */
#include "volume/Timestamp.h"

namespace vellimar {

namespace {

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month)
{
    static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : Days[month - 1];
}

} // namespace

bool IsValidTimestamp(const Timestamp& time)
{
    // The month is tested first because DaysInMonth indexes its table with month - 1.
    if (time.Month < 1 || time.Month > 12 || time.Day < 1 || time.Day > DaysInMonth(time.Year, time.Month))
        return false;
    if (time.Hour < 0 || time.Hour > 23 || time.Minute < 0 || time.Minute > 59 || time.Second < 0 ||
        time.Second > 59 || time.Millisecond < 0 || time.Millisecond > 999)
        return false;
    return !time.UtcOffsetMinutes || (*time.UtcOffsetMinutes >= -14 * 60 && *time.UtcOffsetMinutes <= 14 * 60);
}

std::int64_t UtcSeconds(const Timestamp& time)
{
    // Days from the civil date (proleptic Gregorian), counted from 1 March so that leap days come last.
    const std::int64_t y = time.Year - (time.Month <= 2 ? 1 : 0);
    // Division rounds toward zero, so negative years are shifted first: -1 gives era -1 and
    // yearOfEra 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t monthFromMarch = time.Month > 2 ? time.Month - 3 : time.Month + 9;
    // With March as 0, April gives (153 + 2) / 5 = 31, the days before 1 April.
    const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + time.Day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 1970-01-01 gives 4 * 146097 + 135080 = 719468, hence day 0.
    const std::int64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + time.Hour * 3600 + time.Minute * 60 + time.Second - time.UtcOffsetMinutes.value_or(0) * 60;
}

std::optional<Timestamp> PackedTimestamp(std::uint16_t date, std::uint16_t time, std::uint8_t tenMilliseconds)
{
    Timestamp t;
    t.Year = 1980 + (date >> 9);
    t.Month = (date >> 5) & 0x0F;
    t.Day = date & 0x1F;
    t.Hour = time >> 11;
    t.Minute = (time >> 5) & 0x3F;
    // The finer count runs to 199: up to one more second on top of the two-second units.
    const int tens = tenMilliseconds <= 199 ? tenMilliseconds : 0;
    // Units of 29 with a count of 199 give 59 s and 990 ms; units of 30 give 60 and are refused
    // below.
    t.Second = (time & 0x1F) * 2 + tens / 100;
    t.Millisecond = (tens % 100) * 10;
    if (!IsValidTimestamp(t))
        return std::nullopt;
    return t;
}

} // namespace vellimar
