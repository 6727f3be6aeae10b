// The exported connection functions of the three families: each is its
// family's frame around the layer's operation, named for the function called.
#include "native/Natside.h"
#include "native/NatsideConnection.h"
#include "norvexsql.h"

using namespace norvex;
using namespace norvex::natside;

extern "C" {

// Takes its arguments by value and opens no trace of its own here, unlike the jsgo and rgo
// functions below. The name it passes on tells the shared operation which export was called.
void goCreateConnection(unsigned long long uLog, char* pcVersionNumber, char* pcConnectParams,
                        char** ppcError, unsigned long long* puConnHandle) {
    // The lambda captures the parameters by reference, so it must have run before this function
    // returns.
    goShell(ppcError, [&] {
        createConnection("goCreateConnection", uLog, pcVersionNumber, pcConnectParams, ppcError,
                         puConnHandle);
    });
}

void jsgoCreateConnection(unsigned long long uLog, char* pcVersionNumber, char* pcConnectParams,
                          char** ppcError, unsigned long long* puConnHandle) {
    goShell(ppcError, [&] {
        // The trace object lives until the lambda ends, so it spans the whole operation but closes
        // before goShell finishes.
        const TraceScope trace = exportTrace(uLog, "jsgoCreateConnection");
        createConnection("jsgoCreateConnection", uLog, pcVersionNumber, pcConnectParams, ppcError,
                         puConnHandle);
    });
}

// The rgo family receives its inputs as pointers, which rgoIn turns into values. Errors leave as a
// byte count and an address instead of a char pointer.
void rgoCreateConnection(unsigned long long* puLog, char** ppcVersionNumber,
                         char** ppcConnectParams, int* pnErrorByteCount,
                         unsigned long long* puErrorPtr, unsigned long long* puConnHandle) {
    // The caller has no char** slot to offer, so the shell supplies one to the lambda and the
    // operation can report errors as it does for the other families.
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        // No handle is traced here because it does not exist until the operation has succeeded;
        // the close and ping functions do trace theirs.
        const TraceScope trace = exportTrace(rgoIn(puLog), "rgoCreateConnection");
        createConnection("rgoCreateConnection", rgoIn(puLog), rgoIn(ppcVersionNumber),
                         rgoIn(ppcConnectParams), ppcError, puConnHandle);
    });
}

void goCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
    goShell(ppcError, [&] { closeConnection("goCloseConnection", uLog, uConnHandle, ppcError); });
}

void jsgoCloseConnection(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
    goShell(ppcError, [&] {
        const TraceScope trace = exportTrace(uLog, "jsgoCloseConnection");
        closeConnection("jsgoCloseConnection", uLog, uConnHandle, ppcError);
    });
}

void rgoCloseConnection(unsigned long long* puLog, unsigned long long* puConnHandle,
                        int* pnErrorByteCount, unsigned long long* puErrorPtr) {
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        // The handle is read through its pointer for the trace and again for the call, so the
        // caller must leave it unchanged meanwhile.
        const TraceScope trace =
            exportTrace(rgoIn(puLog), "rgoCloseConnection", "uConnHandle", rgoIn(puConnHandle));
        closeConnection("rgoCloseConnection", rgoIn(puLog), rgoIn(puConnHandle), ppcError);
    });
}

void goPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
    // The null error slot means the shell has nowhere to store a message; the outcome can reach
    // the caller only through pnStatus.
    goShell(nullptr, [&] { pingConnection("goPingConnection", uLog, uConnHandle, pnStatus); });
}

void jsgoPingConnection(unsigned long long uLog, unsigned long long uConnHandle, int* pnStatus) {
    goShell(nullptr, [&] {
        const TraceScope trace = exportTrace(uLog, "jsgoPingConnection");
        pingConnection("jsgoPingConnection", uLog, uConnHandle, pnStatus);
    });
}

// Uses goShell although it belongs to the rgo family, since rgoShell would need the error pair
// that this signature lacks.
void rgoPingConnection(unsigned long long* puLog, unsigned long long* puConnHandle, int* pnStatus) {
    // Ping answers with its status only: there is no error to hand out.
    goShell(nullptr, [&] {
        const TraceScope trace =
            exportTrace(rgoIn(puLog), "rgoPingConnection", "uConnHandle", rgoIn(puConnHandle));
        pingConnection("rgoPingConnection", rgoIn(puLog), rgoIn(puConnHandle), pnStatus);
    });
}

// The connection is named by its handle alone; no rows handle is passed, so the request to cancel
// is not singled out here.
void goCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
    goShell(ppcError, [&] { cancelRequest("goCancelRequest", uLog, uConnHandle, ppcError); });
}

void jsgoCancelRequest(unsigned long long uLog, unsigned long long uConnHandle, char** ppcError) {
    goShell(ppcError, [&] {
        const TraceScope trace = exportTrace(uLog, "jsgoCancelRequest");
        cancelRequest("jsgoCancelRequest", uLog, uConnHandle, ppcError);
    });
}

}  // extern "C"
