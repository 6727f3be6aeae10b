// The connect step of the logon: COP discovery, then the concurrent
// connection attempts, which set m_socket, m_auPorts, m_sCertStatus,
// m_sConnectedHostName and the connect statistics of the connection.
#pragma once

#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "transport/NameAddress.h"

namespace norvex {

class norvexConnection;

// COP discovery: the database's addresses. The name lookups run before the
// logon context exists and are not bounded by it.
Result<std::vector<nameAddress>> discoverDatabase(norvexConnection& con);

// The concurrent connection attempts to the discovered addresses. The logon
// context bounds every attempt (with its tunnel, TLS handshake and
// revocation checks) as well as connect_timeout does.
Error connectDatabase(norvexConnection& con, const Context& ctx,
                      const std::vector<nameAddress>& aNameAddrs);

}  // namespace norvex
