/*
 * Carries out the Kerberos side of a logon on top of the GSS-API binding: acquiring a credential,
 * exchanging context tokens, wrapping and unwrapping messages, and giving the handles back. It
 * also builds and parses the fixed header that goes with tokens. Each step copies its input into
 * binding objects, calls the library, and copies the output out before those objects release their
 * memory. A credential comes first, then one or more context rounds on the same context handle,
 * then wrap and unwrap. Library failures come back as a QvgssStatus with the library's major and
 * minor codes.
 */
#include "security/mech/GssIntCalls.h"

#include <map>

#include "base/ByteCursor.h"
#include "base/ByteOrder.h"
#include "base/Util.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/mech/Gssp.h"
#include "security/qvat/QvatLogData.h"
#include "security/qvat/QvatTokenHeader.h"

namespace norvex {

namespace {

constexpr uint8_t KRB5_OID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
constexpr uint8_t PRINCIPAL_NAME_OID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                          0x12, 0x01, 0x02, 0x02, 0x01};

// Header flags: 3 without a confidentiality request, 7 with one.
constexpr uint8_t GSS_HDR_FLAGS = 3;
constexpr uint8_t GSS_HDR_FLAGS_CONF = 7;

// A library failure: its major and minor, an error with the status text.
QvgssStatus libraryFailure(QvgssLogger& logger, const char* pszFormat, OM_uint32 major,
                           OM_uint32 minor) {
    // The format has to take the major first and the minor second, as the callers' fail lines do.
    QVGSS_DEBUG(logger, pszFormat, major, minor);
    return qvgssFailure(major, minor);
}

// A Kerberos principal name made by the library.
QvgssStatus importPrincipal(QvgssLogger& logger, std::string_view sName, const char* pszFailLine,
                            qvgssName& name) {
    // The buffer and the name type live only for this call. What remains is the library's name,
    // owned by the caller's qvgssName and released with it.
    qvgssBuffer buffer;
    NewQvgssBufferFromBytes(bytesOfText(sName), buffer);
    qvgssOID nameType;
    NewQvgssOID(abyPrincipalNameOID(), nameType);
    OM_uint32 minor = 0;
    const OM_uint32 major = qvgss::gss_import_name(&minor, buffer, nameType, name);
    if (major != GSS_S_COMPLETE) return libraryFailure(logger, pszFailLine, major, minor);
    return QvgssStatus{};
}

// Log text of the extra properties: the keys only, since the values are
// logon data.
std::string maskedProperties(const std::map<std::string, std::string>& m) {
    std::string s = "map[";
    for (const auto& [sKey, sValue] : m) {
        // "map[" has 4 characters, so a longer text means that an entry is already there and a
        // space is due. For a=x and an empty b the result is "map[a:*** b:]".
        if (s.size() > 4) s += ' ';
        s += sKey + ":" + (sValue.empty() ? "" : "***");
    }
    return s + "]";
}

std::string handleText(const void* p) { return Sprintf("%v", FmtArg::pointer(p)); }

// Gives a library handle back, after a debug line naming it; a null handle
// has nothing to give back.
template <typename Release>
void releaseHandle(QvgssLogger& logger, const char* pszDebugLine, const void* handle,
                   Release release) {
    // The line is written even for a null handle. The outcome of the release is dropped, so
    // callers learn nothing of a failure there.
    QVGSS_DEBUG(logger, pszDebugLine, handleText(handle));
    if (handle == nullptr) return;
    OM_uint32 minor = 0;
    (void)release(&minor);
}

// One library wrap or unwrap of inputMsg: call(minor, input, output,
// confState) gives the library's major status; on success outputMsg and
// confState take what it gave.
template <typename LibraryCall>
QvgssStatus protectWithLibrary(QvgssLogger& logger, const char* pszFailLine,
                               std::span<const uint8_t> inputMsg, std::vector<uint8_t>& outputMsg,
                               int64_t& confState, LibraryCall call) {
    // Both results are reset first, so after a failure the caller finds an empty message and state
    // 0 rather than values from an earlier call.
    outputMsg.clear();
    confState = 0;
    qvgssBuffer input, output;
    NewQvgssBufferFromBytes(inputMsg, input);
    // This kind makes the destructor return the library's value through gss_release_buffer on
    // every way out, the failure return included.
    NewQvgssBuffer(ALLOCTYPE_GSSAPI, output);
    OM_uint32 minor = 0;
    int nConfState = 0;
    const OM_uint32 major = call(minor, input, output, nConfState);
    // The whole major value is compared, so a status that carries only a supplementary bit also
    // counts as a failure and its output is not passed on.
    if (major != GSS_S_COMPLETE) return libraryFailure(logger, pszFailLine, major, minor);
    outputMsg = output.Bytes();
    confState = nConfState;
    return QvgssStatus{};
}

}  // namespace

