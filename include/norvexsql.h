/*
 * norvexsql: the C interface of the Norvex SQL driver core.
 *
 * Conventions
 *
 * Families. Three families of functions serve three wrappers: go* (Go),
 * jsgo* (JavaScript) and rgo* (R). Every function returns void; results
 * travel through pointer arguments. In the rgo family every argument is a
 * pointer, inputs included, and is read once at entry.
 *
 * Handles. Connections and rows are opaque unsigned 64-bit handles, numbered
 * from 1 and never reused within a process. A handle that is closed, unknown
 * or forged gives an error, never a crash.
 *
 * Texts and bytes. Input texts are NUL-terminated UTF-8 (rgo: char** whose
 * first element points to the text). Byte inputs come as a pointer plus a
 * byte count. Numbers and lengths in bound values and rows are big-endian for
 * go and jsgo, little-endian for rgo; column metadata is big-endian in all.
 *
 * Errors. go and jsgo store the address of a new error text through ppcError;
 * the caller sets *ppcError to NULL before each call and treats a non-NULL
 * value afterwards as the error. rgo returns an error as a byte count (the
 * text's length plus its NUL) and an address; both are 0 on success.
 *
 * Ownership. Inputs stay the caller's: the library copies what it needs
 * during the call and keeps no reference afterwards. Every block the library
 * returns (error texts, names, JSON, metadata, rows, random bytes) is a new
 * block from malloc, texts with their NUL, and a block of zero bytes is still
 * a distinct non-NULL address. The caller frees each block exactly once with
 * its family's free function: goFreePointer, jsgoFreePointer, or
 * rgoFreeCharPointer (texts) and rgoFreeRawPointer (byte blocks), which copy
 * the block into the caller's buffer and then free it.
 *
 * Threads. Every function may be called from any thread once the library is
 * loaded; each first waits for the library's start-up to finish. Calls on one
 * connection are served one at a time; a cancel may run beside them.
 *
 * Forks. A forked child gets none of its parent's connections: every call
 * on a handle it inherited answers as for an unknown handle, and sends or
 * closes nothing of the parent's; the child opens connections of its own.
 * A call from a host's fork handler (registered with pthread_atfork before
 * the library was loaded) on a connection that another thread is inside,
 * or on one of its rows handles, fails at once with "connection N is in use
 * by another thread while the process forks" and changes nothing: the
 * handles stay valid, and goPingConnection answers 0. goCancelRequest and
 * jsgoCancelRequest, made to reach a busy connection, are the exception:
 * there as from any thread, they end the request under way. Calls there on
 * idle connections, and new connections, work as anywhere.
 *
 * Logging. Functions that take a log mask (uLog, rgo: puLog) write their log
 * lines to standard output: 1 TRACE, 2 DEBUG, 4 DUMP, 8 TIMING.
 */
#ifndef NORVEXSQL_H
#define NORVEXSQL_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NORVEXSQL_EXPORT __attribute__((visibility("default")))
#else
#define NORVEXSQL_EXPORT
#endif

/* ---- Utilities (no connection needed) ---- */

/* A new block of nRandomByteCount secure random bytes through *ppcRandom. */
NORVEXSQL_EXPORT void goGetRandomBytes(unsigned long long uLog, int nRandomByteCount,
                                       char** ppcError, void** ppcRandom);
NORVEXSQL_EXPORT void rgoGetRandomBytes(unsigned long long* puLog, int* pnRandomByteCount,
                                        int* pnErrorByteCount, unsigned long long* puErrorPtr,
                                        void** ppcRandom);

/* Merges two JSON objects, the second's members replacing the first's; a new
 * text with sorted keys through *ppcCombined (rgo: byte count and address). */
NORVEXSQL_EXPORT void goCombineJSON(char* pcConnectParams, char* pcConnectArgs, char** ppcError,
                                    char** ppcCombined);
NORVEXSQL_EXPORT void rgoCombineJSON(char** ppcConnectParams, char** ppcConnectArgs,
                                     int* pnErrorByteCount, unsigned long long* puErrorPtr,
                                     int* pnCombinedByteCount, unsigned long long* puCombinedPtr);

/* Validates JSON connection parameters and returns the log mask they give
 * (rgo: also 1 or 0 for the immediate parameter). Opens nothing. */
