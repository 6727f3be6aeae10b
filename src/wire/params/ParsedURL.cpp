#include "wire/params/ParsedURL.h"

#include <algorithm>
#include <cctype>

#include "base/Util.h"

namespace norvex {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent-decoding; a "%" not followed by two hex digits is an error.
Result<std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
            const size_t n = std::min<size_t>(3, s.size() - i);
            return formatError(Error(), "invalid URL escape %q", std::string(s.substr(i, n)));
        }
        out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
        i += 2;
    }
    return out;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view s) {
    if (s.empty()) return true;
    if (s[0] != ':') return false;
    for (char c : s.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool validUserinfo(std::string_view s) {
    for (char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c))) continue;
        switch (c) {
            case '-':
            case '.':
            case '_':
            case ':':
            case '~':
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case '%':
            case '@':
                continue;
            default:
                if (static_cast<unsigned char>(c) >= 0x80) continue;
                return false;
        }
    }
    return true;
}

Result<std::string> parseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        const size_t i = host.rfind(']');
        if (i == std::string_view::npos) return formatError(Error(), "missing ']' in host");
        if (!validOptionalPort(host.substr(i + 1))) {
            return formatError(Error(), "invalid port %v after host",
                               boundedQuote(host.substr(i + 1)));
        }
    } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
        if (!validOptionalPort(host.substr(i))) {
            return formatError(Error(), "invalid port %v after host", boundedQuote(host.substr(i)));
        }
    }
    return unescape(host);
}

}  // namespace

std::string ParsedURL::hostname() const {
    std::string_view h = sHost;
    if (!h.empty() && h[0] == '[') {
        const size_t i = h.find(']');
        return std::string(i == std::string_view::npos ? h.substr(1) : h.substr(1, i - 1));
    }
    const size_t i = h.rfind(':');
    return std::string(i == std::string_view::npos ? h : h.substr(0, i));
}

std::string ParsedURL::port() const {
    std::string_view h = sHost;
    size_t iStart = 0;
    if (!h.empty() && h[0] == '[') {
        const size_t i = h.find(']');
        if (i == std::string_view::npos) return "";
        iStart = i + 1;
    }
    const size_t i = h.rfind(':');
    if (i == std::string_view::npos || i < iStart) return "";
    return std::string(h.substr(i + 1));
}

std::string ParsedURL::redacted() const {
    std::string s;
    if (!sScheme.empty()) s += sScheme + ":";
    if (!sOpaque.empty()) {
        s += sOpaque;
    } else {
        if (!sHost.empty() || bHasUser) {
            s += "//";
            if (bHasUser) s += sUserName + (bHasPassword ? ":***" : "") + "@";
            s += sHost;
        }
        s += sPath;
    }
    if (bHasQuery) s += "?" + sRawQuery;
    if (bHasFragment) s += "#" + sFragment;
    return s;
}

std::string maskURLPassword(std::string_view sURL) {
    const size_t iAt = sURL.rfind('@');
    if (iAt == std::string_view::npos) return std::string(sURL);
    const size_t iSlashes = sURL.find("//");
    const size_t iStart = iSlashes != std::string_view::npos && iSlashes < iAt ? iSlashes + 2 : 0;
    const size_t iColon = sURL.find(':', iStart);
    if (iColon == std::string_view::npos || iColon > iAt) return std::string(sURL);
    return std::string(sURL.substr(0, iColon + 1)) + "***" + std::string(sURL.substr(iAt));
}

Result<ParsedURL> parseURL(std::string_view sRaw) {
    for (char c : sRaw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return formatError(Error(), "invalid control character in URL");
        }
    }
    ParsedURL u;
    std::string_view rest = sRaw;
    if (const size_t iHash = rest.find('#'); iHash != std::string_view::npos) {
        auto frag = unescape(rest.substr(iHash + 1));
        if (!frag) return frag.error();
        u.bHasFragment = true;
        u.sFragment = std::move(frag.value());
        rest = rest.substr(0, iHash);
    }

    // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    for (size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return formatError(Error(), "missing protocol scheme");
            for (char ch : rest.substr(0, i)) {
                u.sScheme += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            rest = rest.substr(i + 1);
        }
        break;
    }

    if (const size_t iQuery = rest.find('?'); iQuery != std::string_view::npos) {
        u.bHasQuery = true;
        u.sRawQuery = std::string(rest.substr(iQuery + 1));
        rest = rest.substr(0, iQuery);
    }

    if (rest.empty() || rest[0] != '/') {
        if (!u.sScheme.empty()) {
            u.sOpaque = std::string(rest);
            return u;
        }
        const size_t iSlash = rest.find('/');
        if (rest.substr(0, iSlash).find(':') != std::string_view::npos) {
            return formatError(Error(), "first path segment in URL cannot contain colon");
        }
    }

    if (rest.substr(0, 2) == "//" && (!u.sScheme.empty() || rest.substr(0, 3) != "///")) {
        std::string_view authority = rest.substr(2);
        const size_t iSlash = authority.find('/');
        rest = iSlash == std::string_view::npos ? std::string_view() : authority.substr(iSlash);
        authority = authority.substr(0, iSlash);
        std::string_view host = authority;
        if (const size_t iAt = authority.rfind('@'); iAt != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, iAt);
            host = authority.substr(iAt + 1);
            if (!validUserinfo(userinfo)) return formatError(Error(), "invalid userinfo");
            u.bHasUser = true;
            const size_t iColon = userinfo.find(':');
            auto user = unescape(userinfo.substr(0, iColon));
            if (!user) return user.error();
            u.sUserName = std::move(user.value());
            if (iColon != std::string_view::npos) {
                auto pass = unescape(userinfo.substr(iColon + 1));
                if (!pass) return pass.error();
                u.bHasPassword = true;
                u.sPassword = std::move(pass.value());
            }
        }
        auto h = parseHost(host);
        if (!h) return h.error();
        u.sHost = std::move(h.value());
    }
    auto path = unescape(rest);
    if (!path) return path.error();
    u.sRawPath = std::string(rest);
    u.sPath = std::move(path.value());
    return u;
}

}  // namespace norvex
