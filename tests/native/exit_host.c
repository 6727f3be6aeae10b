/*
 * A host that ends while its threads are inside calls, and whose exit
 * handler calls in: exported_exit_test.cpp starts it against the test peer.
 *
 * Built twice from this file: linked with the shared library
 * (norvex-exit-host), and loading it with dlopen (norvex-exit-host-dlopen,
 * NORVEX_EXIT_HOST_DLOPEN set). Either way its first exit handler is
 * registered before the library is loaded (a pre-initialiser of the linked
 * host runs before any library's constructors), so it runs after whatever
 * the library and the C++ runtime do at exit.
 *
 * Usage: HOST PARAMS THREADS HOW
 *   PARAMS   the connection parameters (JSON); main connects and runs
 *            SELECT 1 first
 *   THREADS  threads that each connect and run HELD_SQL, which the peer
 *            holds; once its row came, each runs SELECT 1 on its connection
 *   HOW      how the process ends once a line arrives on standard input
 *            ("return": main returns; "exit": another thread calls exit)
 *
 * The exit handler prints "exiting", waits for every thread's calls, then
 * connects anew and runs SELECT 1, and prints "all calls completed" (exit
 * status 0) or what failed (status 3).
 */
#define _GNU_SOURCE /* pthread_timedjoin_np */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "norvexsql.h"

#ifdef NORVEX_EXIT_HOST_DLOPEN
#include <dlfcn.h>
#endif

#define HELD_SQL "SELECT 2"
#define MAX_THREADS 16
#define WAIT_SECONDS 60

/* The functions called, linked or looked up in the loaded library. */
static struct {
    __typeof__(goCreateConnection)* createConnection;
    __typeof__(goCloseConnection)* closeConnection;
    __typeof__(goCreateRows)* createRows;
    __typeof__(goFetchRow)* fetchRow;
    __typeof__(goCloseRows)* closeRows;
    __typeof__(goFreePointer)* freePointer;
} g_api;

static const char* g_sParams = "";
static int g_nThreads = 0;

static pthread_t g_aThreads[MAX_THREADS];
static char g_asOutcome[MAX_THREADS][512];

/* Keeps the error text (if any) in sOut and frees it; 1 when there was none. */
static int none(char* pcError, char* sOut, size_t nOut) {
    if (!pcError) return 1;
    snprintf(sOut, nOut, "%s", pcError);
    g_api.freePointer(0, pcError);
    return 0;
}

/* Runs sSql on the connection and reads its one row; 1 on success. */
static int selectRow(unsigned long long uConn, const char* sSql, char* sOut, size_t nOut) {
    char* pcError = NULL;
    unsigned long long uRows = 0;
    unsigned char abyBind[1] = {'Z'};
    g_api.createRows(0, uConn, (char*)sSql, 1, abyBind, &pcError, &uRows);
    if (!none(pcError, sOut, nOut)) return 0;
    int nRow = 0;
    void* pRow = NULL;
    g_api.fetchRow(0, uRows, &pcError, &nRow, &pRow);
    const int bRow = pRow != NULL && nRow > 0;
    g_api.freePointer(0, pRow);
    if (!none(pcError, sOut, nOut)) return 0;
    if (!bRow) {
        snprintf(sOut, nOut, "%s gave no row", sSql);
        return 0;
    }
    g_api.closeRows(0, uRows, &pcError);
    return none(pcError, sOut, nOut);
}

/* Connects, runs sFirst and SELECT 1, closes; "ok" or what failed in sOut. */
static void connectAndSelect(const char* sFirst, char* sOut, size_t nOut) {
    char* pcError = NULL;
    unsigned long long uConn = 0;
    g_api.createConnection(0, (char*)"exit-host-1.0", (char*)g_sParams, &pcError, &uConn);
    if (!none(pcError, sOut, nOut)) return;
    if (selectRow(uConn, sFirst, sOut, nOut) && selectRow(uConn, "SELECT 1", sOut, nOut)) {
        g_api.closeConnection(0, uConn, &pcError);
        if (none(pcError, sOut, nOut)) snprintf(sOut, nOut, "ok");
    }
}

