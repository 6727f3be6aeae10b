#include "base/Patterns.h"

namespace norvex {

re2::RE2::Options regexOptions() {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    return opts;
}

namespace {

// The patterns are fixed texts that compile; they are never destroyed.
const re2::RE2& compiled(std::string_view sPattern) {
    return *new re2::RE2(re2::StringPiece(sPattern.data(), sPattern.size()), regexOptions());
}

}  // namespace

const re2::RE2& regexParaLoadInsertValuesStatement() {
    static const re2::RE2& re = compiled(
        R"re((?is)\s*INSERT\s+INTO\s+(?:([^"][^\s.]*|"(?:""|[^"])*")\s*\.\s*)?([^"][^\s]*|"(?:""|[^"])*")\s*(?:\((.*)\))?\s*(?:VALUES)?\s*\([\s?,]+\)\s*(?:;\s*)?)re");
    return re;
}

const re2::RE2& regexErrorCode() {
    static const re2::RE2& re = compiled(R"(\[Error (\d+)\])");
    return re;
}

const re2::RE2& regexHttpHeader() {
    static const re2::RE2& re = compiled(R"(^HTTP/[0-9.]+ ([0-9]+) (.*)$)");
    return re;
}

const re2::RE2& reNonDigits() {
    static const re2::RE2& re = compiled(R"(\D+)");
    return re;
}

const re2::RE2& reWhiteSpace() {
    static const re2::RE2& re = compiled(R"(\s+)");
    return re;
}

}  // namespace norvex
