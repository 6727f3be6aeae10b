// The mechanism interface through which the facade drives every logon
// mechanism, the protection state that the key-exchange contexts share, and
// the factory of contexts by mechanism name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/alg/AlgDH.h"
#include "security/alg/AlgQop.h"
#include "security/facade/QvgssLogger.h"
#include "security/facade/QvgssMechTables.h"
#include "security/facade/QvgssStatus.h"
#include "security/facade/QvgssStatusTables.h"

namespace norvex {

// Credential usage.
inline constexpr int64_t GSS_C_BOTH = 0;
inline constexpr int64_t GSS_C_INITIATE = 1;
inline constexpr int64_t GSS_C_ACCEPT = 2;
inline constexpr uint32_t GSS_C_INDEFINITE = 0xFFFFFFFF;

// The credential of a mechanism context.
struct qvatCred {
    std::string principalName;
    uint32_t lifeTime = 0;
    int64_t credUsage = 0;
};

// The protection state of one security context.
struct confInteg {
    algDHCtx algDH;
    std::vector<algQOPEx> algQopEx;  // the server's selected QOPs; index = QOP number
    uint64_t mySeqNum = 0;           // next message sent
    uint64_t peerSeqNum = 0;         // next message expected
    uint32_t cbPKeySize = 0;
    bool conf = false;
    bool integ = false;
    bool verifyDHKey = false;
    bool replay = false;
    bool sequence = false;
    bool deleg = false;
    bool mutual = false;
    bool protReady = false;  // keys in place: messages may be protected
};

class gssp {
  public:
    virtual ~gssp() = default;

    virtual QvgssStatus gsspAcquireCred(std::string_view userLgnMechName, int64_t credUsage,
                                        std::string_view desiredName, uint32_t& timeRec) = 0;
    virtual QvgssStatus gsspConfigure() = 0;
    virtual QvgssStatus gsspDeleteContext() = 0;
    virtual const mechanismInfo* gsspGetMechInfo() = 0;
    // One client step: Major 1 (GSS_S_CONTINUE_NEEDED) sends out and feeds
    // the answer to the next call, 0 means established.
    virtual QvgssStatus gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> in,
                                           uint32_t& retFlags, uint32_t& timeRec, bool& needTrailer,
                                           std::vector<uint8_t>& out) = 0;
    virtual bool gsspIsEstablished() = 0;
    virtual QvgssStatus gsspReleaseCred() = 0;
    virtual QvgssStatus gsspUnwrap(std::span<const uint8_t> in, int64_t& confState,
                                   uint32_t& qopState, std::vector<uint8_t>& out) = 0;
    virtual QvgssStatus gsspWrap(int64_t confReqFlag, uint32_t qopReq, std::span<const uint8_t> in,
                                 int64_t& confState, std::vector<uint8_t>& out) = 0;
};

// The fields the QV2, LDAP, JWT and KRB5 contexts share.
class secContextBase : public gssp {
  public:
    const mechanismInfo* gsspGetMechInfo() override { return mechInfo; }

    const mechanismInfo* mechInfo;  // the mechanism's static record; not owned
    QvgssLogger* logger;            // the connection; not owned
    confInteg cI;
    uint8_t completionStatus = 0;
    uint32_t peerCapabilities = 0;

  protected:
    // Copies the record's service properties into cI as its mechanism wants.
    secContextBase(QvgssLogger& logger, const mechanismInfo& mechInfo);
};

// The base of the QV2, LDAP and JWT contexts: messages are protected under the
// keys of their Diffie-Hellman agreement with the server, and configure,
// delete and release have nothing to give back.
class dhSecContext : public secContextBase {
  public:
    QvgssStatus gsspConfigure() override;
    QvgssStatus gsspDeleteContext() override;
    bool gsspIsEstablished() override { return completionStatus == m_setupComplete; }
    QvgssStatus gsspReleaseCred() override;
    QvgssStatus gsspUnwrap(std::span<const uint8_t> in, int64_t& confState, uint32_t& qopState,
                           std::vector<uint8_t>& out) override;
    QvgssStatus gsspWrap(int64_t confReqFlag, uint32_t qopReq, std::span<const uint8_t> in,
                         int64_t& confState, std::vector<uint8_t>& out) override;

    // The context's name in trace lines.
    virtual std::string String() const = 0;

  protected:
    // statusMap translates the qvat layer's minor codes; setupComplete is the
    // mechanism's established state; pszLogPrefix starts its wrap and unwrap
    // failure lines.
    dhSecContext(QvgssLogger& logger, const mechanismInfo& mechInfo,
                 const MinorStatusMap& statusMap, uint8_t setupComplete, const char* pszLogPrefix);

    // A qvat-layer status in the mechanism's family.
    QvgssStatus translated(const QvgssStatus& st) const;

    // The key agreement on the server's P, G and public key under the QOPs
    // it selected: cI takes the QOPs and the keys, publicKey the client's
    // key. A failure gives its step's own status; algCtxFailed then says
    // whether the last step failed, whose status is still a qvat-layer one.
    // pszLogPrefix starts the debug lines.
    QvgssStatus agreeKeys(const char* pszLogPrefix, std::span<const uint8_t> qops,
                          std::span<const uint8_t> p, std::span<const uint8_t> g,
                          std::span<const uint8_t> serverKey, std::vector<uint8_t>& publicKey,
                          bool& algCtxFailed);

  private:
    const MinorStatusMap* m_statusMap;
    uint8_t m_setupComplete;
    const char* m_pszLogPrefix;
};

// The protection flags a new context of the mechanism starts with: QV2 takes
// replay and sequence; LDAP, JWT and KRB5 take conf, integ, replay and sequence.
void initConfIntegFromMech(const mechanismInfo& mechInfo, confInteg& cI);

// A qvat-layer status in a mechanism's family: the minor code replaced
// through the mechanism's map when the map has it; a failure's error then
// carries the translated status text with the qvat error as its cause.
QvgssStatus translateMechStatus(const MinorStatusMap& map, const QvgssStatus& st);

// The mechanism name in ASCII upper case; normalisedMechName also drops the
// white space around it, as mechanism names are compared.
std::string upperMechName(std::string_view s);
std::string normalisedMechName(std::string_view s);

// A context of the mechanism named (blanks around it and letter case do not
// matter): QV2, LDAP, JWT, KRB5 or QVNEGO. Any other name gives
// {GSS_S_BAD_MECH, QVGSS_ERR_BAD_MECH} and no context.
QvgssStatus newSecContext(QvgssLogger& logger, std::string_view userLgnMechName,
                          std::unique_ptr<gssp>& secCtx);

}  // namespace norvex
