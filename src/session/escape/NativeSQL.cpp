/*
 * Rewrites a request in one pass driven by a tokenizer state, so that braces, commas and
 * parentheses count only in ordinary text. Opening a block pushes an element that collects output
 * offsets; closing it pops the element and, for function blocks, hands the output from the block's
 * start to the escape-function table. Arguments that a replacement only places are kept as pieces
 * and stand in the output as tokens until the pass ends, when they are expanded once. The settings
 * checks run last, on the finished text, and only if the translation succeeded.
 */
#include "session/escape/NativeSQL.h"

#include <algorithm>

#include "base/Log.h"
#include "base/Patterns.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "session/escape/EscapeFunctions.h"
#include "session/escape/EscapeText.h"
#include "session/escape/NativeSQLChecks.h"

namespace norvex {

namespace {

// The clause openers, shared by every translation.
constinit SharedPattern reD{R"((?i)^\{d\s+)"};
// The openers demand white space after their word, so {t cannot match the front of {ts and the
// order of the tests does not matter.
constinit SharedPattern reT{R"((?i)^\{t\s+)"};
constinit SharedPattern reTS{R"((?i)^\{ts\s+)"};
constinit SharedPattern reFN{R"((?i)^\{fn\s+)"};
constinit SharedPattern reOJ{R"((?i)^\{oj\s+)"};
constinit SharedPattern reCALL{R"((?i)^\{call\s+)"};
constinit SharedPattern reESCAPE{R"((?i)^\{escape\s+)"};

enum class TokenState { normal, lineComment, blockComment, string, quotedIdentifier, passThrough };

using namespace std::literals;

// A NUL byte can frame tokens because NUL bytes of the request's text are doubled on the way in,
// so neither can be mistaken for the other.
constexpr char TOKEN_MARK = '\0';

constexpr std::string_view PASS_THRU_BEGIN = "@BEGIN_PASS_THRU";
constexpr std::string_view PASS_THRU_END = "@END_PASS_THRU";

// The translation state of one call.
class Translator {
  public:
    Translator(EscapeTarget& rows, std::string_view sText, bool bExport,
               paraExportManager* pServedExport)
        : m_rows(rows), m_sText(sText), m_bExport(bExport), m_pServedExport(pServedExport) {
        if (bExport) m_nTailLength = rows.connParaExportReqMsgLen();
        m_abyOutput.reserve(sText.size() + 16);
    }

    // A turn takes the first rule that fits: raw tail, ordinary run, state transition, NUL byte,
    // then brace or parenthesis in the normal state. A byte that no rule claims, such as a single
    // - or /, is copied alone at the bottom, so the loop keeps moving forward.
    Error run() {
        while (m_i < m_sText.size()) {
            const std::string_view sRest = m_sText.substr(m_i);
            // The sizes can become equal because ordinaryRunLength cuts its run at this very
            // offset. The option is read on every turn, as a block closed earlier may have changed
            // it.
            if (m_bExport && m_rows.m_options.m_bSendOnly &&
                static_cast<int64_t>(sRest.size()) == m_nTailLength) {
                // The raw-byte tail of a bulk-export request is not text.
                m_nRawTailStart = m_abyOutput.size();
                m_abyOutput.append(sRest);
                break;
            }
            if (const size_t n = ordinaryRunLength(sRest); n > 0) {
                m_abyOutput.append(sRest.substr(0, n));
                m_i += n;
                continue;
            }
            if (takeTransition(sRest)) continue;
            // Applies in every state, strings and comments included, since a bare NUL byte would
            // be read as the start of a token during expansion.
            if (sRest[0] == TOKEN_MARK) {
                m_abyOutput += escPieces::nulToken();
                m_bNulBytes = true;
                ++m_i;
                continue;
            }
            if (m_state == TokenState::normal) {
                if (sRest[0] == '{') {
                    if (Error err = openBlock(sRest)) return err;
                    continue;
                }
                if (sRest[0] == '}') {
                    ++m_i;
                    if (Error err = closeBlock()) return err;
                    continue;
                }
                // Must run before the byte is appended, because a separator's offset is the output
                // size at that moment.
                if (Error err = trackParentheses(sRest[0])) return err;
            }
            m_abyOutput += sRest[0];
            ++m_i;
        }
        if (!m_aBlocks.empty())
            return m_rows.driverError(Error(), "Missing escape syntax character }");
        if (m_pieces.asPiece.empty() && !m_bNulBytes) {
            m_rows.m_options.m_sNativeSQL = std::move(m_abyOutput);
            return Error();
        }
        // Only the text before the raw tail is expanded; NUL bytes in the tail are data and were
        // not doubled. Without a tail the start is npos, and min yields the whole output.
        const size_t nText = std::min(m_nRawTailStart, m_abyOutput.size());
        std::string s;
        expandEscapePieces(s, std::string_view(m_abyOutput).substr(0, nText), m_pieces);
        s.append(m_abyOutput, nText);
        m_rows.m_options.m_sNativeSQL = std::move(s);
        return Error();
    }

