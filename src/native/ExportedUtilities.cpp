// The exported functions that need no connection: random bytes, merging and
// checking JSON parameters, and freeing what the library returned; each is its
// family's frame around the work.
#include <cstring>

#include "native/JsonObjects.h"
#include "native/Natside.h"
#include "norvexsql.h"
#include "security/alg/AlgRandom.h"
#include "wire/params/ConParams.h"

using namespace norvex;
using namespace norvex::natside;

namespace {

// Serves both exported functions, and its trace text names goGetRandomBytes for either. A call
// through rgoGetRandomBytes therefore logs this pair nested inside its own.
void getRandomBytes(uint64_t uLog, int nRandomByteCount, char** ppcError, void** ppcRandom) {
    const TraceScope trace = nativeTrace(
        uLog,
        [&] { return Sprintf("> enter goGetRandomBytes nRandomByteCount=%v", nRandomByteCount); },
        "< leave goGetRandomBytes");
    // This test has to come before the cast: -1 turned into size_t would ask the vector for the
    // largest possible size.
    if (nRandomByteCount < 0) {
        storeError(ppcError, callError("The random byte count %v is negative", nRandomByteCount));
        return;
    }
    std::vector<uint8_t> aby(static_cast<size_t>(nRandomByteCount));
    // On failure ppcRandom is left as the caller set it; the buffer is handed out only when it was
    // filled completely.
    if (Error err = secureRandomBytes(aby)) {
        storeError(ppcError, err);
        return;
    }
    if (ppcError) *ppcError = nullptr;
    // The vector ends with this function, so the caller is given a separate C block.
    if (ppcRandom) *ppcRandom = newCBlock(aby);
}

// Both texts are decoded into one map, and the second overwrites members of the first with the
// same key: {"a":1,"b":2} with {"b":3} leaves a as 1 and b as 3.
void combineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError,
                 char** ppcCombined) {
    JsonMembers map;
    for (const char* pc : {pcConnectParams, pcConnectArgs}) {
        if (Error err = decodeJSONObjectInto(pc ? pc : "", map)) {
            // Either text failing ends the call, and ppcCombined is then not written, even if the
            // first text was decoded.
            storeError(ppcError, err);
            return;
        }
    }
    if (ppcError) *ppcError = nullptr;
    if (ppcCombined) *ppcCombined = newCText(encodeJSONObject(map));
}

// Each output pointer may be null when the caller does not want that value. If parsing fails, only
// the error is stored.
void parseParams(const char* pcConnectParams, char** ppcError, unsigned long long* puLog,
                 int* pnImmediate) {
    Result<ConParams> params = ParseConParams(pcConnectParams ? pcConnectParams : "");
    if (!params) {
        storeError(ppcError, params.error());
        return;
    }
    if (ppcError) *ppcError = nullptr;
    if (puLog) *puLog = params->M_uLog;
    if (pnImmediate) *pnImmediate = params->M_bImmediate ? 1 : 0;
}

void freePointer(uint64_t uLog, void* p) {
    const TraceScope trace = nativeTrace(
        uLog, [&] { return Sprintf("> enter goFreePointer p=0x%x", uintptr_t(p)); },
        [&] { return Sprintf("< leave goFreePointer p=0x%x", uintptr_t(p)); });
    // free accepts null, so a null pointer is merely traced. The pointer must come from the C
    // allocator and must not be used again.
    std::free(p);
}

// rgo: reads the pair once, copies the block into the caller's memory, frees it.
void freeInto(std::string_view sFunction, unsigned long long* puLog, int* pnByteCount,
              unsigned long long* puSourcePtr, void* pDest) {
    const uint64_t uLog = rgoIn(puLog);
    const int64_t nByteCount = rgoIn(pnByteCount);
    // The address arrives as a 64-bit integer and is turned back into a pointer here; a null
    // puSourcePtr counts as no block.
    void* pSource = puSourcePtr ? reinterpret_cast<void*>(uintptr_t(*puSourcePtr)) : nullptr;
    const TraceScope trace = nativeTrace(
        uLog,
        [&] {
            return Sprintf("> enter %v pSource=0x%x nByteCount=%v", sFunction, uintptr_t(pSource),
                           nByteCount);
        },
        [&] { return Sprintf("< leave %v", sFunction); });
    // The copy is skipped when either side is missing or the count is not positive, but the source
    // is freed regardless. The count must fit both blocks, as neither size can be checked here.
    if (pSource && pDest && nByteCount > 0) std::memcpy(pDest, pSource, size_t(nByteCount));
    freePointer(uLog, pSource);
}

}  // namespace

