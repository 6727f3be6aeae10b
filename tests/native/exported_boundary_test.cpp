// The C boundary as a whole: the shared library exports exactly the public
// functions, every one of them answers a null, closed or forged handle (or a
// bad input) with an error and never a crash, and every block it returns is
// freed once with its family's free function (the sanitizer build catches a
// double free or a leak).
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "exported_support.h"
#include "norvexsql.h"

namespace {

using norvex::test::lib;
using norvex::test::take;

// The 39 public functions: the wrappers are built against these names.
const std::set<std::string>& publicNames() {
    // Built on the first call and shared from then on by reference. A name added here also needs
    // exactly one entry in handleCalls or inputCalls, because TheTablesBelowCoverEveryFunction
    // compares the two tables with this set.
    static const std::set<std::string> s = {
        "goGetRandomBytes",     "rgoGetRandomBytes",   "goCombineJSON",      "rgoCombineJSON",
        "goParseParams",        "jsgoParseParams",     "rgoParseParams",     "goCreateConnection",
        "jsgoCreateConnection", "rgoCreateConnection", "goCloseConnection",  "jsgoCloseConnection",
        "rgoCloseConnection",   "goPingConnection",    "jsgoPingConnection", "rgoPingConnection",
        "goCancelRequest",      "jsgoCancelRequest",   "goCreateRows",       "jsgoCreateRows",
        "rgoCreateRows",        "goResultMetaData",    "jsgoResultMetaData", "rgoResultMetaData",
        "goResultPOSIXlt",      "rgoResultPOSIXlt",    "goFetchRow",         "jsgoFetchRow",
        "rgoFetchRows",         "goNextResult",        "jsgoNextResult",     "rgoNextResult",
        "goCloseRows",          "jsgoCloseRows",       "rgoCloseRows",       "goFreePointer",
        "jsgoFreePointer",      "rgoFreeCharPointer",  "rgoFreeRawPointer"};
    return s;
}

// The defined global and weak symbols of an ELF64 file's dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& sPath, std::string& sProblem) {
    // A file that cannot be opened reads as an empty string, so it fails the first size check
    // below and comes back as "not an ELF64 file" instead of needing a test of its own.
    std::ifstream in(sPath, std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(in)), {});
    std::set<std::string> out;
    // The length is compared with what remains after the offset, because uOff + uLen could wrap
    // around for a large header value. In a 100-byte file, offset 90 with length 20 fails, as 20
    // is more than the 10 bytes left.
    const auto fits = [&](uint64_t uOff, uint64_t uLen) {
        return uOff <= f.size() && uLen <= f.size() - uOff;
    };
    // The size test has to come first: it is what allows the magic bytes and the class byte to be
    // read at all.
    if (!fits(0, sizeof(Elf64_Ehdr)) || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0 ||
        f[EI_CLASS] != ELFCLASS64) {
        sProblem = "not an ELF64 file";
        return out;
    }
    Elf64_Ehdr eh;
    // Headers and symbols are copied out with memcpy because their bytes inside a string need not
    // be aligned for the ELF structs.
    std::memcpy(&eh, f.data(), sizeof eh);
    // The table is copied below as an array of Elf64_Shdr, so an entry size other than that
    // struct's would shift every header after the first. The count is widened to 64 bits before
    // the multiplication.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
        !fits(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr))) {
        sProblem = "section headers out of the file";
        return out;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), f.data() + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol table, sh_link is the index of the section that holds its names. It
        // is checked against the section count before it is used as an index.
        if (sh.sh_link >= sections.size() || !fits(sh.sh_offset, sh.sh_size)) {
            sProblem = "dynamic symbol table out of the file";
            return out;
        }
        const Elf64_Shdr& strtab = sections[sh.sh_link];
        if (!fits(strtab.sh_offset, strtab.sh_size)) {
            sProblem = "dynamic string table out of the file";
            return out;
        }
        // The condition asks for a whole entry, so a partial one at the end is ignored. With
        // 24-byte symbols and a size of 60, the entries at 0 and 24 are read and the one at 48 is
        // not.
        for (uint64_t u = 0; u + sizeof(Elf64_Sym) <= sh.sh_size; u += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, f.data() + sh.sh_offset + u, sizeof sym);
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            // An undefined section index marks a symbol that this library imports, so it is no
            // part of what it exports.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            // Besides rejecting a bad name offset, this keeps the subtraction in the strnlen call
            // below from wrapping around.
            if (sym.st_name >= strtab.sh_size) {
                sProblem = "symbol name out of the string table";
                return out;
            }
            const char* p = f.data() + strtab.sh_offset + sym.st_name;
            // The search for the NUL stops at the end of the string table, so a last name without
            // a terminator cannot lead the read past the section.
            out.insert(std::string(p, strnlen(p, strtab.sh_size - sym.st_name)));
        }
    }
    return out;
}