  private:
    // The length of the run of bytes at the front that no rule looks at in the
    // current state; they are copied as they stand. The run stops short of a
    // raw-byte tail.
    size_t ordinaryRunLength(std::string_view sRest) const {
        // Every set includes the NUL byte, and the sv suffix keeps it, where a plain literal would
        // end at it. A byte that starts a new rule in run or takeTransition must be added here
        // too, or a run will skip over it.
        std::string_view sSpecial;
        switch (m_state) {
            case TokenState::normal:
                sSpecial = "\r\n'\"-/@{}(),\0"sv;
                break;
            case TokenState::string:
                sSpecial = "'\0"sv;
                break;
            case TokenState::quotedIdentifier:
                sSpecial = "\"\0"sv;
                break;
            case TokenState::lineComment:
                sSpecial = "\r\n\0"sv;
                break;
            case TokenState::blockComment:
                sSpecial = "*\0"sv;
                break;
            case TokenState::passThrough:
                sSpecial = "@\0"sv;
                break;
        }
        size_t n = std::min(sRest.find_first_of(sSpecial), sRest.size());
        // With 10 bytes left and a tail of 4, the run is at most 6 bytes, so it cannot step over
        // the start of the tail.
        if (m_bExport && m_nTailLength > 0 && sRest.size() > static_cast<size_t>(m_nTailLength)) {
            n = std::min(n, sRest.size() - static_cast<size_t>(m_nTailLength));
        }
        return n;
    }

    // The fixed transitions between tokenizer states; true when one was taken.
    bool takeTransition(std::string_view sRest) {
        const char c = sRest[0];
        const bool bLineEnd = c == '\r' || c == '\n';
        switch (m_state) {
            case TokenState::normal:
                // Either line-end byte becomes one carriage return, so a CR LF pair gives two.
                if (bLineEnd) return emit("\r", 1, TokenState::normal);
                if (c == '\'') return emit("'", 1, TokenState::string);
                if (c == '"') return emit("\"", 1, TokenState::quotedIdentifier);
                if (sRest.starts_with("--")) return emit("--", 2, TokenState::lineComment);
                if (sRest.starts_with("/*")) return emit("/*", 2, TokenState::blockComment);
                if (sRest.starts_with(PASS_THRU_BEGIN)) {
                    return emit(PASS_THRU_BEGIN, PASS_THRU_BEGIN.size(), TokenState::passThrough);
                }
                return false;
            case TokenState::string:
                // A doubled quote needs no rule: the first closes the string and the second opens
                // it again, with the same output.
                return c == '\'' && emit("'", 1, TokenState::normal);
            case TokenState::quotedIdentifier:
                return c == '"' && emit("\"", 1, TokenState::normal);
            case TokenState::lineComment:
                if (!bLineEnd) return false;
                // Noted before emit appends, so the offset is that of the carriage return itself,
                // which outputPart looks for.
                if (!m_aBlocks.empty())
                    m_aBlocks.back().aiCommentLineEnds.push_back(m_abyOutput.size());
                return emit("\r", 1, TokenState::normal);
            case TokenState::blockComment:
                return sRest.starts_with("*/") && emit("*/", 2, TokenState::normal);
            case TokenState::passThrough:
                return sRest.starts_with(PASS_THRU_END) &&
                       emit(PASS_THRU_END, PASS_THRU_END.size(), TokenState::normal);
        }
        return false;
    }

    bool emit(std::string_view sOutput, size_t nConsumed, TokenState next) {
        m_abyOutput += sOutput;
        m_i += nConsumed;
        m_state = next;
        return true;
    }

