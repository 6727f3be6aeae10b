// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe
// alphabet without padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norvex {

std::string base64StdEncode(std::span<const uint8_t> aby);
inline std::string base64StdEncode(std::string_view s) {
    return base64StdEncode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
std::string base64URLEncode(std::span<const uint8_t> aby);

}  // namespace norvex
