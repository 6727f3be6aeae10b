// The two quality-of-protection messages of the qvat handshake: the cipher
// suites the client offers, and the server's selected QOP definitions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/alg/AlgQop.h"
#include "security/facade/QvgssStatus.h"
#include "security/qvat/Asn1.h"

namespace norvex {

inline constexpr uint8_t GSSP_TAG_CIPHER_SUITES = 1;
inline constexpr uint8_t GSSP_TAG_CIPHER_SUITE = 2;
inline constexpr uint8_t GSSP_TAG_QOP_DEFINITIONS = 3;
inline constexpr uint8_t GSSP_TAG_SET_DEFAULT_QOP = 4;
inline constexpr uint8_t GSSP_TAG_SET_LOW_QOP = 5;
inline constexpr uint8_t GSSP_TAG_SET_MEDIUM_QOP = 6;
inline constexpr uint8_t GSSP_TAG_SET_HIGH_QOP = 7;
inline constexpr uint8_t GSSP_TAG_CONF_ALG = 16;
inline constexpr uint8_t GSSP_TAG_INTEG_ALG = 17;
inline constexpr uint8_t GSSP_TAG_KEY_EXCH_ALG = 18;
inline constexpr uint8_t GSSP_TAG_MODE = 19;
inline constexpr uint8_t GSSP_TAG_PADDING = 20;
inline constexpr uint8_t GSSP_TAG_KEY_LEN = 21;
inline constexpr uint8_t GSSP_TAG_KEY_LEN_P = 22;

// The fixed list of offered suites (70 bytes, starting E1 44); it does not
// depend on the mechanism.
std::vector<uint8_t> composeCipherSuites();

// One QOP definition (private, constructed, tag 4 to 7).
QvgssStatus asn1ToAlgQopEx(const asn1Value& qop, algQOPEx& algQopEx);

// The server's selected-QOP block (private, constructed, tag 3); the records
// in the order of its children. Success is {0, QVGSS_S_COMPLETE}.
QvgssStatus gsspGetSelectedQops(std::span<const uint8_t> qopsParcel,
                                std::vector<algQOPEx>& selectedQops);

}  // namespace norvex
