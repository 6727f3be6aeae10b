'use strict';
// The jsgo-family client: Node.js loads the shared library through koffi, as
// the JavaScript wrapper does, and runs the wrapper clients' scenario against
// the test peer program (see tests/clients/c_client.c). Rows come in blocks
// of several rows from jsgoFetchRow; the running request that the cancel
// interrupts is an asynchronous call on one of koffi's worker threads.
//
// Usage: node client.js LIBRARY PORT   (exits 0 when every step passed)

const koffi = require('koffi');

const [sLibrary, sPort] = process.argv.slice(2);
if (!sLibrary || !sPort) {
    console.error('usage: node client.js LIBRARY PORT');
    process.exit(2);
}

const lib = koffi.load(sLibrary);
const fn = {
    createConnection: lib.func('void jsgoCreateConnection(uint64_t uLog, const char *pcVersionNumber, const char *pcConnectParams, _Out_ void **ppcError, _Out_ uint64_t *puConnHandle)'),
    closeConnection: lib.func('void jsgoCloseConnection(uint64_t uLog, uint64_t uConnHandle, _Out_ void **ppcError)'),
    ping: lib.func('void jsgoPingConnection(uint64_t uLog, uint64_t uConnHandle, _Out_ int *pnStatus)'),
    cancel: lib.func('void jsgoCancelRequest(uint64_t uLog, uint64_t uConnHandle, _Inout_ void **ppcError)'),
    createRows: lib.func('void jsgoCreateRows(uint64_t uLog, uint64_t uConnHandle, const char *pcRequestText, uint64_t uBindValuesByteCount, const uint8_t *pcBindValues, _Out_ void **ppcError, _Out_ uint64_t *puRowsHandle)'),
    metaData: lib.func('void jsgoResultMetaData(uint64_t uLog, uint64_t uRowsHandle, _Out_ void **ppcError, _Out_ uint64_t *puActivityCount, _Out_ int *pnColumnMetaDataByteCount, _Out_ void **ppcColumnMetaData)'),
    fetchRow: lib.func('void jsgoFetchRow(uint64_t uLog, uint64_t uRowsHandle, _Out_ void **ppcError, _Out_ int64_t *pnColumnValuesByteCount, _Inout_ void **ppcColumnValues, int64_t nDesiredRowCount)'),
    nextResult: lib.func('void jsgoNextResult(uint64_t uLog, uint64_t uRowsHandle, _Out_ void **ppcError, _Out_ uint8_t *pcAvail)'),
    closeRows: lib.func('void jsgoCloseRows(uint64_t uLog, uint64_t uRowsHandle, _Out_ void **ppcError)'),
    free: lib.func('void jsgoFreePointer(uint64_t uLog, void *p)'),
};

// NORVEX_CLIENT_TRACE=1 names each step on standard error as it starts.
function step(sWhat) {
    if (process.env.NORVEX_CLIENT_TRACE) console.error(`node_client: step ${sWhat}`);
}

let nFailures = 0;
function check(bOk, sWhat) {
    if (!bOk) {
        console.error(`node_client: ${sWhat}`);
        ++nFailures;
    }
}

// ---- Returned memory: copied into JS, then freed with the family's free function.

function isNull(p) {
    return p === null || p === undefined || p === 0 || p === 0n;
}

function takeText(p) {
    if (isNull(p)) return null;
    const s = koffi.decode.string(p);
    fn.free(0, p);
    return s;
}

function takeBlock(p, n) {
    if (isNull(p)) return null;
    const b = Buffer.from(new Uint8Array(koffi.view(p, Number(n))));
    fn.free(0, p);
    return b;
}

// ---- Tagged values, big-endian.

function len8(n) {
    const b = Buffer.alloc(8);
    b.writeBigUInt64BE(BigInt(n));
    return b;
}

function tagText(cTag, s) {
    const abyText = Buffer.from(s, 'utf8');
    return Buffer.concat([Buffer.from(cTag), len8(abyText.length), abyText]);
}

// Rows of a block: each an array of {tag, value}, up to 'Z'; the block's own
// final 'Z' ends the list.
function decodeRows(b, bSingleRow) {
    const aRows = [];
    let u = 0;
    let row = [];
    while (u < b.length) {
        const cTag = String.fromCharCode(b[u++]);
        let value = null;
        switch (cTag) {
            case 'I': value = b.readInt32BE(u); u += 4; break;
            case 'L': value = b.readBigInt64BE(u); u += 8; break;
            case 'D': value = b.readDoubleBE(u); u += 8; break;
            case 'S': case 'M': case 'U': case 'V': case 'W': case 'X': case 'Y': case 'B': {
                const n = Number(b.readBigUInt64BE(u));
                u += 8;
                const aby = b.subarray(u, u + n);
                value = cTag === 'B' ? Buffer.from(aby) : aby.toString('utf8');
                u += n;
                break;
            }
            case 'N': case 'T': case 'F': break;
            case 'Z':
                if (row.length === 0 && !bSingleRow) return aRows;  // the block's final 'Z'
                aRows.push(row);
                row = [];
                if (bSingleRow) return aRows;
                continue;
            default: throw new Error(`unknown tag ${cTag} at ${u - 1}`);
        }
        row.push({ tag: cTag, value });
    }
    throw new Error('block ends without its final Z');
}

