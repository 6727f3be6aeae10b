// The exported functions that need no connection: random bytes, merging and
// checking JSON parameters, and freeing what the library returned.
#include <cstring>

#include "native/JsonObjects.h"
#include "native/Natside.h"
#include "native/Startup.h"
#include "norvexsql.h"
#include "security/alg/AlgRandom.h"
#include "wire/params/ConParams.h"

using namespace norvex;
using namespace norvex::natside;

namespace {

void getRandomBytes(int nRandomByteCount, char** ppcError, void** ppcRandom) {
    if (nRandomByteCount < 0) {
        storeError(ppcError,
                   formatError(Error(), "The random byte count %v is negative", nRandomByteCount));
        return;
    }
    std::vector<uint8_t> aby(static_cast<size_t>(nRandomByteCount));
    if (Error err = secureRandomBytes(aby)) {
        storeError(ppcError, err);
        return;
    }
    if (ppcError) *ppcError = nullptr;
    if (ppcRandom) *ppcRandom = newCBlock(aby);
}

void combineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError,
                 char** ppcCombined) {
    JsonMembers map;
    for (const char* pc : {pcConnectParams, pcConnectArgs}) {
        if (Error err = decodeJSONObjectInto(pc ? pc : "", map)) {
            storeError(ppcError, err);
            return;
        }
    }
    if (ppcError) *ppcError = nullptr;
    if (ppcCombined) *ppcCombined = newCText(encodeJSONObject(map));
}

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
    traceScope trace(
        uLog, [&] { return Sprintf("> enter goFreePointer p=0x%x", uintptr_t(p)); },
        [&] { return Sprintf("< leave goFreePointer p=0x%x", uintptr_t(p)); });
    std::free(p);
}

// rgo: reads the pair once, copies the block into the caller's memory, frees it.
void freeInto(const char* sName, unsigned long long* puLog, int* pnByteCount,
              unsigned long long* puSourcePtr, void* pDest) {
    const uint64_t uLog = puLog ? *puLog : 0;
    const int64_t nByteCount = pnByteCount ? *pnByteCount : 0;
    void* pSource = puSourcePtr ? reinterpret_cast<void*>(uintptr_t(*puSourcePtr)) : nullptr;
    traceScope trace(
        uLog,
        [&] {
            return Sprintf("> enter %v pSource=0x%x nByteCount=%v", sName, uintptr_t(pSource),
                           nByteCount);
        },
        [&] { return Sprintf("< leave %v", sName); });
    if (pSource && pDest && nByteCount > 0) std::memcpy(pDest, pSource, size_t(nByteCount));
    freePointer(uLog, pSource);
}

}  // namespace

extern "C" {

void goGetRandomBytes(unsigned long long uLog, int nRandomByteCount, char** ppcError,
                      void** ppcRandom) {
    waitForStartup();
    traceScope trace(
        uLog,
        [&] { return Sprintf("> enter goGetRandomBytes nRandomByteCount=%v", nRandomByteCount); },
        "< leave goGetRandomBytes");
    guarded(ppcError, [&] { getRandomBytes(nRandomByteCount, ppcError, ppcRandom); });
}

void rgoGetRandomBytes(unsigned long long* puLog, int* pnRandomByteCount, int* pnErrorByteCount,
                       unsigned long long* puErrorPtr, void** ppcRandom) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const int nCount = pnRandomByteCount ? *pnRandomByteCount : 0;
    rgoError e{pnErrorByteCount, puErrorPtr};
    {
        traceScope trace(
            uLog, [&] { return Sprintf("> enter rgoGetRandomBytes nRandomByteCount=%v", nCount); },
            "< leave rgoGetRandomBytes");
        guarded(&e.pcError, [&] { getRandomBytes(nCount, &e.pcError, ppcRandom); });
    }
    e.writeOut();
}

void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError,
                   char** ppcCombined) {
    waitForStartup();
    guarded(ppcError, [&] { combineJSON(pcConnectParams, pcConnectArgs, ppcError, ppcCombined); });
}

void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs, int* pnErrorByteCount,
                    unsigned long long* puErrorPtr, int* pnCombinedByteCount,
                    unsigned long long* puCombinedPtr) {
    waitForStartup();
    const char* pcParams = ppcConnectParams ? *ppcConnectParams : nullptr;
    const char* pcArgs = ppcConnectArgs ? *ppcConnectArgs : nullptr;
    rgoError e{pnErrorByteCount, puErrorPtr};
    char* pcCombined = nullptr;
    guarded(&e.pcError, [&] { combineJSON(pcParams, pcArgs, &e.pcError, &pcCombined); });
    e.writeOut();
    if (pnCombinedByteCount && puCombinedPtr) {
        marshalOutputString(pcCombined, pnCombinedByteCount, puCombinedPtr);
    }
}

void goParseParams(char* pcConnectParams, char** ppcError, unsigned long long* puLog) {
    waitForStartup();
    guarded(ppcError, [&] { parseParams(pcConnectParams, ppcError, puLog, nullptr); });
}

void jsgoParseParams(char* pcConnectParams, char** ppcError, unsigned long long* puLog) {
    waitForStartup();
    guarded(ppcError, [&] { parseParams(pcConnectParams, ppcError, puLog, nullptr); });
}

void rgoParseParams(char** ppcConnectParams, int* pnErrorByteCount, unsigned long long* puErrorPtr,
                    unsigned long long* puLog, int* pnImmediate) {
    waitForStartup();
    const char* pcParams = ppcConnectParams ? *ppcConnectParams : nullptr;
    rgoError e{pnErrorByteCount, puErrorPtr};
    guarded(&e.pcError, [&] { parseParams(pcParams, &e.pcError, puLog, pnImmediate); });
    e.writeOut();
}

void goFreePointer(unsigned long long uLog, void* p) {
    waitForStartup();
    freePointer(uLog, p);
}

void jsgoFreePointer(unsigned long long uLog, void* p) {
    waitForStartup();
    traceScope trace(uLog, "> enter jsgoFreePointer", "< leave jsgoFreePointer");
    freePointer(uLog, p);
}

void rgoFreeCharPointer(unsigned long long* puLog, int* pnByteCount,
                        unsigned long long* puSourcePtr, void** ppDest) {
    waitForStartup();
    freeInto("rgoFreeCharPointer", puLog, pnByteCount, puSourcePtr, ppDest ? *ppDest : nullptr);
}

void rgoFreeRawPointer(unsigned long long* puLog, int* pnByteCount, unsigned long long* puSourcePtr,
                       void* pDest) {
    waitForStartup();
    freeInto("rgoFreeRawPointer", puLog, pnByteCount, puSourcePtr, pDest);
}

}  // extern "C"
