/*
 * Compares the mode and the default exactly; any other value, even an empty one, gives false.
 */
#include "wire/TransactionSemantics.h"

namespace norvex {

bool ansiSemantics(const ConParams& params, const config& cfg) {
    return params.M_sTMode == "ANSI" ||
           (params.M_sTMode == "DEFAULT" && cfg.M_sDefaultTransactionSemantics == "A");
}

}  // namespace norvex
