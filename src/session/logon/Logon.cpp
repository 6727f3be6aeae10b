// The logon sequence: connect, Config handshake, the token exchange with the
// security facade (Assign, then SSO messages until the context is
// established), the logon request with the credentials, and the session
// set-up commands.
#include "session/logon/Logon.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/OSUtil.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "exchange/ClientAttributes.h"
#include "exchange/ConfigHandshake.h"
#include "exchange/NetworkIO.h"
#include "exchange/ParcelProcessing.h"
#include "session/logon/BrowserLogon.h"
#include "session/logon/ConnectStep.h"
#include "session/logon/LogonParcels.h"
#include "wire/Config.h"
#include "wire/GtwConfig.h"
#include "wire/NameTables.h"
#include "wire/TransactionSemantics.h"

namespace norvex {

namespace {

// Character set given to the facade: UTF-8.
constexpr uint8_t MECH_CHARSET_UTF8 = 191;
constexpr std::string_view SQL_RUN_STARTUP = "{fn norvex_send_run_startup_parcel}";

const char* trueOrFalse(bool b) { return b ? "true" : "false"; }

// The names of an address from the system resolver (no deadline: the
// resolver bounds it).
Result<std::vector<std::string>> lookupAddr(const std::string& sAddress) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    if (int rc = getaddrinfo(sAddress.c_str(), nullptr, &hints, &pList); rc != 0) {
        return formatError({}, "lookup %v: %v", sAddress, gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(pList, freeaddrinfo);
    char szHost[NI_MAXHOST] = {};
    if (int rc = getnameinfo(pList->ai_addr, pList->ai_addrlen, szHost, sizeof szHost, nullptr, 0,
                             NI_NAMEREQD);
        rc != 0) {
        return formatError({}, "lookup %v: %v", sAddress, gai_strerror(rc));
    }
    return std::vector<std::string>{szHost};
}

// The service's host name: the host parameter, or for KRB5 and QVNEGO the
// first name of the peer address (trailing dots removed) when it has one.
std::string serviceHostName(const norvexConnection& con) {
    const ConParams& params = con.m_params;
    if ((params.m_logonMech != LogonMech::Krb5 && params.m_logonMech != LogonMech::Qvnego) ||
        !con.m_socket) {
        return params.M_sHostName;
    }
    const std::string sAddress = hostFromAddr(con.m_socket->remoteAddr());
    const auto timeStart = std::chrono::steady_clock::now();
    Result<std::vector<std::string>> names = lookupAddr(sAddress);
    if (con.hasTimingLog()) {
        const std::string sOutcome = names ? Sprintf("%v address(es) %v", names->size(), *names)
                                           : Sprintf("error %v", names.error());
        timingLog(Sprintf("Reverse lookup for %v took %v and returned %v", sAddress,
                          formatElapsed(timeStart), sOutcome));
    }
    if (!names || names->empty()) return params.M_sHostName;
    std::string sName = names->front();
    while (!sName.empty() && sName.back() == '.') sName.pop_back();
    return sName;
}

// The logon's context: a deadline of logon_timeout seconds when above 0,
// within the parent's (a bulk session's request). It ends when the logon
// returns.
struct LogonContext {
    LogonContext(const Context& parent, uint32_t uTimeoutSeconds)
        : LogonContext(uTimeoutSeconds > 0
                           ? parent.withTimeout(std::chrono::seconds(uTimeoutSeconds))
                           : parent.withCancel()) {}
    ~LogonContext() { cancel(); }
    LogonContext(const LogonContext&) = delete;
    LogonContext& operator=(const LogonContext&) = delete;

    Context ctx;
    std::function<void()> cancel;

  private:
    explicit LogonContext(std::pair<Context, std::function<void()>> p)
        : ctx(std::move(p.first)), cancel(std::move(p.second)) {}
};

// A step that the logon deadline ended (its failure is the context's end or
// a wait that ended with it) reports the deadline, with the step's own
// failure as the cause; one that a cancel of the parent ended reports the
// cancel, also when the step's own failure merely has a cancelled cause (a
// connect cut short). A step that failed for its own reason keeps its
// error, also when the deadline has passed meanwhile.
Error withLogonDeadline(const norvexConnection& con, const Context& ctx, Error err) {
    if (err && ctx.end() == Context::End::Canceled && err.kind() != ErrorKind::Cancelled)
        return con.makeInterruptErrorCausedBy(ctx.err(), false, err);
    if (!err || ctx.end() != Context::End::DeadlineExceeded) return err;
    if (err.kind() == ErrorKind::Deadline) return err;
    if (!err.is(ErrorKind::Deadline) && !err.is(ErrorKind::Timeout)) return err;
    return con.makeDriverErrorCodeMsg(err, DRIVER_ERROR_TIMEOUT, TEXT_DRIVER_ERROR_TIMEOUT_PLAIN);
}

class logonSequence {
  public:
    logonSequence(norvexConnection& con, const Context& ctx) : m_con(con), m_ctx(ctx) {}

    Error setUpFacade(std::string& sUser, std::string& sPassword, std::string& sHostName);
    Error exchangeTokens();
    Error sendLogon(const std::string& sPlainPassword);
    Error setUpSession();

  private:
    bool debug() const { return m_con.HasDebugLog(); }
    ExchangeResult exchange(const std::vector<uint8_t>& abyMsg) {
        return socketSendAndReceiveContext(m_con, m_con.m_socket, m_ctx, abyMsg, false, false);
    }
    std::vector<uint8_t> tokenMessage(uint8_t uKind, uint8_t uStep, ByteView abyToken) {
        const std::vector<uint8_t> abySSO = makeSSORequestParcel(uStep, abyToken);
        if (uKind == MESSAGE_KIND_ASSIGN) {
            const std::vector<uint8_t> abyAssign = makeAssignParcel();
            return makeMessage(m_con, MESSAGE_CLASS_REQUEST, uKind, LOGON_TOKEN_REQUEST_NUMBER,
                               {ByteView(abyAssign), ByteView(abySSO)});
        }
        return makeMessage(m_con, MESSAGE_CLASS_REQUEST, uKind, LOGON_TOKEN_REQUEST_NUMBER,
                           {ByteView(abySSO)});
    }
    Error checkTokenSize(size_t uSize) const {
        if (uSize <= SSO_MAX_TOKEN_LENGTH) return {};
        return m_con.makeDriverError({},
                                     "Security token of %v bytes exceeds the %v bytes an SSO "
                                     "Request parcel can carry",
                                     uSize, SSO_MAX_TOKEN_LENGTH);
    }
    Error parseAssignResponse(ByteView abyMsg);
    // Looks at every parcel of a token response: Failure parcels (and, when
    // bErrorParcelsFail, Error parcels) fail; the last SSO Response is kept.
    Error scanTokenResponse(ByteView abyMsg, bool bErrorParcelsFail);

    norvexConnection& m_con;
    const Context& m_ctx;
    std::vector<uint8_t> m_abySSOToken;
    bool m_bHaveSSOResponse = false;
};

Error logonSequence::setUpFacade(std::string& sUser, std::string& sPassword,
                                 std::string& sHostName) {
    ConParams& params = m_con.m_params;
    Norvexsso& sec = *m_con.m_pSecurity;
    if (debug()) debugLog(Sprintf("Available mechs %s", sec.FormatAvailableMechs()));
    Result<std::string> logData = m_con.DecryptPass(params.M_sLogData, false);
    if (!logData) return logData.error();
    QvgssStatus st = sec.GssSetUserMechInfo(params.M_sLogMech, *logData);
    if (st.Major != GSS_S_COMPLETE) return facadeStatusError(m_con, "GssSetUserMechInfo", st);
    if (debug()) debugLog("GssSetUserMechInfo SUCCESS");
    st = sec.GssSetMechCharSet(MECH_CHARSET_UTF8);
    if (st.Major != GSS_S_COMPLETE) return facadeStatusError(m_con, "GssSetMechCharSet", st);
    if (debug()) debugLog("GssSetMechCharSet SUCCESS");
    const uint8_t uNegoMech = m_con.m_gtwConfig ? m_con.m_gtwConfig->M_uNegoMech : 0;
    st = sec.GssSetGtwNegomechLevel(uNegoMech);
    if (st.Major != GSS_S_COMPLETE) return facadeStatusError(m_con, "GssSetGtwNegomechLevel", st);
    if (debug()) debugLog("GssSetGtwNegomechLevel SUCCESS");

    sHostName = serviceHostName(m_con);
    if (debug()) debugLog(Sprintf("Using hostname %v", sHostName));

    sUser = params.M_sUserName;
    Result<std::string> password = m_con.DecryptPass(params.M_sPassword, true);
    if (!password) return password.error();
    sPassword = std::move(password).value();

    if (params.m_logonMech == LogonMech::Qv2 && (sUser.empty() || sPassword.empty())) {
        return m_con.makeDriverErrorCodeMsg({}, DRIVER_ERROR_QV2_CREDENTIALS,
                                            TEXT_DRIVER_ERROR_QV2_CREDENTIALS);
    }
    if (params.m_logonMech == LogonMech::Ldap && (sUser.empty() || sPassword.empty()) &&
        logData->empty()) {
        return m_con.makeDriverErrorCodeMsg({}, DRIVER_ERROR_LDAP_CREDENTIALS,
                                            TEXT_DRIVER_ERROR_LDAP_CREDENTIALS);
    }
    uint32_t uMaxTokenSize = 0;
    st = sec.GssInit(sHostName, quoteLogonName(sUser), quoteLogonName(sPassword), uMaxTokenSize);
    if (st.Major != GSS_S_COMPLETE) return facadeStatusError(m_con, "GssInit", st);
    if (debug()) debugLog("GssInit SUCCESS");
    return {};
}

Error logonSequence::parseAssignResponse(ByteView abyMsg) {
    TraceScope trace(
        m_con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter parseAssignResponse %v", m_con.String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave parseAssignResponse %v", m_con.String()); });
    Error err;
    if (abyMsg.size() < MESSAGE_HEADER_LENGTH) {
        err = m_con.makeDriverError({},
                                    "Assign Response message of %v bytes is shorter than its "
                                    "header",
                                    abyMsg.size());
    } else {
        m_con.m_uSessionNumber = getUint32BE(abyMsg.data() + MESSAGE_OFFSET_SESSION);
        if (debug()) debugLog(Sprintf("Session Number = %v", m_con.m_uSessionNumber));
        const ByteView abyBody = abyMsg.subspan(MESSAGE_HEADER_LENGTH);
        Result<ParcelHeader> hdr = readParcelHeader(abyBody);
        if (hdr && hdr->uFlavor == PCLASSIGNRSP) {
            Result<uint16_t> hostID = readAssignResponseHostID(abyBody);
            if (!hostID) {
                err = m_con.makeDriverError(hostID.error(),
                                            "The Norvex Database sent a malformed Assign "
                                            "Response parcel");
            } else {
                m_con.m_uHostID = *hostID;
            }
        }
    }
    return err;
}

Error logonSequence::scanTokenResponse(ByteView abyMsg, bool bErrorParcelsFail) {
    m_bHaveSSOResponse = false;
    Result<std::vector<ByteView>> views =
        getParcelHeadersFromCurrent(abyMsg.subspan(std::min(abyMsg.size(), MESSAGE_HEADER_LENGTH)));
    if (!views) {
        return m_con.makeDriverError(views.error(),
                                     "The Norvex Database sent a malformed %v "
                                     "message",
                                     MessageTitle(abyMsg, false));
    }
    for (size_t i = 0; i < views->size(); ++i) {
        const ByteView abyParcel = (*views)[i];
        const ParcelHeader hdr = readParcelHeader(abyParcel).value();
        if (debug()) {
            debugLog(Sprintf("Parcel %v of %v %v %v", i + 1, views->size(), flavorName(hdr.uFlavor),
                             hdr.uFlavor));
        }
        if (hdr.uFlavor == PCLFAILURE || (bErrorParcelsFail && hdr.uFlavor == PCLERROR)) {
            return m_con.makeChainedDatabaseError({}, abyParcel.first(hdr.uLength));
        }
        if (hdr.uFlavor == PCLSSORESP) {
            Result<ByteView> token = readSSOResponseToken(abyParcel);
            if (!token) {
                return m_con.makeDriverError(token.error(),
                                             "The Norvex Database sent a "
                                             "malformed SSO Response parcel");
            }
            m_abySSOToken.assign(token->begin(), token->end());
            m_bHaveSSOResponse = true;
        }
    }
    if (!m_bHaveSSOResponse) {
        return m_con.makeDriverError(
            {}, "The Norvex Database did not provide the expected SSO Response parcel");
    }
    return {};
}

Error logonSequence::exchangeTokens() {
    Result<gssStep> call = doGssCall(m_con, {});
    if (!call) return call.error();
    if (Error err = checkTokenSize(call->abyOutputToken.size())) return err;
    ExchangeResult res = exchange(tokenMessage(MESSAGE_KIND_ASSIGN, 0, call->abyOutputToken));
    if (res.err) return res.err;
    if (Error err = parseAssignResponse(res.abyResponseMsg)) return err;
    if (Error err = scanTokenResponse(res.abyResponseMsg, true)) return err;

    // The step number is an 8-bit counter that wraps.
    uint8_t uStep = 0;
    for (;;) {
        if (call->bComplete) break;
        call = doGssCall(m_con, m_abySSOToken);
        if (!call) return call.error();
        uStep = uint8_t(uStep + 2);
        if (call->abyOutputToken.empty()) break;
        if (Error err = checkTokenSize(call->abyOutputToken.size())) return err;
        res = exchange(tokenMessage(MESSAGE_KIND_SSO, uStep, call->abyOutputToken));
        if (res.err) return res.err;
        if (Error err = scanTokenResponse(res.abyResponseMsg, false)) return err;
    }
    return {};
}

Error logonSequence::sendLogon(const std::string& sPlainPassword) {
    ConParams& params = m_con.m_params;
    Norvexsso& sec = *m_con.m_pSecurity;
    std::string sMechName;
    QvgssStatus st = sec.GssGetActualMechName(sMechName);
    if (st.Major != GSS_S_COMPLETE) return facadeStatusError(m_con, "GssGetActualMechName", st);
    if (debug()) debugLog(Sprintf("GssGetActualMechName SUCCESS sMechName=%v", sMechName));

    const bool bGenerated = sec.GssGenCredFromLogon();
    const std::string sCredentials =
        composeCredString(bGenerated, params.M_sUserName, sPlainPassword, params.M_sAccount);
    if (debug()) {
        // The password never reaches the log: the line shows its place only.
        const std::string sShown = composeCredString(
            bGenerated, params.M_sUserName, sPlainPassword.empty() ? "" : "***", params.M_sAccount);
        debugLog(Sprintf("GssGenCredFromLogon returned bGeneratedCredentials=%v, sCredentials=%v",
                         trueOrFalse(bGenerated), sShown));
    }

    const config& cfg = m_con.configOrEmpty();
    std::vector<std::vector<uint8_t>> aabyParcels;
    aabyParcels.push_back(makeLogonParcel(sCredentials));
    aabyParcels.push_back(makeSessionOptionsParcel(params.M_sTMode, cfg.M_uCheckWorkloadSupport));
    aabyParcels.push_back(makeConnectParcel(params.M_sPartition, params.M_uLogonSequenceNumber,
                                            params.M_uConnectFunction));
    const LogonTrailerParcels trailer = logonTrailerParcels(cfg.M_uClientAttributesParcelSupport);
    if (trailer.bData) {
        aabyParcels.push_back(makeLogonDataParcel(params.M_sHostName, std::to_string(getpid()),
                                                  getOSUserName(),
                                                  getOSProgramBaseName(params.M_uLog)));
    }
    if (trailer.bClientAttributes) aabyParcels.push_back(composeClientAttributesParcel(m_con));
    const std::vector<ByteView> aViews(aabyParcels.begin(), aabyParcels.end());
    const std::vector<uint8_t> abyMsg = makeMessage(
        m_con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONNECT, MESSAGE_NEXT_REQUEST_NUMBER, aViews);

    ExchangeResult res = exchange(abyMsg);
    if (res.err) return res.err;
    if (Error err = processMessageSuccessOrError(m_con, res.abyResponseMsg, true)) return err;

    m_con.m_uLogonSequenceNumber = params.M_uLogonSequenceNumber;
    Error errParcels;
    Error errWalk = forEachParcel(
        ByteView(res.abyResponseMsg).subspan(MESSAGE_HEADER_LENGTH), [&](ByteView abyParcel) {
            const uint16_t uFlavor = readParcelHeader(abyParcel)->uFlavor;
            if (uFlavor == PCLLSN) errParcels = processLSNParcel(m_con, abyParcel);
            if (uFlavor == PCLSECURITYPOLICY)
                errParcels = processSecurityPolicyParcel(m_con, abyParcel);
            return errParcels.ok();
        });
    if (errWalk) {
        return m_con.makeDriverError(errWalk,
                                     "The Norvex Database sent a malformed Logon "
                                     "Response message");
    }
    return errParcels;
}

Error logonSequence::setUpSession() {
    if (m_con.m_params.M_bRunStartup) {
        if (Error err = m_con.executeSessionCommand(m_ctx, SQL_RUN_STARTUP)) return err;
    }
    if (!m_con.m_params.M_sDatabase.empty()) {
        const std::string sCommand = databaseCommandText(
            m_con.m_params.M_sDatabase, ansiSemantics(m_con.m_params, m_con.configOrEmpty()));
        if (Error err = m_con.executeSessionCommand(m_ctx, sCommand)) return err;
    }
    return {};
}

}  // namespace

