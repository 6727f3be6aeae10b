/*
 * A small program against the public header only: connects to the database
 * on 127.0.0.1 at the port given, creates and fills a table with bound
 * values, queries it and prints the rows as a table.
 *
 * Usage: norvex-demo PORT
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "norvexsql.h"

static int fail(const char* sWhat, char* pcError) {
    fprintf(stderr, "%s failed: %s\n", sWhat, pcError ? pcError : "(no text)");
    goFreePointer(0, pcError);
    return 1;
}

/* Appends a tagged big-endian 64-bit count. */
static size_t putCount(unsigned char* p, uint64_t u) {
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(u >> (8 * (7 - i)));
    return 8;
}

static uint64_t getCount(const unsigned char* p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    return u;
}

/* Runs a request and closes its rows; bind is a tagged buffer or NULL. */
static int run(unsigned long long uConn, const char* sSQL, unsigned char* bind, size_t nBind) {
    unsigned char empty[1] = {'Z'};
    char* pcError = NULL;
    unsigned long long uRows = 0;
    goCreateRows(0, uConn, (char*)sSQL, bind ? nBind : 1, bind ? bind : empty, &pcError, &uRows);
    if (pcError) return fail(sSQL, pcError);
    goCloseRows(0, uRows, &pcError);
    if (pcError) return fail("close", pcError);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    char sParams[256];
    snprintf(
        sParams, sizeof sParams,
        "{\"host\":\"127.0.0.1\",\"dbs_port\":\"%s\",\"sslmode\":\"DISABLE\",\"cop\":\"false\","
        "\"logmech\":\"NONE\"}",
        argv[1]);
    char* pcError = NULL;
    unsigned long long uConn = 0;
    goCreateConnection(0, (char*)"demo-1.0", sParams, &pcError, &uConn);
    if (pcError) return fail("connect", pcError);

    if (run(uConn, "DROP TABLE IF EXISTS fruit", NULL, 0) ||
        run(uConn, "CREATE TABLE fruit (id INTEGER, name VARCHAR(20), price DECIMAL(6,2))", NULL,
            0)) {
        return 1;
    }
    static const char* const asNames[] = {"apple", "banana", "cherry"};
    static const char* const asPrices[] = {"1.25", "0.50", "12.00"};
    for (int i = 0; i < 3; ++i) {
        /* The price travels as a bound value: 'M' and its decimal text, then
         * the row's 'Z' and the final 'Z'. */
        char sSQL[128];
        snprintf(sSQL, sizeof sSQL, "INSERT INTO fruit VALUES (%d, '%s', ?)", i + 1, asNames[i]);
        unsigned char bind[64];
        size_t n = 0;
        bind[n++] = 'M';
        n += putCount(bind + n, strlen(asPrices[i]));
        memcpy(bind + n, asPrices[i], strlen(asPrices[i]));
        n += strlen(asPrices[i]);
        bind[n++] = 'Z';
        bind[n++] = 'Z';
        if (run(uConn, sSQL, bind, n)) return 1;
    }

    unsigned char empty[1] = {'Z'};
    unsigned long long uRows = 0;
    goCreateRows(0, uConn, (char*)"SELECT id, name, price FROM fruit ORDER BY id", 1, empty,
                 &pcError, &uRows);
    if (pcError) return fail("query", pcError);
    printf("+----+----------+--------+\n| id | name     | price  |\n+----+----------+--------+\n");
    for (;;) {
        void* pRow = NULL;
        int nRow = 0;
        goFetchRow(0, uRows, &pcError, &nRow, &pRow);
        if (pcError) return fail("fetch", pcError);
        if (!pRow) break;
        const unsigned char* p = (const unsigned char*)pRow;
        /* I id, S name, M price (or N for NULLs), Z. */
        long id = (long)((p[1] << 24) | (p[2] << 16) | (p[3] << 8) | p[4]);
        size_t k = 5;
        char sName[64] = "", sPrice[64] = "";
        char* asOut[2] = {sName, sPrice};
        for (int c = 0; c < 2; ++c) {
            if (p[k] == 'N') {
                ++k;
                continue;
            }
            uint64_t len = getCount(p + k + 1);
            size_t nCopy = len < 63 ? (size_t)len : 63;
            memcpy(asOut[c], p + k + 9, nCopy);
            asOut[c][nCopy] = '\0';
            k += 9 + (size_t)len;
        }
        printf("| %2ld | %-8s | %6s |\n", id, sName, sPrice);
        goFreePointer(0, pRow);
    }
    printf("+----+----------+--------+\n");
    goCloseRows(0, uRows, &pcError);
    if (pcError) return fail("close rows", pcError);
    goCloseConnection(0, uConn, &pcError);
    if (pcError) return fail("close connection", pcError);
    return 0;
}
