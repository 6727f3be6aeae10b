/*
 * The go-family client written in C: drives the shared library through the
 * public header against the test peer program, as a wrapper does. Exits 0
 * when every step gave what it should, else prints the step and exits 1.
 *
 * The scenario, the same in every wrapper client: a connection with logmech
 * NONE and one with a QV2 logon, pings, a table created, rows inserted with
 * bound values of six kinds ('I', 'L', 'M', 'S', 'D', 'X') and NULLs, two of
 * them as one batch, selected back on both connections and compared, column
 * metadata, two result sets, a running request cancelled (R, whose family
 * has no cancel, lets a deadline end it), closes.
 *
 * Usage: norvex-c-client PORT
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "norvexsql.h"

static int g_nFailures = 0;

#define CHECK(cond, what)                                                \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "c_client: %s (line %d)\n", what, __LINE__); \
            ++g_nFailures;                                               \
        }                                                                \
    } while (0)

/* ---- Tagged values, big-endian (go family) ---- */

typedef struct {
    unsigned char* p;
    size_t n, cap;
} buf_t;

static void put(buf_t* b, const void* p, size_t n) {
    if (b->n + n > b->cap) {
        b->cap = (b->n + n) * 2;
        b->p = (unsigned char*)realloc(b->p, b->cap);
    }
    memcpy(b->p + b->n, p, n);
    b->n += n;
}
static void putByte(buf_t* b, unsigned char c) { put(b, &c, 1); }
static void putBE(buf_t* b, uint64_t u, int nBytes) {
    for (int i = nBytes - 1; i >= 0; --i) putByte(b, (unsigned char)(u >> (8 * i)));
}
static void putText(buf_t* b, char cTag, const char* s) {
    putByte(b, (unsigned char)cTag);
    putBE(b, strlen(s), 8);
    put(b, s, strlen(s));
}
static uint64_t getBE(const unsigned char* p, int nBytes) {
    uint64_t u = 0;
    for (int i = 0; i < nBytes; ++i) u = (u << 8) | p[i];
    return u;
}

/* One decoded value: its tag and, by tag, a number or a text. */
typedef struct {
    char cTag;
    int64_t n;
    double d;
    char s[64];
} value_t;

/* Reads one value at *pu; returns 0 when the block ends inside it. */
static int readValue(const unsigned char* p, size_t n, size_t* pu, value_t* v) {
    size_t u = *pu;
    if (u >= n) return 0;
    memset(v, 0, sizeof *v);
    v->cTag = (char)p[u++];
    switch (v->cTag) {
        case 'I':
            if (n - u < 4) return 0;
            v->n = (int32_t)(uint32_t)getBE(p + u, 4);
            u += 4;
            break;
        case 'L':
            if (n - u < 8) return 0;
            v->n = (int64_t)getBE(p + u, 8);
            u += 8;
            break;
        case 'D': {
            if (n - u < 8) return 0;
            uint64_t x = getBE(p + u, 8);
            memcpy(&v->d, &x, 8);
            u += 8;
            break;
        }
        case 'S':
        case 'M':
        case 'U':
        case 'V':
        case 'W':
        case 'X':
        case 'Y':
        case 'B': {
            if (n - u < 8) return 0;
            uint64_t len = getBE(p + u, 8);
            u += 8;
            if (n - u < len) return 0;
            size_t c = len < sizeof v->s - 1 ? (size_t)len : sizeof v->s - 1;
            memcpy(v->s, p + u, c);
            u += (size_t)len;
            break;
        }
        case 'N':
        case 'Z':
        case 'T':
        case 'F':
            break;
        default:
            return 0;
    }
    *pu = u;
    return 1;
}

/* ---- The scenario's data ---- */

