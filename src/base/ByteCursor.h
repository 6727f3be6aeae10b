// Bounds-checked big-endian reading of bytes that came from the server.
//
// Every read either takes the whole value or nothing: a cursor never moves
// past its span, so a truncated parcel is noticed at the first short read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace norvex {

class byteCursor {
  public:
    explicit byteCursor(std::span<const uint8_t> aby) : m_aby(aby) {}

    size_t offset() const { return m_nPos; }
    size_t remaining() const { return m_aby.size() - m_nPos; }
    bool has(size_t n) const { return n <= remaining(); }

    bool readU8(uint8_t& u) {
        if (!has(1)) return false;
        u = m_aby[m_nPos++];
        return true;
    }
    bool readU16(uint16_t& u) {
        uint64_t v = 0;
        if (!readBE(2, v)) return false;
        u = static_cast<uint16_t>(v);
        return true;
    }
    bool readU32(uint32_t& u) {
        uint64_t v = 0;
        if (!readBE(4, v)) return false;
        u = static_cast<uint32_t>(v);
        return true;
    }
    bool readU64(uint64_t& u) { return readBE(8, u); }

    // A view of the next n bytes; the cursor moves past them.
    bool readBytes(size_t n, std::span<const uint8_t>& aby) {
        if (!has(n)) return false;
        aby = m_aby.subspan(m_nPos, n);
        m_nPos += n;
        return true;
    }
    bool skip(size_t n) {
        if (!has(n)) return false;
        m_nPos += n;
        return true;
    }

  private:
    bool readBE(size_t n, uint64_t& u) {
        if (!has(n)) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | m_aby[m_nPos + i];
        m_nPos += n;
        u = v;
        return true;
    }

    std::span<const uint8_t> m_aby;
    size_t m_nPos = 0;
};

}  // namespace norvex
