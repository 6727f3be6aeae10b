#include "transport/VerifyEnv.h"

namespace norvex {

const VerifyEnv& defaultVerifyEnv() {
    // Never destroyed: checks may run on other threads while the process exits.
    static const VerifyEnv& s_env = *new const VerifyEnv{};
    return s_env;
}

}  // namespace norvex
