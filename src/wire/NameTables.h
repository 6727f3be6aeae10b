// Names of the wire protocol's codes, for log lines and error texts.
//
// The name of code n is entry n when n lies inside the table and the entry is
// not empty, otherwise "unknown"; look names up only through codeName.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace norvex {

inline constexpr std::string_view NAME_UNKNOWN = "unknown";

extern const std::array<std::string_view, 3> MESSAGE_CLASS;  // message class
extern const std::array<std::string_view, 16> MESSAGE_KIND;  // message kind
// A StatementInfo item's content type (what it describes) and layout type,
// with the numbers the driver uses; each number is checked against its name.
inline constexpr std::array<std::string_view, 9> CONTENT_TYPE = {
    "",           "ParamMarker", "RSColumn",   "RSSummary", "AGKColumn", "SPParameter",
    "SPRSColumn", "EstProcTime", "ParamValue",
};
inline constexpr uint16_t CONTENT_TYPE_PARAM_MARKER = 1;
inline constexpr uint16_t CONTENT_TYPE_RS_COLUMN = 2;
inline constexpr uint16_t CONTENT_TYPE_RS_SUMMARY = 3;
inline constexpr uint16_t CONTENT_TYPE_AGK_COLUMN = 4;
inline constexpr uint16_t CONTENT_TYPE_SP_PARAMETER = 5;
inline constexpr uint16_t CONTENT_TYPE_SPRS_COLUMN = 6;
inline constexpr uint16_t CONTENT_TYPE_PARAM_VALUE = 8;
static_assert(CONTENT_TYPE[CONTENT_TYPE_PARAM_MARKER] == "ParamMarker" &&
              CONTENT_TYPE[CONTENT_TYPE_RS_COLUMN] == "RSColumn" &&
              CONTENT_TYPE[CONTENT_TYPE_RS_SUMMARY] == "RSSummary" &&
              CONTENT_TYPE[CONTENT_TYPE_AGK_COLUMN] == "AGKColumn" &&
              CONTENT_TYPE[CONTENT_TYPE_SP_PARAMETER] == "SPParameter" &&
              CONTENT_TYPE[CONTENT_TYPE_SPRS_COLUMN] == "SPRSColumn" &&
              CONTENT_TYPE[CONTENT_TYPE_PARAM_VALUE] == "ParamValue");

inline constexpr std::array<std::string_view, 6> LAYOUT_TYPE = {
    "", "FullContent", "LimitedContent", "Statistic", "EndOfList", "StructContent",
};
inline constexpr uint16_t LAYOUT_TYPE_FULL_CONTENT = 1;
inline constexpr uint16_t LAYOUT_TYPE_LIMITED_CONTENT = 2;
inline constexpr uint16_t LAYOUT_TYPE_END_OF_LIST = 4;
inline constexpr uint16_t LAYOUT_TYPE_STRUCT_CONTENT = 5;
static_assert(LAYOUT_TYPE[LAYOUT_TYPE_FULL_CONTENT] == "FullContent" &&
              LAYOUT_TYPE[LAYOUT_TYPE_LIMITED_CONTENT] == "LimitedContent" &&
              LAYOUT_TYPE[LAYOUT_TYPE_END_OF_LIST] == "EndOfList" &&
              LAYOUT_TYPE[LAYOUT_TYPE_STRUCT_CONTENT] == "StructContent");

extern const std::array<std::string_view, 216> FLAVOR;    // parcel flavor, bit 0x8000 cleared
extern const std::array<std::string_view, 251> ACTIVITY;  // activity type of a statement's result

// The name of code n in the table, or "unknown".
std::string_view codeName(std::span<const std::string_view> table, uint64_t n);

inline std::string_view messageClassName(uint64_t n) { return codeName(MESSAGE_CLASS, n); }
inline std::string_view messageKindName(uint64_t n) { return codeName(MESSAGE_KIND, n); }
inline std::string_view contentTypeName(uint64_t n) { return codeName(CONTENT_TYPE, n); }
inline std::string_view layoutTypeName(uint64_t n) { return codeName(LAYOUT_TYPE, n); }
inline std::string_view flavorName(uint64_t n) { return codeName(FLAVOR, n); }
inline std::string_view activityName(uint64_t n) { return codeName(ACTIVITY, n); }

}  // namespace norvex
