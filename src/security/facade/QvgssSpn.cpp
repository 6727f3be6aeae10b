// The desired credential name built from a user name and password; the
// mechanisms read it back with the logon-data parser.
#include <string>

#include "security/facade/NorvexssoSecurity.h"

namespace norvex {

namespace {

constexpr struct {
    char c;
    const char* pszEscaped;
} A_SPN_ESCAPES[] = {
    {'\\', "\\\\"}, {'\b', "\\b"}, {'\n', "\\n"}, {'\t', "\\t"}, {'@', "\\@"}, {'/', "\\/"},
};

std::string escapePassword(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        const char* pszEscaped = nullptr;
        for (const auto& e : A_SPN_ESCAPES) {
            if (e.c == c) pszEscaped = e.pszEscaped;
        }
        if (pszEscaped != nullptr) {
            out += pszEscaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Drops the first and the last character of a text that begins with a
// double quote; a lone quote leaves nothing.
bool unquote(std::string& s) {
    if (s.empty() || s[0] != '"') return false;
    s = s.size() < 2 ? std::string() : s.substr(1, s.size() - 2);
    return true;
}

}  // namespace

std::string getSPN(std::string_view userName, std::string_view password, std::string_view logdata) {
    if (userName.empty() || password.empty()) return std::string();
    std::string sUser(userName);
    std::string sPassword = escapePassword(password);
    const bool bUserQuoted = unquote(sUser);
    const bool bPasswordQuoted = unquote(sPassword);
    std::string s = sUser + "@@" + sPassword;
    if (bUserQuoted || bPasswordQuoted) s = "\"" + s + "\"";
    if (!logdata.empty()) {
        s += ' ';
        s += logdata;
    }
    return s;
}

}  // namespace norvex