const LogonSeams& defaultLogonSeams() {
    static const LogonSeams& s_seams =
        *new const LogonSeams{NewNorvexsso, discoverDatabase, connectDatabase};
    return s_seams;
}

Result<gssStep> doGssCall(norvexConnection& con, std::span<const uint8_t> abyInputToken) {
    const bool bDebug = con.HasDebugLog();
    if (bDebug) {
        // Tokens can carry logon secrets: their length only.
        if (abyInputToken.empty()) {
            debugLog("doGssCall input token is nil");
        } else {
            debugLog(Sprintf("doGssCall input token: %v bytes masked", abyInputToken.size()));
        }
    }
    gssStep res;
    const QvgssStatus st = con.m_pSecurity->GssCall(abyInputToken, res.abyOutputToken);
    if (st.Major == GSS_S_COMPLETE) {
        res.bComplete = true;
        if (bDebug) debugLog("GssCall SUCCESS - Complete");
    } else if (st.Major == GSS_S_CONTINUE_NEEDED) {
        if (bDebug) debugLog("GssCall SUCCESS - Continue needed");
    } else {
        return facadeStatusError(con, "GssCall", st);
    }
    if (bDebug) {
        debugLog(Sprintf("doGssCall abyOutputToken length=%v", res.abyOutputToken.size()));
        if (res.abyOutputToken.empty()) {
            debugLog("doGssCall output token is zero bytes");
        } else {
            debugLog(Sprintf("doGssCall output token: %v bytes masked", res.abyOutputToken.size()));
        }
    }
    return res;
}