extern "C" {

void goGetRandomBytes(unsigned long long uLog, int nRandomByteCount, char** ppcError,
                      void** ppcRandom) {
    goShell(ppcError, [&] { getRandomBytes(uLog, nRandomByteCount, ppcError, ppcRandom); });
}

void rgoGetRandomBytes(unsigned long long* puLog, int* pnRandomByteCount, int* pnErrorByteCount,
                       unsigned long long* puErrorPtr, void** ppcRandom) {
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        const uint64_t uLog = rgoIn(puLog);
        const int nRandomByteCount = rgoIn(pnRandomByteCount);
        // Both inputs were read once above, so the trace shows the count that is really used.
        const TraceScope trace = nativeTrace(
            uLog,
            [&] {
                return Sprintf("> enter rgoGetRandomBytes nRandomByteCount=%v", nRandomByteCount);
            },
            "< leave rgoGetRandomBytes");
        getRandomBytes(uLog, nRandomByteCount, ppcError, ppcRandom);
    });
}

void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError,
                   char** ppcCombined) {
    goShell(ppcError, [&] { combineJSON(pcConnectParams, pcConnectArgs, ppcError, ppcCombined); });
}

void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int* pnErrorByteCount,
                    unsigned long long* puErrorPtr, int* pnCombinedByteCount,
                    unsigned long long* puCombinedPtr) {
    // Declared outside the lambda because it is marshalled after the shell has returned. It stays
    // null if combining fails.
    char* pcCombined = nullptr;
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        combineJSON(rgoIn(ppcConnectParams), rgoIn(ppcConnectArgs), ppcError, &pcCombined);
    });
    // The text leaves as a count and an address, so it is marshalled only when the caller supplied
    // both slots.
    if (pnCombinedByteCount && puCombinedPtr) {
        marshalOutputString(pcCombined, pnCombinedByteCount, puCombinedPtr);
    }
}

void goParseParams(char* pcConnectParams, char** ppcError, unsigned long long* puLog) {
    // The null drops the immediate flag, which only rgoParseParams hands out.
    goShell(ppcError, [&] { parseParams(pcConnectParams, ppcError, puLog, nullptr); });
}

// puLog is an output here: the log number is known only after parsing, so there is none to open a
// trace with.
void jsgoParseParams(char* pcConnectParams, char** ppcError, unsigned long long* puLog) {
    goShell(ppcError, [&] { parseParams(pcConnectParams, ppcError, puLog, nullptr); });
}

void rgoParseParams(char** ppcConnectParams, int* pnErrorByteCount, unsigned long long* puErrorPtr,
                    unsigned long long* puLog, int* pnImmediate) {
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        parseParams(rgoIn(ppcConnectParams), ppcError, puLog, pnImmediate);
    });
}

void goFreePointer(unsigned long long uLog, void* p) {
    // No shell surrounds the freeing functions, as they have no error to return, so they wait for
    // startup themselves.
    waitForStartup();
    freePointer(uLog, p);
}

void jsgoFreePointer(unsigned long long uLog, void* p) {
    waitForStartup();
    const TraceScope trace = exportTrace(uLog, "jsgoFreePointer");
    freePointer(uLog, p);
}

void rgoFreeCharPointer(unsigned long long* puLog, int* pnByteCount,
                        unsigned long long* puSourcePtr, void** ppDest) {
    waitForStartup();
    // ppDest points to the destination pointer and is read once through rgoIn; rgoFreeRawPointer
    // gets the destination itself.
    freeInto("rgoFreeCharPointer", puLog, pnByteCount, puSourcePtr, rgoIn(ppDest));
}

void rgoFreeRawPointer(unsigned long long* puLog, int* pnByteCount, unsigned long long* puSourcePtr,
                       void* pDest) {
    waitForStartup();
    freeInto("rgoFreeRawPointer", puLog, pnByteCount, puSourcePtr, pDest);
}

}  // extern "C"
