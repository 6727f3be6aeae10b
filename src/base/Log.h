// Log lines on standard output.
//
// "%v [%v] %v-%v %v:%v %v\n": local time, thread name, component tag and
// category, source file and line of the code that asked for the line, text.
// Callers test the category's bit before they format anything; the wrappers
// never test the mask.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvex {

// Category bits of the log mask.
inline constexpr uint64_t LOG_TRACE = 1;
inline constexpr uint64_t LOG_DEBUG = 2;
inline constexpr uint64_t LOG_DUMP = 4;
inline constexpr uint64_t LOG_TIMING = 8;

// Component tags.
inline constexpr std::string_view LOG_PRODUCT_DRIVER = "DRVSQL";
inline constexpr std::string_view LOG_PRODUCT_SECURITY = "NORVAGSS";
inline constexpr std::string_view LOG_PRODUCT_NATIVE = "NATSIDE";

// The source position of the code that asked for a line; taken at the call
// site of a wrapper through its default argument.
struct SrcPos {
    const char* file;
    int line;
};
// NORVEX_HERE is for an argument written at the call site. As a default
// argument g++ would take the declaration's line, so wrappers spell out
// {__builtin_FILE(), __builtin_LINE()} instead.
#define NORVEX_HERE \
    ::norvex::SrcPos { __builtin_FILE(), __builtin_LINE() }

// Writes one whole line. Lines and dumps of all threads go out under one
// process-wide lock, whole, also when standard output is a pipe or non-blocking.
void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view s, SrcPos pos);

// Writes one line followed by the hex dump of aby, as one unit.
void logMsgWithHexDump(std::string_view sProduct, std::string_view sCategory, std::string_view s,
                       std::span<const uint8_t> aby, SrcPos pos);

// The time field: local time as 2024-03-05.14:07:09.042.
std::string formatLogTime(std::chrono::system_clock::time_point t);
// The same for a time kept in microseconds (certificate times reach year 9999).
std::string formatLogTime(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> t);

// The hex dump layout of `hexdump -C` without its closing offset line.
std::string hexDump(std::span<const uint8_t> aby);

// Writes the hex dump of aby to standard output as a unit of its own.
void writeHexDump(std::span<const uint8_t> aby);

inline void traceLog(std::string_view s, SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    logMsg(LOG_PRODUCT_DRIVER, "TRACE", s, pos);
}
inline void debugLog(std::string_view s, SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    logMsg(LOG_PRODUCT_DRIVER, "DEBUG", s, pos);
}
inline void timingLog(std::string_view s, SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    logMsg(LOG_PRODUCT_DRIVER, "TIMING", s, pos);
}
inline void debugLogHexDump(std::string_view s, std::span<const uint8_t> aby,
                            SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    logMsgWithHexDump(LOG_PRODUCT_DRIVER, "DEBUG", s, aby, pos);
}
inline void dumpLogHexDump(std::string_view s, std::span<const uint8_t> aby,
                           SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    logMsgWithHexDump(LOG_PRODUCT_DRIVER, "DUMP", s, aby, pos);
}

// "thread N": N is unique to the executing thread for the life of the process.
std::string ThreadName();

// The hex dump trimmed, with sLinePrefix after every inner line feed;
// sNilValue when the bytes are absent (an empty optional).
std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> aby,
                                     std::string_view sLinePrefix, std::string_view sNilValue);

}  // namespace norvex
