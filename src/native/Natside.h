// What the exported functions share: the layer's log lines (tag NATSIDE),
// C blocks handed to the callers, the rgo convention of returning a text as
// a byte count and an address, and the guard that keeps every C++ exception
// on this side of the boundary.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/ErrorUtil.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "native/Startup.h"

namespace norvex::natside {

// One line under NATSIDE-<category>; callers test their mask first.
inline void logMsg(std::string_view sCategory, std::string_view s,
                   SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    norvex::logMsg(LOG_PRODUCT_NATIVE, sCategory, s, pos);
}

// A format written at the call site, with the call's source position.
struct logFormat {
    std::string_view sFormat;
    SrcPos pos;
    logFormat(const char* s, SrcPos p = {__builtin_FILE(), __builtin_LINE()})
        : sFormat(s), pos(p) {}
};

// A DEBUG line whose text is formatted only when the mask asks for DEBUG.
template <class... A>
void debug(uint64_t uLog, logFormat format, const A&... args) {
    if (!(uLog & LOG_DEBUG)) return;
    if constexpr (sizeof...(A) == 0) {
        logMsg("DEBUG", format.sFormat, format.pos);
    } else {
        logMsg("DEBUG", Sprintf(format.sFormat, args...), format.pos);
    }
}

// The "> enter" line now and the "< leave" line when the scope ends, on
// every path, under NATSIDE-TRACE when the TRACE bit of the mask is set; with
// the bit off nothing is formatted.
template <class Enter, class Leave>
TraceScope nativeTrace(uint64_t uLog, Enter&& enter, Leave&& leave,
                       SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    return TraceScope((uLog & LOG_TRACE) != 0, LogProduct{LOG_PRODUCT_NATIVE},
                      std::forward<Enter>(enter), std::forward<Leave>(leave), pos);
}

// The enter and leave lines of most exported functions and operations: the
// name alone, or the name and one named number on both lines.
inline TraceScope exportTrace(uint64_t uLog, std::string_view sFunction,
                              SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    return nativeTrace(
        uLog, [&] { return Sprintf("> enter %v", sFunction); },
        [&] { return Sprintf("< leave %v", sFunction); }, pos);
}
inline TraceScope exportTrace(uint64_t uLog, std::string_view sFunction, std::string_view sName,
                              uint64_t uValue, SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    return nativeTrace(
        uLog, [&] { return Sprintf("> enter %v %v=%v", sFunction, sName, uValue); },
        [&] { return Sprintf("< leave %v %v=%v", sFunction, sName, uValue); }, pos);
}

// A new malloc'ed copy of the text with its NUL; the caller frees it with its
// family's free function. Never NULL: an allocation failure ends the process
// the way new does.
char* newCText(std::string_view s);
// A new malloc'ed copy of the bytes; a block of zero bytes is still a
// distinct, freeable address.
void* newCBlock(std::span<const uint8_t> aby);
void* newCBlock(const void* p, size_t n);

// An error in the call itself (an unknown handle, a closed result, a count
// out of range), handed to the wrapper as exactly this text.
template <class... A>
Error callError(std::string_view sFormat, const A&... args) {
    return Error::fromText(Sprintf(sFormat, args...));
}

inline Error notValidConnection(uint64_t uConnHandle) {
    return callError("%v is not a valid connection pool handle", uConnHandle);
}
inline Error notValidRows(uint64_t uRowsHandle) {
    return callError("%v is not a valid rows handle", uRowsHandle);
}

// A call from a host's fork handler on a connection another thread is in
// (lockCallsOrRefuse).
inline Error busyAtFork(uint64_t uConnHandle) {
    return callError("connection %v is in use by another thread while the process forks",
                     uConnHandle);
}

// Stores a new C text of the error's whole text through ppcError.
inline void storeError(char** ppcError, const Error& err) {
    if (ppcError) *ppcError = newCText(err.text());
}

// The rgo convention: 0 and 0 for NULL, else the text's length plus one and
// its address as a number.
void marshalOutputString(const char* pc, int* pnByteCount, unsigned long long* puPtr);

// The rgo shell's error slot: the work writes a private text, and writeOut()
// hands it to the caller's count and address once, at the end.
struct rgoError {
    int* pnErrorByteCount;
    unsigned long long* puErrorPtr;
    char* pcError = nullptr;
    void writeOut() {
        if (pnErrorByteCount && puErrorPtr)
            marshalOutputString(pcError, pnErrorByteCount, puErrorPtr);
    }
};

// Runs fn; an exception that escapes it becomes an error text, so none ever
// reaches the caller's C code.
template <class F>
void guarded(char** ppcError, F&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& ex) {
        storeError(ppcError, formatError(Error(), "internal error: %v", ex.what()));
    } catch (...) {
        storeError(ppcError, formatError(Error(), "internal error"));
    }
}

// ---- The frames of the three families. The layer's operations take the
// name of the exported function the wrapper called, which their DEBUG lines
// name; their enter and leave lines are those of the go operation they are
// (request creation's are its own), and a jsgo or rgo function that runs
// one writes its own lines around them.

// An rgo input, read once: the value pointed to, or zero for NULL.
template <class T>
T rgoIn(const T* p) {
    return p ? *p : T{};
}

// The go and jsgo frame: waits for start-up and runs fn, whose exceptions
// become an error text.
template <class F>
void goShell(char** ppcError, F&& fn) noexcept {
    waitForStartup();
    guarded(ppcError, std::forward<F>(fn));
}

// The rgo frame: the same, with fn writing its error into a private slot
// that is handed out as a byte count and an address once, at the end.
template <class F>
void rgoShell(int* pnErrorByteCount, unsigned long long* puErrorPtr, F&& fn) noexcept {
    waitForStartup();
    rgoError e{pnErrorByteCount, puErrorPtr};
    guarded(&e.pcError, [&] { fn(&e.pcError); });
    e.writeOut();
}

}  // namespace norvex::natside
