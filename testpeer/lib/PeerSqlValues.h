// The server's side of typed values: declared column types, bound values
// read from data parcels and values written into records.
//
// Written from the protocol's tables, apart from the driver's codec. Numbers
// are big-endian; DECIMAL and NUMBER travel as unscaled two's complement
// integers and are kept as exact decimal text in the peer's database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PeerProtocol.h"

namespace norvex::testpeer {

// Cooked type codes the peer knows (the nullable code is one more).
enum PeerTypeCode : uint16_t {
    PEER_T_BLOB = 400,
    PEER_T_CLOB = 416,
    PEER_T_VARCHAR = 448,
    PEER_T_CHAR = 452,
    PEER_T_FLOAT = 480,
    PEER_T_DECIMAL = 484,
    PEER_T_INTEGER = 496,
    PEER_T_SMALLINT = 500,
    PEER_T_BIGINT = 600,
    PEER_T_NUMBER = 604,
    PEER_T_VARBYTE = 688,
    PEER_T_BYTE = 692,
    PEER_T_DATE = 748,
    PEER_T_DATE_INTEGER = 752,
    PEER_T_BYTEINT = 756,
    PEER_T_TIME = 760,
    PEER_T_TIMESTAMP = 764,
};

// The wire description of one column or bound parameter.
struct PeerType {
    uint16_t uType = PEER_T_VARCHAR;  // cooked (even)
    uint64_t uByteCount = 0;
    uint8_t uPrecision = 0;
    uint8_t uScale = 0;
    std::string sName;  // type name as declared, for the metadata's misc info
};

// One value as the peer's database holds it.
struct SqlValue {
    enum Kind { Null, Integer, Real, Text, Blob } kind = Null;
    int64_t n = 0;
    double d = 0;
    std::string s;  // text, or the bytes of a blob

    static SqlValue text(std::string s) { return {Text, 0, 0, std::move(s)}; }
    static SqlValue blob(std::string s) { return {Blob, 0, 0, std::move(s)}; }
    static SqlValue integer(int64_t n) { return {Integer, n, 0, {}}; }
    static SqlValue real(double d) { return {Real, 0, d, {}}; }
};

// The wire type of a declared column type ("DECIMAL(10,2)", "VARCHAR(20)",
// "TIMESTAMP(3)" ...); none for an empty or unknown declaration.
std::optional<PeerType> peerTypeFromDeclared(std::string_view sDeclared);

// The wire type of an expression column from its values.
PeerType peerTypeFromValues(const std::vector<const SqlValue*>& apValues);

// The length-prefix size of a type in data parcels and records: 0, 1, 2 or 8;
// none for a type the peer does not take.
std::optional<int> peerPrefixSize(uint16_t uType);

// Fixed width of a type without length prefix (its byte count, or the
// numbers' own widths).
uint64_t peerFixedWidth(const PeerType& t);

// Appends a value in the record layout of t; an error text when the value
// cannot be shown in that type (a number too large for its DECIMAL, say).
std::string appendRecordValue(Bytes& aby, const PeerType& t, const SqlValue& v);

// The database value of a bound value's bytes (without length prefix).
std::optional<SqlValue> boundValue(const PeerType& t, const uint8_t* p, size_t n,
                                   std::string& sProblem);

// Decimal text of an unscaled integer held in two's complement big-endian
// bytes (at most 16) with the scale; negative scales append zeros.
std::string decimalText(const uint8_t* p, size_t n, int nScale);

// The unscaled integer of decimal text at the scale, in uWidth bytes; none
// when the text is no decimal or the number does not fit.
std::optional<Bytes> unscaledBytes(std::string_view sDecimal, int nScale, size_t uWidth);

// Bytes of a DECIMAL of this precision: 1, 2, 4, 8 or 16.
size_t peerDecimalWidth(unsigned uPrecision);

}  // namespace norvex::testpeer