/* Rows 4 and 5 go in as one batch request of two bind rows. */
#define NROWS 5
#define NSINGLE 3
static const int32_t I_VALUES[NROWS] = {1, 2, 3, 4, 5};
static const int64_t B_VALUES[NROWS] = {9007199254740993LL, -42, 0, 40, 0};
static const char* D_VALUES[NROWS] = {"12.50", "-0.05", NULL, "4.25", NULL};
/* The driver's text of a DECIMAL has no zero before the point. */
static const char* D_TEXTS[NROWS] = {"12.50", "-.05", NULL, "4.25", NULL};
static const char* V_VALUES[NROWS] = {"alpha", "b\xc3\xa9ta", NULL, "batch four", NULL};
static const double F_VALUES[NROWS] = {1.5, -2.25e10, 0, 0.5, 0};
static const char* TS_VALUES[NROWS] = {"2024-01-31 12:34:56.123456", "1999-12-31 23:59:59.000001",
                                       NULL, "2020-02-29 00:00:00.000000", NULL};

/* Row r's bind values, one of each kind: i 'I', b 'L', d 'M', v 'S', f 'D',
 * ts 'X'; row 3 binds NULL ('N') after i. */
static void bindRow(buf_t* b, int r) {
    putByte(b, 'I');
    putBE(b, (uint32_t)I_VALUES[r], 4);
    if (D_VALUES[r] == NULL) {
        for (int k = 0; k < 5; ++k) putByte(b, 'N');
    } else {
        uint64_t u;
        putByte(b, 'L');
        putBE(b, (uint64_t)B_VALUES[r], 8);
        putText(b, 'M', D_VALUES[r]);
        putText(b, 'S', V_VALUES[r]);
        memcpy(&u, &F_VALUES[r], 8);
        putByte(b, 'D');
        putBE(b, u, 8);
        putText(b, 'X', TS_VALUES[r]);
    }
    putByte(b, 'Z');
}

static int sameRow(const unsigned char* p, size_t n, int r) {
    size_t u = 0;
    value_t v[7];
    for (int k = 0; k < 7; ++k) {
        if (!readValue(p, n, &u, &v[k])) return 0;
    }
    if (u != n || v[6].cTag != 'Z') return 0;
    if (v[0].cTag != 'I' || v[0].n != I_VALUES[r]) return 0;
    if (D_VALUES[r] == NULL) {
        for (int k = 1; k < 6; ++k)
            if (v[k].cTag != 'N') return 0;
        return 1;
    }
    return v[1].cTag == 'L' && v[1].n == B_VALUES[r] && v[2].cTag == 'M' &&
           strcmp(v[2].s, D_TEXTS[r]) == 0 && v[3].cTag == 'S' &&
           strcmp(v[3].s, V_VALUES[r]) == 0 && v[4].cTag == 'D' && v[4].d == F_VALUES[r] &&
           v[5].cTag == 'X' && strcmp(v[5].s, TS_VALUES[r]) == 0;
}

/* ---- Calls ---- */

static unsigned char g_empty[1] = {'Z'};

/* A request's rows handle, or 0 with its error text in *ppcError (when given). */
static unsigned long long requestWith(unsigned long long uConn, const char* sSQL, buf_t* bind,
                                      char** ppcError) {
    char* pcError = NULL;
    unsigned long long uRows = 0;
    goCreateRows(0, uConn, (char*)sSQL, bind ? bind->n : 1, bind ? bind->p : g_empty, &pcError,
                 &uRows);
    if (pcError) {
        if (ppcError) {
            *ppcError = pcError;
        } else {
            fprintf(stderr, "c_client: %s: %s\n", sSQL, pcError);
            ++g_nFailures;
            goFreePointer(0, pcError);
        }
        return 0;
    }
    return uRows;
}

static unsigned long long request(unsigned long long uConn, const char* sSQL) {
    return requestWith(uConn, sSQL, NULL, NULL);
}

static void closeRows(unsigned long long uRows) {
    char* pcError = NULL;
    goCloseRows(0, uRows, &pcError);
    CHECK(pcError == NULL, "goCloseRows");
    goFreePointer(0, pcError);
}

/* The next row as a new block (freed by the caller with goFreePointer), or NULL. */
static unsigned char* nextRow(unsigned long long uRows, int* pnBytes) {
    char* pcError = NULL;
    void* pRow = NULL;
    *pnBytes = 0;
    goFetchRow(0, uRows, &pcError, pnBytes, &pRow);
    CHECK(pcError == NULL, "goFetchRow");
    goFreePointer(0, pcError);
    return (unsigned char*)pRow;
}

