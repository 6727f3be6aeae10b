// A URL taken apart the way the proxy settings need it: scheme (lower-cased),
// user information, host and port, path, query and fragment.
#pragma once

#include <string>
#include <string_view>

#include "base/ErrorUtil.h"

namespace norvex {

struct ParsedURL {
    std::string sScheme;  // lower case; empty when the text has none
    std::string sOpaque;  // what follows "scheme:" when no "//" does
    bool bHasUser = false;
    std::string sUserName;
    bool bHasPassword = false;
    std::string sPassword;
    std::string sHost;     // host and port as written, "[v6]:port" for IPv6
    std::string sPath;     // percent escapes decoded
    std::string sRawPath;  // as written, escapes kept
    bool bHasQuery = false;
    std::string sRawQuery;
    bool bHasFragment = false;
    std::string sFragment;

    // Host name without port and brackets.
    std::string hostname() const;
    // The port after the host's last colon; empty when there is none.
    std::string port() const;
    // The URL as text, password masked.
    std::string redacted() const;
};

// Parses an absolute URL or a reference (RFC 3986 shapes); fails on a
// malformed scheme, host, port or percent escape, and on control characters.
Result<ParsedURL> parseURL(std::string_view s);

// The text with the password of any "user:password@" part replaced by "***",
// for error texts and log lines; works on text that is not a valid URL too.
std::string maskURLPassword(std::string_view sURL);

}  // namespace norvex
