// Builds server-side byte layouts for the configuration tests, field by field
// as the protocol tables list them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::testing {

class Bytes {
  public:
    Bytes& u8(uint8_t u) {
        m_aby.push_back(u);
        return *this;
    }
    Bytes& u16(uint16_t u) { return be(u, 2); }
    Bytes& u32(uint32_t u) { return be(u, 4); }
    Bytes& u64(uint64_t u) { return be(u, 8); }
    Bytes& text(std::string_view s) {
        m_aby.insert(m_aby.end(), s.begin(), s.end());
        return *this;
    }
    // s padded with blanks to n bytes.
    Bytes& padded(std::string_view s, size_t n) {
        text(s);
        m_aby.insert(m_aby.end(), n - s.size(), ' ');
        return *this;
    }
    Bytes& raw(std::initializer_list<uint8_t> aby) {
        m_aby.insert(m_aby.end(), aby.begin(), aby.end());
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& aby) {
        m_aby.insert(m_aby.end(), aby.begin(), aby.end());
        return *this;
    }
    Bytes& zeros(size_t n) {
        m_aby.insert(m_aby.end(), n, 0);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return m_aby; }
    size_t size() const { return m_aby.size(); }

  private:
    Bytes& be(uint64_t u, int n) {
        for (int i = n - 1; i >= 0; --i) m_aby.push_back(uint8_t(u >> (8 * i)));
        return *this;
    }
    std::vector<uint8_t> m_aby;
};

// A Config Response extension item: {id, data length, data}.
inline std::vector<uint8_t> configItem(uint16_t uId, const std::vector<uint8_t>& abyData) {
    return Bytes().u16(uId).u16(uint16_t(abyData.size())).raw(abyData).bytes();
}

// A gateway-configuration item: {id, length counting the 4-byte header, data}.
inline std::vector<uint8_t> gtwItem(uint16_t uId, const std::vector<uint8_t>& abyData) {
    return Bytes().u16(uId).u16(uint16_t(abyData.size() + 4)).raw(abyData).bytes();
}

// A parcel with the 4-byte header, or the 8-byte one when bAPH.
inline std::vector<uint8_t> parcel(uint16_t uFlavor, const std::vector<uint8_t>& abyBody,
                                   bool bAPH = false) {
    if (bAPH) {
        return Bytes()
            .u16(uFlavor | 0x8000)
            .u16(0)
            .u32(uint32_t(abyBody.size() + 8))
            .raw(abyBody)
            .bytes();
    }
    return Bytes().u16(uFlavor).u16(uint16_t(abyBody.size() + 4)).raw(abyBody).bytes();
}

// The fixed part of a Config Response: two IFPs, three AMPs, two character
// sets, in-doubt "N", extension area flag 1.
inline Bytes configFixedPart() {
    return Bytes()
        .u32(1001)  // first session number
        .u32(2002)  // first request number
        .u16(300)   // max session count
        .u16(2)     // IFP count
        .u16(16383)
        .u8(1)
        .u8(0xEE)
        .u16(16382)
        .u8(2)
        .u8(0xEE)
        .u16(3)  // AMP count
        .u16(0)
        .u16(1)
        .u16(1023)
        .u8(191)  // default character set
        .u8(0xEE)
        .u16(2)  // character set count
        .u8(127)
        .u8(5)
        .padded("ASCII", 30)
        .u8(191)
        .u8(9)
        .padded("UTF8", 30)
        .u8(0x4E)  // N
        .u8(1);
}

// A response message of kind Config around the parcels: the 52-byte header
// with the body length split at offsets 3 and 8.
inline std::vector<uint8_t> configResponseMessage(
    std::initializer_list<std::vector<uint8_t>> aParcels) {
    Bytes body;
    for (const auto& p : aParcels) body.raw(p);
    const uint32_t uLen = uint32_t(body.size());
    std::vector<uint8_t> aby(52, 0);
    aby[0] = 3;
    aby[1] = 2;   // response
    aby[2] = 10;  // Config
    aby[3] = uint8_t(uLen >> 24);
    aby[4] = uint8_t(uLen >> 16);
    aby[8] = uint8_t(uLen >> 8);
    aby[9] = uint8_t(uLen);
    aby[37] = 191;
    aby.insert(aby.end(), body.bytes().begin(), body.bytes().end());
    return aby;
}

// The Config request parcel as the protocol table lays it out: 54 bytes.
inline const std::vector<uint8_t>& goldenConfigRequestParcel() {
    static const std::vector<uint8_t> aby = {
        0x00, 0xA6, 0x00, 0x36,                      // flavor 166, length 54
        0x00, 0x00, 0x00, 0x01,                      // items follow
        0x00, 0x02, 0x00, 0x04, 20,   0,   0,    0,  // security package version
        0x00, 0x01, 0x00, 0x0C, 'K',  'M', 'X',  ' ',  '1',  '5',
        '.',  '0',  '0',  '.',  '0',  '0', 0x00, 0x04, 0x00, 0x00,  // item 4
        0x00, 0x08, 0x00, 0x01, 0x01,                               // item 8
        0x00, 0x0B, 0x00, 0x01, 0x01,                               // item 11
        0x00, 0x0E, 0x00, 0x00,                                     // item 14
        0x00, 0x0F, 0x00, 0x00,                                     // item 15
    };
    return aby;
}

}  // namespace norvex::testing