// ---- The scenario's data (the same as the C client's).

const ROWS = [
    { i: 1, b: 9007199254740993n, d: '12.50', dText: '12.50', v: 'alpha', f: 1.5, ts: '2024-01-31 12:34:56.123456' },
    { i: 2, b: -42n, d: '-0.05', dText: '-.05', v: 'b\u00e9ta', f: -2.25e10, ts: '1999-12-31 23:59:59.000001' },
    { i: 3, b: null, d: null, dText: null, v: null, f: null, ts: null },
    // Rows 4 and 5 go in as one batch request of two bind rows.
    { i: 4, b: 40n, d: '4.25', dText: '4.25', v: 'batch four', f: 0.5, ts: '2020-02-29 00:00:00.000000' },
    { i: 5, b: null, d: null, dText: null, v: null, f: null, ts: null },
];
const N_SINGLE = 3;

// Row r's bind values, one of each kind: i 'I', b 'L', d 'M', v 'S', f 'D',
// ts 'X'; row 3 binds NULL ('N') after i.
function bindRow(r) {
    const i = Buffer.alloc(5);
    i.write('I');
    i.writeInt32BE(r.i, 1);
    const a = [i];
    if (r.b === null) {
        a.push(Buffer.from('NNNNN'));
    } else {
        const b = Buffer.alloc(9);
        b.write('L');
        b.writeBigInt64BE(r.b, 1);
        const f = Buffer.alloc(9);
        f.write('D');
        f.writeDoubleBE(r.f, 1);
        a.push(b, tagText('M', r.d), tagText('S', r.v), f, tagText('X', r.ts));
    }
    a.push(Buffer.from('ZZ'));
    return Buffer.concat(a);
}

function sameRow(got, r) {
    if (got.length !== 6 || got[0].tag !== 'I' || got[0].value !== r.i) return false;
    if (r.b === null) return got.slice(1).every((x) => x.tag === 'N');
    const want = [['L', r.b], ['M', r.dText], ['S', r.v], ['D', r.f], ['X', r.ts]];
    return want.every(([t, v], k) => got[k + 1].tag === t && got[k + 1].value === v);
}

// ---- Calls.

function connect(sLogon) {
    const sParams = `{"host":"127.0.0.1","dbs_port":"${sPort}","sslmode":"DISABLE","cop":"false",${sLogon}}`;
    const err = [null];
    const h = [0];
    fn.createConnection(0, 'node-client-1.0', sParams, err, h);
    const sErr = takeText(err[0]);
    if (sErr !== null) throw new Error(`connect ${sLogon}: ${sErr}`);
    return h[0];
}

function request(uConn, sSQL, abyBind = Buffer.from('Z')) {
    const err = [null];
    const h = [0];
    fn.createRows(0, uConn, sSQL, abyBind.length, abyBind, err, h);
    const sErr = takeText(err[0]);
    if (sErr !== null) throw new Error(`${sSQL}: ${sErr}`);
    return h[0];
}

function closeRows(uRows) {
    const err = [null];
    fn.closeRows(0, uRows, err);
    const sErr = takeText(err[0]);
    check(sErr === null, `closeRows: ${sErr}`);
}

// Every remaining row of the current result set, nDesired rows per call.
function fetchAll(uRows, nDesired) {
    const aRows = [];
    for (let nCalls = 0; nCalls < 10000; ++nCalls) {
        const err = [null];
        const nBytes = [0];
        const block = [null];
        fn.fetchRow(0, uRows, err, nBytes, block, nDesired);
        const sErr = takeText(err[0]);
        if (sErr !== null) throw new Error(`jsgoFetchRow: ${sErr}`);
        if (isNull(block[0])) return aRows;
        const rows = decodeRows(takeBlock(block[0], nBytes[0]), false);
        aRows.push(...rows);
        if (rows.length < nDesired) return aRows;  // the end came within the call
    }
    throw new Error('too many fetches');
}

function nextResult(uRows) {
    const err = [null];
    const avail = [0];
    fn.nextResult(0, uRows, err, avail);
    const sErr = takeText(err[0]);
    if (sErr !== null) throw new Error(`jsgoNextResult: ${sErr}`);
    return String.fromCharCode(avail[0]);
}

function closeConnection(uConn) {
    const err = [null];
    fn.closeConnection(0, uConn, err);
    return takeText(err[0]);
}