// Both spans view constant arrays with static lifetime, so callers may keep them.
std::span<const uint8_t> abyKRB5OID() { return KRB5_OID; }
std::span<const uint8_t> abyPrincipalNameOID() { return PRINCIPAL_NAME_OID; }

// Layout: version, type, sequence and sender in bytes 0 to 3, the length in 4 to 7, the flags in
// 8, the capabilities in 9 to 12, and zeros after that. Numbers are big-endian, so a length of 300
// is written as 00 00 01 2C. gssIntRetrieveHeader reads the fields in the same order, so a change
// to one has to be made in both.
QvgssStatus gssIntBuildTokenHdr(QvgssLogger& logger, uint8_t msgType, uint8_t msgSeq,
                                int64_t confReqFlag, uint32_t tokenLength, uint32_t fCapabilities,
                                std::vector<uint8_t>& hdr) {
    QvgssTraceScope trace(logger, "gssIntBuildTokenHdr");
    hdr.assign(GSS_TOKEN_HEADER_LENGTH, 0);
    hdr[0] = VERSION2;
    hdr[1] = msgType;
    hdr[2] = msgSeq;
    hdr[3] = CLIENT;
    putUint32BE(&hdr[4], tokenLength);
    // GSS_HDR_DEFAULT stands for "not given": it counts as no confidentiality request here and as
    // capabilities 0 below.
    hdr[8] =
        (confReqFlag == 0 || confReqFlag == GSS_HDR_DEFAULT) ? GSS_HDR_FLAGS : GSS_HDR_FLAGS_CONF;
    putUint32BE(&hdr[9], fCapabilities == GSS_HDR_DEFAULT ? 0 : fCapabilities);
    return QvgssStatus{};
}

QvgssStatus gssIntRetrieveHeader(QvgssLogger& logger, std::span<const uint8_t> in,
                                 gssV2TokenHeader& hdr) {
    QvgssTraceScope trace(logger, "gssIntRetrieveHeader");
    hdr = gssV2TokenHeader{};
    byteCursor cur(in);
    // The length is checked once for the whole header, which is why the result of the chained
    // reads below is ignored.
    if (!cur.has(GSS_TOKEN_HEADER_LENGTH)) {
        return qvgssFailure(GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT);
    }
    (void)(cur.readU8(hdr.Version) && cur.readU8(hdr.MsgType) && cur.readU8(hdr.ByteVar) &&
           cur.readU8(hdr.ClientOrServer) && cur.readU32(hdr.MsgLength) && cur.readU8(hdr.Flags) &&
           cur.readU32(hdr.Capabilities) && cur.readU8(hdr.ResForExp[0]) &&
           cur.readU8(hdr.ResForExp[1]) && cur.readU8(hdr.ResForExp[2]));
    // Only the version is judged here. The other fields go to the caller as they were read, and
    // hdr stays filled even when this check fails.
    if (hdr.Version != VERSION2) {
        return qvgssFailure(GSS_S_FAILURE, GSSP2GSS_ERR_NOT_SUPPORTED_VERSION);
    }
    return QvgssStatus{};
}

// The keys that gssIntAcquireCred passes to qvatParseLogData. The list is built on the first call,
// which initSecurityTables makes at start-up; initialisation of a local static is thread-safe in
// any case.
const std::vector<std::string>& acquireCredLogDataKeys() {
    // Never destroyed: a logon may run while the process exits.
    static const std::vector<std::string>& s_asKeys =
        *new const std::vector<std::string>{"user", "profile"};
    return s_asKeys;
}

