// Watches the heap through the security tests' own global allocation
// functions: what freed blocks held (a secret must be wiped before its buffer
// goes back to the heap) and how many bytes were live at the peak. Only
// blocks from operator new are seen (OpenSSL allocates with malloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace norvex::testing {

// Looks for a byte pattern in every block freed while it lives.
class FreedBlockWatch {
  public:
    // The pattern's bytes must outlive the watch; one watch at a time.
    explicit FreedBlockWatch(std::span<const uint8_t> pattern);
    ~FreedBlockWatch();
    FreedBlockWatch(const FreedBlockWatch&) = delete;
    FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

    // Whether a block freed so far held the pattern.
    bool seen() const;

  private:
    std::span<const uint8_t> m_pattern;
};

// The most heap bytes live at once since it began, above those live then.
class HeapPeakWatch {
  public:
    HeapPeakWatch();
    size_t peakBytes() const;

  private:
    size_t m_nStart;
};

}  // namespace norvex::testing
