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
