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
extern const std::array<std::string_view, 9> CONTENT_TYPE;   // statement-information content type
extern const std::array<std::string_view, 6> LAYOUT_TYPE;    // statement-information layout type
extern const std::array<std::string_view, 216> FLAVOR;       // parcel flavor, bit 0x8000 cleared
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
