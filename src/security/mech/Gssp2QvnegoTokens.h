// The QVNEGO negotiation tokens: the client's first token negTokenInit and
// the response token negTokenResp, each a private-class DER tree
// ([Cn] primitive 0xC0 + n, [En] constructed 0xE0 + n):
//
//   negTokenInit  [E0]{ [E0] entries, [C1] state, [C2] authentication id,
//                       [C3] single sign-on, [C4] user, [C5] profile }
//   negTokenResp  [E1]{ [E0] entries, [C1] state, [C2] selected OID,
//                       [C3] policy applied }
//   entry         [E0]{ [C0] OID, [C1] state, [C2] reason, [C3] major,
//                       [C4] minor, [C5] minor text, [C6] token, [C7] SSO id }
//
// OIDs travel as the content octets of their DER encoding; statuses as the
// content of a DER INTEGER of the non-negative value. The mechanism table
// keeps its entries in the order they were first put, so that tokens and
// logs list them in a fixed order (the client puts KRB5, LDAP, QV2).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "security/facade/QvgssStatus.h"
#include "security/mech/Gssp.h"
#include "security/qvat/Asn1.h"

namespace norvex {

inline constexpr int NEG_STATE_INVALID = 0;
inline constexpr int NEG_STATE_COMPLETED = 1;
inline constexpr int NEG_STATE_INCOMPLETE = 2;
inline constexpr int NEG_STATE_REJECT = 3;
inline constexpr int NEG_STATE_REQUEST_MIC = 4;
inline constexpr int NEG_STATE_INVALID_LAST = 5;

inline constexpr int NEG_MECH_STATE_INVALID = 0;
inline constexpr int NEG_MECH_STATE_AVAILABLE = 1;
inline constexpr int NEG_MECH_STATE_SELECTED = 2;
inline constexpr int NEG_MECH_STATE_REJECTED = 3;
inline constexpr int NEG_MECH_STATE_INVALID_LAST = 4;

inline constexpr int NEG_MECH_REASON_INVALID = 0;
inline constexpr int NEG_MECH_REASON_AVAILABLE = 1;
inline constexpr int NEG_MECH_REASON_GSSAPI_ERROR = 2;
inline constexpr int NEG_MECH_REASON_NOT_AVAIL_AT_CLIENT = 3;
inline constexpr int NEG_MECH_REASON_NOT_AVAIL_AT_SERVER = 4;
inline constexpr int NEG_MECH_REASON_DUE_TO_POLICY = 5;
inline constexpr int NEG_MECH_REASON_DUE_TO_RANK = 6;
inline constexpr int NEG_MECH_REASON_SSO_REQUIRED = 7;
inline constexpr int NEG_MECH_REASON_AUTH_ID_NOT_AVAIL = 8;
inline constexpr int NEG_MECH_REASON_AUTHORIZATION_REQUIRED = 9;
inline constexpr int NEG_MECH_REASON_INVALID_LAST = 10;

inline constexpr uint8_t NEGTOKENINIT_TAG = 0;
inline constexpr uint8_t NEGTOKENINIT_TAG_NEGMECHLIST = 0;
inline constexpr uint8_t NEGTOKENINIT_TAG_NEGSTATE = 1;
inline constexpr uint8_t NEGTOKENINIT_TAG_AUTHENTICATIONID = 2;
inline constexpr uint8_t NEGTOKENINIT_TAG_ISSSO = 3;
inline constexpr uint8_t NEGTOKENINIT_TAG_USERNAME = 4;
inline constexpr uint8_t NEGTOKENINIT_TAG_PROFILENAME = 5;
inline constexpr uint8_t NEGTOKENRESP_TAG = 1;
inline constexpr uint8_t NEGTOKENRESP_TAG_NEGMECHLIST = 0;
inline constexpr uint8_t NEGTOKENRESP_TAG_NEGSTATE = 1;
inline constexpr uint8_t NEGTOKENRESP_TAG_MECHTYPESELECTED = 2;
inline constexpr uint8_t NEGTOKENRESP_TAG_NEGPOLICYAPPLIED = 3;
inline constexpr uint8_t NEGMECH_TAG_NEGMECH = 0;
inline constexpr uint8_t NEGMECH_TAG_MECHTYPE = 0;
inline constexpr uint8_t NEGMECH_TAG_NEGMECHSTATE = 1;
inline constexpr uint8_t NEGMECH_TAG_NEGMECHREASON = 2;
inline constexpr uint8_t NEGMECH_TAG_GSSMAJORSTATUS = 3;
inline constexpr uint8_t NEGMECH_TAG_GSSMINORSTATUS = 4;
inline constexpr uint8_t NEGMECH_TAG_GSSMINORSTATUSTEXT = 5;
inline constexpr uint8_t NEGMECH_TAG_MECHTOKEN = 6;
inline constexpr uint8_t NEGMECH_TAG_SSOAUTHENTICATIONID = 7;

// {major, minor, error made from the status text with the cause}.
QvgssStatus qvnegoIntFormatStatus(const Error& errCause, uint32_t uMajor, uint32_t uMinor);

// The content octets of an OID's DER encoding; empty when it has none.
std::vector<uint8_t> oidContentOctets(std::span<const uint64_t> oid);

// One mechanism entry; each m_bIs... flag says whether the field after it is set.
struct negMech {
    bool m_bIsMechTypeSet = false;
    std::vector<uint64_t> m_mechType;
    bool m_bIsMechStateSet = false;
    int m_nMechState = NEG_MECH_STATE_INVALID;
    bool m_bIsMechReasonSet = false;
    int m_nMechReason = NEG_MECH_REASON_INVALID;
    bool m_bIsMajorStatusSet = false;
    uint32_t m_uMajorStatus = 0;
    bool m_bIsMinorStatusSet = false;
    uint32_t m_uMinorStatus = 0;
    bool m_bIsMinorTextSet = false;
    std::string m_sMinorText;
    bool m_bIsMechToken = false;
    std::vector<uint8_t> m_abyMechToken;
    bool m_bIsSsoAuthID = false;
    std::string m_sSsoAuthID;
    std::shared_ptr<gssp> m_mechCtx;  // client side only, never encoded
    bool m_bIsContextEstablished = false;

