/*
 * Turns the state of a negotiation into plain text. newQvnegoLogRecord writes a title and a text
 * line, then has writeNegLog append the entry's fields, the two negotiation states and the elapsed
 * time. Codes become words through small tables, durations through formatGoDuration. Nothing is
 * kept between calls: the caller supplies the counters and the elapsed time.
 */
#include "security/mech/Gssp2QvnegoLog.h"

#include <ctime>

#include "base/CalendarTime.h"
#include "base/Format.h"

namespace norvex {

namespace {

// The numeric code is the index into these tables, so their order must match the code constants; a
// name inserted in the middle would shift the names of the codes after it.
constexpr const char* A_MECH_STATES[] = {"Invalid", "Available", "Selected", "Rejected"};
constexpr const char* A_MECH_REASONS[] = {"Invalid",
                                          "Available",
                                          "GSSAPI Error",
                                          "Not Available at Client",
                                          "Not Available at Server",
                                          "Due to Policy",
                                          "Due to Rank",
                                          "Single Sign-On Required",
                                          "Authentication ID not Available",
                                          "Authorization Required"};
constexpr const char* A_NEG_STATES[] = {"Invalid", "Completed", "Incomplete", "Reject",
                                        "Request MIC"};

// v / 10^nPrec with the fraction's trailing zeros dropped ("1.5", "3").
std::string decimalOf(uint64_t v, int nPrec) {
    // Digits come off the low end, and none is kept until the first non-zero one. For v = 1500 and
    // nPrec = 3 two zeros are skipped, 5 is kept and v ends as 1, giving "1.5"; for 1050 the inner
    // zero survives, giving "1.05".
    std::string sFrac;
    bool bPrint = false;
    for (int i = 0; i < nPrec; ++i) {
        const uint64_t d = v % 10;
        bPrint = bPrint || d != 0;
        if (bPrint) sFrac.insert(sFrac.begin(), char('0' + d));
        v /= 10;
    }
    std::string s = std::to_string(v);
    if (!sFrac.empty()) s += "." + sFrac;
    return s;
}

// The sign is tested before the cast to size_t. A code outside the table gives an empty string, so
// a log line keeps its label but shows no value.
template <size_t N>
std::string nameOf(const char* const (&a)[N], int n) {
    return n >= 0 && size_t(n) < N ? std::string(a[n]) : std::string();
}

}  // namespace

// Below one second a single unit is used; above it, minutes and hours are put in front of the
// seconds. For 63.5 s the remainder under a minute gives "3.5s", one whole minute is left, and the
// result is "1m3.5s".
std::string formatGoDuration(std::chrono::nanoseconds dur) {
    const int64_t n = dur.count();
    const bool bNeg = n < 0;
    // The magnitude, safe for the most negative value.
    uint64_t u = bNeg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
    std::string s;
    if (u < 1'000'000'000) {
        if (u == 0) return "0s";
        if (u < 1'000) {
            s = std::to_string(u) + "ns";
        } else if (u < 1'000'000) {
            s = decimalOf(u, 3) + "\u00b5s";
        } else {
            s = decimalOf(u, 6) + "ms";
        }
    } else {
        s = decimalOf(u % 60'000'000'000, 9) + "s";
        u /= 60'000'000'000;
        // u now counts whole minutes. For u = 60 this adds "0m" and then "1h", so an exact hour
        // reads "1h0m0s"; hours are not split into days.
        if (u > 0) {
            s = std::to_string(u % 60) + "m" + s;
            u /= 60;
            if (u > 0) s = std::to_string(u) + "h" + s;
        }
    }
    return bNeg ? "-" + s : s;
}

std::string negMechStateName(int n) { return nameOf(A_MECH_STATES, n); }
std::string negMechReasonName(int n) { return nameOf(A_MECH_REASONS, n); }
std::string negStateName(int n) { return nameOf(A_NEG_STATES, n); }

std::string formatQvnegoDate(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    // "%-d": the day of the month without padding.
    return strftimeLocal(tt, "%a %b %-d %H:%M:%S %Z %Y");
}

std::string qvnegoLogHeader(std::string_view sVersion, std::string_view sHostName,
                            std::chrono::system_clock::time_point t) {
    std::string s = "\nQVNEGO Negotiation Log\n\n\n";
    s += "Package:  NORVAGSSLIB\n";
    s += Sprintf("version:  %s\n", sVersion);
    s += Sprintf("Run on:   %s\n", sHostName);
    s += Sprintf("Run at:   %s\n\n", formatQvnegoDate(t));
    return s;
}

void writeNegLog(std::string& s, const negMech* pEntry, bool bPolicyApplied, int nNegState,
                 int nPeerNegState, std::chrono::nanoseconds durElapsed) {
    if (pEntry) {
        const negMech& e = *pEntry;
        s += Sprintf("    Mechanism:            %v\n", e.getNegMechOidName());
        s += Sprintf("    MechState:            %v\n", negMechStateName(e.m_nMechState));
        if (e.m_bIsMechReasonSet) {
            s += Sprintf("    MechReason:           %v\n", negMechReasonName(e.m_nMechReason));
            // Status codes and text appear only under this reason, each by its own flag; an entry
            // that carries them with another reason shows none of them.
            if (e.m_nMechReason == NEG_MECH_REASON_GSSAPI_ERROR) {
                if (e.m_bIsMajorStatusSet)
                    s += Sprintf("    MajorStatus:          %x\n", e.m_uMajorStatus);
                if (e.m_bIsMinorStatusSet)
                    s += Sprintf("    MinorStatus:          %x\n", e.m_uMinorStatus);
                if (e.m_bIsMinorTextSet)
                    s += Sprintf("    MinorStatusText:      %v\n", e.m_sMinorText);
            }
        }
        s += Sprintf("    IsContextEstablished: %v\n", e.m_bIsContextEstablished);
    }
    s += Sprintf("    IsPolicyApplied:      %v\n", bPolicyApplied);
    s += Sprintf("    NegState:             %v\n", negStateName(nNegState));
    s += Sprintf("    NegStateFromPeer:     %v\n", negStateName(nPeerNegState));
    s += Sprintf("    Elapsed Time:         %v\n", formatGoDuration(durElapsed));
}

// nInitCall precedes nRecordNumber in the parameters but follows it in the text, and both are int,
// so a swap would still compile. Record 3 of call 1 starts "Record:3 InitSecContext() 1".
qvnegoLogRecord newQvnegoLogRecord(const negMech* pEntry, std::string_view sRecordName,
                                   int nInitCall, int nRecordNumber, std::string_view sText,
                                   bool bPolicyApplied, int nNegState, int nPeerNegState,
                                   std::chrono::nanoseconds durElapsed) {
    qvnegoLogRecord r;
    r.logRecordBuffer = Sprintf("\nRecord:%v %v %v\n", nRecordNumber, sRecordName, nInitCall);
    r.logRecordBuffer += Sprintf("    Text:                 %v\n", sText);
    writeNegLog(r.logRecordBuffer, pEntry, bPolicyApplied, nNegState, nPeerNegState, durElapsed);
    return r;
}

}  // namespace norvex
