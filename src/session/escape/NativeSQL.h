// Translation of a request text from escape syntax into the database's SQL.
//
// One pass over the text: {d ...}, {t ...}, {ts ...}, {oj ...}, {call ...},
// {escape ...} and {fn ...} blocks are rewritten, the driver escape functions
// are applied to the request and removed (or replaced by their value), and
// line ends of ordinary text are sent as carriage returns. Strings, quoted
// identifiers, comments and pass-through sections are copied unchanged.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "session/escape/EscapeTarget.h"

namespace norvex {

// One open escape block.
struct blockElement {
    size_t iBlockStart = 0;  // output offset where the block's replacement starts
    bool bFunc = false;      // opened by {fn
    bool bCall = false;      // opened by {call
    int nParenDepth = 0;
    int nParenPairCount = 0;  // pairs closed at depth 0
    // Output offsets of the opening parenthesis, each comma at depth 1 and the
    // closing parenthesis.
    std::vector<size_t> aiSeparators;
    // Output offsets of the line ends that close line comments in the block.
    std::vector<size_t> aiCommentLineEnds;
};

// The texts that tokens in a translation's output stand for. A token is a NUL
// byte, the piece's number in decimal and a NUL byte; a replaced block keeps
// its placed arguments as tokens, so that enclosing blocks move only their own
// text and translation stays linear in the text's length however deep blocks
// nest. A NUL byte of the request itself travels as two NUL bytes.
struct escPieces {
    std::vector<std::string> asPiece;

    // Stores s and returns its token.
    std::string add(std::string s);
    // The stand-in of one NUL byte of the request.
    static const std::string& nulToken();
};

// Appends s with every token replaced by its text, to any depth.
void expandEscapePieces(std::string& abyOut, std::string_view s, const escPieces& pieces);

// Translates sRequestText into rows.m_options.m_sNativeSQL, applying the escape
// functions to rows and its connection, then checks the combinations of
// settings they made. Settings made before an error stay made.
// pServedExport: on an export session, the export the request serves, which
// NORVEX_SET_FILE_EXPORTER takes its file from.
Error toNativeSQL(EscapeTarget& rows, std::string_view sRequestText,
                  paraExportManager* pServedExport = nullptr);

// When re matches the front of sInput: appends sReplace, stores the match's
// length in nByteCount and returns true.
bool processEscapeClause(const RE2& re, std::string_view sReplace, std::string_view sInput,
                         std::string& abyOutput, size_t& nByteCount);

// Replaces a closed {fn ...} block through the escape-function table; a name
// that no entry takes stays as written. Arguments that the entry only places
// become pieces.
Error processEscapeBlock(EscapeTarget& rows, const blockElement& block, std::string& abyOutput,
                         escPieces& pieces, paraExportManager* pServedExport = nullptr);

// Compiles the clause patterns; part of the driver's start-up.
void initEscapeClausePatterns();

}  // namespace norvex
