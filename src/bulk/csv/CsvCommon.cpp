/*
 * Cuts a separator or quote text down to its first character, as bytes and as code, and words
 * operating-system errors for the CSV classes.
 */
#include "bulk/csv/CsvCommon.h"

#include <algorithm>
#include <cstring>

#include "base/Utf8Text.h"

namespace norvex::bulk {

std::pair<std::string, int32_t> firstCharacter(const std::string& s) {
    if (s.empty()) return {std::string(), 0};
    const DecodedRune r = decodeRune(s);
    // At least one byte is kept, whatever length the decoder reports for a text that is not empty.
    return {s.substr(0, std::max<size_t>(r.len, 1)), int32_t(r.cp)};
}

Error osError(std::string_view sOp, const std::string& sFileName, int nErr) {
    return Error::fromText(Sprintf("%v %v: %v", sOp, sFileName, std::strerror(nErr)));
}

}  // namespace norvex::bulk