// Turns logon data into a credential: parse the text, import the principal, acquire for the
// Kerberos mechanism. The caller must pass the result to gssIntReleaseCred before dropping it,
// because qvgssCredId has no destructor that would return the handle.
QvgssStatus gssIntAcquireCred(QvgssLogger& logger, std::string_view desiredName, uint32_t timeReq,
                              uint32_t& timeRec, std::unique_ptr<qvgssCredId>& credId,
                              std::string& extraLogdata) {
    QvgssTraceScope trace(logger, "gssIntAcquireCred");
    timeRec = 0;
    credId.reset();
    extraLogdata.clear();
    std::string sUser, sDomain, sPassword;
    std::map<std::string, std::string> mapExtra;
    // Without logon data the user stays empty, no name is imported, and the library picks its
    // default credential.
    if (!desiredName.empty()) {
        QvgssStatus st = qvatParseLogData(logger, desiredName, acquireCredLogDataKeys(), sUser,
                                          sDomain, sPassword, mapExtra);
        if (st.Major != GSS_S_COMPLETE) {
            QVGSS_DEBUG(logger, "gssIntAcquireCred: qvatParseLogData failed");
            // The parser's own codes are replaced by the general "invalid input" minor, but its
            // error is kept for the caller.
            return qvgssFailure(GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT, st.Err);
        }
        QVGSS_DEBUG(logger, "gssIntAcquireCred: user: %s domain: %s password: %s mapExtra %v",
                    sUser, sDomain, sPassword.empty() ? "" : "***",
                    FmtArg::text(maskedProperties(mapExtra)));
    }
    qvgssName name;
    // Only the user and domain reach the library; the password is parsed but plays no part in the
    // acquisition. Without a domain the principal is the bare user, which leaves the realm to the
    // library.
    if (!sUser.empty()) {
        const std::string sPrincipal =
            sDomain.empty() ? sUser : sUser + "@" + upperMechName(sDomain);
        if (QvgssStatus st = importPrincipal(
                logger, sPrincipal,
                "gssIntAcquireCred: gss_import_name failed. Major = 0x%x Minor = 0x%x", name);
            st.Major != GSS_S_COMPLETE) {
            return st;
        }
    }
    qvgssOIDSet mechs;
    NewQvgssOIDSet(abyKRB5OID(), mechs);
    // The holder exists before the library call, so credId is non-null even when that call fails.
    // The returned status tells success, not the pointer.
    credId = std::make_unique<qvgssCredId>();
    OM_uint32 minor = 0;
    const OM_uint32 major =
        qvgss::gss_acquire_cred(&minor, name, timeReq, mechs, *credId, &timeRec);
    if (major != GSS_S_COMPLETE) {
        return libraryFailure(
            logger, "gssIntAcquireCred: gss_acquire_cred failed. Major = 0x%x Minor = 0x%x", major,
            minor);
    }
    // Filled only on success, in key order and with a trailing space: a=1 and b=2 give "a=1 b=2 ".
    // Unlike the debug line above, it holds the values themselves.
    for (const auto& [sKey, sValue] : mapExtra) extraLogdata += sKey + "=" + sValue + " ";
    return QvgssStatus{};
}

// Returns the library's handle but not the qvgssCredId around it, which still belongs to the
// caller.
void gssIntReleaseCred(QvgssLogger& logger, qvgssCredId* credId) {
    QvgssTraceScope trace(logger, "gssIntReleaseCred");
    if (credId == nullptr) return;
    releaseHandle(logger, "GSS gssIntReleaseCred for credId &{C_qvgss_cred_id_t:%s}",
                  credId->C_qvgss_cred_id_t,
                  [&](OM_uint32* minor) { return qvgss::gss_release_cred(minor, *credId); });
}

