#include "transport/VerifyEnv.h"

#include "base/KeptUntilUnload.h"

namespace norvex {

const VerifyEnv& defaultVerifyEnv() {
    // Kept until the unload: checks may run on other threads while the process exits.
    static const VerifyEnv& s_env = keptUntilUnload(new const VerifyEnv{});
    return s_env;
}

}  // namespace norvex
