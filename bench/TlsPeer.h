// The test peer in this process on its TLS port, presenting a certificate
// file (the server's first) with its key, its SQL in an in-memory database:
// what the TLS benchmarks connect to, and their connect.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "ExportedLibrary.h"
#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"

namespace norvex::bench {

struct TlsPeer {
    std::unique_ptr<testpeer::TestPeer> peer;
    std::shared_ptr<testpeer::PeerSql> sql;

    TlsPeer(const std::string& sCertFile, const std::string& sKeyFile) {
        testpeer::TestPeer::Options o;
        o.sCertFile = sCertFile;
        o.sKeyFile = sKeyFile;
        o.bRecordMessages = false;
        auto p = testpeer::TestPeer::start(o);
        if (!p.ok()) throw std::runtime_error(p.error().text());
        peer = std::move(p).value();
        peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler());
        auto s = testpeer::PeerSql::open("");
        if (!s.ok()) throw std::runtime_error(s.error().text());
        sql = *s;
        sql->install(*peer);
    }
};

// Connects (goCreateConnection) and closes: the first error, after the step
// that failed; empty when both went well.
inline std::string connectAndClose(const std::string& sParams) {
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    LIBFN(goCreateConnection)
    (0, const_cast<char*>("bench-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
    if (pcError) return "connect: " + take(pcError);
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    return pcError ? "close: " + take(pcError) : "";
}

}  // namespace norvex::bench
