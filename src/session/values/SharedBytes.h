// Byte sequences that share the storage they were cut from.
//
// A value cut out of a response message or a copy of a caller's bind buffer
// keeps the whole buffer alive through a shared owner, so a value never
// points at freed memory however long it outlives the message: every
// SharedBytes that holds bytes has an owner. Bytes the caller holds only for
// its call are BorrowedBytes, which this type is not made from. Copies are
// cheap; the bytes are never written through.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvex {

class SharedBytes {
  public:
    using Buffer = std::vector<uint8_t>;

    SharedBytes() = default;

    // Takes ownership of the bytes.
    explicit SharedBytes(Buffer aby) {
        if (!aby.empty()) {
            auto p = std::make_shared<const Buffer>(std::move(aby));
            m_pData = p->data();
            m_nSize = p->size();
            m_pOwner = std::move(p);
        }
    }

    // A copy of the bytes, in one allocation.
    static SharedBytes copyOf(std::span<const uint8_t> aby) {
        if (aby.empty()) return {};
        std::shared_ptr<uint8_t[]> p = std::make_shared_for_overwrite<uint8_t[]>(aby.size());
        uint8_t* pData = p.get();
        std::memcpy(pData, aby.data(), aby.size());
        return view(std::move(p), pData, aby.size());
    }
    static SharedBytes copyOf(std::string_view s) {
        return copyOf(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }

    // nSize bytes at p, kept alive by pOwner (storage that is not a Buffer,
    // such as a mapping of its own), which must not be null.
    static SharedBytes view(std::shared_ptr<const void> pOwner, const uint8_t* p, size_t nSize) {
        SharedBytes b;
        assert(pOwner != nullptr || nSize == 0);
        if (nSize != 0) {
            b.m_pData = p;
            b.m_nSize = nSize;
            b.m_pOwner = std::move(pOwner);
        }
        return b;
    }

    static SharedBytes view(std::nullptr_t, const uint8_t*, size_t) = delete;

    // A part of these bytes sharing the same owner; the range must lie inside.
    SharedBytes sub(size_t nOffset, size_t nSize) const {
        SharedBytes b;
        if (nSize != 0) {
            b.m_pData = m_pData + nOffset;
            b.m_nSize = nSize;
            b.m_pOwner = m_pOwner;
        }
        return b;
    }

    const uint8_t* data() const { return m_pData; }
    size_t size() const { return m_nSize; }
    bool empty() const { return m_nSize == 0; }
    uint8_t operator[](size_t i) const { return m_pData[i]; }
    const uint8_t* begin() const { return m_pData; }
    const uint8_t* end() const { return m_pData + m_nSize; }

    std::span<const uint8_t> span() const { return {m_pData, m_nSize}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(m_pData), m_nSize}; }
    std::string str() const { return std::string(view()); }
    Buffer toVector() const { return Buffer(begin(), end()); }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return a.view() == b.view();
    }
    friend bool operator==(const SharedBytes& a, const Buffer& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    friend struct SharedBytesTestAccess;
    std::shared_ptr<const void> m_pOwner;
    const uint8_t* m_pData = nullptr;
    size_t m_nSize = 0;
};

}  // namespace norvex
