// The protocol test peer as a program: listens on 127.0.0.1, prints its
// ports when ready, and serves until its standard input closes.
//
// Options: --database FILE  the SQLite database that every connection shares
//                           (default: one in memory, gone when the peer ends);
//                           the file is turned to a write-ahead log for good.
//          --user NAME, --password TEXT
//                           the one user of the QV2 logon (default: "client"
//                           and "client-pw"); logmech NONE needs neither.
//          --jwt-token TEXT  accept JWT logons that carry this token.
//          --ldap-user NAME, --ldap-password TEXT
//                           the one user of the LDAP logon (none by default).
//          QVNEGO logons select LDAP when an LDAP user is given, else QV2.
//          --mixed-rows     answer "SELECT * FROM PEER_MIXED_ROWS(n)" with n
//                           made-up rows (for measuring a client's fetch).
//          --bulk           serve bulk loads and exports (NORVEX_REQUIRE_PARALOAD,
//                           NORVEX_REQUIRE_PARAEXPORT) for the QV2 user, on 8 AMPs.
//
// SQL texts of the form "SLEEP n" keep the server busy for n milliseconds,
// so that clients can cancel a running request.
//
// The program raises its open-files limit to the hard limit as it starts.
// With a database file each session holds descriptors of its own (PeerSql.h);
// a session that the limit leaves no room for is refused at its logon, or at
// its first request without one, with a text that names the limit.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "PeerBulkExport.h"
#include "PeerBulkLoad.h"
#include "PeerConfig.h"
#include "PeerFlavors.h"
#include "PeerMechLogon.h"
#include "PeerSql.h"
#include "TestPeer.h"

namespace {
constexpr uint8_t MESSAGE_KIND_ABORT_PEER = 7;

// Raises the soft limit of open files to the hard one: every session of a
// database file holds descriptors.
void raiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    const rlim_t uSoft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::fprintf(stderr, "testpeer: the open-files limit stays at %llu\n",
                     static_cast<unsigned long long>(uSoft));
    }
}

}  // namespace

int main(int argc, char** argv) {
    raiseOpenFilesLimit();
    std::string sDatabase;
    norvex::testpeer::PeerLogonAccounts accounts;
    accounts.sQv2User = "client";
    accounts.sQv2Password = "client-pw";
    norvex::testpeer::PeerSqlOptions sqlOptions;
    bool bBulk = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--database") == 0 && i + 1 < argc) {
            sDatabase = argv[++i];
        } else if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
            accounts.sQv2User = argv[++i];
        } else if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
            accounts.sQv2Password = argv[++i];
        } else if (std::strcmp(argv[i], "--jwt-token") == 0 && i + 1 < argc) {
            accounts.jwt.sExpectedToken = argv[++i];
        } else if (std::strcmp(argv[i], "--ldap-user") == 0 && i + 1 < argc) {
            accounts.ldap.sUser = argv[++i];
        } else if (std::strcmp(argv[i], "--ldap-password") == 0 && i + 1 < argc) {
            accounts.ldap.sPassword = argv[++i];
        } else if (std::strcmp(argv[i], "--mixed-rows") == 0) {
            sqlOptions.bMixedRows = true;
        } else if (std::strcmp(argv[i], "--bulk") == 0) {
            bBulk = true;
        } else {
            const bool bHelp = std::strcmp(argv[i], "--help") == 0;
            std::fprintf(bHelp ? stdout : stderr,
                         "usage: %s [--database FILE] [--user NAME] [--password TEXT] "
                         "[--jwt-token TEXT] [--ldap-user NAME] [--ldap-password TEXT] "
                         "[--mixed-rows] [--bulk]\n"
                         "  --database FILE  keep the tables in FILE (default: in memory); "
                         "the file is turned to a write-ahead log for good\n"
                         "  --bulk  serve bulk loads and exports (NORVEX_REQUIRE_PARALOAD, "
                         "NORVEX_REQUIRE_PARAEXPORT) for the QV2 user, on 8 AMPs\n",
                         argv[0]);
            return bHelp ? 0 : 2;
        }
    }
    accounts.bQvnego = true;
    accounts.qvnego.sSelect = accounts.ldap.sUser.empty() ? "QV2" : "LDAP";
    // A program serves for hours: it keeps no record of what arrived.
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
    norvex::testpeer::ConfigScenario config;
    // The bulk sessions' count comes from the AMPs; the export may run with spool.
    if (bBulk) config.aabyParcels[0] = norvex::testpeer::exportConfigResponseParcel(8, false);
    (*peer)->setHandler(norvex::testpeer::PEER_KIND_CONFIG,
                        norvex::testpeer::configHandler(config));
    (*sql)->install(**peer);
    const std::string sBulkUser = accounts.sQv2User, sBulkPassword = accounts.sQv2Password;
    norvex::testpeer::installPeerLogons(**peer, std::move(accounts));
    // The bulk peers' handlers hold them only weakly: they live as long as
    // the program serves.
    std::shared_ptr<norvex::testpeer::PeerBulkLoad> bulkLoad;
    std::shared_ptr<norvex::testpeer::PeerBulkExport> bulkExport;
    if (bBulk) {
        // The bulk sessions log on with QV2 in the control session's logon
        // sequence: the bulk peer takes over the QV2 logon of the same user.
        auto load = norvex::testpeer::PeerBulkLoad::install(**peer, *sql, sBulkUser, sBulkPassword);
        if (!load) {
            std::fprintf(stderr, "testpeer: %s\n", load.error().text().c_str());
            return 1;
        }
        bulkLoad = *load;
        bulkExport = norvex::testpeer::PeerBulkExport::install(**peer, bulkLoad);
    }
    // An Abort ends the request it interrupts, as a server answers it: with a
    // Failure for that request.
    (*peer)->setHandler(MESSAGE_KIND_ABORT_PEER, [](norvex::testpeer::PeerConnection& c,
                                                    const norvex::testpeer::PeerMessage& m) {
        return norvex::testpeer::Reply::send(c.response(
            m, {norvex::testpeer::peerFailureParcel(norvex::testpeer::F_FAILURE, 1, 3110,
                                                    "The transaction was aborted by the user.")}));
    });
    std::printf("plain_port=%u\ntls_port=%u\nready\n", unsigned((*peer)->plainPort()),
                unsigned((*peer)->tlsPort()));
    std::fflush(stdout);
    std::string sLine;
    while (std::getline(std::cin, sLine)) {
    }
    (*peer)->stop();
    return 0;
}
