// Bytes that the caller holds, seen for the length of its call.
//
// A view with no owner: nothing keeps the bytes alive, so no value that
// outlives the call may hold it. SharedBytes cannot be made from one; a
// value that keeps the bytes takes an explicit copy (SharedBytes::copyOf,
// byteArena::copyOf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace norvex {

class BorrowedBytes {
  public:
    BorrowedBytes() = default;
    explicit BorrowedBytes(std::span<const uint8_t> aby) : m_aby(aby) {}

    const uint8_t* data() const { return m_aby.data(); }
    size_t size() const { return m_aby.size(); }
    bool empty() const { return m_aby.empty(); }
    std::span<const uint8_t> span() const { return m_aby; }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(m_aby.data()), m_aby.size()};
    }

  private:
    std::span<const uint8_t> m_aby;
};

}  // namespace norvex
