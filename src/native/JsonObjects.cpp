/*
 * Decodes JSON objects into a member map and writes such a map back as compact JSON text. The SAX
 * parser drives objectReader, which builds a tree; only when that has succeeded are its top-level
 * members assigned to the caller's map. Encoding walks the values recursively and formats numbers
 * itself. Applying defaults combines the two: start from the defaults, decode the input over them
 * and encode the result.
 */
#include "native/JsonObjects.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/Format.h"
#include "base/JsonWriter.h"

namespace norvex {

namespace {

// Builds the values of a JSON text through the SAX interface, so that a
// failure is reported by its position and kind only.
class objectReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    nlohmann::json m_root;
    std::string m_sError;

    bool null() override { return add(nullptr); }
    bool boolean(bool b) override { return add(b); }
    // The parser reports negative integers here, other integers as unsigned, and those that do not
    // fit 64 bits as floats.
    bool number_integer(number_integer_t n) override { return add(n); }
    bool number_unsigned(number_unsigned_t n) override { return add(n); }
    bool number_float(number_float_t d, const string_t&) override { return add(d); }
    bool string(string_t& s) override { return add(s); }
    bool binary(binary_t&) override { return fail("binary values are not JSON text"); }
    bool start_object(std::size_t) override {
        // The first object becomes the root itself and has no parent to be placed in.
        if (m_stack.empty() && !m_bRootSet) {
            m_root = nlohmann::json::object();
            m_bRootSet = true;
            m_stack.push_back(&m_root);
            return true;
        }
        if (m_stack.empty()) return fail("more than one JSON value");
        nlohmann::json* p = place(nlohmann::json::object());
        m_stack.push_back(p);
        return true;
    }
    bool key(string_t& s) override {
        // One key is enough despite nesting: a value is placed as soon as it starts, before any
        // inner key can overwrite this.
        m_sKey = s;
        return true;
    }
    bool end_object() override {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (m_stack.empty()) return fail("the JSON text is not an object");
        m_stack.push_back(place(nlohmann::json::array()));
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t uPosition, const std::string&,
                     const nlohmann::detail::exception&) override {
        // The library's own message can quote the input, so only the byte position is kept.
        return fail(Sprintf("invalid JSON text at byte %v", uPosition));
    }

  private:
    bool add(nlohmann::json v) {
        if (m_stack.empty()) return fail("the JSON text is not an object");
        place(std::move(v));
        return true;
    }
    // Adds the value to the innermost open container and returns its address there. That address
    // stays valid while the container is open, because its parent receives nothing more until it
    // closes.
    nlohmann::json* place(nlohmann::json v) {
        nlohmann::json& top = *m_stack.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // A repeated key replaces the earlier value: {"a":1,"a":2} leaves 2.
        top[m_sKey] = std::move(v);
        return &top[m_sKey];
    }
    bool fail(std::string s) {
        // The first failure wins; returning false makes the parser stop.
        if (m_sError.empty()) m_sError = std::move(s);
        return false;
    }

    // The open containers, innermost last. They point into m_root, so the reader must not be
    // copied or moved during a parse.
    std::vector<nlohmann::json*> m_stack;
    std::string m_sKey;
    bool m_bRootSet = false;
};

// A float as Go's encoder writes it: plain digits between 1e-6 and 1e21,
// otherwise the shortest exponent form, a negative exponent without its
// leading zero ("1e+21", "1e-7").
void appendFloat(std::string& s, double d) {
    char buf[64];
    const double a = std::fabs(d);
    std::to_chars_result r;
    // Zero is excluded because it would otherwise fall below 1e-6 and be written with an exponent.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string t(buf, r.ptr);
        const size_t n = t.size();
        // to_chars writes at least two exponent digits. In "1e-07" the character two from the end
        // is the zero, and erasing it gives "1e-7"; "1e-10" has a 1 there and stays.
        if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
        s += t;
        return;
    }
    // Below 1e21 there are at most 21 digits before the point, so the buffer is large enough.
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    s.append(buf, r.ptr);
}

void encodeValue(std::string& s, const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            s += "null";
            break;
        case nlohmann::json::value_t::boolean:
            s += v.get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            s += std::to_string(v.get<int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            // Unsigned values need their own case: 18446744073709551615 read as int64_t would
            // print as -1.
            s += std::to_string(v.get<uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            appendFloat(s, v.get<double>());
            break;
        case nlohmann::json::value_t::string:
            s += jsonQuote(v.get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::array: {
            s += '[';
            bool bFirst = true;
            for (const auto& e : v) {
                if (!bFirst) s += ',';
                bFirst = false;
                encodeValue(s, e);
            }
            s += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            // nlohmann keeps object members sorted by key.
            s += '{';
            bool bFirst = true;
            for (const auto& [k, e] : v.items()) {
                if (!bFirst) s += ',';
                bFirst = false;
                s += jsonQuote(k);
                s += ':';
                encodeValue(s, e);
            }
            s += '}';
            break;
        }
        // Kinds that JSON text cannot express are written as null.
        default:
            s += "null";
            break;
    }
}

}  // namespace

Error decodeJSONObjectInto(std::string_view sText, JsonMembers& mapMembers) {
    objectReader reader;
    // The final false turns off the check for the end of input, so parsing stops after the first
    // complete value and text behind it is not read.
    const bool bOK = nlohmann::json::sax_parse(sText.begin(), sText.end(), &reader,
                                               nlohmann::json::input_format_t::json, false);
    if (!bOK || !reader.m_sError.empty()) {
        return formatError(
            Error(), "%v",
            reader.m_sError.empty() ? std::string("invalid JSON text") : reader.m_sError);
    }
    if (!reader.m_root.is_object()) return formatError(Error(), "the JSON text is not an object");
    // Reached only after a successful parse, so a failure leaves the map unchanged. Members are
    // replaced whole; nested objects are not merged.
    for (auto& [k, v] : reader.m_root.items()) mapMembers[k] = v;
    return {};
}

// Members come out in the map's own iteration order, without any white space.
std::string encodeJSONObject(const JsonMembers& mapMembers) {
    std::string s = "{";
    bool bFirst = true;
    for (const auto& [k, v] : mapMembers) {
        if (!bFirst) s += ',';
        bFirst = false;
        s += jsonQuote(k);
        s += ':';
        encodeValue(s, v);
    }
    s += '}';
    return s;
}

Result<std::string> addDefaultValuesToJSON(std::string_view sInput,
                                           const JsonMembers& mapDefaults) {
    // Working on a copy keeps the caller's defaults intact. With a default of {"a":1}, the input
    // {"a":5,"b":2} yields a as 5 and b as 2.
    JsonMembers map = mapDefaults;
    if (Error err = decodeJSONObjectInto(sInput, map)) return err;
    return encodeJSONObject(map);
}

}  // namespace norvex