    Error openBlock(std::string_view sRest) {
        struct Clause {
            const SharedPattern& re;
            std::string_view sReplace;
            bool bFunc, bCall;
        };
        const Clause aClauses[] = {
            {reD, "date ", false, false},
            {reT, "time ", false, false},
            {reTS, "timestamp ", false, false},
            {reFN, "", true, false},
            {reOJ, "", false, false},
            {reCALL, "call ", false, true},
            {reESCAPE, "escape ", false, false},
        };
        blockElement block;
        // Noted before the replacement word is written: {d '2024-01-31'} puts date '2024-01-31' at
        // this offset. For {fn, which writes no word, it is where the function name begins.
        block.iBlockStart = m_abyOutput.size();
        for (const Clause& clause : aClauses) {
            size_t nByteCount = 0;
            if (processEscapeClause(clause.re.get(), clause.sReplace, sRest, m_abyOutput,
                                    nByteCount)) {
                block.bFunc = clause.bFunc;
                block.bCall = clause.bCall;
                m_aBlocks.push_back(std::move(block));
                m_i += nByteCount;
                return Error();
            }
        }
        return m_rows.driverError(Error(), Sprintf("Unrecognized escape syntax %v", sRest));
    }

    Error closeBlock() {
        if (m_aBlocks.empty()) {
            return m_rows.driverError(Error(), "Unexpected escape syntax character }");
        }
        const blockElement block = std::move(m_aBlocks.back());
        m_aBlocks.pop_back();
        if (block.nParenDepth > 0) {
            return m_rows.driverError(Error(), "Too many open parentheses inside escape syntax");
        }
        // {call p;} becomes call p(). The semicolons go first, or the parentheses would follow
        // them.
        if (block.bCall && block.nParenPairCount == 0) {
            while (!m_abyOutput.empty() && m_abyOutput.back() == ';') m_abyOutput.pop_back();
            m_abyOutput += "()";
        } else if (block.bFunc) {
            return processEscapeBlock(m_rows, block, m_abyOutput, m_pieces, m_pServedExport);
        }
        return Error();
    }

    // The innermost open block notes its parentheses and commas.
    Error trackParentheses(char c) {
        if (m_aBlocks.empty()) return Error();
        // Text that an inner block's replacement writes does not pass through here. Offsets kept
        // by outer blocks lie before the inner block's start, so they stay valid when the inner
        // block is replaced.
        blockElement& block = m_aBlocks.back();
        if (c == '(') {
            if (block.nParenDepth == 0) {
                if (block.nParenPairCount > 0) {
                    return m_rows.driverError(Error(),
                                              "Too many pairs of parentheses inside escape syntax");
                }
                // For {fn LEFT(a, 3)} at output offset 0 the list becomes 4, 6, 9: opening
                // parenthesis, comma, closing parenthesis.
                block.aiSeparators.push_back(m_abyOutput.size());
            }
            ++block.nParenDepth;
        } else if (c == ')') {
            --block.nParenDepth;
            if (block.nParenDepth == 0) {
                ++block.nParenPairCount;
                block.aiSeparators.push_back(m_abyOutput.size());
            } else if (block.nParenDepth < 0) {
                return m_rows.driverError(Error(),
                                          "Too many close parentheses inside escape syntax");
            }
        } else if (c == ',' && block.nParenDepth == 1) {
            // Deeper commas belong to a single argument: LEFT(f(x, y), 3) has two arguments, not
            // three.
            block.aiSeparators.push_back(m_abyOutput.size());
        }
        return Error();
    }

