// Dates and times of day without the C library's time conversions where
// they can be done without them.
//
// gmtime_r, localtime_r, mktime and strftime take the C library's time-zone
// lock, which no fork handler frees: a child forked while another thread was
// inside one would wait on it for ever at its next. UTC is plain calendar
// arithmetic; local time needs the C library's zone rules, so its conversion
// runs under a lock that the library's fork handlers take.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace norvex {

// A point in UTC, broken down as the proleptic Gregorian calendar has it.
struct UtcFields {
    int64_t nYear;      // 1970, 0, -1, ...
    unsigned uMonth;    // 1-12
    unsigned uDay;      // 1-31
    unsigned uHour;     // 0-23
    unsigned uMinute;   // 0-59
    unsigned uSecond;   // 0-59
    unsigned uWeekday;  // 0 (Sunday) - 6
};

// nSeconds since 1970-01-01 00:00:00 UTC (negative before), for years
// -32767 to 32767.
UtcFields utcFields(int64_t nSeconds);

// "Jan".."Dec" and "Sun".."Sat", as the C locale names them.
const char* monthAbbreviation(unsigned uMonth);
const char* weekdayAbbreviation(unsigned uWeekday);

// localtime_r of t; and strftime of it with sLayout (up to 127 bytes). The
// fork handlers wait while either runs.
std::tm localTimeFields(std::time_t t);
std::string strftimeLocal(std::time_t t, const char* sLayout);

}  // namespace norvex
