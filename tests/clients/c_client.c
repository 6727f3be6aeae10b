/*
 * The go-family client written in C: drives the shared library through the
 * public header against the test peer program, as a wrapper does. Exits 0
 * when every step gave what it should, else prints the step and exits 1.
 *
 * Usage: norvex-c-client PORT
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "norvexsql.h"

static int g_nFailures = 0;

#define CHECK(cond, what)                                                \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "c_client: %s (line %d)\n", what, __LINE__); \
            ++g_nFailures;                                               \
        }                                                                \
    } while (0)

static unsigned char g_empty[1] = {'Z'};

static unsigned long long request(unsigned long long uConn, const char* sSQL) {
    char* pcError = NULL;
    unsigned long long uRows = 0;
    goCreateRows(0, uConn, (char*)sSQL, 1, g_empty, &pcError, &uRows);
    if (pcError) {
        fprintf(stderr, "c_client: %s: %s\n", sSQL, pcError);
        ++g_nFailures;
        goFreePointer(0, pcError);
        return 0;
    }
    return uRows;
}

static void closeRows(unsigned long long uRows) {
    char* pcError = NULL;
    goCloseRows(0, uRows, &pcError);
    CHECK(pcError == NULL, "goCloseRows");
    goFreePointer(0, pcError);
}

/* The next row's first value as an int ('I' tag), or -1 at the end. */
static long nextInt(unsigned long long uRows) {
    char* pcError = NULL;
    void* pRow = NULL;
    int nRow = 0;
    goFetchRow(0, uRows, &pcError, &nRow, &pRow);
    CHECK(pcError == NULL, "goFetchRow");
    goFreePointer(0, pcError);
    if (!pRow) return -1;
    const unsigned char* p = (const unsigned char*)pRow;
    long n = -2;
    if (nRow >= 6 && p[0] == 'I') n = (long)((p[1] << 24) | (p[2] << 16) | (p[3] << 8) | p[4]);
    goFreePointer(0, pRow);
    return n;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char sParams[256];
    snprintf(
        sParams, sizeof sParams,
        "{\"host\":\"127.0.0.1\",\"dbs_port\":\"%s\",\"sslmode\":\"DISABLE\",\"cop\":\"false\","
        "\"logmech\":\"NONE\"}",
        argv[1]);
    char* pcError = NULL;
    unsigned long long uConn = 0;
    goCreateConnection(0, (char*)"c-client-1.0", sParams, &pcError, &uConn);
    if (pcError) {
        fprintf(stderr, "c_client: connect: %s\n", pcError);
        return 1;
    }
    int nStatus = 0;
    goPingConnection(0, uConn, &nStatus);
    CHECK(nStatus == 1, "ping");

    closeRows(request(uConn, "CREATE TABLE c (k INTEGER, s VARCHAR(10))"));
    closeRows(request(uConn, "INSERT INTO c VALUES (1, 'a')"));
    closeRows(request(uConn, "INSERT INTO c VALUES (2, 'b')"));

    unsigned long long uRows = request(uConn, "SELECT k FROM c ORDER BY k");
    CHECK(nextInt(uRows) == 1, "first row");
    CHECK(nextInt(uRows) == 2, "second row");
    CHECK(nextInt(uRows) == -1, "end of rows");
    closeRows(uRows);

    /* Two result sets. */
    uRows = request(uConn, "SELECT k FROM c WHERE k = 1; SELECT k FROM c WHERE k = 2");
    CHECK(nextInt(uRows) == 1, "first result set");
    char cAvail = 0;
    goNextResult(0, uRows, &pcError, &cAvail);
    CHECK(pcError == NULL && cAvail == 'Y', "next result");
    CHECK(nextInt(uRows) == 2, "second result set");
    goNextResult(0, uRows, &pcError, &cAvail);
    CHECK(pcError == NULL && cAvail == 'N', "no third result");
    closeRows(uRows);

    /* A cancel with nothing running leaves the connection usable. */
    goCancelRequest(0, uConn, &pcError);
    CHECK(pcError == NULL, "cancel");
    uRows = request(uConn, "SELECT k FROM c WHERE k = 2");
    CHECK(nextInt(uRows) == 2, "request after cancel");
    closeRows(uRows);

    goCloseConnection(0, uConn, &pcError);
    CHECK(pcError == NULL, "close");
    goFreePointer(0, pcError);
    goCloseConnection(0, uConn, &pcError);
    CHECK(pcError != NULL, "second close fails");
    goFreePointer(0, pcError);
    if (g_nFailures == 0) printf("c_client: all steps passed\n");
    return g_nFailures == 0 ? 0 : 1;
}
