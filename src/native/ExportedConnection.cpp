// The exported connection functions of the three families: shells around the
// layer's operations that wait for start-up, read rgo inputs once and keep
// every exception on this side of the boundary.
#include "native/Natside.h"
#include "native/NatsideConnection.h"
#include "native/Startup.h"
#include "norvexsql.h"

using namespace norvex;
using namespace norvex::natside;

extern "C" {

void goCreateConnection(unsigned long long uLog, char* pcVersionNumber, char* pcConnectParams,
                        char** ppcError, unsigned long long* puConnHandle) {
    waitForStartup();
    guarded(ppcError, [&] {
        createConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
    });
}

void jsgoCreateConnection(unsigned long long uLog, char* pcVersionNumber, char* pcConnectParams,
                          char** ppcError, unsigned long long* puConnHandle) {
    waitForStartup();
    traceScope trace(uLog, "> enter jsgoCreateConnection", "< leave jsgoCreateConnection");
    guarded(ppcError, [&] {
        createConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
    });
}

void rgoCreateConnection(unsigned long long* puLog, char** ppcVersionNumber,
                         char** ppcConnectParams, int* pnErrorByteCount,
                         unsigned long long* puErrorPtr, unsigned long long* puConnHandle) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const char* pcVersion = ppcVersionNumber ? *ppcVersionNumber : nullptr;
    const char* pcParams = ppcConnectParams ? *ppcConnectParams : nullptr;
    rgoError e{pnErrorByteCount, puErrorPtr};
    {
        traceScope trace(uLog, "> enter rgoCreateConnection", "< leave rgoCreateConnection");
        guarded(&e.pcError,
                [&] { createConnection(uLog, pcVersion, pcParams, &e.pcError, puConnHandle); });
    }
    e.writeOut();
}

void goCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
    waitForStartup();
    guarded(ppcError, [&] { closeConnection(uLog, uConnHandle, ppcError); });
}

void jsgoCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
    waitForStartup();
    traceScope trace(uLog, "> enter jsgoCloseConnection", "< leave jsgoCloseConnection");
    guarded(ppcError, [&] { closeConnection(uLog, uConnHandle, ppcError); });
}

void rgoCloseConnection(unsigned long long* puLog, unsigned long long* puConnHandle,
                        int* pnErrorByteCount, unsigned long long* puErrorPtr) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const uint64_t uConnHandle = puConnHandle ? *puConnHandle : 0;
    rgoError e{pnErrorByteCount, puErrorPtr};
    {
        traceScope trace(
            uLog, [&] { return Sprintf("> enter rgoCloseConnection uConnHandle=%v", uConnHandle); },
            [&] { return Sprintf("< leave rgoCloseConnection uConnHandle=%v", uConnHandle); });
        guarded(&e.pcError, [&] { closeConnection(uLog, uConnHandle, &e.pcError); });
    }
    e.writeOut();
}

void goPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
    waitForStartup();
    guarded(nullptr, [&] { pingConnection(uLog, uConnHandle, pnStatus); });
}

void jsgoPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
    waitForStartup();
    traceScope trace(uLog, "> enter jsgoPingConnection", "< leave jsgoPingConnection");
    guarded(nullptr, [&] { pingConnection(uLog, uConnHandle, pnStatus); });
}

void rgoPingConnection(unsigned long long* puLog, unsigned long long* puConnHandle, int* pnStatus) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const uint64_t uConnHandle = puConnHandle ? *puConnHandle : 0;
    traceScope trace(
        uLog, [&] { return Sprintf("> enter rgoPingConnection uConnHandle=%v", uConnHandle); },
        [&] { return Sprintf("< leave rgoPingConnection uConnHandle=%v", uConnHandle); });
    guarded(nullptr, [&] { pingConnection(uLog, uConnHandle, pnStatus); });
}

void goCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
    waitForStartup();
    guarded(ppcError, [&] { cancelRequest(uLog, uConnHandle, ppcError); });
}

void jsgoCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
    waitForStartup();
    traceScope trace(uLog, "> enter jsgoCancelRequest", "< leave jsgoCancelRequest");
    guarded(ppcError, [&] { cancelRequest(uLog, uConnHandle, ppcError); });
}

}  // extern "C"
