/*
 * Splits seconds since 1970 into date and time fields and turns them into text. The UTC path is
 * pure arithmetic and takes no lock, while both local-time functions hold the one lock from
 * localTimeLock across their C library calls.
 */
#include "base/CalendarTime.h"

#include <array>
#include <chrono>
#include <mutex>

#include "base/ForkGate.h"

namespace norvex {

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Held while the C library converts to local time: the fork handlers take
// it, so a child never finds the C library's time-zone lock held by one of
// our threads.
ForkWaitedMutex& localTimeLock() {
    // Constant initialization leaves no first-use guard that another thread could hold at a fork.
    static constinit ForkWaitedMutex s_lock;
    return s_lock;
}

}  // namespace

UtcFields utcFields(int64_t nSeconds) {
    namespace chr = std::chrono;
    int64_t nDays = nSeconds / SECONDS_PER_DAY;
    int64_t nRest = nSeconds % SECONDS_PER_DAY;
    // Division truncates toward zero, so times before 1970 are moved to the day below: -1 gives
    // day 0, rest -1, then day -1, rest 86399, which is 1969-12-31 23:59:59.
    if (nRest < 0) {
        nRest += SECONDS_PER_DAY;
        --nDays;
    }
    const chr::sys_days tDay{chr::days{nDays}};
    const chr::year_month_day ymd{tDay};
    const auto uRest = static_cast<unsigned>(nRest);
    return UtcFields{static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()),
                     uRest / 3600,
                     uRest / 60 % 60,
                     uRest % 60,
                     chr::weekday{tDay}.c_encoding()};
}

const char* monthAbbreviation(unsigned uMonth) {
    return uMonth >= 1 && uMonth <= 12 ? MONTHS[uMonth - 1] : "?";
}

const char* weekdayAbbreviation(unsigned uWeekday) {
    return uWeekday < 7 ? WEEKDAYS[uWeekday] : "?";
}

std::tm localTimeFields(std::time_t t) {
    std::tm tm{};
    std::lock_guard lock(localTimeLock());
    localtime_r(&t, &tm);
    return tm;
}

std::string strftimeLocal(std::time_t t, const char* sLayout) {
    std::tm tm{};
    char sBuf[128] = {};
    std::lock_guard lock(localTimeLock());
    localtime_r(&t, &tm);
    // strftime returns 0 when the text does not fit, so an oversized result becomes an empty
    // string.
    const size_t n = std::strftime(sBuf, sizeof sBuf, sLayout, &tm);
    return std::string(sBuf, n);
}

}  // namespace norvex
