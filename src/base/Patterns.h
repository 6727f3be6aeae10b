// The driver core's compiled regular expressions (RE2 syntax).
//
// Every pattern that threads share is a SharedPattern: compiled once, on
// first use (start-up uses each in its fixed order, so after start-up every
// one is ready), read-only after that and usable from any thread.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <string_view>

namespace norvex {

// Options for every pattern of the driver: RE2 must never write to stderr.
re2::RE2::Options regexOptions();

// A pattern that threads share, compiled with regexOptions() on first use.
//
// Matching takes locks inside the compiled object (RE2 builds its automata
// lazily, under locks of its own). A child forked while another thread was
// matching would find them held for ever, so a forked child compiles its own
// object on first use and leaves its parent's alone (never freed: their
// state is unknown). Constant-initialised from its text, so that no guard of
// a function-local static stands before it either.
class SharedPattern {
  public:
    // sText must outlive the pattern (a literal, or a text kept beside it).
    constexpr explicit SharedPattern(std::string_view sText) noexcept : m_sText(sText) {}
    SharedPattern(const SharedPattern&) = delete;
    SharedPattern& operator=(const SharedPattern&) = delete;

    // The compiled pattern of this process. Once built: two atomic loads.
    const re2::RE2& get() const;

  private:
    struct Compiled;

    const re2::RE2& compile() const;

    std::string_view m_sText;
    // Built in this process's generation, or in an earlier one (a parent's).
    mutable std::atomic<const Compiled*> m_pCompiled{nullptr};
};

// The child's fork handler: every SharedPattern compiles anew on its next use.
void renewSharedPatternsInChild();

// The INSERT statement that bulk load accepts: database name, table name, column list.
const re2::RE2& regexParaLoadInsertValuesStatement();
// "[Error N]" in an error text.
const re2::RE2& regexErrorCode();
// The status line of an HTTP response: status code and reason.
const re2::RE2& regexHttpHeader();
const re2::RE2& reNonDigits();  // \D+

}  // namespace norvex
