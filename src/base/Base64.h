// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe
// alphabet without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvex {

std::string base64StdEncode(std::span<const uint8_t> aby);
inline std::string base64StdEncode(std::string_view s) {
    return base64StdEncode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
std::string base64URLEncode(std::span<const uint8_t> aby);
// The bytes of a standard-alphabet text padded to a multiple of four
// characters ("=" only at its end); none for any other text.
std::optional<std::string> decodeStdBase64(std::string_view s);

}  // namespace norvex
