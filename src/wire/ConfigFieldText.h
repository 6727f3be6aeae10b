// The "%+v" text of the configuration records: {field:value ...}, lists in
// brackets with blanks between their items, numbers in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/Config.h"

namespace norvex::fieldtext {

inline void appendValue(std::string& s, const std::string& v) { s += v; }
inline void appendValue(std::string& s, bool b) { s += b ? "true" : "false"; }
inline void appendValue(std::string& s, uint8_t v) { s += std::to_string(v); }
inline void appendValue(std::string& s, uint16_t v) { s += std::to_string(v); }
inline void appendValue(std::string& s, uint32_t v) { s += std::to_string(v); }
inline void appendValue(std::string& s, uint64_t v) { s += std::to_string(v); }

// visit(r, f) calls f(field name, JSON name, value) for each field of r.
template <class R, class Visit>
void appendRecord(std::string& s, const R& r, Visit visit);

inline void appendValue(std::string& s, const vproc& v) {
    appendRecord(s, v, [](const vproc& r, auto f) { forEachVprocField(r, f); });
}
inline void appendValue(std::string& s, const charset& c) {
    appendRecord(s, c, [](const charset& r, auto f) { forEachCharsetField(r, f); });
}

template <class T>
void appendValue(std::string& s, const std::vector<T>& a) {
    s += '[';
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) s += ' ';
        appendValue(s, a[i]);
    }
    s += ']';
}

template <class R, class Visit>
void appendRecord(std::string& s, const R& r, Visit visit) {
    s += '{';
    bool bFirst = true;
    visit(r, [&](std::string_view sField, std::string_view, const auto& v) {
        if (!bFirst) s += ' ';
        bFirst = false;
        s += sField;
        s += ':';
        appendValue(s, v);
    });
    s += '}';
}

}  // namespace norvex::fieldtext
