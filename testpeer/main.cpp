// The protocol test peer as a program: listens on 127.0.0.1, prints its
// ports when ready, and serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "PeerConfig.h"
#include "TestPeer.h"

int main() {
    auto peer = norvex::testpeer::TestPeer::start();
    if (!peer) {
        std::fprintf(stderr, "testpeer: %s\n", peer.error().text().c_str());
        return 1;
    }
    (*peer)->setHandler(norvex::testpeer::PEER_KIND_CONFIG, norvex::testpeer::configHandler());
    std::printf("plain_port=%u\ntls_port=%u\nready\n", unsigned((*peer)->plainPort()),
                unsigned((*peer)->tlsPort()));
    std::fflush(stdout);
    std::string sLine;
    while (std::getline(std::cin, sLine)) {
    }
    (*peer)->stop();
    return 0;
}
