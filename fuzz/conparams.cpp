// JSON connection parameters: any text gives a record or an error, and a
// record's delegated parameters always parse back to the same values.
#include "wire/params/ConParams.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/params/ParsedURL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    (void)norvex::parseURL(s);
    auto r = norvex::ParseConParams(s);
    if (!r.ok()) return 0;
    const norvex::ConParamsMap map = r->getDelegatedConParams();
    auto child = norvex::ParseConParams(norvex::conParamsMapToJSON(map));
    if (!child.ok() || child->getDelegatedConParams() != map) std::abort();
    (void)r->redactedString();
    return 0;
}
