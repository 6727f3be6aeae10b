// Per-message protection of the key-exchange mechanisms (QV2, LDAP, JWT):
// builds or finds the token header, picks the new or old form by the
// server's ASN1WRAPTOKEN capability, keeps the two sequence counters and
// grades the sequence number of every received token.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"
#include "security/mech/Gssp.h"

namespace norvex {

// confReqFlag non-zero asks for confidentiality; qopReq is the index of a
// selected QOP. Minor codes are the qvat layer's (the mechanism maps them).
QvgssStatus qvatWrap(QvgssLogger& myLogger, confInteg& myCI, uint32_t peerCapabilities,
                     int64_t confReqFlag, uint32_t qopReq, std::span<const uint8_t> in,
                     int64_t& confState, std::vector<uint8_t>& out);

// A token graded duplicate (2), old (4, with 8 when out of sequence) or gap
// (16) comes back with the message, the grade in Major and an error made
// from the status text. Every version-3 header is graded, also from a server
// without UNIQUEIVKEYEDMIC (whose first token then sets the base), so that
// no token can be replayed.
QvgssStatus qvatUnwrap(QvgssLogger& myLogger, confInteg& myCI, uint32_t peerCapabilities,
                       std::span<const uint8_t> in, int64_t& confState, uint32_t& qopState,
                       std::vector<uint8_t>& out);

// The grade of received sequence number n against the expected e.
uint32_t qvatGradeSequence(uint64_t n, uint64_t e, bool bReplay, bool bSequence);

}  // namespace norvex
