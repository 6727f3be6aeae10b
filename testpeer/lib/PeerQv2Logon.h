// The QV2 logon for one user, on every connection the peer serves: each
// connection gets its own QV2 server side (PeerQv2), the logon request is
// unwrapped with that connection's keys, and the logon's Security Policy asks
// for no protection afterwards, so the SQL engine reads later requests clear.
//
// Use: installQv2Logon(*peer, "user", "password"). Connections with logmech
// NONE never reach these handlers.
#pragma once

#include <memory>
#include <string>

#include "PeerLogon.h"
#include "TestPeer.h"

namespace norvex::testpeer {

// onConnect, when given, judges the Connect parcel of every logon (bulk
// sessions: any partition, logon sequence number and connect function).
std::shared_ptr<LogonRecord> installQv2Logon(
    TestPeer& peer, const std::string& sUser, const std::string& sPassword,
    decltype(LogonScenario::onConnect) onConnect = nullptr);

}  // namespace norvex::testpeer
