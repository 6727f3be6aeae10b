// The protocol test peer as a program: listens on 127.0.0.1, prints its
// ports when ready, and serves until its standard input closes.
//
// Options: --database FILE  the SQLite database that every connection shares
//                           (default: one in memory, gone when the peer ends).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "PeerConfig.h"
#include "PeerSql.h"
#include "TestPeer.h"

int main(int argc, char** argv) {
    std::string sDatabase;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--database") == 0 && i + 1 < argc) {
            sDatabase = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--database FILE]\n", argv[0]);
            return 2;
        }
    }
    // A program serves for hours: it keeps no record of what arrived.
    norvex::testpeer::PeerSqlOptions sqlOptions;
    sqlOptions.bRecordDataRequests = false;
    auto sql = norvex::testpeer::PeerSql::open(sDatabase, sqlOptions);
    if (!sql) {
        std::fprintf(stderr, "testpeer: %s\n", sql.error().text().c_str());
        return 1;
    }
    norvex::testpeer::TestPeer::Options options;
    options.bRecordMessages = false;
    auto peer = norvex::testpeer::TestPeer::start(options);
    if (!peer) {
        std::fprintf(stderr, "testpeer: %s\n", peer.error().text().c_str());
        return 1;
    }
    (*peer)->setHandler(norvex::testpeer::PEER_KIND_CONFIG, norvex::testpeer::configHandler());
    (*sql)->install(**peer);
    std::printf("plain_port=%u\ntls_port=%u\nready\n", unsigned((*peer)->plainPort()),
                unsigned((*peer)->tlsPort()));
    std::fflush(stdout);
    std::string sLine;
    while (std::getline(std::cin, sLine)) {
    }
    (*peer)->stop();
    return 0;
}
