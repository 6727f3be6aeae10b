/*
 * Splits one logon text into a principal and a set of key=value properties. qvatParseLogData trims
 * the text, decides from its start whether a principal is present, cuts that into user, domain and
 * password, and then consumes the remainder one property at a time. Quoted parts go through
 * findCloseQuote to find their end and undoubleQuotes to restore their content. The text is walked
 * as views into the caller's input, and only results are copied.
 */
#include "security/qvat/QvatLogData.h"

#include "security/facade/QvgssLogUtil.h"

namespace norvex {

namespace {

constexpr char Q = '"';
constexpr char B = '\\';

std::string_view trimWhiteASCII(std::string_view s) {
    constexpr std::string_view WHITE = " \t\n\r\v\f";
    const size_t p = s.find_first_not_of(WHITE);
    if (p == std::string_view::npos) return {};
    return s.substr(p, s.find_last_not_of(WHITE) - p + 1);
}

// Copies one quote and skips its twin, so a""b becomes a"b. A quote without a twin is kept.
std::string undoubleQuotes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == Q && i + 1 < s.size() && s[i + 1] == Q) ++i;
    }
    return out;
}

// Turns backslash plus b, n or t into the control character; before another character the
// backslash is just dropped, so two backslashes give one. A lone backslash at the end is kept.
std::string unescapePassword(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != B || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 'b' ? '\b' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// The '=' must follow at once, so key ab does not match abc=1. The size test makes the index
// valid; the value after '=' may be empty.
bool startsWithKeyEquals(std::string_view s, const std::string& key) {
    return s.size() > key.size() && s.starts_with(key) && s[key.size()] == '=';
}

QvgssStatus parseFailure(uint32_t uMinor) { return qvgssFailure(GSS_S_FAILURE, uMinor); }

}  // namespace

// For ab""c" searched from 0, the quote at 2 has a twin at 3, so the search resumes at 4 and
// returns 5.
int64_t findCloseQuote(std::string_view input, size_t pastQuote) {
    size_t p = pastQuote;
    while (p <= input.size()) {
        const size_t q = input.find(Q, p);
        if (q == std::string_view::npos) return -1;
        // Must stay ahead of the next test, which reads the character after the quote.
        if (q + 1 == input.size()) return static_cast<int64_t>(q);
        if (input[q + 1] != Q) return static_cast<int64_t>(q);
        p = q + 2;
    }
    return -1;
}

// When a later property fails, the user, domain, password and properties read so far stay filled
// in, so callers must go by the status.
QvgssStatus qvatParseLogData(QvgssLogger& logger, std::string_view input,
                             const std::vector<std::string>& extraKeys, std::string& user,
                             std::string& domain, std::string& password,
                             std::map<std::string, std::string>& mapExtra) {
    QvgssTraceScope trace(logger, "qvatParseLogData");
    user.clear();
    domain.clear();
    password.clear();
    mapExtra.clear();

    const std::string_view s = trimWhiteASCII(input);
    std::string sPrincipal;
    std::string_view remainder;
    if (!s.empty() && s[0] == Q) {
        const int64_t q = findCloseQuote(s, 1);
        if (q < 0) {
            QVGSS_DEBUG(logger,
                        "Initial token containing User Principal Name (UPN) and password was "
                        "started but not "
                        "terminated by a double-quote character");
            return parseFailure(QVAT_INVALID_ARGUMENT);
        }
        const size_t nq = static_cast<size_t>(q);
        sPrincipal = undoubleQuotes(s.substr(1, nq - 1));
        remainder = trimWhiteASCII(s.substr(nq + 1));
    } else {
        // Without this check, a text that starts with a property would have it taken as the user
        // name. It also means that a principal starting with an accepted key and '=' has to be
        // quoted.
        bool bPropertiesOnly = false;
        for (const std::string& key : extraKeys) {
            if (startsWithKeyEquals(s, key)) {
                bPropertiesOnly = true;
                break;
            }
        }
        if (bPropertiesOnly) {
            remainder = s;
        } else {
            // An unquoted principal ends at its first blank, and what follows must be properties.
            // A name or password that contains a blank therefore needs the quoted form.
            const size_t nBlank = s.find(' ');
            sPrincipal = std::string(s.substr(0, nBlank));
            remainder = nBlank == std::string_view::npos ? std::string_view()
                                                         : trimWhiteASCII(s.substr(nBlank + 1));
        }
    }

    // Split off before the single '@', which would otherwise match the first half of "@@". From
    // joe@corp@@p@ss this takes the password p@ss, and the next step splits joe@corp into user joe
    // and domain corp.
    if (const size_t p = sPrincipal.find("@@"); p != std::string::npos) {
        password = unescapePassword(std::string_view(sPrincipal).substr(p + 2));
        sPrincipal.resize(p);
    }
    if (const size_t p = sPrincipal.find('@'); p != std::string::npos) {
        domain = sPrincipal.substr(p + 1);
        sPrincipal.resize(p);
    }
    user = std::move(sPrincipal);

    // The remainder is kept trimmed, so a key must start at index 0. Each pass removes at least a
    // key and its '=', so the loop ends.
    while (!remainder.empty()) {
        const std::string* pKey = nullptr;
        bool bQuoted = false;
        for (const std::string& key : extraKeys) {
            if (startsWithKeyEquals(remainder, key)) {
                pKey = &key;
                bQuoted = remainder.size() > key.size() + 1 && remainder[key.size() + 1] == Q;
                break;
            }
        }
        if (pKey == nullptr) {
            // The remainder may be the rest of a password that held a blank:
            // only its length is shown.
            std::string sExpected;
            for (const std::string& key : extraKeys) {
                sExpected += (sExpected.empty() ? "" : ", ") + key + "=";
            }
            QVGSS_DEBUG(logger, "Unexpected property: expected one of %s, found %d characters",
                        sExpected, remainder.size());
            return parseFailure(QVAT_LDAP_ERR_UNKNOWN_PROPERTY);
        }
        // Skips the '=' and, if present, the opening quote. In abc="x y" d=1 the value starts at 5
        // and the closing quote is at 8, which gives the three characters x y and leaves d=1.
        const size_t nValue = pKey->size() + (bQuoted ? 2 : 1);
        if (bQuoted) {
            const int64_t q = findCloseQuote(remainder, nValue);
            if (q < 0) {
                QVGSS_DEBUG(
                    logger,
                    "Property %s value was started but not terminated by a double-quote character",
                    *pKey);
                return parseFailure(QVAT_INVALID_ARGUMENT);
            }
            const size_t nq = static_cast<size_t>(q);
            // A key that occurs twice keeps its last value.
            mapExtra[*pKey] = undoubleQuotes(remainder.substr(nValue, nq - nValue));
            remainder = trimWhiteASCII(remainder.substr(nq + 1));
        } else {
            // Only a space ends an unquoted value, and doubled quotes inside it stay as they are.
            // A space directly after '=' gives an empty value.
            const size_t nBlank = remainder.find(' ', nValue);
            mapExtra[*pKey] = std::string(remainder.substr(nValue, nBlank == std::string_view::npos
                                                                       ? std::string_view::npos
                                                                       : nBlank - nValue));
            remainder = nBlank == std::string_view::npos
                            ? std::string_view()
                            : trimWhiteASCII(remainder.substr(nBlank + 1));
        }
    }
    return QvgssStatus{};
}

}  // namespace norvex
