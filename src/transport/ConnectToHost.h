// Opening the socket of a new database session: concurrent, staggered
// connection attempts to every discovered address on the ports that sslmode
// chooses, with the fail-fast memory of recent failures.
#pragma once

#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "transport/NameAddress.h"

namespace norvex {

class WireSession;

// Tries the addresses, at most concurrent_limit at once, a new attempt every
// concurrent_interval ms while none completes; takes the first attempt whose
// socket passes the usability test. On success con.m_socket holds it (with
// m_sCertStatus, m_sConnectedHostName and the connect statistics); on failure
// the error is "Failed to connect to %v" with the last failure as cause.
// ctx (the logon context) bounds every attempt and usability test. Returns after
// every attempt thread has ended; every socket not returned is closed.
Error connectToHost(WireSession& con, const Context& ctx,
                    const std::vector<nameAddress>& aNameAddrs);

}  // namespace norvex
