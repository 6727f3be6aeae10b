// Small glue between OpenSSL's error queue and the driver's error values.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "base/ErrorUtil.h"

namespace norvex {

// An error "<sWhat>: <OpenSSL's reason>" built from (and clearing) the
// calling thread's OpenSSL error queue.
Error opensslError(std::string_view sWhat);

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace norvex
