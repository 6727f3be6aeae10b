// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe
// alphabet without padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

std::string base64StdEncode(std::span<const uint8_t> aby);
inline std::string base64StdEncode(std::string_view s) {
    return base64StdEncode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
std::string base64URLEncode(std::span<const uint8_t> aby);

// Decoding rejects characters outside the alphabet, a wrong length, and
// padding where the alphabet has none (or missing where it needs it).
Result<std::vector<uint8_t>> base64StdDecode(std::string_view s);
Result<std::vector<uint8_t>> base64URLDecode(std::string_view s);

}  // namespace norvex
