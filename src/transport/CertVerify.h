// The driver's own verification of a TLS server's certificates.
//
// The TLS handshake runs with the library's verification off; afterwards
// every TLS connection (database attempts and https requests) is checked
// here, at every sslmode: date ranges, chains against the sslca file, the
// sslcapath directory and the platform's roots, revocation (at VERIFY-FULL),
// and host names. The outcome is the 28-character certificate status text;
// only VERIFY-CA and VERIFY-FULL turn a failed check into a rejection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "transport/CertCheck.h"
#include "transport/CertIndex.h"
#include "transport/HostNameMatch.h"
#include "transport/SocketAddress.h"
#include "transport/VerifyEnv.h"
#include "transport/X509Util.h"
#include "wire/params/ConParams.h"

namespace norvex {

class TlsSocket;

// What a finished handshake tells about the server.
struct TlsPeerInfo {
    uint16_t uVersion = 0;
    uint16_t uCipherSuite = 0;
    std::string sCipherName;
    std::vector<Certificate> certs;  // in the order sent; the first is the server's
    // The security level that chain verification keeps (short keys, weak
    // signatures): the TLS library's default, whatever the protocol minimum
    // lowered for the handshake; -1: none (the X.509 library accepts any).
    int nSecurityLevel = -1;
};
TlsPeerInfo tlsPeerInfo(const TlsSocket& socket);

// A set of trusted certificates; the system marker stands for the platform's
// trusted roots.
struct CertPool {
    CertIndex index;
    bool bSystem = false;
};
const CertPool& certpoolSystem();

// Checks the server's certificates of a TLS connection to addrDest. The
// IP-address test compares with the address dialled for the destination,
// never the socket's remote address (a proxy's, through a tunnel).
CertCheckResult checkCert(const ConParams& params, const TlsSocket& socket,
                          const socketAddress& addrDest, const VerifyEnv& env = defaultVerifyEnv());
// The same from what the handshake told.
CertCheckResult checkPeerCertificates(const ConParams& params, const TlsPeerInfo& peer,
                                      const socketAddress& addrDest,
                                      const VerifyEnv& env = defaultVerifyEnv());
// The steps, for callers and tests.
// The CA files the parameters name, listed once for every reader: the sslca
// file, then the sslcapath directory's "*.pem" files in name order (errors
// as listPEMFiles', and "No .pem files found in directory ..." for none).
struct CAFiles {
    std::optional<std::string> file;
    std::optional<std::vector<std::string>> dirFiles;
};
Result<CAFiles> listCAFiles(const ConParams& params);
// The one rule for a CA file, whoever reads it (the pools below, which the
// check and the revocation signer's search read): read whole (readCAFile)
// and its certificates added to index (CertIndex::addPEM). A file that
// cannot be read, one that holds no certificate where bNeedsCertificates
// (the sslca file's pool asks it, the sslcapath files' does not), and the
// bound's end before or between its pieces are errors "Unable to read PEM
// file PATH" whose cause says why (the bound's: its context's error).
Error addCAFile(CertIndex& index, const std::string& sPath, const PieceBound& bound,
                bool bNeedsCertificates);
// The sslca file's pool, as the check reads it: none without paths; every
// certificate of every file, each file as addCAFile reads the sslca file.
Result<std::optional<CertPool>> createCertPoolFromPEMFiles(const std::vector<std::string>& asPaths,
                                                           const Context* pCtx = nullptr);
// The sslcapath directory's pool, as the check reads it: its "*.pem" files as
// listCAFiles listed them (dirFiles), each as addCAFile reads the sslcapath
// files; none without them.
Result<std::optional<CertPool>> createCertPoolFromPEMDirectory(
    const std::optional<std::vector<std::string>>& dirFiles, const Context* pCtx = nullptr);
// The "*.pem" files directly in the directory sPath, in name order (sPath is
// part of the file-name pattern); errors name the directory.
Result<std::vector<std::string>> listPEMFiles(const std::string& sPath);
// A CA file is a few hundred certificates at most (a bundle of every public
// root is well under 1 MiB).
inline constexpr size_t CA_FILE_MAX_BYTES = 8u << 20;
// A CA file's text, up to CA_FILE_MAX_BYTES, read outside any fork-safe
// section (as is listPEMFiles' listing).
Result<std::string> readCAFile(const std::string& sPath);
// Whether tNow lies within the certificate's date range (bounds included).
Error checkValidity(X509* pCert, WallTime tNow);
// The date problems of the certificates in use: the server's own (the first
// of certs) and the rest of each verified chain. A certificate that the
// server sent and no chain uses plays no part.
std::vector<Error> getValidityProblems(const std::vector<Certificate>& certs,
                                       const std::vector<VerifiedChain>& chains, WallTime tNow);

// Whether the certificate names sName, as RFC 6125 has it (OpenSSL's host
// and address checks): a host name against the DNS names (the common name
// only without any), a wildcard only as the whole left-most label; an IP
// address against the IP addresses only.
NameMatch matchCertName(X509* pCert, std::string_view sName);

struct ServerCertProblems {
    std::vector<VerifiedChain> chains;
    std::vector<Error> errs;
    // The check's context ended while the pool's certificates were read
    // (the platform's roots included): the check ends with it where it
    // could change the verdict.
    Error errEnded;
};
// The server's certificate (the first) verified against the pool, the others
// it sent offered as untrusted intermediates (no host name; for a TLS server:
// each extended key usage must allow server authentication, the server's key
// usage a TLS handshake):
// the chain ends at a self-signed root of the pool, as a standard client
// builds it; only when the pool holds no such path, at the first certificate
// of the pool on the way (a partial chain, whose anchor is trusted as it is).
// A certificate read from a TRUSTED CERTIFICATE block carries its trust
// settings, which OpenSSL's verification honours for server authentication
// (a rejected use refuses it as an anchor; a list of trusted uses without
// server authentication too). The system pool: the platform's roots
// (env.pRootsReading, else the process's reading), or env.pSystemRoots.
// None: no chains and no errors. An empty list of certificates is a failure. nSecurityLevel as in
// TlsPeerInfo. The certificates of the pool that a chain may use are parsed
// within env.pCtx.
ServerCertProblems getServerCertProblems(const CertPool* pPool,
                                         const std::vector<Certificate>& certs,
                                         const VerifyEnv& env = defaultVerifyEnv(),
                                         int nSecurityLevel = -1);

}  // namespace norvex
