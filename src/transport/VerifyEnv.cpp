#include "transport/VerifyEnv.h"

namespace norvex {

const VerifyEnv& defaultVerifyEnv() {
    // Never destroyed: checks may run on other threads while the process exits.
    static const VerifyEnv& s_env = *new const VerifyEnv{
        nullptr,
        [](const ConParams& params, const std::string& sMethod, const std::string& sURL,
           const HttpHeaderList& headers, const std::optional<std::vector<uint8_t>>& abyBody) {
            return DoHttpRequest(params, sMethod, sURL, headers, abyBody);
        },
        nullptr, nullptr};
    return s_env;
}

}  // namespace norvex
