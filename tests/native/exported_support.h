// What the exported-function tests share: the shared library's functions
// called by name, as a wrapper calls them, and the in-process test peer they
// talk to (the legacy port only, the Config handshake and the SQLite engine).
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "norvexsql.h"

namespace norvex::test {

// The shared library, loaded once and kept mapped as a wrapper keeps it.
inline void* lib() {
    static void* h = ::dlopen(NORVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return h;
}

#define LIBFN(name) (*reinterpret_cast<decltype(&::name)>(::dlsym(norvex::test::lib(), #name)))

// An error text of the go and jsgo families, freed.
inline std::string take(char* pc) {
    std::string s = pc ? pc : "";
    LIBFN(goFreePointer)(0, pc);
    return s;
}

struct SqlPeer {
    std::unique_ptr<testpeer::TestPeer> peer;
    std::shared_ptr<testpeer::PeerSql> sql;
};

// The running peer, or the text of what failed.
inline std::string startSqlPeer(SqlPeer& out) {
    auto peer = testpeer::TestPeer::start(testpeer::TestPeer::Options{true, false, {}, {}, {}});
    if (!peer) return peer.error().text();
    out.peer = std::move(peer).value();
    out.peer->setHandler(testpeer::PEER_KIND_CONFIG, testpeer::configHandler());
    auto sql = testpeer::PeerSql::open("");
    if (!sql) return sql.error().text();
    out.sql = *sql;
    out.sql->install(*out.peer);
    return "";
}

}  // namespace norvex::test