NORVEXSQL_EXPORT void goParseParams(char* pcConnectParams, char** ppcError,
                                    unsigned long long* puLog);
NORVEXSQL_EXPORT void jsgoParseParams(char* pcConnectParams, char** ppcError,
                                      unsigned long long* puLog);
NORVEXSQL_EXPORT void rgoParseParams(char** ppcConnectParams, int* pnErrorByteCount,
                                     unsigned long long* puErrorPtr, unsigned long long* puLog,
                                     int* pnImmediate);

/* ---- Connections ---- */

/* Sets the driver's version text, opens a connection from JSON parameters and
 * returns its handle through *puConnHandle. */
NORVEXSQL_EXPORT void goCreateConnection(unsigned long long uLog, char* pcVersionNumber,
                                         char* pcConnectParams, char** ppcError,
                                         unsigned long long* puConnHandle);
NORVEXSQL_EXPORT void jsgoCreateConnection(unsigned long long uLog, char* pcVersionNumber,
                                           char* pcConnectParams, char** ppcError,
                                           unsigned long long* puConnHandle);
NORVEXSQL_EXPORT void rgoCreateConnection(unsigned long long* puLog, char** ppcVersionNumber,
                                          char** ppcConnectParams, int* pnErrorByteCount,
                                          unsigned long long* puErrorPtr,
                                          unsigned long long* puConnHandle);
/* Closes the connection's open results and the connection; the handle is gone
 * afterwards. ppcError may be NULL. */
NORVEXSQL_EXPORT void goCloseConnection(unsigned long long uLog, unsigned long long uConnHandle,
                                        char** ppcError);
NORVEXSQL_EXPORT void jsgoCloseConnection(unsigned long long uLog, unsigned long long uConnHandle,
                                          char** ppcError);
NORVEXSQL_EXPORT void rgoCloseConnection(unsigned long long* puLog,
                                         unsigned long long* puConnHandle, int* pnErrorByteCount,
                                         unsigned long long* puErrorPtr);
/* *pnStatus is 1 when the connection answers, else 0. */
NORVEXSQL_EXPORT void goPingConnection(unsigned long long uLog, unsigned long long uConnHandle,
                                       int* pnStatus);
NORVEXSQL_EXPORT void jsgoPingConnection(unsigned long long uLog, unsigned long long uConnHandle,
                                         int* pnStatus);
NORVEXSQL_EXPORT void rgoPingConnection(unsigned long long* puLog, unsigned long long* puConnHandle,
                                        int* pnStatus);
/* Cancels the request running on the connection; *ppcError is written only on
 * failure. */
NORVEXSQL_EXPORT void goCancelRequest(unsigned long long uLog, unsigned long long uConnHandle,
                                      char** ppcError);
NORVEXSQL_EXPORT void jsgoCancelRequest(unsigned long long uLog, unsigned long long uConnHandle,
                                        char** ppcError);

/* ---- Requests and results ---- */

/* Runs a request with tagged bind values (rows ended by 'Z', then 'Z') and
 * returns a rows handle. */
NORVEXSQL_EXPORT void goCreateRows(unsigned long long uLog, unsigned long long uConnHandle,
                                   char* pcRequestText, unsigned long long uBindValuesByteCount,
                                   void* pcBindValues, char** ppcError,
                                   unsigned long long* puRowsHandle);
NORVEXSQL_EXPORT void jsgoCreateRows(unsigned long long uLog, unsigned long long uConnHandle,
                                     char* pcRequestText, unsigned long long uBindValuesByteCount,
                                     void* pcBindValues, char** ppcError,
                                     unsigned long long* puRowsHandle);
NORVEXSQL_EXPORT void rgoCreateRows(unsigned long long* puLog, unsigned long long* puConnHandle,
                                    char** ppcRequestText,
                                    unsigned long long* puBindValuesByteCount, void* pcBindValues,
                                    int* pnErrorByteCount, unsigned long long* puErrorPtr,
                                    unsigned long long* puRowsHandle);
/* The current statement's activity count (and type and a new text of its
 * name) and a new block of column metadata. */
NORVEXSQL_EXPORT void goResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle,
                                       char** ppcError, unsigned long long* puActivityCount,
                                       unsigned short* puActivityType, char** ppcActivityName,
                                       int* pnColumnMetaDataByteCount, void** ppcColumnMetaData);