    // 1 to 3; else {GSS_S_FAILURE, QVNEGO_ERR_INVALID_STATE} and no change.
    QvgssStatus setNegMechState(int nState);
    // 1 to 9; else {GSS_S_FAILURE, QVNEGO_ERR_INVALID_REASON} and no change.
    QvgssStatus setNegMechReason(int nReason);
    // A failure of the entry's mechanism: reason GSSAPI Error, the statuses
    // and the first line of the error's text.
    void recordFailure(const QvgssStatus& st);
    // The context's record name, else the name of the type's record, else "".
    std::string getNegMechOidName() const;
    // Nothing unless the state is AVAILABLE: rejected entries never travel.
    std::vector<uint8_t> encodeNegMech() const;
    QvgssStatus decodeNegMech(const asn1Value& v);
    std::string String() const;
};

// The mechanism table, keyed by the OID's dotted text.
class negMechHashTable {
  public:
    negMech* get(std::span<const uint64_t> oid);
    // Replaces an entry of the same key in its place; the count grows always.
    void put(std::span<const uint64_t> oid, std::shared_ptr<negMech> entry);
    // Every entry, in the order first put.
    void visit(const std::function<void(negMech&)>& fn);
    std::vector<uint8_t> encodeNegMechList();
    QvgssStatus decodeNegMechList(const asn1Value& list);
    size_t size() const { return m_entries.size(); }

    int m_nCount = 0;

  private:
    std::vector<std::pair<std::string, std::shared_ptr<negMech>>> m_entries;
};

struct negTokenInit {
    int m_nNegState = NEG_STATE_INVALID;
    std::shared_ptr<negMechHashTable> m_negMechHashTable;
    bool m_bIsAuthenticationIDSet = false;
    std::string m_sAuthenticationID;
    bool m_bIsSSOSet = false;
    int m_nIsSSO = 0;
    bool m_bIsUserNameSet = false;
    std::string m_sUserName;
    bool m_bIsProfilenameSet = false;
    std::string m_sProfileName;

    // 1 to 4; else {GSS_S_FAILURE, QVNEGO_ERR_INVALID_STATE}.
    QvgssStatus setNegState(int nState);
    std::vector<uint8_t> encodeNegTokenInit();
};

struct negTokenResp {
    int m_nNegState = NEG_STATE_INVALID;
    std::shared_ptr<negMechHashTable> m_negMechHashTable;
    bool m_bIsNegMechSelected = false;
    std::vector<uint64_t> m_negMechSelected;
    bool m_bIsNegPolicyApplied = false;
    int m_nNegPolicyApplied = 0;

    std::vector<uint8_t> encodeNegTokenResp();
    // Fills the fields and the table (which must be set); a failure leaves
    // them partly filled.
    QvgssStatus decodeNegTokenResp(std::span<const uint8_t> token);
    std::vector<uint8_t> getNegMechSelectedAsBytes() const;
};

}  // namespace norvex
