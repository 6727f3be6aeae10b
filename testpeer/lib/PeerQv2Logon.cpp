/*
 * Fills an account record with nothing but the QV2 user, password and Connect callback, and leaves
 * the installing and the returned LogonRecord to installPeerLogons.
 */
#include "PeerQv2Logon.h"

#include "PeerMechLogon.h"

namespace norvex::testpeer {

std::shared_ptr<LogonRecord> installQv2Logon(TestPeer& peer, const std::string& sUser,
                                             const std::string& sPassword,
                                             decltype(LogonScenario::onConnect) onConnect) {
    PeerLogonAccounts accounts;
    accounts.sQv2User = sUser;
    accounts.sQv2Password = sPassword;
    accounts.onConnect = std::move(onConnect);
    return installPeerLogons(peer, std::move(accounts));
}

}  // namespace norvex::testpeer
