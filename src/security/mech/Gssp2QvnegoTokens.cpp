/*
 * Converts the negotiation tokens and their mechanism entries to and from nested private-class
 * ASN.1 elements. Encoding works from the inside out: each entry builds its own element, the table
 * joins them, and the token wraps the list with its own fields. Decoding runs the other way: the
 * response token is parsed into a tree, its list goes to the table, and each child of the list
 * fills a new entry. Optional fields carry a flag that decides whether they are written. Decoding
 * stops at the first failure and returns its status.
 */
#include "security/mech/Gssp2QvnegoTokens.h"

#include "base/Util.h"
#include "security/facade/QvgssMechTables.h"

namespace norvex {

namespace {

void appendElement(std::vector<uint8_t>& out, uint8_t byId, std::span<const uint8_t> body) {
    appendBytes(out, makeASN1Value(byId, body));
}

// Only the low 8 bits of n are kept, so this suits small codes and flags; 300 would be written as
// 44.
void appendByte(std::vector<uint8_t>& out, uint8_t uTag, int n) {
    const uint8_t a[1] = {uint8_t(n)};
    appendElement(out, privatePrimitive(uTag), a);
}

// The string's bytes go out unchanged, without a terminator; an empty string still yields an
// element, with empty content.
void appendText(std::vector<uint8_t>& out, uint8_t uTag, const std::string& s) {
    appendElement(out, privatePrimitive(uTag),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The major status is fixed to GSS_S_FAILURE. Without a cause text an empty Error is passed on,
// and the message comes from the status codes alone.
QvgssStatus qvnegoFailure(uint32_t uMinor, const char* pszCause = nullptr) {
    return qvnegoIntFormatStatus(pszCause ? qvgssError(Error(), pszCause) : Error(), GSS_S_FAILURE,
                                 uMinor);
}

std::string textOf(std::span<const uint8_t> a) { return std::string(a.begin(), a.end()); }

}  // namespace

// The status is built with an empty Err first, because the formatter takes the codes from it; the
// resulting text is then joined with the cause and stored as the final Err.
QvgssStatus qvnegoIntFormatStatus(const Error& errCause, uint32_t uMajor, uint32_t uMinor) {
    QvgssStatus st{uMajor, uMinor, Error()};
    st.Err = qvgssError(errCause, formatQvgssStatusErrOnly(st));
    return st;
}

// Gives the OID without its tag and length, since callers wrap it under a private tag instead. For
// 1.2.840.113554.1.2.2 the DER form is 06 09 followed by nine bytes, and those nine are returned.
// Dropping two bytes relies on a one-byte length, which DER uses up to 127 content bytes. An OID
// that cannot be marshalled gives an empty vector.
std::vector<uint8_t> oidContentOctets(std::span<const uint64_t> oid) {
    std::vector<uint8_t> der;
    if (marshalObjectIdentifier(oid, der) || der.size() < 2) return {};
    return std::vector<uint8_t>(der.begin() + 2, der.end());
}

// Both limits are exclusive, and a rejected value leaves the state and its flag as they were.
// decodeNegMech passes the received byte through here, so the range check covers peer input too.
QvgssStatus negMech::setNegMechState(int nState) {
    if (nState <= NEG_MECH_STATE_INVALID || nState >= NEG_MECH_STATE_INVALID_LAST) {
        return qvnegoFailure(QVNEGO_ERR_INVALID_STATE, "NegMech state is invalid");
    }
    m_nMechState = nState;
    m_bIsMechStateSet = true;
    return QvgssStatus{};
}

QvgssStatus negMech::setNegMechReason(int nReason) {
    if (nReason <= NEG_MECH_REASON_INVALID || nReason >= NEG_MECH_REASON_INVALID_LAST) {
        return qvnegoFailure(QVNEGO_ERR_INVALID_REASON, "NegMechReason is invalid");
    }
    m_nMechReason = nReason;
    m_bIsMechReasonSet = true;
    return QvgssStatus{};
}

// Sets the reason under which writeNegLog prints the codes and text. The entry's state is not
// touched, so the caller must change it if the entry is to drop out of the encoded list.
void negMech::recordFailure(const QvgssStatus& st) {
    (void)setNegMechReason(NEG_MECH_REASON_GSSAPI_ERROR);
    m_uMajorStatus = st.Major;
    m_bIsMajorStatusSet = true;
    m_uMinorStatus = st.Minor;
    m_bIsMinorStatusSet = true;
    // Without an error object, a text set earlier stays in place.
    if (st.Err) {
        m_sMinorText = st.Err.message();
        m_bIsMinorTextSet = true;
    }
}

// The live context's own name wins; the OID lookup serves entries without one, such as those
// decoded from a server token. An OID missing from the name table gives an empty name.
std::string negMech::getNegMechOidName() const {
    if (m_mechCtx) {
        if (const mechanismInfo* p = m_mechCtx->gsspGetMechInfo()) return p->mechName;
    }
    if (m_bIsMechTypeSet) {
        const auto& names = gMechOidsToNames();
        if (auto it = names.find(oidToString(m_mechType)); it != names.end()) return it->second;
    }
    return {};
}

std::vector<uint8_t> negMech::encodeNegMech() const {
    // An entry in another state encodes to nothing, which leaves it out of the list without any
    // further test in the table.
    if (m_nMechState != NEG_MECH_STATE_AVAILABLE) return {};
    std::vector<uint8_t> body;
    appendElement(body, privatePrimitive(NEGMECH_TAG_MECHTYPE), oidContentOctets(m_mechType));
    appendByte(body, NEGMECH_TAG_NEGMECHSTATE, m_nMechState);
    if (m_bIsMechReasonSet) appendByte(body, NEGMECH_TAG_NEGMECHREASON, m_nMechReason);
    if (m_bIsMajorStatusSet) {
        appendElement(body, privatePrimitive(NEGMECH_TAG_GSSMAJORSTATUS),
                      asn1MinimalInteger(m_uMajorStatus));
    }
    if (m_bIsMinorStatusSet) {
        appendElement(body, privatePrimitive(NEGMECH_TAG_GSSMINORSTATUS),
                      asn1MinimalInteger(m_uMinorStatus));
    }
    if (m_bIsMinorTextSet) appendText(body, NEGMECH_TAG_GSSMINORSTATUSTEXT, m_sMinorText);
    // The flag decides, not the length: a token that is set but empty is still sent as an empty
    // element.
    if (m_bIsMechToken)
        appendElement(body, privatePrimitive(NEGMECH_TAG_MECHTOKEN), m_abyMechToken);
    if (m_bIsSsoAuthID) appendText(body, NEGMECH_TAG_SSOAUTHENTICATIONID, m_sSsoAuthID);
    return makeASN1Value(privateConstructed(NEGMECH_TAG_NEGMECH), body);
}

// Fills the entry from one list element. The fields may come in any order, and a repeated tag
// overwrites the earlier value. On failure the entry can be left half filled, so callers must
// discard it, as decodeNegMechList does.
QvgssStatus negMech::decodeNegMech(const asn1Value& v) {
    if (!isPrivateElement(v) || !v.parent.bConstructed || v.parent.uTag != NEGMECH_TAG_NEGMECH) {
        return qvnegoFailure(QVGSS_ERR_ASN_TAG_INVALID);
    }
    for (const asn1Value& c : v.children) {
        // The fields of an entry are all primitive; a nested element or a tag above 7 fails the
        // whole entry.
        if (!isPrivateElement(c) || c.parent.bConstructed || c.parent.uTag > 7) {
            return qvnegoFailure(QVGSS_ERR_ASN_TAG_INVALID);
        }
        const std::span<const uint8_t> a = c.parent.abyContent;
        switch (c.parent.uTag) {
            case NEGMECH_TAG_MECHTYPE:
                if (QvgssStatus st = readASN1ObjectIdentifier(a, m_mechType);
                    st.Major != GSS_S_COMPLETE) {
                    return st;
                }
                m_bIsMechTypeSet = true;
                break;
            case NEGMECH_TAG_NEGMECHSTATE:
                // Empty content is read as code 0, the one the log names "Invalid", and goes
                // through the same range check as a received byte.
                if (QvgssStatus st = setNegMechState(a.empty() ? 0 : a[0]);
                    st.Major != GSS_S_COMPLETE) {
                    return st;
                }
                break;
            case NEGMECH_TAG_NEGMECHREASON:
                if (QvgssStatus st = setNegMechReason(a.empty() ? 0 : a[0]);
                    st.Major != GSS_S_COMPLETE) {
                    return st;
                }
                break;
            case NEGMECH_TAG_GSSMAJORSTATUS:
            case NEGMECH_TAG_GSSMINORSTATUS: {
                uint32_t u = 0;
                if (QvgssStatus st = readASN1Uint32(a, u); st.Major != GSS_S_COMPLETE) {
                    // The reader's error stays as the cause, but the minor code becomes
                    // QVNEGO_ERR_INVALID_INPUT.
                    return qvnegoIntFormatStatus(st.Err, GSS_S_FAILURE, QVNEGO_ERR_INVALID_INPUT);
                }
                if (c.parent.uTag == NEGMECH_TAG_GSSMAJORSTATUS) {
                    m_uMajorStatus = u;
                    m_bIsMajorStatusSet = true;
                } else {
                    m_uMinorStatus = u;
                    m_bIsMinorStatusSet = true;
                }
                break;
            }
            case NEGMECH_TAG_GSSMINORSTATUSTEXT:
                m_sMinorText = textOf(a);
                m_bIsMinorTextSet = true;
                break;
            case NEGMECH_TAG_MECHTOKEN:
                // The bytes are copied, so the entry does not depend on the lifetime of the parsed
                // tree.
                m_abyMechToken.assign(a.begin(), a.end());
                m_bIsMechToken = true;
                break;
            case NEGMECH_TAG_SSOAUTHENTICATIONID:
                m_sSsoAuthID = textOf(a);
                m_bIsSsoAuthID = true;
                break;
            default:
                break;
        }
    }
    // Checked after the loop because the order of the fields is free; type and state are the only
    // required ones.
    if (!m_bIsMechTypeSet)
        return qvnegoFailure(QVGSS_ERR_ASN_TAG_NOT_FOUND, "Mechanism type tag not found");
    if (!m_bIsMechStateSet) {
        return qvnegoFailure(QVGSS_ERR_ASN_TAG_NOT_FOUND, "Mechanism state tag not found");
    }
    return QvgssStatus{};
}

std::string negMech::String() const {
    std::string sCtx;
    // Stays empty without a context, so the dump shows a blank instead of a null address.
    if (m_mechCtx) sCtx = Sprintf("%p", FmtArg::pointer(m_mechCtx.get()));
    std::string s;
    s += Sprintf("Name                 = %v\n", getNegMechOidName());
    s += Sprintf("m_mechType           = %v\n", oidToString(m_mechType));
    s += Sprintf("m_nMechState         = %v\n", m_nMechState);
    s += Sprintf("m_bIsMechReasonSet   = %v\n", m_bIsMechReasonSet);
    s += Sprintf("m_nMechReason        = %v\n", m_nMechReason);
    s += Sprintf("m_bIsMajorStatusSet  = %v\n", m_bIsMajorStatusSet);
    s += Sprintf("m_uMajorStatus       = %v\n", m_uMajorStatus);
    s += Sprintf("m_bIsMinorStatusSet  = %v\n", m_bIsMinorStatusSet);
    s += Sprintf("m_uMinorStatus       = %v\n", m_uMinorStatus);
    s += Sprintf("m_bIsMinorTextSet    = %v\n", m_bIsMinorTextSet);
    s += Sprintf("m_sMinorText         = %v\n", m_sMinorText);
    s += Sprintf("m_bIsMechToken       = %v\n", m_bIsMechToken);
    s += Sprintf("m_abyMechToken       = % x\n", m_abyMechToken);
    s += Sprintf("m_bIsSsoAuthID       = %v\n", m_bIsSsoAuthID);
    s += Sprintf("m_sSsoAuthID         = %v\n", m_sSsoAuthID);
    s += Sprintf("m_mechCtx            = %v\n", sCtx);
    s += Sprintf("m_bIsContextEstablished = %v\n", m_bIsContextEstablished);
    return s;
}

// Searches linearly by the OID's text form and returns nullptr when it is absent. The table keeps
// its share of ownership, so the pointer must not be deleted.
negMech* negMechHashTable::get(std::span<const uint64_t> oid) {
    const std::string sKey = oidToString(oid);
    for (auto& e : m_entries) {
        if (e.first == sKey) return e.second.get();
    }
    return nullptr;
}

// An OID already present has its entry replaced at its old position, so the encoded list keeps the
// order of first insertion. m_nCount rises on each call, replacements included; it is a count of
// puts, not of entries.
void negMechHashTable::put(std::span<const uint64_t> oid, std::shared_ptr<negMech> entry) {
    ++m_nCount;
    const std::string sKey = oidToString(oid);
    for (auto& e : m_entries) {
        if (e.first == sKey) {
            e.second = std::move(entry);
            return;
        }
    }
    m_entries.emplace_back(sKey, std::move(entry));
}

// Entries are dereferenced without a test, so the table must not hold a null one. fn must not put
// new entries, because the loop is still walking m_entries.
void negMechHashTable::visit(const std::function<void(negMech&)>& fn) {
    for (auto& e : m_entries) fn(*e.second);
}

// Returns the joined entries without an outer element; the token encoders add the list tag. The
// result is also empty when no entry is available.
std::vector<uint8_t> negMechHashTable::encodeNegMechList() {
    std::vector<uint8_t> out;
    if (m_nCount <= 0) return out;
    for (auto& e : m_entries) appendBytes(out, e.second->encodeNegMech());
    return out;
}

// Entries decoded before a failure stay in the table. If the list names an OID twice, the later
// entry replaces the earlier one.
QvgssStatus negMechHashTable::decodeNegMechList(const asn1Value& list) {
    for (const asn1Value& c : list.children) {
        auto entry = std::make_shared<negMech>();
        if (QvgssStatus st = entry->decodeNegMech(c); st.Major != GSS_S_COMPLETE) return st;
        // Copied in its own statement because the next call moves entry away; reading m_mechType
        // through it among the same arguments could hit an emptied pointer.
        const std::vector<uint64_t> oid = entry->m_mechType;
        put(oid, std::move(entry));
    }
    return QvgssStatus{};
}

QvgssStatus negTokenInit::setNegState(int nState) {
    if (nState <= NEG_STATE_INVALID || nState >= NEG_STATE_INVALID_LAST) {
        return qvnegoFailure(QVNEGO_ERR_INVALID_STATE, "Neg state is invalid");
    }
    m_nNegState = nState;
    return QvgssStatus{};
}

// The list and the state are written in every case, the list as an empty element when there is no
// table; the other fields follow only if their flags are set.
std::vector<uint8_t> negTokenInit::encodeNegTokenInit() {
    std::vector<uint8_t> body;
    appendElement(
        body, privateConstructed(NEGTOKENINIT_TAG_NEGMECHLIST),
        m_negMechHashTable ? m_negMechHashTable->encodeNegMechList() : std::vector<uint8_t>());
    appendByte(body, NEGTOKENINIT_TAG_NEGSTATE, m_nNegState);
    if (m_bIsAuthenticationIDSet)
        appendText(body, NEGTOKENINIT_TAG_AUTHENTICATIONID, m_sAuthenticationID);
    if (m_bIsSSOSet) appendByte(body, NEGTOKENINIT_TAG_ISSSO, m_nIsSSO);
    if (m_bIsUserNameSet) appendText(body, NEGTOKENINIT_TAG_USERNAME, m_sUserName);
    if (m_bIsProfilenameSet) appendText(body, NEGTOKENINIT_TAG_PROFILENAME, m_sProfileName);
    return makeASN1Value(privateConstructed(NEGTOKENINIT_TAG), body);
}

std::vector<uint8_t> negTokenResp::encodeNegTokenResp() {
    std::vector<uint8_t> body;
    appendElement(
        body, privateConstructed(NEGTOKENRESP_TAG_NEGMECHLIST),
        m_negMechHashTable ? m_negMechHashTable->encodeNegMechList() : std::vector<uint8_t>());
    appendByte(body, NEGTOKENRESP_TAG_NEGSTATE, m_nNegState);
    // The selection is written as bare OID content, the form decodeNegTokenResp reads back.
    if (m_bIsNegMechSelected) {
        appendElement(body, privatePrimitive(NEGTOKENRESP_TAG_MECHTYPESELECTED),
                      getNegMechSelectedAsBytes());
    }
    if (m_bIsNegPolicyApplied)
        appendByte(body, NEGTOKENRESP_TAG_NEGPOLICYAPPLIED, m_nNegPolicyApplied);
    return makeASN1Value(privateConstructed(NEGTOKENRESP_TAG), body);
}

std::vector<uint8_t> negTokenResp::getNegMechSelectedAsBytes() const {
    if (!m_bIsNegMechSelected) return {};
    return oidContentOctets(m_negMechSelected);
}

// Decodes into the table already attached, or a new one if there is none, so entries from an
// earlier decode remain unless the same OID comes again. Fields read before a failure keep their
// values; the result is usable only when the status is complete.
QvgssStatus negTokenResp::decodeNegTokenResp(std::span<const uint8_t> token) {
    if (!m_negMechHashTable) m_negMechHashTable = std::make_shared<negMechHashTable>();
    std::vector<asn1Value> tree;
    if (Error err = readASN1Values(token, tree)) {
        return qvnegoIntFormatStatus(err, GSS_S_FAILURE, QVGSS_ERR_ASN_TAG_INVALID);
    }
    // The empty test has to come first, since the others read tree[0].
    if (tree.empty() || !isPrivateElement(tree[0]) || !tree[0].parent.bConstructed ||
        tree[0].parent.uTag != NEGTOKENRESP_TAG) {
        return qvnegoFailure(QVGSS_ERR_ASN_TAG_INVALID);
    }
    // These record that an element was present, not that it held anything: an empty mechanism list
    // satisfies bList.
    bool bList = false, bState = false;
    for (const asn1Value& c : tree[0].children) {
        if (!isPrivateElement(c)) return qvnegoFailure(QVGSS_ERR_ASN_INVALID_CLASS_TAG);
        const std::span<const uint8_t> a = c.parent.abyContent;
        switch (c.parent.uTag) {
            case NEGTOKENRESP_TAG_NEGMECHLIST:
                if (!c.parent.bConstructed) return qvnegoFailure(QVGSS_ERR_ASN_TAG_INVALID);
                if (QvgssStatus st = m_negMechHashTable->decodeNegMechList(c);
                    st.Major != GSS_S_COMPLETE) {
                    return st;
                }
                bList = true;
                break;
            case NEGTOKENRESP_TAG_NEGSTATE:
                if (c.parent.bConstructed) return qvnegoFailure(QVGSS_ERR_ASN_TAG_INVALID);
                // Both ends of the range are accepted. The empty test guards the reads of a[0].
                if (a.empty() || a[0] < NEG_STATE_COMPLETED || a[0] > NEG_STATE_REQUEST_MIC) {
                    return qvnegoFailure(QVNEGO_ERR_INVALID_NEG_STATE);
                }
                m_nNegState = a[0];
                bState = true;
                break;
            case NEGTOKENRESP_TAG_MECHTYPESELECTED:
                if (c.parent.bConstructed) return qvnegoFailure(QVGSS_ERR_ASN_TAG_INVALID);
                // Only the OID's form is checked here; whether it matches an entry in the list is
                // not.
                if (QvgssStatus st = readASN1ObjectIdentifier(a, m_negMechSelected);
                    st.Major != GSS_S_COMPLETE) {
                    return st;
                }
                m_bIsNegMechSelected = true;
                break;
            case NEGTOKENRESP_TAG_NEGPOLICYAPPLIED:
                if (c.parent.bConstructed || a.empty())
                    return qvnegoFailure(QVGSS_ERR_ASN_TAG_INVALID);
                m_nNegPolicyApplied = a[0];
                m_bIsNegPolicyApplied = true;
                break;
            default:
                // A private tag not handled above fails the whole token instead of being skipped.
                return qvnegoFailure(QVGSS_ERR_ASN_INVALID_DECODE_TYPE);
        }
    }
    // List and state are required, while the selection and the policy flag may be missing; callers
    // must look at m_bIsNegMechSelected before using the selected OID.
    if (!bList) {
        return qvnegoFailure(QVGSS_ERR_ASN_TAG_NOT_FOUND,
                             "Token Response mechanism list tag not found");
    }
    if (!bState) {
        return qvnegoFailure(QVGSS_ERR_ASN_TAG_NOT_FOUND,
                             "Token Response mechanism state tag not found");
    }
    return QvgssStatus{};
}

}  // namespace norvex
