// Bound rows in the tagged format, as a wrapper hands them to goCreateRows:
// each value a tag and its big-endian bytes, 'Z' after each row and after
// the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvex::test {

inline void putTaggedBE(std::vector<uint8_t>& b, uint64_t u, int nBytes) {
    for (int i = nBytes - 1; i >= 0; --i) b.push_back(uint8_t(u >> (8 * i)));
}

// 'I' and a 32-bit integer.
inline void putTaggedInteger(std::vector<uint8_t>& b, uint32_t u) {
    b.push_back('I');
    putTaggedBE(b, u, 4);
}

// A tag, a 64-bit length and the text's bytes ('U' a date, 'X' a
// timestamp, ...).
inline void putTaggedCounted(std::vector<uint8_t>& b, char cTag, std::string_view s) {
    b.push_back(uint8_t(cTag));
    putTaggedBE(b, s.size(), 8);
    b.insert(b.end(), s.begin(), s.end());
}

// 'S', a 64-bit length and the text's bytes.
inline void putTaggedText(std::vector<uint8_t>& b, std::string_view s) {
    putTaggedCounted(b, 'S', s);
}

// Rows (id, name) with ids 1..nRows and names of nNameBytes bytes.
inline std::vector<uint8_t> idNameRows(size_t nRows, size_t nNameBytes) {
    std::vector<uint8_t> b;
    b.reserve(nRows * (nNameBytes + 16) + 1);
    const std::string sName(nNameBytes, 'n');
    for (size_t i = 1; i <= nRows; ++i) {
        putTaggedInteger(b, uint32_t(i));
        putTaggedText(b, sName);
        b.push_back('Z');
    }
    b.push_back('Z');
    return b;
}

}  // namespace norvex::test
