#include "security/mech/Gssp2Gss.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/ForkGate.h"
#include "base/Platform.h"
#include "base/Util.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/mech/GssApiBinding.h"
#include "security/qvat/QvatTokenHeader.h"

namespace norvex {

namespace {

// The one-time load of the library. A failed load leaves the flag clear, so
// the next configure tries again (which std::call_once could not do). The
// lock is never held across dlopen or dlsym: a library's constructors may
// call pthread_atfork, which waits for a fork under way while the fork's
// handlers wait for this lock. So two threads may load at once: the first
// to finish puts its entry points in use, the other's reference goes back
// (the loader counts them).
constinit ForkWaitedMutex g_mutexGssConfigure;
bool g_bConfigured = false;

constexpr int GSS_DLOPEN_MODE = RTLD_NOW | RTLD_LOCAL;

// The library: QVGSS_KRB5_KRB5LIB, the platform's path, the library's
// run-time name (found where the system keeps its libraries, which the
// platform's path may not be), then the process itself. A handle counts only
// when it resolves every entry point that the binding calls: the process
// always loads, and a library without them cannot serve a logon. Each name
// tried and why it did not serve go to sTried.
void* openGssLibrary(std::string& sTried) {
    std::vector<std::string> asNames;
    if (const char* psz = std::getenv("QVGSS_KRB5_KRB5LIB"); psz != nullptr && *psz != 0) {
        asNames.emplace_back(psz);
    }
    asNames.emplace_back(PLATFORM_GSSAPI_LIBRARY);
    asNames.emplace_back(PLATFORM_GSSAPI_RUNTIME_NAME);
    const auto note = [&](std::string_view sName, std::string_view sWhy) {
        if (!sTried.empty()) sTried += "; ";
        sTried += Sprintf("%v: %v", sName, sWhy);
    };
    const auto usable = [&](void* h, std::string_view sName) {
        const char* pszMissing = missingGssFunction(h);
        if (pszMissing == nullptr) return true;
        note(sName, Sprintf("lacks %v", pszMissing));
        (void)dlclose(h);
        return false;
    };
    for (const std::string& sName : asNames) {
        void* h = dlopen(sName.c_str(), GSS_DLOPEN_MODE);
        if (h == nullptr) {
            const char* pszLoader = dlerror();
            note(sName, pszLoader != nullptr ? pszLoader : "not loaded");
        } else if (usable(h, sName)) {
            return h;
        }
    }
    void* h = dlopen(nullptr, GSS_DLOPEN_MODE);
    return h != nullptr && usable(h, "the process itself") ? h : nullptr;
}

// A failure of a step, with the step's error as the cause.
QvgssStatus stepFailure(uint32_t uMajor, uint32_t uMinor, const Error& errCause) {
    return qvgssFailure(uMajor, uMinor, errCause);
}

constexpr uint32_t GSS_NO_CONTEXT_MAJOR = GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT;

}  // namespace

gssSecContext::gssSecContext(QvgssLogger& logger_) : secContextBase(logger_, gKrb5MechInfoData()) {}

gssSecContext::~gssSecContext() {
    // No log lines: the logger (the connection) may already be going away.
    OM_uint32 minor = 0;
    if (gssCtx && gssCtx->C_qvgss_ctx_id_t != nullptr) {
        (void)qvgss::gss_delete_sec_context(&minor, *gssCtx);
    }
    if (gssCred && gssCred->C_qvgss_cred_id_t != nullptr) {
        (void)qvgss::gss_release_cred(&minor, *gssCred);
    }
}

std::unique_ptr<gssp> newGssSecContext(QvgssLogger& logger) {
    return std::make_unique<gssSecContext>(logger);
}

std::string gssSecContext::String() const {
    return Sprintf("gssSecContext: %v", FmtArg::pointer(this));
}

QvgssStatus gssSecContext::gsspConfigure() {
    QvgssTraceScope trace(*logger, "gsspConfigure", String());
    const QvgssStatus stComplete{GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE, Error()};
    {
        std::lock_guard lock(g_mutexGssConfigure);
        if (g_bConfigured) return stComplete;
    }
    std::string sTried;
    void* pLibHandle = openGssLibrary(sTried);
    const GssEntryPoints aEntryPoints =
        pLibHandle != nullptr ? resolveGssEntryPoints(pLibHandle) : GssEntryPoints{};
    bool bInUse = false;
    bool bConfigured = false;
    {
        std::lock_guard lock(g_mutexGssConfigure);
        if (!g_bConfigured && pLibHandle != nullptr) {
            // The handle stays open for the life of the process.
            useGssEntryPoints(aEntryPoints);
            g_bConfigured = true;
            bInUse = true;
        }
        bConfigured = g_bConfigured;
    }
    // Another thread's load came first and serves.
    if (pLibHandle != nullptr && !bInUse) (void)dlclose(pLibHandle);
    if (bConfigured) return stComplete;
    const Error errCause = Error::fromText(
        Sprintf("ConfigureWarning: gssp2gss: MIT KRB5 Library dlopen failed (tried %v)", sTried));
    return stepFailure(GSS_S_FAILURE, QVGSS_ERR_DISABLE_MECH, errCause);
}

const mechanismInfo* gssSecContext::gsspGetMechInfo() {
    QvgssTraceScope trace(*logger, "gsspGetMechInfo for GSS", String());
    return mechInfo;
}

QvgssStatus gssSecContext::gsspAcquireCred(std::string_view, int64_t, std::string_view desiredName,
                                           uint32_t& timeRec) {
    QvgssTraceScope trace(*logger, "gsspAcquireCred for GSS", String());
    timeRec = 0;
    if (desiredName.find("authcid=") != std::string_view::npos ||
        desiredName.find("password=") != std::string_view::npos) {
        return qvgssFailure(GSS_S_FAILURE, GSSP2GSS_ERR_NAME_CARRIES_PASSWORD);
    }
    std::unique_ptr<qvgssCredId> cred;
    std::string sExtra;
    const QvgssStatus st =
        gssIntAcquireCred(*logger, desiredName, mechInfo->mechProperties.DesiredCredentialTime,
                          timeRec, cred, sExtra);
    // A credential acquired earlier goes back before it is replaced.
    if (gssCred && gssCred->C_qvgss_cred_id_t != nullptr) gssIntReleaseCred(*logger, gssCred.get());
    gssCred = std::move(cred);
    extraLogdata = std::move(sExtra);
    if (st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(*logger, "GSS gsspAcquireCred: gssIntAcquireCred failed");
        return stepFailure(GSS_S_FAILURE, GSSP2GSS_ERR_CANT_INQUIRE_CRED, st.Err);
    }
    return QvgssStatus{GSS_S_COMPLETE, st.Minor, Error()};
}

QvgssStatus gssSecContext::gsspReleaseCred() {
    QvgssTraceScope trace(*logger, "gsspReleaseCred", String());
    gssIntReleaseCred(*logger, gssCred.get());
    return QvgssStatus{};
}

QvgssStatus gssSecContext::gsspDeleteContext() {
    QvgssTraceScope trace(*logger, "gsspDeleteContext", String());
    gssIntDeleteContext(*logger, gssCtx.get());
    return QvgssStatus{};
}

bool gssSecContext::gsspIsEstablished() { return completionStatus == GSS_CTX_SETUP_COMPLETE; }

QvgssStatus gssSecContext::gsspInitSecContext(std::string_view targetName,
                                              std::span<const uint8_t> in, uint32_t& retFlags,
                                              uint32_t& timeRec, bool& needTrailer,
                                              std::vector<uint8_t>& out) {
    QvgssTraceScope trace(*logger, "gsspInitSecContext", String());
    retFlags = 0;
    timeRec = 0;
    out.clear();
    // The call that creates the library context sends the first token, which
    // carries the mechanism trailer.
    needTrailer = !gssCtx;
    return initSecContext(targetName, in, out);
}

QvgssStatus gssSecContext::initSecContext(std::string_view targetName, std::span<const uint8_t> in,
                                          std::vector<uint8_t>& out) {
    QvgssLogger& log = *logger;
    QVGSS_DEBUG(log, "Target Name in gsspInitSecContext %s", targetName);
    if (completionStatus == GSS_CTX_SETUP_COMPLETE && in.empty()) {
        return QvgssStatus{GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE, Error()};
    }
    const bool bFirst = !gssCtx;
    gssV2TokenHeader srv;
    std::span<const uint8_t> libraryInput;
    if (bFirst) {
        if (!in.empty()) return qvgssFailure(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
        gssCtx = std::make_unique<qvgssCtxId>();
        completionStatus = GSS_CTX_NEW;
    } else {
        if (in.empty()) return qvgssFailure(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
        if (QvgssStatus st = gssIntRetrieveHeader(log, in, srv); st.Major != GSS_S_COMPLETE) {
            return stepFailure(GSS_S_FAILURE, st.Minor, st.Err);
        }
        if (srv.ByteVar == CONFMSG && completionStatus == GSS_CTX_SETUP_PARTIAL) {
            // A server may end the exchange here; the library then never saw
            // its answer to our first token.
            QVGSS_DEBUG(log,
                        "gsspInitSecContext: the server confirmed the context; mutual "
                        "authentication was not verified");
            completionStatus = GSS_CTX_SETUP_COMPLETE;
            return QvgssStatus{GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE, Error()};
        }
        completionStatus = GSS_CTX_SETUP_PARTIAL;
        libraryInput = in.subspan(GSS_TOKEN_HEADER_LENGTH);
    }

    std::vector<uint8_t> libraryOutput;
    const QvgssStatus stLib = gssIntInitSecContext(log, gssCred.get(), gssCtx.get(), targetName,
                                                   mechInfo->desiredServices | GSS_C_MUTUAL_FLAG, 0,
                                                   libraryInput, libraryOutput);
    if (stLib.Major != GSS_S_COMPLETE && stLib.Major != GSS_S_CONTINUE_NEEDED) {
        QVGSS_DEBUG(log, "gssIntInitSecContext returned an error: Major=0x%x Minor=0x%x",
                    stLib.Major, stLib.Minor);
        return stepFailure(GSS_S_FAILURE, stLib.Minor, stLib.Err);
    }
    completionStatus = GSS_CTX_SETUP_PARTIAL;
    if (!libraryOutput.empty()) {
        std::vector<uint8_t> hdr;
        if (QvgssStatus st = gssIntBuildTokenHdr(
                log, INITCTXMSG, bFirst ? INITMSG : CONTMSG, GSS_HDR_DEFAULT,
                static_cast<uint32_t>(libraryOutput.size()),
                bFirst ? CAP_LOGDATA : static_cast<uint32_t>(GSS_HDR_DEFAULT), hdr);
            st.Major != GSS_S_COMPLETE) {
            QVGSS_DEBUG(log, "gssIntBuildTokenHdr failed");
            if (bFirst && gssCtx->C_qvgss_ctx_id_t != nullptr) {
                OM_uint32 minor = 0;
                (void)qvgss::gss_delete_sec_context(&minor, *gssCtx);
            }
            return stepFailure(GSS_S_FAILURE, stLib.Minor, st.Err);
        }
        out = std::move(hdr);
        appendBytes(out, libraryOutput);
        if (log.HasDebugLog())
            log.DebugLog("gsspInitSecContext initial output token:\n" + hexDump(out));
    }
    if (bFirst || srv.ByteVar != INITMSG) return stLib;
    if (srv.Capabilities != CAP_LOGDATA) {
        if (!extraLogdata.empty()) {
            // The logon data cannot reach a server that does not take it.
            return QvgssStatus{GSS_S_FAILURE, GSSP2GSS_ERR_NO_LOGDATA_CAPABILITIES, Error()};
        }
        if (stLib.Major == GSS_S_COMPLETE) completionStatus = GSS_CTX_SETUP_COMPLETE;
        return stLib;
    }
    if (!libraryOutput.empty()) {
        QVGSS_DEBUG(log, "gssIntInitSecContext output token should be zero length!");
        out.clear();
        return QvgssStatus{GSS_S_FAILURE, stLib.Minor, Error()};
    }
    return logdataToken(out);
}

QvgssStatus gssSecContext::logdataToken(std::vector<uint8_t>& out) {
    QvgssLogger& log = *logger;
    int64_t nConfState = 0;
    std::vector<uint8_t> abyWrapped;
    if (QvgssStatus st = gsspWrap(1, 0, bytesOfText(extraLogdata), nConfState, abyWrapped);
        st.Major != GSS_S_COMPLETE) {
        return stepFailure(st.Major, st.Minor, st.Err);
    }
    std::vector<uint8_t> hdr;
    if (QvgssStatus st =
            gssIntBuildTokenHdr(log, INITCTXMSG, LOGDATAMSG, GSS_HDR_DEFAULT,
                                static_cast<uint32_t>(abyWrapped.size()), GSS_HDR_DEFAULT, hdr);
        st.Major != GSS_S_COMPLETE) {
        return stepFailure(st.Major, st.Minor, st.Err);
    }
    out = std::move(hdr);
    appendBytes(out, abyWrapped);
    if (log.HasDebugLog()) {
        // Without confidentiality the wrap token holds the logon data in clear.
        const std::span<const uint8_t> shown =
            nConfState != 0 ? std::span<const uint8_t>(out)
                            : std::span<const uint8_t>(out).first(GSS_TOKEN_HEADER_LENGTH * 2);
        log.DebugLog("gsspInitSecContext logdata output token:\n" + hexDump(shown));
    }
    completionStatus = GSS_CTX_SETUP_COMPLETE;
    return QvgssStatus{GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE, Error()};
}

QvgssStatus gssSecContext::gsspWrap(int64_t confReqFlag, uint32_t, std::span<const uint8_t> in,
                                    int64_t& confState, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(*logger, "gsspWrap GSS", String());
    confState = 0;
    out.clear();
    if (!gssCtx) return qvgssFailure(GSS_NO_CONTEXT_MAJOR, GSSP2GSS_ERR_INVALID_HANDLE);
    std::vector<uint8_t> abyLibrary;
    if (QvgssStatus st = gssIntWrap(*logger, *gssCtx, confReqFlag, in, abyLibrary, confState);
        st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(*logger, "KRB5 gssIntWrap failed");
        return stepFailure(st.Major, st.Minor, st.Err);
    }
    std::vector<uint8_t> hdr;
    if (QvgssStatus st =
            gssIntBuildTokenHdr(*logger, ENCRYPTMSG, NOTAPPLICABLE, GSS_HDR_DEFAULT,
                                static_cast<uint32_t>(abyLibrary.size()), GSS_HDR_DEFAULT, hdr);
        st.Major != GSS_S_COMPLETE) {
        QVGSS_DEBUG(*logger, "KRB5 gssIntWrap failed");
        return stepFailure(st.Major, st.Minor, st.Err);
    }
    out = std::move(hdr);
    appendBytes(out, abyLibrary);
    return QvgssStatus{};
}

QvgssStatus gssSecContext::gsspUnwrap(std::span<const uint8_t> in, int64_t& confState,
                                      uint32_t& qopState, std::vector<uint8_t>& out) {
    QvgssTraceScope trace(*logger, "gsspUnwrap GSS", String());
    confState = 0;
    qopState = 0;
    out.clear();
    if (!gssCtx) return qvgssFailure(GSS_NO_CONTEXT_MAJOR, GSSP2GSS_ERR_INVALID_HANDLE);
    gssV2TokenHeader hdr;
    if (QvgssStatus st = gssIntRetrieveHeader(*logger, in, hdr); st.Major != GSS_S_COMPLETE) {
        return stepFailure(GSS_S_FAILURE, st.Minor, st.Err);
    }
    if (in.size() < GSS_TOKEN_HEADER_LENGTH + uint64_t(hdr.MsgLength)) {
        return qvgssFailure(GSS_S_FAILURE, 0);
    }
    if (QvgssStatus st =
            gssIntUnwrap(*logger, *gssCtx, in.subspan(GSS_TOKEN_HEADER_LENGTH), out, confState);
        st.Major != GSS_S_COMPLETE) {
        return stepFailure(st.Major, st.Minor, st.Err);
    }
    return QvgssStatus{};
}

}  // namespace norvex
