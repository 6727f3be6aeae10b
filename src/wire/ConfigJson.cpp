/*
 * Turns configuration records into JSON text by walking their fields with the forEach visitors.
 * Both marshal functions pass a visitor to appendJsonObject, which writes the braces, commas and
 * names and calls appendJson for each value. A list calls appendJson for its elements, and an
 * element that is itself a record leads back to appendJsonObject.
 */
#include "wire/ConfigJson.h"

#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/JsonWriter.h"

namespace norvex {

namespace {

void appendJson(std::string& s, const std::string& v) { s += jsonQuote(v); }
void appendJson(std::string& s, bool b) { s += b ? "true" : "false"; }

// Excluding bool leaves flags to the overload above, which writes true or false, not 1 or 0.
template <class T>
requires std::is_unsigned_v<T> &&(!std::is_same_v<T, bool>)void appendJson(std::string& s, T v) {
    s += std::to_string(v);
}

template <class Visit>
void appendJsonObject(std::string& s, Visit visit);

void appendJson(std::string& s, const vproc& v) {
    appendJsonObject(s, [&](auto f) { forEachVprocField(v, f); });
}
void appendJson(std::string& s, const charset& c) {
    appendJsonObject(s, [&](auto f) { forEachCharsetField(c, f); });
}

template <class T>
void appendJson(std::string& s, const std::vector<T>& a) {
    if (a.empty()) {
        s += "null";
        return;
    }
    s += '[';
    for (size_t i = 0; i < a.size(); ++i) {
        if (i) s += ',';
        appendJson(s, a[i]);
    }
    s += ']';
}

// Fields without a JSON name are left out.
template <class Visit>
void appendJsonObject(std::string& s, Visit visit) {
    s += '{';
    bool bFirst = true;
    visit([&](std::string_view, std::string_view sJsonName, const auto& v) {
        // Returns before bFirst is touched, so a skipped field leaves no stray comma, even in
        // first place.
        if (sJsonName.empty()) return;
        if (!bFirst) s += ',';
        bFirst = false;
        s += jsonQuote(sJsonName);
        s += ':';
        appendJson(s, v);
    });
    s += '}';
}

}  // namespace

std::string marshalConfig(const config& cfg) {
    std::string s;
    appendJsonObject(s, [&](auto f) { forEachConfigField(cfg, f); });
    return s;
}

std::string marshalGtwConfig(const gtwConfig& gtw) {
    std::string s;
    appendJsonObject(s, [&](auto f) { forEachGtwConfigField(gtw, f); });
    return s;
}

}  // namespace norvex
