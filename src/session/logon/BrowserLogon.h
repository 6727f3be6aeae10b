// The browser logon: the OpenID Connect authorization-code flow with PKCE
// (S256). A temporary logmech NONE connection reads the identity provider
// from the gateway configuration; the user's browser is sent to the
// provider, the code comes back on the local callback server, the token
// request exchanges it for a token, and the connection then logs on with
// the JWT mechanism and "token=" followed by the token as its logon data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ErrorUtil.h"

namespace norvex {

class norvexConnection;
struct LogonSeams;

// Runs the browser logon on a connection being opened. On success logmech
// is JWT, logdata "token=..." and m_bBrowserAuth true; on failure the
// parameters are unchanged.
Error browserAuth(norvexConnection& con, const LogonSeams& seams);

// Escapes a value as a URL query component: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX" (upper-case hexadecimal).
std::string queryEscape(std::string_view s);

// The code challenge of a verifier: base64url (no padding) of its SHA-256.
std::string pkceCodeChallenge(std::string_view sCodeVerifier);

// The metadata document's address: trailing "/" removed and the well-known
// suffix appended unless it is there already (in any letter case). Empty
// when nothing is left of the address.
std::string identityProviderMetadataURL(std::string_view sIdProURL);

// Whether an authorization endpoint can be handed to the browser command: an
// absolute http or https URL with a host and no white space, quotes or
// control characters.
bool isUsableAuthorizationEndpoint(std::string_view sURL);

}  // namespace norvex
