// Revocation list entries whose reason codes are read as OpenSSL's list check
// reads them, and openssl verify's verdict on a list of the root, for the
// revocation tests that meet them through the check and through the
// exported functions.
#pragma once

#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/RunCommand.h"
#include "support/TestPki.h"

namespace norvex::test {

// What a list of the certificate's issuer makes of it.
enum class ListVerdict { Revoked, Passes, SetAside };

// An entry of the list: the certificate's ("" for its serial) or another's,
// with the lines of its extensions' section and, when sIssuerCN is given, a
// certificate issuer extension naming CN=sIssuerCN (TestPki::ListEntry).
struct ReasonEntry {
    std::string sSerialHex;
    std::string sExtensions;
    std::string sIssuerCN = "";
};

struct ReasonCodeRow {
    const char* sWhat;
    std::vector<ReasonEntry> entries;
    ListVerdict verdict;
};

// Reason codes of the certificate's entry (the first rows) or another's. A
// reason code that cannot be read (not DER, not an ENUMERATED, given twice)
// still revokes its entry, and the list stays in use, but OpenSSL reads no
// extension of that entry or a later one: they all revoke. Only a reason code
// that reads removeFromCRL takes an entry off, its own alone; a critical
// reason code that reads is not understood (a list not had). 0A is an
// ENUMERATED, 02 an INTEGER; 8 is removeFromCRL, 1 keyCompromise.
inline const std::vector<ReasonCodeRow>& reasonCodeRows() {
    static const std::vector<ReasonCodeRow> s_rows = {
        {"empty", {{"7777", ""}, {"", "CRLReason = DER:0A:00"}}, ListVerdict::Revoked},
        {"a leading zero", {{"", "CRLReason = DER:0A:02:00:01"}}, ListVerdict::Revoked},
        {"nine bytes",
         {{"", "CRLReason = DER:0A:09:01:00:00:00:00:00:00:00:08"}},
         ListVerdict::Revoked},
        {"an INTEGER", {{"", "CRLReason = DER:02:01:08"}}, ListVerdict::Revoked},
        {"removeFromCRL given twice",
         {{"", "CRLReason = DER:0A:01:08\n2.5.29.21 = DER:0A:01:08"}},
         ListVerdict::Revoked},
        {"removeFromCRL with a leading zero",
         {{"", "CRLReason = DER:0A:02:00:08"}},
         ListVerdict::Revoked},
        {"another entry's removeFromCRL before the certificate's",
         {{"7777", "CRLReason = DER:0A:01:08"}, {"", ""}},
         ListVerdict::Revoked},
        {"another entry's, empty", {{"7777", "CRLReason = DER:0A:00"}}, ListVerdict::Passes},
        {"the certificate's removeFromCRL before another's INTEGER",
         {{"", "CRLReason = DER:0A:01:08"}, {"7777", "CRLReason = DER:02:01:01"}},
         ListVerdict::Passes},
        {"another entry's, empty, before the certificate's removeFromCRL",
         {{"7777", "CRLReason = DER:0A:00"}, {"", "CRLReason = DER:0A:01:08"}},
         ListVerdict::Revoked},
        {"another entry's, empty and critical",
         {{"7777", "CRLReason = critical,DER:0A:00"}},
         ListVerdict::Passes},
        {"another entry's, critical",
         {{"7777", "CRLReason = critical,DER:0A:01:01"}},
         ListVerdict::SetAside},
        // removeFromCRL is the entry's own: a later entry whose reason
        // cannot be read revokes.
        {"another entry's removeFromCRL before the certificate's INTEGER",
         {{"7777", "CRLReason = DER:0A:01:08"}, {"", "CRLReason = DER:02:01:08"}},
         ListVerdict::Revoked},
        // The entries after one whose reason cannot be read are the list's
        // issuer's, whatever issuer an earlier entry named.
        {"another CA's entry, then another's INTEGER, before the certificate's",
         {{"7776", "", "Norvex Wrong CA"}, {"7777", "CRLReason = DER:02:01:01"}, {"", ""}},
         ListVerdict::Revoked},
    };
    return s_rows;
}

// The row's list of the root, the certificate's serial number sSerial.
inline std::vector<uint8_t> reasonCodeList(TestPki& pki, const ReasonCodeRow& row,
                                           const std::string& sSerial) {
    TestPki::ListSpec spec;
    for (const ReasonEntry& e : row.entries)
        spec.entries.push_back(
            {e.sSerialHex.empty() ? sSerial : e.sSerialHex, e.sExtensions, e.sIssuerCN});
    return pki.signedList(spec);
}

// A certificate's distribution point at sURL, named by that URI, by the
// directory name CN=Norvex Part 1 and by the full name its issuer's name and
// that relative name make: the configuration sections behind "dp".
inline std::string namedPointSections(const std::string& sURL) {
    return "[ dp ]\nfullname = URI:" + sURL +
           ", dirName:dp_dir, dirName:dp_full\n[ dp_dir ]\nCN = Norvex Part 1\n"
           "[ dp_full ]\n0.CN = Norvex Test Root CA\n1.CN = Norvex Part 1\n";
}

// DER: an element of this tag around these bytes (shorter than 128).
inline std::string derElement(uint8_t byTag, const std::string& sContent) {
    return std::string(1, char(byTag)) + char(sContent.size()) + sContent;
}

// The colon-separated hex of bytes, as an openssl configuration's DER: value takes them.
inline std::string derHex(const std::string& sBytes) {
    std::string sHex;
    for (const unsigned char c : sBytes) {
        char ac[4];
        std::snprintf(ac, sizeof ac, "%s%02X", sHex.empty() ? "" : ":", c);
        sHex += ac;
    }
    return sHex;
}

// A critical issuing distribution point naming CN=sCN, its value a string of
// the type byStringType (0x13 PrintableString, 0x0C UTF8String), as a list's
// extension line.
inline std::string pointByDirectoryName(uint8_t byStringType, const std::string& sCN) {
    const std::string sName =
        derElement(0x30, derElement(0x31, derElement(0x30, derElement(0x06, "\x55\x04\x03") +
                                                               derElement(byStringType, sCN))));
    const std::string sPoint =
        derElement(0x30, derElement(0xA0, derElement(0xA0, derElement(0xA4, sName))));
    return "issuingDistributionPoint = critical,DER:" + derHex(sPoint) + "\n";
}

// Certificate issuer extensions (2.5.29.29) of an entry that cannot be read,
// as its extensions' lines: bytes that are no GeneralNames, a GeneralNames
// whose directory name is no name (a NULL), and two readable ones (OpenSSL
// reads an extension given twice as none).
inline std::string issuerNotDER() { return "2.5.29.29 = critical,DER:01:02\n"; }
inline std::string issuerNoName() { return "2.5.29.29 = critical,DER:30:04:A4:02:05:00\n"; }
inline std::string issuerTwice() {
    // GeneralNames of one directory name, CN=Norvex Test Root CA: the list's issuer.
    const std::string sCN =
        derElement(0x06, "\x55\x04\x03") + derElement(0x0C, "Norvex Test Root CA");
    const std::string sName = derElement(0x30, derElement(0x31, derElement(0x30, sCN)));
    const std::string sNames = derHex(derElement(0x30, derElement(0xA4, sName)));
    return "2.5.29.29 = critical,DER:" + sNames + "\ncertificateIssuer = critical,DER:" + sNames +
           "\n";
}

// An entry's certificate issuer that cannot be read is read as OpenSSL's list
// check reads it (crl_set_issuers): that entry revokes as the list's
// issuer's (its reason code unread: a removeFromCRL there takes nothing
// off), and so does every later one, whatever issuer or reason it gives;
// the list stays in use. The rows that revoke are judged under ALLOW (a list
// set aside would let the certificate pass), the others under REQUIRE (a list
// set aside would refuse it).
inline const std::vector<ReasonCodeRow>& certificateIssuerRows() {
    static const std::vector<ReasonCodeRow> s_rows = {
        {"the certificate's, not DER", {{"7777", ""}, {"", issuerNotDER()}}, ListVerdict::Revoked},
        {"the certificate's, a directory name that is no name",
         {{"", issuerNoName()}},
         ListVerdict::Revoked},
        {"the certificate's, given twice", {{"", issuerTwice()}}, ListVerdict::Revoked},
        {"another entry's, not DER", {{"7777", issuerNotDER()}}, ListVerdict::Passes},
        {"another entry's, a directory name that is no name",
         {{"7777", issuerNoName()}},
         ListVerdict::Passes},
        {"another entry's, given twice", {{"7777", issuerTwice()}}, ListVerdict::Passes},
        {"after another CA's entry, another's not DER, then the certificate's",
         {{"7776", "", "Norvex Wrong CA"}, {"7777", issuerNotDER()}, {"", ""}},
         ListVerdict::Revoked},
        {"the certificate's removeFromCRL beside one not DER",
         {{"", "CRLReason = DER:0A:01:08\n" + issuerNotDER()}},
         ListVerdict::Revoked},
    };
    return s_rows;
}

// A list whose issuing distribution point names the point of
// namedPointSections, or another, by a directory name written otherwise or
// by a name relative to the list's issuer: directory names are compared as
// names (RFC 5280 7.1, as OpenSSL compares them: string types, letter case,
// runs of spaces), a relative name as the full name it makes with the list's
// issuer.
struct PointNameRow {
    const char* sWhat;
    std::string sExtensions, sSections;
    ListVerdict verdict;  // for a certificate the list does not name
};

inline const std::vector<PointNameRow>& pointNameRows() {
    static const std::vector<PointNameRow> s_rows = {
        {"another string type", pointByDirectoryName(0x13, "Norvex Part 1"), "",
         ListVerdict::Passes},
        {"another letter case", pointByDirectoryName(0x0C, "NORVEX part 1"), "",
         ListVerdict::Passes},
        {"other spacing", pointByDirectoryName(0x0C, "  Norvex   Part  1 "), "",
         ListVerdict::Passes},
        {"relative to the list's issuer", "issuingDistributionPoint = critical,@idp\n",
         "[ idp ]\nrelativename = idp_rel\n[ idp_rel ]\nCN = Norvex Part 1\n", ListVerdict::Passes},
        {"another point, relative to the list's issuer",
         "issuingDistributionPoint = critical,@idp\n",
         "[ idp ]\nrelativename = idp_rel\n[ idp_rel ]\nCN = Norvex Part 2\n",
         ListVerdict::SetAside},
        {"another point, another string type", pointByDirectoryName(0x13, "Norvex Part 2"), "",
         ListVerdict::SetAside},
    };
    return s_rows;
}

// The row's list of the root, which names another certificate only.
inline std::vector<uint8_t> pointNameList(TestPki& pki, const PointNameRow& row) {
    TestPki::ListSpec spec;
    spec.sExtensions = row.sExtensions;
    spec.sSections = row.sSections;
    spec.entries = {{"7777"}};
    return pki.signedList(spec);
}

// openssl verify -crl_check's verdict on the certificate (a PEM file issued
// by the root) with this list of the root, written beside it as sName.
inline ListVerdict opensslVerdict(TestPki& pki, const std::string& sCertFile,
                                  const std::vector<uint8_t>& abyList, const std::string& sName) {
    const std::string sList = pki.path(sName + ".crl.pem");
    if (FILE* f = std::fopen(sList.c_str(), "w")) {
        PEM_write(f, "X509 CRL", "", abyList.data(), long(abyList.size()));
        std::fclose(f);
    }
    const auto [sOut, nStatus] =
        testing::runCommand("openssl verify -crl_check -CAfile " + pki.rootCA() + " -CRLfile " +
                            sList + " " + sCertFile);
    if (nStatus == 0 && sOut.find(": OK") != std::string::npos) return ListVerdict::Passes;
    if (sOut.find("certificate revoked") != std::string::npos) return ListVerdict::Revoked;
    return ListVerdict::SetAside;
}

}  // namespace norvex::test