ConnectionResult newNorvexConnection(ConParams params, const LogonSeams& seams,
                                     const Context& parent) {
    ConnectionResult res;
    res.con = std::make_unique<norvexConnection>(std::move(params));
    norvexConnection& con = *res.con;
    ConParams& p = con.m_params;
    TraceScope scope(con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
                     [&] { return Sprintf("> enter newNorvexConnection %v", con.String()); });
    auto leave = [&](Error err) -> ConnectionResult {
        err = scope.leave(std::move(err),
                          [&] { return Sprintf("< leave newNorvexConnection %v", con.String()); });
        if (err && !con.m_bLoggedOn) res.con.reset();
        res.err = std::move(err);
        return std::move(res);
    };

    if (p.m_logonMech == LogonMech::Browser) {
        if (Error err = browserAuth(con, seams)) return leave(err);
    }
    con.m_pSecurity = seams.newSecurity(con);
    if (con.HasDebugLog()) {
        debugLog(Sprintf("NorvaGSS version %v %v %v %v", NorvexGSSMajorVersion,
                         NorvexGSSMinorVersion, NorvexGSSMaintVersion, NorvexGSSEfixVersion));
        debugLog(Sprintf("con.m_params=%v", p.redactedString()));
    }

    // The name lookups come first and are not bounded by the logon deadline,
    // which starts after them.
    Result<std::vector<nameAddress>> addrs = seams.discover(con);
    if (!addrs) return leave(addrs.error());
    const LogonContext logon(parent, p.M_uLogonTimeout);
    const Context& ctx = logon.ctx;

    if (Error err = seams.connect(con, ctx, *addrs)) {
        return leave(withLogonDeadline(con, ctx, std::move(err)));
    }
    // From here every failure closes the socket first.
    auto fail = [&](Error err) {
        err = withLogonDeadline(con, ctx, std::move(err));
        closeSocketOnError(con, err);
        return leave(std::move(err));
    };

    if (Error err = configMessageHandshake(con, con.m_socket, ctx)) return fail(err);
    if (p.m_logonMech == LogonMech::None) return leave({});

    logonSequence seq(con, ctx);
    std::string sUser, sPassword, sHostName;
    if (Error err = seq.setUpFacade(sUser, sPassword, sHostName)) return fail(err);
    if (Error err = seq.exchangeTokens()) return fail(err);
    if (Error err = seq.sendLogon(sPassword)) return fail(err);
    con.m_bLoggedOn = true;
    if (Error err = seq.setUpSession()) return fail(err);
    return leave({});
}

}  // namespace norvex