static void* worker(void* pv) {
    const int i = (int)(size_t)pv;
    connectAndSelect(HELD_SQL, g_asOutcome[i], sizeof g_asOutcome[i]);
    return NULL;
}

static void lastExitHandler(void) {
    printf("exiting\n");
    fflush(stdout);
    struct timespec tEnd;
    clock_gettime(CLOCK_REALTIME, &tEnd);
    tEnd.tv_sec += WAIT_SECONDS;
    int bFailed = 0;
    /* Joined, so that each thread has ended (what it kept freed) by the
     * sanitizer's leak check at the very end. */
    for (int i = 0; i < g_nThreads; ++i) {
        const int bEnded = pthread_timedjoin_np(g_aThreads[i], NULL, &tEnd) == 0;
        const int bOk = bEnded && strcmp(g_asOutcome[i], "ok") == 0;
        printf("thread %d: %s\n", i, bOk ? "ok" : bEnded ? g_asOutcome[i] : "no answer");
        bFailed |= !bOk;
    }
    char sOutcome[512];
    connectAndSelect("SELECT 1", sOutcome, sizeof sOutcome);
    printf("exit handler: %s\n", sOutcome);
    bFailed |= strcmp(sOutcome, "ok") != 0;
    printf("%s\n", bFailed ? "a call failed" : "all calls completed");
    fflush(stdout);
    if (bFailed) _Exit(3);
}

static void registerLastExitHandler(void) { atexit(lastExitHandler); }

#ifdef NORVEX_EXIT_HOST_DLOPEN
static int loadLibrary(void) {
    void* h = dlopen(NORVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "exit_host: %s\n", dlerror());
        return 0;
    }
    /* A function pointer through an object pointer, as dlsym's users do. */
#define LOOK_UP(field, name) *(void**)&g_api.field = dlsym(h, #name)
    LOOK_UP(createConnection, goCreateConnection);
    LOOK_UP(closeConnection, goCloseConnection);
    LOOK_UP(createRows, goCreateRows);
    LOOK_UP(fetchRow, goFetchRow);
    LOOK_UP(closeRows, goCloseRows);
    LOOK_UP(freePointer, goFreePointer);
#undef LOOK_UP
    return g_api.createConnection && g_api.closeConnection && g_api.createRows && g_api.fetchRow &&
           g_api.closeRows && g_api.freePointer;
}
#else
/* Before the constructors of every library, this one's included. */
__attribute__((section(".preinit_array"),
               used)) static void (*const g_pfnPreinit)(void) = registerLastExitHandler;

static int loadLibrary(void) {
    g_api.createConnection = goCreateConnection;
    g_api.closeConnection = goCloseConnection;
    g_api.createRows = goCreateRows;
    g_api.fetchRow = goFetchRow;
    g_api.closeRows = goCloseRows;
    g_api.freePointer = goFreePointer;
    return 1;
}
#endif

static void* exitFromThisThread(void* pv) {
    (void)pv;
    exit(0);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PARAMS THREADS return|exit\n", argv[0]);
        return 2;
    }
#ifdef NORVEX_EXIT_HOST_DLOPEN
    registerLastExitHandler();
#endif
    g_sParams = argv[1];
    const int nThreads = atoi(argv[2]);
    if (nThreads < 0 || nThreads > MAX_THREADS || !loadLibrary()) return 2;
    /* The library in use before the exit, as in any host. */
    char sOutcome[512];
    connectAndSelect("SELECT 1", sOutcome, sizeof sOutcome);
    if (strcmp(sOutcome, "ok") != 0) {
        fprintf(stderr, "exit_host: %s\n", sOutcome);
        return 2;
    }
    for (int i = 0; i < nThreads; ++i) {
        if (pthread_create(&g_aThreads[i], NULL, worker, (void*)(size_t)i) != 0) return 2;
        g_nThreads = i + 1;
    }
    /* The test sends the line once every thread's request has reached the peer. */
    char sLine[16];
    if (!fgets(sLine, sizeof sLine, stdin)) return 2;
    if (strcmp(argv[3], "exit") == 0) {
        pthread_t t;
        if (pthread_create(&t, NULL, exitFromThisThread, NULL) != 0) return 2;
        pthread_join(t, NULL);
    }
    return 0;
}