/* The next row's first value as an int ('I' tag), or -1 at the end. */
static long nextInt(unsigned long long uRows) {
    int nRow = 0;
    unsigned char* p = nextRow(uRows, &nRow);
    if (!p) return -1;
    size_t u = 0;
    value_t v;
    long n = readValue(p, (size_t)nRow, &u, &v) && v.cTag == 'I' ? (long)v.n : -2;
    goFreePointer(0, p);
    return n;
}

static unsigned long long connect(const char* sPort, const char* sLogon) {
    char sParams[512];
    snprintf(sParams, sizeof sParams,
             "{\"host\":\"127.0.0.1\",\"dbs_port\":\"%s\",\"sslmode\":\"DISABLE\",\"cop\":"
             "\"false\",%s}",
             sPort, sLogon);
    char* pcError = NULL;
    unsigned long long uConn = 0;
    goCreateConnection(0, (char*)"c-client-1.0", sParams, &pcError, &uConn);
    if (pcError) {
        fprintf(stderr, "c_client: connect %s: %s\n", sLogon, pcError);
        goFreePointer(0, pcError);
        ++g_nFailures;
        return 0;
    }
    return uConn;
}

/* The request that the cancel interrupts, run on a thread of its own. */
typedef struct {
    unsigned long long uConn;
    volatile int bDone;
    char* pcError;
} sleeper_t;

