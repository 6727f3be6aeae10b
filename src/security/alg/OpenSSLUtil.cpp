/*
 * Turns the oldest queued OpenSSL error into an Error and drops the rest; with an empty queue the
 * text is sWhat alone.
 */
#include "security/alg/OpenSSLUtil.h"

#include <openssl/err.h>

#include "base/ForkGate.h"

namespace norvex {

Error opensslError(std::string_view sWhat) {
    ForkSafeSection section;
    const unsigned long uCode = ERR_get_error();
    ERR_clear_error();
    if (uCode == 0) return Error::fromText(std::string(sWhat));
    char sz[256];
    ERR_error_string_n(uCode, sz, sizeof(sz));
    return Error::fromText(Sprintf("%s: %s", sWhat, sz));
}

}  // namespace norvex
