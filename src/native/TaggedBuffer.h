// The growing byte buffer that tagged rows and metadata are appended to.
//
// Unlike a std::vector of bytes it does not zero what it grows by: a row is
// many small appends, and the zeroing cost as much as the writing. Its
// storage comes from malloc, so release() can hand the bytes to a C caller
// (who frees them) without copying them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace norvex {

class TaggedBuffer {
  public:
    TaggedBuffer() = default;
    ~TaggedBuffer() { std::free(m_pData); }
    TaggedBuffer(const TaggedBuffer&) = delete;
    TaggedBuffer& operator=(const TaggedBuffer&) = delete;
    TaggedBuffer(TaggedBuffer&& o) noexcept { swap(o); }
    TaggedBuffer& operator=(TaggedBuffer&& o) noexcept {
        swap(o);
        return *this;
    }

    // Makes room for n more bytes at the end and returns where they start;
    // the caller writes all n of them.
    uint8_t* grow(size_t n) {
        if (m_nCapacity - m_nSize < n) reserve(m_nSize + n);
        uint8_t* p = m_pData + m_nSize;
        m_nSize += n;
        return p;
    }

    void append(const void* p, size_t n) {
        if (n != 0) std::memcpy(grow(n), p, n);
    }
    void push_back(uint8_t b) { *grow(1) = b; }

    void reserve(size_t nWanted) {
        if (nWanted <= m_nCapacity) return;
        const size_t nCapacity = std::max(nWanted, m_nCapacity * 2 < 256 ? 256 : m_nCapacity * 2);
        void* p = std::realloc(m_pData, nCapacity);
        if (!p) throw std::bad_alloc();
        m_pData = static_cast<uint8_t*>(p);
        m_nCapacity = nCapacity;
    }

    // Hands the bytes over: the caller frees them with free(). A buffer that
    // never held anything still gives a distinct, freeable address. The
    // buffer is empty afterwards, without storage.
    uint8_t* release() {
        if (!m_pData) reserve(1);
        uint8_t* p = m_pData;
        m_pData = nullptr;
        m_nSize = 0;
        m_nCapacity = 0;
        return p;
    }

    // Empties the buffer and keeps its storage.
    void clear() { m_nSize = 0; }
    // Drops what was appended after the first n bytes.
    void truncate(size_t n) { m_nSize = std::min(n, m_nSize); }

    const uint8_t* data() const { return m_pData; }
    size_t size() const { return m_nSize; }
    bool empty() const { return m_nSize == 0; }
    std::span<const uint8_t> span() const { return {m_pData, m_nSize}; }
    std::vector<uint8_t> toVector() const { return std::vector<uint8_t>(data(), data() + m_nSize); }

  private:
    void swap(TaggedBuffer& o) noexcept {
        std::swap(m_pData, o.m_pData);
        std::swap(m_nSize, o.m_nSize);
        std::swap(m_nCapacity, o.m_nCapacity);
    }

    uint8_t* m_pData = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

}  // namespace norvex
