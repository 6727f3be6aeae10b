// The browser logon's steps, in the order they run.
#include "session/logon/BrowserLogon.h"

#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "base/Base64.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/OSUtil.h"
#include "base/Platform.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "security/alg/AlgDigest.h"
#include "security/alg/AlgRandom.h"
#include "session/logon/BrowserCallbackServer.h"
#include "session/logon/Logon.h"
#include "transport/HttpClient.h"
#include "wire/DriverErrorCodes.h"
#include "wire/GtwConfig.h"
#include "wire/params/ParsedURL.h"

namespace norvex {

namespace {

constexpr std::string_view WELL_KNOWN_SUFFIX = "/.well-known/openid-configuration";
// Used twice in run(): in the redirect URL and, with "?" appended, as the prefix the callback
// server expects. Both must stay the same, or the browser's callback is answered with 404.
constexpr std::string_view CALLBACK_PATH = "/openid-callback";
constexpr std::string_view BROWSER_PLACEHOLDER = "PLACEHOLDER";
// 32 random bytes take 43 base64url characters, the shortest code verifier that PKCE permits.
constexpr size_t CODE_VERIFIER_BYTES = 32;

std::string bytesText(const std::vector<uint8_t>& aby) { return {aby.begin(), aby.end()}; }

bool endsWithFold(std::string_view s, std::string_view sSuffix) {
    // The length is compared first, as the subtraction in substr would wrap for a text shorter
    // than the suffix.
    return s.size() >= sSuffix.size() &&
           equalFoldASCII(s.substr(s.size() - sSuffix.size()), sSuffix);
}
bool startsWithFold(std::string_view s, std::string_view sPrefix) {
    return s.size() >= sPrefix.size() && equalFoldASCII(s.substr(0, sPrefix.size()), sPrefix);
}

// The command as the log and the error show it.
std::string replacePlaceholder(std::string_view s, std::string_view sValue) {
    std::string out;
    size_t i = 0;
    // The search goes on behind each placeholder in the source text, so an inserted value that
    // itself contains the placeholder is not expanded again. A text without a placeholder comes
    // back unchanged.
    for (size_t j; (j = s.find(BROWSER_PLACEHOLDER, i)) != std::string_view::npos;
         i = j + BROWSER_PLACEHOLDER.size()) {
        out.append(s.substr(i, j - i));
        out.append(sValue);
    }
    out.append(s.substr(i));
    return out;
}

// The identity provider's two endpoints, from its metadata document.
struct idpMetadata {
    std::string M_sAuthURL;
    std::string M_sTokenURL;
};

// Members other than the two endpoints are ignored; a missing member leaves
// its field empty; a member that is not a string does not fit the record.
Result<idpMetadata> parseIdpMetadata(const std::vector<uint8_t>& abyJSON) {
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // line turns into an error together with arrays and plain values.
    const nlohmann::json j = nlohmann::json::parse(abyJSON.begin(), abyJSON.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error(formatError(Error(), "not an object"));
    idpMetadata idp;
    const std::pair<const char*, std::string*> aMembers[] = {
        {"authorization_endpoint", &idp.M_sAuthURL}, {"token_endpoint", &idp.M_sTokenURL}};
    for (const auto& [sName, pField] : aMembers) {
        const auto it = j.find(sName);
        // A null member is treated like a missing one and leaves the field empty. For the
        // authorization endpoint, fetchMetadata then rejects the empty text.
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return Error(formatError(Error(), "%v is not a string", sName));
        *pField = it->get<std::string>();
    }
    return idp;
}

// A member's default text form: a string's text, anything else as JSON.
std::string jsonMemberText(const nlohmann::json& j) {
    if (j.is_string()) return j.get<std::string>();
    // The number 123 becomes "123", and an object becomes its compact JSON text.
    return j.dump();
}

// The steps share the connection, its parameters and the seams.
class browserLogon {
  public:
    // m_params refers to the connection's own parameters, so what run() writes through m_con is
    // also seen through m_params. The connection and the seams are held by reference and must live
    // until run() has returned.
    browserLogon(norvexConnection& con, const LogonSeams& seams)
        : m_con(con), m_params(con.m_params), m_seams(seams) {}

    Error run();

  private:
    Error checkParameters(std::string& sBrowser) const;
    Result<std::unique_ptr<norvexConnection>> makeLogMechNoneConnection() const;
    Result<std::string> metadataURL(const gtwConfig& gtw) const;
    Result<idpMetadata> fetchMetadata(const std::string& sURL) const;
    Result<std::string> fetchToken(const std::string& sTokenURL,
                                   const std::string& sFormData) const;
    bool debug() const { return m_con.HasDebugLog(); }

    norvexConnection& m_con;
    const ConParams& m_params;
    const LogonSeams& m_seams;
};

// User name, password and log data are refused because the identity provider's token takes their
// place; run() later fills the log data itself. If several are set, the first in this order
// decides the error. sBrowser is written only after these three checks have passed.
Error browserLogon::checkParameters(std::string& sBrowser) const {
    if (!m_params.M_sUserName.empty()) {
        return m_con.makeDriverErrorCode({}, DRIVER_ERROR_BROWSER_USER,
                                         TEXT_DRIVER_ERROR_BROWSER_USER);
    }
    if (!m_params.M_sPassword.empty()) {
        return m_con.makeDriverErrorCode({}, DRIVER_ERROR_BROWSER_PASSWORD,
                                         TEXT_DRIVER_ERROR_BROWSER_PASSWORD);
    }
    if (!m_params.M_sLogData.empty()) {
        return m_con.makeDriverErrorCode({}, DRIVER_ERROR_BROWSER_LOGDATA,
                                         TEXT_DRIVER_ERROR_BROWSER_LOGDATA);
    }
    sBrowser = m_params.M_sBrowser;
    // Without a browser parameter the platform's default command is used; a platform whose default
    // is empty needs the parameter, and the error names that platform.
    if (sBrowser.empty()) {
        if (PLATFORM_DEFAULT_BROWSER.empty()) {
            return m_con.makeDriverErrorCode({}, DRIVER_ERROR_BROWSER_REQUIRED,
                                             TEXT_DRIVER_ERROR_BROWSER_REQUIRED, PLATFORM_OS_NAME);
        }
        sBrowser = PLATFORM_DEFAULT_BROWSER;
    }
    return {};
}

Result<std::unique_ptr<norvexConnection>> browserLogon::makeLogMechNoneConnection() const {
    TraceScope trace(m_con.HasTraceLog(), "makeLogMechNoneConnection",
                     [&] { return m_con.String(); });
    ConParamsMap map = m_params.getDelegatedConParams();
    // Set after the map has been filled, so it replaces any mechanism the delegated parameters may
    // bring along. The map then goes through JSON and ParseConParams to become a parameter record
    // again.
    map["logmech"] = "NONE";
    Result<ConParams> params = ParseConParams(conParamsMapToJSON(map));
    if (!params) return params.error();
    ConnectionResult res = newNorvexConnection(std::move(params).value(), m_seams);
    if (res.err) return res.err;
    // res.con is a member of a local, which return does not move by itself, and a unique_ptr
    // cannot be copied.
    return std::move(res.con);
}

Result<std::string> browserLogon::metadataURL(const gtwConfig& gtw) const {
    const std::string& sIdProURL = gtw.M_sIdentityProviderURL;
    if (debug()) {
        debugLog("sIdProURL=" + sIdProURL);
        debugLog("sClientID=" + gtw.M_sIdentityProviderClientID);
    }
    // Both values come from the gateway configuration and both are needed: the URL to find the
    // endpoints, the client ID for the authorization and token requests. If either is empty,
    // browser logon is reported as not supported.
    if (sIdProURL.empty() || gtw.M_sIdentityProviderClientID.empty()) {
        return m_con.makeDriverErrorCode({}, DRIVER_ERROR_BROWSER_NOT_SUPPORTED,
                                         TEXT_DRIVER_ERROR_BROWSER_NOT_SUPPORTED);
    }
    std::string sURL = identityProviderMetadataURL(sIdProURL);
    // Reached for a URL made of slashes only, such as "//", which is not empty above but has
    // nothing left after trimming.
    if (sURL.empty()) {
        return m_con.makeDriverErrorCode({}, DRIVER_ERROR_BROWSER_NO_IDP,
                                         TEXT_DRIVER_ERROR_BROWSER_NO_IDP);
    }
    std::string_view sTrimmed = sIdProURL;
    while (!sTrimmed.empty() && sTrimmed.back() == '/') sTrimmed.remove_suffix(1);
    // The helper only trims slashes and appends the suffix, so equal lengths mean that nothing was
    // added. The line is therefore logged when the suffix was appended, not when just a trailing
    // slash was removed.
    if (debug() && sURL.size() != sTrimmed.size()) {
        debugLog("Modified sIdProURL=" + sURL);
    }
    return sURL;
}

Result<idpMetadata> browserLogon::fetchMetadata(const std::string& sURL) const {
    HttpRequestOptions options;
    options.bVerifyFull = true;
    const HttpResponse resp =
        doHttpRequest(m_con, "GET", sURL, {}, std::nullopt, std::vector<int64_t>{200}, options);
    // Shared by a failed request and an unusable authorization endpoint, so both give the same
    // driver error, without a cause attached.
    auto metadataError = [&] {
        return m_con.makeDriverErrorCode({}, DRIVER_ERROR_IDP_METADATA,
                                         TEXT_DRIVER_ERROR_IDP_METADATA);
    };
    if (resp.err) return metadataError();
    if (debug()) debugLog("abyJSON=" + bytesText(resp.abyRespBody));
    Result<idpMetadata> idp = parseIdpMetadata(resp.abyRespBody);
    if (!idp)
        return m_con.makeDriverError({}, "Failed to parse metadata JSON from Identity Provider");
    if (debug()) {
        debugLog("idp.M_sAuthURL=" + idp->M_sAuthURL);
        debugLog("idp.M_sTokenURL=" + idp->M_sTokenURL);
    }
    // The endpoint goes into the browser command: only a plain absolute URL.
    if (!isUsableAuthorizationEndpoint(idp->M_sAuthURL)) return metadataError();
    return idp;
}

Result<std::string> browserLogon::fetchToken(const std::string& sTokenURL,
                                             const std::string& sFormData) const {
    HttpRequestOptions options;
    options.bVerifyFull = true;
    // The request body carries the authorization code and the code verifier, and the response body
    // carries the token.
    options.bSecretBodies = true;
    const HttpHeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    const HttpResponse resp = doHttpRequest(
        m_con, "POST", sTokenURL, headers, std::vector<uint8_t>(sFormData.begin(), sFormData.end()),
        std::vector<int64_t>{200}, options);
    if (resp.err) {
        return m_con.makeDriverErrorCode({}, DRIVER_ERROR_IDP_TOKEN, TEXT_DRIVER_ERROR_IDP_TOKEN);
    }
    if (debug()) {
        debugLog("m_params.M_sOIDCToken=" + m_params.M_sOIDCToken);
        // The body holds the token: its length only.
        debugLog(Sprintf("abyJSON=%v bytes masked", resp.abyRespBody.size()));
    }
    const nlohmann::json j =
        nlohmann::json::parse(resp.abyRespBody.begin(), resp.abyRespBody.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return m_con.makeDriverError({}, "Failed to parse token JSON from Identity Provider");
    }
    // M_sOIDCToken holds the name of the member to take, not a token. With "id_token" the body
    // {"id_token":"abc"} yields "abc"; a missing or null member is an error that names both the
    // member and the token URL.
    const auto it = j.find(m_params.M_sOIDCToken);
    if (it == j.end() || it->is_null()) {
        return m_con.makeDriverErrorCode({}, DRIVER_ERROR_IDP_MISSING,
                                         TEXT_DRIVER_ERROR_IDP_MISSING, m_params.M_sOIDCToken,
                                         sTokenURL);
    }
    std::string sJWT = jsonMemberText(*it);
    if (debug()) debugLog(Sprintf("sJWT=%v bytes masked", sJWT.size()));
    return sJWT;
}

Error browserLogon::run() {
    std::string sBrowser;
    if (Error err = checkParameters(sBrowser)) return err;

    Result<std::unique_ptr<norvexConnection>> conTemp = makeLogMechNoneConnection();
    if (!conTemp) return conTemp.error();
    // Only its gateway configuration is needed; released (its socket closed
    // without a message) when the logon returns.
    const gtwConfig gtw = *(*conTemp)->m_gtwConfig;
    conTemp->reset();

    Result<std::string> sMetadataURL = metadataURL(gtw);
    if (!sMetadataURL) return sMetadataURL.error();
    Result<idpMetadata> idp = fetchMetadata(*sMetadataURL);
    if (!idp) return idp.error();

    std::array<uint8_t, CODE_VERIFIER_BYTES> abyRandom{};
    // A true result means failure. The logon stops there, since abyRandom might still hold its
    // initial zeros and the verifier must not be predictable.
    if (secureRandomBytes(abyRandom)) {
        return m_con.makeDriverError({}, "Failed to obtain random bytes for Code Verifier");
    }
    const std::string sCodeVerifier = base64URLEncode(abyRandom);
    // The challenge is made from the encoded verifier text, not from the random bytes, because
    // that text is what the token request sends. The challenge travels through the browser; the
    // verifier goes only into the token request.
    const std::string sCodeChallenge = pkceCodeChallenge(sCodeVerifier);
    if (debug()) {
        debugLog("sCodeVerifier=***");
        debugLog("sCodeChallenge=" + sCodeChallenge);
    }

    // Seconds become milliseconds, widened to 64 bits before the multiplication so that large
    // values do not overflow: 180 gives 180000. A tab time-out of -1 gives -1000, which is still
    // negative and so leaves the tab open.
    const int64_t nBrowserTimeoutInMs = int64_t(m_params.M_uBrowserTimeout) * 1000;
    const int64_t nBrowserTabTimeoutInMs = int64_t(m_params.M_nBrowserTabTimeout) * 1000;
    if (m_con.HasTimingLog()) {
        timingLog(
            Sprintf("Starting HttpServer with Browser Authentication timeout %v ms and "
                    "browser tab timeout %v ms",
                    nBrowserTimeoutInMs, nBrowserTabTimeoutInMs));
    }
    // The server must be started before the URLs are built, because the redirect URL contains the
    // port it was given. From here on, an early return destroys the server, which stops and joins
    // its thread.
    Result<std::unique_ptr<httpServer>> server = newHttpServer(
        m_con, std::string(CALLBACK_PATH) + "?", nBrowserTimeoutInMs, nBrowserTabTimeoutInMs);
    if (!server) return server.error();
    const std::string sRedirectURL =
        "http://127.0.0.1:" + (*server)->getLocalPort() + std::string(CALLBACK_PATH);
    std::string sOIDCScope = m_params.M_sOIDCScope;
    // The connection's scope wins over the gateway's, and "openid" is the last resort.
    if (sOIDCScope.empty()) sOIDCScope = gtw.M_sOIDCScope;
    if (sOIDCScope.empty()) sOIDCScope = "openid";
    if (debug()) {
        debugLog("sRedirectURL=" + sRedirectURL);
        debugLog("con.m_params.M_sOIDCScope=" + m_params.M_sOIDCScope +
                 " conTemp.m_gtwConfig.M_sOIDCScope=" + gtw.M_sOIDCScope);
        debugLog("sOIDCScope=" + sOIDCScope);
    }

    const std::string& sClientID = gtw.M_sIdentityProviderClientID;
    // An endpoint that already has a query gets the parameters after "&".
    const char cJoin = idp->M_sAuthURL.find('?') == std::string::npos ? '?' : '&';
    // Each value is escaped on its own, so a "&" or ":" inside it cannot be taken for a separator.
    // An endpoint ending in "/auth" continues with "?response_type=code", one ending in
    // "/auth?x=1" with "&response_type=code".
    const std::string sAuthURL = idp->M_sAuthURL + cJoin +
                                 "response_type=code&client_id=" + queryEscape(sClientID) +
                                 "&redirect_uri=" + queryEscape(sRedirectURL) +
                                 "&code_challenge=" + queryEscape(sCodeChallenge) +
                                 "&code_challenge_method=S256&scope=" + queryEscape(sOIDCScope);

    if (debug()) debugLog("(before PLACEHOLDER swap) sBrowser=" + sBrowser);
    // This text serves the timing log and the error message; the launch below works from the
    // template in sBrowser instead.
    const std::string sCommand = replacePlaceholder(sBrowser, sAuthURL);
    if (m_con.HasTimingLog()) timingLog("Launching browser " + sCommand);
    // The template is split into words first, so the URL stays one argument.
    if (Error err = execCommandLineWithValue(sBrowser, BROWSER_PLACEHOLDER, sAuthURL)) {
        return m_con.makeDriverErrorCode(err, DRIVER_ERROR_BROWSER_START,
                                         TEXT_DRIVER_ERROR_BROWSER_START, sCommand);
    }

    // Blocks until the callback server's thread has ended, whether by a callback, another request,
    // an error or the browser time-out.
    Result<std::map<std::string, std::string>> params = (*server)->waitForRequestParams();
    if (!params) return params.error();
    const auto itCode = params->find("code");
    // Also reached when the request was answered with 404, or when the callback brought other
    // parameters but no code, such as "error=access_denied".
    if (itCode == params->end() || itCode->second.empty()) {
        return m_con.makeDriverErrorCode({}, DRIVER_ERROR_BROWSER_NO_CODE,
                                         TEXT_DRIVER_ERROR_BROWSER_NO_CODE);
    }
    const std::string& sCode = itCode->second;
    // The redirect URL must be the same text as in the authorization request, or the identity
    // provider refuses the code. The code was decoded by the callback server and so has to be
    // escaped again here.
    const std::string sFormData =
        "grant_type=authorization_code&client_id=" + queryEscape(sClientID) +
        "&code=" + queryEscape(sCode) + "&redirect_uri=" + queryEscape(sRedirectURL) +
        "&code_verifier=" + queryEscape(sCodeVerifier);
    if (debug()) {
        debugLog("sClientID=" + sClientID);
        debugLog("sCode=***");
        debugLog("sRedirectURL=" + sRedirectURL);
        debugLog("sCodeVerifier=***");
        debugLog(Sprintf("sFormData=%v bytes masked", sFormData.size()));
    }

    Result<std::string> sJWT = fetchToken(idp->M_sTokenURL, sFormData);
    if (!sJWT) return sJWT.error();
    // The connection's parameters are changed only here, after every step has succeeded, so a
    // failed browser logon leaves them as they were. From now on they describe a JWT logon with
    // the token as its log data, a field checkParameters found empty.
    m_con.m_params.setLogonMech(LogonMech::Jwt);
    m_con.m_params.M_sLogData = "token=" + *sJWT;
    m_con.m_bBrowserAuth = true;
    return {};
}

}  // namespace

std::string queryEscape(std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        // The unsigned value matters: a plain char can be negative for bytes from 0x80 on, and the
        // shift below would then index outside HEX.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            u == '-' || u == '_' || u == '.' || u == '~') {
            out += c;
        } else if (u == ' ') {
            out += '+';
        } else {
            out += '%';
            // The byte 0xC3 gives index 12 for "C" and index 3 for "3", so "é" in UTF-8 becomes
            // "%C3%A9".
            out += HEX[u >> 4];
            out += HEX[u & 15];
        }
    }
    return out;
}