// An rgo error (byte count and address), copied out and freed.
std::string takeR(int nBytes, unsigned long long uPtr) {
    // Count 0 with address 0 is the rgo form of "no error": there is no block, so the free
    // function is not called.
    if (nBytes == 0 && uPtr == 0) return "";
    // The buffer must hold nBytes bytes before the call, as the free function copies the text into
    // it. A negative count gives an empty buffer.
    std::string s(size_t(nBytes > 0 ? nBytes : 0), '\0');
    void* pDest = s.data();
    unsigned long long uLog = 0;
    LIBFN(rgoFreeCharPointer)(&uLog, &nBytes, &uPtr, &pDest);
    // The count of an rgo text can include its terminating NUL, which has to go before the text is
    // compared. A two-character text with a count of 3 ends up two characters long.
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// The tests compare these texts for equality, so the wording must match the library's exactly. The
// handle is printed in decimal: ~0ull appears as 18446744073709551615.
std::string conErr(unsigned long long h) {
    return std::to_string(h) + " is not a valid connection pool handle";
}
std::string rowsErr(unsigned long long h) {
    return std::to_string(h) + " is not a valid rows handle";
}

using ull = unsigned long long;

// How each family hands an error back: go and jsgo write a text that the
// caller frees; rgo writes a byte count and an address, and takes the log
// mask by address too.
struct GoFamily {
    // Null until the exported call stores a text here; error() then passes it to take, so it must
    // be called no more than once per call.
    char* e = nullptr;
    std::string error() { return take(e); }
};
using JsgoFamily = GoFamily;
// The count and address start out non-zero, so takeR takes its "no error" exit only if the
// exported call itself set both to 0. A function that has no error outputs must therefore return
// an outcome of its own, or error() would work on these starting values.
struct RgoFamily {
    ull uLog = 0;
    int n = -1;
    ull u = 1;
    std::string error() { return takeR(n, u); }
};

// The one frame of every exported call in the tables below: the call gets
// its family's error outputs and gives back an outcome that stands in place
// of the error text (what it wrote that it should have left alone, a ping's
// status, "freed"), or nothing; then the outcome is the error text, freed.
template <class Family, class Call>
auto adapt(Call call) {
    // The parameter pack lets one frame serve both tables: the entries of handleCalls pass one
    // handle and those of inputCalls pass nothing. The call is captured by value, so it can be
    // stored in a std::function after adapt returns.
    return [call](auto... handle) {
        // Each invocation gets fresh error outputs, so nothing is carried over from one handle to
        // the next.
        Family f;
        std::string sOutcome = call(f, handle...);
        return sOutcome.empty() ? f.error() : sOutcome;
    };
}
template <class Call>
auto go(Call call) {
    return adapt<GoFamily>(call);
}
template <class Call>
auto jsgo(Call call) {
    return adapt<JsgoFamily>(call);
}
template <class Call>
auto rgo(Call call) {
    return adapt<RgoFamily>(call);
}

// What a call gives back when it wrote nothing beside the error.
const std::string NOTHING;

// The ping entries start their status at 7, so "status 7" means that the function wrote nothing,
// while "status 0" is the answer the test expects for a bad handle.
std::string status(int n) { return "status " + std::to_string(n); }

// One exported function called with a handle: the error text it gave (for
// the ping functions, the status), every returned block freed.
struct HandleCall {
    // More than a label: the coverage test collects these names, and the handle test looks for
    // "Ping" in them to decide whether to expect a status or an error text.
    const char* sName;
    // Selects both the closed handle that is tried and the error text that is expected, so a wrong
    // value here makes the entry fail.
    bool bRows;  // a rows handle, else a connection handle
    std::function<std::string(ull)> call;
};

// The smallest parameter block, always passed with a length of 1: just the closing 'Z' and no
// value, which suits statements without placeholders.
const unsigned char BIND_NONE[1] = {'Z'};

// Each entry sets its outputs to values the library would not leave by chance (5, 7, 9, '?' or
// null), makes the call, and returns a text if a checked output has changed. Otherwise it returns
// NOTHING, and adapt supplies the error text for comparison. The table is rebuilt on every call
// and holds no state between uses.
std::vector<HandleCall> handleCalls() {
    return {
        // Connection handles.
        {"goCloseConnection", false, go([](GoFamily& f, ull h) {
             // The leading 0 is the log mask, which go and jsgo take by value; the rgo entries
             // pass &f.uLog instead.
             LIBFN(goCloseConnection)(0, h, &f.e);
             return NOTHING;
         })},
        {"jsgoCloseConnection", false, jsgo([](JsgoFamily& f, ull h) {
             LIBFN(jsgoCloseConnection)(0, h, &f.e);
             return NOTHING;
         })},
        {"rgoCloseConnection", false, rgo([](RgoFamily& f, ull h) {
             LIBFN(rgoCloseConnection)(&f.uLog, &h, &f.n, &f.u);
             return NOTHING;
         })},
        {"goPingConnection", false, go([](GoFamily&, ull h) {
             // Ping reports through the status alone and has no error output, so this entry must
             // return a non-empty outcome and leave f unused.
             int n = 7;
             LIBFN(goPingConnection)(0, h, &n);
             return status(n);
         })},
        {"jsgoPingConnection", false, jsgo([](JsgoFamily&, ull h) {
             int n = 7;
             LIBFN(jsgoPingConnection)(0, h, &n);
             return status(n);
         })},
        {"rgoPingConnection", false, rgo([](RgoFamily& f, ull h) {
             int n = 7;
             LIBFN(rgoPingConnection)(&f.uLog, &h, &n);
             return status(n);
         })},
        {"goCancelRequest", false, go([](GoFamily& f, ull h) {
             LIBFN(goCancelRequest)(0, h, &f.e);
             return NOTHING;
         })},
        {"jsgoCancelRequest", false, jsgo([](JsgoFamily& f, ull h) {
             LIBFN(jsgoCancelRequest)(0, h, &f.e);
             return NOTHING;
         })},
        {"goCreateRows", false, go([](GoFamily& f, ull h) {
             ull uRows = 5;
             LIBFN(goCreateRows)
             (0, h, const_cast<char*>("SELECT 1"), 1, const_cast<unsigned char*>(BIND_NONE), &f.e,
              &uRows);
             return uRows == 5 ? NOTHING : "rows handle written";
         })},
        {"jsgoCreateRows", false, jsgo([](JsgoFamily& f, ull h) {
             ull uRows = 5;
             LIBFN(jsgoCreateRows)
             (0, h, const_cast<char*>("SELECT 1"), 1, const_cast<unsigned char*>(BIND_NONE), &f.e,
              &uRows);
             return uRows == 5 ? NOTHING : "rows handle written";
         })},
        {"rgoCreateRows", false, rgo([](RgoFamily& f, ull h) {
             // The rgo functions take even plain inputs by address, so the block length, the text
             // pointer and the handle all need variables here.
             ull uBytes = 1, uRows = 5;
             char* pcText = const_cast<char*>("SELECT 1");
             LIBFN(rgoCreateRows)
             (&f.uLog, &h, &pcText, &uBytes, const_cast<unsigned char*>(BIND_NONE), &f.n, &f.u,
              &uRows);
             return uRows == 5 ? NOTHING : "rows handle written";
         })},
        // Rows handles.
        {"goResultMetaData", true, go([](GoFamily& f, ull h) {
             char* pcName = nullptr;
             void* pMeta = nullptr;
             ull uCount = 9;
             unsigned short uType = 9;
             int nMeta = 9;
             LIBFN(goResultMetaData)(0, h, &f.e, &uCount, &uType, &pcName, &nMeta, &pMeta);
             const bool bUntouched =
                 uCount == 9 && uType == 9 && nMeta == 9 && pcName == nullptr && pMeta == nullptr;
             return bUntouched ? NOTHING : "outputs written";
         })},
        {"jsgoResultMetaData", true, jsgo([](JsgoFamily& f, ull h) {
             void* pMeta = nullptr;
             ull uCount = 9;
             int nMeta = 9;
             LIBFN(jsgoResultMetaData)(0, h, &f.e, &uCount, &nMeta, &pMeta);
             return uCount == 9 && pMeta == nullptr ? NOTHING : "outputs written";
         })},
        {"rgoResultMetaData", true, rgo([](RgoFamily& f, ull h) {
             ull uCount = 9;
             int nMeta = 9;
             void* pMeta = nullptr;
             LIBFN(rgoResultMetaData)(&f.uLog, &h, &f.n, &f.u, &uCount, &nMeta, &pMeta);
             return uCount == 9 && pMeta == nullptr ? NOTHING : "outputs written";
         })},
        {"goResultPOSIXlt", true, go([](GoFamily& f, ull h) {
             int n = 9;
             LIBFN(goResultPOSIXlt)(0, h, &f.e, &n);
             return n == 9 ? NOTHING : "flag written";
         })},
        {"rgoResultPOSIXlt", true, rgo([](RgoFamily& f, ull h) {
             int nFlag = 9;
             LIBFN(rgoResultPOSIXlt)(&f.uLog, &h, &f.n, &f.u, &nFlag);
             return nFlag == 9 ? NOTHING : "flag written";
         })},
        {"goFetchRow", true, go([](GoFamily& f, ull h) {
             void* p = nullptr;
             int n = 9;
             LIBFN(goFetchRow)(0, h, &f.e, &n, &p);
             return p == nullptr ? NOTHING : "block written";
         })},
        {"jsgoFetchRow", true, jsgo([](JsgoFamily& f, ull h) {
             void* p = nullptr;
             long long n = 9;
             LIBFN(jsgoFetchRow)(0, h, &f.e, &n, &p, 10);
             return p == nullptr && n == 9 ? NOTHING : "block written";
         })},
        {"rgoFetchRows", true, rgo([](RgoFamily& f, ull h) {
             long long nRows = 9, nBytes = 9;
             void* p = nullptr;
             // The row count is passed as eight bytes with the most significant first, so seven
             // zeros and a 10 ask for ten rows.
             const unsigned char ten[8] = {0, 0, 0, 0, 0, 0, 0, 10};
             LIBFN(rgoFetchRows)
             (&f.uLog, &h, &f.n, &f.u, &nRows, const_cast<unsigned char*>(ten), &nBytes, &p);
             return p == nullptr && nBytes == 9 ? NOTHING : "block written";
         })},
        {"goNextResult", true, go([](GoFamily& f, ull h) {
             char c = '?';
             LIBFN(goNextResult)(0, h, &f.e, &c);
             return c == '?' ? NOTHING : "answer written";
         })},
        {"jsgoNextResult", true, jsgo([](JsgoFamily& f, ull h) {
             char c = '?';
             LIBFN(jsgoNextResult)(0, h, &f.e, &c);
             return c == '?' ? NOTHING : "answer written";
         })},
        {"rgoNextResult", true, rgo([](RgoFamily& f, ull h) {
             // The answer is written through a pointer to a character pointer, so the entry
             // supplies the storage: one character and its NUL. A first byte that is still '?'
             // shows that no answer was written.
             char acAvail[2] = {'?', '\0'};
             char* pcAvail = acAvail;
             LIBFN(rgoNextResult)(&f.uLog, &h, &f.n, &f.u, &pcAvail);
             return acAvail[0] == '?' ? NOTHING : "answer written";
         })},
        {"goCloseRows", true, go([](GoFamily& f, ull h) {
             LIBFN(goCloseRows)(0, h, &f.e);
             return NOTHING;
         })},
        {"jsgoCloseRows", true, jsgo([](JsgoFamily& f, ull h) {
             LIBFN(jsgoCloseRows)(0, h, &f.e);
             return NOTHING;
         })},
        {"rgoCloseRows", true, rgo([](RgoFamily& f, ull h) {
             LIBFN(rgoCloseRows)(&f.uLog, &h, &f.n, &f.u);
             return NOTHING;
         })},
    };
}

// The functions that take no handle, each with inputs it must refuse (or,
// for the free functions, NULL): the error or outcome it gave.
struct InputCall {
    const char* sName;
    std::function<std::string()> call;
    std::string sWant;  // a part of the outcome
};

std::vector<InputCall> inputCalls() {
    // Static, so the lambdas can use it without a capture and it is still there when they run
    // after this function has returned. It is not const because the C functions take char*.
    static char acBad[] = "{\"log\":1}";  // an unquoted number
    const std::string PARSE = "Unable to parse JSON connection parameters";
    return {
        {"goGetRandomBytes", go([](GoFamily& f) {
             void* p = nullptr;
             LIBFN(goGetRandomBytes)(0, -3, &f.e, &p);
             return p == nullptr ? NOTHING : "block written";
         }),
         "negative"},
        {"rgoGetRandomBytes", rgo([](RgoFamily& f) {
             int nCount = -3;
             void* p = nullptr;
             LIBFN(rgoGetRandomBytes)(&f.uLog, &nCount, &f.n, &f.u, &p);
             return p == nullptr ? NOTHING : "block written";
         }),
         "negative"},
        {"goCombineJSON", go([](GoFamily& f) {
             char* p = nullptr;
             // The first text is valid JSON but an array, not an object, and that is what must be
             // refused.
             LIBFN(goCombineJSON)(const_cast<char*>("[1]"), const_cast<char*>("{}"), &f.e, &p);
             return p == nullptr ? NOTHING : "text written";
         }),
         ""},
        {"rgoCombineJSON", rgo([](RgoFamily& f) {
             char* a = const_cast<char*>("{}");
             char* b = const_cast<char*>("{");
             // Unlike the other entries, this one requires a write: a refused call has to set the
             // result's count and address to 0, the rgo form of "no block". They start at -1 and 1
             // so that outputs left alone would be noticed.
             int nC = -1;
             ull uC = 1;
             LIBFN(rgoCombineJSON)(&a, &b, &f.n, &f.u, &nC, &uC);
             return nC == 0 && uC == 0 ? NOTHING : "text written";
         }),
         ""},
        {"goParseParams", go([](GoFamily& f) {
             ull uLog = 77;
             LIBFN(goParseParams)(acBad, &f.e, &uLog);
             return uLog == 77 ? NOTHING : "mask written";
         }),
         PARSE},
        {"jsgoParseParams", jsgo([](JsgoFamily& f) {
             ull uLog = 77;
             LIBFN(jsgoParseParams)(acBad, &f.e, &uLog);
             return uLog == 77 ? NOTHING : "mask written";
         }),
         PARSE},
        {"rgoParseParams", rgo([](RgoFamily& f) {
             char* p = acBad;
             int nImmediate = 7;
             ull uLog = 77;
             LIBFN(rgoParseParams)(&p, &f.n, &f.u, &uLog, &nImmediate);
             return uLog == 77 && nImmediate == 7 ? NOTHING : "outputs written";
         }),
         PARSE},
        {"goCreateConnection", go([](GoFamily& f) {
             ull h = 5;
             LIBFN(goCreateConnection)(0, const_cast<char*>("t"), acBad, &f.e, &h);
             return h == 5 ? NOTHING : "handle written";
         }),
         PARSE},
        {"jsgoCreateConnection", jsgo([](JsgoFamily& f) {
             ull h = 5;
             LIBFN(jsgoCreateConnection)
             (0, const_cast<char*>("t"), const_cast<char*>("[]"), &f.e, &h);
             return h == 5 ? NOTHING : "handle written";
         }),
         ""},
        {"rgoCreateConnection", rgo([](RgoFamily& f) {
             char* pcVersion = const_cast<char*>("t");
             char* pcParams = acBad;
             ull h = 5;
             LIBFN(rgoCreateConnection)(&f.uLog, &pcVersion, &pcParams, &f.n, &f.u, &h);
             return h == 5 ? NOTHING : "handle written";
         }),
         PARSE},
        {"goFreePointer", go([](GoFamily&) {
             // Freeing NULL produces no error text, so the outcome "freed" only shows that the
             // call returned.
             LIBFN(goFreePointer)(0, nullptr);
             return std::string("freed");
         }),
         "freed"},
        {"jsgoFreePointer", jsgo([](JsgoFamily&) {
             LIBFN(jsgoFreePointer)(0, nullptr);
             return std::string("freed");
         }),
         "freed"},
        // A count of 0 with address 0 copies nothing and releases nothing.
        {"rgoFreeCharPointer", rgo([](RgoFamily& f) {
             ull u = 0;
             int n = 0;
             void* pDest = nullptr;
             LIBFN(rgoFreeCharPointer)(&f.uLog, &n, &u, &pDest);
             return std::string("freed");
         }),
         "freed"},
        {"rgoFreeRawPointer", rgo([](RgoFamily& f) {
             ull u = 0;
             int n = 0;
             LIBFN(rgoFreeRawPointer)(&f.uLog, &n, &u, nullptr);
             return std::string("freed");
         }),
         "freed"},
    };
}

class ExportedBoundary : public norvex::test::ExportedPeerTest {
  protected:
    // Opens a connection that the caller must close. The check on the error is not fatal, so
    // callers assert a non-zero handle before going on. gtest evaluates the streamed take only
    // when the check fails, which is also the only case with a text to free.
    unsigned long long connect() {
        std::string s = params().text();
        char* pcError = nullptr;
        unsigned long long uConn = 0;
        LIBFN(goCreateConnection)(0, const_cast<char*>("boundary-1"), s.data(), &pcError, &uConn);
        EXPECT_EQ(pcError, nullptr) << take(pcError);
        return uConn;
    }

    // Runs one statement without parameters and returns its rows handle, which the caller closes
    // or leaves to the closing of the connection.
    unsigned long long rows(unsigned long long uConn, const char* sText) {
        char* pcError = nullptr;
        unsigned long long uRows = 0;
        LIBFN(goCreateRows)
        (0, uConn, const_cast<char*>(sText), 1, const_cast<unsigned char*>(BIND_NONE), &pcError,
         &uRows);
        EXPECT_EQ(pcError, nullptr) << sText << ": " << take(pcError);
        return uRows;
    }
};

}  // namespace

