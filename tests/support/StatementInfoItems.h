// StatementInfo items as a server writes them, for scripted replies: a
// full-content item describing one column or parameter, and the end item.
#pragma once

#include <cstdint>
#include <string>

#include "PeerProtocol.h"

namespace norvex::test {

// What a full-content item says of its column or parameter; the texts not
// named here (database, table, AS clause, format, default value, UDT name)
// are empty.
struct fullContentDescription {
    std::string sName;
    std::string sTitle;
    std::string sTypeName;  // the data type's misc info
    uint16_t uPosition = 0;
    uint16_t uRawDataType = 0;
    uint64_t uByteCount = 0;
    uint16_t uPrecision = 0;
    uint16_t uScale = 0;
    uint64_t uMaxCharacterCount = 0;
};

// The item of layout 1 (full content) with this content type.
inline testpeer::Bytes fullContentItem(uint16_t uContentType, const fullContentDescription& d) {
    testpeer::Bytes item;
    const auto text = [&item](const std::string& s) {
        testpeer::peerPut16(item, uint16_t(s.size()));
        item.insert(item.end(), s.begin(), s.end());
    };
    const auto flags = [&item](const std::string& s) {
        item.insert(item.end(), s.begin(), s.end());
    };
    text("");  // database
    text("");  // table
    text(d.sName);
    testpeer::peerPut16(item, d.uPosition);
    text("");  // AS clause
    text(d.sTitle);
    text("");  // format
    text("");  // default value
    flags("NNYYYY");
    testpeer::peerPut16(item, d.uRawDataType);
    testpeer::peerPut16(item, 0);  // UDT kind
    text("");                      // UDT name
    text(d.sTypeName);
    testpeer::peerPut64(item, d.uByteCount);
    testpeer::peerPut16(item, d.uPrecision);
    testpeer::peerPut16(item, 0);  // interval digits
    testpeer::peerPut16(item, d.uScale);
    item.push_back(0);  // server character set
    testpeer::peerPut64(item, d.uMaxCharacterCount);
    flags("YYNNNY");
    item.push_back(0);  // parameter direction
    testpeer::Bytes out;
    testpeer::peerPut16(out, 1);
    testpeer::peerPut16(out, uContentType);
    testpeer::peerPut16(out, uint16_t(item.size()));
    out.insert(out.end(), item.begin(), item.end());
    return out;
}

// The end item (layout 4) of a list of items of this content type.
inline testpeer::Bytes endOfListItem(uint16_t uContentType) {
    testpeer::Bytes out;
    testpeer::peerPut16(out, 4);
    testpeer::peerPut16(out, uContentType);
    testpeer::peerPut16(out, 0);
    return out;
}

}  // namespace norvex::test