async function main() {
    step('connect');
    const uConn = connect('"logmech":"NONE"');
    const uQv2 = connect('"logmech":"QV2","user":"client","password":"client-pw"');
    step('ping');
    for (const h of [uConn, uQv2]) {
        const status = [0];
        fn.ping(0, h, status);
        check(status[0] === 1, 'ping');
    }

    step('create and insert');
    closeRows(request(uConn, 'CREATE TABLE c (i INTEGER, b BIGINT, d DECIMAL(12,2), v VARCHAR(40), f FLOAT, ts TIMESTAMP(6))'));
    for (const r of ROWS.slice(0, N_SINGLE)) closeRows(request(uConn, 'INSERT INTO c VALUES (?, ?, ?, ?, ?, ?)', bindRow(r)));
    // Each row's bytes without the buffer's final 'Z', then one 'Z'.
    const batch = Buffer.concat([...ROWS.slice(N_SINGLE).map((r) => bindRow(r).subarray(0, -1)), Buffer.from('Z')]);
    closeRows(request(uConn, 'INSERT INTO c VALUES (?, ?, ?, ?, ?, ?)', batch));

    step('select back');
    // Selected back on both connections, two rows per block on one, all at once on the other.
    for (const [h, nDesired] of [[uConn, 2], [uQv2, -1]]) {
        const uRows = request(h, 'SELECT i, b, d, v, f, ts FROM c ORDER BY i');
        const got = fetchAll(uRows, nDesired);
        check(got.length === ROWS.length, `row count ${got.length}`);
        ROWS.forEach((r, k) => check(got[k] && sameRow(got[k], r), `row ${k + 1}: ${JSON.stringify(got[k], (_, v) => typeof v === 'bigint' ? v.toString() : v)}`));
        closeRows(uRows);
    }

    step('metadata');
    // Column metadata: names and type codes (big-endian in every family).
    let uRows = request(uConn, 'SELECT i, b, d, v, f, ts FROM c');
    const err = [null];
    const nMeta = [0];
    const meta = [null];
    fn.metaData(0, uRows, err, [0], nMeta, meta);
    check(takeText(err[0]) === null, 'metadata');
    const cols = decodeRows(takeBlock(meta[0], nMeta[0]), true)[0] || [];
    const names = [], codes = [];
    for (let k = 0; k + 6 < cols.length + 1; k += 7) {
        names.push(cols[k].value);
        codes.push(cols[k + 2].value);
    }
    check(names.join() === 'i,b,d,v,f,ts', `column names ${names}`);
    check(codes.join('') === 'ilmsdx', `type codes ${codes}`);
    closeRows(uRows);

    step('two result sets');
    // Two result sets.
    uRows = request(uConn, 'SELECT i FROM c WHERE i = 1; SELECT i FROM c WHERE i = 2');
    check(fetchAll(uRows, 10).map((row) => row[0].value).join() === '1', 'first result set');
    check(nextResult(uRows) === 'Y', 'next result');
    check(fetchAll(uRows, 10).map((row) => row[0].value).join() === '2', 'second result set');
    check(nextResult(uRows) === 'N', 'no third result');
    closeRows(uRows);

    step('cancel');
    // A running request cancelled: the request runs on a worker thread, the
    // cancel is repeated until it has ended (bounded).
    const abyNone = Buffer.from('Z');
    const sleepErr = [null];
    const sleepRows = [0];
    let bDone = false;
    const pending = new Promise((resolve) => {
        fn.createRows.async(0, uConn, 'SLEEP 60000', abyNone.length, abyNone, sleepErr, sleepRows, (e) => {
            bDone = true;
            resolve(e);
        });
    });
    for (let i = 0; i < 300 && !bDone; ++i) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        const cancelErr = [null];
        fn.cancel(0, uConn, cancelErr);
        check(takeText(cancelErr[0]) === null, 'cancel');
    }
    check((await pending) == null, 'asynchronous call');
    const sSleepErr = takeText(sleepErr[0]);
    check(sSleepErr !== null && sSleepErr.includes('[Error 530]'), `cancelled request: ${sSleepErr}`);
    uRows = request(uConn, 'SELECT i FROM c WHERE i = 2');
    check(fetchAll(uRows, 1).map((row) => row[0].value).join() === '2', 'request after cancel');
    closeRows(uRows);

    step('close');
    check(closeConnection(uQv2) === null, 'close QV2');
    check(closeConnection(uConn) === null, 'close');
    check(closeConnection(uConn) !== null, 'second close fails');
}

main().then(() => {
    if (nFailures === 0) console.log('node_client: all steps passed');
    process.exit(nFailures === 0 ? 0 : 1);
}, (e) => {
    console.error(`node_client: ${e.stack || e}`);
    process.exit(1);
});