TEST(ExportedSymbols, ExactlyThePublicFunctions) {
    std::string sProblem;
    const std::set<std::string> got = definedDynamicSymbols(NORVEX_SHARED_LIBRARY, sProblem);
    // Stops here on an unreadable file, which would otherwise show up as a long list of missing
    // names.
    ASSERT_EQ(sProblem, "");
    // A set drops duplicates, so a name entered twice in publicNames would give 38 here.
    EXPECT_EQ(publicNames().size(), 39u);
    // Checking each direction in its own loop names the offending function, which a single
    // comparison of the two sets would show less clearly.
    for (const auto& s : got)
        EXPECT_TRUE(publicNames().contains(s)) << "exported, not public: " << s;
    for (const auto& s : publicNames())
        EXPECT_TRUE(got.contains(s)) << "public, not exported: " << s;
    // The loader finds each of them by name.
    ASSERT_NE(lib(), nullptr) << ::dlerror();
    for (const auto& s : publicNames()) EXPECT_NE(::dlsym(lib(), s.c_str()), nullptr) << s;
}

TEST(ExportedSymbols, TheTablesBelowCoverEveryFunction) {
    // A multiset keeps repeats. The 25 handle entries and 14 input entries must add up to 39; a
    // function listed twice would pass the set comparison but make the size 40.
    std::multiset<std::string> covered;
    for (const auto& c : handleCalls()) covered.insert(c.sName);
    for (const auto& c : inputCalls()) covered.insert(c.sName);
    EXPECT_EQ(std::set<std::string>(covered.begin(), covered.end()), publicNames());
    EXPECT_EQ(covered.size(), publicNames().size());  // each once
}

