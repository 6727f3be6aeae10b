// What the exported-function tests share: the shared library's functions
// called by name, as a wrapper calls them, and the in-process test peer they
// talk to (the legacy port only, the Config handshake and the SQLite engine).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "norvexsql.h"
#include "support/PeerSession.h"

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

// The library loaded and the peer started in its default mode.
class ExportedPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(lib(), nullptr) << ::dlerror();
        Result<StartedPeer> started = startTestPeer();
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started).value();
    }

    // The parameters of a connection with logmech NONE to the peer.
    ConParamsJson params() const {
        return ConParamsJson::plain(m_peer.peer->plainPort()).logmech("NONE");
    }

    StartedPeer m_peer;
};

}  // namespace norvex::test
