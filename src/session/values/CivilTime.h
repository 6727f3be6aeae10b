// Calendar dates and times of fixed layouts, as typed values take them.
//
// Dates are YYYY-MM-DD (a day that exists in its month), times hh:mm:ss with
// a one- or two-digit hour and an optional "." fraction (digits past the
// sixth dropped), timestamps a date, one blank and a time. The errors read
// like those of the common time parsers ("parsing time ...: day out of
// range") so that they can serve as the cause of a value's error.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/ErrorUtil.h"

namespace norvex {

enum CivilLayout : uint8_t {
    CIVIL_DATE,       // 2006-01-02
    CIVIL_TIME,       // 15:04:05
    CIVIL_TIMESTAMP,  // 2006-01-02 15:04:05
};

struct CivilTime {
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    int nHour = 0;
    int nMinute = 0;
    int nSecond = 0;
    uint32_t uMicrosecond = 0;
};

// Fills ct from the text, or returns the parser's error.
Error parseCivilTime(std::string_view s, CivilLayout layout, CivilTime& ct);

}  // namespace norvex