NORVEXSQL_EXPORT void jsgoResultMetaData(unsigned long long uLog, unsigned long long uRowsHandle,
                                         char** ppcError, unsigned long long* puActivityCount,
                                         int* pnColumnMetaDataByteCount, void** ppcColumnMetaData);
NORVEXSQL_EXPORT void rgoResultMetaData(unsigned long long* puLog, unsigned long long* puRowsHandle,
                                        int* pnErrorByteCount, unsigned long long* puErrorPtr,
                                        unsigned long long* puActivityCount,
                                        int* pnColumnMetaDataByteCount, void** ppcColumnMetaData);
/* *pnPOSIXlt is 1 when the request asked for POSIXlt date-time values. */
NORVEXSQL_EXPORT void goResultPOSIXlt(unsigned long long uLog, unsigned long long uRowsHandle,
                                      char** ppcError, int* pnPOSIXlt);
NORVEXSQL_EXPORT void rgoResultPOSIXlt(unsigned long long* puLog, unsigned long long* puRowsHandle,
                                       int* pnErrorByteCount, unsigned long long* puErrorPtr,
                                       int* pnPOSIXlt);
/* A new block holding the next row, or NULL at the end of the rows. */
NORVEXSQL_EXPORT void goFetchRow(unsigned long long uLog, unsigned long long uRowsHandle,
                                 char** ppcError, int* pnColumnValuesByteCount,
                                 void** ppcColumnValues);
/* A new block of up to nDesiredRowCount rows (-1: all remaining) and a final 'Z'. */
NORVEXSQL_EXPORT void jsgoFetchRow(unsigned long long uLog, unsigned long long uRowsHandle,
                                   char** ppcError, long long* pnColumnValuesByteCount,
                                   void** ppcColumnValues, long long nDesiredRowCount);
/* The same, little-endian; the desired count is 8 big-endian bytes. */
NORVEXSQL_EXPORT void rgoFetchRows(unsigned long long* puLog, unsigned long long* puRowsHandle,
                                   int* pnErrorByteCount, unsigned long long* puErrorPtr,
                                   long long* pnRowCount, void* pcDesiredRowCount,
                                   long long* pnColumnValuesByteCount, void** ppcColumnValues);
/* Moves to the next result set: *pcAvail is 'Y' or 'N'. */
NORVEXSQL_EXPORT void goNextResult(unsigned long long uLog, unsigned long long uRowsHandle,
                                   char** ppcError, char* pcAvail);
NORVEXSQL_EXPORT void jsgoNextResult(unsigned long long uLog, unsigned long long uRowsHandle,
                                     char** ppcError, char* pcAvail);
NORVEXSQL_EXPORT void rgoNextResult(unsigned long long* puLog, unsigned long long* puRowsHandle,
                                    int* pnErrorByteCount, unsigned long long* puErrorPtr,
                                    char** ppcAvail);
/* Removes the rows handle and closes its result. */
NORVEXSQL_EXPORT void goCloseRows(unsigned long long uLog, unsigned long long uRowsHandle,
                                  char** ppcError);
NORVEXSQL_EXPORT void jsgoCloseRows(unsigned long long uLog, unsigned long long uRowsHandle,
                                    char** ppcError);
NORVEXSQL_EXPORT void rgoCloseRows(unsigned long long* puLog, unsigned long long* puRowsHandle,
                                   int* pnErrorByteCount, unsigned long long* puErrorPtr);

/* ---- Freeing what the library returned ---- */

/* Frees a block returned by a go or jsgo function; NULL is accepted. */
NORVEXSQL_EXPORT void goFreePointer(unsigned long long uLog, void* p);
NORVEXSQL_EXPORT void jsgoFreePointer(unsigned long long uLog, void* p);
/* Copies *pnByteCount bytes of the text at *puSourcePtr into (*ppDest) and
 * frees it; pass exactly the pair an rgo function returned. */
NORVEXSQL_EXPORT void rgoFreeCharPointer(unsigned long long* puLog, int* pnByteCount,
                                         unsigned long long* puSourcePtr, void** ppDest);
/* The same for a byte block, copied into pDest. */
NORVEXSQL_EXPORT void rgoFreeRawPointer(unsigned long long* puLog, int* pnByteCount,
                                        unsigned long long* puSourcePtr, void* pDest);

#ifdef __cplusplus
}
#endif

#endif /* NORVEXSQL_H */
