// A file's time as a card keeps it: a date and a time of day, and the offset from UTC where the
// card records one. Without an offset the time is the local time of the camera or computer that
// wrote it, and it is read as local time.
#pragma once

#include <cstdint>
#include <optional>

namespace vellimar {

struct Timestamp {
    int Year = 0;
    int Month = 0;  // 1 to 12
    int Day = 0;    // 1 to 31
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
    std::optional<int> UtcOffsetMinutes; // east of UTC positive; none: local time
};

inline bool operator==(const Timestamp& a, const Timestamp& b)
{
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute &&
           a.Second == b.Second && a.Millisecond == b.Millisecond && a.UtcOffsetMinutes == b.UtcOffsetMinutes;
}

// Whether the fields name a moment of the calendar: a month of 1 to 12, a day inside that month
// (29 February in leap years only), a time of day, an offset of at most 14 hours.
bool IsValidTimestamp(const Timestamp& time);

// Seconds since 1970-01-01 00:00 UTC of a time with its UTC offset (fields taken as local to that
// offset); a time without an offset is taken as UTC.
std::int64_t UtcSeconds(const Timestamp& time);

// The packed date and time FAT and exFAT store: the date holds the year less 1980 in bits 9 to 15,
// the month in bits 5 to 8 and the day in bits 0 to 4; the time the hours in bits 11 to 15, the
// minutes in bits 5 to 10 and two-second units in bits 0 to 4. `tenMilliseconds` (0 to 199) adds
// the finer count exFAT keeps. Nothing when the fields name no moment (a zero date, month 13,
// 30 February, 25 o'clock).
std::optional<Timestamp> PackedTimestamp(std::uint16_t date, std::uint16_t time, std::uint8_t tenMilliseconds = 0);

} // namespace vellimar