static void* runSleeper(void* p) {
    sleeper_t* s = (sleeper_t*)p;
    unsigned long long uRows = requestWith(s->uConn, "SLEEP 60000", NULL, &s->pcError);
    if (uRows) closeRows(uRows);
    __atomic_store_n(&s->bDone, 1, __ATOMIC_SEQ_CST);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    unsigned long long uConn = connect(argv[1], "\"logmech\":\"NONE\"");
    unsigned long long uQv2 =
        connect(argv[1], "\"logmech\":\"QV2\",\"user\":\"client\",\"password\":\"client-pw\"");
    if (!uConn || !uQv2) return 1;
    int nStatus = 0;
    goPingConnection(0, uConn, &nStatus);
    CHECK(nStatus == 1, "ping");
    nStatus = 0;
    goPingConnection(0, uQv2, &nStatus);
    CHECK(nStatus == 1, "ping QV2");

    closeRows(request(uConn,
                      "CREATE TABLE c (i INTEGER, b BIGINT, d DECIMAL(12,2), v VARCHAR(40), "
                      "f FLOAT, ts TIMESTAMP(6))"));
    for (int r = 0; r < NSINGLE; ++r) {
        buf_t bind = {0};
        bindRow(&bind, r);
        putByte(&bind, 'Z');
        closeRows(requestWith(uConn, "INSERT INTO c VALUES (?, ?, ?, ?, ?, ?)", &bind, NULL));
        free(bind.p);
    }
    buf_t batch = {0};
    for (int r = NSINGLE; r < NROWS; ++r) bindRow(&batch, r);
    putByte(&batch, 'Z');
    closeRows(requestWith(uConn, "INSERT INTO c VALUES (?, ?, ?, ?, ?, ?)", &batch, NULL));
    free(batch.p);

    /* Selected back, on both connections, and compared value by value. */
    unsigned long long aConns[2] = {uConn, uQv2};
    for (int c = 0; c < 2; ++c) {
        unsigned long long uRows = request(aConns[c], "SELECT i, b, d, v, f, ts FROM c ORDER BY i");
        for (int r = 0; r < NROWS; ++r) {
            int nRow = 0;
            unsigned char* p = nextRow(uRows, &nRow);
            CHECK(p && sameRow(p, (size_t)nRow, r), "row selected back");
            if (p && !sameRow(p, (size_t)nRow, r)) {
                for (int k = 0; k < nRow; ++k) fprintf(stderr, "%02x ", p[k]);
                fprintf(stderr, "\n");
            }
            goFreePointer(0, p);
        }
        int nRow = 0;
        CHECK(nextRow(uRows, &nRow) == NULL, "end of rows");
        closeRows(uRows);
    }

    /* Column metadata: names and type codes. */
    unsigned long long uRows = request(uConn, "SELECT i, b, d, v, f, ts FROM c");
    char* pcError = NULL;
    int nMeta = 0;
    void* pMeta = NULL;
    goResultMetaData(0, uRows, &pcError, NULL, NULL, NULL, &nMeta, &pMeta);
    CHECK(pcError == NULL && pMeta, "metadata");
    const char* asNames[6] = {"i", "b", "d", "v", "f", "ts"};
    const char acCodes[6] = {'i', 'l', 'm', 's', 'd', 'x'};
    size_t u = 0;
    for (int k = 0; k < 6 && pMeta; ++k) {
        value_t name, type, code, len, p1, p2, nul;
        int bOk = readValue((unsigned char*)pMeta, (size_t)nMeta, &u, &name) &&
                  readValue((unsigned char*)pMeta, (size_t)nMeta, &u, &type) &&
                  readValue((unsigned char*)pMeta, (size_t)nMeta, &u, &code) &&
                  readValue((unsigned char*)pMeta, (size_t)nMeta, &u, &len) &&
                  readValue((unsigned char*)pMeta, (size_t)nMeta, &u, &p1) &&
                  readValue((unsigned char*)pMeta, (size_t)nMeta, &u, &p2) &&
                  readValue((unsigned char*)pMeta, (size_t)nMeta, &u, &nul);
        CHECK(bOk && strcmp(name.s, asNames[k]) == 0 && code.s[0] == acCodes[k], "column metadata");
    }
    goFreePointer(0, pMeta);
    closeRows(uRows);

    /* Two result sets. */
    uRows = request(uConn, "SELECT i FROM c WHERE i = 1; SELECT i FROM c WHERE i = 2");
    CHECK(nextInt(uRows) == 1, "first result set");
    CHECK(nextInt(uRows) == -1, "end of the first result set");
    char cAvail = 0;
    goNextResult(0, uRows, &pcError, &cAvail);
    CHECK(pcError == NULL && cAvail == 'Y', "next result");
    CHECK(nextInt(uRows) == 2, "second result set");
    goNextResult(0, uRows, &pcError, &cAvail);
    CHECK(pcError == NULL && cAvail == 'N', "no third result");
    closeRows(uRows);

    /* A running request cancelled from another thread. Each cancel ends the
     * requests running under the connection's context at that moment, so it
     * is repeated until the request has ended (bounded). */
    sleeper_t sleeper = {uConn, 0, NULL};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, runSleeper, &sleeper) == 0, "thread");
    for (int i = 0; i < 300 && !__atomic_load_n(&sleeper.bDone, __ATOMIC_SEQ_CST); ++i) {
        usleep(100000);
        goCancelRequest(0, uConn, &pcError);
        CHECK(pcError == NULL, "cancel");
    }
    pthread_join(thread, NULL);
    CHECK(sleeper.pcError && strstr(sleeper.pcError, "[Error 530]"), "cancelled request's error");
    if (sleeper.pcError && !strstr(sleeper.pcError, "[Error 530]"))
        fprintf(stderr, "c_client: %s\n", sleeper.pcError);
    goFreePointer(0, sleeper.pcError);
    uRows = request(uConn, "SELECT i FROM c WHERE i = 2");
    CHECK(nextInt(uRows) == 2, "request after cancel");
    closeRows(uRows);

    pcError = NULL;
    goCloseConnection(0, uQv2, &pcError);
    CHECK(pcError == NULL, "close QV2");
    goFreePointer(0, pcError);
    pcError = NULL;
    goCloseConnection(0, uConn, &pcError);
    CHECK(pcError == NULL, "close");
    goFreePointer(0, pcError);
    pcError = NULL;
    goCloseConnection(0, uConn, &pcError);
    CHECK(pcError != NULL, "second close fails");
    goFreePointer(0, pcError);
    if (g_nFailures == 0) printf("c_client: all steps passed\n");
    return g_nFailures == 0 ? 0 : 1;
}
