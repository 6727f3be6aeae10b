// The mechanism trailer that ends the client's first logon token: the DER
// mechanism OID, for QV2 and LDAP the legacy QOP OID (tag 0x46), then the
// six fixed bytes {QOP OID count, u32 trailer length, version 1}. The fixed
// part stands last, so a reader finds the whole trailer from the token's end.
#pragma once

#include <cstdint>
#include <vector>

#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssMechTables.h"
#include "security/facade/QvgssStatus.h"

namespace norvex {

inline constexpr uint8_t QVGSS_TRAILER_VERSION = 1;
inline constexpr size_t QVGSS_TRAILER_FIXED_LENGTH = 6;

// Success is {GSS_S_COMPLETE, QVGSS_S_COMPLETE}; failure
// {GSS_S_FAILURE, QV2_ERR_TRAILERERROR} for every mechanism.
QvgssStatus buildTrailer(const mechanismInfo& mechInfo, QvgssLogger& logger,
                         std::vector<uint8_t>& abyTrailer);

}  // namespace norvex