TEST_F(ExportedBoundary, NullClosedAndForgedHandlesGiveErrors) {
    // A closed connection handle and a closed rows handle of a live connection.
    const unsigned long long uClosedConn = connect();
    ASSERT_NE(uClosedConn, 0u);
    // This second connection stays open throughout: it gives the closed rows handle a live owner,
    // and it shows at the end that the bad handles did no harm to a good one.
    const unsigned long long uLive = connect();
    ASSERT_NE(uLive, 0u);
    const unsigned long long uClosedRows = rows(uLive, "SELECT 1");
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uClosedConn, &pcError);
    ASSERT_EQ(pcError, nullptr) << take(pcError);
    LIBFN(goCloseRows)(0, uClosedRows, &pcError);
    ASSERT_EQ(pcError, nullptr) << take(pcError);

    for (const HandleCall& c : handleCalls()) {
        const unsigned long long uClosed = c.bRows ? uClosedRows : uClosedConn;
        // Null, once valid but now closed, and two values that were never handed out, one of them
        // the largest possible. With 25 entries this makes 100 calls.
        for (unsigned long long h : {0ull, uClosed, 0xDEADBEEF12345ull, ~0ull}) {
            const bool bPing = std::string(c.sName).find("Ping") != std::string::npos;
            const std::string sWant = bPing ? "status 0" : c.bRows ? rowsErr(h) : conErr(h);
            EXPECT_EQ(c.call(h), sWant) << c.sName << " with handle " << h;
        }
    }
    // The live connection is untouched by all of that.
    int nStatus = 0;
    LIBFN(goPingConnection)(0, uLive, &nStatus);
    // Status 1 is the answer for a working connection, the opposite of the "status 0" expected for
    // every bad handle above.
    EXPECT_EQ(nStatus, 1);
    LIBFN(goCloseConnection)(0, uLive, &pcError);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
}