// The S256 method of PKCE: the digest is taken over the verifier's characters and then encoded in
// base64url like the verifier.
std::string pkceCodeChallenge(std::string_view sCodeVerifier) {
    return base64URLEncode(sha256Digest(
        {reinterpret_cast<const uint8_t*>(sCodeVerifier.data()), sCodeVerifier.size()}));
}

std::string identityProviderMetadataURL(std::string_view sIdProURL) {
    while (!sIdProURL.empty() && sIdProURL.back() == '/') sIdProURL.remove_suffix(1);
    // An empty result tells metadataURL that there was no usable URL.
    if (sIdProURL.empty()) return {};
    std::string sURL(sIdProURL);
    if (!endsWithFold(sURL, WELL_KNOWN_SUFFIX)) sURL += WELL_KNOWN_SUFFIX;
    return sURL;
}

bool isUsableAuthorizationEndpoint(std::string_view sURL) {
    for (const char c : sURL) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '`' || c == '\\') return false;
    }
    std::string_view sRest;
    if (startsWithFold(sURL, "https://")) {
        sRest = std::string_view(sURL).substr(8);
    } else if (startsWithFold(sURL, "http://")) {
        sRest = std::string_view(sURL).substr(7);
    } else {
        return false;
    }
    // A host must follow the scheme.
    return !sRest.empty() && sRest.front() != '/' && sRest.front() != '?' && sRest.front() != '#';
}

Error browserAuth(norvexConnection& con, const LogonSeams& seams) {
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter browserAuth %v", con.String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave browserAuth %v", con.String()); });
    // The browserLogon object lives only for this call, and the leave line is logged after run()
    // has returned, on success and on error alike.
    return browserLogon(con, seams).run();
}

}  // namespace norvex
