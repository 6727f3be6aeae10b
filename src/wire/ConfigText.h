// Texts of the configuration records as the server sends them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norvex {

// A one-character text whose character code is the byte's value (hex 54
// gives "T"; codes from 128 on are written as UTF-8).
std::string characterText(uint8_t uCode);

// The bytes as text with leading and trailing white space removed.
std::string trimmedText(std::span<const uint8_t> aby);

// The first three numbers of a version text, two decimal digits each:
// "17.20.03.01" gives 172003, "17.20" gives 172000.
uint32_t databaseVersionNumber(std::string_view sVersion);

}  // namespace norvex
