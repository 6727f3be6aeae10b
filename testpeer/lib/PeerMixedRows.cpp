/*
 * Recognises one request text, takes a row count from it and makes up the rows of its answer. Each
 * record is computed from its row index alone, so rows can be made in any order and repeated
 * exactly. The bytes written by mixedRowRecord must keep the order and types of the list in
 * mixedRowsColumns.
 */
#include "PeerMixedRows.h"

#include <cctype>
#include <cstring>

namespace norvex::testpeer {

namespace {

constexpr uint16_t F_RECORD = 10;

// Only s is folded to upper case, so the prefix must be given in upper case.
bool startsWithNoCase(std::string_view s, std::string_view sPrefix) {
    if (s.size() < sPrefix.size()) return false;
    for (size_t i = 0; i < sPrefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(s[i])) != sPrefix[i]) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';'))
        s.remove_suffix(1);
    return s;
}

PeerType declared(const char* s) { return *peerTypeFromDeclared(s); }

}  // namespace

std::optional<uint64_t> mixedRowsRequest(std::string_view sText) {
    constexpr std::string_view PREFIX = "SELECT * FROM PEER_MIXED_ROWS(";
    std::string_view s = trimmed(sText);
    if (!startsWithNoCase(s, PREFIX) || s.back() != ')') return std::nullopt;
    s = s.substr(PREFIX.size(), s.size() - PREFIX.size() - 1);
    // Twelve digits at most keep n below 10^12, so the sum cannot overflow.
    if (s.empty() || s.size() > 12) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

const std::vector<std::pair<std::string, PeerType>>& mixedRowsColumns() {
    static const std::vector<std::pair<std::string, PeerType>> s = {
        {"id", declared("INTEGER")},           {"big", declared("BIGINT")},
        {"amount", declared("DECIMAL(12,2)")}, {"name", declared("VARCHAR(40)")},
        {"stamp", declared("TIMESTAMP(6)")},   {"ratio", declared("FLOAT")}};
    return s;
}

Bytes mixedRowRecord(uint64_t i) {
    const bool bNullBig = i % 7 == 0, bNullText = i % 11 == 0;
    Bytes d;
    d.reserve(96);
    // One bit per column from the top: 0x40 is the second, 0x10 the fourth, 0x04 the sixth. Row 7
    // gives 0x40, row 11 0x14, row 77 0x54.
    d.push_back(uint8_t((bNullBig ? 0x40 : 0) | (bNullText ? 0x10 | 0x04 : 0)));
    peerPut32(d, uint32_t(i));
    // A NULL still fills its place, here with eight zero bytes, so later columns stay where they
    // belong.
    peerPut64(d, bNullBig ? 0 : i * 1000003ull);
    // Unscaled hundredths: row 0 is -999, or -9.99, and row 1 is 11346, or 113.46.
    peerPut64(d, uint64_t(int64_t(i % 100000) * 12345 - 999));  // DECIMAL(12,2), 8 bytes
    char acName[40];
    const int n = bNullText ? 0
                            : std::snprintf(acName, sizeof acName, "customer-%llu",
                                            static_cast<unsigned long long>(i));
    peerPut16(d, uint16_t(n));
    d.insert(d.end(), acName, acName + n);
    char acStamp[32];
    // Always 26 characters, as the insert below needs; row 3661 ends in 10:01:01.003661.
    std::snprintf(acStamp, sizeof acStamp, "2024-01-31 10:%02u:%02u.%06u", unsigned(i / 60 % 60),
                  unsigned(i % 60), unsigned(i % 1000000));
    d.insert(d.end(), acStamp, acStamp + 26);
    double dRatio = bNullText ? 0 : double(i) / 3;
    uint64_t u;
    std::memcpy(&u, &dRatio, 8);
    peerPut64(d, u);
    return peerParcel(F_RECORD, d);
}

}  // namespace norvex::testpeer
