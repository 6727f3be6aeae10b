/*
 * Turns a JSON text of connection parameters into a checked ConParams record, and turns a record
 * back into text for logging or for handing to a child session. The PARAMS table ties each JSON
 * key to a record member, and the reader, the redacted dump and the delegated map all work from
 * it. ParseConParams starts from the member defaults, lets ConParamsReader store the strings it
 * meets, then normalises and checks the fields and fills derived members such as the logon
 * mechanism, session role and TLS settings. The first failure ends the parse with an error, so a
 * caller gets either a complete record or none.
 */
#include "wire/params/ConParams.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/JsonWriter.h"
#include "base/Patterns.h"
#include "base/Utf8Text.h"
#include "base/Util.h"
#include "wire/params/TlsTables.h"

namespace norvex {
namespace {

using FieldRef = std::variant<std::string ConParams::*, bool ConParams::*, int32_t ConParams::*,
                              uint16_t ConParams::*, uint32_t ConParams::*, uint64_t ConParams::*>;

// Decides how redactedString prints a field: as it is, as "***", or as a URL with its password
// masked. Nothing else reads it, so getDelegatedConParams still hands over the real values.
enum class Show { Plain, Secret, Url };

// One row of the table. The variant holds a pointer to member, so the same row works on any
// ConParams object, and its alternative tells std::visit which type to read or store.
struct ParamDef {
    // Must be written in lower case: the second pass of findParam folds only the caller's spelling
    // before comparing.
    std::string_view sKey;
    FieldRef field;
    Show show;
};

// The one table of connection parameters, in the record's field order.
// Defaults are the member initialisers of ConParams.
const ParamDef PARAMS[] = {
    {"account", &ConParams::M_sAccount, Show::Plain},
    {"browser", &ConParams::M_sBrowser, Show::Plain},
    {"browser_tab_timeout", &ConParams::M_nBrowserTabTimeout, Show::Plain},
    {"browser_timeout", &ConParams::M_uBrowserTimeout, Show::Plain},
    {"client_extra", &ConParams::M_sClientExtra, Show::Plain},
    {"client_kind", &ConParams::M_sClientKind, Show::Plain},
    {"client_osname", &ConParams::M_sClientOsName, Show::Plain},
    {"client_stack", &ConParams::M_sClientStack, Show::Plain},
    {"client_vmname", &ConParams::M_sClientVmName, Show::Plain},
    {"column_name", &ConParams::M_bColumnName, Show::Plain},
    {"concurrent_interval", &ConParams::M_uLCCIntervalMs, Show::Plain},
    {"concurrent_limit", &ConParams::M_uLCCLimit, Show::Plain},
    {"connect_failure_ttl", &ConParams::M_uConnectFailureTTL, Show::Plain},
    {"connect_function", &ConParams::M_uConnectFunction, Show::Plain},
    {"connect_timeout", &ConParams::M_uConnectTimeoutMs, Show::Plain},
    {"cop", &ConParams::M_bCop, Show::Plain},
    {"coplast", &ConParams::M_bCopLast, Show::Plain},
    {"database", &ConParams::M_sDatabase, Show::Plain},
    {"dbs_port", &ConParams::M_uDbsPort, Show::Plain},
    {"encryptdata", &ConParams::M_bEncryptData, Show::Plain},
    {"error_query_count", &ConParams::M_uErrorQueryCount, Show::Plain},
    {"error_query_interval", &ConParams::M_uErrorQueryInterval, Show::Plain},
    {"error_table_1_suffix", &ConParams::M_sErrorTable1Suffix, Show::Plain},
    {"error_table_2_suffix", &ConParams::M_sErrorTable2Suffix, Show::Plain},
    {"error_table_database", &ConParams::M_sErrorTableDatabase, Show::Plain},
    {"fake_result_sets", &ConParams::M_bFakeResultSets, Show::Plain},
    {"field_quote", &ConParams::M_sFieldQuote, Show::Plain},
    {"field_sep", &ConParams::M_sFieldSeparator, Show::Plain},
    {"govern", &ConParams::M_bGovern, Show::Plain},
    {"host", &ConParams::M_sHostName, Show::Plain},
    {"http_proxy", &ConParams::M_sHTTPProxy, Show::Url},
    {"http_proxy_password", &ConParams::M_sHTTPProxyPassword, Show::Secret},
    {"http_proxy_user", &ConParams::M_sHTTPProxyUser, Show::Plain},
    {"https_port", &ConParams::M_uHTTPSPort, Show::Plain},
    {"https_proxy", &ConParams::M_sHTTPSProxy, Show::Url},
    {"https_proxy_password", &ConParams::M_sHTTPSProxyPassword, Show::Secret},
    {"https_proxy_user", &ConParams::M_sHTTPSProxyUser, Show::Plain},
    {"immediate", &ConParams::M_bImmediate, Show::Plain},
    {"lob_support", &ConParams::M_bLOBSupport, Show::Plain},
    {"log", &ConParams::M_uLog, Show::Plain},
    {"logdata", &ConParams::M_sLogData, Show::Secret},
    {"logmech", &ConParams::M_sLogMech, Show::Plain},
    {"logon_sequence_number", &ConParams::M_uLogonSequenceNumber, Show::Plain},
    {"logon_timeout", &ConParams::M_uLogonTimeout, Show::Plain},
    {"manage_error_tables", &ConParams::M_bManageErrorTables, Show::Plain},
    {"max_message_body", &ConParams::M_uMaxMessageBodySize, Show::Plain},
    {"oidc_scope", &ConParams::M_sOIDCScope, Show::Plain},
    {"oidc_token", &ConParams::M_sOIDCToken, Show::Plain},
    {"partition", &ConParams::M_sPartition, Show::Plain},
    {"password", &ConParams::M_sPassword, Show::Secret},
    {"posixlt", &ConParams::M_bPOSIXlt, Show::Plain},
    {"proxy_bypass_hosts", &ConParams::M_sProxyBypassHosts, Show::Plain},
    {"request_timeout", &ConParams::M_uRequestTimeout, Show::Plain},
    {"runstartup", &ConParams::M_bRunStartup, Show::Plain},
    {"sessions", &ConParams::M_uSessions, Show::Plain},
    {"sip_support", &ConParams::M_bSIPSupport, Show::Plain},
    {"sp_spl", &ConParams::M_bSaveSPL, Show::Plain},
    {"sslca", &ConParams::M_sSSLCAFile, Show::Plain},
    {"sslcapath", &ConParams::M_sSSLCAPath, Show::Plain},
    {"sslcipher", &ConParams::M_sSSLCipher, Show::Plain},
    {"sslcrc", &ConParams::M_sSSLCRC, Show::Plain},
    {"sslcrl", &ConParams::M_bSSLCRL, Show::Plain},
    {"sslmode", &ConParams::M_sSSLMode, Show::Plain},
    {"sslocsp", &ConParams::M_bSSLOCSP, Show::Plain},
    {"sslprotocol", &ConParams::M_sSSLProtocol, Show::Plain},
    {"norvex_values", &ConParams::M_bNorvexValues, Show::Plain},
    {"tmode", &ConParams::M_sTMode, Show::Plain},
    {"user", &ConParams::M_sUserName, Show::Plain},
};
// Makes a change in the number of rows a deliberate one. It doesn't notice a duplicate key or a
// row that points at the wrong member.
static_assert(std::size(PARAMS) == 68);

// Pairs the upper-case spelling of a mechanism with its enum value; the pair is searched by name
// when parsing and by value in logonMechName.
struct LogonMechName {
    std::string_view sName;
    LogonMech mech;
};
const LogonMechName LOGMECHS[] = {
    {"BROWSER", LogonMech::Browser}, {"JWT", LogonMech::Jwt},   {"KRB5", LogonMech::Krb5},
    {"LDAP", LogonMech::Ldap},       {"NONE", LogonMech::None}, {"QV2", LogonMech::Qv2},
    {"QVNEGO", LogonMech::Qvnego},
};

// Looks a key up in two passes, so an exact spelling wins over one that differs in case. "HOST"
// finds nothing in the first pass and "host" in the second. The result points into the static
// table and stays valid; an unknown or empty key gives nullptr.
const ParamDef* findParam(std::string_view sKey) {
    for (const auto& def : PARAMS) {
        if (def.sKey == sKey) return &def;
    }
    // Failing an exact match, ignore letter case (every key is ASCII).
    for (const auto& def : PARAMS) {
        // The sizes must be compared first, because std::equal takes only the start of sKey and
        // would read past the end of a shorter one.
        if (def.sKey.size() == sKey.size() &&
            std::equal(def.sKey.begin(), def.sKey.end(), sKey.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            return &def;
        }
    }
    return nullptr;
}

// Gives a field's text in the form storeValue accepts, "true" or "false" for a boolean and decimal
// digits for an integer, so that a value written out here can be read back unchanged.
std::string valueText(const ConParams& p, const FieldRef& field) {
    return std::visit(
        [&](auto pm) -> std::string {
            const auto& v = p.*pm;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else {
                return std::to_string(v);
            }
        },
        field);
}

// Parses a whole string as a decimal integer of type T. On failure out keeps its earlier value,
// since the early returns don't touch it and from_chars leaves it alone when the number is out of
// range.
template <class T>
bool parseInteger(std::string_view s, T& out) {
    if (s.empty()) return false;
    // Digits only (a minus sign for the signed fields): no blanks, no plus sign.
    const size_t iFirstDigit = std::is_signed_v<T> && s[0] == '-' ? 1 : 0;
    // Rejects a lone "-", which would otherwise pass the digit test below because all_of is true
    // for an empty range.
    if (iFirstDigit == s.size()) return false;
    if (!std::all_of(s.begin() + iFirstDigit, s.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // The range check comes from T itself: "65535" fits a uint16_t, while "65536" gives
    // result_out_of_range and so false.
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// The JSON reader's own message for a string that does not fit its field.
std::string storeValue(ConParams& p, const ParamDef& def, const std::string& sValue) {
    // The visitor is compiled once per alternative of FieldRef, so the member's type picks the
    // conversion. An empty return means the value was stored; any other text is the error, and the
    // field is then unchanged.
    return std::visit(
        [&](auto pm) -> std::string {
            auto& v = p.*pm;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                v = sValue;
                return "";
            } else if constexpr (std::is_same_v<T, bool>) {
                // Only these two lower-case words pass; "TRUE", "1" and the empty string are
                // errors.
                if (sValue == "true" || sValue == "false") {
                    v = sValue == "true";
                    return "";
                }
                return Sprintf("connection parameter %q value %v is not a boolean (true or false)",
                               def.sKey, boundedQuote(sValue));
            } else {
                // Writes straight into the record's member, which is fine because a failed parse
                // leaves it as it was.
                if (parseInteger(sValue, v)) return "";
                // The last branch stands for uint64_t without testing it, so a new integer type in
                // FieldRef needs its own case here or the message would name the wrong range.
                const char* sType = std::is_same_v<T, int32_t>    ? "a signed 32-bit integer"
                                    : std::is_same_v<T, uint16_t> ? "an unsigned 16-bit integer"
                                    : std::is_same_v<T, uint32_t> ? "an unsigned 32-bit integer"
                                                                  : "an unsigned 64-bit integer";
                return Sprintf("connection parameter %q value %v is not %v", def.sKey,
                               boundedQuote(sValue), sType);
            }
        },
        def.field);
}

// A JSON null gives the key its default, also after an earlier value for it.
void resetToDefault(ConParams& p, const ParamDef& def) {
    // The same member pointer is applied to both records, so the default comes from the member
    // initialisers and isn't repeated here. For {"user":"a","user":null} the second entry undoes
    // the first.
    std::visit([&](auto pm) { p.*pm = defaultConParams().*pm; }, def.field);
}

// The reader's message without the text it read ("; last read: '...'"): that
// text may be part of a password with an unescaped backslash or control
// character, or without its closing quote.
std::string withoutTextRead(std::string sMessage, const std::string& sLastToken) {
    // Rebuilds the exact fragment that the JSON library puts in its message, so that only this
    // piece is cut and the text after it survives: "bad string; last read: 'ab'; expected x"
    // becomes "bad string; expected x".
    const std::string sPart = "; last read: '" + sLastToken + "'";
    const size_t p = sMessage.find(sPart);
    if (p != std::string::npos) return sMessage.erase(p, sPart.size());
    // When the exact fragment isn't found, the end of the quoted text is unknown, so everything
    // from the marker on is dropped, even at the cost of a useful tail.
    const size_t q = sMessage.find("; last read:");
    if (q != std::string::npos) sMessage.resize(q);
    return sMessage;
}

// Reads the first JSON value of the text into the record through the SAX
// interface: only an object of strings (or nulls) with known keys passes.
class ConParamsReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Holds a reference to the record and fills it while parsing, so the record must outlive the
    // reader and may be partly filled when parsing fails.
    explicit ConParamsReader(ConParams& p) : m_p(p) {}
    // Empty as long as nothing has failed. ParseConParams reads it after the parse to get the
    // cause.
    std::string m_sError;

    // The callbacks below follow the SAX contract: true lets the parser go on, false stops it at
    // once. The typed ones pass only the kind of value, so the offending value itself isn't quoted
    // in the message.
    bool null() override { return value(nullptr); }
    bool boolean(bool) override { return value("a boolean"); }
    bool number_integer(number_integer_t) override { return value("a number"); }
    bool number_unsigned(number_unsigned_t) override { return value("a number"); }
    bool number_float(number_float_t, const string_t&) override { return value("a number"); }
    bool string(string_t& s) override {
        // At depth 0 no key has been seen and m_pDef is still null, so this test must come before
        // it is dereferenced.
        if (m_nDepth == 0) return fail("connection parameters must be a JSON object, not a string");
        // A repeated key simply stores again, so the last value wins, also when the two spellings
        // differ only in case.
        const std::string sMsg = storeValue(m_p, *m_pDef, s);
        return sMsg.empty() ? true : fail(sMsg);
    }
    bool binary(binary_t&) override { return value("a binary value"); }
    bool start_object(std::size_t) override {
        // Only the outermost object is accepted. One met at depth 1 is the value of a parameter
        // and goes to value(), which fails, so the depth never exceeds 1.
        if (m_nDepth == 0) {
            m_nDepth = 1;
            return true;
        }
        return value("an object");
    }
    bool key(string_t& s) override {
        // The parser reports a key before its value, so this row is the one that the next string
        // or null is stored through. Stopping on an unknown key keeps m_pDef from being used while
        // null.
        m_pDef = findParam(s);
        if (!m_pDef) return fail(Sprintf("unknown connection parameter %v", boundedQuote(s)));
        return true;
    }
    bool end_object() override {
        m_nDepth = 0;
        return true;
    }
    bool start_array(std::size_t) override { return value("an array"); }
    bool end_array() override { return fail("unexpected end of array"); }
    bool parse_error(std::size_t, const std::string& sLastToken,
                     const nlohmann::detail::exception& ex) override {
        // The parser calls this for malformed text instead of throwing. The message is cleaned
        // before it is kept, as it ends up in the error returned by ParseConParams.
        return fail(withoutTextRead(ex.what(), sLastToken));
    }

  private:
    // A value that is not a string: null gives the default; anything else fails.
    bool value(const char* sKind) {
        if (m_nDepth == 0) {
            return fail(Sprintf("connection parameters must be a JSON object, not %v",
                                sKind ? sKind : "null"));
        }
        if (!sKind) {
            resetToDefault(m_p, *m_pDef);
            return true;
        }
        return fail(Sprintf("connection parameter %q must be a JSON string or null, not %v",
                            m_pDef->sKey, sKind));
    }
    bool value(std::nullptr_t) { return value(static_cast<const char*>(nullptr)); }
    bool fail(std::string s) {
        // Keeps the first message only, so a later failure can't hide the original cause. It
        // returns false so that callers can stop the parse with "return fail(...)".
        if (m_sError.empty()) m_sError = std::move(s);
        return false;
    }

    ConParams& m_p;
    // 0 outside the object and 1 inside it.
    int m_nDepth = 0;
    // The row of the latest key; non-null whenever a value arrives at depth 1.
    const ParamDef* m_pDef = nullptr;
};

std::string upperASCII(std::string_view s) {
    std::string out(s);
    // The cast is required: toupper has undefined behaviour for a negative char, which is what a
    // byte above 0x7F is where char is signed.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

namespace {

// A constant array, not a vector: nothing of it is destroyed at exit.
constexpr std::string_view DELEGATED_KEYS[] = {
    "account", "client_extra", "client_kind", "client_osname", "client_stack", "client_vmname",
    "concurrent_interval", "concurrent_limit", "connect_failure_ttl", "connect_timeout", "cop",
    "coplast", "dbs_port", "encryptdata", "govern", "host", "https_port", "log", "logdata",
    "logmech", "logon_timeout", "max_message_body", "password", "sslca", "sslcapath", "sslcipher",
    "sslcrl", "sslmode", "sslocsp", "sslprotocol", "norvex_values", "user",
    // A child session must keep the revocation rule and the proxy route of
    // its parent: without them REQUIRE would become soft-fail and a
    // configured proxy would be bypassed.
    "sslcrc", "http_proxy", "http_proxy_user", "http_proxy_password", "https_proxy",
    "https_proxy_user", "https_proxy_password", "proxy_bypass_hosts"};

}  // namespace

// A view of the static array above, so it owns nothing and stays valid for the whole run. Each key
// in it must also have a row in PARAMS, because getDelegatedConParams uses the lookup result
// without testing it.
const std::span<const std::string_view> CONPARAMS_DELEGATED_KEYS = DELEGATED_KEYS;

// The partition name is tested first and outranks the connect function: "export" with function 1
// is still Export. Only for other partitions does a non-zero function give Control.
SessionRole sessionRoleOf(std::string_view sPartition, uint16_t uConnectFunction) {
    if (equalFoldASCII(sPartition, "PARALOAD")) return SessionRole::Load;
    if (equalFoldASCII(sPartition, "EXPORT")) return SessionRole::Export;
    return uConnectFunction != 0 ? SessionRole::Control : SessionRole::Application;
}

// The reverse of the lookup in ParseConParams. A value without a row in LOGMECHS gives an empty
// view; otherwise the view points at a string literal and doesn't expire.
std::string_view logonMechName(LogonMech mech) {
    const auto it = std::ranges::find(LOGMECHS, mech, &LogonMechName::mech);
    return it == std::end(LOGMECHS) ? std::string_view() : it->sName;
}

// Changes the enum and its text together. The text is what redactedString and
// getDelegatedConParams send out, so setting the enum alone would leave them with the old
// mechanism.
void ConParams::setLogonMech(LogonMech mech) {
    m_logonMech = mech;
    M_sLogMech = std::string(logonMechName(mech));
}

// Copies the delegated parameters as text, defaults included, so the receiver doesn't depend on
// its own defaults for them. Passwords are in clear here; use redactedString for anything that is
// logged.
ConParamsMap ConParams::getDelegatedConParams() const {
    ConParamsMap map;
    for (std::string_view sKey : CONPARAMS_DELEGATED_KEYS) {
        const ParamDef* def = findParam(sKey);
        map.emplace(std::string(sKey), valueText(*this, def->field));
    }
    return map;
}

// Lists the parameters in table order, as in "{account=x browser=y ...}".
std::string ConParams::redactedString() const {
    std::string s = "{";
    for (const auto& def : PARAMS) {
        // The opening brace alone has size 1, so the separator is left out before the first entry
        // only.
        if (s.size() > 1) s += ' ';
        std::string sValue = valueText(*this, def.field);
        // An empty secret is printed as empty, which lets a reader of the log tell "not set" from
        // "set".
        if (def.show == Show::Secret && !sValue.empty()) {
            sValue = "***";
        } else if (def.show == Show::Url) {
            sValue = maskURLPassword(sValue);
        }
        s += def.sKey;
        s += '=';
        s += sValue;
    }
    return s + "}";
}

// The reader accepts numbers and booleans only as quoted strings, and valueText has already made
// text of them, so the output suits ParseConParams.
std::string conParamsMapToJSON(const ConParamsMap& map) { return jsonObjectOfStrings(map); }

// Accepts exactly one valid character, which may take several bytes. "ab" fails because the first
// character covers 1 of 2 bytes, and the empty string fails because a length of 0 is refused. CR,
// LF and the replacement character U+FFFD are refused too.
bool validFieldDelimiter(std::string_view s) {
    const DecodedRune r = decodeRune(s);
    return r.len == s.size() && r.len > 0 && r.valid && r.cp != '\r' && r.cp != '\n' &&
           r.cp != 0xFFFD;
}

// Has three outcomes: an empty value succeeds with no URL, a good one succeeds with the parsed
// URL, and anything else is an error that names the parameter. Callers must therefore test the
// optional as well as the result.
Result<std::optional<ParsedURL>> parseConParamURL(std::string_view sName, std::string_view sURL) {
    if (sURL.empty()) return std::optional<ParsedURL>();
    // A password in the URL never reaches an error text.
    const std::string sShown = maskURLPassword(sURL);
    auto parsed = parseURL(sURL);
    if (!parsed) {
        return formatError(parsed.error(), "%v connection parameter value %v is not a valid URI",
                           sName, boundedText(sShown));
    }
    const ParsedURL& u = parsed.value();
    if (u.sScheme.empty()) {
        return formatError(Error(),
                           "%v connection parameter value %v is missing the required scheme http",
                           sName, boundedText(sShown));
    }
    // The scheme must be http for both proxy parameters, https_proxy included.
    if (u.sScheme != "http") {
        return formatError(
            Error(),
            "%v connection parameter value %v contains invalid scheme %v instead of the "
            "required scheme http",
            sName, boundedText(sShown), boundedText(u.sScheme));
    }
    if (u.bHasUser && !u.sUserName.empty()) {
        // Shows "bob:***" when the URL has a password and just "bob" when it has none.
        const std::string sUserInfo = u.bHasPassword ? u.sUserName + ":***" : u.sUserName;
        return formatError(
            Error(),
            "%v connection parameter value %v contains user information %v which is not "
            "permitted",
            sName, sShown, sUserInfo);
    }
    if (!u.sPath.empty()) {
        return formatError(
            Error(), "%v connection parameter value %v contains URI path %v which is not permitted",
            sName, sShown, u.sPath);
    }
    if (!u.sRawQuery.empty()) {
        return formatError(
            Error(),
            "%v connection parameter value %v contains URI query %v which is not permitted", sName,
            sShown, u.sRawQuery);
    }
    if (!u.sFragment.empty()) {
        return formatError(
            Error(),
            "%v connection parameter value %v contains URI fragment %v which is not permitted",
            sName, sShown, u.sFragment);
    }
    // No default port is assumed, so a proxy given by host name alone is refused.
    if (u.port().empty()) {
        return formatError(Error(),
                           "%v connection parameter value %v is missing the required port number",
                           sName, sShown);
    }
    return std::optional<ParsedURL>(u);
}

// Builds one default record on first use and never deletes it, so the reference stays usable even
// while other static objects are destroyed at exit. The language makes the first call thread-safe.
const ConParams& defaultConParams() {
    static const ConParams& s = *new const ConParams;
    return s;
}

// Reads the text, then checks it in a fixed order, so input with several mistakes reports only the
// first. Some steps rely on earlier ones: names are normalised before they are looked up, and the
// proxy values are trimmed before they are tested for being empty.
Result<ConParams> ParseConParams(std::string_view sConParams) {
    ConParams p;
    {
        ConParamsReader reader(p);
        // With strict set to false the parser stops after the first value and doesn't look at what
        // follows it, so text after the closing brace is no error.
        const bool bOK = nlohmann::json::sax_parse(sConParams.begin(), sConParams.end(), &reader,
                                                   nlohmann::json::input_format_t::json,
                                                   /*strict=*/false);
        if (!bOK || !reader.m_sError.empty()) {
            // The fallback covers a parse that failed without any callback leaving a message.
            const std::string sCause =
                reader.m_sError.empty() ? std::string("unreadable JSON text") : reader.m_sError;
            return formatError(Error::fromText(sCause),
                               "Unable to parse JSON connection parameters");
        }
    }

    // Normalised in place, so " ldap " becomes "LDAP". The exact comparison with LOGMECHS depends
    // on this, and later dumps and delegated maps show the normalised form.
    p.M_sLogMech = upperASCII(trimSpace(p.M_sLogMech));
    if (p.M_sLogMech.empty()) {
        return formatError(
            Error(), "A logon mechanism must be specified for the logmech connection parameter");
    }
    const auto itMech = std::ranges::find(LOGMECHS, p.M_sLogMech, &LogonMechName::sName);
    if (itMech == std::end(LOGMECHS)) {
        return formatError(Error(),
                           "Invalid argument %v was specified for the logmech connection parameter",
                           p.M_sLogMech);
    }
    p.m_logonMech = itMech->mech;
    // Derived once from two fields; code that changes either of them afterwards has to work out
    // the role again.
    p.m_sessionRole = sessionRoleOf(p.M_sPartition, p.M_uConnectFunction);

    // Trimmed before the test, so a host of blanks only counts as missing.
    p.M_sHostName = std::string(trimSpace(p.M_sHostName));
    if (p.M_sHostName.empty()) {
        return formatError(
            Error(),
            "A hostname or IP address must be specified for the host connection parameter");
    }

    if (p.M_uHTTPSPort == p.M_uDbsPort) {
        return formatError(
            Error(),
            "Different values must be specified for the dbs_port and https_port connection "
            "parameters, but the same value %v was specified",
            p.M_uDbsPort);
    }

    // With no attempt allowed in flight the connect loop could never finish.
    if (p.M_uLCCLimit == 0) {
        return formatError(
            Error(),
            "Invalid argument %v was specified for the concurrent_limit connection parameter",
            p.M_uLCCLimit);
    }

    // The cipher is optional: when it is empty, m_auTLSCiphers keeps its default. A named one
    // becomes the only entry of the list.
    if (!p.M_sSSLCipher.empty()) {
        const auto& ciphers = g_mapCipherNameToID();
        const auto it = ciphers.find(p.M_sSSLCipher);
        if (it == ciphers.end()) {
            return formatError(
                Error(), "Invalid argument %v was specified for the sslcipher connection parameter",
                p.M_sSSLCipher);
        }
        p.m_auTLSCiphers = {it->second};
    }

    if (equalFoldASCII(p.M_sSSLCRC, "ALLOW")) {
        p.m_bSSLCRCSoftFail = true;
    } else if (equalFoldASCII(p.M_sSSLCRC, "REQUIRE")) {
        p.m_bSSLCRCSoftFail = false;
    } else {
        return formatError(Error(),
                           "Invalid argument %v was specified for the sslcrc connection parameter",
                           p.M_sSSLCRC);
    }

    static constexpr std::pair<std::string_view, int> SSLMODES[] = {
        {"DISABLE", LEVEL_DISABLE},     {"ALLOW", LEVEL_ALLOW},
        {"PREFER", LEVEL_PREFER},       {"REQUIRE", LEVEL_REQUIRE},
        {"VERIFY-CA", LEVEL_VERIFY_CA}, {"VERIFY-FULL", LEVEL_VERIFY_FULL}};
    // 0 marks "no match" for the test after the loop, so none of the LEVEL_ constants may be 0;
    // such a mode would be reported as invalid.
    p.m_nSSLModeLevel = 0;
    for (const auto& [sName, nLevel] : SSLMODES) {
        if (equalFoldASCII(p.M_sSSLMode, sName)) p.m_nSSLModeLevel = nLevel;
    }
    if (p.m_nSSLModeLevel == 0) {
        return formatError(Error(),
                           "Invalid argument %v was specified for the sslmode connection parameter",
                           p.M_sSSLMode);
    }

    {
        // Unlike the cipher, the protocol has no exemption for an empty value: whatever the field
        // holds must be in the table, its default included.
        const auto& versions = g_mapTLSVersionNameToID();
        const auto it = versions.find(p.M_sSSLProtocol);
        if (it == versions.end()) {
            return formatError(
                Error(),
                "Invalid argument %v was specified for the sslprotocol connection parameter",
                p.M_sSSLProtocol);
        }
        p.m_uTLSVersion = it->second;
    }

    // Compared exactly, unlike sslmode and sslcrc: "ansi" is refused.
    if (p.M_sTMode != "ANSI" && p.M_sTMode != "NORVA" && p.M_sTMode != "DEFAULT") {
        return formatError(Error(),
                           "Invalid argument %v was specified for the tmode connection parameter",
                           p.M_sTMode);
    }

    if (!validFieldDelimiter(p.M_sFieldQuote)) {
        return formatError(
            Error(), "Invalid argument %v was specified for the field_quote connection parameter",
            p.M_sFieldQuote);
    }
    if (!validFieldDelimiter(p.M_sFieldSeparator)) {
        return formatError(
            Error(), "Invalid argument %v was specified for the field_sep connection parameter",
            p.M_sFieldSeparator);
    }
    // With the same character for both, a quote couldn't be told from a separator.
    if (p.M_sFieldQuote == p.M_sFieldSeparator) {
        return formatError(
            Error(),
            "Different values must be specified for the field_quote and field_sep connection "
            "parameters, but the same value %v was specified",
            p.M_sFieldQuote);
    }

    // Trimmed before the checks below, so a value of blanks only counts as not set for the bypass
    // rule, the credential rules and the URL parser alike. User names and passwords are left as
    // given.
    p.M_sHTTPProxy = std::string(trimSpace(p.M_sHTTPProxy));
    p.M_sHTTPSProxy = std::string(trimSpace(p.M_sHTTPSProxy));
    p.M_sProxyBypassHosts = std::string(trimSpace(p.M_sProxyBypassHosts));

    if (!p.M_sProxyBypassHosts.empty() && p.M_sHTTPProxy.empty() && p.M_sHTTPSProxy.empty()) {
        return formatError(Error(), "proxy_bypass_hosts requires http_proxy or https_proxy");
    }

    // Bundles the three values of one proxy so that a single loop applies the same rules to both.
    // The members are references into p, so nothing is copied and the trimmed proxy value is what
    // gets tested.
    struct ProxyCreds {
        const std::string& sProxy;
        const std::string& sUser;
        const std::string& sPassword;
        std::string_view sName;
    };
    for (const ProxyCreds& c :
         {ProxyCreds{p.M_sHTTPProxy, p.M_sHTTPProxyUser, p.M_sHTTPProxyPassword, "http"},
          ProxyCreds{p.M_sHTTPSProxy, p.M_sHTTPSProxyUser, p.M_sHTTPSProxyPassword, "https"}}) {
        // Together the four tests allow a proxy without credentials, or a proxy with both user and
        // password. The missing proxy is reported first: a user alone gives "http_proxy_user
        // requires http_proxy", not a complaint about the password.
        if (!c.sUser.empty() && c.sProxy.empty()) {
            return formatError(Error(), "%v_proxy_user requires %v_proxy", c.sName, c.sName);
        }
        if (!c.sPassword.empty() && c.sProxy.empty()) {
            return formatError(Error(), "%v_proxy_password requires %v_proxy", c.sName, c.sName);
        }
        if (!c.sUser.empty() && c.sPassword.empty()) {
            return formatError(Error(), "%v_proxy_user requires %v_proxy_password", c.sName,
                               c.sName);
        }
        if (!c.sPassword.empty() && c.sUser.empty()) {
            return formatError(Error(), "%v_proxy_password requires %v_proxy_user", c.sName,
                               c.sName);
        }
    }

    {
        auto url = parseConParamURL("http_proxy", p.M_sHTTPProxy);
        if (!url) return url.error();
        // Holds no URL when the parameter is empty, which is how an unset proxy is told apart
        // later.
        p.m_urlHTTPProxy = std::move(url.value());
    }
    {
        auto url = parseConParamURL("https_proxy", p.M_sHTTPSProxy);
        if (!url) return url.error();
        p.m_urlHTTPSProxy = std::move(url.value());
    }

    if (!p.M_sProxyBypassHosts.empty()) {
        // Compiled as the proxy code compiles it; only the check is kept here.
        const std::string sRegex =
            "(?i)^(?:" + convertProxyBypassHostsToRegex(p.M_sProxyBypassHosts) + ")$";
        // The group and the anchors make the pattern cover the whole host name, and keep an
        // alternation in it from escaping the anchors. RE2 reports a bad pattern through ok() and
        // doesn't throw, so the test below is needed.
        const re2::RE2 re(sRegex, regexOptions());
        if (!re.ok()) {
            return formatError(
                Error::fromText(re.error()),
                "proxy_bypass_hosts connection parameter value %v contains invalid pattern",
                p.M_sProxyBypassHosts);
        }
    }
    return p;
}

}  // namespace norvex