    EscapeTarget& m_rows;
    const std::string_view m_sText;
    const bool m_bExport;
    paraExportManager* const m_pServedExport;
    int64_t m_nTailLength = -1;
    size_t m_i = 0;
    TokenState m_state = TokenState::normal;
    std::string m_abyOutput;
    size_t m_nRawTailStart = std::string::npos;
    std::vector<blockElement> m_aBlocks;  // innermost last
    escPieces m_pieces;
    bool m_bNulBytes = false;  // the output holds stand-ins of NUL bytes
};

// The output between two offsets, trimmed; offsets past the end are clamped.
// A part that ends in a line comment keeps the line end that closes it, so
// that the comment cannot swallow what the replacement puts after the part.
std::string outputPart(const std::string& abyOutput, const blockElement& block, size_t iFrom,
                       size_t iTo) {
    iFrom = std::min(iFrom, abyOutput.size());
    iTo = std::clamp(iTo, iFrom, abyOutput.size());
    const std::string_view sPart =
        trimUnicodeSpace(std::string_view(abyOutput).substr(iFrom, iTo - iFrom));
    std::string s(sPart);
    if (sPart.empty()) return s;
    const size_t iTrimmedEnd = static_cast<size_t>(sPart.data() - abyOutput.data()) + sPart.size();
    // Take LCASE(x -- note) at offset 0 with a line end before the closing parenthesis: the part
    // runs from 6 to 16, and trimming ends it at 15. The line end at 15 closed the comment and was
    // trimmed away, so a carriage return is put back.
    if (std::ranges::any_of(block.aiCommentLineEnds,
                            [&](size_t i) { return i >= iTrimmedEnd && i < iTo; })) {
        s += '\r';
    }
    return s;
}

}  // namespace

void initEscapeClausePatterns() {
    // A new opener needs a place in this list as well as in openBlock's table.
    for (const SharedPattern* p : {&reD, &reT, &reTS, &reFN, &reOJ, &reCALL, &reESCAPE})
        (void)p->get();
}

bool processEscapeClause(const RE2& re, std::string_view sReplace, std::string_view sInput,
                         std::string& abyOutput, size_t& nByteCount) {
    re2::StringPiece match;
    if (!re.Match(re2::StringPiece(sInput.data(), sInput.size()), 0, sInput.size(),
                  RE2::ANCHOR_START, &match, 1)) {
        return false;
    }
    abyOutput += sReplace;
    nByteCount = static_cast<size_t>(match.data() - sInput.data()) + match.size();
    return true;
}

std::string escPieces::add(std::string s) {
    asPiece.push_back(std::move(s));
    std::string sToken(1, TOKEN_MARK);
    sToken += std::to_string(asPiece.size() - 1);
    sToken += TOKEN_MARK;
    return sToken;
}

const std::string& escPieces::nulToken() {
    // No number: the byte itself. Never destroyed: calls may run at exit.
    static const std::string& s_sToken = *new const std::string(2, TOKEN_MARK);
    return s_sToken;
}

// {fn UCASE({fn LCASE(x)})} leaves x as piece 0, LOWER( ) around token 0 as piece 1, and UPPER( )
// around token 1 as the output. Expansion writes UPPER(, descends into piece 1 and then piece 0,
// and comes back for the closing parentheses. It ends because a piece made by callFor holds only
// tokens of lower numbers.
void expandEscapePieces(std::string& abyOut, std::string_view s, const escPieces& pieces) {
    // An explicit stack: blocks may nest deeper than the call stack reaches.
    std::vector<std::string_view> aStack{s};
    while (!aStack.empty()) {
        const std::string_view sTop = aStack.back();
        const size_t nMark = sTop.find(TOKEN_MARK);
        if (nMark == std::string_view::npos) {
            abyOut.append(sTop);
            aStack.pop_back();
            continue;
        }
        abyOut.append(sTop.substr(0, nMark));
        const size_t nEnd = std::min(sTop.find(TOKEN_MARK, nMark + 1), sTop.size());
        // The remainder is stored before a piece is pushed, so work resumes behind the token once
        // the piece is written. sTop is a copy of the view and stays usable when the push moves
        // the stack's elements.
        aStack.back() = sTop.substr(std::min(nEnd + 1, sTop.size()));
        // Two adjacent marks have no number between them and stand for one NUL byte of the
        // request.
        if (nEnd == nMark + 1) {
            abyOut += TOKEN_MARK;
            continue;
        }
        size_t iPiece = 0;
        for (size_t i = nMark + 1; i < nEnd; ++i) {
            iPiece = iPiece * 10 + static_cast<size_t>(sTop[i] - '0');
        }
        if (iPiece < pieces.asPiece.size()) aStack.push_back(pieces.asPiece[iPiece]);
    }
}

namespace {

bool holdsToken(std::string_view s) { return s.find(TOKEN_MARK) != std::string_view::npos; }

std::string expanded(const std::string& s, const escPieces& pieces) {
    if (!holdsToken(s)) return s;
    std::string out;
    expandEscapePieces(out, s, pieces);
    return out;
}

// The arguments as the entry's closure takes them: placed ones as tokens of
// new pieces, read ones as their text.
escBlockCall callFor(const escFuncEntry& entry, const escBlockCall& raw, escPieces& pieces) {
    // The raw arguments stay unchanged, since a later entry may be tried with them and may place
    // different ones.
    escBlockCall call;
    call.sFuncName = raw.sFuncName;
    call.nActualArgCount = raw.nActualArgCount;
    call.pServedExport = raw.pServedExport;
    // The whole argument text is for the functions that read their arguments.
    if (entry.uPlacedArgs == 0) call.sArgs = expanded(raw.sArgs, pieces);
    for (size_t k = 0; k < raw.asArg.size(); ++k) {
        const std::string& sArg = raw.asArg[k];
        // An argument that the closure would read is still passed as a token if it holds tokens
        // itself and the entry places any argument; this avoids copying nested text out again.
        // With a mask of 0 the arguments are all expanded.
        const bool bPlaced =
            ((entry.uPlacedArgs >> k) & 1) != 0 || (entry.uPlacedArgs != 0 && holdsToken(sArg));
        if (bPlaced && !sArg.empty()) {
            call.asArg[k] = pieces.add(sArg);
        } else {
            call.asArg[k] = expanded(sArg, pieces);
        }
    }
    return call;
}

}  // namespace

// Cuts the name and arguments out of the output at the recorded separators, then tries the entries
// for that name in turn. The first one for which escFunc returns true decides the result, error
// included; if there is none, the call succeeds.
Error processEscapeBlock(EscapeTarget& rows, const blockElement& block, std::string& abyOutput,
                         escPieces& pieces, paraExportManager* pServedExport) {
    const std::vector<size_t>& ai = block.aiSeparators;
    const size_t iStart = std::min(block.iBlockStart, abyOutput.size());
    escBlockCall raw;
    raw.pServedExport = pServedExport;
    const size_t iNameEnd =
        ai.empty() ? abyOutput.size() : std::clamp(ai[0], iStart, abyOutput.size());
    raw.sFuncName = abyOutput.substr(iStart, iNameEnd - iStart);
    // Separators 4, 6, 9 of LEFT(a, 3) mean 3 - 1 = 2 arguments, cut from 5 to 6 and from 7 to 9
    // and trimmed to a and 3. The count also covers arguments beyond the size of asArg; those are
    // found only in sArgs.
    raw.nActualArgCount = ai.empty() ? 0 : static_cast<int>(ai.size()) - 1;
    if (ai.size() >= 2) raw.sArgs = outputPart(abyOutput, block, ai.front() + 1, ai.back());
    for (size_t k = 0; k < raw.asArg.size() && k + 1 < ai.size(); ++k) {
        raw.asArg[k] = outputPart(abyOutput, block, ai[k] + 1, ai[k + 1]);
    }
    // NOW() has two separators and so counts as one argument; a single empty argument means none.
    if (raw.nActualArgCount == 1 && raw.asArg[0].empty()) raw.nActualArgCount = 0;

    if (rows.paramLogMask() & LOG_DEBUG) {
        const std::span<const uint8_t> abyFuncName(
            reinterpret_cast<const uint8_t*>(raw.sFuncName.data()), raw.sFuncName.size());
        debugLog(
            Sprintf("processEscapeBlock: abyFuncName=%v nActualArgCount=%v a1=%v a2=%v a3=%v a4=%v",
                    abyFuncName, raw.nActualArgCount, expanded(raw.asArg[0], pieces),
                    expanded(raw.asArg[1], pieces), expanded(raw.asArg[2], pieces),
                    expanded(raw.asArg[3], pieces)));
    }

    for (const escCompiledEntry* pEntry : escapeFunctionsNamed(raw.sFuncName)) {
        const escCompiledEntry& e = *pEntry;
        // An entry that does not apply to this connection is passed over, which can leave the
        // function as written.
        if (e.pEntry->pfnApplies && !e.pEntry->pfnApplies(rows)) continue;
        if (!RE2::PartialMatch(raw.sFuncName, e.re.get())) continue;
        const escBlockCall call = callFor(*e.pEntry, raw, pieces);
        Error err;
        if (escFunc(e.re.get(), e.pEntry->anExpectedArgCounts, e.pEntry->closure, rows, iStart,
                    call, abyOutput, err)) {
            return err;
        }
    }
    return Error();
}

Error toNativeSQL(EscapeTarget& rows, std::string_view sRequestText,
                  paraExportManager* pServedExport) {
    const bool bTrace = (rows.paramLogMask() & LOG_TRACE) != 0;
    Error err;
    TraceScope trace(
        bTrace, LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter toNativeSQL %v", sRequestText); }, TraceScope::atExit,
        [&] { return Sprintf("< leave toNativeSQL %v", err); });
    // A bulk-export text may end in raw bytes, which trimming would damage.
    const bool bExport = rows.paramSessionRole() == SessionRole::Export;
    const std::string_view sText = bExport ? sRequestText : trimUnicodeSpace(sRequestText);
    err = Translator(rows, sText, bExport, pServedExport).run();
    if (!err) err = checkEscapeSettings(rows);
    return trace.leave(std::move(err));
}

}  // namespace norvex
