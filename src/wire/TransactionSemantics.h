// Which transaction semantics a session has. The one place that decides it:
// the DATABASE command after logon, the transaction commands around requests,
// the ClientAttributes parcel and the NORVEX_ROLLBACK text all ask here.
#pragma once

#include "wire/Config.h"
#include "wire/params/ConParams.h"

namespace norvex {

// ANSI semantics: tmode ANSI, or tmode DEFAULT with the Config Response's
// default transaction semantics "A"; otherwise NORVA semantics.
bool ansiSemantics(const ConParams& params, const config& cfg);

}  // namespace norvex