TEST(ExportedInputs, BadInputsGiveErrorsAndWriteNothingElse) {
    // This suite has no fixture, so it checks for itself that the library is loaded before the
    // entries call into it.
    ASSERT_NE(lib(), nullptr) << ::dlerror();
    for (const InputCall& c : inputCalls()) {
        const std::string s = c.call();
        // An empty outcome means that the function accepted the bad input: no error text, and
        // nothing reported by the entry.
        EXPECT_FALSE(s.empty()) << c.sName;
        EXPECT_NE(s.find(c.sWant), std::string::npos) << c.sName << ": " << s;
    }
}

// Every kind of returned block, from every family, freed once with that
// family's free function; blocks of zero bytes are distinct non-NULL addresses.
TEST_F(ExportedBoundary, EveryReturnedBlockIsFreedOnceByItsFamily) {
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    unsigned long long uLog = 0;

    // Zero-byte random blocks: non-NULL, distinct, freeable by both families.
    char* pcError = nullptr;
    void* p1 = nullptr;
    void* p2 = nullptr;
    LIBFN(goGetRandomBytes)(0, 0, &pcError, &p1);
    LIBFN(goGetRandomBytes)(0, 0, &pcError, &p2);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_NE(p1, p2);
    LIBFN(goFreePointer)(0, p1);
    LIBFN(jsgoFreePointer)(0, p2);
    int nZero = 0, nErr = -1;
    unsigned long long uErr = 1;
    void* pR = nullptr;
    LIBFN(rgoGetRandomBytes)(&uLog, &nZero, &nErr, &uErr, &pR);
    ASSERT_NE(pR, nullptr);
    EXPECT_EQ(nErr, 0);
    // The rgo family frees by numeric address, so the pointer it returned has to be converted
    // first.
    unsigned long long uR = reinterpret_cast<uintptr_t>(pR);
    LIBFN(rgoFreeRawPointer)(&uLog, &nZero, &uR, nullptr);

    // Combined JSON: go text, rgo count and address.
    char* pcCombined = nullptr;
    LIBFN(goCombineJSON)
    (const_cast<char*>("{\"a\":\"1\"}"), const_cast<char*>("{}"), &pcError, &pcCombined);
    EXPECT_EQ(take(pcCombined), "{\"a\":\"1\"}");
    char* a = const_cast<char*>("{}");
    int nC = 0;
    unsigned long long uC = 0;
    // The same text serves as both inputs, since combining two empty objects must give an empty
    // object again.
    LIBFN(rgoCombineJSON)(&a, &a, &nErr, &uErr, &nC, &uC);
    EXPECT_EQ(takeR(nC, uC), "{}");

    // Metadata and activity name (go), metadata (jsgo, rgo), rows of each family.
    char* e = nullptr;
    // The values 1 and 2 inserted here are the two rows that every fetch below relies on, read in
    // that order through ORDER BY.
    LIBFN(goCloseRows)(0, rows(uConn, "CREATE TABLE own (k INTEGER)"), &e);
    LIBFN(goCloseRows)(0, rows(uConn, "INSERT INTO own VALUES (1)"), &e);
    LIBFN(goCloseRows)(0, rows(uConn, "INSERT INTO own VALUES (2)"), &e);
    ASSERT_EQ(e, nullptr) << take(e);

    // Opened by a go function, yet used below with jsgo and rgo functions too: a rows handle is
    // shared by the families, and only the returned blocks belong to one of them.
    unsigned long long uRows = rows(uConn, "SELECT k FROM own ORDER BY k");
    char* pcName = nullptr;
    void* pMeta = nullptr;
    int nMeta = 0;
    // The row count and type outputs may be null when the caller does not want them.
    LIBFN(goResultMetaData)(0, uRows, &e, nullptr, nullptr, &pcName, &nMeta, &pMeta);
    ASSERT_EQ(e, nullptr) << take(e);
    EXPECT_FALSE(take(pcName).empty());
    LIBFN(goFreePointer)(0, pMeta);
    // Reset before each further call, so the non-null check proves that a new block was returned
    // and not that the freed address is still there.
    pMeta = nullptr;
    LIBFN(jsgoResultMetaData)(0, uRows, &e, nullptr, &nMeta, &pMeta);
    ASSERT_NE(pMeta, nullptr);
    LIBFN(jsgoFreePointer)(0, pMeta);
    pMeta = nullptr;
    LIBFN(rgoResultMetaData)(&uLog, &uRows, &nErr, &uErr, nullptr, &nMeta, &pMeta);
    ASSERT_NE(pMeta, nullptr);
    std::vector<unsigned char> meta(static_cast<size_t>(nMeta));
    unsigned long long uMeta = reinterpret_cast<uintptr_t>(pMeta);
    // Copies nMeta bytes into the vector and then releases the block, so the contents are checked
    // on the copy.
    LIBFN(rgoFreeRawPointer)(&uLog, &nMeta, &uMeta, meta.data());
    EXPECT_EQ(meta.back(), 'Z');
    // A desired count below zero gives the one-byte block 'Z' and no row.
    long long nBytes = 0;
    void* pBlock = nullptr;
    // This must not use up a row, as the next fetch still expects both of them.
    LIBFN(jsgoFetchRow)(0, uRows, &e, &nBytes, &pBlock, -5);
    ASSERT_NE(pBlock, nullptr);
    EXPECT_EQ(nBytes, 1);
    EXPECT_EQ(*static_cast<unsigned char*>(pBlock), 'Z');
    LIBFN(jsgoFreePointer)(0, pBlock);
    // Exactly the two rows: the second call finds the end and makes no block.
    pBlock = nullptr;
    LIBFN(jsgoFetchRow)(0, uRows, &e, &nBytes, &pBlock, 2);
    ASSERT_NE(pBlock, nullptr);
    EXPECT_EQ(nBytes, 13);  // two rows of I and 4 bytes and Z, then the final Z
    LIBFN(jsgoFreePointer)(0, pBlock);
    // An address that is only compared, never read. Starting from null would not tell an untouched
    // pointer from one that the call had cleared.
    void* pSentinel = reinterpret_cast<void*>(0x10);
    pBlock = pSentinel;
    LIBFN(jsgoFetchRow)(0, uRows, &e, &nBytes, &pBlock, 2);
    EXPECT_EQ(pBlock, pSentinel);  // left as it was
    EXPECT_EQ(nBytes, 0);
    EXPECT_EQ(e, nullptr) << take(e);
    LIBFN(jsgoCloseRows)(0, uRows, &e);

    uRows = rows(uConn, "SELECT k FROM own ORDER BY k");
    const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    long long nRows = 0;
    pBlock = nullptr;
    LIBFN(rgoFetchRows)
    (&uLog, &uRows, &nErr, &uErr, &nRows, const_cast<unsigned char*>(one), &nBytes, &pBlock);
    ASSERT_NE(pBlock, nullptr);
    EXPECT_EQ(nRows, 1);
    std::vector<unsigned char> block(static_cast<size_t>(nBytes));
    int nBlock = int(nBytes);
    unsigned long long uBlock = reinterpret_cast<uintptr_t>(pBlock);
    LIBFN(rgoFreeRawPointer)(&uLog, &nBlock, &uBlock, block.data());
    // The rgo block holds the integer with its least significant byte first, then a 'Z' for the
    // row and a 'Z' for the whole block. The go row checked further down has the most significant
    // byte first and a single 'Z', six bytes in all.
    EXPECT_EQ(block, (std::vector<unsigned char>{'I', 1, 0, 0, 0, 'Z', 'Z'}));
    int nRow = 0;
    LIBFN(goFetchRow)(0, uRows, &e, &nRow, &pBlock);
    ASSERT_NE(pBlock, nullptr);
    LIBFN(goFreePointer)(0, pBlock);
    // The rows block outlives its handle and its connection.
    unsigned long long uKept = rows(uConn, "SELECT k FROM own ORDER BY k");
    pBlock = nullptr;
    LIBFN(goFetchRow)(0, uKept, &e, &nRow, &pBlock);
    ASSERT_NE(pBlock, nullptr);
    // Closes the connection while uKept and uRows are still open, so the comparison below reads a
    // block whose handles are all gone.
    LIBFN(goCloseConnection)(0, uConn, &e);
    EXPECT_EQ(e, nullptr) << take(e);
    EXPECT_EQ(std::vector<unsigned char>(static_cast<unsigned char*>(pBlock),
                                         static_cast<unsigned char*>(pBlock) + nRow),
              (std::vector<unsigned char>{'I', 0, 0, 0, 1, 'Z'}));
    LIBFN(goFreePointer)(0, pBlock);

    // An rgo error text: count with the NUL, copied whole, then freed.
    LIBFN(rgoCloseRows)(&uLog, &uRows, &nErr, &uErr);
    EXPECT_EQ(takeR(nErr, uErr), rowsErr(uRows));
}
