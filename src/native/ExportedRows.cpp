// The exported request and result functions of the three families.
#include "native/Natside.h"
#include "native/NatsideRows.h"
#include "native/Startup.h"
#include "norvexsql.h"

using namespace norvex;
using namespace norvex::natside;

extern "C" {

void goCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                  unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                  unsigned long long* puRowsHandle) {
    waitForStartup();
    guarded(ppcError, [&] {
        createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError,
                   puRowsHandle, false);
    });
}

void jsgoCreateRows(unsigned long long uLog, unsigned long long uConnHandle, char* pcRequestText,
                    unsigned long long uBindValuesByteCount, void* pcBindValues, char** ppcError,
                    unsigned long long* puRowsHandle) {
    waitForStartup();
    traceScope trace(uLog, "> enter jsgoCreateRows", "< leave jsgoCreateRows");
    guarded(ppcError, [&] {
        createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError,
                   puRowsHandle, false);
    });
}

void rgoCreateRows(unsigned long long* puLog, unsigned long long* puConnHandle,
                   char** ppcRequestText, unsigned long long* puBindValuesByteCount,
                   void* pcBindValues, int* pnErrorByteCount, unsigned long long* puErrorPtr,
                   unsigned long long* puRowsHandle) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const uint64_t uConnHandle = puConnHandle ? *puConnHandle : 0;
    const char* pcText = ppcRequestText ? *ppcRequestText : nullptr;
    const uint64_t uCount = puBindValuesByteCount ? *puBindValuesByteCount : 0;
    rgoError e{pnErrorByteCount, puErrorPtr};
    {
        traceScope trace(
            uLog, [&] { return Sprintf("> enter rgoCreateRows uConnHandle=%v", uConnHandle); },
            [&] { return Sprintf("< leave rgoCreateRows uConnHandle=%v", uConnHandle); });
        guarded(&e.pcError, [&] {
            createRows(uLog, uConnHandle, pcText, uCount, pcBindValues, &e.pcError, puRowsHandle,
                       true);
        });
    }
    e.writeOut();
}

void goResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                      unsigned long long* puActivityCount, unsigned short* puActivityType,
                      char** ppcActivityName, int* pnColumnMetaDataByteCount,
                      void** ppcColumnMetaData) {
    waitForStartup();
    guarded(ppcError, [&] {
        resultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, puActivityType,
                       ppcActivityName, pnColumnMetaDataByteCount, ppcColumnMetaData);
    });
}

void jsgoResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                        unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount,
                        void** ppcColumnMetaData) {
    waitForStartup();
    traceScope trace(uLog, "> enter jsgoResultMetaData", "< leave jsgoResultMetaData");
    guarded(ppcError, [&] {
        resultMetaData(uLog, uRowsHandle, ppcError, puActivityCount, nullptr, nullptr,
                       pnColumnMetaDataByteCount, ppcColumnMetaData);
    });
}

void rgoResultMetaData(unsigned long long* puLog, unsigned long long* puRowsHandle,
                       int* pnErrorByteCount, unsigned long long* puErrorPtr,
                       unsigned long long* puActivityCount, int* pnColumnMetaDataByteCount,
                       void** ppcColumnMetaData) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const uint64_t uRowsHandle = puRowsHandle ? *puRowsHandle : 0;
    rgoError e{pnErrorByteCount, puErrorPtr};
    {
        traceScope trace(
            uLog, [&] { return Sprintf("> enter rgoResultMetaData uRowsHandle=%v", uRowsHandle); },
            [&] { return Sprintf("< leave rgoResultMetaData uRowsHandle=%v", uRowsHandle); });
        guarded(&e.pcError, [&] {
            resultMetaData(uLog, uRowsHandle, &e.pcError, puActivityCount, nullptr, nullptr,
                           pnColumnMetaDataByteCount, ppcColumnMetaData);
        });
    }
    e.writeOut();
}

void goResultPOSIXlt(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                     int* pnPOSIXlt) {
    waitForStartup();
    guarded(ppcError, [&] { resultPOSIXlt(uLog, uRowsHandle, ppcError, pnPOSIXlt); });
}

void rgoResultPOSIXlt(unsigned long long* puLog, unsigned long long* puRowsHandle,
                      int* pnErrorByteCount, unsigned long long* puErrorPtr, int* pnPOSIXlt) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const uint64_t uRowsHandle = puRowsHandle ? *puRowsHandle : 0;
    rgoError e{pnErrorByteCount, puErrorPtr};
    {
        traceScope trace(
            uLog, [&] { return Sprintf("> enter rgoResultPOSIXlt uRowsHandle=%v", uRowsHandle); },
            [&] { return Sprintf("< leave rgoResultPOSIXlt uRowsHandle=%v", uRowsHandle); });
        guarded(&e.pcError, [&] { resultPOSIXlt(uLog, uRowsHandle, &e.pcError, pnPOSIXlt); });
    }
    e.writeOut();
}

void goFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                int* pnColumnValuesByteCount, void** ppcColumnValues) {
    waitForStartup();
    guarded(ppcError, [&] {
        fetchRow(uLog, uRowsHandle, ppcError, pnColumnValuesByteCount, ppcColumnValues);
    });
}

void jsgoFetchRow(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                  long long* pnColumnValuesByteCount, void** ppcColumnValues,
                  long long nDesiredRowCount) {
    waitForStartup();
    traceScope trace(
        uLog, [&] { return Sprintf("> enter jsgoFetchRow uRowsHandle=%v", uRowsHandle); },
        [&] { return Sprintf("< leave jsgoFetchRow uRowsHandle=%v", uRowsHandle); });
    guarded(ppcError, [&] {
        fetchRows(uLog, uRowsHandle, nDesiredRowCount, false, "jsgoFetchRow",
                  fetchRowsOutputs{ppcError, nullptr, pnColumnValuesByteCount, ppcColumnValues});
    });
}

void rgoFetchRows(unsigned long long* puLog, unsigned long long* puRowsHandle,
                  int* pnErrorByteCount, unsigned long long* puErrorPtr, long long* pnRowCount,
                  void* pcDesiredRowCount, long long* pnColumnValuesByteCount,
                  void** ppcColumnValues) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const uint64_t uRowsHandle = puRowsHandle ? *puRowsHandle : 0;
    // The desired count is 8 bytes, most significant first.
    int64_t nDesired = 0;
    if (pcDesiredRowCount) {
        uint64_t u = 0;
        for (int i = 0; i < 8; ++i)
            u = (u << 8) | static_cast<const uint8_t*>(pcDesiredRowCount)[i];
        nDesired = int64_t(u);
    }
    traceScope trace(
        uLog, [&] { return Sprintf("> enter rgoFetchRows uRowsHandle=%v", uRowsHandle); },
        [&] {
            return Sprintf("< leave rgoFetchRows uRowsHandle=%v nRowCount=%v", uRowsHandle,
                           nDesired);
        });
    if (nDesired == 0) {
        if (uLog & natside::LOG_DEBUG)
            logMsg("DEBUG", "rgoFetchRows returns no row because desired row count is zero");
        return;
    }
    rgoError e{pnErrorByteCount, puErrorPtr};
    if (ppcColumnValues) *ppcColumnValues = nullptr;
    guarded(&e.pcError, [&] {
        fetchRows(
            uLog, uRowsHandle, nDesired, true, "rgoFetchRows",
            fetchRowsOutputs{&e.pcError, pnRowCount, pnColumnValuesByteCount, ppcColumnValues});
    });
    e.writeOut();
}

void goNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                  char* pcAvail) {
    waitForStartup();
    guarded(ppcError, [&] { nextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

void jsgoNextResult(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError,
                    char* pcAvail) {
    waitForStartup();
    traceScope trace(uLog, "> enter jsgoNextResult", "< leave jsgoNextResult");
    guarded(ppcError, [&] { nextResult(uLog, uRowsHandle, ppcError, pcAvail); });
}

void rgoNextResult(unsigned long long* puLog, unsigned long long* puRowsHandle,
                   int* pnErrorByteCount, unsigned long long* puErrorPtr, char** ppcAvail) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const uint64_t uRowsHandle = puRowsHandle ? *puRowsHandle : 0;
    rgoError e{pnErrorByteCount, puErrorPtr};
    {
        traceScope trace(
            uLog, [&] { return Sprintf("> enter rgoNextResult uRowsHandle=%v", uRowsHandle); },
            [&] { return Sprintf("< leave rgoNextResult uRowsHandle=%v", uRowsHandle); });
        guarded(&e.pcError,
                [&] { nextResult(uLog, uRowsHandle, &e.pcError, ppcAvail ? *ppcAvail : nullptr); });
    }
    e.writeOut();
}

void goCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
    waitForStartup();
    guarded(ppcError, [&] { closeRows(uLog, uRowsHandle, ppcError); });
}

void jsgoCloseRows(unsigned long long uLog, unsigned long long uRowsHandle, char** ppcError) {
    waitForStartup();
    traceScope trace(uLog, "> enter jsgoCloseRows", "< leave jsgoCloseRows");
    guarded(ppcError, [&] { closeRows(uLog, uRowsHandle, ppcError); });
}

void rgoCloseRows(unsigned long long* puLog, unsigned long long* puRowsHandle,
                  int* pnErrorByteCount, unsigned long long* puErrorPtr) {
    waitForStartup();
    const uint64_t uLog = puLog ? *puLog : 0;
    const uint64_t uRowsHandle = puRowsHandle ? *puRowsHandle : 0;
    rgoError e{pnErrorByteCount, puErrorPtr};
    {
        traceScope trace(
            uLog, [&] { return Sprintf("> enter rgoCloseRows uRowsHandle=%v", uRowsHandle); },
            [&] { return Sprintf("< leave rgoCloseRows uRowsHandle=%v", uRowsHandle); });
        guarded(&e.pcError, [&] { closeRows(uLog, uRowsHandle, &e.pcError); });
    }
    e.writeOut();
}

}  // extern "C"