// Runs one round of the context exchange. The caller starts with an empty input token and, while
// the major is GSS_S_CONTINUE_NEEDED, calls again with the peer's reply and the same ctxId, in
// which the library keeps its state.
QvgssStatus gssIntInitSecContext(QvgssLogger& logger, const qvgssCredId* credId, qvgssCtxId* ctxId,
                                 std::string_view targetName, uint32_t reqFlags, uint32_t timeReq,
                                 std::span<const uint8_t> inputToken,
                                 std::vector<uint8_t>& outputToken) {
    QvgssTraceScope trace(logger, "gssIntInitSecContext");
    outputToken.clear();
    if (credId == nullptr || ctxId == nullptr) {
        QVGSS_DEBUG(logger, "gssIntInitSecContext: invalid credId or ctxId");
        return qvgssFailure(GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT);
    }
    qvgssName target;
    if (!targetName.empty()) {
        if (QvgssStatus st = importPrincipal(
                logger, targetName,
                "gssIntInitSecContext: gss_import_name failed. Major = 0x%x Minor = 0x%x", target);
            st.Major != GSS_S_COMPLETE) {
            return st;
        }
    }
    qvgssOID mech;
    NewQvgssOID(abyKRB5OID(), mech);
    qvgssBuffer input, output;
    // An empty token becomes a descriptor of length 0, which GSS-API accepts as "no token yet" in
    // the first round.
    NewQvgssBufferFromBytes(inputToken, input);
    NewQvgssBuffer(ALLOCTYPE_GSSAPI, output);
    OM_uint32 minor = 0, retFlags = 0, timeRec = 0;
    const OM_uint32 major =
        qvgss::gss_init_sec_context(&minor, *credId, *ctxId, target, mech, reqFlags, timeReq, input,
                                    output, &retFlags, &timeRec);
    // GSS_S_CONTINUE_NEEDED is a normal result: the output token still has to reach the peer
    // before the next round.
    if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
        return libraryFailure(
            logger, "gssIntInitSecContext: gss_init_sec_context failed. Major = 0x%x Minor = 0x%x",
            major, minor);
    }
    outputToken = output.Bytes();
    // The major is passed on unchanged so that the caller can tell a finished context from one
    // that needs another round. The granted flags and lifetime are not reported.
    return QvgssStatus{major, minor, Error()};
}

QvgssStatus gssIntWrap(QvgssLogger& logger, const qvgssCtxId& ctxId, int64_t confReqFlag,
                       std::span<const uint8_t> inputMsg, std::vector<uint8_t>& outputMsg,
                       int64_t& confState) {
    QvgssTraceScope trace(logger, "gssIntWrap");
    return protectWithLibrary(
        logger, "gssIntWrap: gss_wrap failed. Major = 0x%x Minor = 0x%x", inputMsg, outputMsg,
        confState, [&](OM_uint32& minor, qvgssBuffer& input, qvgssBuffer& output, int& nConfState) {
            // The 0 asks for the default quality of protection. nConfState receives whether the
            // library really applied confidentiality, which may differ from the request.
            return qvgss::gss_wrap(&minor, ctxId, static_cast<int>(confReqFlag), 0, input,
                                   &nConfState, output);
        });
}

QvgssStatus gssIntUnwrap(QvgssLogger& logger, const qvgssCtxId& ctxId,
                         std::span<const uint8_t> inputMsg, std::vector<uint8_t>& outputMsg,
                         int64_t& confState) {
    QvgssTraceScope trace(logger, "gssIntUnwrap");
    return protectWithLibrary(
        logger, "gssIntUnwrap: gss_unwrap failed. Major = 0x%x Minor = 0x%x", inputMsg, outputMsg,
        confState, [&](OM_uint32& minor, qvgssBuffer& input, qvgssBuffer& output, int& nConfState) {
            // The null argument means that the quality of protection used by the peer is not asked
            // for.
            return qvgss::gss_unwrap(&minor, ctxId, input, output, &nConfState, nullptr);
        });
}

// As with credentials, only the library's context is deleted and the qvgssCtxId object remains the
// caller's. A context that was never established has a null handle and causes no library call.
void gssIntDeleteContext(QvgssLogger& logger, qvgssCtxId* ctxId) {
    QvgssTraceScope trace(logger, "gssIntDeleteContext");
    if (ctxId == nullptr) return;
    releaseHandle(logger, "GSS gssIntDeleteContext for ctxId &{C_qvgss_ctx_id_t:%s}",
                  ctxId->C_qvgss_ctx_id_t,
                  [&](OM_uint32* minor) { return qvgss::gss_delete_sec_context(minor, *ctxId); });
}

}  // namespace norvex
