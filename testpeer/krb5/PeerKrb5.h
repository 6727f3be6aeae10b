// The server's side of the KRB5 logon, accepting real Kerberos tickets
// through the system GSS-API library (this part of the peer links it; the
// driver never does). The service key comes from the keytab that
// KRB5_KTNAME names.
//
// Client tokens carry a 16-byte header {2, type, sub-type, side, length,
// flags, capabilities}: the first context token (sub-type 1, followed by the
// mechanism trailer) is accepted with gss_accept_sec_context and answered
// with sub-type 1, the library's answer and the configured capabilities
// (2: logon data wanted, 0: not); the logon-data token (sub-type 5, holding
// a whole wrap token) is unwrapped, recorded and answered with sub-type 4.
// The logon request arrives wrapped (type 3) and is unwrapped here.
//
// Use: installKrb5Logon(*peer, options) sets the Assign, SSO, Connect and
// Logoff handlers; the logon is accepted with generated credentials.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PeerLogon.h"
#include "TestPeer.h"

namespace norvex::testpeer {

struct PeerKrb5Options {
    uint32_t uCapabilities = 2;  // of the answer to the first token
};

// What the KRB5 side saw, over all connections.
struct PeerKrb5Record {
    std::mutex mutex;
    std::vector<std::string> asClientPrincipals;  // one per accepted context
    std::vector<std::string> asLogdata;           // each unwrapped logon-data text
    std::vector<int> anLogdataConf;               // its confidentiality state
    std::vector<std::string> asProblems;

    std::vector<std::string> principals() {
        std::lock_guard<std::mutex> lock(mutex);
        return asClientPrincipals;
    }
    std::vector<std::string> logdata() {
        std::lock_guard<std::mutex> lock(mutex);
        return asLogdata;
    }
    std::vector<std::string> problems() {
        std::lock_guard<std::mutex> lock(mutex);
        return asProblems;
    }
};

// The acceptor of one connection.
class PeerKrb5 {
  public:
    PeerKrb5(PeerKrb5Options options, std::shared_ptr<PeerKrb5Record> record);
    ~PeerKrb5();
    PeerKrb5(const PeerKrb5&) = delete;
    PeerKrb5& operator=(const PeerKrb5&) = delete;

    // The answer to a client token; a problem text, or "".
    std::string accept(const Bytes& abyToken, Bytes& reply);
    // The clear bytes of a wrap token; a problem text, or "".
    std::string unwrap(const Bytes& abyToken, Bytes& clear);

  private:
    std::string acceptContext(const Bytes& abyToken, Bytes& reply);
    std::string acceptLogdata(const Bytes& abyToken, Bytes& reply);

    PeerKrb5Options m_options;
    std::shared_ptr<PeerKrb5Record> m_record;
    void* m_ctx = nullptr;  // the library's context
};

struct PeerKrb5Logon {
    std::shared_ptr<LogonRecord> logon;
    std::shared_ptr<PeerKrb5Record> krb5;
};

PeerKrb5Logon installKrb5Logon(TestPeer& peer, PeerKrb5Options options = {});

}  // namespace norvex::testpeer
