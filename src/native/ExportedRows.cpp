// The exported request and result functions of the three families: each is
// its family's frame around the layer's operation, named for the function
// called.
#include "native/Natside.h"
#include "native/NatsideRows.h"
#include "norvexsql.h"

using namespace norvex;
using namespace norvex::natside;

extern "C" {

// The bind values travel as a raw block with an explicit byte count, so they may contain zero
// bytes, unlike the request text, which has no length beside it.
void goCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                  unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                  unsigned long long* puRowsHandle) {
    goShell(ppcError, [&] {
        // The final false sets this family and jsgo apart from rgoCreateRows, which passes true
        // for the same argument.
        createRows("goCreateRows", uLog, uConnHandle, pcRequestText, uBindValuesByteCount,
                   pcBindValues, ppcError, puRowsHandle, false);
    });
}

void jsgoCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                    unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                    unsigned long long* puRowsHandle) {
    goShell(ppcError, [&] {
        const TraceScope trace = exportTrace(uLog, "jsgoCreateRows");
        createRows("jsgoCreateRows", uLog, uConnHandle, pcRequestText, uBindValuesByteCount,
                   pcBindValues, ppcError, puRowsHandle, false);
    });
}

// pcBindValues is already the address of the block and goes through untouched, while its byte
// count arrives by pointer and must be read with rgoIn.
void rgoCreateRows(unsigned long long* puLog, unsigned long long* puConnHandle,
                   char** ppcRequestText, unsigned long long* puBindValuesByteCount,
                   void* pcBindValues, int* pnErrorByteCount, unsigned long long* puErrorPtr,
                   unsigned long long* puRowsHandle) {
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        const TraceScope trace =
            exportTrace(rgoIn(puLog), "rgoCreateRows", "uConnHandle", rgoIn(puConnHandle));
        // puRowsHandle is an output, so the pointer itself is passed on and not read with rgoIn.
        createRows("rgoCreateRows", rgoIn(puLog), rgoIn(puConnHandle), rgoIn(ppcRequestText),
                   rgoIn(puBindValuesByteCount), pcBindValues, ppcError, puRowsHandle, true);
    });
}

// This is the only one of the three metadata functions that can hand out the activity type and
// name; the other two pass null in those places.
void goResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                      unsigned long long* puActivityCount, unsigned short* puActivityType,
                      char** ppcActivityName, int* pnColumnMetaDataByteCount,
                      void** ppcColumnMetaData) {
    goShell(ppcError, [&] {
        resultMetaData("goResultMetaData", uLog, uRowsHandle, ppcError, puActivityCount,
                       puActivityType, ppcActivityName, pnColumnMetaDataByteCount,
                       ppcColumnMetaData);
    });
}

void jsgoResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                        unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount,
                        void** ppcColumnMetaData) {
    goShell(ppcError, [&] {
        const TraceScope trace = exportTrace(uLog, "jsgoResultMetaData");
        // The two nulls take the places of the activity type and activity name, for which this
        // signature has no outputs. Keep their position if the argument list changes, or the
        // column metadata pointers would shift.
        resultMetaData("jsgoResultMetaData", uLog, uRowsHandle, ppcError, puActivityCount, nullptr,
                       nullptr, pnColumnMetaDataByteCount, ppcColumnMetaData);
    });
}

void rgoResultMetaData(unsigned long long* puLog, unsigned long long* puRowsHandle,
                       int* pnErrorByteCount, unsigned long long* puErrorPtr,
                       unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount,
                       void** ppcColumnMetaData) {
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        const TraceScope trace =
            exportTrace(rgoIn(puLog), "rgoResultMetaData", "uRowsHandle", rgoIn(puRowsHandle));
        // As in the jsgo function, the nulls stand for activity type and name. The column metadata
        // still leaves through a separate byte count and block pointer.
        resultMetaData("rgoResultMetaData", rgoIn(puLog), rgoIn(puRowsHandle), ppcError,
                       puActivityCount, nullptr, nullptr, pnColumnMetaDataByteCount,
                       ppcColumnMetaData);
    });
}

// The result goes into int memory that the caller provides; no size comes with it, so the caller
// has to make it large enough beforehand.
void goResultPOSIXlt(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                     int* pnPOSIXlt) {
    goShell(ppcError,
            [&] { resultPOSIXlt("goResultPOSIXlt", uLog, uRowsHandle, ppcError, pnPOSIXlt); });
}

void rgoResultPOSIXlt(unsigned long long* puLog, unsigned long long* puRowsHandle,
                      int* pnErrorByteCount, unsigned long long* puErrorPtr, int* pnPOSIXlt) {
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        const TraceScope trace =
            exportTrace(rgoIn(puLog), "rgoResultPOSIXlt", "uRowsHandle", rgoIn(puRowsHandle));
        resultPOSIXlt("rgoResultPOSIXlt", rgoIn(puLog), rgoIn(puRowsHandle), ppcError, pnPOSIXlt);
    });
}

// Goes to the single-row operation, with an int for the byte count. The jsgo and rgo functions use
// the multi-row one, whose byte count is a long long.
void goFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                int* pnColumnValuesByteCount, void** ppcColumnValues) {
    goShell(ppcError, [&] {
        fetchRow("goFetchRow", uLog, uRowsHandle, ppcError, pnColumnValuesByteCount,
                 ppcColumnValues);
    });
}

void jsgoFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                  long long* pnColumnValuesByteCount, void** ppcColumnValues,
                  long long nDesiredRowCount) {
    goShell(ppcError, [&] {
        // The trace names the rows handle here, which the other jsgo functions in this group do
        // not do.
        const TraceScope trace = exportTrace(uLog, "jsgoFetchRow", "uRowsHandle", uRowsHandle);
        // The null is the row count slot: this caller is given no count of the rows fetched. The
        // false before the outputs is true in rgoFetchRows.
        fetchRows("jsgoFetchRow", uLog, uRowsHandle, nDesiredRowCount, false,
                  fetchRowsOutputs{ppcError, nullptr, pnColumnValuesByteCount, ppcColumnValues});
    });
}

// Unlike its siblings, it reads its inputs and opens its trace before entering the shell, because
// a desired count of zero must return without the shell touching the error outputs.
void rgoFetchRows(unsigned long long* puLog, unsigned long long* puRowsHandle,
                  int* pnErrorByteCount, unsigned long long* puErrorPtr, long long* pnRowCount,
                  void* pcDesiredRowCount, long long* pnColumnValuesByteCount,
                  void** ppcColumnValues) {
    // Called directly since the trace and the early return below come before the shell.
    waitForStartup();
    // Both inputs are read once here, so the trace lines and the fetch are sure to use the same
    // values.
    const uint64_t uLog = rgoIn(puLog);
    const uint64_t uRowsHandle = rgoIn(puRowsHandle);
    // The desired count is 8 bytes, most significant first.
    int64_t nDesired = 0;
    // A null pointer leaves the count at zero and so takes the path that reads nothing.
    if (pcDesiredRowCount) {
        uint64_t u = 0;
        // Each step moves the earlier bytes up by eight bits and adds the next one. Six zero bytes
        // followed by 01 2C give 1 and then 1 * 256 + 44 = 300. The unsigned accumulator keeps the
        // shifts free of signed overflow.
        for (int i = 0; i < 8; ++i)
            u = (u << 8) | static_cast<const uint8_t*>(pcDesiredRowCount)[i];
        // The bit pattern is taken as two's complement, so eight FF bytes become -1. Only zero is
        // handled in this function; a negative count goes on to fetchRows.
        nDesired = int64_t(u);
    }
    // Opened ahead of the zero test so that a call which reads nothing is still traced on entry
    // and exit. The lambdas refer to locals, which must be declared before the trace so that they
    // outlive it.
    const TraceScope trace = nativeTrace(
        uLog, [&] { return Sprintf("> enter rgoFetchRows uRowsHandle=%v", uRowsHandle); },
        [&] {
            return Sprintf("< leave rgoFetchRows uRowsHandle=%v nRowCount=%v", uRowsHandle,
                           nDesired);
        });
    // A desired count of zero reads nothing and hands out nothing, not even
    // an empty error.
    if (nDesired == 0) {
        debug(uLog, "rgoFetchRows returns no row because desired row count is zero");
        return;
    }
    // Cleared first so that a fetch which stores no block leaves null and not a stale address. It
    // follows the zero test, so a zero count leaves the caller's pointer as it was.
    if (ppcColumnValues) *ppcColumnValues = nullptr;
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        fetchRows("rgoFetchRows", uLog, uRowsHandle, nDesired, true,
                  fetchRowsOutputs{ppcError, pnRowCount, pnColumnValuesByteCount, ppcColumnValues});
    });
}

void goNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                  char* pcAvail) {
    // pcAvail is an output of the operation, handed through without being looked at here.
    goShell(ppcError, [&] { nextResult("goNextResult", uLog, uRowsHandle, ppcError, pcAvail); });
}

void jsgoNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                    char* pcAvail) {
    goShell(ppcError, [&] {
        const TraceScope trace = exportTrace(uLog, "jsgoNextResult");
        nextResult("jsgoNextResult", uLog, uRowsHandle, ppcError, pcAvail);
    });
}

// ppcAvail has one level of indirection more than in the other families: the caller passes the
// address of its char pointer.
void rgoNextResult(unsigned long long* puLog, unsigned long long* puRowsHandle,
                   int* pnErrorByteCount, unsigned long long* puErrorPtr, char** ppcAvail) {
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        const TraceScope trace =
            exportTrace(rgoIn(puLog), "rgoNextResult", "uRowsHandle", rgoIn(puRowsHandle));
        // rgoIn takes off that extra level, so nextResult receives the same kind of output pointer
        // from each family.
        nextResult("rgoNextResult", rgoIn(puLog), rgoIn(puRowsHandle), ppcError, rgoIn(ppcAvail));
    });
}

// Only the rows handle is given; the connection handle is not part of the call.
void goCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
    goShell(ppcError, [&] { closeRows("goCloseRows", uLog, uRowsHandle, ppcError); });
}

void jsgoCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
    goShell(ppcError, [&] {
        const TraceScope trace = exportTrace(uLog, "jsgoCloseRows");
        closeRows("jsgoCloseRows", uLog, uRowsHandle, ppcError);
    });
}

void rgoCloseRows(unsigned long long* puLog, unsigned long long* puRowsHandle,
                  int* pnErrorByteCount, unsigned long long* puErrorPtr) {
    rgoShell(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
        const TraceScope trace =
            exportTrace(rgoIn(puLog), "rgoCloseRows", "uRowsHandle", rgoIn(puRowsHandle));
        // The trace above belongs to the same lambda and so ends only after the rows operation has
        // returned.
        closeRows("rgoCloseRows", rgoIn(puLog), rgoIn(puRowsHandle), ppcError);
    });
}

}  // extern "C"
