// The KRB5 mechanism's layer above the GSS-API binding: the 16-byte header in
// front of every KRB5 token, and one routine per library step (credential,
// context establishment, wrap, unwrap, release). Every routine releases the
// names, OIDs and buffers it made, on every path; the credential and context
// handles belong to the caller. Library failures keep the library's major
// and minor codes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssStatus.h"
#include "security/mech/GssApiBinding.h"

namespace norvex {

inline constexpr size_t GSS_TOKEN_HEADER_LENGTH = 16;
// Server capability: it takes extra logon data once the context is set up.
inline constexpr uint32_t CAP_LOGDATA = 2;
// The confidentiality request and capabilities value that write defaults.
inline constexpr int64_t GSS_HDR_DEFAULT = 255;

// Big-endian, packed:
//   0 Version (2)   1 MsgType   2 ByteVar (sub-type)   3 ClientOrServer (0)
//   4 MsgLength (bytes after the header)   8 Flags (3 or 7)
//   9 Capabilities   13 ResForExp (3 zero bytes)
struct gssV2TokenHeader {
    uint8_t Version = 0;
    uint8_t MsgType = 0;
    uint8_t ByteVar = 0;
    uint8_t ClientOrServer = 0;
    uint32_t MsgLength = 0;
    uint8_t Flags = 0;
    uint32_t Capabilities = 0;
    uint8_t ResForExp[3] = {0, 0, 0};
};

// The Kerberos V5 mechanism 1.2.840.113554.1.2.2 and its principal name type
// 1.2.840.113554.1.2.2.1, as DER content bytes.
std::span<const uint8_t> abyKRB5OID();
std::span<const uint8_t> abyPrincipalNameOID();

// Flags 3 when confReqFlag is 0 or 255, else 7; capabilities 255 are written as 0.
QvgssStatus gssIntBuildTokenHdr(QvgssLogger& logger, uint8_t msgType, uint8_t msgSeq,
                                int64_t confReqFlag, uint32_t tokenLength, uint32_t fCapabilities,
                                std::vector<uint8_t>& hdr);

// The first 16 bytes as a header; only Version is tested (it must be 2).
QvgssStatus gssIntRetrieveHeader(QvgssLogger& logger, std::span<const uint8_t> in,
                                 gssV2TokenHeader& hdr);

// The properties that gssIntAcquireCred accepts in logon data besides the
// user, domain and password. Built at start-up.
const std::vector<std::string>& acquireCredLogDataKeys();

// An initiator credential for the principal that desiredName names (user, or
// user "@" upper-cased domain; none when the name or its user is empty, which
// takes the library's default credential). The properties user= and profile=
// come back as extraLogdata: "key=value " each. The password is never used.
QvgssStatus gssIntAcquireCred(QvgssLogger& logger, std::string_view desiredName, uint32_t timeReq,
                              uint32_t& timeRec, std::unique_ptr<qvgssCredId>& credId,
                              std::string& extraLogdata);

void gssIntReleaseCred(QvgssLogger& logger, qvgssCredId* credId);

// One gss_init_sec_context step for the Kerberos mechanism; the target name
// is imported as a Kerberos principal name. Major 0 or 1 succeed.
QvgssStatus gssIntInitSecContext(QvgssLogger& logger, const qvgssCredId* credId, qvgssCtxId* ctxId,
                                 std::string_view targetName, uint32_t reqFlags, uint32_t timeReq,
                                 std::span<const uint8_t> inputToken,
                                 std::vector<uint8_t>& outputToken);

QvgssStatus gssIntWrap(QvgssLogger& logger, const qvgssCtxId& ctxId, int64_t confReqFlag,
                       std::span<const uint8_t> inputMsg, std::vector<uint8_t>& outputMsg,
                       int64_t& confState);

QvgssStatus gssIntUnwrap(QvgssLogger& logger, const qvgssCtxId& ctxId,
                         std::span<const uint8_t> inputMsg, std::vector<uint8_t>& outputMsg,
                         int64_t& confState);

void gssIntDeleteContext(QvgssLogger& logger, qvgssCtxId* ctxId);

}  // namespace norvex
